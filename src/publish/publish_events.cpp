// When the view and the state are sent. Every change of the state record only schedules a
// look at the next idle moment; the look builds the two objects, compares them with the last
// ones sent and sends what differs, once, to every channel. While the head moves the view is
// sent at most every VIEW_INTERVAL_US (always the newest position, a timer catching the last
// one); the start and the end of a movement, and any change while the head stands, go out at
// once. Nothing is built while nobody listens.
#include "publish/publish.h"
#include "publish/publish_internal.h"

#include "autoptr-jansson.h"

#include <stdlib.h>

namespace
{

// 4 a second: within 2 to 5 a second however the polls of the head fall.
constexpr gint64 VIEW_INTERVAL_US = 250 * 1000;

struct sent_event {
    json_t *object = nullptr; // owned
    char *text = nullptr;     // owned, malloc'd by jansson
    guint64 sequence = 0;
};

publish_build_fn build_view = nullptr;
publish_build_fn build_state = nullptr;
sent_event sent[2];
guint64 last_sequence = 0;
gint64 view_sent_at = 0;
guint check_source = 0;
guint view_timer = 0;

bool anyone_listening()
{
    return publish_sse_client_count() > 0 || publish_mqtt_connected();
}

void send_event(publish_kind kind, json_t *object)
{
    char *text = json_dumps(object, JSON_PRESERVE_ORDER);
    if (!text) {
        json_decref(object);
        return;
    }
    sent_event &event = sent[kind];
    json_decref(event.object);
    free(event.text);
    event.object = object;
    event.text = text;
    event.sequence = ++last_sequence;
    publish_sse_send(kind, event.sequence, event.text);
    publish_mqtt_send(kind, event.text);
}

bool is_moving(const json_t *view)
{
    return view && json_is_true(json_object_get(view, "moving"));
}

gboolean on_view_timer(gpointer);

void look_at_view()
{
    json_t *view = build_view ? build_view() : nullptr;
    if (!view)
        return;
    const json_t *before = sent[PUBLISH_VIEW].object;
    if (before && json_equal(view, before)) {
        json_decref(view);
        return;
    }
    const gint64 now = g_get_monotonic_time();
    const bool moving = is_moving(view);
    if (!before || !moving || moving != is_moving(before) ||
        now - view_sent_at >= VIEW_INTERVAL_US) {
        if (view_timer) {
            g_source_remove(view_timer);
            view_timer = 0;
        }
        view_sent_at = now;
        send_event(PUBLISH_VIEW, view);
        return;
    }
    // Too soon after the last one: the timer sends whatever the view is by then.
    json_decref(view);
    if (!view_timer) {
        const gint64 wait_us = view_sent_at + VIEW_INTERVAL_US - now;
        view_timer =
            g_timeout_add(static_cast<guint>((wait_us + 999) / 1000), on_view_timer, nullptr);
    }
}

void look_at_state()
{
    json_t *state = build_state ? build_state() : nullptr;
    if (!state)
        return;
    if (sent[PUBLISH_STATE].object && json_equal(state, sent[PUBLISH_STATE].object)) {
        json_decref(state);
        return;
    }
    send_event(PUBLISH_STATE, state);
}

gboolean on_view_timer(gpointer)
{
    view_timer = 0;
    if (anyone_listening())
        look_at_view();
    return G_SOURCE_REMOVE;
}

gboolean on_check(gpointer)
{
    check_source = 0;
    if (!anyone_listening())
        return G_SOURCE_REMOVE;
    look_at_view();
    look_at_state();
    return G_SOURCE_REMOVE;
}

} // namespace

const char *publish_kind_name(publish_kind kind)
{
    return kind == PUBLISH_VIEW ? "view" : "state";
}

void publish_events_refresh(void)
{
    look_at_view();
    look_at_state();
}

const char *publish_events_latest(publish_kind kind, guint64 *sequence)
{
    *sequence = sent[kind].sequence;
    return sent[kind].text;
}

void publish_config_changed(void)
{
    // Default priority, like the redraw: while the head moves the 16 ms poll would starve an
    // idle-priority source.
    if (check_source == 0 && build_view && anyone_listening())
        check_source = g_idle_add_full(G_PRIORITY_DEFAULT, on_check, nullptr, nullptr);
}

void publish_init(qv_http_handler *http, publish_build_fn view, publish_build_fn state)
{
    build_view = view;
    build_state = state;
    publish_sse_init(http);
    publish_mqtt_init();
}

void publish_exit(void)
{
    publish_mqtt_exit();
    publish_sse_exit();
    if (check_source) {
        g_source_remove(check_source);
        check_source = 0;
    }
    if (view_timer) {
        g_source_remove(view_timer);
        view_timer = 0;
    }
    for (sent_event &event : sent) {
        json_decref(event.object);
        free(event.text);
        event = sent_event{};
    }
    build_view = build_state = nullptr;
}
