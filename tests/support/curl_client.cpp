/*
 * Runs the curl program as a child in a temporary folder and builds the result from the files it
 * leaves there: the status code from its standard output, the headers and the body.
 */
#include "curl_client.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace vbtest
{

http_result curl(uint16_t port, const std::vector<std::string> &args, const std::string &path,
                 const std::function<void()> &meanwhile, int timeout_s)
{
    TempDir dir;
    std::vector<std::string> argv{
        "/usr/bin/curl",     "-s", "-S",           "-o",         dir.file("body"),         "-D",
        dir.file("headers"), "-w", "%{http_code}", "--max-time", std::to_string(timeout_s)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    Process client;
    // The client needs neither made-up users nor a sanitizer runtime.
    client.start(argv, {{"LD_PRELOAD", ""}}, dir.file("out"), dir.file("err"));
    EXPECT_TRUE(wait_until(
        [&] {
            if (meanwhile)
                meanwhile();
            // With the default 10 s, curl gives up at 10 s and this wait at 15 s.
            return !client.running();
        },
        (timeout_s + 5) * 1000));
    http_result result;
    const std::string code = read_file(dir.file("out"));
    // curl prints 000 when no response came, which gives 0; -1 stands for an empty file.
    result.status = code.empty() ? -1 : std::stoi(code);
    result.headers = read_file(dir.file("headers"));
    result.body = read_file(dir.file("body"));
    return result;
}

} // namespace vbtest
