// One overlay on one stream at the graphics service. D-Bus creates, moves and removes the
// overlay and hands out descriptors; the command channel, a socket shared by every context of
// the process, carries the getBuffer/submitBuffer exchange once per drawing. A buffer handle
// is the byte offset of the buffer within the camera device, which is mapped per context.
//
// The service's answers are not trusted further than they can be checked: a buffer must lie
// inside the device before it is mapped (writing past the device's end would raise SIGBUS),
// a reply must come within COMMAND_TIMEOUT_S, and a channel that failed once is dropped, so
// the next exchange asks the service for a new one.
#include "overlay.h"

#include "backend.h"
#include "overlay_iface.h"

#include <autoptr-jansson.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <limits.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace
{

// Seconds a command-channel reply may take; the loop is blocked for as long.
constexpr guint COMMAND_TIMEOUT_S = 2;

// Shared by all contexts and owned here, not by any of them; made on demand. The proxy lives
// until overlay_cleanup, the channel until it fails or overlay_cleanup.
GDBusProxy *graphics_proxy;
// A blocking descriptor with send and receive timeouts: one system call each way per exchange,
// where a non-blocking socket would add a failed receive and a poll to every one, 8 times a
// redraw while the head moves.
int command_channel = -1;

GDBusProxy *make_proxy(const char *name, const char *path, const char *interface, GError **error)
{
    return g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, name,
                                         path, interface, nullptr, error);
}

// Float to int by truncation toward zero, without the undefined behaviour of an out-of-range
// cast: NaN gives 0, values beyond int saturate.
int truncate_to_int(float value)
{
    if (isnan(value))
        return 0;
    if (value >= static_cast<float>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<float>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

float clamp_unit(float value)
{
    if (value > 1.0f)
        return 1.0f;
    if (value < -1.0f)
        return -1.0f;
    return value; // NaN stays
}

// "%lfx%lf" with a point as decimal separator whatever the process locale.
char *relative_position(double x, double y)
{
    char xs[G_ASCII_DTOSTR_BUF_SIZE];
    char ys[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(xs, sizeof xs, "%f", x);
    g_ascii_formatd(ys, sizeof ys, "%f", y);
    return g_strconcat(xs, "x", ys, nullptr);
}

char *get_position_string(int type, float x, float y)
{
    switch (type) {
    case QVOVERLAY_POSITION_TOPLEFT:
        return g_strdup("topleft");
    case QVOVERLAY_POSITION_TOPRIGHT:
        return g_strdup("topright");
    case QVOVERLAY_POSITION_BOTTOMLEFT:
        return g_strdup("bottomleft");
    case QVOVERLAY_POSITION_BOTTOMRIGHT:
        return g_strdup("bottomright");
    case QVOVERLAY_POSITION_RELATIVE:
        return relative_position(x, y);
    case QVOVERLAY_POSITION_SOURCE:
        return g_strdup_printf("%dx%d", truncate_to_int(x), truncate_to_int(y));
    default:
        return relative_position(0.0, 0.0);
    }
}

const char *anchor_string(int anchor_point)
{
    return anchor_point == QVOVERLAY_ANCHOR_CENTER ? "center" : "topleft";
}

void add_string(GVariantBuilder *builder, const char *key, const char *value)
{
    g_variant_builder_add(builder, "{ss}", key, value);
}

void add_int(GVariantBuilder *builder, const char *key, int value)
{
    g_autofree char *text = g_strdup_printf("%d", value);
    add_string(builder, key, text);
}

GVariant *create_properties(const overlay_context *ctx)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    if (ctx->camera == 0)
        add_string(&builder, "Camera", "quad");
    else if (ctx->camera > 0)
        add_int(&builder, "Camera", ctx->camera);
    if (ctx->stream != -1)
        add_int(&builder, "Stream", ctx->stream);
    add_int(&builder, "ZIndex", ctx->z_index);
    g_autofree char *position = get_position_string(ctx->position_type, ctx->x, ctx->y);
    add_string(&builder, "Position", position);
    g_autofree char *size = g_strdup_printf("%dx%d", ctx->width, ctx->height);
    add_string(&builder, "Size", size);
    add_string(&builder, "NbrOfBuffers", "3");
    add_string(&builder, "Reference",
               ctx->position_type == QVOVERLAY_POSITION_SOURCE ? "source" : "channel");
    add_string(&builder, "AnchorPoint", anchor_string(ctx->anchor_point));
    if (ctx->colorspace == QVOVERLAY_COLORSPACE_4BIT_PALETTE)
        add_string(&builder, "OverlayFormat", "palette");
    else if (ctx->colorspace == QVOVERLAY_COLORSPACE_1BIT_PALETTE)
        add_string(&builder, "OverlayFormat", "palette_1_bit");
    return g_variant_new("(a{ss})", &builder);
}

// Calls a graphics-service method that answers (h) with a descriptor list and returns that
// descriptor (owned by the caller), or -1 with the error set.
int call_for_descriptor(const char *method, GError **error)
{
    g_autoptr(GUnixFDList) fds = nullptr;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_with_unix_fd_list_sync(
        graphics_proxy, method, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, error);
    if (reply == nullptr)
        return -1;
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)"))) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s(): unexpected reply type %s",
                    method, g_variant_get_type_string(reply));
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds == nullptr || index < 0 || index >= g_unix_fd_list_get_length(fds)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "%s(): reply names descriptor %d, %d received", method, index,
                    fds ? g_unix_fd_list_get_length(fds) : 0);
        return -1;
    }
    return g_unix_fd_list_get(fds, index, error);
}

