// The library answers from the simulated head in camera-sim, which serves the query interface
// below on the system bus. Calls are synchronous on a private connection of the library's own,
// so closing it at cleanup leaves the process's shared bus connection alone.
#include "ptzvane.h"

#include <gio/gio.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr const char *HEAD_BUS_NAME = "org.vistabar.CameraSim";
constexpr const char *HEAD_OBJECT_PATH = "/org/vistabar/CameraSim";
constexpr const char *HEAD_QUERY_INTERFACE = "org.vistabar.CameraSim1.PtzQuery";
constexpr int QUERY_TIMEOUT_MS = 2000;

GDBusConnection *connection = nullptr; // owned; null while not initialised

ptzvane_error *make_error(int32_t domain, int32_t code, const char *format, ...)
    G_GNUC_PRINTF(3, 4);

ptzvane_error *make_error(int32_t domain, int32_t code, const char *format, ...)
{
    auto *error = static_cast<ptzvane_error *>(calloc(1, sizeof(ptzvane_error)));
    if (!error)
        return nullptr;
    va_list args;
    va_start(args, format);
    char *message = nullptr;
    if (vasprintf(&message, format, args) < 0)
        message = nullptr;
    va_end(args);
    error->domain = domain;
    error->code = code;
    error->message = message ? message : strdup("out of memory");
    return error;
}

void set_error(ptzvane_error **out, ptzvane_error *error)
{
    if (out)
        *out = error;
    else
        ptzvane_error_free(error);
}

// Runs one query on the head; on failure fills `out_error` and returns null.
GVariant *query(const char *method, const char *reply_type, ptzvane_error **out_error)
{
    if (!connection) {
        set_error(out_error,
                  make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 1, "ptzvane is not initialised"));
        return nullptr;
    }
    g_autoptr(GError) gerror = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        connection, HEAD_BUS_NAME, HEAD_OBJECT_PATH, HEAD_QUERY_INTERFACE, method, nullptr,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, QUERY_TIMEOUT_MS, nullptr,
        &gerror);
    if (!reply) {
        g_dbus_error_strip_remote_error(gerror);
        set_error(out_error,
                  make_error(PTZVANE_ERROR_DOMAIN_HEAD, gerror->code, "%s", gerror->message));
    }
    return reply;
}

bool check_channel(int channel, ptzvane_error **out_error)
{
    if (channel == 1)
        return true;
    set_error(out_error,
              make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 2, "No such video channel %d", channel));
    return false;
}

} // namespace

int ptzvane_init(GMainContext *)
{
    if (connection)
        return 1;
    g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!address)
        return 0;
    g_autoptr(GError) error = nullptr;
    GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) {
        g_debug("ptzvane: cannot connect to the system bus: %s", error->message);
        return 0;
    }
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    connection = conn;
    return 1;
}

int ptzvane_query_presets(int channel, const char *app_name, int request_id, int version,
                          char ***presets, uint16_t *count, ptzvane_error **error)
{
    g_debug("ptzvane: preset query %d from %s", request_id, app_name ? app_name : "(none)");
    if (!presets || !count || version != 1) {
        set_error(error, make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 3, "Invalid arguments"));
        return 0;
    }
    if (!check_channel(channel, error))
        return 0;
    g_autoptr(GVariant) reply = query("GetPresetStrings", "(as)", error);
    if (!reply)
        return 0;
    g_autoptr(GVariant) strings = g_variant_get_child_value(reply, 0);
    gsize n = g_variant_n_children(strings);
    if (n > G_MAXUINT16) {
        set_error(error, make_error(PTZVANE_ERROR_DOMAIN_HEAD, 4,
                                    "Too many presets (%" G_GSIZE_FORMAT ")", n));
        return 0;
    }
    // One extra slot so an empty list is still a valid, freeable array.
    auto **list = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (!list) {
        set_error(error, make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 5, "Out of memory"));
        return 0;
    }
    for (gsize i = 0; i < n; ++i) {
        const char *s = nullptr;
        g_variant_get_child(strings, i, "&s", &s);
        list[i] = strdup(s);
        if (!list[i]) {
            for (gsize k = 0; k < i; ++k)
                free(list[k]);
            free(list);
            set_error(error, make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 5, "Out of memory"));
            return 0;
        }
    }
    *presets = list;
    *count = uint16_t(n);
    return 1;
}

int ptzvane_get_ptz_status(int channel, ptzvane_status **status, ptzvane_error **error)
{
    if (!status) {
        set_error(error, make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 3, "Invalid arguments"));
        return 0;
    }
    if (!check_channel(channel, error))
        return 0;
    g_autoptr(GVariant) reply = query("GetStatus", "(dddddb)", error);
    if (!reply)
        return 0;
    double pan, pan_speed, tilt, tilt_speed, fov;
    gboolean moving;
    g_variant_get(reply, "(dddddb)", &pan, &pan_speed, &tilt, &tilt_speed, &fov, &moving);
    auto *record = static_cast<ptzvane_status *>(calloc(1, sizeof(ptzvane_status)));
    if (!record) {
        set_error(error, make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 5, "Out of memory"));
        return 0;
    }
    // The head's widest field of view; zoom is reported against it.
    constexpr double WIDEST_FOV = 120.0;
    record->pan = float(pan);
    record->pan_speed = float(pan_speed);
    record->tilt = float(tilt);
    record->tilt_speed = float(tilt_speed);
    record->zoom = fov > 0.0 ? float(WIDEST_FOV / fov) : 1.0f;
    record->focus = 1.0f;
    record->iris = 1.0f;
    record->fov = float(fov);
    record->moving = moving ? 1 : 0;
    *status = record;
    return 1;
}

void ptzvane_cleanup(void)
{
    if (!connection)
        return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_clear_object(&connection);
}

void ptzvane_error_free(ptzvane_error *error)
{
    if (!error)
        return;
    free(error->message);
    free(error);
}
