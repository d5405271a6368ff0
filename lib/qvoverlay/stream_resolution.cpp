/*
 * Finds the source size of a camera and, from it, the scale of a stream. Queries go through
 * get_max_resolution, which tries the cache, asks the service over the system bus on a miss, then
 * parses and stores the answer. The lock is dropped between lookup and store, so two callers can
 * miss together and both ask; the later store replaces the earlier. A stored size is not refreshed
 * until the cache is destroyed.
 */
#include "stream_resolution.h"

#include "overlay_iface.h"

#include <errno.h>
#include <limits.h>

namespace
{

// Both numbers are positive in a cached entry, because parse_resolution refuses anything else
// before the store.
struct resolution {
    int width;
    int height;
};

// Statically allocated, needs no initialisation. Guards max_resolution_cache; never held
// across a bus call.
GMutex resolution_mutex;
// GINT_TO_POINTER(camera) -> resolution (g_free'd by the table). Filled only by successful
// queries; null before the stream set-up and after its cleanup.
GHashTable *max_resolution_cache;

} // namespace

// Reads "<width>x<height>" the way "%dx%d" would, but refuses numbers beyond int and sizes
// that are not positive: a zero source size would make every stream scale infinite.
bool parse_resolution(const char *text, int *width, int *height)
{
    char *end = nullptr;
    // A successful conversion leaves errno alone, so a stale value would make a good number look
    // out of range.
    errno = 0;
    long long w = g_ascii_strtoll(text, &end, 10);
    if (end == text || errno != 0 || *end != 'x')
        return false;
    const char *second = end + 1;
    while (g_ascii_isspace(*second))
        second++;
    long long h = g_ascii_strtoll(second, &end, 10);
    if (end == second || errno != 0)
        return false;
    // Catches what still fits a long long: "3000000000x1080" converts without a range error but
    // exceeds INT_MAX. Text after the second number is ignored, so "1920x1080 px" passes.
    if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX)
        return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

void stream_resolution_cache_create(void)
{
    g_autoptr(GMutexLocker) lock G_GNUC_UNUSED = g_mutex_locker_new(&resolution_mutex);
    if (max_resolution_cache == nullptr)
        max_resolution_cache =
            g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
}

void stream_resolution_cache_destroy(void)
{
    g_autoptr(GMutexLocker) lock G_GNUC_UNUSED = g_mutex_locker_new(&resolution_mutex);
    // Also nulls the pointer, which turns later lookups into misses and a second run into a no-op.
    g_clear_pointer(&max_resolution_cache, g_hash_table_destroy);
}

void get_max_resolution(int camera, int out[2], GError **error)
{
    g_return_if_fail(out != nullptr);
    {
        g_autoptr(GMutexLocker) lock G_GNUC_UNUSED = g_mutex_locker_new(&resolution_mutex);
        if (max_resolution_cache != nullptr) {
            auto *cached = static_cast<resolution *>(
                g_hash_table_lookup(max_resolution_cache, GINT_TO_POINTER(camera)));
            if (cached != nullptr) {
                // Copied out under the lock, since a replace or the cleanup may free the entry
                // once it is released.
                out[0] = cached->width;
                out[1] = cached->height;
                return;
            }
        }
    }

    g_autoptr(GVariant) reply = nullptr;
    {
        g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, GRAPHICS_BUS_NAME,
            GRAPHICS_OBJECT_PATH, GRAPHICS_INTERFACE, nullptr, error);
        if (proxy == nullptr)
            return;
        reply = g_dbus_proxy_call_sync(proxy, GRAPHICS_METHOD_GET_SOURCE_RESOLUTION,
                                       g_variant_new("(i)", camera), G_DBUS_CALL_FLAGS_NONE, -1,
                                       nullptr, error);
    }
    if (reply == nullptr)
        return;

    const char *text = "";
    // The text is borrowed from the reply, which must therefore outlive the parsing and the error
    // message.
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)")))
        g_variant_get(reply, "(&s)", &text);
    int width = 0;
    int height = 0;
    if (!parse_resolution(text, &width, &height)) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY,
                    "Could not parse the source resolution: \"%s\"", text);
        return;
    }
    out[0] = width;
    out[1] = height;

    g_autoptr(GMutexLocker) lock G_GNUC_UNUSED = g_mutex_locker_new(&resolution_mutex);
    // Tested again because the cleanup may have run during the bus call; the caller still gets its
    // size, only uncached.
    if (max_resolution_cache != nullptr) {
        resolution *entry = g_new(resolution, 1);
        entry->width = width;
        entry->height = height;
        g_hash_table_replace(max_resolution_cache, GINT_TO_POINTER(camera), entry);
    }
}

double stream_get_scale(const stream_entry *stream, GError **error)
{
    g_return_val_if_fail(stream != nullptr, 1.0);
    int source[2] = {0, 0};
    // A local error reveals the failure even when the caller passed null for its own.
    GError *local = nullptr;
    get_max_resolution(stream->camera, source, &local);
    if (local != nullptr) {
        g_propagate_error(error, local);
        return 1.0;
    }
    // A 960x720 stream of a 1920x1080 source gives 0.5 and about 0.67, so 0.67 is returned.
    double by_width = static_cast<double>(stream->width) / source[0];
    double by_height = static_cast<double>(stream->height) / source[1];
    return by_width > by_height ? by_width : by_height;
}

int stream_get_max_resolution_width(int camera, GError **error)
{
    int source[2] = {-1, -1};
    GError *local = nullptr;
    get_max_resolution(camera, source, &local);
    if (local != nullptr) {
        g_propagate_error(error, local);
        return -1;
    }
    return source[0];
}

int stream_get_max_resolution_height(int camera, GError **error)
{
    int source[2] = {-1, -1};
    GError *local = nullptr;
    // After a successful width query for the same camera this is answered from the cache, while
    // the table exists.
    get_max_resolution(camera, source, &local);
    if (local != nullptr) {
        g_propagate_error(error, local);
        return -1;
    }
    return source[1];
}
