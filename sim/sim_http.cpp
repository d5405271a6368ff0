/*
 * Runs an HTTP server inside the GLib main loop: libmicrohttpd does its work in run_daemon, which
 * is started by its epoll descriptor, by a timer, or directly after a connection is resumed.
 * on_request collects a request's body and then answers from local files, from the simulator's
 * streams and camera head, or from the remote service. The two remote routes suspend the page's
 * connection, talk to the service through chained GIO callbacks, then resume it so that on_request
 * is entered again with the result. The shared state sits in `http` and is used without locks,
 * because libmicrohttpd gets no thread of its own. sim_http_init has to succeed before the rest
 * has any effect, and sim_http_exit cancels what is still under way before it clears the state.
 */
#include "sim_http.h"

#include "autoptr-cairo.h"
#include "autoptr-fd.h"
#include "autoptr-jansson.h"
#include "ptz_head.h"
#include "sim_control.h"
#include "sim_graphics.h"
#include "sim_overlay.h"
#include "sim_scene.h"
#include "sim_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <jansson.h>
#include <math.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

namespace
{

// Limit on a collected request body: exactly 65536 bytes still pass, one more leads to a 413.
const size_t BODY_MAX = 64 * 1024;
// Counts the head and the body of the service's answer together, since both land in the same
// buffer.
const size_t API_REPLY_MAX = 1024 * 1024;
// A limit on each socket operation, not on a whole exchange. A long answer may take longer as long
// as data keeps coming, while an event stream that stays silent this long fails its read and ends.
const unsigned API_TIMEOUT_S = 10;
const char *const API_PATH = "/vistabar/api.cgi";
const char *const EVENTS_PATH = "/vistabar/events";
// A page that stops reading its event stream is cut off past this much unsent.
const size_t EVENTS_BACKLOG_MAX = 256 * 1024;

// The service's event stream passed through to one page. Shared by the page's connection
// (through its response, or the request while the stream is being opened) and the read under
// way from the service: freed when both have let go.
struct event_relay {
    // events_start raises this to 2 before any callback can run: one reference for the page's
    // side, one for the chain of reads.
    int refs = 1;
    MHD_Connection *connection = nullptr;
    // True while this relay's connection is suspended in MHD. It pairs each suspend with a single
    // resume.
    bool suspended = false;
    // Once set, `connection` must not be used again, as MHD may have released it.
    bool page_gone = false;
    // No more bytes will come from the service. The page still gets what is left in `pending`
    // before its stream ends.
    bool upstream_done = false;
    bool head_done = false;
    // Stays 0 when the service closed or failed before a full head arrived; events_answer reports
    // that as 502.
    unsigned status = 0;
    std::string head;
    std::string pending; // from the service, not yet taken by the page
    // The GET text being sent. GIO's write does not copy it, so it has to live here until
    // on_relay_written.
    std::string outgoing;
    GCancellable *cancel = nullptr;      // owned
    GSocketConnection *socket = nullptr; // owned
};

// One HTTP request from the page, created at its first on_request call and kept in MHD's
// per-request slot. on_completed frees it, unless a forward is still running; then forward_finish
// does so later.
struct request {
    std::string body;
    bool too_large = false;
    // A forwarded API call; the connection is suspended while it runs.
    MHD_Connection *connection = nullptr;
    // Set from forward_start to forward_finish. In that time a GIO callback holds a bare pointer
    // to this struct, so it must not be freed.
    bool forwarding = false;
    // The forward has ended and the three fields below hold the answer that on_request sends when
    // it is entered again.
    bool done = false;
    bool orphaned = false; // the connection went away before the answer came
    unsigned status = 0;
    std::string reply;
    std::string reply_type;
    // Head and body as sent to the service; it must stay unchanged until on_written because the
    // write uses this memory directly.
    std::string outgoing;
    event_relay *relay = nullptr;        // an event stream being opened; one reference
    GCancellable *cancel = nullptr;      // owned
    GSocketConnection *socket = nullptr; // owned
    // The service's raw answer, head included, gathered until the service closes the connection.
    GByteArray *incoming = nullptr;      // owned
};

// Zero in `epoll_watch` or `timer` means that no such source is installed. The two sets list the
// work that sim_http_exit must cancel and wait for.
struct http_state {
    MHD_Daemon *daemon = nullptr;
    int listen_fd = -1;
    unsigned epoll_watch = 0;
    unsigned timer = 0;
    std::string address;
    std::string api;
    std::string web_dir;
    std::set<request *> forwarding;
    std::set<event_relay *> relays;
};

http_state http;

void schedule(void);
gboolean on_timer(gpointer);

// Drops one reference. The last one also takes the relay out of http.relays, which is how
// sim_http_exit learns that it is gone, and lets go of the socket to the service.
void relay_unref(event_relay *relay)
{
    if (--relay->refs > 0)
        return;
    http.relays.erase(relay);
    g_clear_object(&relay->cancel);
    g_clear_object(&relay->socket);
    delete relay;
}

void request_free(request *r)
{
    // A relay is still here only if no streaming response took it over. page_gone is set before
    // the cancel so that the ending read does not try to resume this connection; that read then
    // drops the other reference.
    if (r->relay) {
        r->relay->page_gone = true;
        g_cancellable_cancel(r->relay->cancel);
        relay_unref(r->relay);
    }
    g_clear_object(&r->cancel);
    g_clear_object(&r->socket);
    if (r->incoming)
        g_byte_array_unref(r->incoming);
    delete r;
}

unsigned connection_count(void)
{
    const MHD_DaemonInfo *info =
        MHD_get_daemon_info(http.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info ? info->num_connections : 0;
}

// Lets MHD do the work that is ready, which includes calling on_request and on_completed, and then
// arranges the next wake-up. Requests and relays may be freed during the call, so a caller must
// hold a reference or stop using them. After sim_http_exit has stopped the daemon it does nothing.
void run_daemon(void)
{
    if (!http.daemon)
        return;
    const unsigned before = connection_count();
    MHD_run(http.daemon);
    // With every slot taken libmicrohttpd stops watching the listening socket and only takes
    // it back at the start of its next run; a client waiting in the backlog announces nothing
    // on its own, so run again at once when slots were freed.
    if (connection_count() < before) {
        // For example, 5 connections before the run and 4 after it arm a timer of 0 ms. Going
        // through the timer instead of looping here gives other main loop sources their turn.
        if (http.timer)
            g_source_remove(http.timer);
        http.timer = g_timeout_add(0, on_timer, nullptr);
    } else {
        schedule();
    }
}

gboolean on_timer(gpointer)
{
    // This source is being dispatched and removes itself on return. Forgetting its id first keeps
    // run_daemon from removing it a second time and lets it install a new timer.
    http.timer = 0;
    run_daemon();
    return G_SOURCE_REMOVE;
}

gboolean on_epoll(int, GIOCondition, gpointer)
{
    run_daemon();
    return G_SOURCE_CONTINUE;
}

// MHD says how long it may sleep: 0 means it has work right now (for example a resumed
// connection), no answer means it waits only for its descriptor.
void schedule(void)
{
    if (http.timer)
        g_source_remove(http.timer);
    http.timer = 0;
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // The cap keeps the 64-bit value within what the timer takes. A wait of 90000 ms becomes
    // 60000; waking early only makes MHD look again and the timer is armed anew.
    if (MHD_get_timeout(http.daemon, &timeout) == MHD_YES)
        http.timer =
            g_timeout_add((guint)MIN(timeout, (MHD_UNSIGNED_LONG_LONG)60000), on_timer, nullptr);
}

MHD_Result respond(MHD_Connection *connection, unsigned status, const void *data, size_t size,
                   const char *type)
{
    // The data is copied because callers pass buffers that are freed as soon as they return.
    MHD_Response *response =
        MHD_create_response_from_buffer(size, const_cast<void *>(data), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response is kept alive by MHD until it has
    // been sent.
    MHD_destroy_response(response);
    return result;
}

MHD_Result respond_json(MHD_Connection *connection, unsigned status, json_t *json)
{
    // A null `json`, as json_pack gives on failure, makes json_dumps return null as well, so it
    // ends in the plain 500 below. The caller keeps its reference to `json`.
    g_autofree char *text = json_dumps(json, JSON_COMPACT);
    if (!text)
        return respond(connection, 500, "", 0, "text/plain");
    return respond(connection, status, text, strlen(text), "application/json");
}

MHD_Result respond_error(MHD_Connection *connection, unsigned status, const char *message)
{
    g_autoptr(json_t) json = json_pack("{s:s}", "error", message);
    return respond_json(connection, status, json);
}

// ---- static files ------------------------------------------------------------------------

MHD_Result serve_file(MHD_Connection *connection, const char *name, const char *type)
{
    // `name` is one of the fixed names in on_request and not text from the URL. The file is read
    // anew for each request, so an edited page shows up at the next load.
    g_autofree char *path = g_build_filename(http.web_dir.c_str(), name, nullptr);
    g_autofree char *contents = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path, &contents, &size, nullptr))
        return respond_error(connection, 404, "Not found");
    return respond(connection, 200, contents, size, type);
}

// ---- pictures and state ------------------------------------------------------------------

cairo_status_t append_png(void *closure, const unsigned char *data, unsigned int length)
{
    g_byte_array_append(static_cast<GByteArray *>(closure), data, length);
    return CAIRO_STATUS_SUCCESS;
}

// Sends the current picture of one stream as a PNG. "stream" is required; "width" is optional and
// defaults to 960. A malformed or out-of-range number gives 400, while an unknown stream or one
// without a picture gives 404.
MHD_Result serve_frame(MHD_Connection *connection)
{
    const char *stream_text =
        MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "stream");
    const char *width_text =
        MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "width");
    gint64 id = -1, width = 960;
    // The whole text has to be a decimal number within the limits, so "3x" and "-1" are both
    // refused.
    if (!stream_text || !g_ascii_string_to_signed(stream_text, 10, 0, G_MAXINT32, &id, nullptr))
        return respond_error(connection, 400, "stream must be a stream number");
    if (width_text && !g_ascii_string_to_signed(width_text, 10, 16, 16384, &width, nullptr))
        return respond_error(connection, 400, "width must be 16 to 16384");
    sim_stream *stream = sim_stream_find((int)id);
    cairo_surface_t *frame = stream ? sim_stream_frame(stream) : nullptr;
    if (!frame)
        return respond_error(connection, 404, "No picture for that stream");
    // Scaled down before encoding: the page shows several streams several times a second.
    int w = (int)MIN(width, (gint64)stream->width);
    // The picture is shrunk but not enlarged, because the width is capped at the stream's own. A
    // 1920x1080 stream asked for at 960 gives w = 960 and h = 1080 * 960 / 1920 = 540. The product
    // is formed in 64 bits so it cannot overflow an int, and a very flat picture keeps at least
    // one row.
    int h = MAX(1, (int)((gint64)stream->height * w / stream->width));
    g_autoptr(cairo_surface_t) small = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    g_autoptr(cairo_t) cr = cairo_create(small);
    // The two factors can differ slightly because h was rounded down; scaling each axis by its own
    // factor fills the small picture to its edge.
    cairo_scale(cr, (double)w / stream->width, (double)h / stream->height);
    cairo_set_source_surface(cr, frame, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    g_autoptr(GByteArray) png = g_byte_array_new();
    cairo_surface_write_to_png_stream(small, append_png, png);
    return respond(connection, 200, png->data, png->len, "image/png");
}

