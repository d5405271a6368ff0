#include "sim_graphics.h"

#include "autoptr-fd.h"
#include "autoptr-jansson.h"
#include "sim_device.h"
#include "sim_fault.h"
#include "sim_overlay.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <jansson.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace
{

const char *const GRAPHICS_NAME = "com.orvex.Graphics2";
const char *const OVERLAY_NAME = "com.orvex.Overlay2";
const char *const STREAM_MANAGER_PATH = "/com/orvex/Graphics2/Stream";
const char *const GRAPHICS_PATH = "/com/orvex/Graphics2";
const char *const FACTORY_PATH = "/com/orvex/Overlay2";
const char *const STREAM_INTERFACE = "com.orvex.Graphics2.Stream";
const char *const OVERLAY_INTERFACE = "com.orvex.Overlay2.Overlay";

// Requests are small; anything that fills this is refused rather than cut.
const size_t CHANNEL_REQUEST_MAX = 16384;
// The client reads one reply of at most 512 bytes; an echoed context must not push a reply
// past that.
const size_t CONTEXT_ECHO_MAX = 64;

// Only declared here, so that init can use it; the text stands at the end of the file.
extern const char INTROSPECTION_XML[];

// A registration id of 0 means not exported, which lets teardown run over a half-finished export.
// `present` makes vanish and reappear return early when there is nothing to change, and holds back
// stream signals while the service is away.
struct graphics_state {
    GDBusConnection *bus = nullptr; // owned
    GDBusNodeInfo *node = nullptr;  // owned
    bool present = false;
    unsigned manager_registration = 0;
    unsigned graphics_registration = 0;
    unsigned factory_registration = 0;
    std::map<int, unsigned> stream_registrations;
    std::map<int, unsigned> channels; // our end of each command channel -> its fd source
    std::map<std::string, unsigned> owner_watches;
};

graphics_state graphics;

// Borrowed from the parsed node, so it works only between init and exit.
GDBusInterfaceInfo *interface_info(const char *name)
{
    return g_dbus_node_info_lookup_interface(graphics.node, name);
}

// ---- command channel -------------------------------------------------------------------

void channel_close(int fd)
{
    auto it = graphics.channels.find(fd);
    if (it == graphics.channels.end())
        return;
    // The source goes before the descriptor is closed; otherwise the main loop could go on polling
    // a number that a later open reuses.
    g_source_remove(it->second);
    graphics.channels.erase(it);
    close(fd);
}

void channel_send(int fd, const char *text, size_t length)
{
    // The client blocks on its receive; a reply that cannot go out now is dropped, the
    // client's own request-reply discipline keeps the queue short.
    if (send(fd, text, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        g_debug("command channel: %s", g_strerror(errno));
}

// Starts a reply with the parts that successes and errors share. A context of 64 bytes is echoed
// and one of 65 is left out, not cut. The context is borrowed from the request, hence
// json_object_set, which takes its own reference, where the other fields use the variant that
// consumes a new value.
json_t *reply_base(json_t *request, const char *method)
{
    json_t *reply = json_object();
    json_object_set_new(reply, "apiVersion", json_string("1.1"));
    json_t *context = request ? json_object_get(request, "context") : nullptr;
    if (json_is_string(context) && json_string_length(context) <= CONTEXT_ECHO_MAX)
        json_object_set(reply, "context", context);
    if (method)
        json_object_set_new(reply, "method", json_string(method));
    return reply;
}

// With a null request and method the reply has neither context nor method, for input that could
// not be read. The message is copied, so a caller's local string is enough.
json_t *error_reply(json_t *request, const char *method, int code, const char *message)
{
    json_t *reply = reply_base(request, method);
    json_object_set_new(reply, "error", json_pack("{s:i,s:s}", "code", code, "message", message));
    return reply;
}

// Takes JSON integers only: 3 passes, while 3.0 and "3" do not. On false `out` keeps its old
// value.
bool param_integer(json_t *params, const char *key, json_int_t *out)
{
    json_t *value = json_object_get(params, key);
    if (!json_is_integer(value))
        return false;
    *out = json_integer_value(value);
    return true;
}

// What goes back for one request: the reply's bytes, or nothing and a closed channel.
struct channel_answer {
    // `close` is looked at before `silent`. With neither set the bytes are sent even when there
    // are none, which gives the client a zero-length packet.
    bool close = false;
    bool silent = false; // nothing is sent
    std::string bytes;
};

// Takes over the caller's reference to the reply. If it cannot be dumped, the answer stays empty
// and goes out as a zero-length packet.
channel_answer answer_json(json_t *reply)
{
    g_autoptr(json_t) owned = reply;
    g_autofree char *text = json_dumps(owned, JSON_COMPACT);
    channel_answer answer;
    if (text)
        answer.bytes.assign(text, strlen(text) + 1); // with its NUL, as requests come
    return answer;
}

// Serves getBuffer or submitBuffer. channel_handle has already turned other names away, so
// whatever is not getBuffer is handled as submitBuffer below.
json_t *channel_serve(json_t *request, const char *method)
{
    // The prefix includes the dot: "1.0" and "1.1" pass, "1" and "2.0" do not.
    const char *version = json_string_value(json_object_get(request, "apiVersion"));
    if (!version || !g_str_has_prefix(version, "1."))
        return error_reply(request, method, SIM_CHANNEL_ERROR_VERSION, "Unsupported apiVersion");
    json_t *params = json_object_get(request, "params");
    json_int_t overlay_id = 0, buffer = 0;
    if (!json_is_object(params) || !param_integer(params, "overlayId", &overlay_id))
        return error_reply(request, method, SIM_CHANNEL_ERROR_PARAMS,
                           "params.overlayId must be an integer");
    int code = 0;
    std::string message;
    if (strcmp(method, "getBuffer") == 0) {
        uint32_t offset = 0;
        if (!sim_overlay_get_buffer(overlay_id, &offset, &code, &message))
            return error_reply(request, method, code, message.c_str());
        json_t *reply = reply_base(request, method);
        // The cast matters: json_pack reads a json_int_t from its variable arguments for "I", and
        // a bare uint32_t would have the wrong width.
        json_object_set_new(reply, "data", json_pack("{s:I}", "buffer", (json_int_t)offset));
        return reply;
    }
    if (!param_integer(params, "buffer", &buffer))
        return error_reply(request, method, SIM_CHANNEL_ERROR_PARAMS,
                           "params.buffer must be an integer");
    if (!sim_overlay_submit(overlay_id, buffer, &code, &message))
        return error_reply(request, method, code, message.c_str());
    json_t *reply = reply_base(request, method);
    json_object_set_new(reply, "data", json_object());
    return reply;
}

// Serves one request, text up to its NUL (or the end of the packet).
channel_answer channel_handle(const char *text, size_t length)
{
    json_error_t parse_error;
    // Rejecting duplicates makes a request that names the same key twice a parse error, instead of
    // letting the last value win. The length is passed along, so the packet need not end in a NUL.
    g_autoptr(json_t) request = json_loadb(text, length, JSON_REJECT_DUPLICATES, &parse_error);
    if (!json_is_object(request))
        return answer_json(
            error_reply(nullptr, nullptr, SIM_CHANNEL_ERROR_PARSE,
                        request ? "Request is not a JSON object" : "Malformed JSON"));
    const char *method = json_string_value(json_object_get(request, "method"));
    if (!method)
        return answer_json(error_reply(request, nullptr, SIM_CHANNEL_ERROR_METHOD, "No method"));
    if (strcmp(method, "getBuffer") != 0 && strcmp(method, "submitBuffer") != 0)
        return answer_json(
            error_reply(request, nullptr, SIM_CHANNEL_ERROR_METHOD, "Unknown method"));

    // The fault is taken once the method is known but before version and params are checked.
    // Malformed requests and unknown methods therefore use up no fault, while a getBuffer with bad
    // params does.
    sim_fault fault;
    if (sim_fault_take(method, &fault)) {
        channel_answer answer;
        switch (fault.mode) {
        case sim_fault_mode::close:
            answer.close = true;
            return answer;
        case sim_fault_mode::silent:
            answer.silent = true;
            return answer;
        case sim_fault_mode::empty:
            return answer;
        // Sent exactly as the test gave it, without the closing NUL that answer_json adds.
        case sim_fault_mode::text:
            answer.bytes = fault.text;
            return answer;
        case sim_fault_mode::error:
            return answer_json(error_reply(request, method, fault.code, fault.message.c_str()));
        }
    }
    return answer_json(channel_serve(request, method));
}

// Reads and answers one packet per wakeup. Where the channel ends, the map entry is erased and the
// descriptor closed by hand rather than through channel_close, because returning G_SOURCE_REMOVE
// already destroys the source.
gboolean channel_ready(int fd, GIOCondition condition, gpointer)
{
    if (condition & G_IO_IN) {
        g_autofree char *buffer = static_cast<char *>(g_malloc(CHANNEL_REQUEST_MAX));
        // MSG_TRUNC returns the packet's real length even when it does not fit: a packet of 20000
        // bytes gives 20000 with only 16384 stored. The test below can thus refuse it; the longest
        // request served is 16383 bytes.
        ssize_t got = recv(fd, buffer, CHANNEL_REQUEST_MAX, MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return G_SOURCE_CONTINUE;
        // A result of 0 is either an empty packet or the end of the connection, and only a hangup
        // tells them apart. Without one, the empty packet goes on and is answered as malformed
        // JSON. Requests queued before a hangup are still read and served first.
        if (got < 0 || (got == 0 && (condition & G_IO_HUP))) {
            graphics.channels.erase(fd);
            close(fd);
            return G_SOURCE_REMOVE;
        }
        channel_answer answer =
            (size_t)got >= CHANNEL_REQUEST_MAX
                ? answer_json(
                      error_reply(nullptr, nullptr, SIM_CHANNEL_ERROR_PARSE, "Request too long"))
                : channel_handle(buffer, strnlen(buffer, (size_t)got));
        if (answer.close) {
            graphics.channels.erase(fd);
            close(fd);
            return G_SOURCE_REMOVE;
        }
        if (!answer.silent)
            channel_send(fd, answer.bytes.data(), answer.bytes.size());
        return G_SOURCE_CONTINUE;
    }
    // Reached on a hangup or error with nothing left to read.
    graphics.channels.erase(fd);
    close(fd);
    return G_SOURCE_REMOVE;
}

void channel_close_all(void)
{
    // channel_close erases the entry it is given, so the loop takes the first one until the map is
    // empty.
    while (!graphics.channels.empty())
        channel_close(graphics.channels.begin()->first);
}

// ---- replies -----------------------------------------------------------------------------

void return_fd(GDBusMethodInvocation *invocation, int fd)
{
    // Answers with a descriptor and uses up the invocation on either path. The list holds a
    // duplicate, so the caller keeps `fd` and stays responsible for closing it. The "h" in the
    // reply is the index into the list, not the descriptor number.
    g_autoptr(GUnixFDList) list = g_unix_fd_list_new();
    g_autoptr(GError) error = nullptr;
    int index = g_unix_fd_list_append(list, fd, &error);
    if (index < 0) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            list);
}

// ---- overlays ----------------------------------------------------------------------------

void unexport_overlay(sim_overlay *overlay)
{
    if (overlay->registration && graphics.bus)
        g_dbus_connection_unregister_object(graphics.bus, overlay->registration);
    overlay->registration = 0;
}

void remove_overlays_of(const std::string &owner)
{
    bool again = true;
    while (again) {
        again = false;
        for (const auto &entry : sim_overlay_all()) {
            if (entry.second->owner == owner) {
                unexport_overlay(entry.second.get());
                sim_overlay_remove(entry.second.get(), false);
                again = true;
                break;
            }
        }
    }
}

void on_owner_vanished(GDBusConnection *, const char *name, gpointer)
{
    // Overlays die with the client that made them, as when the real service sees its
    // client's connection close.
    g_debug("%s left; its overlays go", name);
    // A copy, so that the cleanup below does not depend on a string handed in by the watch that is
    // being dropped.
    std::string owner = name;
    auto it = graphics.owner_watches.find(owner);
    if (it != graphics.owner_watches.end()) {
        g_bus_unwatch_name(it->second);
        graphics.owner_watches.erase(it);
    }
    remove_overlays_of(owner);
}

// One watch per client is enough: a second CreateOverlay from the same sender finds the entry and
// adds nothing. If the client has already left by now, GLib still reports the name as vanished, so
// its overlays do not linger.
void watch_owner(const char *owner)
{
    if (!owner || graphics.owner_watches.count(owner))
        return;
    graphics.owner_watches[owner] =
        g_bus_watch_name_on_connection(graphics.bus, owner, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                       on_owner_vanished, nullptr, nullptr);
}

void overlay_method(GDBusConnection *, const char *, const char *path, const char *,
                    const char *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer)
{
    if (sim_answer_fault(method, invocation))
        return;
    sim_overlay *overlay = sim_overlay_find_path(path);
    if (!overlay) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownObject", "No such overlay");
        return;
    }
    // SetProperties is the interface's only method, so the name is not compared. GLib has checked
    // the arguments against the XML, so the first child is there and is an a{ss}.
    g_autoptr(GVariant) properties = g_variant_get_child_value(parameters, 0);
    g_autofree char *text = g_variant_print(properties, FALSE);
    g_debug("%s set %s", path, text);
    g_autoptr(GError) error = nullptr;
    if (!sim_overlay_set_properties(overlay, properties, &error)) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant *overlay_get_property(GDBusConnection *, const char *, const char *path, const char *,
                               const char *property, GError **error, gpointer)
{
    // A getter can only return a value or an error, so here a fault queued under "Get" gives an
    // error whatever its mode. Stream properties do not look at that queue.
    sim_fault fault;
    if (sim_fault_take("Get", &fault)) {
        g_dbus_error_set_dbus_error(error, fault.error_name.c_str(), fault.message.c_str(),
                                    nullptr);
        return nullptr;
    }
    sim_overlay *overlay = sim_overlay_find_path(path);
    if (!overlay || strcmp(property, "OverlayId") != 0) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return nullptr;
    }
    return g_variant_new_int32(overlay->id);
}

// GLib copies the vtable, so a local one will do. The handlers get no user data and find the
// overlay by its object path, which means a call never holds a pointer to a removed overlay.
bool export_overlay(sim_overlay *overlay, GError **error)
{
    GDBusInterfaceVTable vtable{};
    vtable.method_call = overlay_method;
    vtable.get_property = overlay_get_property;
    overlay->registration = g_dbus_connection_register_object(graphics.bus, overlay->path.c_str(),
                                                              interface_info(OVERLAY_INTERFACE),
                                                              &vtable, nullptr, nullptr, error);
    return overlay->registration != 0;
}

// ---- streams -----------------------------------------------------------------------------

GVariant *stream_interfaces(const sim_stream *stream)
{
    // Wraps the stream's properties as interface name -> property map, the shape that both
    // GetManagedObjects and InterfacesAdded need. The result is floating and is consumed by the
    // container it is put into.
    g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&b, "{s@a{sv}}", STREAM_INTERFACE, stream->properties);
    return g_variant_builder_end(&b);
}

GVariant *stream_get_property(GDBusConnection *, const char *, const char *path, const char *,
                              const char *property, GError **error, gpointer)
{
    const sim_stream *stream = sim_stream_find_path(path);
    GDBusPropertyInfo *info =
        g_dbus_interface_info_lookup_property(interface_info(STREAM_INTERFACE), property);
    // The expected type comes from the XML, and a lookup with the wrong type finds nothing. A
    // Rotation stored as a string would be reported as missing, since the XML declares it "i".
    GVariant *value = stream && info ? g_variant_lookup_value(stream->properties, property,
                                                              G_VARIANT_TYPE(info->signature))
                                     : nullptr;
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return value;
}

void export_stream(const sim_stream *stream)
{
    GDBusInterfaceVTable vtable{};
    vtable.get_property = stream_get_property;
    g_autoptr(GError) error = nullptr;
    unsigned id = g_dbus_connection_register_object(graphics.bus, stream->path.c_str(),
                                                    interface_info(STREAM_INTERFACE), &vtable,
                                                    nullptr, nullptr, &error);
    // A stream that cannot be exported only logs a warning and leaves no entry, so one bad stream
    // does not stop the service from coming up. unexport_stream then finds no entry for it and
    // returns.
    if (id)
        graphics.stream_registrations[stream->key] = id;
    else
        g_warning("stream %s: %s", stream->path.c_str(), error->message);
}

void unexport_stream(int key)
{
    auto it = graphics.stream_registrations.find(key);
    if (it == graphics.stream_registrations.end())
        return;
    g_dbus_connection_unregister_object(graphics.bus, it->second);
    graphics.stream_registrations.erase(it);
}

// ---- service objects ---------------------------------------------------------------------

void manager_method(GDBusConnection *, const char *, const char *, const char *, const char *method,
                    GVariant *, GDBusMethodInvocation *invocation, gpointer)
{
    if (sim_answer_fault(method, invocation))
        return;
    g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    for (const auto &entry : sim_stream_all())
        g_variant_builder_add(&b, "{o@a{sa{sv}}}", entry.second->path.c_str(),
                              stream_interfaces(entry.second.get()));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{oa{sa{sv}}})", &b));
}

