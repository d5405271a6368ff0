#include "stream.h"

#include "overlay.h"
#include "overlay_iface.h"
#include "renderer.h"
#include "settings.h"
#include "stream_resolution.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

namespace
{

GMutex streams_mutex; // static storage: needs no g_mutex_init

// Guarded by streams_mutex: stream id (GINT_TO_POINTER) -> stream_entry, owned, value-destroy
// stream_free. Null before stream_init and after stream_cleanup.
GHashTable *streams = nullptr;
// Guarded by streams_mutex: stream id (GINT_TO_POINTER) -> the object path that announced
// it (owned). A removal names a path, and a path need not end in the stream's number.
GHashTable *stream_paths = nullptr;
// Object manager of the streams; made by the first listing, owned. Its "g-signal" arrives in
// the main context that was thread-default when it was made.
GDBusProxy *streams_proxy = nullptr;

class StreamsLock
{
  public:
    StreamsLock() { g_mutex_lock(&streams_mutex); }
    ~StreamsLock() { g_mutex_unlock(&streams_mutex); }
    StreamsLock(const StreamsLock &) = delete;
    StreamsLock &operator=(const StreamsLock &) = delete;
};

struct type_name {
    const char *text;
    int code;
};

const type_name STREAM_TYPE_NAMES[] = {
    {"jpeg", STREAM_TYPE_JPEG},   {"h264", STREAM_TYPE_H264}, {"h265", STREAM_TYPE_H265},
    {"ycbcr", STREAM_TYPE_YCBCR}, {"vout", STREAM_TYPE_VOUT}, {"other", STREAM_TYPE_OTHER},
};

void read_resolution(const char *text, stream_entry *entry)
{
    g_auto(GStrv) pieces = g_strsplit(text, "x", 2);
    if (g_strv_length(pieces) != 2) {
        syslog(LOG_ERR, "%s(): Failed to parse: %s", "get_stream_values", text);
        return;
    }
    entry->width = (int)g_ascii_strtoll(pieces[0], nullptr, 10);
    entry->height = (int)g_ascii_strtoll(pieces[1], nullptr, 10);
}

void read_camera(const char *text, stream_entry *entry)
{
    if (strcmp(text, "quad") == 0) {
        entry->camera = 0;
        return;
    }
    char *end = nullptr;
    long camera = strtol(text, &end, 10);
    if (end != text)
        entry->camera = (int)camera;
}

void read_type(const char *text, stream_entry *entry)
{
    for (const type_name &name : STREAM_TYPE_NAMES) {
        if (strcmp(text, name.text) == 0) {
            entry->type = name.code;
            return;
        }
    }
}

// A value of an unexpected type counts as absent: the stream then fails the validity test
// instead of the library reading garbage.
void read_property(const char *key, GVariant *value, stream_entry *entry)
{
    bool is_int = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32);
    bool is_string = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING);
    if (strcmp(key, "Stream") == 0) {
        if (is_int)
            entry->id = g_variant_get_int32(value);
    } else if (strcmp(key, "Resolution") == 0) {
        if (is_string)
            read_resolution(g_variant_get_string(value, nullptr), entry);
    } else if (strcmp(key, "Rotation") == 0) {
        if (is_int)
            entry->rotation = g_variant_get_int32(value);
    } else if (strcmp(key, "MirrorEnabled") == 0) {
        if (is_int)
            entry->mirrored = g_variant_get_int32(value);
    } else if (strcmp(key, "Q5ARGBSwap") == 0) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            entry->swap_pixels = g_variant_get_boolean(value) ? 1 : 0;
    } else if (strcmp(key, "Camera") == 0) {
        if (is_string)
            read_camera(g_variant_get_string(value, nullptr), entry);
    } else if (strcmp(key, "Type") == 0) {
        if (is_string)
            read_type(g_variant_get_string(value, nullptr), entry);
    } else {
        syslog(LOG_WARNING, "%s(): Unknown key: %s", "get_stream_values", key);
    }
}

