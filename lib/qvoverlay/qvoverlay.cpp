#include "qvoverlay.h"

#include "factory.h"
#include "overlay.h"
#include "overlay_iface.h"
#include "settings.h"
#include "stream.h"
#include "stream_resolution.h"

#include <gio/gio.h>
#include <syslog.h>

// No lock on this state: the application calls in from the thread that ran qvoverlay_init,
// and the name watch delivers there too.
namespace
{

// First wait and longest wait between tries after a failed pass or a failed return of the
// service. Each failed try doubles the wait.
constexpr guint RETRY_FIRST_MS = 500;
constexpr guint RETRY_LAST_MS = 30000;

// The graphics service is usable. Set from load on, so the first appearance after
// qvoverlay_init (which sets it as well) is recognised as no news.
int overlayd_available = 1;
unsigned int overlayd_watcher_id = 0;
// The service has appeared but could not be set up yet; the retry timer tries again.
bool appearance_pending = false;
// One timer at a time tries again what failed; 0 when none waits. Its wait in ms, 0 before
// the first failed try since the last success.
guint retry_source = 0;
guint retry_delay_ms = 0;
// Our reference to the process's shared system bus connection, kept so the setting below
// stays on it.
GDBusConnection *system_bus = nullptr;

gboolean on_retry(gpointer);

// Asks for another try after a failure, unless one is waiting already: a steady failure
// costs one try and one log line per back-off step, however often it is met in between.
void retry_later(const char *what, const GError *error)
{
    if (retry_source != 0)
        return;
    retry_delay_ms = retry_delay_ms == 0 ? RETRY_FIRST_MS : MIN(retry_delay_ms * 2, RETRY_LAST_MS);
    syslog(LOG_WARNING, "%s(): %s: %s; trying again in %u ms", "retry_later", what,
           error != nullptr ? error->message : "unknown error", retry_delay_ms);
    retry_source = g_timeout_add(retry_delay_ms, on_retry, nullptr);
}

void retry_cancel(void)
{
    if (retry_source != 0)
        g_source_remove(retry_source);
    retry_source = 0;
    retry_delay_ms = 0;
}

// Sets the library up on a service that has appeared: streams and their overlays. Only a
// failed set-up or listing keeps the service unavailable; an overlay that could not be drawn
// in this pass is retried on the timer like any failed redraw.
void service_appear(void)
{
    g_autoptr(GError) local = nullptr;
    stream_init(&local);
    if (local != nullptr) {
        appearance_pending = true;
        retry_later("Failed to initialize streams", local);
        return;
    }
    g_autoptr(GError) draw_error = nullptr;
    stream_list_streams_split(&local, &draw_error);
    if (local != nullptr) {
        appearance_pending = true;
        retry_later("Failed to list streams", local);
        return;
    }
    appearance_pending = false;
    overlayd_available = 1;
    if (draw_error != nullptr)
        retry_later("Failed to draw overlays", draw_error);
    else
        retry_delay_ms = 0;
}

gboolean on_retry(gpointer)
{
    retry_source = 0;
    if (appearance_pending) {
        service_appear();
    } else if (overlayd_available) {
        g_autoptr(GError) error = nullptr;
        stream_redraw_all(&error);
        if (error != nullptr)
            retry_later("Failed to redraw", error);
        else
            retry_delay_ms = 0;
    }
    return G_SOURCE_REMOVE;
}

// Truncation toward zero, as a message shows a pixel position; NaN and values beyond the int
// range (undefined to convert) become 0 and the limits.
int truncate_to_int(float value)
{
    if (value != value)
        return 0;
    if (value >= 2147483648.0f)
        return G_MAXINT;
    if (value < -2147483648.0f)
        return G_MININT;
    return (int)value;
}

bool position_valid(int position_type, float x, float y, GError **error)
{
    if (position_type == QVOVERLAY_POSITION_RELATIVE &&
        (x < -1.0f || x > 1.0f || y < -1.0f || y > 1.0f)) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_ARGUMENT, "Invalid position x=%f y=%f",
                    (double)x, (double)y);
        return false;
    }
    if (position_type == QVOVERLAY_POSITION_SOURCE && (x < 0.0f || y < 0.0f)) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_ARGUMENT, "Invalid position x=%d y=%d",
                    truncate_to_int(x), truncate_to_int(y));
        return false;
    }
    return true;
}

bool size_valid(int width, int height, GError **error)
{
    if (width < 0 || height < 0) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_ARGUMENT,
                    "Invalid size width=%d height=%d", width, height);
        return false;
    }
    return true;
}

bool service_available(GError **error)
{
    if (!overlayd_available) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_NO_SERVICE,
                    "Overlay service is not available");
        return false;
    }
    return true;
}

factory_overlay *existing_overlay(int id, GError **error)
{
    factory_overlay *overlay = factory_get_overlay(id);
    if (overlay == nullptr)
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_ARGUMENT,
                    "No overlay exists with the id: %d", id);
    return overlay;
}