MHD_Result serve_streams(MHD_Connection *connection)
{
    g_autoptr(json_t) list = json_array();
    for (const auto &entry : sim_stream_all()) {
        const sim_stream *s = entry.second.get();
        // json_array_append_new takes over the new object, so it is not released here.
        json_array_append_new(list, json_pack("{s:i,s:i,s:i,s:i,s:i,s:b,s:b}", "id", s->id,
                                              "camera", s->camera, "width", s->width, "height",
                                              s->height, "rotation", s->rotation, "mirrored",
                                              s->mirrored, "swap", s->swap_pixels));
    }
    // "O" adds a reference for the new object, leaving `list` with its own for the automatic
    // release. A lower-case "o" would hand over the only one and release it twice.
    g_autoptr(json_t) json = json_pack("{s:b,s:O,s:i}", "present", sim_graphics_present(),
                                       "streams", list, "overlays", (int)sim_overlay_all().size());
    return respond_json(connection, 200, json);
}

MHD_Result serve_ptz(MHD_Connection *connection)
{
    g_autoptr(json_t) presets = json_array();
    for (const auto &p : sim_ptz_presets())
        json_array_append_new(presets, json_pack("{s:s,s:f,s:f,s:f}", "name", p.name.c_str(), "pan",
                                                 p.pan, "tilt", p.tilt, "fov", p.fov));
    g_autoptr(json_t) json = json_pack("{s:f,s:f,s:f,s:O}", "pan", sim_ptz_pan(), "tilt",
                                       sim_ptz_tilt(), "fov", sim_ptz_fov(), "presets", presets);
    return respond_json(connection, 200, json);
}

