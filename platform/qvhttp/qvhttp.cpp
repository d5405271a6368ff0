// The server runs inside the default GLib main context: libmicrohttpd keeps its sockets in an
// epoll set of its own, and that one descriptor plus libmicrohttpd's next timeout are watched
// as GLib sources. The handler therefore runs on the main thread, one request at a time, and
// the service needs no threads. A request's body is collected completely before the handler
// is called; what the handler writes is collected too and sent as one response.
//
// libmicrohttpd's own timeout only ends connections that fall silent; one that drips a byte
// now and then would hold its slot for good. So every connection is tracked from accept to
// close, and a request not complete by its deadline is cut off here.
//
// A connection taken over as a stream stays suspended in libmicrohttpd for its whole life,
// which is what keeps the library off its socket. libmicrohttpd would count it against its
// limits, so the limits on request connections are kept here instead: its own total is set
// high enough for the streams and the refusals too, a client past its share has its request
// refused with a 503, and a connection past the total waits, suspended, until a request
// connection closes.
#include "qvhttp.h"

#include <errno.h>
#include <glib-unix.h>
#include <microhttpd.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{

// Spelled out: its library constant was renamed between releases.
constexpr unsigned int HTTP_CONTENT_TOO_LARGE = 413;
constexpr const char *TOO_LARGE_TEXT = "Request body too large\n";
// Written on the socket directly where libmicrohttpd takes no answer any more (while it reads
// a header or a body); the connection is closed right after.
constexpr const char RAW_TOO_LARGE[] = "HTTP/1.1 413 Content Too Large\r\n"
                                       "Content-Type: text/plain\r\n"
                                       "Content-Length: 23\r\n"
                                       "Connection: close\r\n\r\n"
                                       "Request body too large\n";
constexpr const char RAW_TIMED_OUT[] = "HTTP/1.1 408 Request Timeout\r\n"
                                       "Content-Type: text/plain\r\n"
                                       "Content-Length: 18\r\n"
                                       "Connection: close\r\n\r\n"
                                       "Request timed out\n";
// Cap on one timer wait; libmicrohttpd is simply asked again after it.
constexpr guint64 MAX_WAIT_MS = 60000;

struct connection_state;

} // namespace

struct qv_http_request {
    MHD_Connection *connection;
    const char *url;
    bool loopback;
};

struct qv_http_stream {
    MHD_Connection *connection;
    int fd;
    connection_state *tracked;
    qv_http_handler *handle;
};

namespace
{

// What one request has sent so far; owned by libmicrohttpd's per-request pointer.
struct request_state {
    GByteArray *body = nullptr;
    // A GET of the stream path, offered to the stream callback once complete.
    bool for_stream = false;
    // Taken over; freed with the request.
    qv_http_stream *stream = nullptr;
};

void request_state_free(request_state *state)
{
    if (!state)
        return;
    if (state->body)
        g_byte_array_unref(state->body);
    delete state->stream;
    delete state;
}

} // namespace

struct qv_http_handler {
    qv_http_request_cb callback;
    void *user_data;
    qv_http_stream_cb stream_callback;
    void *stream_user_data;
    char *stream_path; // g_malloc'd
    MHD_Daemon *daemon;
    guint fd_source;
    guint timer_source;
    uint16_t port;
    // The listening address is a loopback one.
    bool loopback;
    // Open connections (connection_state, owned through libmicrohttpd's socket context).
    GPtrArray *connections;
    guint deadline_source;
    // Monotonic time the deadline timer is set for; 0 when none is.
    gint64 deadline_at;
};

