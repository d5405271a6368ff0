// Movement and preset changes come from the PTZ service's signals, received with sd-bus; the
// head's status and presets come from the PTZ control library's synchronous queries. All of it
// runs on the main loop thread. The library is queried before a transaction begins, so the
// state lock is held only while results are copied in.
//
// Any process on the system bus can send the two signals, and a busy head can miss a query's
// deadline, so once running nothing that arrives here ends the service: odd signals are
// ignored, failed queries are tried again later, each with a warning at most once a second.
// Only failures at start-up, and losing the bus itself, end it.
#include "ptz/ptz.h"

#include "state/calibration.h"

#include "autoptr-sdbus.h"
#include "base/fatal.h"
#include "ptzvane.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

namespace
{

constexpr guint POLL_INTERVAL_MS = 16;
constexpr int PTZ_CHANNEL = 1;
constexpr const char *APP_NAME = "vistabar";
constexpr int PRESET_REQUEST_ID = 123;
constexpr int PRESET_QUERY_VERSION = 1;
// Bus messages handled per wake-up before other sources get a turn; what is left is handled
// on the next iteration of the loop.
constexpr int MAX_BUS_STEPS_PER_WAKEUP = 64;
// Warnings about what keeps happening (odd signals, failing queries) at most this often.
constexpr gint64 WARNING_INTERVAL_US = G_USEC_PER_SEC;
// Polls in a row whose status says the head stands before polling stops on its own: a head
// may report a move a moment after announcing it, and a PtzAction(true) nobody ends (forged,
// or its end lost) must not keep the service polling for good.
constexpr int STANDING_POLLS_TO_STOP = 3;

constexpr const char *PRESET_CHANGED_MATCH =
    "type='signal',interface='com.orvex.Ptz1',member='PresetConfigurationChanged'";
constexpr const char *PTZ_ACTION_MATCH =
    "type='signal',interface='com.orvex.PTZ.Coordinator',member='PtzAction'";

// A main-loop source for the sd-bus connection. It follows what sd-bus asks for each time
// round: the poll events and the deadline. sd-bus reports a deadline of "now" while messages
// it has already read sit in its queue, which a plain readable-descriptor watch would miss.
struct bus_source {
    GSource base;
    sd_bus *bus; // borrowed from module state
    gpointer fd_tag;
    // What the descriptor is watched for now. Changing it wakes the whole context, so it is
    // changed only when sd-bus asks for something else.
    GIOCondition watched;
};

sd_bus *bus = nullptr;                // owned; null before ptz_init and after ptz_exit
bool movement_active = false;         // set and cleared only by PtzAction
bool bus_backlog = false;             // the last wake-up stopped with messages still pending
GSource *bus_watch = nullptr;         // owned reference
GSource *poll_timeout = nullptr;      // owned reference; exists only while the head moves
GMainContext *poll_context = nullptr; // borrowed from main; where the poll timer goes
int standing_polls = 0;               // polls in a row that found the head standing
bool presets_stale = false;           // the last preset reload failed; the table is older
void (*bus_lost_callback)(void) = nullptr;
// Monotonic time of the last warning of each kind; 0 before the first.
gint64 last_action_warning = 0;
gint64 last_status_warning = 0;
gint64 last_preset_warning = 0;

struct preset_list {
    char **items; // malloc'd array of malloc'd strings
    uint16_t count;
};

void preset_list_clear(preset_list *list)
{
    if (list->items) {
        for (uint16_t i = 0; i < list->count; ++i)
            free(list->items[i]);
        free(list->items);
    }
    list->items = nullptr;
    list->count = 0;
}

} // namespace

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(preset_list, preset_list_clear)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ptzvane_status, free)