void graphics_method(GDBusConnection *, const char *, const char *, const char *,
                     const char *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                     gpointer)
{
    if (sim_answer_fault(method, invocation))
        return;
    if (strcmp(method, "GetSourceResolution") == 0) {
        int camera = 0;
        g_variant_get(parameters, "(i)", &camera);
        const char *text = sim_stream_source(camera);
        if (!text) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Unknown camera %d", camera);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text));
    } else if (strcmp(method, "GetCommandChannel") == 0) {
        int pair[2];
        // SOCK_SEQPACKET keeps packet boundaries, so one receive in channel_ready is one whole
        // request and no framing is needed.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
            int err = errno;
            g_dbus_method_invocation_return_error(invocation, G_IO_ERROR,
                                                  g_io_error_from_errno(err), "socketpair: %s",
                                                  g_strerror(err));
            return;
        }
        // Our copy of the client's end closes on return, after return_fd has duplicated it. Left
        // open, it would keep the pair connected and our end would never see the client hang up.
        // The same hangup cleans up our end if the reply cannot be built.
        g_auto(VbFd) theirs = pair[1];
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        graphics.channels[pair[0]] = g_unix_fd_add(
            pair[0], (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR), channel_ready, nullptr);
        return_fd(invocation, theirs);
    } else {
        // OpenCameraDevice is what remains, since GLib refuses methods that the XML does not list.
        // The device descriptor stays open here; the client gets a duplicate.
        return_fd(invocation, sim_device_fd());
    }
}