bool ensure_graphics_proxy(GError **error)
{
    if (graphics_proxy == nullptr)
        graphics_proxy =
            make_proxy(GRAPHICS_BUS_NAME, GRAPHICS_OBJECT_PATH, GRAPHICS_INTERFACE, error);
    return graphics_proxy != nullptr;
}

bool ensure_command_channel(GError **error)
{
    if (command_channel >= 0)
        return true;
    if (!ensure_graphics_proxy(error))
        return false;
    int fd = call_for_descriptor(GRAPHICS_METHOD_GET_COMMAND_CHANNEL, error);
    if (fd < 0)
        return false;
    const struct timeval timeout = {COMMAND_TIMEOUT_S, 0};
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
        int saved = errno;
        close(fd);
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved),
                    "Failed to set up the command channel: %s", g_strerror(saved));
        return false;
    }
    command_channel = fd;
    return true;
}

// After a failed exchange the channel's state is unknown (a late reply would be read as the
// answer to the next request), or it is closed: the next exchange starts on a new one.
void drop_command_channel(void)
{
    if (command_channel >= 0)
        close(command_channel);
    command_channel = -1;
}

// A failed send or receive as an error; a timeout reads as one.
void set_channel_error(GError **error, int saved, const char *action)
{
    if (saved == EAGAIN || saved == EWOULDBLOCK)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Failed to %s: timed out", action);
    else
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "Failed to %s: %s", action,
                    g_strerror(saved));
}

// A synchronous call that gave no reply has normally said why; where it has not, `message`
// says it.
void set_no_result(GError **error, const char *message)
{
    if (error != nullptr && *error == nullptr)
        g_set_error_literal(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY, message);
}

// The service's number of the overlay at `object_path`, or false with the error set.
bool read_overlay_id(const char *object_path, int32_t *id, GError **error)
{
    g_autoptr(GDBusProxy) properties =
        make_proxy(OVERLAY_BUS_NAME, object_path, PROPERTIES_INTERFACE, error);
    if (properties == nullptr)
        return false;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
        properties, PROPERTIES_METHOD_GET,
        g_variant_new("(ss)", OVERLAY_INTERFACE, OVERLAY_PROPERTY_OVERLAY_ID),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr) {
        set_no_result(error, "No result returned when getting the id");
        return false;
    }
    g_autoptr(GVariant) value = nullptr;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
        g_variant_get(reply, "(v)", &value);
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY,
                    "No result returned when getting the id");
        return false;
    }
    *id = g_variant_get_int32(value);
    return true;
}

