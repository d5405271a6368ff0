/*
 * Builds the test's surroundings out of child processes, plain sockets and one extra thread, and
 * waits on them by polling conditions with a timeout. The fixture brings up the bus, the simulated
 * camera, its own bus connection and then the service, in that order, and takes the service down
 * first. Event-stream clients collect raw bytes and turn them into events when polled, while
 * subscribers are read back from the file their child process writes. The fake broker speaks just
 * enough MQTT by hand to accept a login and then misbehave, and shares its counters with the test
 * through atomics.
 */
#include "publish_fixture.h"

#include "autoptr-jansson.h"
#include "user_db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>

namespace publish
{

namespace
{

// Falls back to the bare name when the search finds nothing. The result is copied into a
// std::string before `path` is freed on return.
std::string program(const char *name)
{
    g_autofree char *path = g_find_program_in_path(name);
    return path ? path : name;
}

} // namespace

json_t *event::json() const
{
    return json_loads(data.c_str(), 0, nullptr);
}

EventClient::~EventClient()
{
    if (socket_)
        g_object_unref(socket_);
}

// Connects and sends the request while the socket still blocks, so no partial progress has to be
// remembered. Each line in `extra_headers` must end in CRLF, because the CRLF added after it is
// the blank line that ends the request. On failure `socket_` may stay set, and the destructor
// releases it.
bool EventClient::connect(uint16_t port, int receive_buffer, const std::string &extra_headers,
                          const char *from)
{
    g_autoptr(GError) error = nullptr;
    socket_ =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (!socket_)
        return false;
    // Has to come before the connect: TCP settles the window scale during the handshake, from the
    // buffer size known then.
    if (receive_buffer > 0 &&
        !g_socket_set_option(socket_, SOL_SOCKET, SO_RCVBUF, receive_buffer, &error))
        return false;
    if (from) {
        g_autoptr(GInetAddress) local = g_inet_address_new_from_string(from);
        // Port 0 lets the kernel pick the source port, so only the address is fixed.
        g_autoptr(GSocketAddress) bind_to = g_inet_socket_address_new(local, 0);
        if (!g_socket_bind(socket_, bind_to, TRUE, &error))
            return false;
    }
    g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, port);
    if (!g_socket_connect(socket_, address, nullptr, &error))
        return false;
    const std::string request =
        "GET /vistabar/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAccept: text/event-stream\r\n" + extra_headers + "\r\n";
    if (g_socket_send(socket_, request.data(), request.size(), nullptr, &error) !=
        (gssize)request.size())
        return false;
    // From here on poll() reads until nothing is left, which on a blocking socket would hang once
    // the data ran out.
    g_socket_set_blocking(socket_, FALSE);
    return true;
}

void EventClient::close()
{
    // Also sets the pointer to null, so the destructor does not drop the same reference again.
    g_clear_object(&socket_);
    closed_ = true;
}

// Works in three stages: drain the socket into `buffer_`, cut off the response head once it is
// complete, then parse whole lines into events. What is incomplete stays in `buffer_` for the next
// call. Events that arrive together with the close are still parsed, although the call then
// returns false.
bool EventClient::poll()
{
    if (closed_ || !socket_)
        return false;
    char chunk[16384];
    for (;;) {
        g_autoptr(GError) error = nullptr;
        const gssize got = g_socket_receive(socket_, chunk, sizeof chunk, nullptr, &error);
        if (got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
            break;
        // Zero is an orderly close by the server, a negative value an error other than "nothing
        // there yet". Both end the stream, but bytes read earlier in this loop are still parsed
        // below.
        if (got <= 0) {
            closed_ = true;
            break;
        }
        buffer_.append(chunk, (size_t)got);
    }
    if (!head_done_) {
        const size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos)
            return !closed_;
        // The 4 keeps the blank line with the head, so the body starts at the first byte left in
        // the buffer.
        head_ = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        head_done_ = true;
    }
    size_t newline;
    // Consumes finished lines only. If "data: {" arrives now and "}" with its newline in the next
    // read, the line is parsed once, whole, on the later call.
    while ((newline = buffer_.find('\n')) != std::string::npos) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (line.empty()) {
            // A blank line ends an event. One that had neither name nor data, such as the blank
            // line after a comment or a lone id, is not stored, but `pending_` is reset all the
            // same so that its id does not leak into the next event.
            if (!pending_.name.empty() || !pending_.data.empty()) {
                pending_.at_us = g_get_monotonic_time();
                events_.push_back(pending_);
            }
            pending_ = event{};
        } else if (line[0] == ':') {
            ++comments_;
        } else if (line.rfind("event: ", 0) == 0) {
            pending_.name = line.substr(7);
        } else if (line.rfind("id: ", 0) == 0) {
            pending_.id = line.substr(4);
        } else if (line.rfind("data: ", 0) == 0) {
            // Several data lines of one event are appended with nothing between them.
            pending_.data += line.substr(6);
        }
    }
    return !closed_;
}