void factory_method(GDBusConnection *, const char *sender, const char *, const char *,
                    const char *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer)
{
    if (sim_answer_fault(method, invocation))
        return;
    g_autoptr(GError) error = nullptr;
    if (strcmp(method, "CreateOverlay") == 0) {
        g_autoptr(GVariant) properties = g_variant_get_child_value(parameters, 0);
        sim_overlay *overlay = sim_overlay_create(properties, sender, &error);
        if (!overlay) {
            g_dbus_method_invocation_return_gerror(invocation, error);
            return;
        }
        // An overlay that cannot be exported is taken back, so the client gets an error and no
        // orphan stays behind. The owner is watched only after both steps have worked.
        if (!export_overlay(overlay, &error)) {
            sim_overlay_remove(overlay, false);
            g_dbus_method_invocation_return_gerror(invocation, error);
            return;
        }
        watch_owner(sender);
        g_autofree char *text = g_variant_print(properties, FALSE);
        g_debug("%s created %s: %s", sender ? sender : "?", overlay->path.c_str(), text);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(o)", overlay->path.c_str()));
        return;
    }
    const char *path = nullptr;
    // "&o" borrows the path from the parameters, so it is not freed and stays valid after the
    // overlay is gone.
    g_variant_get(parameters, "(&o)", &path);
    sim_overlay *overlay = sim_overlay_find_path(path);
    if (!overlay) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownObject", "No such overlay");
        return;
    }
    // Has to come before the removal, because the registration id lives in the overlay. This is
    // the one removal that passes true; the cleanup paths pass false.
    unexport_overlay(overlay);
    g_debug("%s removed %s", sender ? sender : "?", path);
    sim_overlay_remove(overlay, true);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

