// The whole service on the simulated camera with the real pieces its pushed events meet: a
// mosquitto broker on a free port with a configuration of its own, mosquitto_sub as the
// subscriber, and event-stream clients on plain sockets.
#pragma once

#include "e2e_service.h"
#include "testsupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace publish
{

// One event of a stream as received, with the time it was parsed.
struct event {
    std::string name;
    std::string id;
    std::string data;
    gint64 at_us = 0;
    json_t *json() const; // new reference, null when `data` is not JSON
};

// An event-stream client on a plain socket: the request as a browser would send it, then
// whatever comes, parsed as it arrives (while the default main context is iterated).
class EventClient
{
  public:
    ~EventClient();
    // `receive_buffer` (bytes, 0: the system's) bounds what the socket takes unread. `from`
    // (a loopback address) plays another client address.
    bool connect(uint16_t port, int receive_buffer = 0, const std::string &extra_headers = "",
                 const char *from = nullptr);
    void close();
    // Reads what has arrived; false once the server closed the connection.
    bool poll();
    // Polls until `count` events have arrived; false on timeout or close.
    bool wait_events(size_t count, int timeout_ms);
    const std::string &head() const { return head_; }
    const std::vector<event> &events() const { return events_; }
    size_t comments() const { return comments_; }
    bool closed() const { return closed_; }

  private:
    GSocket *socket_ = nullptr;
    std::string buffer_;
    std::string head_;
    bool head_done_ = false;
    bool closed_ = false;
    size_t comments_ = 0;
    std::vector<event> events_;
    event pending_;
};

// mosquitto on a free loopback port.
class Broker
{
  public:
    // With `password` set, only that user with that password may connect.
    bool start(const vbtest::TempDir &dir, const std::string &user = "",
               const std::string &password = "", uint16_t port = 0);
    // With TLS only, on every address of the machine (a name may resolve to either loopback)
    // or on `address` alone: a CA of its own (dir/ca.pem, made anew each time) signs a
    // certificate for the names of `alt_names` (openssl's subjectAltName syntax).
    bool start_tls(const vbtest::TempDir &dir, const std::string &alt_names = "DNS:localhost",
                   const std::string &address = "");
    // No broker: openssl's test server with such a certificate, which writes the TLS
    // extensions of each client's greeting (the server name among them) to dir/tls_server.out.
    bool start_tls_server(const vbtest::TempDir &dir);
    void kill();
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // A CA of its own (dir/ca.pem, made anew) and dir/server.pem with dir/server.key, which it
    // signed for `alt_names`.
    static bool make_certificate(const vbtest::TempDir &dir, const std::string &alt_names);

  private:
    bool wait_listening();

    vbtest::Process process_;
    uint16_t port_ = 0;
};

// A broker of the test's own on a loopback port, for what a real one never does: it takes
// every login, then hangs up at once, or, once the service has published, sends a PINGRESP
// and one PUBLISH of 200 MiB that nobody asked for, in one piece or with the PUBLISH's header
// cut after its first length byte. With TLS (a certificate of Broker::make_certificate in
// `tls_dir`) each piece is a record of its own. Runs on a thread of its own until it is
// destroyed.
class FakeBroker
{
  public:
    enum class behaviour { hang_up, flood, flood_split };
    ~FakeBroker();
    bool start(behaviour what, const vbtest::TempDir *tls_dir = nullptr);
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int logins() const { return logins_; }
    // The most bytes of a flood that one connection took before the service closed it.
    uint64_t most_flooded() const { return most_flooded_; }
    // Floods that the service cut short by closing the connection.
    int floods_refused() const { return floods_refused_; }

  private:
    void run();
    void serve(int connection);

    int listener_ = -1;
    SSL_CTX *tls_ = nullptr;
    uint16_t port_ = 0;
    behaviour what_ = behaviour::hang_up;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> logins_{0};
    std::atomic<uint64_t> most_flooded_{0};
    std::atomic<int> floods_refused_{0};
};

// mosquitto_sub printing "<unix time> <topic> <payload>" lines into a file.
class Subscriber
{
  public:
    void start(const vbtest::TempDir &dir, const std::string &name, uint16_t port,
               const std::string &topic, const std::string &user = "",
               const std::string &password = "");
    void stop() { process_.stop(500); }
    struct message {
        double at = 0;
        std::string topic;
        std::string payload;
    };
    std::vector<message> messages() const;
    // Waits until a message on `topic` (exactly) with `payload` (empty: any) has come.
    bool wait_for(const std::string &topic, const std::string &payload, int timeout_ms) const;

  private:
    vbtest::Process process_;
    std::string path_;
};

class Publish : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts vistabar as a member of `group` and waits until its API answers; `preload`, when
    // given, is one more library preloaded into it, ahead of nss_wrapper.
    void start_service(const std::string &group = "admin", const std::string &preload = "",
                       const std::map<std::string, std::string> &more_env = {});
    int stop_service();

    // One API request; the answer object (owned), null when none came. `elapsed_ms` gets how
    // long it took.
    json_t *api(const char *method, const char *params_json = nullptr,
                double *elapsed_ms = nullptr);
    // The "data" member of a request that must succeed, or null (the test fails).
    json_t *api_data(const char *method, const char *params_json = nullptr);
    void set_publishing(const std::string &params_json);
    bool wait_connected(bool connected, int timeout_ms);

    void ptz_move(double pan, double tilt, double fov);
    double ptz_property(const char *name);
    std::string service_log() const;

    vbtest::TempDir dir_;
    vbtest::PrivateBus bus_;
    vbtest::Process sim_;
    vbtest::Process service_;
    GDBusConnection *conn_ = nullptr;
    uint16_t port_ = 0;
    int starts_ = 0;
};

} // namespace publish