// Tracks a stream under its id, remembering the object path that announced it.
void track_stream(stream_entry *entry, const char *path)
{
    g_hash_table_insert(stream_paths, GINT_TO_POINTER(entry->id), g_strdup(path));
    g_hash_table_insert(streams, GINT_TO_POINTER(entry->id), entry);
}

// Drops the streams that `path` announced; a path that announced nothing (or whose stream
// was announced again elsewhere since) takes nothing away.
void remove_stream_of_path(const char *path)
{
    GHashTableIter iter;
    gpointer id;
    gpointer announced;
    g_hash_table_iter_init(&iter, stream_paths);
    while (g_hash_table_iter_next(&iter, &id, &announced)) {
        if (strcmp(static_cast<const char *>(announced), path) == 0) {
            g_hash_table_iter_remove(&iter);
            g_hash_table_remove(streams, id);
        }
    }
}

// Refills the stream table from the service; false, with the table as it was, when the
// service could not be asked. The caller holds streams_mutex.
bool list_streams_locked(GError **error)
{
    // Without a table the service is gone (or the library not running): a listing now would
    // have nowhere to put its streams, and a proxy made now would outlive the table.
    if (streams == nullptr) {
        g_set_error(error, qvoverlay_error_quark(), QVOVERLAY_ERROR_NO_SERVICE,
                    "Overlay service is not available");
        return false;
    }

    if (streams_proxy == nullptr) {
        GDBusProxy *proxy = g_dbus_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, GRAPHICS_BUS_NAME,
            STREAMS_OBJECT_PATH, OBJECT_MANAGER_INTERFACE, nullptr, error);
        if (proxy == nullptr)
            return false;
        g_signal_connect(proxy, "g-signal", G_CALLBACK(on_streams_changed), nullptr);
        streams_proxy = proxy;
    }

    g_autoptr(GVariant) reply =
        g_dbus_proxy_call_sync(streams_proxy, OBJECT_MANAGER_METHOD_GET_MANAGED_OBJECTS, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr)
        return false;
    // A reply of another shape is as useless as none, and reading it as the expected one
    // would abort.
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) {
        g_set_error(error, qvoverlay_error_quark(), QVOVERLAY_ERROR_REPLY,
                    "No result returned when getting list of streams");
        return false;
    }

    g_hash_table_remove_all(streams);
    g_hash_table_remove_all(stream_paths);

    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    GVariant *object = nullptr;
    g_variant_iter_init(&iter, objects);
    while ((object = g_variant_iter_next_value(&iter)) != nullptr) {
        stream_entry *entry = get_stream_values(object);
        if (entry != nullptr) {
            const char *path = nullptr;
            g_variant_get_child(object, 0, "&o", &path);
            track_stream(entry, path);
        }
        g_variant_unref(object);
    }
    return true;
}

} // namespace

void on_streams_changed(GDBusProxy *, const gchar *, const gchar *signal_name, GVariant *parameters,
                        gpointer)
{
    StreamsLock lock;
    if (streams == nullptr)
        return;
    g_autoptr(GError) local = nullptr;

    if (strcmp(signal_name, OBJECT_MANAGER_SIGNAL_INTERFACES_ADDED) == 0) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})")))
            return;
        stream_entry *entry = get_stream_values(parameters);
        if (entry == nullptr)
            return;
        const char *path = nullptr;
        g_variant_get_child(parameters, 0, "&o", &path);
        track_stream(entry, path);
        renderer_redraw_stream(entry, &local);
    } else if (strcmp(signal_name, OBJECT_MANAGER_SIGNAL_INTERFACES_REMOVED) == 0) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)")))
            return;
        const char *path = nullptr;
        g_variant_get_child(parameters, 0, "&o", &path);
        remove_stream_of_path(path);
    } else {
        stream_list_streams_locked(nullptr);
        renderer_redraw_streams(streams, &local);
    }

    if (local != nullptr) {
        // Errors of the render pass itself carry no remote name; their message says more.
        g_autofree char *remote = g_dbus_error_get_remote_error(local);
        syslog(LOG_ERR, "%s(): Failed to redraw streams: %s", "on_streams_changed",
               remote != nullptr ? remote : local->message);
        qvoverlay_redraw_later(local);
    }
}