// Integers and reals both count as numbers. A missing key, a value of another type such as "5" in
// quotes, or a null object gives the fallback.
double number_or(json_t *object, const char *key, double fallback)
{
    json_t *value = json_object_get(object, key);
    return json_is_number(value) ? json_number_value(value) : fallback;
}

MHD_Result command_ptz(MHD_Connection *connection, const std::string &body)
{
    // Text that is not valid JSON leaves `json` null. The jansson lookups accept that and return
    // null, so it ends in the same 400 as a missing action.
    g_autoptr(json_t) json = json_loadb(body.data(), body.size(), 0, nullptr);
    const char *action = json_string_value(json_object_get(json, "action"));
    const char *name = json_string_value(json_object_get(json, "name"));
    if (!action)
        return respond_error(connection, 400, "Expected {\"action\": ...}");
    bool ok = true;
    // "sun" and "move" are tested before the name check because they need no name. As a result an
    // unknown action without a name is answered with the complaint about the name.
    if (strcmp(action, "sun") == 0) {
        const double azimuth = number_or(json, "azimuth", 0.0);
        const double elevation = number_or(json, "elevation", 0.0);
        // The elevation test is written as a negated range so that NaN, which fails each
        // comparison, is refused too.
        if (!isfinite(azimuth) || !(elevation >= -90.0 && elevation <= 90.0))
            return respond_error(connection, 400, "The sun needs an elevation in [-90, 90]");
        // The sun counts as visible unless "visible" is literally false; leaving the key out shows
        // it.
        sim_scene_set_sun(!json_is_false(json_object_get(json, "visible")), azimuth, elevation);
        sim_stream_invalidate();
    } else if (strcmp(action, "move") == 0) {
        // Keys left out keep their present value, so {"action": "move", "pan": 10} asks for a new
        // pan only.
        sim_ptz_move_to(number_or(json, "pan", sim_ptz_pan()),
                        number_or(json, "tilt", sim_ptz_tilt()),
                        number_or(json, "fov", sim_ptz_fov()));
    } else if (!name || !*name) {
        return respond_error(connection, 400, "A preset needs a \"name\"");
    } else if (strcmp(action, "goto") == 0) {
        ok = sim_ptz_goto_preset(name);
    } else if (strcmp(action, "store") == 0) {
        sim_ptz_store_preset(name);
    } else if (strcmp(action, "remove") == 0) {
        ok = sim_ptz_remove_preset(name);
    } else {
        return respond_error(connection, 400, "Unknown action");
    }
    // `ok` turns false only when "goto" or "remove" fails; the page then gets 404 with {"ok":
    // false}.
    g_autoptr(json_t) reply = json_pack("{s:b}", "ok", ok);
    return respond_json(connection, ok ? 200 : 404, reply);
}