namespace
{

// One accepted connection, from accept to close.
struct connection_state {
    int fd = -1;
    // Monotonic time the current request began: accept, or the end of the previous answer.
    gint64 started = 0;
    // The current request has its answer queued (or was cut off): its deadline is over.
    bool answered = false;
    char *client = nullptr; // the peer's address as text, g_malloc'd
    MHD_Connection *connection = nullptr;
    // Taken over as a stream: counts against no limit. Suspended until the stream is closed.
    bool stream = false;
    bool stream_closed = false;
    // Past the total of request connections: waits, without a deadline, for a free slot;
    // `suspended` once its request has come and been held back.
    bool waiting = false;
    bool suspended = false;
    // Past its client's share: holds no request slot, and its request is answered 503.
    bool refused = false;
};

void connection_state_free(connection_state *state)
{
    g_free(state->client);
    delete state;
}

void schedule(qv_http_handler *handle);
gboolean on_timer(gpointer data);
void arm_deadline(qv_http_handler *handle);

unsigned int connection_count(MHD_Daemon *daemon)
{
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info ? info->num_connections : 0;
}

void run_daemon(qv_http_handler *handle)
{
    const unsigned int before = connection_count(handle->daemon);
    MHD_run(handle->daemon);
    // With every slot taken libmicrohttpd stops watching the listening socket and only takes
    // it back at the start of its next run; a client waiting in the backlog announces nothing
    // on its own, so run again at once when slots were freed.
    if (connection_count(handle->daemon) < before) {
        if (handle->timer_source)
            g_source_remove(handle->timer_source);
        handle->timer_source = g_timeout_add(0, on_timer, handle);
    } else {
        schedule(handle);
    }
    arm_deadline(handle);
}

gboolean on_socket_ready(int, GIOCondition, gpointer data)
{
    run_daemon(static_cast<qv_http_handler *>(data));
    return G_SOURCE_CONTINUE;
}

gboolean on_timer(gpointer data)
{
    auto *handle = static_cast<qv_http_handler *>(data);
    handle->timer_source = 0;
    run_daemon(handle);
    return G_SOURCE_REMOVE;
}

// libmicrohttpd may have work pending that no socket will announce (data already read,
// connection timeouts): run it again when it says so.
void schedule(qv_http_handler *handle)
{
    if (handle->timer_source)
        g_source_remove(handle->timer_source);
    handle->timer_source = 0;
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(handle->daemon, &timeout) != MHD_YES)
        return; // nothing pending and no connection to time out: sleep until a socket wakes us
    const guint64 wait_ms = MIN(static_cast<guint64>(timeout), MAX_WAIT_MS);
    handle->timer_source = g_timeout_add(static_cast<guint>(wait_ms), on_timer, handle);
}