stream_entry *get_stream_values(GVariant *object_entry)
{
    if (g_variant_n_children(object_entry) < 2)
        return nullptr;
    g_autoptr(GVariant) interfaces = g_variant_get_child_value(object_entry, 1);
    // An object without interfaces would make the first-element lookup abort.
    if (!g_variant_is_of_type(interfaces, G_VARIANT_TYPE("a{sa{sv}}")) ||
        g_variant_n_children(interfaces) == 0)
        return nullptr;
    g_autoptr(GVariant) first = g_variant_get_child_value(interfaces, 0);
    g_autoptr(GVariant) properties = g_variant_get_child_value(first, 1);

    stream_entry values = {};
    values.id = -1;
    values.camera = -1;
    values.width = -1;
    values.height = -1;
    values.rotation = -1;

    GVariantIter iter;
    const char *key = nullptr;
    GVariant *value = nullptr;
    g_variant_iter_init(&iter, properties);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        read_property(key, value, &values);
        g_variant_unref(value);
    }

    if (values.id == -1 || values.camera == -1 || values.width == -1 || values.height == -1 ||
        values.rotation == -1 || values.type == STREAM_TYPE_YCBCR)
        return nullptr;

    const qvoverlay_settings *settings = settings_get();
    if (settings->select_callback != nullptr &&
        !settings->select_callback(values.camera, values.width, values.height, values.rotation,
                                   values.mirrored))
        return nullptr;

    // Warm the cache so the render pass can scale without a bus call; a failure is retried
    // when the size is next needed.
    int resolution[2];
    get_max_resolution(values.camera, resolution, nullptr);

    stream_entry *entry = g_new(stream_entry, 1);
    *entry = values;
    entry->overlay_contexts = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                                    (GDestroyNotify)overlay_free_overlay_context);
    return entry;
}

void stream_free(stream_entry *entry)
{
    if (entry == nullptr)
        return;
    g_clear_pointer(&entry->overlay_contexts, g_hash_table_destroy);
    g_free(entry);
}

void stream_init(GError **error)
{
    {
        StreamsLock lock;
        if (streams == nullptr)
            streams = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                            (GDestroyNotify)stream_free);
        if (stream_paths == nullptr)
            stream_paths = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    }
    stream_resolution_cache_create();

    int resolution[2];
    get_max_resolution(1, resolution, error);
}

void stream_cleanup(void)
{
    if (streams_proxy != nullptr) {
        g_signal_handlers_disconnect_by_func(streams_proxy, (gpointer)on_streams_changed, nullptr);
        g_clear_object(&streams_proxy);
    }
    {
        StreamsLock lock;
        g_clear_pointer(&streams, g_hash_table_destroy);
        g_clear_pointer(&stream_paths, g_hash_table_destroy);
    }
    stream_resolution_cache_destroy();
}

void stream_remove_all(void)
{
    StreamsLock lock;
    if (streams != nullptr)
        g_hash_table_remove_all(streams);
    if (stream_paths != nullptr)
        g_hash_table_remove_all(stream_paths);
}

void stream_list_streams(GError **error)
{
    StreamsLock lock;
    stream_list_streams_locked(error);
}

void stream_list_streams_locked(GError **error)
{
    if (list_streams_locked(error))
        renderer_redraw_streams(streams, error);
}

void stream_list_streams_split(GError **list_error, GError **draw_error)
{
    StreamsLock lock;
    if (list_streams_locked(list_error))
        renderer_redraw_streams(streams, draw_error);
}

void stream_redraw_all(GError **error)
{
    StreamsLock lock;
    renderer_redraw_all(streams, error);
}