// ---- forwarding to the service's API -----------------------------------------------------

void forward_finish(request *r, unsigned status, const std::string &reply, const char *type)
{
    // The single end of a forward, reached once by success and failure alike. It may free `r`,
    // either directly or through run_daemon, so callers return without touching `r` again.
    http.forwarding.erase(r);
    // on_completed left the request to this callback. Its connection is gone, so there is nothing
    // to resume or answer.
    if (r->orphaned) {
        request_free(r);
        return;
    }
    r->forwarding = false;
    r->done = true;
    r->status = status;
    r->reply = reply;
    r->reply_type = type;
    // Resuming only marks the connection; the run that follows makes MHD call on_request again,
    // which finds `done` set and sends the reply. The fields must therefore be filled in before
    // this point.
    MHD_resume_connection(r->connection);
    run_daemon();
}

void forward_fail(request *r, const char *what, GError *error)
{
    // `error` may be null, as when the answer is malformed or too long; the text then ends in
    // "failed". The page sees 502, which sets this apart from a status the service itself sent.
    g_autofree char *message = g_strdup_printf("vistabar API at %s: %s: %s", http.api.c_str(), what,
                                               error ? error->message : "failed");
    g_autoptr(json_t) json = json_pack("{s:s}", "error", message);
    g_autofree char *text = json_dumps(json, JSON_COMPACT);
    forward_finish(r, 502, text ? text : "", "application/json");
}

void forward_parse(request *r)
{
    // Called when the service has closed its side, so the buffer holds the complete answer. The
    // status is taken from the first line: "HTTP/1.0 404 Not Found" gives 404. The starred fields
    // are not counted, hence the comparison with 1.
    std::string all(reinterpret_cast<const char *>(r->incoming->data), r->incoming->len);
    size_t end = all.find("\r\n\r\n");
    unsigned status = 0;
    if (end == std::string::npos || sscanf(all.c_str(), "HTTP/%*d.%*d %u", &status) != 1) {
        forward_fail(r, "answer", nullptr);
        return;
    }
    std::string head = all.substr(0, end);
    std::string type = "application/json";
    // Lower-casing ASCII keeps the length, so an offset found in `lower` is also right in `head`.
    // The leading line break in the search text makes it match only at the start of a header line.
    g_autofree char *lower = g_ascii_strdown(head.c_str(), -1);
    const char *found = strstr(lower, "\r\ncontent-type:");
    if (found) {
        size_t start = (size_t)(found - lower) + strlen("\r\ncontent-type:");
        // When this is the last header no line break follows, as `head` ends before the blank
        // line. `stop` is then npos and substr takes the rest of the text.
        size_t stop = head.find("\r\n", start);
        g_autofree char *value = g_strdup(head.substr(start, stop - start).c_str());
        type = g_strstrip(value);
    }
    forward_finish(r, status, all.substr(end + 4), type.c_str());
}