bool EventClient::wait_events(size_t count, int timeout_ms)
{
    // A close also ends the wait, so the count is checked again afterwards: a stream that closed
    // with enough events succeeds, one that closed short of them fails without using up the
    // timeout.
    return vbtest::wait_until(
               [&] {
                   poll();
                   return events_.size() >= count || closed_;
               },
               timeout_ms) &&
           events_.size() >= count;
}

bool Broker::start(const vbtest::TempDir &dir, const std::string &user, const std::string &password,
                   uint16_t port)
{
    // A caller that passes the earlier port can bring a broker back at the address the service
    // already knows.
    port_ = port ? port : e2e::free_port();
    std::string conf = "listener " + std::to_string(port_) +
                       " 127.0.0.1\npersistence false\nlog_dest stderr\nlog_type error\n";
    // Started as root it would switch to its own user, which cannot read the test's folder.
    if (geteuid() == 0)
        conf += "user root\n";
    if (!password.empty()) {
        // The password file must exist before mosquitto starts, as the configuration points to it.
        // -c creates the file and -b takes the password from the arguments instead of prompting.
        const std::string file = dir.file("broker.passwd");
        vbtest::Process make;
        make.start({program("mosquitto_passwd"), "-b", "-c", file, user, password});
        if (make.wait(10000) != 0)
            return false;
        conf += "allow_anonymous false\npassword_file " + file + "\n";
    } else {
        conf += "allow_anonymous true\n";
    }
    vbtest::write_file(dir.file("broker.conf"), conf);
    process_.start({program("mosquitto"), "-c", dir.file("broker.conf")}, {},
                   dir.file("broker.out"), dir.file("broker.err"));
    return wait_listening();
}

bool Broker::make_certificate(const vbtest::TempDir &dir, const std::string &alt_names)
{
    const std::string openssl = program("openssl");
    // The order matters: the first step makes the CA's key and certificate, the second the
    // server's key and signing request, and the third signs that request with the CA. The first
    // failing step ends the run, since later ones read its output.
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=test CA", "-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem")},
        {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test broker", "-keyout",
         dir.file("server.key"), "-out", dir.file("server.csr")},
        {openssl, "x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.pem"),
         "-CAkey", dir.file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
         dir.file("san.ext"), "-out", dir.file("server.pem")},
    };
    // Written ahead of the loop because the signing step reads it through -extfile. Without it the
    // certificate would carry no alternative names.
    vbtest::write_file(dir.file("san.ext"), "subjectAltName=" + alt_names + "\n");
    for (const auto &argv : steps) {
        vbtest::Process step;
        step.start(argv, {}, dir.file("openssl.out"), dir.file("openssl.err"));
        if (step.wait(30000) != 0)
            return false;
    }
    return true;
}

// Ready once it takes connections.
bool Broker::wait_listening()
{
    return vbtest::wait_until(
        [&] {
            g_autoptr(GSocketClient) client = g_socket_client_new();
            g_autoptr(GSocketConnection) c = g_socket_client_connect_to_host(
                client, ("127.0.0.1:" + std::to_string(port_)).c_str(), 0, nullptr, nullptr);
            return c != nullptr;
        },
        5000);
}

bool Broker::start_tls(const vbtest::TempDir &dir, const std::string &alt_names,
                       const std::string &address)
{
    if (!make_certificate(dir, alt_names))
        return false;
    port_ = e2e::free_port();
    // With no address the listener line holds just the port, which mosquitto takes as every
    // interface.
    std::string conf = "listener " + std::to_string(port_) + (address.empty() ? "" : " ") +
                       address +
                       "\npersistence false\nallow_anonymous true\nlog_dest stderr\n"
                       "log_type error\ncafile " +
                       dir.file("ca.pem") + "\ncertfile " + dir.file("server.pem") + "\nkeyfile " +
                       dir.file("server.key") + "\n";
    if (geteuid() == 0)
        conf += "user root\n";
    vbtest::write_file(dir.file("broker.conf"), conf);
    process_.start({program("mosquitto"), "-c", dir.file("broker.conf")}, {},
                   dir.file("broker.out"), dir.file("broker.err"));
    return wait_listening();
}

