// The service's request handler behind the HTTP server, with a real client (the curl
// program): status codes, paths, body limits and connection limits.
#include "http_client.h"

#include "api/compass_api.h"
#include "api/http_rules.h"
#include "qvhttp.h"

#include <gio/gio.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using vbapi::curl;
using vbapi::http_result;
using vbapi::HttpApi;

// A raw client connected from the loopback address `from` (any of 127.0.0.0/8 is this host),
// so tests can play several client addresses. Non-blocking once connected.
GSocket *connect_from(const char *from, uint16_t port)
{
    // The autoptrs release the socket and the addresses on every return path, so a failed bind or
    // connect leaks nothing and the caller just gets null.
    g_autoptr(GSocket) socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    g_autoptr(GInetAddress) local = g_inet_address_new_from_string(from);
    // Port 0 leaves the source port to the kernel, so many sockets can be bound to the same `from`
    // address at once.
    g_autoptr(GSocketAddress) bind_to = g_inet_socket_address_new(local, 0);
    g_autoptr(GInetAddress) server = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) to = g_inet_socket_address_new(server, port);
    if (!socket || !g_socket_bind(socket, bind_to, TRUE, nullptr) ||
        !g_socket_connect(socket, to, nullptr, nullptr))
        return nullptr;
    // This has to come after the connect: a connect on a non-blocking socket reports that it is
    // still pending, and the check above would take that for a failure.
    g_socket_set_blocking(socket, FALSE);
    // Stealing the pointer keeps the autoptr from dropping the last reference; the caller owns the
    // socket and has to unref it.
    return static_cast<GSocket *>(g_steal_pointer(&socket));
}

// Tries once and ignores the result. On a non-blocking socket a long text may go out only in part,
// so this is meant for short texts that fit in the send buffer.
void send_text(GSocket *socket, const std::string &text)
{
    g_socket_send(socket, text.data(), text.size(), nullptr, nullptr);
}

// Reads what has arrived into `received`; true once the server has closed the connection.
bool closed_by_server(GSocket *socket, std::string *received)
{
    // Loops until the socket has nothing more to give, so an answer longer than one buffer, or one
    // followed directly by the close, is taken in within a single call.
    for (;;) {
        char buffer[4096];
        g_autoptr(GError) error = nullptr;
        const gssize n = g_socket_receive(socket, buffer, sizeof buffer, nullptr, &error);
        if (n > 0) {
            received->append(buffer, static_cast<size_t>(n));
            continue;
        }
        // Zero bytes means an orderly close. An error other than "would block", such as a reset,
        // also counts as closed; "would block" only means that nothing is waiting yet.
        return n == 0 || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    }
}

// Clients that never finish their headers: one byte a second each, as long as they are open.
struct slow_clients {
    struct client {
        // An owned reference held as a bare pointer and released by the destructor of
        // `slow_clients`. Copying a filled `slow_clients` would therefore release each socket
        // twice.
        GSocket *socket;
        // What the server sent before closing, kept so that a test can check which status ended
        // the connection.
        std::string received;
        bool closed = false;
    };
    std::vector<client> clients;
    // Monotonic time in microseconds. The initial 0 lies far enough back that the first drip()
    // normally sends at once.
    gint64 last_drip = 0;

