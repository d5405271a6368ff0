/*
 * Runs the service's request handler behind an HTTP server for the length of one test and posts
 * requests to it with curl.
 */
#include "http_client.h"

#include "api/compass_api.h"

namespace vbapi
{

http_result curl(uint16_t port, std::vector<std::string> args, const std::string &path,
                 const std::function<void()> &meanwhile, int timeout_s)
{
    return vbtest::curl(port, args, path, meanwhile, timeout_s);
}

void HttpApi::SetUp()
{
    CompassState::SetUp();
    // Port 0 lets the system pick a free one. The variable must be set before the server is
    // created.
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
    // Cuts one line end only, so further trailing text still shows in comparisons.
    if (r.body.size() >= 2 && r.body.compare(r.body.size() - 2, 2, "\r\n") == 0)
        r.body.resize(r.body.size() - 2);
    return r.body;
}

} // namespace vbapi
