#include "render/render.h"

#include "draw/compass_draw.h"
#include "draw/landmarks_draw.h"
#include "state/config.h"
#include "draw/glyphcache.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{

// Streams narrower than this get no compass: the strip's labels would not be legible.
constexpr int MIN_STREAM_WIDTH = 800;

int overlay_id = -1;

// Monotonic time of the last reported redraw failure; 0 before the first one.
gint64 last_redraw_report = 0;

// The source of the redraw asked for and not yet done; 0 when none is pending.
guint redraw_source = 0;

// While the sun mark moves with time, a redraw at least once a minute keeps it in place with
// the head standing still; 0 while it does not (no wake-ups then).
constexpr guint SUN_REDRAW_SECONDS = 60;
guint sun_source = 0;

[[noreturn]] void fatal(const char *format, const char *func, const GError *error)
{
    fprintf(stderr, format, func, error->message);
    abort();
}

} // namespace

void qvo_render_callback(cairo_t *cr, int, qvoverlay_stream_data *stream, int, float, float, int,
                         int)
{
    stream_orientation orientation;
    orientation.rotated_180 = stream->rotation == 180 ? 1 : 0;
    orientation.mirrored = stream->mirrored != 0;
    compass_config *record = config_transaction_begin();
    compass_draw_shared(record, &orientation, cr);
    config_transaction_release();
}

void qvo_adjustment_callback(int, qvoverlay_stream_data *, int *, float *, float *, int *, int *) {}

int qvo_select_callback(int, int width, int, int, int)
{
    return width >= MIN_STREAM_WIDTH ? 1 : 0;
}

void render_init(void)
{
    static const qvoverlay_settings SETTINGS = {qvo_render_callback, qvo_adjustment_callback,
                                                qvo_select_callback};
    qvoverlay_settings settings = SETTINGS;
    GError *error = nullptr;

    glyphcache_init();
    // Streams that show the same strip get it copied by the library, which knows what of its
    // surfaces holds anything.
    // It also need not search a strip's surface beyond the parts the drawing wrote.
    static const compass_surface_hooks HOOKS = {qvoverlay_copy_drawing, qvoverlay_declare_drawn};
    compass_set_surface_hooks(&HOOKS);

    qvoverlay_init(&settings, &error);
    if (error)
        fatal("%s: Failed to initialise qvoverlay: %s\n", __func__, error);
    int width = qvoverlay_get_max_resolution_width(1, &error);
    if (error)
        fatal("%s: Failed to get stream width from qvoverlay: %s\n", __func__, error);
    int height = qvoverlay_get_max_resolution_height(1, &error);
    if (error)
        fatal("%s: Failed to get stream height from qvoverlay: %s\n", __func__, error);

    // Bearings of picture points need the picture's shape; the largest stream is the sensor's.
    if (width > 0 && height > 0) {
        compass_config *record = config_transaction_begin();
        record->picture_aspect = (double)width / height;
        config_transaction_release();
    }

    int canvas_width = 0, canvas_height = 0;
    compass_select_canvas_dims(width, height, &canvas_width, &canvas_height);

    qvoverlay_overlay_data data;
    qvoverlay_init_overlay_data(&data);
    data.anchor_point = QVOVERLAY_ANCHOR_TOPLEFT;
    data.position_type = QVOVERLAY_POSITION_BOTTOMLEFT;
    data.width = canvas_width;
    data.height = canvas_height;
    data.colorspace = QVOVERLAY_COLORSPACE_ARGB32;
    data.scale_to_stream = 1;

    overlay_id = qvoverlay_create_overlay(&data, &error);
    if (error)
        fatal("%s: Failed to create overlay using qvoverlay: %s\n", __func__, error);
}

namespace
{

gboolean sun_redraw(gpointer)
{
    render_trigger_redraw();
    return G_SOURCE_CONTINUE;
}

// Starts or stops the minute's redraw to match the record; on the main loop only.
void follow_the_sun()
{
    compass_config *record = config_transaction_begin();
    const bool moves = record->enabled && landmarks_sun_moves(record);
    config_transaction_release();
    if (moves && sun_source == 0)
        sun_source = g_timeout_add_seconds(SUN_REDRAW_SECONDS, sun_redraw, nullptr);
    else if (!moves && sun_source != 0)
        g_clear_handle_id(&sun_source, g_source_remove);
}

gboolean redraw_now(gpointer)
{
    redraw_source = 0;
    follow_the_sun();
    g_autoptr(GError) error = nullptr;
    qvoverlay_redraw(&error);
    if (!error || g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_NO_SERVICE))
        return G_SOURCE_REMOVE;
    // A redraw runs after every state change, up to 62.5 times a second while the head
    // moves: report a persisting failure once a second, not on every commit.
    gint64 now = g_get_monotonic_time();
    if (last_redraw_report == 0 || now - last_redraw_report >= G_USEC_PER_SEC) {
        last_redraw_report = now;
        fprintf(stderr, "%s: Failed to trigger redraw using qvoverlay: %s\n",
                "render_trigger_redraw", error->message);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

void render_trigger_redraw(void)
{
    // The drawing reads the state record as it is when it runs, so every change made before
    // then is in it: a batch of commits in one request, or a burst of them from the bus,
    // draws once, and other clients are not kept waiting behind one redraw per commit.
    // Default priority, not idle: while the head moves the 16 ms poll is due again as soon as a
    // slow status read returns, and an idle source would then wait out the whole movement.
    if (redraw_source == 0)
        redraw_source = g_idle_add_full(G_PRIORITY_DEFAULT, redraw_now, nullptr, nullptr);
}

void render_exit(void)
{
    // A redraw still pending would run against a library already stopped.
    if (redraw_source) {
        g_source_remove(redraw_source);
        redraw_source = 0;
    }
    g_clear_handle_id(&sun_source, g_source_remove);
    g_autoptr(GError) error = nullptr;
    qvoverlay_destroy_overlay(overlay_id, &error);
    qvoverlay_cleanup();
    overlay_id = -1;
    if (error)
        fprintf(stderr, "%s: Failed to destroy overlay using qvoverlay: %s\n", __func__,
                error->message);
    compass_forget_drawings();
    compass_set_surface_hooks(nullptr);
    glyphcache_exit();
}