unsigned register_object(const char *path, const char *interface,
                         GDBusInterfaceMethodCallFunc method, GError **error)
{
    GDBusInterfaceVTable vtable{};
    vtable.method_call = method;
    return g_dbus_connection_register_object(graphics.bus, path, interface_info(interface), &vtable,
                                             nullptr, nullptr, error);
}

// Works on a partial export too, as ids that are 0 are skipped. Walking pointers lets the loop
// reset each id in place, so a second call does nothing. Overlays are not touched here;
// forget_clients takes them down.
void unexport_all(void)
{
    if (!graphics.bus)
        return;
    for (unsigned *id : {&graphics.manager_registration, &graphics.graphics_registration,
                         &graphics.factory_registration}) {
        if (*id)
            g_dbus_connection_unregister_object(graphics.bus, *id);
        *id = 0;
    }
    while (!graphics.stream_registrations.empty())
        unexport_stream(graphics.stream_registrations.begin()->first);
}

bool export_all(GError **error)
{
    graphics.manager_registration = register_object(
        STREAM_MANAGER_PATH, "org.freedesktop.DBus.ObjectManager", manager_method, error);
    if (!graphics.manager_registration)
        return false;
    graphics.graphics_registration =
        register_object(GRAPHICS_PATH, "com.orvex.Graphics2.Overlay", graphics_method, error);
    if (!graphics.graphics_registration)
        return false;
    graphics.factory_registration =
        register_object(FACTORY_PATH, "com.orvex.Overlay2.Factory", factory_method, error);
    if (!graphics.factory_registration)
        return false;
    for (const auto &entry : sim_stream_all())
        export_stream(entry.second.get());
    for (const auto &entry : sim_overlay_all()) {
        if (!export_overlay(entry.second.get(), error))
            return false;
    }
    return true;
}

