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
//
// The service subscribes to nothing, so a broker only ever sends it packets of a few bytes; a
// longer one is refused before libmosquitto, which takes the memory a packet announces and
// then reads it whole while bytes keep coming, has read its header. libmosquitto is made to
// stop after each whole packet (on_log), so every packet starts at a call of ours, and before
// that call the packet's fixed header is peeked at on the socket, or in OpenSSL's decrypted
// record with TLS. With TLS that is not enough: a header split across records cannot be seen
// whole, and OpenSSL's writes clear errno, so that after a packet libmosquitto answers (a
// PUBLISH of QoS 1 or 2) its read goes on. A filter between OpenSSL and the socket
// (publish_mqtt_tls.cpp) therefore fails the read once a packet has taken
// MAX_INCOMING_PACKET_BYTES of records.
#include "publish/publish_internal.h"
#include "publish/publish_mqtt.h"

#include <errno.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/tcp.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <string.h>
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
// The longest packet taken from a broker: acknowledgements are a few bytes. With TLS, where
// the records' own bytes count too, there is room for one whole record (16 KiB).
constexpr guint64 MAX_INCOMING_PACKET_BYTES = 32 * 1024;
// A fixed header: the type, then the remaining length in at most four 7-bit groups.
constexpr int MAX_FIXED_HEADER_BYTES = 5;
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
    bool tls_ready = false;
    // The next byte from the broker starts a packet: from the start of the connection (with
    // TLS, of the session) and after each whole packet. libmosquitto reads from here only
    // once the packet's header has been looked at.
    bool at_boundary = false;
    // The socket's SO_RCVLOWAT, raised while a header has not come whole.
    int low_water = 1;
    // With TLS, what the packet in hand may still take from the socket.
    publish_read_budget budget;
    bool budget_in_place = false;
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
    // With TLS, while OpenSSL holds decrypted bytes that the socket will not signal.
    guint pending_source = 0;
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
    for (guint *source :
         {&client.read_source, &client.write_source, &client.housekeeping_source,
          &client.connect_timeout_source, &client.stable_source, &client.pending_source})
        remove_source(source);
    if (client.mosq) {
        mosquitto_destroy(client.mosq);
        client.mosq = nullptr;
    }
    g_free(client.notes.refused);
    client.notes = callback_notes{};
}

// ---- what the callbacks note ---------------------------------------------------------------