void on_read(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *r = static_cast<request *>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes =
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!bytes)
        return forward_fail(r, "read", error);
    gsize size = 0;
    const void *chunk = g_bytes_get_data(bytes, &size);
    // An empty read means that the service closed the connection, which is how the end of the
    // answer is recognised.
    if (size == 0)
        return forward_parse(r);
    // Tested before appending, so the buffer does not grow past the limit.
    if (r->incoming->len + size > API_REPLY_MAX)
        return forward_fail(r, "answer too long", nullptr);
    g_byte_array_append(r->incoming, static_cast<const guint8 *>(chunk), (guint)size);
    // One read is outstanding at a time, and it carries `r` on to the next callback.
    g_input_stream_read_bytes_async(G_INPUT_STREAM(source), 16384, G_PRIORITY_DEFAULT, r->cancel,
                                    on_read, r);
}

void on_written(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *r = static_cast<request *>(data);
    g_autoptr(GError) error = nullptr;
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error))
        return forward_fail(r, "send", error);
    GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(r->socket));
    g_input_stream_read_bytes_async(in, 16384, G_PRIORITY_DEFAULT, r->cancel, on_read, r);
}

void on_connected(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *r = static_cast<request *>(data);
    g_autoptr(GError) error = nullptr;
    r->socket = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
    // Drops the reference made in forward_start. It comes before the failure check so that the
    // client is released on both outcomes.
    g_object_unref(source);
    if (!r->socket)
        return forward_fail(r, "connect", error);
    // HTTP/1.0 with "Connection: close" asks for a plain body that ends when the connection does,
    // which is what on_read and forward_parse rely on.
    g_autofree char *head = g_strdup_printf("POST %s HTTP/1.0\r\n"
                                            "Host: %s\r\n"
                                            "Content-Type: application/json\r\n"
                                            "Content-Length: %zu\r\n"
                                            "Connection: close\r\n\r\n",
                                            API_PATH, http.api.c_str(), r->body.size());
    r->outgoing = std::string(head) + r->body;
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(r->socket));
    g_output_stream_write_all_async(out, r->outgoing.data(), r->outgoing.size(), G_PRIORITY_DEFAULT,
                                    r->cancel, on_written, r);
}

// The service may call back into this process (its redraw talks to the graphics service)
// before it answers, so the forward never blocks the main loop.
MHD_Result forward_start(MHD_Connection *connection, request *r)
{
    // Reached once the body is complete. The chain runs on_connected, on_written, on_read and
    // forward_finish, and any failure jumps to the end through forward_fail.
    r->connection = connection;
    r->forwarding = true;
    r->cancel = g_cancellable_new();
    r->incoming = g_byte_array_new();
    http.forwarding.insert(r);
    GSocketClient *client = g_socket_client_new();
    g_socket_client_set_timeout(client, API_TIMEOUT_S);
    // The service is reached directly, whatever proxy the environment names.
    g_socket_client_set_enable_proxy(client, FALSE);
    // While suspended, MHD neither calls on_request for this connection nor times it out;
    // forward_finish must resume it.
    MHD_suspend_connection(connection);
    // 8080 is the port used when `http.api` names none.
    g_socket_client_connect_to_host_async(client, http.api.c_str(), 8080, r->cancel, on_connected,
                                          r);
    // No response has been queued yet; that is allowed because the connection is suspended and
    // on_request will be called again.
    return MHD_YES;
}

// ---- forwarding the service's event stream -----------------------------------------------

void relay_wake(event_relay *relay)
{
    // The flag is cleared before the run because relay_page_read may suspend the connection again
    // within it. The caller must hold a reference, since the page's side can also end during that
    // run.
    if (relay->suspended && !relay->page_gone) {
        relay->suspended = false;
        MHD_resume_connection(relay->connection);
        run_daemon();
    }
}

// Ends the chain of reads. The flags are set before the wake because the page's side reads them
// during it, and the reference is dropped last. A caller must not use the relay afterwards.
void relay_finish(event_relay *relay)
{
    relay->upstream_done = true;
    relay->head_done = true;
    relay_wake(relay);
    relay_unref(relay); // the read's reference
}

void relay_read(event_relay *relay);

