// HTTP handler library of the camera platform, as the service uses it. One handler answers
// every request; it writes a CGI-style answer ("Status:" and header lines, an empty line, the
// body) to the stream it is given, and the library turns that into the HTTP answer. This
// stand-in keeps transport limits only (sizes, counts, deadlines): which paths exist and
// which requests may reach them is the handler's to say, from what the request carries.
#pragma once

#include <gio/gio.h>
#include <stdint.h>

G_BEGIN_DECLS

// Where to listen, "HOST:PORT" (an IPv6 host in brackets); port 0 picks a free one.
#define QV_HTTP_ADDRESS_ENV "VISTABAR_HTTP"
#define QV_HTTP_DEFAULT_ADDRESS "127.0.0.1:8080"
// Larger request bodies are refused with 413 before the handler sees them; the connection is
// closed as soon as the body passes the limit, without reading on.
#define QV_HTTP_MAX_BODY (64 * 1024)
// Connections beyond this many are closed at once.
#define QV_HTTP_MAX_CONNECTIONS 32
// Connections from one client address beyond this many get no slot, so one client cannot take
// every one: their request is answered 503 with QV_HTTP_BUSY_BODY and the connection closed.
// Connections the client has closed leave its count at once. At most this many such refusals
// are under way in all; a connection past that is closed at once, unanswered.
#define QV_HTTP_MAX_CONNECTIONS_PER_CLIENT 8
#define QV_HTTP_BUSY_CODE 2008
#define QV_HTTP_BUSY_MESSAGE "Too many connections from this address."
#define QV_HTTP_BUSY_BODY                                                                          \
    "{\"error\": {\"code\": 2008, \"message\": \"" QV_HTTP_BUSY_MESSAGE "\"}}\r\n"
// Connections taken over as streams count against neither limit above; the server keeps room
// for this many of them beside the request slots (the stream owner decides how many it takes).
#define QV_HTTP_MAX_STREAMS 8
// A connection that sends nothing for this long is closed.
#define QV_HTTP_IDLE_TIMEOUT_S 10
// A request whose headers and body are not complete this long after it began (its connection
// was accepted, or the connection's previous answer was done) is answered 408 and closed.
#define QV_HTTP_REQUEST_DEADLINE_S 10

// What a request carries beside its method and body; valid for the length of the callback.
typedef struct qv_http_request qv_http_request;
// The request's path.
const char *qv_http_request_url(const qv_http_request *request);
// The value of the header `name` (compared without regard to case), or null without one.
const char *qv_http_request_header(const qv_http_request *request, const char *name);
// Whether the server listens on a loopback address, where only this machine can reach it.
gboolean qv_http_request_on_loopback(const qv_http_request *request);

// Called on the default main context, one request at a time. `user_data` is the value given to
// qv_http_handler_new. `body` is null when the request carried none.
typedef void (*qv_http_request_cb)(void *user_data, const char *request_method, const char *body,
                                   const qv_http_request *request, GOutputStream *output);

typedef struct qv_http_handler qv_http_handler;

// Starts serving on the address in VISTABAR_HTTP. Null when it cannot listen (logged as a
// warning); the service then runs without its web API.
qv_http_handler *qv_http_handler_new(qv_http_request_cb callback, void *user_data);
// A connection handed over whole: while it is taken, the server neither reads from nor writes
// to its socket, and does not time it out.
typedef struct qv_http_stream qv_http_stream;

// Called on the default main context for a GET of the stream path, once the request is
// complete. Returning TRUE takes the connection: the callee writes the whole HTTP answer on
// qv_http_stream_fd itself and must end it with qv_http_stream_close. Returning FALSE refuses
// it: what the callee wrote to `output` is sent as a CGI-style answer, like the request
// handler's.
typedef gboolean (*qv_http_stream_cb)(void *user_data, qv_http_stream *stream,
                                      const qv_http_request *request, GOutputStream *output);

// A GET of `path` is offered to `callback` instead of the request handler, any other method
// answered 405. Without a stream callback every path goes to the request handler.
void qv_http_handler_set_stream(qv_http_handler *handle, const char *path,
                                qv_http_stream_cb callback, void *user_data);
// The connection's socket, non-blocking; it stays the server's to close.
int qv_http_stream_fd(const qv_http_stream *stream);
// Ends a taken connection; `stream` is gone afterwards. Every stream must be closed before
// qv_http_handler_free.
void qv_http_stream_close(qv_http_stream *stream);

// Stops serving; open connections are dropped. Accepts null.
void qv_http_handler_free(qv_http_handler *handle);
// The port actually listened on.
uint16_t qv_http_handler_port(const qv_http_handler *handle);

G_END_DECLS