namespace
{

// Whether a warning of a kind may be printed now; at most one per WARNING_INTERVAL_US.
bool warning_due(gint64 *last)
{
    gint64 now = g_get_monotonic_time();
    if (*last != 0 && now - *last < WARNING_INTERVAL_US)
        return false;
    *last = now;
    return true;
}

const char *error_text(const ptzvane_error *error)
{
    return error && error->message ? error->message : "unknown error";
}

// Reads the head's status into the record and commits. A failure at start-up is fatal;
// later the read is skipped with a warning and false is returned. `*standing`, when given,
// tells whether the head's own status says no axis moves.
bool sync_ptz_status(bool at_startup, bool *standing)
{
    g_autoptr(ptzvane_status) status = nullptr;
    ptzvane_error *error = nullptr;
    if (!ptzvane_get_ptz_status(PTZ_CHANNEL, &status, &error)) {
        if (at_startup)
            fatal_abort("%s: Failed to get PTZ status: %s\n", "sync_ptz_status", error_text(error));
        if (warning_due(&last_status_warning))
            fprintf(stderr, "%s: Failed to get PTZ status, skipping this read: %s\n",
                    "sync_ptz_status", error_text(error));
        ptzvane_error_free(error);
        return false;
    }
    compass_config *record = config_transaction_begin();
    record->pan_reported = double(status->pan);
    record->tilt_reported = double(status->tilt);
    record->fov_reported = double(status->fov);
    record->status_time = g_get_real_time();
    calibration_view_update(record);
    config_transaction_commit();
    if (standing)
        *standing = status->moving == 0;
    return true;
}

// Reloads the tag table. A failure at start-up is fatal; later the table stays as it was,
// with a warning, and the reload is tried again on the next change or movement end.
void sync_preset_table(bool at_startup)
{
    g_auto(preset_list) list = {nullptr, 0};
    ptzvane_error *error = nullptr;
    if (!ptzvane_query_presets(PTZ_CHANNEL, APP_NAME, PRESET_REQUEST_ID, PRESET_QUERY_VERSION,
                               &list.items, &list.count, &error)) {
        if (at_startup)
            fatal_abort("%s: Failed to get PTZ preset strings: %s\n", "sync_preset_table",
                        error_text(error));
        if (warning_due(&last_preset_warning))
            fprintf(stderr, "%s: Failed to get PTZ preset strings, keeping the tags: %s\n",
                    "sync_preset_table", error_text(error));
        ptzvane_error_free(error);
        presets_stale = true;
        return;
    }
    presets_stale = false;
    compass_config *record = config_transaction_begin();
    ptz_fill_preset_table(record, list.items, list.count);
    config_transaction_commit();
}

int on_preset_changed(sd_bus_message *, void *, sd_bus_error *)
{
    sync_preset_table(false);
    return 0;
}

gboolean on_ptz_poll_timeout(gpointer);

// The poll timer runs only while the head moves, so that a head standing still costs the
// loop no wake-ups at all.
void poll_timer_set(bool running)
{
    if (running && !poll_timeout) {
        poll_timeout = g_timeout_source_new(POLL_INTERVAL_MS);
        g_source_set_callback(poll_timeout, on_ptz_poll_timeout, nullptr, nullptr);
        g_source_set_name(poll_timeout, "ptz poll");
        g_source_attach(poll_timeout, poll_context);
    } else if (!running && poll_timeout) {
        g_source_destroy(poll_timeout);
        g_clear_pointer(&poll_timeout, g_source_unref);
    }
}

// The API reports the flag, and reads it from the record as it reads everything else.
// Nothing is drawn from it, so no redraw.
void record_moving(bool moving)
{
    compass_config *record = config_transaction_begin();
    record->moving = moving;
    config_transaction_release();
}

// The movement has ended, by the PTZ service's word or the head's own status.
void movement_end(void)
{
    movement_active = false;
    record_moving(false);
    poll_timer_set(false);
    if (presets_stale)
        sync_preset_table(false);
}

int on_ptz_action(sd_bus_message *message, void *, sd_bus_error *)
{
    int32_t channel;
    int moving;
    // Anyone on the bus may send this signal: one of another shape is no word on the head.
    int r = sd_bus_message_has_signature(message, "ib")
                ? sd_bus_message_read(message, "ib", &channel, &moving)
                : -EBADMSG;
    if (r < 0) {
        if (warning_due(&last_action_warning)) {
            const char *signature = sd_bus_message_get_signature(message, 1);
            const char *sender = sd_bus_message_get_sender(message);
            fprintf(stderr, "%s: Ignoring a PtzAction signal of signature \"%s\" from %s\n",
                    "on_ptz_action", signature ? signature : "", sender ? sender : "(unknown)");
        }
        return 0;
    }
    if (moving) {
        if (!movement_active)
            standing_polls = 0;
        movement_active = true;
        record_moving(true);
        poll_timer_set(true);
    } else if (movement_active) {
        // The last poll may be up to one interval old: the record is to hold where the head
        // stopped.
        movement_end();
        sync_ptz_status(false, nullptr);
    } else if (presets_stale) {
        sync_preset_table(false);
    }
    return 0;
}

gboolean on_bus_action(gpointer)
{
    // One sd_bus_process call handles at most one message; keep going until sd-bus has
    // nothing left, or the per-wake-up budget is spent (then the source comes back at once).
    bus_backlog = false;
    for (int step = 0; step < MAX_BUS_STEPS_PER_WAKEUP; ++step) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            // sd-bus gives up on a connection after any failure to process: the bus is gone
            // (the daemon stopped or dropped us). Tracking stops; the owner decides the rest.
            fprintf(stderr, "%s: Lost the system bus connection: %s\n", "on_bus_action",
                    strerror(-r));
            poll_timer_set(false);
            movement_active = false;
            g_clear_pointer(&bus_watch, g_source_unref);
            if (bus_lost_callback)
                bus_lost_callback();
            else
                exit(EXIT_FAILURE);
            return G_SOURCE_REMOVE;
        }
        if (r == 0)
            return G_SOURCE_CONTINUE;
    }
    bus_backlog = true;
    return G_SOURCE_CONTINUE;
}