// Best effort: the client may already be gone, or its receive window full.
void send_raw(int fd, const char *text, size_t length)
{
    ssize_t sent;
    do {
        sent = send(fd, text, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
}

// Shutting the socket down makes libmicrohttpd see the end of the stream on its next read
// and close the connection in its own order; the descriptor stays its to close.
void cut_off(connection_state *state, const char *text, size_t length)
{
    send_raw(state->fd, text, length);
    shutdown(state->fd, SHUT_RDWR);
    state->answered = true;
}

constexpr gint64 DEADLINE_US = QV_HTTP_REQUEST_DEADLINE_S * G_USEC_PER_SEC;

gboolean on_deadline(gpointer data)
{
    auto *handle = static_cast<qv_http_handler *>(data);
    handle->deadline_source = 0;
    handle->deadline_at = 0;
    const gint64 now = g_get_monotonic_time();
    for (guint i = 0; i < handle->connections->len; ++i) {
        auto *state = static_cast<connection_state *>(handle->connections->pdata[i]);
        if (!state->answered && now - state->started >= DEADLINE_US)
            cut_off(state, RAW_TIMED_OUT, sizeof RAW_TIMED_OUT - 1);
    }
    run_daemon(handle);
    return G_SOURCE_REMOVE;
}

// Keeps one timer set for the earliest deadline of a request still under way.
void arm_deadline(qv_http_handler *handle)
{
    gint64 earliest = 0;
    for (guint i = 0; i < handle->connections->len; ++i) {
        auto *state = static_cast<connection_state *>(handle->connections->pdata[i]);
        const gint64 due = state->started + DEADLINE_US;
        if (!state->answered && (earliest == 0 || due < earliest))
            earliest = due;
    }
    if (earliest == handle->deadline_at)
        return;
    if (handle->deadline_source)
        g_source_remove(handle->deadline_source);
    handle->deadline_source = 0;
    handle->deadline_at = earliest;
    if (earliest == 0)
        return;
    const gint64 wait_us = MAX(earliest - g_get_monotonic_time(), 0);
    // Rounded up: a timer that fires a little early would find nothing due and go round again.
    const guint wait_ms = static_cast<guint>((wait_us + 999) / 1000);
    handle->deadline_source = g_timeout_add(wait_ms, on_deadline, handle);
}

char *client_text(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return g_strdup("");
    const gsize length = info->client_addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                                  : sizeof(struct sockaddr_in);
    g_autoptr(GSocketAddress) address = g_socket_address_new_from_native(info->client_addr, length);
    if (!address || !G_IS_INET_SOCKET_ADDRESS(address))
        return g_strdup("");
    return g_inet_address_to_string(
        g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
}

// A connection the client has closed (or reset) with nothing left to read. libmicrohttpd
// only notices that at its next read, which a busy loop may reach after the client's next
// connection: such a connection must not count against its client any more.
bool peer_gone(const connection_state *state)
{
    if (state->fd < 0)
        return false;
    char byte;
    ssize_t got;
    do {
        got = recv(state->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Request connections in all (streams and waiting ones do not count), and from `client`
// (waiting ones do: one client cannot queue up without end), and refusals under way.
void count_requests(const qv_http_handler *handle, const char *client, guint *total, guint *same,
                    guint *refusing)
{
    *total = *same = *refusing = 0;
    for (guint i = 0; i < handle->connections->len; ++i) {
        auto *state = static_cast<connection_state *>(handle->connections->pdata[i]);
        if (state->stream)
            continue;
        if (state->refused) {
            ++*refusing;
            continue;
        }
        if (peer_gone(state))
            continue;
        if (!state->waiting)
            ++*total;
        if (strcmp(state->client, client) == 0)
            ++*same;
    }
}

// Lets the longest-waiting connection have the slot a request connection just gave up.
void admit_waiting(qv_http_handler *handle)
{
    for (guint i = 0; i < handle->connections->len; ++i) {
        auto *state = static_cast<connection_state *>(handle->connections->pdata[i]);
        if (!state->waiting)
            continue;
        state->waiting = false;
        state->started = g_get_monotonic_time();
        state->answered = state->fd < 0;
        if (state->suspended) {
            state->suspended = false;
            MHD_resume_connection(state->connection);
        }
        return;
    }
}

void on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                   MHD_ConnectionNotificationCode code)
{
    auto *handle = static_cast<qv_http_handler *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *state = new connection_state;
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        state->fd = info ? info->connect_fd : -1;
        state->started = g_get_monotonic_time();
        state->client = client_text(connection);
        state->connection = connection;
        // Without its descriptor the connection could not be cut off: let it go at once.
        if (state->fd < 0)
            state->answered = true;
        guint total = 0, same = 0, refusing = 0;
        count_requests(handle, state->client, &total, &same, &refusing);
        if (same >= QV_HTTP_MAX_CONNECTIONS_PER_CLIENT && state->fd >= 0) {
            if (refusing < QV_HTTP_MAX_CONNECTIONS_PER_CLIENT)
                state->refused = true;
            else
                cut_off(state, "", 0);
        } else if (total >= QV_HTTP_MAX_CONNECTIONS) {
            state->waiting = true;
            state->answered = true;
        }
        // Added last, so it did not count itself above.
        g_ptr_array_add(handle->connections, state);
        *socket_context = state;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context) {
        auto *state = static_cast<connection_state *>(*socket_context);
        const bool gave_slot = !state->stream && !state->waiting && !state->refused;
        g_ptr_array_remove_fast(handle->connections, state);
        connection_state_free(state);
        *socket_context = nullptr;
        if (gave_slot)
            admit_waiting(handle);
    }
}

connection_state *state_of(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<connection_state *>(info->socket_context) : nullptr;
}

MHD_Result queue_fixed(MHD_Connection *connection, unsigned int status, const char *type,
                       const char *text)
{
    MHD_Response *response = MHD_create_response_from_buffer(strlen(text), const_cast<char *>(text),
                                                             MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result queue_text(MHD_Connection *connection, unsigned int status, const char *text)
{
    return queue_fixed(connection, status, "text/plain", text);
}

// The answer to a connection past its client's share; the connection closes after it.
MHD_Result queue_busy(MHD_Connection *connection)
{
    MHD_Response *response = MHD_create_response_from_buffer(
        strlen(QV_HTTP_BUSY_BODY), const_cast<char *>(QV_HTTP_BUSY_BODY), MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response);
    MHD_destroy_response(response);
    return result;
}

bool valid_header_name(const char *name, size_t length)
{
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        // strchr would also find the terminating NUL.
        if (c == '\0' || (!g_ascii_isalnum(c) && !strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

// Turns the handler's CGI-style output into a response: header lines up to the first empty
// line, "Status:" giving the code (200 when absent), the rest as the body. Output that has no
// header block, or a malformed one, is the handler's fault and answered with 500.
MHD_Result queue_cgi_answer(MHD_Connection *connection, const char *output, size_t size)
{
    g_autoptr(GPtrArray) headers = g_ptr_array_new_with_free_func(g_free);
    unsigned int status = MHD_HTTP_OK;
    size_t pos = 0;
    bool ended = false;
    while (pos < size) {
        const char *line = output + pos;
        const char *newline = static_cast<const char *>(memchr(line, '\n', size - pos));
        if (!newline)
            break;
        size_t length = static_cast<size_t>(newline - line);
        pos += length + 1;
        if (length > 0 && line[length - 1] == '\r')
            --length;
        if (length == 0) {
            ended = true;
            break;
        }
        const char *colon = static_cast<const char *>(memchr(line, ':', length));
        if (!colon || !valid_header_name(line, static_cast<size_t>(colon - line)))
            return queue_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Malformed answer\n");
        g_autofree char *name = g_strndup(line, static_cast<gsize>(colon - line));
        g_autofree char *value =
            g_strstrip(g_strndup(colon + 1, static_cast<gsize>(line + length - colon - 1)));
        if (g_ascii_strcasecmp(name, "Status") == 0) {
            guint64 code = 0;
            g_autofree char *digits = g_strndup(value, strspn(value, "0123456789"));
            if (!g_ascii_string_to_unsigned(digits, 10, 100, 599, &code, nullptr))
                return queue_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Malformed answer\n");
            status = static_cast<unsigned int>(code);
        } else if (g_ascii_strcasecmp(name, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0) {
            // The length is the library's business.
            g_ptr_array_add(headers, g_steal_pointer(&name));
            g_ptr_array_add(headers, g_steal_pointer(&value));
        }
    }
    if (!ended)
        return queue_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Malformed answer\n");

    MHD_Response *response = MHD_create_response_from_buffer(
        size - pos, const_cast<char *>(output + pos), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    for (guint i = 0; i + 1 < headers->len; i += 2) {
        MHD_add_response_header(response, static_cast<const char *>(headers->pdata[i]),
                                static_cast<const char *>(headers->pdata[i + 1]));
    }
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// The handler takes the body as NUL-terminated text. A NUL byte inside it would silently cut
// the request short, so each one stands as the byte 0xFF instead, which no UTF-8 text holds:
// the body stays as invalid as sent, wherever the NUL stood.
char *body_text(const GByteArray *body)
{
    if (!body || body->len == 0)
        return nullptr;
    char *text = static_cast<char *>(g_malloc(body->len + 1));
    memcpy(text, body->data, body->len);
    text[body->len] = '\0';
    for (char *nul = static_cast<char *>(memchr(text, '\0', body->len)); nul;
         nul = static_cast<char *>(memchr(nul, '\0', static_cast<size_t>(text + body->len - nul))))
        *nul = '\xFF';
    return text;
}

// Queues what a handler wrote into `output` as its CGI answer; a handler that wrote nothing
// gets a 500.
MHD_Result queue_output(MHD_Connection *connection, GOutputStream *output)
{
    g_output_stream_close(output, nullptr, nullptr);
    auto *memory = G_MEMORY_OUTPUT_STREAM(output);
    const gsize size = g_memory_output_stream_get_data_size(memory);
    if (size == 0)
        return queue_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "No answer\n");
    return queue_cgi_answer(
        connection, static_cast<const char *>(g_memory_output_stream_get_data(memory)), size);
}

MHD_Result answer_request(qv_http_handler *handle, MHD_Connection *connection, const char *url,
                          const char *method, const request_state *state)
{
    g_autofree char *body = body_text(state->body);
    g_autoptr(GOutputStream) output = g_memory_output_stream_new_resizable();
    const qv_http_request request = {connection, url, handle->loopback};
    handle->callback(handle->user_data, method, body, &request, output);
    return queue_output(connection, output);
}

MHD_Result offer_stream(qv_http_handler *handle, MHD_Connection *connection, const char *url,
                        connection_state *tracked, request_state *state)
{
    if (!tracked || tracked->fd < 0)
        return queue_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "No socket\n");
    auto *stream = new qv_http_stream{connection, tracked->fd, tracked, handle};
    g_autoptr(GOutputStream) output = g_memory_output_stream_new_resizable();
    const qv_http_request request = {connection, url, handle->loopback};
    if (handle->stream_callback(handle->stream_user_data, stream, &request, output)) {
        state->stream = stream;
        tracked->stream = true;
        MHD_suspend_connection(connection);
        // It no longer holds a request slot.
        admit_waiting(handle);
        return MHD_YES;
    }
    delete stream;
    return queue_output(connection, output);
}

bool content_length_too_large(MHD_Connection *connection)
{
    const char *length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length)
        return false;
    guint64 value = 0;
    return g_ascii_string_to_unsigned(length, 10, 0, G_MAXUINT64, &value, nullptr) &&
           value > QV_HTTP_MAX_BODY;
}

// libmicrohttpd calls this once with the headers, then once per piece of body, then once
// more with no data when the request is complete.
MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
                      const char *, const char *upload_data, size_t *upload_data_size,
                      void **con_cls)
{
    auto *handle = static_cast<qv_http_handler *>(cls);
    auto *state = static_cast<request_state *>(*con_cls);
    connection_state *tracked = state_of(connection);
    // From the first answer on, the request's deadline no longer applies.
    auto answered = [tracked](MHD_Result result) {
        if (tracked)
            tracked->answered = true;
        return result;
    };
    if (!state) {
        if (tracked && tracked->refused)
            return answered(queue_busy(connection));
        if (tracked && tracked->waiting) {
            // Held back until a slot frees; libmicrohttpd offers the request again then.
            tracked->suspended = true;
            MHD_suspend_connection(connection);
            return MHD_YES;
        }
        const bool for_stream = handle->stream_callback && strcmp(url, handle->stream_path) == 0;
        if (for_stream && strcmp(method, MHD_HTTP_METHOD_GET) != 0)
            return answered(
                queue_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n"));
        if (content_length_too_large(connection))
            return answered(queue_text(connection, HTTP_CONTENT_TOO_LARGE, TOO_LARGE_TEXT));
        state = new request_state;
        state->body = g_byte_array_new();
        state->for_stream = for_stream;
        *con_cls = state;
        return MHD_YES;
    }
    // A closed stream comes back once resumed: refusing it closes the connection.
    if (state->stream)
        return MHD_NO;
    if (*upload_data_size > 0) {
        if (state->body->len + *upload_data_size > QV_HTTP_MAX_BODY) {
            // libmicrohttpd takes no answer in the middle of a body, and reading the rest of an
            // endless one would hold the slot: answer on the socket, and refusing the data
            // makes libmicrohttpd close the connection at once.
            if (tracked) {
                send_raw(tracked->fd, RAW_TOO_LARGE, sizeof RAW_TOO_LARGE - 1);
                tracked->answered = true;
            }
            return MHD_NO;
        }
        g_byte_array_append(state->body, reinterpret_cast<const guint8 *>(upload_data),
                            static_cast<guint>(*upload_data_size));
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (state->for_stream)
        return answered(offer_stream(handle, connection, url, tracked, state));
    return answered(answer_request(handle, connection, url, method, state));
}

void on_request_completed(void *, MHD_Connection *connection, void **con_cls,
                          MHD_RequestTerminationCode)
{
    request_state_free(static_cast<request_state *>(*con_cls));
    *con_cls = nullptr;
    // The next request on a kept-alive connection starts its own deadline.
    if (connection_state *tracked = state_of(connection)) {
        tracked->started = g_get_monotonic_time();
        tracked->answered = tracked->fd < 0;
    }
}

// "HOST:PORT" with a literal address (IPv6 in brackets) or "localhost".
GSocketAddress *parse_address(const char *text)
{
    const char *colon = strrchr(text, ':');
    if (!colon || colon == text)
        return nullptr;
    g_autofree char *host = g_strndup(text, static_cast<gsize>(colon - text));
    guint64 port = 0;
    if (!g_ascii_string_to_unsigned(colon + 1, 10, 0, 65535, &port, nullptr))
        return nullptr;
    size_t host_length = strlen(host);
    if (host_length > 2 && host[0] == '[' && host[host_length - 1] == ']') {
        host[host_length - 1] = '\0';
        memmove(host, host + 1, host_length - 1);
    } else if (strchr(host, ':')) {
        return nullptr; // an IPv6 host needs its brackets
    }
    g_autoptr(GInetAddress) address = strcmp(host, "localhost") == 0
                                          ? g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4)
                                          : g_inet_address_new_from_string(host);
    if (!address)
        return nullptr;
    return g_inet_socket_address_new(address, static_cast<guint16>(port));
}

} // namespace

qv_http_handler *qv_http_handler_new(qv_http_request_cb callback, void *user_data)
{
    g_return_val_if_fail(callback != nullptr, nullptr);

    const char *configured = g_getenv(QV_HTTP_ADDRESS_ENV);
    const char *text = configured && *configured ? configured : QV_HTTP_DEFAULT_ADDRESS;
    g_autoptr(GSocketAddress) address = parse_address(text);
    if (!address) {
        g_warning("%s: not a HOST:PORT address: %s", QV_HTTP_ADDRESS_ENV, text);
        return nullptr;
    }
    struct sockaddr_storage native = {};
    if (!g_socket_address_to_native(address, &native, sizeof native, nullptr)) {
        g_warning("%s: unusable address: %s", QV_HTTP_ADDRESS_ENV, text);
        return nullptr;
    }

    auto *handle = g_new0(qv_http_handler, 1);
    handle->callback = callback;
    handle->user_data = user_data;
    handle->loopback = g_inet_address_get_is_loopback(
        g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
    handle->connections = g_ptr_array_new();

    unsigned int flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (g_socket_address_get_family(address) == G_SOCKET_FAMILY_IPV6)
        flags |= MHD_USE_IPv6;
    const uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
    handle->daemon = MHD_start_daemon(
        flags, port, nullptr, nullptr, on_request, handle, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<struct sockaddr *>(&native), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(QV_HTTP_MAX_CONNECTIONS + QV_HTTP_MAX_STREAMS +
                                  QV_HTTP_MAX_CONNECTIONS_PER_CLIENT + 1),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(QV_HTTP_IDLE_TIMEOUT_S),
        MHD_OPTION_NOTIFY_COMPLETED, on_request_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
        on_connection, handle, MHD_OPTION_END);
    if (!handle->daemon) {
        g_warning("Failed to serve HTTP on %s", text);
        g_ptr_array_unref(handle->connections);
        g_free(handle);
        return nullptr;
    }

    const MHD_DaemonInfo *epoll = MHD_get_daemon_info(handle->daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const MHD_DaemonInfo *bound = MHD_get_daemon_info(handle->daemon, MHD_DAEMON_INFO_BIND_PORT);
    if (!epoll || epoll->epoll_fd < 0) {
        g_warning("Failed to serve HTTP on %s: no event descriptor", text);
        MHD_stop_daemon(handle->daemon);
        g_ptr_array_unref(handle->connections);
        g_free(handle);
        return nullptr;
    }
    handle->port = bound ? bound->port : port;
    handle->fd_source = g_unix_fd_add(epoll->epoll_fd, G_IO_IN, on_socket_ready, handle);
    schedule(handle);
    return handle;
}

void qv_http_handler_free(qv_http_handler *handle)
{
    if (!handle)
        return;
    if (handle->fd_source)
        g_source_remove(handle->fd_source);
    if (handle->timer_source)
        g_source_remove(handle->timer_source);
    if (handle->deadline_source)
        g_source_remove(handle->deadline_source);
    // Nothing is held back while the daemon stops.
    for (guint i = 0; i < handle->connections->len; ++i) {
        auto *state = static_cast<connection_state *>(handle->connections->pdata[i]);
        if (state->suspended || (state->stream && !state->stream_closed)) {
            if (state->fd >= 0)
                shutdown(state->fd, SHUT_RDWR);
            MHD_resume_connection(state->connection);
        }
    }
    // Stopping reports every open connection closed, which empties the list.
    MHD_stop_daemon(handle->daemon);
    for (guint i = 0; i < handle->connections->len; ++i)
        connection_state_free(static_cast<connection_state *>(handle->connections->pdata[i]));
    g_ptr_array_unref(handle->connections);
    g_free(handle->stream_path);
    g_free(handle);
}

uint16_t qv_http_handler_port(const qv_http_handler *handle)
{
    g_return_val_if_fail(handle != nullptr, 0);
    return handle->port;
}

void qv_http_handler_set_stream(qv_http_handler *handle, const char *path,
                                qv_http_stream_cb callback, void *user_data)
{
    g_return_if_fail(handle != nullptr && (!callback || path != nullptr));
    handle->stream_callback = callback;
    handle->stream_user_data = user_data;
    g_free(handle->stream_path);
    handle->stream_path = callback ? g_strdup(path) : nullptr;
}

const char *qv_http_request_url(const qv_http_request *request)
{
    g_return_val_if_fail(request != nullptr, nullptr);
    return request->url;
}

const char *qv_http_request_header(const qv_http_request *request, const char *name)
{
    g_return_val_if_fail(request != nullptr && name != nullptr, nullptr);
    return MHD_lookup_connection_value(request->connection, MHD_HEADER_KIND, name);
}

gboolean qv_http_request_on_loopback(const qv_http_request *request)
{
    g_return_val_if_fail(request != nullptr, FALSE);
    return request->loopback;
}

int qv_http_stream_fd(const qv_http_stream *stream)
{
    g_return_val_if_fail(stream != nullptr, -1);
    return stream->fd;
}

void qv_http_stream_close(qv_http_stream *stream)
{
    g_return_if_fail(stream != nullptr && !stream->tracked->stream_closed);
    stream->tracked->stream_closed = true;
    // Whatever the library might still write must not reach the client as part of the stream.
    shutdown(stream->fd, SHUT_RDWR);
    // The request comes back to on_request, which refuses it, at the daemon's next run. Its
    // own event descriptor does not always wake it for that: run it at once, or the socket
    // stays open until some other connection stirs.
    MHD_resume_connection(stream->connection);
    qv_http_handler *handle = stream->handle;
    if (handle->timer_source)
        g_source_remove(handle->timer_source);
    handle->timer_source = g_timeout_add(0, on_timer, handle);
}