// One request out (text and NUL in one send), one reply in (one receive of at most
// COMMAND_REPLY_MAX bytes). Returns the reply text, or null with the error set.
char *socket_send(const char *request, const char *action, GError **error)
{
    const size_t meant = strlen(request) + 1;
    if (!ensure_command_channel(error))
        return nullptr;
    ssize_t sent;
    do
        sent = send(command_channel, request, meant, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        int saved = errno;
        drop_command_channel();
        set_channel_error(error, saved, action);
        return nullptr;
    }
    if (static_cast<size_t>(sent) < meant) {
        drop_command_channel();
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY,
                    "Failed to %s, only %d out of %d bytes sent", action, static_cast<int>(sent),
                    static_cast<int>(meant));
        return nullptr;
    }
    char reply[COMMAND_REPLY_MAX];
    ssize_t received;
    do
        received = recv(command_channel, reply, sizeof reply, 0);
    while (received < 0 && errno == EINTR);
    if (received < 0) {
        int saved = errno;
        drop_command_channel();
        set_channel_error(error, saved, action);
        return nullptr;
    }
    if (received == 0) {
        // A peer that closed its end reads as an empty reply too.
        drop_command_channel();
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY,
                    "Failed to %s, no response from dbus (read %d bytes)", action,
                    static_cast<int>(received));
        return nullptr;
    }
    return g_strndup(reply, static_cast<gsize>(received));
}

} // namespace

// The message of an error reply ("Unknown error" when it lacks code or message), or null when
// the reply is no error reply.
char *parse_error_response(const json_t *root)
{
    json_t *error = root ? json_object_get(root, "error") : nullptr;
    if (error == nullptr)
        return nullptr;
    json_t *code = json_object_get(error, "code");
    json_t *message = json_object_get(error, "message");
    if (!json_is_integer(code) || !json_is_string(message))
        return g_strdup("Unknown error");
    return g_strdup_printf("%s (code %lld)", json_string_value(message),
                           static_cast<long long>(json_integer_value(code)));
}

// The "buffer" of a getBuffer success reply, or false with the reason in *problem.
bool parse_buffer_handle(const json_t *root, int32_t *handle, const char **problem)
{
    json_t *data = root ? json_object_get(root, "data") : nullptr;
    if (!json_is_object(data)) {
        *problem = "No data node in response";
        return false;
    }
    json_t *buffer = json_object_get(data, "buffer");
    if (!json_is_integer(buffer)) {
        *problem = "No buffer node in response";
        return false;
    }
    json_int_t value = json_integer_value(buffer);
    if (value < 0 || value > INT32_MAX) {
        *problem = "Buffer offset out of range";
        return false;
    }
    *handle = static_cast<int32_t>(value);
    return true;
}

namespace
{

// What a command-channel reply says, as parse_error_response and parse_buffer_handle read it.
struct reply_meaning {
    guint hash = 0; // of the text
    std::string text;
    bool refused = false;
    std::string service_error; // when refused
    bool has_handle = false;
    int32_t handle = -1;
    const char *problem = nullptr; // without a handle
};

// The service answers with the same few texts over and over: a success, and each of the
// overlays' buffers in turn (three per overlay, one overlay per stream). What the last few
// dozen said is kept, so a text seen again is not parsed again (a parse costs more than the
// rest of an exchange in this process).
constexpr size_t KNOWN_REPLIES = 32;
reply_meaning known_replies[KNOWN_REPLIES];
size_t next_known;

const reply_meaning &meaning_of(const char *reply)
{
    const guint hash = g_str_hash(reply);
    for (const reply_meaning &known : known_replies) {
        if (known.hash == hash && !known.text.empty() && known.text == reply)
            return known;
    }
    reply_meaning &meaning = known_replies[next_known];
    next_known = (next_known + 1) % KNOWN_REPLIES;
    meaning = reply_meaning{};
    meaning.hash = hash;
    meaning.text = reply;
    g_autoptr(json_t) root = json_loads(reply, 0, nullptr);
    g_autofree char *service_error = parse_error_response(root);
    meaning.refused = service_error != nullptr;
    if (service_error != nullptr)
        meaning.service_error = service_error;
    else
        meaning.has_handle = parse_buffer_handle(root, &meaning.handle, &meaning.problem);
    return meaning;
}

// Whether the buffer at byte `offset` lies wholly inside the camera device. A device that
// reports no size (not a plain file or memory file) cannot be checked here.
bool buffer_in_device(const overlay_context *ctx, int32_t offset, GError **error)
{
    struct stat st;
    if (fstat(ctx->device_fd, &st) != 0) {
        int saved = errno;
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE,
                    "Failed to read the size of the camera device: %s", g_strerror(saved));
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return true;
    uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(ctx->buffer_length);
    if (end > static_cast<uint64_t>(st.st_size)) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE,
                    "Buffer at offset %" G_GINT32_FORMAT " (%" G_GINT32_FORMAT
                    " bytes) lies outside the camera device (%" G_GINT64_FORMAT " bytes)",
                    offset, ctx->buffer_length, static_cast<gint64>(st.st_size));
        return false;
    }
    return true;
}

