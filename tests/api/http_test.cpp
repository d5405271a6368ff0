// The HTTP server with a real client (the curl program): status codes, paths, body limits,
// and the translation of the handler's CGI-style answer into the HTTP answer.
#include "http_client.h"

#include "compass_api.h"
#include "qvhttp.h"

#include <gio/gio.h>

#include <string>
#include <vector>

namespace
{

using vbapi::curl;
using vbapi::http_result;
using vbapi::HttpApi;

TEST_F(HttpApi, PostAnswersWithTheJsonUnchanged)
{
    http_result r =
        curl(port_, {"-X", "POST", "--data", R"({"apiVersion":"1.0","method":"getCompassState"})"});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("Content-Type: application/json\r\n"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body,
              R"({"apiVersion": "1.0", "method": "getCompassState", "data": {"enabled": true}})"
              "\r\n");
}

TEST_F(HttpApi, ClientErrorsAreJsonUnder200)
{
    http_result get = curl(port_, {});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, R"({"apiVersion": "1.0", "method": "unknown", "error": {"code": 2002, )"
                        R"("message": "HTTP request type not supported. Only POST supported."}})"
                        "\r\n");
    http_result empty = curl(port_, {"-X", "POST", "--data", ""});
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("\"code\": 8000"), std::string::npos) << empty.body;
    http_result nul = curl(port_, {"--data-binary", std::string("@") + NUL_BODY_PATH});
    EXPECT_EQ(nul.status, 200);
    EXPECT_NE(nul.body.find("\"code\": 4000"), std::string::npos) << nul.body;
}

TEST_F(HttpApi, OtherPathsAreNotFound)
{
    for (const char *path : {"/", "/vistabar/api.cgi/x", "/vistabar/api.cgix", "/vistabar/"}) {
        EXPECT_EQ(curl(port_, {"--data", "{}"}, path).status, 404) << path;
    }
}

TEST_F(HttpApi, BodiesOverTheLimitAreRefused)
{
    vbtest::TempDir dir;
    // Valid JSON padded to exactly the limit is still served.
    std::string body = R"({"apiVersion":"1.0","method":"getCompassState"})";
    body += std::string(QV_HTTP_MAX_BODY - body.size(), ' ');
    vbtest::write_file(dir.file("limit"), body);
    vbtest::write_file(dir.file("over"), body + " ");
    EXPECT_EQ(
        curl(port_, {"--data-binary", "@" + dir.file("limit")}).body.rfind("{\"apiVersion", 0), 0u);
    EXPECT_EQ(curl(port_, {"--data-binary", "@" + dir.file("over")}).status, 413);
    // Without a length announced, the limit is found while reading.
    EXPECT_EQ(
        curl(port_, {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir.file("over")})
            .status,
        413);
}

TEST_F(HttpApi, IdleConnectionDoesNotBlockOthers)
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autofree char *host = g_strdup_printf("127.0.0.1:%u", port_);
    g_autoptr(GSocketConnection) idle =
        g_socket_client_connect_to_host(client, host, 0, nullptr, nullptr);
    ASSERT_NE(idle, nullptr);
    const char partial[] =
        "POST /vistabar/api.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{";
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(idle)), partial,
                              sizeof partial - 1, nullptr, nullptr, nullptr);
    vbtest::run_main_context(50);
    EXPECT_EQ(curl(port_, {"--data", R"({"apiVersion":"1.0","method":"getCompassState"})"}).status,
              200);
}

GSocketConnection *open_idle_connection(GSocketClient *client, uint16_t port)
{
    g_autofree char *host = g_strdup_printf("127.0.0.1:%u", port);
    return g_socket_client_connect_to_host(client, host, 0, nullptr, nullptr);
}

TEST_F(HttpApi, ConnectionCountIsBounded)
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    std::vector<GSocketConnection *> open;
    for (int i = 0; i < QV_HTTP_MAX_CONNECTIONS; ++i) {
        open.push_back(open_idle_connection(client, port_));
        ASSERT_NE(open.back(), nullptr);
    }
    vbtest::run_main_context(500);
    const std::string body = R"({"apiVersion":"1.0","method":"getCompassState"})";
    EXPECT_NE(curl(port_, {"--max-time", "1", "--data", body}).status, 200);

    for (GSocketConnection *connection : open)
        g_object_unref(connection);
    vbtest::run_main_context(500);
    EXPECT_EQ(curl(port_, {"--data", body}).status, 200);
}

TEST_F(HttpApi, IdleConnectionIsClosed)
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketConnection) idle = open_idle_connection(client, port_);
    ASSERT_NE(idle, nullptr);
    GSocket *socket = g_socket_connection_get_socket(idle);
    g_socket_set_blocking(socket, FALSE);
    const gint64 start = g_get_monotonic_time();
    EXPECT_TRUE(vbtest::wait_until(
        [&] {
            char buffer[64];
            return g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr) == 0;
        },
        (QV_HTTP_IDLE_TIMEOUT_S + 5) * 1000));
    EXPECT_GE(g_get_monotonic_time() - start, (QV_HTTP_IDLE_TIMEOUT_S - 1) * G_USEC_PER_SEC);
}

// A handler of the test's own, to see what the server passes in and makes of what comes out.
struct fake_handler {
    std::string output;
    int calls = 0;
    std::string method;
    std::string body;
    bool body_null = false;
    std::string url;
};

void fake_request(void *user_data, const char *method, const char *body, const char *url,
                  GOutputStream *output)
{
    auto *fake = static_cast<fake_handler *>(user_data);
    ++fake->calls;
    fake->method = method ? method : "";
    fake->body_null = body == nullptr;
    fake->body = body ? body : "";
    fake->url = url ? url : "";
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
    EXPECT_EQ(fake_.url, QV_HTTP_API_PATH);

    curl(port_, {});
    EXPECT_EQ(fake_.method, "GET");
    EXPECT_TRUE(fake_.body_null);

    // A NUL byte cannot cut the text short: it arrives as U+FFFD.
    curl(port_, {"--data-binary", std::string("@") + NUL_BODY_PATH});
    EXPECT_EQ(fake_.body, "{}\xEF\xBF\xBD{\"x\": 1}");

    const int calls = fake_.calls;
    curl(port_, {"--data", "{}"}, "/elsewhere");
    EXPECT_EQ(fake_.calls, calls);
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