gboolean on_ptz_poll_timeout(gpointer)
{
    if (!movement_active)
        return G_SOURCE_CONTINUE;
    bool standing = false;
    if (!sync_ptz_status(false, &standing))
        return G_SOURCE_CONTINUE; // tried again on the next tick
    standing_polls = standing ? standing_polls + 1 : 0;
    if (standing_polls < STANDING_POLLS_TO_STOP)
        return G_SOURCE_CONTINUE;
    // The record already holds where the head stands: no further read.
    movement_end();
    return G_SOURCE_REMOVE;
}

GIOCondition poll_events_to_condition(int events)
{
    int condition = 0;
    if (events & POLLIN)
        condition |= G_IO_IN;
    if (events & POLLOUT)
        condition |= G_IO_OUT;
    if (events & POLLPRI)
        condition |= G_IO_PRI;
    return GIOCondition(condition);
}

// Whether sd-bus wants to be called now; otherwise the milliseconds until it does (-1: no
// deadline).
bool bus_deadline_due(sd_bus *b, gint *timeout_ms)
{
    *timeout_ms = -1;
    if (bus_backlog) {
        *timeout_ms = 0;
        return true;
    }
    uint64_t deadline_us;
    if (sd_bus_get_timeout(b, &deadline_us) < 0 || deadline_us == UINT64_MAX)
        return false;
    // sd-bus deadlines are on CLOCK_MONOTONIC, as is GLib's monotonic time.
    uint64_t now_us = uint64_t(g_get_monotonic_time());
    if (deadline_us <= now_us) {
        *timeout_ms = 0;
        return true;
    }
    uint64_t wait_ms = (deadline_us - now_us + 999) / 1000;
    *timeout_ms = wait_ms > uint64_t(G_MAXINT) ? G_MAXINT : gint(wait_ms);
    return false;
}

gboolean bus_source_prepare(GSource *source, gint *timeout_ms)
{
    auto *s = reinterpret_cast<bus_source *>(source);
    int events = sd_bus_get_events(s->bus);
    // A connection that is gone reports an error here; keep watching for input so the hang-up
    // reaches sd_bus_process, which reports it.
    GIOCondition wanted = events < 0 ? G_IO_IN : poll_events_to_condition(events);
    if (wanted != s->watched) {
        g_source_modify_unix_fd(source, s->fd_tag, wanted);
        s->watched = wanted;
    }
    return bus_deadline_due(s->bus, timeout_ms);
}

gboolean bus_source_check(GSource *source)
{
    auto *s = reinterpret_cast<bus_source *>(source);
    if (g_source_query_unix_fd(source, s->fd_tag) != 0)
        return TRUE;
    gint unused;
    return bus_deadline_due(s->bus, &unused);
}

gboolean bus_source_dispatch(GSource *, GSourceFunc callback, gpointer user_data)
{
    return callback ? callback(user_data) : G_SOURCE_REMOVE;
}

GSourceFuncs BUS_SOURCE_FUNCS = {
    bus_source_prepare, bus_source_check, bus_source_dispatch, nullptr, nullptr, nullptr};