void forget_clients(void)
{
    channel_close_all();
    for (const auto &entry : graphics.owner_watches)
        g_bus_unwatch_name(entry.second);
    graphics.owner_watches.clear();
    while (!sim_overlay_all().empty()) {
        sim_overlay *overlay = sim_overlay_all().begin()->second.get();
        unexport_overlay(overlay);
        sim_overlay_remove(overlay, false);
    }
}

} // namespace

bool sim_bus_own_name(GDBusConnection *bus, const char *name, GError **error)
{
    // Numbers from the D-Bus specification's RequestName. The two 4s are unrelated: one is a
    // request flag, the other a reply code. Without the flag a taken name would put us in its
    // queue instead of failing at once.
    const guint32 DO_NOT_QUEUE = 4, PRIMARY_OWNER = 1, ALREADY_OWNER = 4;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, error);
    if (!reply)
        return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    // Already owning the name counts as success, so a repeated attempt goes through.
    if (result != PRIMARY_OWNER && result != ALREADY_OWNER) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "Bus name %s is taken", name);
        return false;
    }
    return true;
}

bool sim_bus_release_name(GDBusConnection *bus, const char *name, GError **error)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        error);
    // The result code is not looked at: releasing a name that is not held also counts as success.
    // That lets vanish be called again after only one of its two names was released.
    return reply != nullptr;
}

