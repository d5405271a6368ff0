// The development HTTP server with a handler of the test's own and a real client (the curl
// program): what reaches the handler, how its CGI-style answer becomes the HTTP answer, and
// which listening addresses it refuses.
#include "curl_client.h"
#include "qvhttp.h"
#include "testsupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using vbtest::http_result;

// Any path reaches the handler; the service's own path, for realism.
constexpr const char API_PATH[] = "/vistabar/api.cgi";

http_result curl(uint16_t port, const std::vector<std::string> &args,
                 const std::string &path = API_PATH)
{
    return vbtest::curl(port, args, path);
}

// A handler of the test's own, to see what the server passes in and makes of what comes out.
struct fake_handler {
    std::string output;
    int calls = 0;
    std::string method;
    std::string body;
    bool body_null = false;
    std::string url;
    std::string origin;
};

void fake_request(void *user_data, const char *method, const char *body,
                  const qv_http_request *request, GOutputStream *output)
{
    auto *fake = static_cast<fake_handler *>(user_data);
    ++fake->calls;
    fake->method = method ? method : "";
    fake->body_null = body == nullptr;
    fake->body = body ? body : "";
    const char *url = qv_http_request_url(request);
    fake->url = url ? url : "";
    const char *origin = qv_http_request_header(request, "origin");
    fake->origin = origin ? origin : "";
    g_output_stream_write_all(output, fake->output.data(), fake->output.size(), nullptr, nullptr,
                              nullptr);
}

class HttpGlue : public testing::Test
{
  protected:
    void SetUp() override
    {
        g_setenv(QV_HTTP_ADDRESS_ENV, "localhost:0", TRUE);
        server_ = qv_http_handler_new(fake_request, &fake_);
        ASSERT_NE(server_, nullptr);
        port_ = qv_http_handler_port(server_);
    }
    void TearDown() override
    {
        qv_http_handler_free(server_);
        g_unsetenv(QV_HTTP_ADDRESS_ENV);
    }

    fake_handler fake_;
    qv_http_handler *server_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(HttpGlue, CgiAnswerBecomesHttpAnswer)
{
    struct cgi_case {
        std::string output;
        int status;
        std::string body;
    } cases[] = {
        {"Status: 200 OK\r\nContent-Type: application/json\r\n\r\n{}\r\n", 200, "{}\r\n"},
        {"Status: 500 Internal Server Error\r\n\r\n", 500, ""},
        {"Status: 201 Created\nX-Extra: yes\n\nbinary\x01\r\n", 201, "binary\x01\r\n"},
        {"X-Only: header\r\n\r\nno status", 200, "no status"},
        // The handler's fault: nothing, no header block, a broken header or status.
        {"", 500, "No answer\n"},
        {"Status: 200 OK\r\n", 500, "Malformed answer\n"},
        {"just text\r\n\r\n", 500, "Malformed answer\n"},
        {"Status: OK\r\n\r\n", 500, "Malformed answer\n"},
        {"Status: 999 Odd\r\n\r\n", 500, "Malformed answer\n"},
        {std::string("X\0Y: v\r\n\r\n", 10), 500, "Malformed answer\n"},
    };
    for (const cgi_case &c : cases) {
        fake_.output = c.output;
        http_result r = curl(port_, {"--data", "x"});
        EXPECT_EQ(r.status, c.status) << c.output;
        EXPECT_EQ(r.body, c.body) << c.output;
    }
    fake_.output = "Status: 201 Created\nX-Extra: yes\n\n";
    EXPECT_NE(curl(port_, {"--data", "x"}).headers.find("X-Extra: yes\r\n"), std::string::npos);
}

TEST_F(HttpGlue, RequestReachesHandler)
{
    fake_.output = "Status: 200 OK\r\n\r\n";
    curl(port_, {"-X", "PUT", "--data", "{\"a\": 1}"});
    EXPECT_EQ(fake_.method, "PUT");
    EXPECT_EQ(fake_.body, "{\"a\": 1}");
    EXPECT_EQ(fake_.url, API_PATH);

    curl(port_, {});
    EXPECT_EQ(fake_.method, "GET");
    EXPECT_TRUE(fake_.body_null);

    // A NUL byte cannot cut the text short: it arrives as a byte no UTF-8 text holds.
    curl(port_, {"--data-binary", std::string("@") + NUL_BODY_PATH});
    EXPECT_EQ(fake_.body, "{}\xFF{\"x\": 1}");

    // Every path and header reaches the handler, which decides on them.
    curl(port_, {"-H", "Origin: http://elsewhere.example", "--data", "{}"}, "/elsewhere");
    EXPECT_EQ(fake_.url, "/elsewhere");
    EXPECT_EQ(fake_.origin, "http://elsewhere.example");
}

TEST(HttpServer, UnusableAddressesServeNothing)
{
    for (const char *address : {"nonsense", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", "::1:80",
                                "[::1]", "example.invalid:80", ":80"}) {
        g_setenv(QV_HTTP_ADDRESS_ENV, address, TRUE);
        EXPECT_EQ(qv_http_handler_new(fake_request, nullptr), nullptr) << address;
    }
    g_unsetenv(QV_HTTP_ADDRESS_ENV);
    qv_http_handler_free(nullptr);
}

} // namespace