void on_name_appeared(GDBusConnection *, const gchar *name, const gchar *, gpointer)
{
    if (overlayd_available)
        return;
    syslog(LOG_WARNING, "%s(): %s appeared", "on_name_appeared", name);
    // A try already waiting would only repeat what starts now.
    retry_cancel();
    service_appear();
}

void on_name_vanished(GDBusConnection *, const gchar *name, gpointer)
{
    syslog(LOG_WARNING, "%s(): %s vanished", "on_name_vanished", name);
    overlayd_available = 0;
    appearance_pending = false;
    retry_cancel();
    // The registry and the callbacks stay: the next appearance recreates every overlay.
    stream_cleanup();
    overlay_cleanup();
}

} // namespace

void qvoverlay_init(qvoverlay_settings *settings, GError **error)
{
    if (settings == nullptr || settings->render_callback == nullptr) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_ARGUMENT,
                    "Render callback must be provided");
        return;
    }

    GError *local = nullptr;
    stream_init(&local);
    if (local != nullptr) {
        g_propagate_error(error, local);
        stream_cleanup();
        return;
    }
    // A library must not end its process: by default GLib raises SIGTERM when the shared
    // system bus connection closes. Losing the bus reads as the service vanishing here; the
    // application decides what losing the bus means for it.
    if (system_bus == nullptr) {
        system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        if (system_bus != nullptr)
            g_dbus_connection_set_exit_on_close(system_bus, FALSE);
    }
    settings_set(settings);
    factory_init();
    // Nothing is registered yet, so the pass ending the listing draws nothing; without
    // streams the library still runs and picks them up from the service's signals.
    stream_list_streams(nullptr);
    overlayd_available = 1;
    // No auto-start: the service is the platform's to start.
    overlayd_watcher_id =
        g_bus_watch_name(G_BUS_TYPE_SYSTEM, GRAPHICS_BUS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         on_name_appeared, on_name_vanished, nullptr, nullptr);
}

void qvoverlay_cleanup(void)
{
    if (overlayd_watcher_id != 0) {
        g_bus_unwatch_name(overlayd_watcher_id);
        overlayd_watcher_id = 0;
    }
    retry_cancel();
    appearance_pending = false;
    stream_cleanup();
    overlay_cleanup();
    factory_cleanup();
    g_clear_object(&system_bus);
}

void qvoverlay_init_overlay_data(qvoverlay_overlay_data *data)
{
    if (data == nullptr)
        return;
    data->anchor_point = QVOVERLAY_ANCHOR_TOPLEFT;
    data->position_type = QVOVERLAY_POSITION_RELATIVE;
    data->x = 0.0f;
    data->y = 0.0f;
    data->width = 256;
    data->height = 256;
    data->z_index = 0;
    data->colorspace = QVOVERLAY_COLORSPACE_ARGB32;
    data->scale_to_stream = 1;
}

int qvoverlay_create_overlay(qvoverlay_overlay_data *data, GError **error)
{
    g_return_val_if_fail(data != nullptr, -1);
    if (!service_available(error) ||
        !position_valid(data->position_type, data->x, data->y, error) ||
        !size_valid(data->width, data->height, error))
        return -1;
    int id = factory_create_overlay(data);
    qvoverlay_redraw(error);
    return id;
}

void qvoverlay_destroy_overlay(int id, GError **error)
{
    factory_destroy_overlay(id);
    // The pruning step of this pass removes the overlay from every stream.
    qvoverlay_redraw(error);
}

void qvoverlay_set_overlay_position(int id, int position_type, float x, float y, GError **error)
{
    factory_overlay *overlay = existing_overlay(id, error);
    if (overlay == nullptr || !position_valid(position_type, x, y, error))
        return;
    overlay->position_type = position_type;
    overlay->x = x;
    overlay->y = y;
}

void qvoverlay_set_overlay_size(int id, int width, int height, GError **error)
{
    factory_overlay *overlay = existing_overlay(id, error);
    if (overlay == nullptr || !size_valid(width, height, error))
        return;
    overlay->width = width;
    overlay->height = height;
}

void qvoverlay_redraw(GError **error)
{
    if (!service_available(error))
        return;
    GError *local = nullptr;
    stream_redraw_all(&local);
    if (local == nullptr) {
        retry_cancel(); // everything is drawn
        return;
    }
    retry_later("Failed to redraw", local);
    g_propagate_error(error, local);
}

void qvoverlay_redraw_later(const GError *error)
{
    if (overlayd_available && !appearance_pending)
        retry_later("Failed to redraw", error);
}

void qvoverlay_reload_streams(GError **error)
{
    stream_remove_all();
    stream_list_streams(error);
}

int qvoverlay_get_max_resolution_width(int camera, GError **error)
{
    return stream_get_max_resolution_width(camera, error);
}

int qvoverlay_get_max_resolution_height(int camera, GError **error)
{
    return stream_get_max_resolution_height(camera, error);
}