// A packet from the broker (or, with TLS, the handshake) has come whole: what is read from
// now on belongs to the next one.
void mark_packet_start()
{
    client.notes.at_boundary = true;
    client.notes.budget.left = MAX_INCOMING_PACKET_BYTES;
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
// else says when one ends. Its read goes on to the next packet until a read would block,
// which it learns from errno: saying so here ends the read after this packet (with TLS not
// always, see above).
void on_log(mosquitto *, void *, int level, const char *text)
{
    if (level == MOSQ_LOG_DEBUG && strstr(text, " received ")) {
        mark_packet_start();
        errno = EAGAIN;
    }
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
        client.notes.budget.limited = true;
        mark_packet_start();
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

// ---- looking at the next packet before libmosquitto reads it ------------------------------

enum class next_packet {
    small,      // its header has come whole and announces no more than the limit
    too_long,   // its header announces more
    incomplete, // its header has not come whole yet: wait
    unseen,     // its header cannot be seen whole, yet libmosquitto may read (see the callers)
};

// What a fixed header announces, from the `length` bytes of it at hand.
next_packet judge_header(const unsigned char *head, int length)
{
    guint64 remaining = 0;
    for (int i = 1; i < length; ++i) {
        remaining |= static_cast<guint64>(head[i] & 0x7f) << (7 * (i - 1));
        if (!(head[i] & 0x80))
            return remaining > MAX_INCOMING_PACKET_BYTES ? next_packet::too_long
                                                         : next_packet::small;
    }
    // Four groups that all go on announce more than MQTT can say.
    return length >= MAX_FIXED_HEADER_BYTES ? next_packet::too_long : next_packet::incomplete;
}

// The socket wakes the loop only once it holds `bytes`, so that a header that comes a byte at
// a time is not peeked at again and again.
void set_low_water(int fd, int bytes)
{
    if (client.notes.low_water != bytes &&
        setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0)
        client.notes.low_water = bytes;
}

next_packet peek_socket(int fd)
{
    unsigned char head[MAX_FIXED_HEADER_BYTES];
    const ssize_t got = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return next_packet::incomplete;
    // The end of the stream, or its error: libmosquitto meets it and can take nothing more.
    if (got <= 0)
        return next_packet::unseen;
    const next_packet next = judge_header(head, static_cast<int>(got));
    if (next != next_packet::incomplete)
        return next;
    // A broker that has sent all it ever will: libmosquitto can read no more than these bytes.
    struct pollfd watch = {fd, POLLRDHUP, 0};
    if (poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return next_packet::unseen;
    set_low_water(fd, static_cast<int>(got) + 1);
    return next_packet::incomplete;
}

// SSL_peek shows the decrypted bytes of one record, reading it first if none is held.
next_packet peek_tls(SSL *ssl)
{
    unsigned char head[MAX_FIXED_HEADER_BYTES];
    ERR_clear_error();
    const int got = SSL_peek(ssl, head, sizeof head);
    if (client.notes.budget.spent)
        return next_packet::too_long;
    if (got <= 0)
        // Failures are libmosquitto's to meet; while a record is partial, the socket says
        // when more of it comes.
        return SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ ? next_packet::incomplete
                                                              : next_packet::unseen;
    const next_packet next = judge_header(head, got);
    // A record that ends inside the header: the next one shows only once this one is read,
    // and the budget bounds what the packet can take.
    return next == next_packet::incomplete ? next_packet::unseen : next;
}

SSL *client_ssl()
{
    return client.mosq && settings->tls ? static_cast<SSL *>(mosquitto_ssl_get(client.mosq))
                                        : nullptr;
}

// With TLS, the budget stands between OpenSSL and the socket before the session's first
// packet; libmosquitto makes its SSL while connecting, before the handshake's first read.
bool budget_in_place()
{
    if (!settings->tls || client.notes.budget_in_place)
        return true;
    if (SSL *ssl = client_ssl())
        client.notes.budget_in_place = publish_mqtt_tls_limit_reads(ssl, &client.notes.budget);
    return client.notes.budget_in_place || !client.notes.tls_ready;
}

gboolean on_pending(gpointer)
{
    client.pending_source = 0;
    service_socket(true, false);
    return G_SOURCE_REMOVE;
}

// libmosquitto's read stops after a packet even where OpenSSL holds the next one decrypted,
// of which the socket says nothing: the read goes on from the loop.
void watch_pending()
{
    SSL *ssl = client_ssl();
    const bool want = ssl && client.notes.tls_ready && SSL_pending(ssl) > 0;
    if (want && !client.pending_source)
        client.pending_source = g_idle_add(on_pending, nullptr);
    else if (!want)
        remove_source(&client.pending_source);
}

// ---- reading and writing -------------------------------------------------------------------

// Whether libmosquitto may read the socket now. At a packet's start only once its header has
// been seen (or cannot be, where nothing can go wrong); in a packet, always.
next_packet look_ahead()
{
    if (!client.notes.at_boundary)
        return next_packet::small;
    const int fd = mosquitto_socket(client.mosq);
    SSL *ssl = client_ssl();
    const next_packet next =
        settings->tls ? (ssl ? peek_tls(ssl) : next_packet::unseen) : peek_socket(fd);
    if (next == next_packet::small || next == next_packet::unseen) {
        client.notes.at_boundary = false;
        if (!settings->tls)
            set_low_water(fd, 1);
    }
    return next;
}

// False when the connection went: a new attempt, if any, has its own watches.
bool service_socket(bool readable, bool writable)
{
    int rc = MOSQ_ERR_SUCCESS;
    bool too_long = false;
    if (!budget_in_place()) {
        enter(mqtt_state::waiting, "the TLS connection could not be watched");
        return false;
    }
    if (readable) {
        const next_packet next = look_ahead();
        too_long = next == next_packet::too_long;
        if (next == next_packet::small || next == next_packet::unseen)
            rc = mosquitto_loop_read(client.mosq, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && writable && !too_long && client.mosq)
        rc = mosquitto_loop_write(client.mosq, 1);
    const int saved_errno = errno;
    if (too_long || client.notes.budget.spent) {
        enter(mqtt_state::waiting, "the broker sent a packet longer than 32 KiB");
        return false;
    }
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
    } else {
        watch_writes();
        watch_pending();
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
    client.notes.at_boundary = !settings->tls;
    if (!budget_in_place()) {
        enter(mqtt_state::waiting, "the TLS connection could not be watched");
        return;
    }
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
