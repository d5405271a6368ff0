// Event-stream clients: each one is a connection the HTTP server handed over whole. What a
// client is sent goes straight to its socket; what the socket does not take waits in the
// client's own queue, written out as the socket drains, so the main loop never waits on a
// client. What a client has not taken yet is its own queue plus what its socket holds that the
// client has not acknowledged: the socket's buffer is kept small, as the kernel would otherwise
// grow it to megabytes for a client that never reads. A client whose backlog passes
// MAX_QUEUED, or that has acknowledged nothing new for STALL_US while its backlog holds
// something, is dropped. One address holds at most half the slots, so a single stalled viewer
// cannot keep every other one out.
#include "publish/publish_internal.h"

#include "api/cgijson.h"
#include "api/http_rules.h"

#include <errno.h>
#include <glib-unix.h>
#include <linux/sockios.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <initializer_list>

namespace
{

constexpr gsize MAX_QUEUED = 64 * 1024;
constexpr gint64 STALL_US = 30 * G_USEC_PER_SEC;
// Asked of the kernel for each client's socket (it books twice this).
constexpr int SEND_BUFFER = 8 * 1024;
constexpr guint MAX_PER_ADDRESS = QV_HTTP_MAX_STREAMS / 2;
// Proxies close a connection that stays silent for long; a comment line keeps it busy.
constexpr guint KEEPALIVE_S = 15;

constexpr const char HEAD[] = "HTTP/1.1 200 OK\r\n"
                              "Content-Type: text/event-stream\r\n"
                              "Cache-Control: no-store\r\n"
                              "Connection: close\r\n"
                              "\r\n"
                              "retry: 2000\n\n";
constexpr const char KEEPALIVE[] = ": keep-alive\n\n";
constexpr const char REFUSED_BUSY[] =
    "Status: 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Retry-After: 5\r\n\r\n"
    "{\"error\": {\"code\": 2007, \"message\": \"Too many event clients.\"}}\r\n";
constexpr const char REFUSED_ACCESS[] =
    "Status: 403 Forbidden\r\n"
    "Content-Type: application/json\r\n\r\n"
    "{\"error\": {\"code\": 2001, \"message\": \"Access forbidden.\"}}\r\n";

struct sse_client {
    qv_http_stream *stream = nullptr; // closed with the client
    int fd = -1;                      // the stream's; not ours to close
    char *address = nullptr;          // the peer's address as text, g_malloc'd
    GString *queue = nullptr;         // what the socket has not taken yet
    guint64 handed = 0;               // bytes the socket has taken, in all
    guint64 acked = 0;                // of those, acknowledged by the client when last looked
    // Monotonic time the client was last seen to take something, or to have nothing waiting.
    gint64 progress_at = 0;
    guint read_source = 0;
    guint write_source = 0; // while the queue holds something
    guint stall_source = 0; // while the backlog holds something
};

// sse_client*, in the order they came.
GPtrArray *clients = nullptr;
guint keepalive_source = 0;

void client_drop(sse_client *client, const char *why)
{
    if (why)
        g_message("Event client dropped: %s", why);
    for (guint *source : {&client->read_source, &client->write_source, &client->stall_source}) {
        if (*source)
            g_source_remove(*source);
        *source = 0;
    }
    qv_http_stream_close(client->stream);
    g_string_free(client->queue, TRUE);
    g_free(client->address);
    g_ptr_array_remove(clients, client);
    delete client;
    if (clients->len == 0 && keepalive_source) {
        g_source_remove(keepalive_source);
        keepalive_source = 0;
    }
}

gboolean on_writable(int, GIOCondition, gpointer data);

// What the socket holds that the client has not acknowledged.
gsize client_unacked(const sse_client *client)
{
    int unacked = 0;
    if (ioctl(client->fd, SIOCOUTQ, &unacked) != 0 || unacked < 0)
        unacked = 0;
    return static_cast<gsize>(unacked);
}

// What the client has not taken, its queue and its socket's; notes any progress since the
// last look.
gsize client_backlog(sse_client *client)
{
    const gsize unacked = MIN(client_unacked(client), client->handed);
    const gsize backlog = client->queue->len + unacked;
    const guint64 acked = client->handed - unacked;
    if (backlog == 0 || acked > client->acked) {
        client->acked = acked;
        client->progress_at = g_get_monotonic_time();
    }
    return backlog;
}

gboolean on_stalled(gpointer data);

void arm_stall(sse_client *client)
{
    const gint64 wait_us = MAX(client->progress_at + STALL_US - g_get_monotonic_time(), 0);
    client->stall_source =
        g_timeout_add(static_cast<guint>((wait_us + 999) / 1000), on_stalled, client);
}

// Notes an empty backlog, or makes sure one that stays will be looked at again. False when
// the client was dropped.
bool client_check_backlog(sse_client *client)
{
    const gsize backlog = client_backlog(client);
    if (backlog > MAX_QUEUED) {
        client_drop(client, "more than 64 KiB waiting");
        return false;
    }
    if (backlog == 0) {
        if (client->stall_source)
            g_source_remove(client->stall_source);
        client->stall_source = 0;
    } else if (!client->stall_source) {
        arm_stall(client);
    }
    return true;
}

gboolean on_stalled(gpointer data)
{
    auto *client = static_cast<sse_client *>(data);
    client->stall_source = 0;
    if (client_backlog(client) > 0 && g_get_monotonic_time() - client->progress_at >= STALL_US)
        client_drop(client, "it took nothing for 30 s");
    else
        client_check_backlog(client);
    return G_SOURCE_REMOVE;
}

// Writes what the socket takes. False when the client was dropped.
bool client_flush(sse_client *client)
{
    while (client->queue->len > 0) {
        const ssize_t sent =
            send(client->fd, client->queue->str, client->queue->len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (sent <= 0) {
            client_drop(client, nullptr); // gone
            return false;
        }
        client->handed += static_cast<guint64>(sent);
        g_string_erase(client->queue, 0, sent);
    }
    if (!client_check_backlog(client))
        return false;
    if (client->queue->len == 0 && client->write_source) {
        g_source_remove(client->write_source);
        client->write_source = 0;
    } else if (client->queue->len > 0 && !client->write_source) {
        client->write_source = g_unix_fd_add(client->fd, G_IO_OUT, on_writable, client);
    }
    return true;
}

void client_queue(sse_client *client, const char *text, gsize length)
{
    g_string_append_len(client->queue, text, static_cast<gssize>(length));
    // With data already waiting the socket is full: the write watch goes on with it.
    if (!client->write_source)
        client_flush(client);
    else
        client_check_backlog(client);
}

gboolean on_writable(int, GIOCondition, gpointer data)
{
    auto *client = static_cast<sse_client *>(data);
    client->write_source = 0;
    client_flush(client);
    return G_SOURCE_REMOVE;
}

// A client sends nothing after its request; reading tells when it goes away.
gboolean on_readable(int fd, GIOCondition, gpointer data)
{
    auto *client = static_cast<sse_client *>(data);
    char scratch[512];
    const ssize_t got = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)))
        return G_SOURCE_CONTINUE;
    client->read_source = 0;
    client_drop(client, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean on_keepalive(gpointer)
{
    // Dropping removes from the array: walk a copy.
    g_autoptr(GPtrArray) all = g_ptr_array_copy(clients, nullptr, nullptr);
    for (guint i = 0; i < all->len; ++i)
        client_queue(static_cast<sse_client *>(all->pdata[i]), KEEPALIVE, sizeof KEEPALIVE - 1);
    return G_SOURCE_CONTINUE;
}

GString *event_text(publish_kind kind, guint64 sequence, const char *json_text)
{
    GString *text = g_string_new(nullptr);
    g_string_printf(text, "event: %s\nid: %" G_GUINT64_FORMAT "\ndata: %s\n\n",
                    publish_kind_name(kind), sequence, json_text);
    return text;
}

void write_all(GOutputStream *output, const char *text)
{
    g_output_stream_write_all(output, text, strlen(text), nullptr, nullptr, nullptr);
}

char *peer_address(int fd)
{
    struct sockaddr_storage native = {};
    socklen_t length = sizeof native;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&native), &length) != 0)
        return g_strdup("");
    g_autoptr(GSocketAddress) address = g_socket_address_new_from_native(&native, length);
    if (!address || !G_IS_INET_SOCKET_ADDRESS(address))
        return g_strdup("");
    return g_inet_address_to_string(
        g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
}