GSource *bus_source_new(sd_bus *b)
{
    GSource *source = g_source_new(&BUS_SOURCE_FUNCS, sizeof(bus_source));
    auto *s = reinterpret_cast<bus_source *>(source);
    s->bus = b;
    s->watched = G_IO_IN;
    s->fd_tag = g_source_add_unix_fd(source, sd_bus_get_fd(b), s->watched);
    g_source_set_name(source, "ptz bus");
    return source;
}

} // namespace

bool parse_preset_string(const char *preset, char **name, double *pan)
{
    g_auto(GStrv) fields = g_strsplit(preset, ":", -1);
    char *found_name = nullptr; // malloc'd by sscanf
    double found_pan = 0.0;
    bool have_pan = false;
    for (char **field = fields; *field; ++field) {
        unsigned number;
        char *field_name = nullptr;
        if (sscanf(*field, "presetposno%u=%m[^=]", &number, &field_name) == 2) {
            free(found_name);
            found_name = field_name;
            continue;
        }
        free(field_name);
        double field_pan;
        if (sscanf(*field, "pan=%lf", &field_pan) == 1) {
            found_pan = field_pan;
            have_pan = true;
        }
    }
    if (!found_name || !have_pan) {
        free(found_name);
        fprintf(stderr, "%s: Choked on PTZ preset string: %s\n", "parse_preset_string", preset);
        return false;
    }
    *name = found_name;
    *pan = found_pan;
    return true;
}

size_t ptz_fill_preset_table(compass_config *record, const char *const *presets, size_t count)
{
    size_t used = 0;
    for (size_t i = 0; i < count && used < COMPASS_MAX_TAGS; ++i) {
        char *name;
        double pan;
        // One odd preset must not keep the compass from starting: skip it.
        if (!parse_preset_string(presets[i], &name, &pan))
            continue;
        // The head's home position is listed first and is not a tag.
        if (i == 0 && strcmp(name, "Home") == 0) {
            free(name);
            continue;
        }
        compass_tag &slot = record->tags[used++];
        free(slot.name);
        slot.name = name;
        slot.pan = pan;
        slot.in_use = true;
    }
    for (size_t j = used; j < COMPASS_MAX_TAGS; ++j)
        record->tags[j].in_use = false;
    config_tag_rebuild_index(record);
    return used;
}

void ptz_init(GMainContext *context)
{
    if (!ptzvane_init(context))
        fatal_abort("%s: Failed to initialise libptzvane\n", "ptz_init");

    g_autoptr(sd_bus) connection = nullptr;
    int r = sd_bus_open_system(&connection);
    if (r < 0)
        fatal_abort("%s:%d: %s: %s\n", "ptz_init", 237, "Failed to connect to bus", strerror(-r));

    // The state holds the presets and the head's position before anything is drawn.
    sync_preset_table(true);
    sync_ptz_status(true, nullptr);

    // Without slot objects: the matches live as long as the connection.
    r = sd_bus_add_match(connection, nullptr, PRESET_CHANGED_MATCH, on_preset_changed, nullptr);
    if (r < 0)
        fatal_abort("%s:%d: %s: %s\n", "ptz_init", 249,
                    "Failed to add match for PresetConfigurationChanged", strerror(-r));
    r = sd_bus_add_match(connection, nullptr, PTZ_ACTION_MATCH, on_ptz_action, nullptr);
    if (r < 0)
        fatal_abort("%s:%d: %s: %s\n", "ptz_init", 255, "Failed to add match for PtzAction",
                    strerror(-r));

    GSource *watch = bus_source_new(connection);
    g_source_set_callback(watch, on_bus_action, nullptr, nullptr);
    g_source_attach(watch, context);

    bus = static_cast<sd_bus *>(g_steal_pointer(&connection));
    bus_watch = watch;
    poll_context = context;
    movement_active = false;
    bus_backlog = false;
    standing_polls = 0;
    presets_stale = false;
    last_action_warning = last_status_warning = last_preset_warning = 0;
}

void ptz_on_bus_lost(void (*callback)(void))
{
    bus_lost_callback = callback;
}

void ptz_exit(void)
{
    // The sources go first: they point at the connection released below.
    if (bus_watch)
        g_source_destroy(bus_watch);
    g_clear_pointer(&bus_watch, g_source_unref);
    poll_timer_set(false);
    poll_context = nullptr;
    ptzvane_cleanup();
    g_clear_pointer(&bus, sd_bus_flush_close_unref);
    movement_active = false;
    bus_backlog = false;
    standing_polls = 0;
    presets_stale = false;
}