void unmap(overlay_context *ctx)
{
    if (ctx->mapping != nullptr) {
        qvoverlay_backend_forget_mapping(ctx->backend, ctx->mapping);
        munmap(ctx->mapping, static_cast<size_t>(ctx->buffer_length));
        ctx->mapping = nullptr;
    }
    for (auto &spare : ctx->spare) {
        if (spare.mapping != nullptr) {
            qvoverlay_backend_forget_mapping(ctx->backend, spare.mapping);
            munmap(spare.mapping, static_cast<size_t>(ctx->buffer_length));
        }
        spare.mapping = nullptr;
        spare.handle = -1;
    }
}

// The service hands out an overlay's few buffers in turn. Mapping one afresh and then writing
// all of it costs a page fault per page on every redraw, more than drawing the strip, so the
// mappings of the other buffers stay in place until the context goes.
void park_current_mapping(overlay_context *ctx)
{
    if (ctx->mapping == nullptr)
        return;
    auto *slot = &ctx->spare[0];
    for (auto &spare : ctx->spare) {
        if (spare.mapping == nullptr) {
            slot = &spare;
            break;
        }
    }
    if (slot->mapping != nullptr) {
        qvoverlay_backend_forget_mapping(ctx->backend, slot->mapping);
        munmap(slot->mapping, static_cast<size_t>(ctx->buffer_length));
    }
    slot->handle = ctx->buffer_handle;
    slot->mapping = ctx->mapping;
    ctx->mapping = nullptr;
}

void *take_spare_mapping(overlay_context *ctx, int32_t handle)
{
    for (auto &spare : ctx->spare) {
        if (spare.mapping != nullptr && spare.handle == handle) {
            void *mapping = spare.mapping;
            spare.mapping = nullptr;
            spare.handle = -1;
            return mapping;
        }
    }
    return nullptr;
}

// SetProperties with `properties` ("(a{ss})", floating reference consumed) on the overlay
// the context names. False with the error set when the proxy, the call or its reply fails.
bool send_properties(const overlay_context *ctx, GVariant *properties, GError **error)
{
    g_autoptr(GVariant) owned = g_variant_ref_sink(properties);
    g_autoptr(GDBusProxy) proxy =
        make_proxy(OVERLAY_BUS_NAME, ctx->object_path, OVERLAY_INTERFACE, error);
    if (proxy == nullptr)
        return false;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(proxy, OVERLAY_METHOD_SET_PROPERTIES, owned,
                                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr) {
        set_no_result(error, "No result returned when setting properties");
        return false;
    }
    return true;
}

GVariant *single_property(const char *key, const char *value)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    add_string(&builder, key, value);
    return g_variant_new("(a{ss})", &builder);
}

// Moves the overlay in place. False when the service refused (the reason is dropped: the
// caller re-creates).
bool update_in_place(overlay_context *ctx, int anchor_point, int position_type, float x, float y,
                     int z_index)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    if (z_index != ctx->z_index)
        add_int(&builder, "ZIndex", z_index);
    g_autofree char *position = get_position_string(position_type, x, y);
    add_string(&builder, "Position", position);
    add_string(&builder, "AnchorPoint", anchor_string(anchor_point));
    if (!send_properties(ctx, g_variant_new("(a{ss})", &builder), nullptr))
        return false;
    ctx->x = x;
    ctx->y = y;
    ctx->anchor_point = anchor_point;
    ctx->position_type = position_type;
    ctx->z_index = z_index;
    return true;
}