bool Broker::start_tls_server(const vbtest::TempDir &dir)
{
    if (!make_certificate(dir, "DNS:localhost"))
        return false;
    port_ = e2e::free_port();
    // -www: answers by itself instead of reading its standard input, which is empty here.
    process_.start({program("openssl"), "s_server", "-accept", std::to_string(port_), "-cert",
                    dir.file("server.pem"), "-key", dir.file("server.key"), "-tlsextdebug", "-www"},
                   {}, dir.file("tls_server.out"), dir.file("tls_server.err"));
    return wait_listening();
}

// SIGKILL leaves the broker no chance to say goodbye to its clients. Waiting for the exit means
// its listening socket is gone before a test starts another broker on the same port.
void Broker::kill()
{
    process_.signal(SIGKILL);
    process_.wait(5000);
}

FakeBroker::~FakeBroker()
{
    // The thread uses `listener_` and `tls_`, so it has to be joined before either is released. It
    // sees the flag within 100 ms when idle, but a connection being served can hold it up until a
    // socket timeout of 3 seconds runs out. After a failed start() there is no thread to join.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
    SSL_CTX_free(tls_);
}

// Sets `what_`, `tls_` and `listener_` before the thread starts, because run() and serve() read
// them without a lock.
bool FakeBroker::start(behaviour what, const vbtest::TempDir *tls_dir)
{
    what_ = what;
    if (tls_dir) {
        // OpenSSL writes to a socket the service has closed without MSG_NOSIGNAL.
        signal(SIGPIPE, SIG_IGN);
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ ||
            SSL_CTX_use_certificate_file(tls_, tls_dir->file("server.pem").c_str(),
                                         SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, tls_dir->file("server.key").c_str(),
                                        SSL_FILETYPE_PEM) != 1)
            return false;
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address was bound with port 0, so the kernel chose the port and getsockname() is what
    // reveals it. Connections are queued from listen() on, even before the thread reaches its
    // first accept.
    if (listener_ < 0 || bind(listener_, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, (struct sockaddr *)&address, &length) != 0)
        return false;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

// Serves one connection at a time; others wait in the listen backlog meanwhile. The 100 ms poll
// timeout is what lets the loop notice `stopping_` when nobody connects.
void FakeBroker::run()
{
    while (!stopping_) {
        struct pollfd watch = {listener_, POLLIN, 0};
        if (::poll(&watch, 1, 100) <= 0)
            continue;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        serve(connection);
        close(connection);
    }
}

void FakeBroker::serve(int connection)
{
    // Blocking, but never for long: a service that goes quiet ends the connection.
    const struct timeval limit = {3, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Stays null without TLS, which is how the two lambdas below choose between OpenSSL and the
    // plain socket. It is freed when serve() returns, before run() closes the descriptor.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls_ ? SSL_new(tls_) : nullptr, SSL_free);
    if (tls_ && (!ssl || !SSL_set_fd(ssl.get(), connection) || SSL_accept(ssl.get()) != 1))
        return;
    auto receive = [&](void *buffer, size_t length) -> ssize_t {
        return ssl ? SSL_read(ssl.get(), buffer, (int)length) : recv(connection, buffer, length, 0);
    };
    auto transmit = [&](const char *data, size_t length) -> ssize_t {
        return ssl ? SSL_write(ssl.get(), data, (int)length)
                   : send(connection, data, length, MSG_NOSIGNAL);
    };

    // The CONNECT packet: its type, its length in up to four 7-bit groups, then the rest.
    unsigned char byte = 0;
    if (receive(&byte, 1) != 1)
        return;
    size_t remaining = 0;
    for (int shift = 0; shift < 28; shift += 7) {
        if (receive(&byte, 1) != 1)
            return;
        // The low group comes first and the high bit says another follows: 0xC1 0x02 gives 65 + (2
        // << 7) = 321.
        remaining |= (size_t)(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
    }
    std::vector<char> rest(remaining);
    // One read may return less than asked for, so it repeats until the packet is complete. The
    // content is not looked at; it only has to be out of the way.
    for (size_t got = 0; got < remaining;) {
        const ssize_t n = receive(rest.data() + got, remaining - got);
        if (n <= 0)
            return;
        got += (size_t)n;
    }
    // CONNACK with two more bytes: no session present, and return code 0, accepted.
    const char connack[] = {0x20, 2, 0, 0};
    if (transmit(connack, sizeof connack) != sizeof connack)
        return;
    ++logins_;
    if (what_ == behaviour::hang_up)
        return;

    // What the service publishes at once, at QoS 1 and never acknowledged: with messages in
    // flight, libmosquitto's read would go on from the PINGRESP into the PUBLISH.
    char published[512];
    if (receive(published, sizeof published) <= 0)
        return;
    // PINGRESP, then PUBLISH, QoS 0, on topic "t": 200 MiB said, sent until the other side
    // closes.
    const size_t said = 200u << 20;
    // The explicit length is needed because the literal contains a zero byte. 0xd0 0x00 is the
    // whole PINGRESP, 0x30 the PUBLISH's type at QoS 0.
    std::string head = std::string("\xd0\0\x30", 3);
    // Encodes the length the way it was decoded above. 200 MiB is 209,715,200 = 100 << 21, so the
    // groups come out as 0x80 0x80 0x80 0x64.
    for (size_t left = said; left;) {
        unsigned char group = left & 0x7f;
        left >>= 7;
        head += (char)(left ? group | 0x80 : group);
    }
    // The topic's length in two bytes, then the topic. The head is now 3 + 4 + 3 = 10 bytes.
    head += std::string("\0\1t", 3);
    uint64_t sent = 0;
    if (what_ == behaviour::flood_split) {
        // The PINGRESP, the PUBLISH's type and its first length byte; the rest a moment later.
        const size_t cut = 4;
        if (transmit(head.data(), cut) != (ssize_t)cut)
            return;
        sent += cut;
        usleep(200 * 1000);
        // Leaves the six unsent bytes, so the chunk built below carries on exactly where the first
        // piece stopped.
        head.erase(0, cut);
    }
    std::vector<char> chunk(65536, 'x');
    std::memcpy(chunk.data(), head.data(), head.size());
    while (!stopping_ && sent < said) {
        const ssize_t n = transmit(chunk.data(), chunk.size());
        if (n <= 0) {
            // On a plain socket these two codes mean the 3 second send timeout ran out: the other
            // side stopped reading but did not close, which does not count as refusing the flood.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                ++floods_refused_;
            break;
        }
        sent += (uint64_t)n;
    }
    // Separate load and store are enough here, since this thread is the only writer.
    if (sent > most_flooded_)
        most_flooded_ = sent;
}

void Subscriber::start(const vbtest::TempDir &dir, const std::string &name, uint16_t port,
                       const std::string &topic, const std::string &user,
                       const std::string &password)
{
    // The name decides the output file, so subscribers that share a folder need different names.
    path_ = dir.file(name + ".sub");
    std::vector<std::string> argv = {program("mosquitto_sub"),
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-t",
                                     topic,
                                     "-F",
                                     "%U %t %p"};
    if (!user.empty())
        argv.insert(argv.end(), {"-u", user, "-P", password});
    process_.start(argv, {}, path_, dir.file(name + ".sub.err"));
}

// Reads and parses the whole file anew on each call. Only the first two spaces split a line, so
// "12.5 a/b x y" gives time 12.5, topic "a/b" and payload "x y"; a topic containing a space would
// be cut short. Lines with fewer than two spaces are skipped.
std::vector<Subscriber::message> Subscriber::messages() const
{
    std::vector<message> all;
    std::istringstream lines(vbtest::read_file(path_));
    std::string line;
    while (std::getline(lines, line)) {
        message m;
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        m.at = g_ascii_strtod(line.substr(0, first).c_str(), nullptr);
        m.topic = line.substr(first + 1, second - first - 1);
        m.payload = line.substr(second + 1);
        all.push_back(m);
    }
    return all;
}

bool Subscriber::wait_for(const std::string &topic, const std::string &payload,
                          int timeout_ms) const
{
    return vbtest::wait_until(
        [&] {
            // Looks at everything received since the subscriber started, so a message that came
            // before this call also satisfies the wait.
            for (const message &m : messages()) {
                if (m.topic == topic && (payload.empty() || m.payload == payload))
                    return true;
            }
            return false;
        },
        timeout_ms);
}

void Publish::SetUp()
{
    bus_.start();
    std::string problem;
    // A failed assertion leaves SetUp() early, yet googletest still calls TearDown(), which
    // therefore has to cope with a missing connection or service.
    ASSERT_TRUE(e2e::start_sim(&sim_, dir_, {{1, 640, 360}}, &problem)) << problem;
    g_autoptr(GError) error = nullptr;
    conn_ = vbtest::connect_bus(bus_.address(), &error);
    ASSERT_NE(conn_, nullptr) << error->message;
    start_service();
}

void Publish::TearDown()
{
    // A service the test has already stopped is passed over. One still running must exit by itself
    // with status 0 after SIGTERM, otherwise the test fails and shows its log.
    if (service_.pid() > 0 && service_.running()) {
        const int status = stop_service();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                   << service_log();
    }
    service_.stop(1000);
    if (conn_)
        g_object_unref(conn_);
    conn_ = nullptr;
    sim_.stop();
}

// Can be called again after stop_service(): the users file is written anew, `port_` is updated,
// and `starts_` gives each run its own log name.
void Publish::start_service(const std::string &group, const std::string &preload,
                            const std::map<std::string, std::string> &more_env)
{
    vbapi::write_user_db(dir_.file("users"), {"otto", {{group, {"otto"}}}});
    auto env = vbapi::user_db_env(dir_.file("users"));
    env["VISTABAR_SETTINGS"] = dir_.file("wayfinder.conf");
    if (!preload.empty()) {
        // After a sanitizer's runtime, which must come first, and before nss_wrapper, so that
        // it sees the calls nss_wrapper answers.
        std::string &list = env["LD_PRELOAD"];
        const size_t nss = list.find("libnss_wrapper");
        // With no nss_wrapper in the list the library goes last, and an empty list gets no leading
        // colon.
        if (nss == std::string::npos)
            list += (list.empty() ? "" : ":") + preload;
        else
            list.insert(nss, preload + ":");
    }
    // Applied last, so an entry here replaces a value set above, LD_PRELOAD included.
    for (const auto &[key, value] : more_env)
        env[key] = value;
    std::string problem;
    ++starts_;
    ASSERT_TRUE(e2e::start_vistabar(&service_, dir_, "vistabar" + std::to_string(starts_), env,
                                    &port_, &problem))
        << problem;
}

int Publish::stop_service()
{
    service_.signal(SIGTERM);
    // The result is a raw wait status, to be read with WIFEXITED and WEXITSTATUS, not an exit
    // code.
    return service_.wait(10000);
}

std::string Publish::service_log() const
{
    std::string all;
    // Joins the logs of all starts in order, so messages from before a restart are kept.
    for (int i = 1; i <= starts_; ++i)
        all += vbtest::read_file(dir_.file("vistabar" + std::to_string(i) + ".err"));
    return all;
}

// A failed request or a status other than 200 marks the test as failed but does not stop it, so
// callers must still handle null. The time covers just the request, not building the body or
// parsing the answer.
json_t *Publish::api(const char *method, const char *params_json, double *elapsed_ms)
{
    const std::string body = e2e::api_request_body(method, params_json);
    long status = 0;
    std::string answer;
    const gint64 start = g_get_monotonic_time();
    const bool sent = e2e::api_post(port_, body, &status, &answer);
    if (elapsed_ms)
        *elapsed_ms = (double)(g_get_monotonic_time() - start) / 1000.0;
    EXPECT_TRUE(sent) << method;
    EXPECT_EQ(status, 200) << method << ": " << answer;
    return json_loads(answer.c_str(), 0, nullptr);
}

json_t *Publish::api_data(const char *method, const char *params_json)
{
    g_autoptr(json_t) reply = api(method, params_json);
    json_t *data = reply ? json_object_get(reply, "data") : nullptr;
    g_autofree char *text = reply ? json_dumps(reply, JSON_COMPACT) : nullptr;
    EXPECT_NE(data, nullptr) << method << ": " << (text ? text : "no answer");
    // json_object_get() lends its reference and `reply` is released on return, so the caller needs
    // one of its own.
    return data ? json_incref(data) : nullptr;
}

void Publish::set_publishing(const std::string &params_json)
{
    g_autoptr(json_t) data = api_data("setPublishing", params_json.c_str());
}

// Each round is a full getPublishing request, and one that fails marks the test as failed even if
// a later round succeeds. A missing "connected" member counts as false.
bool Publish::wait_connected(bool connected, int timeout_ms)
{
    return vbtest::wait_until(
        [&] {
            g_autoptr(json_t) data = api_data("getPublishing");
            return data && json_is_true(json_object_get(data, "connected")) == connected;
        },
        timeout_ms);
}

void Publish::ptz_move(double pan, double tilt, double fov)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn_, "org.vistabar.CameraSim", "/org/vistabar/CameraSim", "org.vistabar.CameraSim1.Ptz",
        "MoveTo", g_variant_new("(ddd)", pan, tilt, fov), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
}

double Publish::ptz_property(const char *name)
{
    // Get wraps the value in a variant, which is unpacked below. Booleans become 1 or 0 and
    // anything else is read as a double, so the property must be one of these two types. -1 stands
    // for a failed call, and a property that can really be -1 looks the same.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn_, "org.vistabar.CameraSim", "/org/vistabar/CameraSim",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.vistabar.CameraSim1.Ptz", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply)
        return -1;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(value) ? 1.0 : 0.0;
    return g_variant_get_double(value);
}

} // namespace publish