    ~slow_clients()
    {
        for (client &c : clients)
            g_object_unref(c.socket);
    }
    // `per_address` clients from each of 127.0.0.2, 127.0.0.3, ...
    bool open(uint16_t port, int count, int per_address)
    {
        for (int i = 0; i < count; ++i) {
            g_autofree char *from = g_strdup_printf("127.0.0.%d", 2 + i / per_address);
            GSocket *socket = connect_from(from, port);
            if (!socket)
                return false;
            send_text(socket,
                      "POST " HTTP_RULES_API_PATH " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
            clients.push_back({socket, {}});
        }
        return true;
    }
    void drip()
    {
        const gint64 now = g_get_monotonic_time();
        const bool due = now - last_drip >= G_USEC_PER_SEC;
        for (client &c : clients) {
            if (!c.closed)
                c.closed = closed_by_server(c.socket, &c.received);
            if (!c.closed && due)
                send_text(c.socket, "a");
        }
        if (due)
            last_drip = now;
    }
    int closed() const
    {
        int count = 0;
        for (const client &c : clients)
            count += c.closed ? 1 : 0;
        return count;
    }
};

const std::string GET_STATE = R"({"apiVersion":"1.0","method":"getCompassState"})";

TEST_F(HttpApi, PostAnswersWithTheJsonUnchanged)
{
    http_result r =
        curl(port_, {"-X", "POST", "--data", R"({"apiVersion":"1.0","method":"getCompassState"})"});
    EXPECT_EQ(r.status, 200);
    // Searching with the line end included makes sure that the value stops there, with no charset
    // or other parameter after it.
    EXPECT_NE(r.headers.find("Content-Type: application/json\r\n"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body,
              R"({"apiVersion": "1.0", "method": "getCompassState", "data": {"enabled": true}})"
              "\r\n");
}

TEST_F(HttpApi, ClientErrorsAreJsonUnder200)
{
    // Without arguments curl sends a GET, which the handler answers with a JSON error under status
    // 200.
    http_result get = curl(port_, {});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, R"({"apiVersion": "1.0", "method": "unknown", "error": {"code": 2002, )"
                        R"("message": "HTTP request type not supported. Only POST supported."}})"
                        "\r\n");
    http_result empty = curl(port_, {"-X", "POST", "--data", ""});
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("\"code\": 8000"), std::string::npos) << empty.body;
    // The NUL has to come from a file, since a program argument ends at the first NUL.
    // `--data-binary` matters too: plain `--data` strips NUL bytes and line ends from a file.
    http_result nul = curl(port_, {"--data-binary", std::string("@") + NUL_BODY_PATH});
    EXPECT_EQ(nul.status, 200);
    EXPECT_NE(nul.body.find("\"code\": 4000"), std::string::npos) << nul.body;
}

std::vector<std::string> warnings;

void collect_warning(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    warnings.emplace_back(message);
}

// Bodies that do not parse, each stopping the parser on or inside a secret: the client gets
// 4000 as ever, and the log says where and what kind of fault without quoting the body. A raw
// NUL inside a string is refused like its escape.
TEST_F(HttpApi, ParseFailuresAreLoggedByPlaceAndKindOnly)
{
    const std::string head = R"({"apiVersion": "1.0", "method": "setPublishing", "params": )";
    const struct {
        const char *name;
        std::string body;
    } cases[] = {
        {"colon expected", head + R"({"password" "hunter2secret"}})"},
        {"invalid escape", head + R"({"password": "hunter2\secret"}})"},
        {"invalid token", head + R"({"password": hunter2secret}})"},
        {"text after the end", head + R"({"password": "x"}} hunter2secret)"},
        {"raw NUL in a string",
         head + std::string(R"({"password": "hunter2)") + '\0' + R"(secret"}})"},
        {"escaped NUL in a string", head + R"({"password": "hunter2\u0000secret"}})"},
        {"raw NUL in a landmark", std::string(R"({"apiVersion": "1.0", "method": "addLandmark", )"
                                              R"("params": {"text": "hunter2)") +
                                      '\0' + R"(", "bearing": 1}})"},
    };
    vbtest::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vbtest::write_file(dir.file("body"), c.body);
        warnings.clear();
        const guint id = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, collect_warning, nullptr);
        http_result r = curl(port_, {"--data-binary", "@" + dir.file("body")});
        g_log_remove_handler(nullptr, id);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, vbapi::error("unknown", vbapi::E4000) + "\r\n");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("Failed to parse json string: ", 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find(" at line 1, column "), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].find("hunter"), std::string::npos) << warnings[0];
    }
    EXPECT_EQ(post(vbapi::request("listLandmarks")), vbapi::data("listLandmarks", "[]"));
}

TEST_F(HttpApi, OtherPathsAreNotFound)
{
    // The path has to match as a whole: a further segment, a longer name and a mere prefix of it
    // are all turned down.
    for (const char *path : {"/", "/vistabar/api.cgi/x", "/vistabar/api.cgix", "/vistabar/"}) {
        EXPECT_EQ(curl(port_, {"--data", "{}"}, path).status, 404) << path;
    }
}