// True means the invocation has been answered and used up, so the caller must return without
// touching it. The channel-only modes (text, close, silent) end up as a D-Bus error here.
bool sim_answer_fault(const char *member, GDBusMethodInvocation *invocation)
{
    sim_fault fault;
    if (!sim_fault_take(member, &fault))
        return false;
    if (fault.mode == sim_fault_mode::empty) {
        // A reply without arguments, whatever the method promises; sent by hand because the
        // invocation helpers refuse a reply of the wrong type.
        GDBusMessage *call = g_dbus_method_invocation_get_message(invocation);
        g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(call);
        g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                       G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        // The return helpers would drop this reference themselves; a reply sent by hand has to do
        // it.
        g_object_unref(invocation);
        return true;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, fault.error_name.c_str(),
                                               fault.message.c_str());
    return true;
}

bool sim_graphics_init(GDBusConnection *bus, GError **error)
{
    // Parsed before any state is set, so broken XML leaves nothing behind.
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(INTROSPECTION_XML, error);
    if (!node)
        return false;
    graphics.bus = G_DBUS_CONNECTION(g_object_ref(bus));
    graphics.node = static_cast<GDBusNodeInfo *>(g_steal_pointer(&node));
    return sim_graphics_reappear(error);
}

void sim_graphics_exit(void)
{
    // Clients and objects go first, as unregistering them needs the bus that is released at the
    // end.
    forget_clients();
    unexport_all();
    graphics.present = false;
    g_clear_pointer(&graphics.node, g_dbus_node_info_unref);
    g_clear_object(&graphics.bus);
}

bool sim_graphics_present(void)
{
    return graphics.present;
}

