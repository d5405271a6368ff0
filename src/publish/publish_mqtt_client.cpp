// The MQTT client, driven from the main loop: libmosquitto's socket is watched like any other
// descriptor, and its read, write and housekeeping calls run when the socket or a timer says
// so. The broker's name is looked up asynchronously and the connection made without waiting,
// so neither a slow resolver nor a silent broker holds the loop. libmosquitto is only ever
// given the address found: given a name, it would look it up again itself, blocking. With TLS
// our own OpenSSL context (publish_mqtt_tls.cpp) checks the broker's certificate against the
// broker's name during the handshake.
//
// A name may stand for several addresses (IPv6 and IPv4, several brokers): while none has
// answered, a connection that cannot be made, is closed or stays silent moves on to the next
// address at once. Every other failure, and the last address's, ends the attempt: the
// connection is thrown away whole and a new one tried after a back-off of 1 s, doubling to
// 60 s, with one log line per step.
//
// The client is in one state of `mqtt_state` at a time and only `enter` moves it. The
// callbacks of libmosquitto and OpenSSL run inside libmosquitto's calls: they only note what
// happened in `client.notes`, and the code that made the call acts on the notes once it has
// returned.
#include "publish/publish_internal.h"
#include "publish/publish_mqtt.h"

#include <errno.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace
{

constexpr int KEEPALIVE_S = 60;
// Often enough that a ping goes out well within the broker's 1.5 keep-alives.
constexpr guint HOUSEKEEPING_S = 20;
constexpr guint CONNECT_TIMEOUT_S = 10;
constexpr guint BACKOFF_MIN_S = 1;
constexpr guint BACKOFF_MAX_S = 60;
// A connection that lasts this long shows a working broker: the back-off starts again at
// BACKOFF_MIN_S. One that accepts the login and hangs up keeps the back-off growing.
constexpr guint STABLE_S = 30;
constexpr int STOP_FLUSH_MS = 1000;
// The service subscribes to nothing: what a broker sends it are acknowledgements of a few
// bytes. A longer packet is refused before it can take the memory it announces; with TLS the
// records' own bytes count too, hence room for one whole record.
constexpr guint64 MAX_INCOMING_PACKET_BYTES = 32 * 1024;
// What the kernel may hold unread for the socket; the broker's packets are small.
constexpr int RECEIVE_BUFFER_BYTES = 16 * 1024;
// The kernel's TCP_CLOSE: linux/tcp.h has struct tcp_info in full, but not the states.
constexpr guint8 KERNEL_TCP_CLOSE = 7;

enum class mqtt_state {
    stopped,    // no broker set, or stopped
    resolving,  // the broker's name is being looked up
    connecting, // a connection to one of its addresses; the broker has not answered yet
    connected,  // the broker took the login
    waiting,    // the attempt failed; the next one comes after the back-off
};

// Written by the callbacks during libmosquitto's calls, for the connection in hand.
struct callback_notes {
    bool accepted = false;   // the broker took the login
    char *refused = nullptr; // the broker's answer when it did not
    bool lost = false;       // libmosquitto saw the connection end
    // Why OpenSSL refused the broker's certificate; X509_V_OK when it did not.
    int certificate_error = X509_V_OK;
    // Bytes read from the socket since the last whole packet from the broker (or, with TLS,
    // the handshake): all of one packet. Counted as what left the receive queue between two
    // looks at it (`queued`, -1 when unknown), so bytes that arrive meanwhile make the count
    // low, never high.
    guint64 packet_bytes = 0;
    int queued = -1;
    bool tls_ready = false;
};

struct mqtt_client {
    mqtt_state state = mqtt_state::stopped;
    // While resolving.
    GCancellable *lookup = nullptr;
    // What the broker's name stands for, and the next one to try; while connecting and
    // connected.
    std::vector<std::string> addresses;
    size_t next_address = 0;
    // While connecting and connected; the timeout only while connecting, the stable timer
    // only while connected.
    mosquitto *mosq = nullptr;
    guint read_source = 0;
    guint write_source = 0;
    guint housekeeping_source = 0;
    guint connect_timeout_source = 0;
    guint stable_source = 0;
    callback_notes notes;
    // While waiting.
    guint retry_source = 0;
    // Across attempts, until a stop.
    guint backoff_s = BACKOFF_MIN_S;
    char *last_error = nullptr;
};

// Borrowed from the API methods between a start and a stop.
const publishing_settings *settings = nullptr;
mqtt_client client;
bool library_ready = false;

void enter(mqtt_state next, const char *reason = nullptr);
bool service_socket(bool readable, bool writable);

char *topic(const char *leaf)
{
    return g_strdup_printf("%s/%s", publish_mqtt_topic_prefix(*settings), leaf);
}

void remove_source(guint *source)
{
    if (*source)
        g_source_remove(*source);
    *source = 0;
}

// Ends the connection to one address.
void drop_socket()
{
    for (guint *source : {&client.read_source, &client.write_source, &client.housekeeping_source,
                          &client.connect_timeout_source, &client.stable_source})
        remove_source(source);
    if (client.mosq) {
        mosquitto_destroy(client.mosq);
        client.mosq = nullptr;
    }
    g_free(client.notes.refused);
    client.notes = callback_notes{};
}

// ---- what the callbacks note ---------------------------------------------------------------

// Bytes waiting unread in the socket's receive queue; -1 when the kernel does not say.
int queued_bytes(int fd)
{
    int queued = 0;
    return fd >= 0 && ioctl(fd, SIOCINQ, &queued) == 0 ? queued : -1;
}

// A packet from the broker (or, with TLS, the handshake) has come whole: what is read from
// now on belongs to the next one.
void mark_packet_start(int fd)
{
    client.notes.packet_bytes = 0;
    client.notes.queued = queued_bytes(fd);
}

void on_connect(mosquitto *, void *, int rc)
{
    if (rc == 0)
        client.notes.accepted = true;
    else
        client.notes.refused = g_strdup(mosquitto_connack_string(rc));
}

void on_disconnect(mosquitto *, void *, int)
{
    client.notes.lost = true;
}

// libmosquitto tells of every packet it has taken whole in a line of its debug log; nothing
// else says when one ends.
void on_log(mosquitto *mosq, void *, int level, const char *text)
{
    if (level == MOSQ_LOG_DEBUG && strstr(text, " received "))
        mark_packet_start(mosquitto_socket(mosq));
}

// OpenSSL's verdict stands; this only keeps the reason for `lastError`.
int on_verify(int ok, X509_STORE_CTX *store)
{
    if (!ok && client.notes.certificate_error == X509_V_OK)
        client.notes.certificate_error = X509_STORE_CTX_get_error(store);
    return ok;
}

// libmosquitto names the server it connects to, here an address, in the TLS greeting. Before
// the greeting is written, the broker's name takes its place, so that a broker with several
// certificates picks the right one; an address is never sent as a name.
void on_tls_info(const SSL *ssl, int where, int)
{
    // Only the first handshake: later messages of the kind must not let a packet start anew.
    if ((where & SSL_CB_HANDSHAKE_DONE) && !client.notes.tls_ready) {
        client.notes.tls_ready = true;
        mark_packet_start(SSL_get_fd(ssl));
    }
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    SSL *writable = const_cast<SSL *>(ssl);
    if (g_hostname_is_ip_address(settings->host))
        SSL_set_tlsext_host_name(writable, nullptr);
    else
        SSL_set_tlsext_host_name(writable, settings->host);
}

// ---- acting on what happened ---------------------------------------------------------------

// A connection that could not be made, or went before the broker answered: the next address
// if there is one, else the end of the attempt.
void address_failed(const char *reason)
{
    if (client.state == mqtt_state::connected || client.next_address >= client.addresses.size()) {
        enter(mqtt_state::waiting, reason);
        return;
    }
    g_autofree char *broker = publish_mqtt_broker_text(*settings);
    g_warning("MQTT broker %s: %s at %s; trying %s", broker, reason,
              client.addresses[client.next_address - 1].c_str(),
              client.addresses[client.next_address].c_str());
    enter(mqtt_state::connecting);
}

// A refused certificate is the broker's answer; any other failure may be the address's.
void fail_with_code(int rc, int saved_errno)
{
    if (rc == MOSQ_ERR_TLS && client.notes.certificate_error != X509_V_OK) {
        g_autofree char *reason =
            g_strdup_printf("the broker's certificate was refused: %s",
                            X509_verify_cert_error_string(client.notes.certificate_error));
        enter(mqtt_state::waiting, reason);
    } else if (rc == MOSQ_ERR_ERRNO)
        address_failed(g_strerror(saved_errno));
    else
        address_failed(mosquitto_strerror(rc));
}

void watch_writes()
{
    if (!client.mosq)
        return;
    const int fd = mosquitto_socket(client.mosq);
    const bool want = fd >= 0 && mosquitto_want_write(client.mosq);
    if (want && !client.write_source) {
        client.write_source = g_unix_fd_add(
            fd, G_IO_OUT,
            [](int, GIOCondition, gpointer) -> gboolean {
                client.write_source = 0;
                service_socket(false, true);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    } else if (!want && client.write_source) {
        remove_source(&client.write_source);
    }
}

// Whether libmosquitto, having just read from `fd`, is in a packet longer than any the
// service expects.
bool packet_too_long(int fd)
{
    const int queued = queued_bytes(fd);
    if (queued >= 0 && client.notes.queued > queued)
        client.notes.packet_bytes += static_cast<guint64>(client.notes.queued - queued);
    client.notes.queued = queued;
    return (!settings->tls || client.notes.tls_ready) &&
           client.notes.packet_bytes > MAX_INCOMING_PACKET_BYTES;
}

// False when the connection went: a new attempt, if any, has its own watches.
bool service_socket(bool readable, bool writable)
{
    int rc = MOSQ_ERR_SUCCESS;
    const int fd = mosquitto_socket(client.mosq);
    if (readable) {
        client.notes.queued = queued_bytes(fd);
        rc = mosquitto_loop_read(client.mosq, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && writable && client.mosq)
        rc = mosquitto_loop_write(client.mosq, 1);
    const int saved_errno = errno;
    if (client.notes.refused) {
        g_autofree char *reason = g_steal_pointer(&client.notes.refused);
        enter(mqtt_state::waiting, reason);
        return false;
    }
    if (client.notes.accepted) {
        client.notes.accepted = false;
        enter(mqtt_state::connected);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fail_with_code(rc, saved_errno);
    } else if (client.notes.lost || (client.mosq && mosquitto_socket(client.mosq) < 0)) {
        address_failed("the broker closed the connection");
    } else if (readable && packet_too_long(fd)) {
        enter(mqtt_state::waiting, "the broker sent a packet longer than 32 KiB");
    } else {
        watch_writes();
        return true;
    }
    return false;
}

// Why a socket hung up before the broker answered. A refusal on the same machine comes
// while libmosquitto starts the TLS handshake, which takes the socket's error and goes on
// waiting; a connection that never saw the other side's greeting was refused all the same.
const char *hangup_reason(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
        return g_strerror(error);
    // Where the kernel (or an emulator) gives less of the record, the round-trip time stays 0.
    struct tcp_info info = {};
    length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == KERNEL_TCP_CLOSE && info.tcpi_rtt == 0)
        return g_strerror(ECONNREFUSED);
    return "the broker closed the connection";
}

gboolean on_readable(int fd, GIOCondition condition, gpointer)
{
    // A socket that hung up before the broker answered is done with; without this, a TLS
    // connection would wait out the connect timeout.
    if (service_socket(true, false) && client.state != mqtt_state::connected &&
        (condition & (G_IO_HUP | G_IO_ERR)))
        address_failed(hangup_reason(fd));
    // The socket of a failed attempt is gone; a new attempt watches its own.
    return client.read_source ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean on_housekeeping(gpointer)
{
    const int rc = mosquitto_loop_misc(client.mosq);
    const int saved_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        client.housekeeping_source = 0;
        fail_with_code(rc, saved_errno);
        return G_SOURCE_REMOVE;
    }
    watch_writes();
    return G_SOURCE_CONTINUE;
}

gboolean on_connect_timeout(gpointer)
{
    client.connect_timeout_source = 0;
    address_failed("no answer from the broker");
    return G_SOURCE_REMOVE;
}

gboolean on_stable(gpointer)
{
    client.stable_source = 0;
    client.backoff_s = BACKOFF_MIN_S;
    return G_SOURCE_REMOVE;
}

gboolean on_retry(gpointer)
{
    client.retry_source = 0;
    enter(mqtt_state::resolving);
    return G_SOURCE_REMOVE;
}

void on_resolved(GObject *source, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = nullptr;
    GList *addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return; // the attempt was given up; its client state is gone already
    g_clear_object(&client.lookup);
    if (!addresses) {
        g_autofree char *reason = g_strdup_printf("cannot resolve \"%s\": %s", settings->host,
                                                  error ? error->message : "no address");
        enter(mqtt_state::waiting, reason);
        return;
    }
    for (GList *a = addresses; a; a = a->next) {
        g_autofree char *text = g_inet_address_to_string(static_cast<GInetAddress *>(a->data));
        client.addresses.emplace_back(text);
    }
    g_resolver_free_addresses(addresses);
    client.next_address = 0;
    enter(mqtt_state::connecting);
}

void publish_text(const char *leaf, const char *text, int qos)
{
    if (client.state != mqtt_state::connected)
        return;
    g_autofree char *name = topic(leaf);
    mosquitto_publish(client.mosq, nullptr, name, static_cast<int>(strlen(text)), text, qos, true);
}

// ---- making a connection -------------------------------------------------------------------

bool configure_tls(mosquitto *mosq, char **reason)
{
    g_autoptr(SSL_CTX) ctx = publish_mqtt_tls_context(settings->host, settings->ca_file, reason);
    if (!ctx)
        return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, on_verify);
    SSL_CTX_set_info_callback(ctx, on_tls_info);
    // Our context as it is: libmosquitto's defaults would add its own check of the name it
    // connects to, which is the address.
    if (mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx) != MOSQ_ERR_SUCCESS) {
        *reason = g_strdup("the TLS settings were not taken");
        return false;
    }
    return true;
}

// Null when the client is ready, else why not.
char *configure(mosquitto *mosq)
{
    if (settings->username &&
        mosquitto_username_pw_set(mosq, settings->username, settings->password) != MOSQ_ERR_SUCCESS)
        return g_strdup("the user name was not taken");
    g_autofree char *will = topic("online");
    if (mosquitto_will_set(mosq, will, 5, "false", 1, true) != MOSQ_ERR_SUCCESS)
        return g_strdup("the will was not taken");
    char *reason = nullptr;
    if (settings->tls && !configure_tls(mosq, &reason))
        return reason;
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_disconnect_callback_set(mosq, on_disconnect);
    mosquitto_log_callback_set(mosq, on_log);
    return nullptr;
}

// Connects to the next address, moving on by itself when that cannot even start.
void open_socket()
{
    const char *address = client.addresses[client.next_address++].c_str();
    client.mosq = mosquitto_new(nullptr, true, nullptr);
    if (!client.mosq) {
        enter(mqtt_state::waiting, g_strerror(errno));
        return;
    }
    if (g_autofree char *reason = configure(client.mosq)) {
        enter(mqtt_state::waiting, reason);
        return;
    }
    // Always the address: given a name, libmosquitto would look it up again, blocking. With
    // TLS the name the certificate must carry is in our OpenSSL context already.
    const int rc = mosquitto_connect_async(client.mosq, address, settings->port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        fail_with_code(rc, errno);
        return;
    }
    const int fd = mosquitto_socket(client.mosq);
    if (fd < 0) {
        address_failed("no socket");
        return;
    }
    // Set while the connection is still being made, so that the window offered stays small.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES);
    client.read_source = g_unix_fd_add(fd, G_IO_IN, on_readable, nullptr);
    client.housekeeping_source = g_timeout_add_seconds(HOUSEKEEPING_S, on_housekeeping, nullptr);
    client.connect_timeout_source =
        g_timeout_add_seconds(CONNECT_TIMEOUT_S, on_connect_timeout, nullptr);
    watch_writes();
}

// The broker took the login, outside libmosquitto's read: say so, and send what is current.
void begin_session()
{
    remove_source(&client.connect_timeout_source);
    client.stable_source = g_timeout_add_seconds(STABLE_S, on_stable, nullptr);
    g_clear_pointer(&client.last_error, g_free);
    g_autofree char *broker = publish_mqtt_broker_text(*settings);
    g_message("MQTT broker %s: connected", broker);
    publish_text("online", "true", 1);
    // A new session, or a broker that lost its retained messages: the current objects again.
    publish_events_refresh();
    for (publish_kind kind : {PUBLISH_VIEW, PUBLISH_STATE}) {
        guint64 sequence = 0;
        if (const char *text = publish_events_latest(kind, &sequence))
            publish_mqtt_send(kind, text);
    }
}

void retry_later(const char *reason)
{
    g_free(client.last_error);
    client.last_error = g_strdup(reason);
    g_autofree char *broker = publish_mqtt_broker_text(*settings);
    g_warning("MQTT broker %s: %s; trying again in %u s", broker, reason, client.backoff_s);
    client.retry_source = g_timeout_add_seconds(client.backoff_s, on_retry, nullptr);
    client.backoff_s = MIN(client.backoff_s * 2, BACKOFF_MAX_S);
}

// The one place where the client changes state: it lets go of what the old state held and the
// new one does not keep, then starts what the new one needs. `reason` says why the attempt
// failed, for `waiting`.
void enter(mqtt_state next, const char *reason)
{
    const mqtt_state was = client.state;
    if (was == mqtt_state::resolving && client.lookup) {
        g_cancellable_cancel(client.lookup);
        g_clear_object(&client.lookup);
    }
    if ((was == mqtt_state::connecting || was == mqtt_state::connected) &&
        next != mqtt_state::connected)
        drop_socket();
    if (was == mqtt_state::waiting)
        remove_source(&client.retry_source);
    if (next != mqtt_state::connecting && next != mqtt_state::connected) {
        client.addresses.clear();
        client.next_address = 0;
    }
    client.state = next;
    switch (next) {
    case mqtt_state::stopped:
        client.backoff_s = BACKOFF_MIN_S;
        g_clear_pointer(&client.last_error, g_free);
        break;
    case mqtt_state::resolving: {
        client.lookup = g_cancellable_new();
        g_autoptr(GResolver) resolver = g_resolver_get_default();
        g_resolver_lookup_by_name_async(resolver, settings->host, client.lookup, on_resolved,
                                        nullptr);
        break;
    }
    case mqtt_state::connecting:
        open_socket();
        break;
    case mqtt_state::connected:
        begin_session();
        break;
    case mqtt_state::waiting:
        retry_later(reason);
        break;
    }
}

// Says "false" on the online topic and disconnects, waiting at most STOP_FLUSH_MS for the
// socket to take both.
void say_goodbye()
{
    if (client.state != mqtt_state::connected)
        return;
    publish_text("online", "false", 1);
    mosquitto_disconnect(client.mosq);
    const gint64 until = g_get_monotonic_time() + STOP_FLUSH_MS * 1000;
    while (mosquitto_want_write(client.mosq)) {
        const int fd = mosquitto_socket(client.mosq);
        const gint64 left_ms = (until - g_get_monotonic_time()) / 1000;
        if (fd < 0 || left_ms <= 0)
            break;
        struct pollfd watch = {fd, POLLOUT, 0};
        if (poll(&watch, 1, static_cast<int>(left_ms)) <= 0)
            break;
        if (mosquitto_loop_write(client.mosq, 1) != MOSQ_ERR_SUCCESS)
            break;
    }
}

} // namespace

void publish_mqtt_client_init(void)
{
    if (!library_ready) {
        mosquitto_lib_init();
        library_ready = true;
    }
}

void publish_mqtt_client_exit(void)
{
    publish_mqtt_client_stop();
    if (library_ready) {
        mosquitto_lib_cleanup();
        library_ready = false;
    }
}

void publish_mqtt_client_start(const publishing_settings *next)
{
    publish_mqtt_client_stop();
    settings = next;
    if (settings && settings->host)
        enter(mqtt_state::resolving);
}

void publish_mqtt_client_stop(void)
{
    say_goodbye();
    enter(mqtt_state::stopped);
    settings = nullptr;
}

const char *publish_mqtt_client_last_error(void)
{
    return client.last_error;
}

bool publish_mqtt_connected(void)
{
    return client.state == mqtt_state::connected;
}

void publish_mqtt_send(publish_kind kind, const char *json_text)
{
    // State changes must arrive; a lost view is replaced by the next one.
    publish_text(publish_kind_name(kind), json_text, kind == PUBLISH_STATE ? 1 : 0);
    watch_writes();
}