TEST_F(HttpApi, BodiesOverTheLimitAreRefused)
{
    vbtest::TempDir dir;
    // Valid JSON padded to exactly the limit is still served.
    std::string body = R"({"apiVersion":"1.0","method":"getCompassState"})";
    // Spaces after the closing brace are valid JSON whitespace, so the padding brings the size to
    // the limit without changing the request. The second file is one byte longer.
    body += std::string(QV_HTTP_MAX_BODY - body.size(), ' ');
    vbtest::write_file(dir.file("limit"), body);
    vbtest::write_file(dir.file("over"), body + " ");
    // rfind() with position 0 can match only at the start, so this is a "starts with" test.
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
    // Announces 50 body bytes and sends one, which leaves the server waiting for the other 49.
    const char partial[] =
        "POST /vistabar/api.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{";
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(idle)), partial,
                              sizeof partial - 1, nullptr, nullptr, nullptr);
    // The kernel completes the connect before the server has accepted it. Running the main context
    // here lets the server take up the unfinished request before the second client arrives.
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
    std::vector<GSocket *> open;
    // Spread over addresses, so the cap per client does not come first.
    for (int i = 0; i < QV_HTTP_MAX_CONNECTIONS; ++i) {
        g_autofree char *from =
            g_strdup_printf("127.0.0.%d", 2 + i / QV_HTTP_MAX_CONNECTIONS_PER_CLIENT);
        open.push_back(connect_from(from, port_));
        ASSERT_NE(open.back(), nullptr);
    }
    vbtest::run_main_context(500);
    EXPECT_NE(curl(port_, {"--data", GET_STATE}, HTTP_RULES_API_PATH, {}, 1).status, 200);

    for (GSocket *socket : open)
        g_object_unref(socket);
    vbtest::run_main_context(500);
    EXPECT_EQ(curl(port_, {"--data", GET_STATE}).status, 200);
}

// One client dripping header bytes on every connection it can open gets no more than its
// share: another client is answered at once. Past the share, as many connections again wait
// for their request to be refused; the rest are closed at once.
TEST_F(HttpApi, SlowClientOfOneAddressLeavesRoomForOthers)
{
    constexpr int cut = QV_HTTP_MAX_CONNECTIONS - 2 * QV_HTTP_MAX_CONNECTIONS_PER_CLIENT;
    slow_clients slow;
    ASSERT_TRUE(slow.open(port_, QV_HTTP_MAX_CONNECTIONS, QV_HTTP_MAX_CONNECTIONS));
    vbtest::wait_until(
        [&] {
            slow.drip();
            return slow.closed() >= cut;
        },
        5000);
    EXPECT_EQ(slow.closed(), cut);
    http_result r = curl(port_, {"--data", GET_STATE}, HTTP_RULES_API_PATH, [&] { slow.drip(); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(slow.closed(), cut) << "the client's own share stays open while it keeps sending";
}

// Slow clients from many addresses take every slot; none keeps it past the request deadline,
// so a waiting request is answered after all.
TEST_F(HttpApi, SlowClientsAreCutOffAtTheDeadline)
{
    slow_clients slow;
    ASSERT_TRUE(slow.open(port_, QV_HTTP_MAX_CONNECTIONS, QV_HTTP_MAX_CONNECTIONS_PER_CLIENT));
    vbtest::wait_until(
        [&] {
            slow.drip();
            return false;
        },
        500);
    ASSERT_EQ(slow.closed(), 0);
    http_result r = curl(
        port_, {"--data", GET_STATE}, HTTP_RULES_API_PATH, [&] { slow.drip(); },
        3 * QV_HTTP_REQUEST_DEADLINE_S);
    EXPECT_EQ(r.status, 200);
    vbtest::wait_until(
        [&] {
            slow.drip();
            return slow.closed() == QV_HTTP_MAX_CONNECTIONS;
        },
        5000);
    for (const slow_clients::client &c : slow.clients) {
        EXPECT_TRUE(c.closed);
        EXPECT_EQ(c.received.rfind("HTTP/1.1 408 ", 0), 0u) << c.received;
    }
}

// One raw client with a whole request on its own connection, kept alive after the answer.
struct api_client {
    GSocket *socket = nullptr;
    std::string received;
    bool closed = false;

    explicit api_client(const char *from, uint16_t port) : socket(connect_from(from, port))
    {
        const std::string request = "POST " HTTP_RULES_API_PATH " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Length: " +
                                    std::to_string(GET_STATE.size()) + "\r\n\r\n" + GET_STATE;
        if (socket)
            send_text(socket, request);
    }
    ~api_client() { close(); }
    void close() { g_clear_object(&socket); }
    // True once a whole answer (headers and the body its length announces) is in, or the
    // server closed the connection.
    bool answered()
    {
        if (!closed && socket)
            closed = closed_by_server(socket, &received);
        const size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos)
            return closed;
        const size_t length = received.find("Content-Length: ");
        return closed || (length != std::string::npos &&
                          received.size() >= end + 4 + std::stoul(received.substr(length + 16)));
    }
    int status() const
    {
        return received.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(received.substr(9, 3)) : -1;
    }
};

bool all_answered(std::vector<std::unique_ptr<api_client>> &clients)
{
    bool all = true;
    for (auto &c : clients)
        all = c->answered() && all;
    return all;
}

// One address opens its whole share again and again, closing each round before the next
// begins; the server meets the next round's connections before it has read the closes.
TEST_F(HttpApi, ClosedConnectionsLeaveTheClientsShareAtOnce)
{
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<api_client>> clients;
        for (int i = 0; i < QV_HTTP_MAX_CONNECTIONS_PER_CLIENT; ++i)
            clients.push_back(std::make_unique<api_client>("127.0.0.9", port_));
        ASSERT_TRUE(vbtest::wait_until([&] { return all_answered(clients); }, 5000));
        for (auto &c : clients)
            EXPECT_EQ(c->status(), 200) << c->received;
    }
}