guint clients_from(const char *address)
{
    guint count = 0;
    for (guint i = 0; i < clients->len; ++i)
        count += strcmp(static_cast<sse_client *>(clients->pdata[i])->address, address) == 0;
    return count;
}

gboolean on_stream(void *, qv_http_stream *stream, const qv_http_request *request,
                   GOutputStream *output)
{
    if (!http_rules_request_allowed(request)) {
        write_all(output, HTTP_RULES_REFUSED_ANSWER);
        return FALSE;
    }
    if (qvcgi_caller_access_level() < QVCGI_ACCESS_VIEWER) {
        write_all(output, REFUSED_ACCESS);
        return FALSE;
    }
    g_autofree char *address = peer_address(qv_http_stream_fd(stream));
    if (clients->len >= QV_HTTP_MAX_STREAMS || clients_from(address) >= MAX_PER_ADDRESS) {
        write_all(output, REFUSED_BUSY);
        return FALSE;
    }
    // Those already listening get any change first; the newcomer then starts from the
    // objects everyone has.
    publish_events_refresh();

    auto *client = new sse_client;
    client->stream = stream;
    client->fd = qv_http_stream_fd(stream);
    client->address = static_cast<char *>(g_steal_pointer(&address));
    client->progress_at = g_get_monotonic_time();
    // Best effort: without it the backlog is still counted, only later.
    const int send_buffer = SEND_BUFFER;
    setsockopt(client->fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    client->queue = g_string_new(HEAD);
    for (publish_kind kind : {PUBLISH_VIEW, PUBLISH_STATE}) {
        guint64 sequence = 0;
        if (const char *json_text = publish_events_latest(kind, &sequence)) {
            GString *text = event_text(kind, sequence, json_text);
            g_string_append_len(client->queue, text->str, static_cast<gssize>(text->len));
            g_string_free(text, TRUE);
        }
    }
    g_ptr_array_add(clients, client);
    client->read_source = g_unix_fd_add(client->fd, G_IO_IN, on_readable, client);
    if (!keepalive_source)
        keepalive_source = g_timeout_add_seconds(KEEPALIVE_S, on_keepalive, nullptr);
    // Written once the server has let go of the connection, after this returns.
    client->write_source = g_unix_fd_add(client->fd, G_IO_OUT, on_writable, client);
    arm_stall(client);
    return TRUE;
}

} // namespace

void publish_sse_init(qv_http_handler *http)
{
    if (!clients)
        clients = g_ptr_array_new();
    if (http)
        qv_http_handler_set_stream(http, HTTP_RULES_EVENTS_PATH, on_stream, nullptr);
}

void publish_sse_exit(void)
{
    if (!clients)
        return;
    while (clients->len > 0)
        client_drop(static_cast<sse_client *>(clients->pdata[clients->len - 1]), nullptr);
    g_ptr_array_unref(clients);
    clients = nullptr;
}

guint publish_sse_client_count(void)
{
    return clients ? clients->len : 0;
}

void publish_sse_send(publish_kind kind, guint64 sequence, const char *json_text)
{
    if (!clients || clients->len == 0)
        return;
    GString *text = event_text(kind, sequence, json_text);
    g_autoptr(GPtrArray) all = g_ptr_array_copy(clients, nullptr, nullptr);
    for (guint i = 0; i < all->len; ++i)
        client_queue(static_cast<sse_client *>(all->pdata[i]), text->str, text->len);
    g_string_free(text, TRUE);
}
