// The preview page's server: files, pictures, state, and the forwarding of compass API calls
// to the service without stalling the simulator.
#include "sim_client.h"

#include "autoptr-fd.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace
{

// status stays 0 when the transfer itself fails, which matches no status the tests expect.
struct http_reply {
    long status = 0;
    std::string type;
    std::string body;
};

// curl may deliver a body in several pieces, so each is appended. Returning anything but the full
// byte count would make it abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// Sends a GET, or a POST when post is given. curl does not copy the post data, so the string must
// live until the transfer ends, as it does in this blocking call.
http_reply fetch(const std::string &url, const std::string *post = nullptr)
{
    http_reply reply;
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Keeps proxy settings in the environment from diverting requests meant for the local machine.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)post->size());
    }
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        char *type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        // The type string belongs to the curl handle and may be null, so it is copied before the
        // cleanup below.
        reply.type = type ? type : "";
    }
    curl_easy_cleanup(curl);
    return reply;
}

// Stands in for the service's HTTP API: answers one request; before answering it calls the
// graphics service, as the real service does when a change redraws the compass.
class FakeApi
{
  public:
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket
    // listens from here on, so a connection that arrives before serve_one accepts is queued and
    // not refused.
    FakeApi()
    {
        fd_ = open_socket(0, true);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Keeps the port taken but refuses connections on it.
    void refuse()
    {
        // The new socket is bound but never listens, so connecting to it fails at once while no
        // other program can take the port.
        close(fd_);
        fd_ = open_socket(port_, false);
    }
    ~FakeApi()
    {
        // Destroying a thread that is still joinable ends the program, and a test may stop before
        // it calls join. The descriptor is closed last because the thread accepts on it.
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    void serve_one(const std::string &bus_address)
    {
        // The address is copied into the thread, which can outlive the argument.
        thread_ = std::thread([this, bus_address]() {
            g_auto(VbFd) peer = accept(fd_, nullptr, nullptr);
            std::string in;
            char chunk[4096];
            size_t need = std::string::npos;
            // need stays at npos until the headers are complete and a length is known. With the
            // blank line at offset 100 and a length of 56, it becomes 100 + 4 + 56 = 160 bytes.
            while (need == std::string::npos || in.size() < need) {
                ssize_t got = recv(peer, chunk, sizeof chunk, 0);
                if (got <= 0)
                    break;
                in.append(chunk, (size_t)got);
                size_t end = in.find("\r\n\r\n");
                // Header names are case-insensitive. The 15 added below is the length of
                // "content-length:", and atoi skips the space after it.
                const char *length = strcasestr(in.c_str(), "content-length:");
                if (end != std::string::npos && length)
                    need = end + 4 + (size_t)atoi(length + 15);
            }
            // A plain string written by the thread, so the test may read it only after join.
            request_ = in;
            g_autoptr(GDBusConnection) bus = vbtest::connect_bus(bus_address);
            // The HTTP answer is held back until this call ends. A simulator that stopped serving
            // the bus while it waits for that answer would let the 3 seconds run out, and
            // called_back_ would be false.
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
                bus, "com.orvex.Graphics2", "/com/orvex/Graphics2", "com.orvex.Graphics2.Overlay",
                "GetSourceResolution", g_variant_new("(i)", 1), G_VARIANT_TYPE("(s)"),
                G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
            called_back_ = reply != nullptr;
            std::string body = "{\"apiVersion\":\"1.0\",\"data\":{\"enabled\":true}}";
            std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send(peer, out.data(), out.size(), MSG_NOSIGNAL);
        });
    }
    void join() { thread_.join(); }
    const std::string &request() const { return request_; }
    bool called_back() const { return called_back_; }

  private:
    static int open_socket(int port, bool listening)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Lets refuse bind the same port again straight after closing the first socket.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((uint16_t)port);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        if (listening)
            listen(fd, 4);
        return fd;
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
    std::atomic<bool> called_back_{false};
};

// api_ is a member and so exists before SetUp calls sim_env, which needs its port.
class Page : public simtest::SimFixture
{
  protected:
    // Overrides the "--http off" given before it; port 0 leaves the choice of port to the system.
    std::vector<std::string> sim_args() override { return {"--http", "127.0.0.1:0"}; }
    std::map<std::string, std::string> sim_env() override
    {
        return {{"VISTABAR_HTTP", "127.0.0.1:" + std::to_string(api_.port())}};
    }
    // The port is not known in advance, so the address is read back from the simulator.
    std::string base()
    {
        g_autoptr(GVariant) reply =
            call(simtest::CONTROL, "/org/vistabar/CameraSim", "org.freedesktop.DBus.Properties",
                 "Get", g_variant_new("(ss)", "org.vistabar.CameraSim1", "HttpAddress"), "(v)");
        g_autoptr(GVariant) value = nullptr;
        g_variant_get(reply, "(v)", &value);
        return std::string("http://") + g_variant_get_string(value, nullptr);
    }
    FakeApi api_;
};

TEST_F(Page, ServesFilesStateAndScaledPictures)
{
    std::string url = base();
    // An empty address would give just this prefix and make each fetch below fail for the wrong
    // reason.
    ASSERT_NE(url, "http://");
    const struct {
        std::string path;
        long status;
        const char *type;
    } CASES[] = {
        {"/", 200, "text/html"},
        {"/app.js", 200, "text/javascript"},
        {"/geo.js", 200, "text/javascript"},
        {"/calibration.js", 200, "text/javascript"},
        {"/style.css", 200, "text/css"},
        {"/streams", 200, "application/json"},
        {"/ptz", 200, "application/json"},
        {"/frame?stream=2&width=320", 200, "image/png"},
        {"/frame?stream=42", 404, "application/json"},
        {"/frame?stream=x", 400, "application/json"},
        {"/frame?stream=1&width=0", 400, "application/json"},
        {"/../sim/web/index.html", 404, "application/json"},
        {"/api", 405, "application/json"},
    };
    for (const auto &c : CASES) {
        http_reply r = fetch(url + c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        // A prefix is enough, so a charset may follow the type.
        EXPECT_TRUE(g_str_has_prefix(r.type.c_str(), c.type)) << c.path << ": " << r.type;
    }
    http_reply png = fetch(url + "/frame?stream=2&width=320");
    // The height occupies bytes 20 to 23, so at least 24 bytes are needed before be32 may read
    // them.
    ASSERT_GT(png.body.size(), 24u);
    // PNG header: width and height big-endian at bytes 16 and 20.
    auto be32 = [&](size_t at) {
        const auto *p = reinterpret_cast<const uint8_t *>(png.body.data() + at);
        return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    EXPECT_EQ(be32(16), 320u);
    // Only the width was asked for; the height follows from 1280x720 as 720 * 320 / 1280 = 180.
    EXPECT_EQ(be32(20), 180u);
    EXPECT_NE(fetch(url + "/streams").body.find("\"width\":1280"), std::string::npos);

    // 102400 bytes are over the limit for a request body, so the answer is 413 whatever the
    // content.
    std::string big(100 * 1024, 'x');
    EXPECT_EQ(fetch(url + "/api", &big).status, 413);
    // Valid JSON with an unknown action, so it is the action that gets refused and not the syntax.
    std::string bad = "{\"action\": \"dance\"}";
    EXPECT_EQ(fetch(url + "/ptz", &bad).status, 400);
}

TEST_F(Page, ForwardsApiCallsWhileStillServingTheBus)
{
    // The thread has to be started before the fetch, which blocks until the fake answers; join
    // then makes the recorded request ready to read.
    api_.serve_one(private_bus_.address());
    std::string request = "{\"apiVersion\":\"1.0\",\"method\":\"getCompassState\"}";
    http_reply r = fetch(base() + "/api", &request);
    api_.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"apiVersion\":\"1.0\",\"data\":{\"enabled\":true}}");
    EXPECT_TRUE(api_.called_back());
    EXPECT_TRUE(g_str_has_prefix(api_.request().c_str(), "POST /vistabar/api.cgi HTTP/1."));
    // The body has to arrive exactly as it was posted.
    EXPECT_NE(api_.request().find(request), std::string::npos);
}

TEST_F(Page, UnreachableApiIsABadGateway)
{
    // The simulator already has this port from its environment, so it tries to connect there and
    // is turned away. The page still gets a JSON error to show.
    api_.refuse();
    std::string request = "{\"apiVersion\":\"1.0\",\"method\":\"listTags\"}";
    http_reply r = fetch(base() + "/api", &request);
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
}

} // namespace