// A connection past its address's share has its request answered 503 with the JSON error,
// not reset; once one of the share closes, the address is served again.
TEST_F(HttpApi, PastTheShareIsAnswered503)
{
    std::vector<std::unique_ptr<api_client>> share;
    for (int i = 0; i < QV_HTTP_MAX_CONNECTIONS_PER_CLIENT; ++i)
        share.push_back(std::make_unique<api_client>("127.0.0.10", port_));
    ASSERT_TRUE(vbtest::wait_until([&] { return all_answered(share); }, 5000));

    api_client past("127.0.0.10", port_);
    ASSERT_TRUE(vbtest::wait_until([&] { return past.answered() && past.closed; }, 5000));
    EXPECT_EQ(past.status(), 503) << past.received;
    EXPECT_NE(past.received.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(past.received.substr(past.received.find("\r\n\r\n") + 4), QV_HTTP_BUSY_BODY);
    // Other addresses are served meanwhile.
    EXPECT_EQ(curl(port_, {"--data", GET_STATE}).status, 200);

    share.front()->close();
    api_client again("127.0.0.10", port_);
    ASSERT_TRUE(vbtest::wait_until([&] { return again.answered(); }, 5000));
    EXPECT_EQ(again.status(), 200) << again.received;
}

// A body that goes on past the limit is answered 413 and its connection closed: the server
// stops reading, so the client cannot go on sending more than what the sockets buffer.
TEST_F(HttpApi, BodyPastTheLimitEndsTheConnection)
{
    struct body_case {
        const char *name;
        const char *headers;
        bool chunked;
    } cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", true},
        // Refused from its announced length before any of it is read.
        {"announced", "Content-Length: 1073741824\r\n", false},
    };
    constexpr size_t PIECE = 16 * 1024;
    constexpr size_t GIVE_UP = 256u * 1024 * 1024;
    const std::string data(PIECE, ' ');
    const std::string piece = std::string("4000\r\n") + data + "\r\n";
    for (const body_case &c : cases) {
        g_autoptr(GSocket) socket = connect_from("127.0.0.1", port_);
        ASSERT_NE(socket, nullptr);
        send_text(socket,
                  std::string("POST " HTTP_RULES_API_PATH " HTTP/1.1\r\nHost: localhost\r\n") +
                      c.headers + "\r\n");
        const std::string &chunk = c.chunked ? piece : data;
        size_t sent = 0;
        std::string received;
        bool closed = false;
        while (!closed && sent < GIVE_UP) {
            g_autoptr(GError) error = nullptr;
            const gssize n = g_socket_send(socket, chunk.data(), chunk.size(), nullptr, &error);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
                closed = true;
            while (g_main_context_iteration(nullptr, FALSE))
                ;
            closed = closed_by_server(socket, &received) || closed;
        }
        EXPECT_TRUE(closed) << c.name;
        // The limit, plus what the two sockets' buffers hold.
        EXPECT_LT(sent, 32u * 1024 * 1024) << c.name;
        EXPECT_EQ(received.rfind("HTTP/1.1 413 ", 0), 0u) << c.name << ": " << received;
    }
}