void on_relay_read(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *relay = static_cast<event_relay *>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes =
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    gsize size = 0;
    const void *chunk = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    // An error, a cancellation, the end of the stream and a page that left all end the relay in
    // the same way.
    if (!bytes || size == 0 || relay->page_gone)
        return relay_finish(relay);
    if (!relay->head_done) {
        // The blank line may be split between two reads, so the search covers all that has
        // arrived. The page stays suspended until then, because its status depends on this head.
        relay->head.append(static_cast<const char *>(chunk), size);
        const size_t end = relay->head.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (relay->head.size() > 16384)
                return relay_finish(relay);
            return relay_read(relay);
        }
        if (sscanf(relay->head.c_str(), "HTTP/%*d.%*d %u", &relay->status) != 1)
            relay->status = 502;
        // Bytes after the blank line already belong to the body and are saved before the head is
        // cut. "HTTP/1.1 200 OK", a blank line and "data: x" in one read leave "data: x" in
        // `pending`.
        relay->pending = relay->head.substr(end + 4);
        relay->head.resize(end);
        relay->head_done = true;
    } else {
        relay->pending.append(static_cast<const char *>(chunk), size);
    }
    if (relay->pending.size() > EVENTS_BACKLOG_MAX)
        return relay_finish(relay);
    // The page may leave during this wake. The read's own reference keeps the relay alive, and the
    // next read then fails as cancelled and ends it through relay_finish.
    relay_wake(relay);
    relay_read(relay);
}

void relay_read(event_relay *relay)
{
    GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(relay->socket));
    g_input_stream_read_bytes_async(in, 16384, G_PRIORITY_DEFAULT, relay->cancel, on_relay_read,
                                    relay);
}

void on_relay_written(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *relay = static_cast<event_relay *>(data);
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr))
        return relay_finish(relay);
    relay_read(relay);
}

void on_relay_connected(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *relay = static_cast<event_relay *>(data);
    relay->socket =
        g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, nullptr);
    g_object_unref(source);
    if (!relay->socket) {
        // Makes events_answer report the failed connection as 502.
        relay->status = 502;
        return relay_finish(relay);
    }
    relay->outgoing = std::string("GET ") + EVENTS_PATH + " HTTP/1.1\r\nHost: " + http.api +
                      "\r\nAccept: text/event-stream\r\n\r\n";
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(relay->socket));
    g_output_stream_write_all_async(out, relay->outgoing.data(), relay->outgoing.size(),
                                    G_PRIORITY_DEFAULT, relay->cancel, on_relay_written, relay);
}

// The page's side: what the service sent so far, and a pause (the connection suspended)
// while nothing waits.
ssize_t relay_page_read(void *cls, uint64_t, char *buffer, size_t max)
{
    auto *relay = static_cast<event_relay *>(cls);
    // MHD asks for at most `max` bytes at a time. With 10000 bytes waiting and a `max` of 4096,
    // three calls hand over 4096, 4096 and 1808.
    if (!relay->pending.empty()) {
        const size_t n = MIN(max, relay->pending.size());
        memcpy(buffer, relay->pending.data(), n);
        relay->pending.erase(0, n);
        return (ssize_t)n;
    }
    // Checked only when `pending` is empty, so the last events still reach the page after the
    // service has closed.
    if (relay->upstream_done)
        return MHD_CONTENT_READER_END_OF_STREAM;
    // Returning 0 without suspending would make MHD ask again at once and keep the loop busy;
    // relay_wake resumes the connection when there is more.
    relay->suspended = true;
    MHD_suspend_connection(relay->connection);
    return 0;
}

void relay_page_gone(void *cls)
{
    // MHD calls this when the streaming response is destroyed. The cancel makes an outstanding
    // read finish, which drops the other reference; if the reads had already ended, this call
    // frees the relay.
    auto *relay = static_cast<event_relay *>(cls);
    relay->page_gone = true;
    g_cancellable_cancel(relay->cancel);
    relay_unref(relay);
}

MHD_Result events_start(MHD_Connection *connection, request *r)
{
    auto *relay = new event_relay;
    relay->connection = connection;
    relay->cancel = g_cancellable_new();
    relay->refs = 2; // the request's and the read's
    http.relays.insert(relay);
    r->relay = relay;
    GSocketClient *client = g_socket_client_new();
    g_socket_client_set_timeout(client, API_TIMEOUT_S);
    g_socket_client_set_enable_proxy(client, FALSE);
    // Set by hand here, as in relay_page_read, so that relay_wake knows it has a connection to
    // resume.
    relay->suspended = true;
    MHD_suspend_connection(connection);
    g_socket_client_connect_to_host_async(client, http.api.c_str(), 8080, relay->cancel,
                                          on_relay_connected, relay);
    return MHD_YES;
}