// A context for the requested overlay that owns nothing at the service yet, so releasing it
// sends nothing.
overlay_context *new_context(const stream_entry *stream, int anchor_point, int position_type,
                             float x, float y, int width, int height, int z_index, int colorspace)
{
    overlay_context *ctx = g_new0(overlay_context, 1);
    ctx->camera = stream->camera;
    ctx->stream = stream->id;
    ctx->swap_pixels = stream->swap_pixels;
    ctx->anchor_point = anchor_point;
    ctx->position_type = position_type;
    ctx->x = x;
    ctx->y = y;
    ctx->width = width;
    ctx->height = height;
    ctx->z_index = z_index;
    ctx->colorspace = colorspace;
    ctx->service_overlay_id = -1;
    ctx->device_fd = -1;
    ctx->buffer_handle = -1;
    for (auto &spare : ctx->spare)
        spare.handle = -1;
    ctx->buffer_length = qvoverlay_backend_buffer_length(colorspace, width, height);
    ctx->convert = qvoverlay_backend_convert_for(colorspace);
    ctx->backend = qvoverlay_backend_init();
    return ctx;
}

// Creates the context's overlay at the service and stores its object path.
bool create_at_service(overlay_context *ctx, GError **error)
{
    g_autoptr(GVariant) created =
        g_dbus_proxy_call_sync(ctx->factory_proxy, OVERLAY_FACTORY_METHOD_CREATE,
                               create_properties(ctx), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (created == nullptr) {
        set_no_result(error, "No result returned when creating overlay");
        return false;
    }
    if (!g_variant_is_of_type(created, G_VARIANT_TYPE("(o)"))) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE,
                    "Failed to get overlay handle");
        return false;
    }
    g_variant_get(created, "(o)", &ctx->object_path);
    return true;
}

} // namespace

// Releasing a half-built context also removes what of it the service already holds.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(overlay_context, overlay_free_overlay_context)

int overlay_setup_overlay(overlay_context **slot, const stream_entry *stream, int anchor_point,
                          int position_type, float x, float y, int width, int height, int z_index,
                          int visible, int colorspace, GError **error)
{
    g_return_val_if_fail(slot != nullptr && stream != nullptr, 0);

    qvoverlay_backend_adjust_overlay_size(&width, &height);
    if (position_type != QVOVERLAY_POSITION_SOURCE) {
        x = clamp_unit(x);
        y = clamp_unit(y);
    }

    overlay_context *old = *slot;
    if (old != nullptr) {
        if (old->width == width && old->height == height) {
            if (old->x == x && old->y == y && old->z_index == z_index &&
                old->position_type == position_type && old->anchor_point == anchor_point)
                return 0;
            if (update_in_place(old, anchor_point, position_type, x, y, z_index))
                return 0;
        }
        overlay_free_overlay_context(old);
        *slot = nullptr;
    }

    // Built here and handed over only when complete: every early return releases it.
    g_autoptr(overlay_context) ctx =
        new_context(stream, anchor_point, position_type, x, y, width, height, z_index, colorspace);
    ctx->factory_proxy =
        make_proxy(OVERLAY_BUS_NAME, OVERLAY_FACTORY_OBJECT_PATH, OVERLAY_FACTORY_INTERFACE, error);
    if (ctx->factory_proxy == nullptr || !ensure_graphics_proxy(error) ||
        !ensure_command_channel(error) || !create_at_service(ctx, error))
        return 0;
    if (!visible && !send_properties(ctx, single_property("Visible", "false"), error))
        return 0;
    if (!read_overlay_id(ctx->object_path, &ctx->service_overlay_id, error))
        return 0;
    ctx->get_buffer_command = g_strdup_printf(COMMAND_GET_BUFFER_TEMPLATE, ctx->service_overlay_id);
    ctx->device_fd = call_for_descriptor(GRAPHICS_METHOD_OPEN_CAMERA_DEVICE, error);
    if (ctx->device_fd < 0)
        return 0;

    *slot = g_steal_pointer(&ctx);
    return 1;
}