bool sim_graphics_vanish(GError **error)
{
    if (!graphics.present)
        return true;
    g_debug("the graphics service vanishes");
    // The names go first, the reverse of reappear, so objects do not disappear under a name that
    // still looks alive. If a release fails, `present` stays true and nothing is torn down, so the
    // call can be repeated.
    if (!sim_bus_release_name(graphics.bus, GRAPHICS_NAME, error) ||
        !sim_bus_release_name(graphics.bus, OVERLAY_NAME, error))
        return false;
    graphics.present = false;
    forget_clients();
    unexport_all();
    return true;
}

bool sim_graphics_reappear(GError **error)
{
    if (graphics.present)
        return true;
    // Objects first, names last: a client that sees the name finds everything in place.
    if (!export_all(error) || !sim_bus_own_name(graphics.bus, OVERLAY_NAME, error) ||
        !sim_bus_own_name(graphics.bus, GRAPHICS_NAME, error)) {
        unexport_all();
        return false;
    }
    graphics.present = true;
    g_debug("the graphics service is present");
    return true;
}

void sim_graphics_stream_added(const sim_stream *stream)
{
    // Nothing is lost while the service is away: reappear exports the streams that exist by then.
    if (!graphics.present)
        return;
    // Exported before the signal, so a client that reacts to InterfacesAdded can read the
    // properties at once.
    export_stream(stream);
    g_dbus_connection_emit_signal(
        graphics.bus, nullptr, STREAM_MANAGER_PATH, "org.freedesktop.DBus.ObjectManager",
        "InterfacesAdded",
        g_variant_new("(o@a{sa{sv}})", stream->path.c_str(), stream_interfaces(stream)), nullptr);
}

void sim_graphics_stream_removed(const sim_stream *stream)
{
    if (!graphics.present)
        return;
    // The stream must still be valid during this call, since its key and path are read here and in
    // the signal below.
    unexport_stream(stream->key);
    const char *interfaces[] = {STREAM_INTERFACE, nullptr};
    g_dbus_connection_emit_signal(
        graphics.bus, nullptr, STREAM_MANAGER_PATH, "org.freedesktop.DBus.ObjectManager",
        "InterfacesRemoved", g_variant_new("(o^as)", stream->path.c_str(), interfaces), nullptr);
}

namespace
{

// GLib checks calls against these types before a handler runs, which is why handlers unpack
// parameters without testing them. A new method also needs its own branch: the last path in
// graphics_method and in factory_method takes whatever is not matched earlier.
const char INTROSPECTION_XML[] = R"(
<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg type="a{oa{sa{sv}}}" name="objects" direction="out"/>
    </method>
    <signal name="InterfacesAdded">
      <arg type="o" name="object"/>
      <arg type="a{sa{sv}}" name="interfaces"/>
    </signal>
    <signal name="InterfacesRemoved">
      <arg type="o" name="object"/>
      <arg type="as" name="interfaces"/>
    </signal>
  </interface>
  <interface name="com.orvex.Graphics2.Stream">
    <property type="i" name="Stream" access="read"/>
    <property type="s" name="Camera" access="read"/>
    <property type="s" name="Resolution" access="read"/>
    <property type="i" name="Rotation" access="read"/>
    <property type="i" name="MirrorEnabled" access="read"/>
    <property type="b" name="Q5ARGBSwap" access="read"/>
    <property type="s" name="Type" access="read"/>
  </interface>
  <interface name="com.orvex.Graphics2.Overlay">
    <method name="GetSourceResolution">
      <arg type="i" name="camera" direction="in"/>
      <arg type="s" name="resolution" direction="out"/>
    </method>
    <method name="GetCommandChannel">
      <arg type="h" name="channel" direction="out"/>
    </method>
    <method name="OpenCameraDevice">
      <arg type="h" name="device" direction="out"/>
    </method>
  </interface>
  <interface name="com.orvex.Overlay2.Factory">
    <method name="CreateOverlay">
      <arg type="a{ss}" name="properties" direction="in"/>
      <arg type="o" name="overlay" direction="out"/>
    </method>
    <method name="RemoveOverlay">
      <arg type="o" name="overlay" direction="in"/>
    </method>
  </interface>
  <interface name="com.orvex.Overlay2.Overlay">
    <method name="SetProperties">
      <arg type="a{ss}" name="properties" direction="in"/>
    </method>
    <property type="i" name="OverlayId" access="read"/>
  </interface>
</node>
)";

} // namespace