// Called again once the service answered (or did not): the stream, or why there is none.
MHD_Result events_answer(MHD_Connection *connection, request *r)
{
    event_relay *relay = r->relay;
    // The service's own status and whatever part of its body has arrived are passed on. The relay
    // stays with the request, and request_free cancels and releases it.
    if (relay->status != 200) {
        std::string body =
            relay->pending.empty() ? "{\"error\": \"event stream unavailable\"}" : relay->pending;
        return respond(connection, relay->status ? relay->status : 502, body.data(), body.size(),
                       "application/json");
    }
    // The length is unknown, so MHD keeps asking relay_page_read for blocks of up to 4096 bytes
    // until it reports the end.
    MHD_Response *response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096, relay_page_read, relay, relay_page_gone);
    if (!response)
        return MHD_NO;
    // Without this, request_free would drop the same reference again. If queueing fails,
    // destroying the response below runs relay_page_gone, so the reference is released in that
    // case too.
    r->relay = nullptr; // the response holds the request's reference now
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_Result result = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return result;
}

// ---- dispatch ----------------------------------------------------------------------------

MHD_Result on_request(void *, MHD_Connection *connection, const char *url, const char *method,
                      const char *, const char *upload_data, size_t *upload_size, void **slot)
{
    // MHD calls this several times for one request: first with the headers alone, then for each
    // piece of body, then with an upload size of 0, and once more after a forward or relay has
    // resumed the connection. `slot` carries the request between the calls.
    auto *r = static_cast<request *>(*slot);
    if (!r) {
        *slot = r = new request();
        return MHD_YES;
    }
    // Setting the size to 0 tells MHD that the piece was consumed. A body that is too large is
    // still read to its end but not stored, and the 413 follows when it is complete.
    if (*upload_size > 0) {
        if (r->body.size() + *upload_size > BODY_MAX)
            r->too_large = true;
        else
            r->body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    // This test and the next must come before the routing; otherwise a resumed request would start
    // its forward or event stream over again.
    if (r->done)
        return respond(connection, r->status, r->reply.data(), r->reply.size(),
                       r->reply_type.c_str());
    if (r->relay)
        return events_answer(connection, r);
    if (r->too_large)
        return respond_error(connection, 413, "Body too large");

    // HEAD is handled like GET; MHD leaves the body out when sending.
    bool get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
    bool post = strcmp(method, "POST") == 0;
    if (strcmp(url, "/") == 0 || strcmp(url, "/index.html") == 0)
        return get ? serve_file(connection, "index.html", "text/html; charset=utf-8")
                   : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/app.js") == 0)
        return get ? serve_file(connection, "app.js", "text/javascript; charset=utf-8")
                   : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/landmarks.js") == 0)
        return get ? serve_file(connection, "landmarks.js", "text/javascript; charset=utf-8")
                   : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/geo.js") == 0)
        return get ? serve_file(connection, "geo.js", "text/javascript; charset=utf-8")
                   : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/calibration.js") == 0)
        return get ? serve_file(connection, "calibration.js", "text/javascript; charset=utf-8")
                   : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/style.css") == 0)
        return get ? serve_file(connection, "style.css", "text/css; charset=utf-8")
                   : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/frame") == 0)
        return get ? serve_frame(connection) : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/streams") == 0)
        return get ? serve_streams(connection)
                   : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/ptz") == 0) {
        if (get)
            return serve_ptz(connection);
        return post ? command_ptz(connection, r->body)
                    : respond_error(connection, 405, "Method not allowed");
    }
    if (strcmp(url, "/events") == 0)
        return get ? events_start(connection, r)
                   : respond_error(connection, 405, "Method not allowed");
    if (strcmp(url, "/api") == 0)
        return post ? forward_start(connection, r)
                    : respond_error(connection, 405, "Method not allowed");
    return respond_error(connection, 404, "Not found");
}

void on_completed(void *, MHD_Connection *, void **slot, MHD_RequestTerminationCode)
{
    // Called by MHD when a request ends, whether it was answered or cut off. The slot is null if
    // on_request had not been called for it.
    auto *r = static_cast<request *>(*slot);
    *slot = nullptr;
    if (!r)
        return;
    // A GIO callback still points at this request. Cancelling makes that callback arrive soon, and
    // forward_finish sees `orphaned` and frees the request.
    if (r->forwarding) {
        r->orphaned = true;
        g_cancellable_cancel(r->cancel);
        return;
    }
    request_free(r);
}

bool split_address(const char *text, std::string *host, guint16 *port)
{
    // Splits at the last colon, since an IPv6 host contains colons itself. "[h]:80" gives the host
    // "h" and the port 80; ":80" and "h:" are refused. Port 0 is accepted and leaves the choice to
    // the system.
    const char *colon = strrchr(text, ':');
    gint64 value = 0;
    if (!colon || colon == text ||
        !g_ascii_string_to_signed(colon + 1, 10, 0, 65535, &value, nullptr))
        return false;
    *host = std::string(text, (size_t)(colon - text));
    if (host->size() > 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    *port = (guint16)value;
    return true;
}

} // namespace

