// The library answers from the simulated head in camera-sim, which serves the query interface
// below on the system bus. Calls are synchronous on a private connection of the library's own,
// so closing it at cleanup leaves the process's other bus connections alone. sd-bus waits for
// the reply in the calling thread: a query every 16 ms while the head moves costs one send and
// one receive, with no helper thread to wake and no main context made for each wait.
#include "ptzvane.h"

#include "autoptr-sdbus.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

namespace
{

constexpr const char *HEAD_BUS_NAME = "org.vistabar.CameraSim";
constexpr const char *HEAD_OBJECT_PATH = "/org/vistabar/CameraSim";
constexpr const char *HEAD_QUERY_INTERFACE = "org.vistabar.CameraSim1.PtzQuery";
constexpr uint64_t QUERY_TIMEOUT_US = 2000 * 1000;

sd_bus *connection = nullptr; // owned; null while not initialised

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
sd_bus_message *query(const char *method, const char *reply_type, ptzvane_error **out_error)
{
    if (!connection) {
        set_error(out_error,
                  make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 1, "ptzvane is not initialised"));
        return nullptr;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    g_autoptr(sd_bus_message) call = nullptr;
    int r = sd_bus_message_new_method_call(connection, &call, HEAD_BUS_NAME, HEAD_OBJECT_PATH,
                                           HEAD_QUERY_INTERFACE, method);
    if (r >= 0)
        r = sd_bus_message_set_auto_start(call, 0);
    if (r >= 0)
        r = sd_bus_call(connection, call, QUERY_TIMEOUT_US, &error, &reply);
    if (r >= 0 && !sd_bus_message_has_signature(reply, reply_type)) {
        sd_bus_error_setf(&error, SD_BUS_ERROR_INVALID_ARGS,
                          "Method %s returned type (%s), expected (%s)", method,
                          sd_bus_message_get_signature(reply, 1), reply_type);
        r = -EBADMSG;
    }
    if (r < 0) {
        set_error(out_error,
                  make_error(PTZVANE_ERROR_DOMAIN_HEAD, -r, "%s",
                             sd_bus_error_is_set(&error) ? error.message : strerror(-r)));
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return nullptr;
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
    g_autoptr(sd_bus) bus = nullptr;
    int r = sd_bus_open_system(&bus);
    // The greeting is awaited here, so a bus that is not there fails the set-up, not a query.
    const char *unique = nullptr;
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0) {
        g_debug("ptzvane: cannot connect to the system bus: %s", strerror(-r));
        return 0;
    }
    // Nothing here listens: the bus's greeting signals are read and dropped, not left queued.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    connection = static_cast<sd_bus *>(g_steal_pointer(&bus));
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
    g_autoptr(sd_bus_message) reply = query("GetPresetStrings", "as", error);
    if (!reply)
        return 0;
    // A null-ended array of strings from malloc, as the caller frees it. sd-bus gives no array
    // for an empty list; the caller still gets one of one slot.
    char **list = nullptr;
    int r = sd_bus_message_read_strv(reply, &list);
    if (r <= 0) {
        const int code = r < 0 ? -r : EBADMSG;
        set_error(error, make_error(PTZVANE_ERROR_DOMAIN_HEAD, code, "Unreadable preset list: %s",
                                    strerror(code)));
        return 0;
    }
    if (!list && !(list = static_cast<char **>(calloc(1, sizeof(char *))))) {
        set_error(error, make_error(PTZVANE_ERROR_DOMAIN_LIBRARY, 5, "Out of memory"));
        return 0;
    }
    size_t n = 0;
    while (list[n])
        n++;
    if (n > G_MAXUINT16) {
        for (size_t k = 0; k < n; ++k)
            free(list[k]);
        free(list);
        set_error(error, make_error(PTZVANE_ERROR_DOMAIN_HEAD, 4, "Too many presets (%zu)", n));
        return 0;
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
    g_autoptr(sd_bus_message) reply = query("GetStatus", "dddddb", error);
    if (!reply)
        return 0;
    double pan, pan_speed, tilt, tilt_speed, fov;
    int moving = 0;
    int r =
        sd_bus_message_read(reply, "dddddb", &pan, &pan_speed, &tilt, &tilt_speed, &fov, &moving);
    if (r < 0) {
        set_error(error,
                  make_error(PTZVANE_ERROR_DOMAIN_HEAD, -r, "Unreadable status: %s", strerror(-r)));
        return 0;
    }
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
    g_clear_pointer(&connection, sd_bus_flush_close_unref);
}

void ptzvane_error_free(ptzvane_error *error)
{
    if (!error)
        return;
    free(error->message);
    free(error);
}