void overlay_get_buffer(overlay_context *ctx, GError **error)
{
    g_return_if_fail(ctx != nullptr && ctx->get_buffer_command != nullptr);

    g_autofree char *reply = socket_send(ctx->get_buffer_command, "get buffer handle", error);
    if (reply == nullptr)
        return;
    const reply_meaning &meaning = meaning_of(reply);
    if (meaning.refused) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY,
                    "Failed to get buffer handle: %s", meaning.service_error.c_str());
        return;
    }
    if (!meaning.has_handle) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY,
                    "Failed to get buffer handle: %s", meaning.problem);
        return;
    }
    const int32_t handle = meaning.handle;

    if (handle == ctx->buffer_handle && ctx->mapping != nullptr)
        return;

    park_current_mapping(ctx);
    ctx->buffer_handle = handle;
    void *mapping = take_spare_mapping(ctx, handle);
    if (mapping == nullptr) {
        if (!buffer_in_device(ctx, handle, error)) {
            ctx->buffer_handle = -1;
            return;
        }
        mapping = mmap(nullptr, static_cast<size_t>(ctx->buffer_length), PROT_READ | PROT_WRITE,
                       MAP_SHARED, ctx->device_fd, static_cast<off_t>(handle));
        if (mapping == MAP_FAILED) {
            int saved = errno;
            ctx->buffer_handle = -1;
            g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE,
                        "Failed to mmap the overlay buffer: %d", saved);
            return;
        }
    }
    ctx->mapping = mapping;
    g_free(ctx->submit_buffer_command);
    ctx->submit_buffer_command = g_strdup_printf(COMMAND_SUBMIT_BUFFER_TEMPLATE,
                                                 ctx->service_overlay_id, ctx->buffer_handle);
}

cairo_t *overlay_pre_render(overlay_context *ctx, GError **error, double scale)
{
    return qvoverlay_backend_pre_render(ctx, error, scale);
}

void overlay_post_render(overlay_context *ctx, GError **error)
{
    (void)error;
    if (ctx == nullptr)
        return;
    qvoverlay_backend_post_render(ctx, ctx->mapping);
}

int overlay_submit_buffer(overlay_context *ctx, GError **error)
{
    g_return_val_if_fail(ctx != nullptr && ctx->submit_buffer_command != nullptr, 0);

    g_autofree char *reply = socket_send(ctx->submit_buffer_command, "submit the buffer", error);
    if (reply == nullptr)
        return 0;
    const reply_meaning &meaning = meaning_of(reply);
    if (meaning.refused) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY,
                    "Failed to submit the buffer, error in dbus: %s",
                    meaning.service_error.c_str());
        return 0;
    }
    return 1;
}

void overlay_set_property(overlay_context *ctx, GVariant *properties, GError **error)
{
    if (properties == nullptr)
        return;
    if (ctx == nullptr || ctx->object_path == nullptr) {
        // Taken over on every path, so a floating value never leaks.
        g_variant_unref(g_variant_ref_sink(properties));
        return;
    }
    send_properties(ctx, properties, error);
}

void overlay_update_zindex(overlay_context *ctx, int z_index, GError **error)
{
    if (ctx == nullptr || ctx->z_index == z_index)
        return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    add_int(&builder, "ZIndex", z_index);
    overlay_set_property(ctx, g_variant_new("(a{ss})", &builder), error);
}

void overlay_free_overlay_context(overlay_context *ctx)
{
    if (ctx == nullptr)
        return;

    unmap(ctx);
    if (ctx->device_fd >= 0) {
        close(ctx->device_fd);
        ctx->device_fd = -1;
    }

    if (ctx->object_path != nullptr) {
        // Failures are the service's to clean up; the release goes on regardless.
        if (ctx->factory_proxy == nullptr)
            ctx->factory_proxy = make_proxy(OVERLAY_BUS_NAME, OVERLAY_FACTORY_OBJECT_PATH,
                                            OVERLAY_FACTORY_INTERFACE, nullptr);
        if (ctx->factory_proxy != nullptr) {
            GVariant *reply =
                g_dbus_proxy_call_sync(ctx->factory_proxy, OVERLAY_FACTORY_METHOD_REMOVE,
                                       g_variant_new("(o)", ctx->object_path),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr)
                g_variant_unref(reply);
        }
    }

    g_clear_object(&ctx->factory_proxy);
    g_free(ctx->object_path);
    g_free(ctx->submit_buffer_command);
    g_free(ctx->get_buffer_command);
    qvoverlay_backend_cleanup(ctx->backend);
    g_free(ctx);

    // The next setup makes the proxy again; other contexts reach it only through setup.
    g_clear_object(&graphics_proxy);
}

void overlay_cleanup(void)
{
    g_clear_object(&graphics_proxy);
    drop_command_channel();
}