bool sim_http_init(const char *address, const char *api, const char *web_dir, GError **error)
{
    std::string host;
    guint16 port = 0;
    if (!split_address(address, &host, &port)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "\"%s\" is not HOST:PORT",
                    address);
        return false;
    }
    g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(host.c_str());
    if (!inet) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "\"%s\" is not a numeric address", host.c_str());
        return false;
    }
    g_autoptr(GSocketAddress) bind_address = g_inet_socket_address_new(inet, port);
    g_autoptr(GSocket) socket = g_socket_new(g_inet_address_get_family(inet), G_SOCKET_TYPE_STREAM,
                                             G_SOCKET_PROTOCOL_TCP, error);
    // The checks stop at the first failure, so `error` is set only once.
    if (!socket || !g_socket_bind(socket, bind_address, TRUE, error) ||
        !g_socket_listen(socket, error))
        return false;
    // Asks for the address really bound, because with port 0 the number is known only now.
    g_autoptr(GSocketAddress) bound = g_socket_get_local_address(socket, error);
    if (!bound)
        return false;
    guint16 bound_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    // GSocket closes its own descriptor when this function returns, so the daemon is given a
    // duplicate. Until it is handed over, the duplicate is closed on each early return.
    g_auto(VbFd) fd = dup(g_socket_get_fd(socket));
    if (fd < 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "dup: %s", g_strerror(errno));
        return false;
    }
    // No threading flag is given, so MHD works only when MHD_run is called. Suspending connections
    // has to be allowed here for the forwards and relays. The port argument of 0 is not used, as
    // the listening socket is supplied, and a connection idle for 30 seconds is dropped.
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, on_request, nullptr,
        MHD_OPTION_LISTEN_SOCKET, (MHD_socket)fd, MHD_OPTION_NOTIFY_COMPLETED, on_completed,
        nullptr, MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)30, MHD_OPTION_END);
    if (!daemon) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the HTTP server did not start");
        return false;
    }
    vb_steal_fd(&fd); // the daemon closes it
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    http.daemon = daemon;
    http.epoll_watch = g_unix_fd_add(info->epoll_fd, G_IO_IN, on_epoll, nullptr);
    bool v6 = g_inet_address_get_family(inet) == G_SOCKET_FAMILY_IPV6;
    // Puts the brackets that split_address removed back around an IPv6 host, and shows the real
    // port where 0 was asked for.
    http.address = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound_port);
    http.api = api;
    http.web_dir = web_dir;
    // Arms the first timer; later ones come from run_daemon.
    schedule();
    return true;
}

void sim_http_exit(void)
{
    if (!http.daemon)
        return;
    // Answer nothing more; let the forwards see their cancellation before the daemon goes.
    for (request *r : std::set<request *>(http.forwarding)) {
        // MHD requires suspended connections to be resumed before it is stopped. With `orphaned`
        // set, the cancelled callback frees the request instead of resuming the connection a
        // second time.
        g_cancellable_cancel(r->cancel);
        r->orphaned = true;
        MHD_resume_connection(r->connection);
    }
    for (event_relay *relay : std::set<event_relay *>(http.relays)) {
        g_cancellable_cancel(relay->cancel);
        // If MHD asks for more data while stopping, relay_page_read now reports the end rather
        // than suspending the connection again.
        relay->upstream_done = true;
        if (relay->suspended && !relay->page_gone) {
            relay->suspended = false;
            MHD_resume_connection(relay->connection);
        }
    }
    // Both sources go before the daemon, which closes the epoll descriptor being watched.
    if (http.epoll_watch)
        g_source_remove(http.epoll_watch);
    if (http.timer)
        g_source_remove(http.timer);
    // Ends the remaining connections, which runs on_completed and relay_page_gone while the sets
    // are still intact.
    MHD_stop_daemon(http.daemon);
    http.daemon = nullptr;
    // Cancelled operations report back through the main loop, so it is turned without blocking
    // until both sets are empty. The limit of 100 rounds keeps the exit from hanging.
    for (int i = 0; i < 100 && (!http.forwarding.empty() || !http.relays.empty()); i++)
        g_main_context_iteration(nullptr, FALSE);
    http = http_state{};
}

// The text belongs to this module and is valid until the next sim_http_init or sim_http_exit. It
// is empty while no server is running.
const char *sim_http_address(void)
{
    return http.address.c_str();
}