// Pages of other sites, and pages that rebound their own name to this address, reach the
// server through the user's browser: refused with a JSON error before anything runs.
TEST_F(HttpApi, CrossSiteAndReboundRequestsAreRefused)
{
    const std::string port = std::to_string(port_);
    const std::string settings = vbtest::read_file(settings_path());
    const std::vector<std::vector<std::string>> refused = {
        {"Origin: http://evil.example"},
        {"Origin: null"},
        {"Origin: http://127.0.0.1:1"},
        {"Origin: http://127.0.0.1:" + port + ".evil.example"},
        {"Host: attacker.example"},
        {"Host: attacker.example:" + port},
        {"Host: 127.0.0.1.attacker.example"},
        {"Host: localhost.attacker.example:" + port},
        // A rebound name: the origin matches the host, which is no loopback name.
        {"Host: attacker.example:" + port, "Origin: http://attacker.example:" + port},
    };
    for (const std::vector<std::string> &headers : refused) {
        std::vector<std::string> args{"-H", "Content-Type: text/plain", "--data",
                                      R"({"apiVersion":"1.0","method":"setCompassState",)"
                                      R"("params":{"enabled":false}})"};
        for (const std::string &header : headers)
            args.insert(args.end(), {"-H", header});
        http_result r = curl(port_, args);
        EXPECT_EQ(r.status, 403) << headers[0];
        EXPECT_EQ(r.body, HTTP_RULES_REFUSED_BODY) << headers[0];
        EXPECT_NE(r.headers.find("Content-Type: application/json\r\n"), std::string::npos);
    }
    EXPECT_TRUE(config_transaction_begin()->enabled);
    config_transaction_release();
    EXPECT_EQ(vbtest::read_file(settings_path()), settings);

    const std::vector<std::vector<std::string>> allowed = {
        {"Origin: http://127.0.0.1:" + port},
        {"Host: LocalHost:" + port, "Origin: http://localhost:" + port},
        {"Host: [::1]:" + port},
        {"Host: 127.1.2.3"},
        {"Host: localhost"},
    };
    for (const std::vector<std::string> &headers : allowed) {
        std::vector<std::string> args{"--data", GET_STATE};
        for (const std::string &header : headers)
            args.insert(args.end(), {"-H", header});
        http_result r = curl(port_, args);
        EXPECT_EQ(r.status, 200) << headers[0];
        EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
    }
}

// Off loopback the server cannot know its own names: any "Host" goes, "Origin" still counts.
TEST_F(HttpApi, AnyHostOffLoopback)
{
    // The variable has to be set before the handler is created. Port 0 takes a free port, which is
    // asked for afterwards, so this server can run beside the one of the fixture.
    g_setenv(QV_HTTP_ADDRESS_ENV, "0.0.0.0:0", TRUE);
    qv_http_handler *open = qv_http_handler_new(request_handler, nullptr);
    ASSERT_NE(open, nullptr);
    const uint16_t port = qv_http_handler_port(open);
    EXPECT_EQ(curl(port, {"-H", "Host: camera.example", "--data", GET_STATE}).status, 200);
    EXPECT_EQ(curl(port, {"-H", "Host: camera.example", "-H", "Origin: http://camera.example",
                          "--data", GET_STATE})
                  .status,
              200);
    EXPECT_EQ(curl(port, {"-H", "Host: camera.example", "-H", "Origin: http://evil.example",
                          "--data", GET_STATE})
                  .status,
              403);
    qv_http_handler_free(open);
}

TEST_F(HttpApi, IdleConnectionIsClosed)
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketConnection) idle = open_idle_connection(client, port_);
    ASSERT_NE(idle, nullptr);
    GSocket *socket = g_socket_connection_get_socket(idle);
    // A blocking receive would stall the thread that also runs the server, and its timeout could
    // not fire.
    g_socket_set_blocking(socket, FALSE);
    const gint64 start = g_get_monotonic_time();
    EXPECT_TRUE(vbtest::wait_until(
        [&] {
            char buffer[64];
            // Only 0, the orderly close, ends the wait; -1 means that nothing has come yet.
            return g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr) == 0;
        },
        (QV_HTTP_IDLE_TIMEOUT_S + 5) * 1000));
    // The close must not come early either; one second of slack allows for timing differences.
    EXPECT_GE(g_get_monotonic_time() - start, (QV_HTTP_IDLE_TIMEOUT_S - 1) * G_USEC_PER_SEC);
}

} // namespace
