/*
 * Runs the command-line curl as a child process against a server living in the test process, and
 * collects status, headers and body from temporary files. HttpApi starts that server on a free
 * loopback port after the base fixture is ready, and stops it before the base is torn down.
 */
#include "http_client.h"

#include "api/compass_api.h"

namespace vbapi
{

http_result curl(uint16_t port, std::vector<std::string> args, const std::string &path,
                 const std::function<void()> &meanwhile, int timeout_s)
{
    vbtest::TempDir dir;
    // Body and headers go to files of their own, so stdout carries only the status code from -w.
    std::vector<std::string> argv{
        "/usr/bin/curl",     "-s", "-S",           "-o",         dir.file("body"),         "-D",
        dir.file("headers"), "-w", "%{http_code}", "--max-time", std::to_string(timeout_s)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    vbtest::Process client;
    // The client needs neither the made-up users nor a sanitizer runtime.
    client.start(argv, {{"LD_PRELOAD", ""}}, dir.file("out"), dir.file("err"));
    // Waits five seconds longer than curl's own limit, so curl normally gives up first and reports
    // why.
    EXPECT_TRUE(vbtest::wait_until(
        [&] {
            if (meanwhile)
                meanwhile();
            return !client.running();
        },
        (timeout_s + 5) * 1000));
    http_result result;
    const std::string code = vbtest::read_file(dir.file("out"));
    result.status = code.empty() ? -1 : std::stoi(code);
    result.headers = vbtest::read_file(dir.file("headers"));
    result.body = vbtest::read_file(dir.file("body"));
    return result;
}

void HttpApi::SetUp()
{
    CompassState::SetUp();
    // Port 0 lets the system pick a free port, which is read back into port_ once the server
    // exists.
    g_setenv(QV_HTTP_ADDRESS_ENV, "127.0.0.1:0", TRUE);
    server_ = qv_http_handler_new(request_handler, nullptr);
    ASSERT_NE(server_, nullptr);
    port_ = qv_http_handler_port(server_);
}

void HttpApi::TearDown()
{
    qv_http_handler_free(server_);
    g_unsetenv(QV_HTTP_ADDRESS_ENV);
    CompassState::TearDown();
}

std::string HttpApi::post(const std::string &body)
{
    http_result r = curl(port_, {"--data-binary", body});
    EXPECT_EQ(r.status, 200) << body;
    if (r.status != 200)
        return "";
    // Drops the CRLF that closes each answer, so tests compare bare JSON.
    if (r.body.size() >= 2 && r.body.compare(r.body.size() - 2, 2, "\r\n") == 0)
        r.body.resize(r.body.size() - 2);
    return r.body;
}

} // namespace vbapi
