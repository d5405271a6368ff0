// Strip units as in compass_draw.cpp: x 0 to 20 across, the needle at 10, labels on the
// baseline 0.45, the ruler from y 0.6 to 1.0. Bearings here are true bearings; a preset's is
// its pan less the drawing's north, as the strip places it.
#include "draw/landmarks_draw.h"

#include "draw/glyphcache.h"
#include "geo/sun.h"

#include <glib.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace
{

const double CENTER = 10.0;
const double STRIP_UNITS = 20.0;
const double LABEL_BASELINE = 0.45;
const double LABEL_SIZE = 0.3;
// Room kept clear between two labels on the line.
const double LABEL_GAP = 0.1;
const double LINE_WIDTH = 0.02;

// A landmark's marker: a diamond between its label and the ruler, pointing down at its
// bearing. Presets have none, so the two tell apart by shape, whatever the colours.
const double MARKER_MIDDLE = 0.53;
const double MARKER_HALF_WIDTH = 0.06;
const double MARKER_HALF_HEIGHT = 0.065;

// Names beyond the ends: an arrow at the end pointing outwards and the text beside it, on the
// ruler, below the label line and the read-out's corner.
const double END_SIZE = 0.22;
const double END_BASELINE = 0.9;
const double ARROW_TIP = 0.05;
const double ARROW_BACK = 0.25;
const double ARROW_TOP = 0.68;
const double ARROW_BOTTOM = 0.92;
const double END_TEXT_GAP = 0.05;

const double SUN_Y = 0.8;
const double SUN_RADIUS = 0.08;
const double SUN_RAY_INNER = 0.11;
const double SUN_RAY_OUTER = 0.16;
const double SUN_FILL[4] = {1.0, 0.8, 0.1, 1.0};

// A fixed time for the sun, NaN for the clock.
double fixed_time = NAN;

// The last sun position worked out, for the inputs and the drawing of one redraw.
struct sun_cache {
    double time = NAN, lat = NAN, lon = NAN;
    sun_position position = {0.0, 0.0};
} last_sun;

double sun_time()
{
    if (!isnan(fixed_time))
        return fixed_time;
    return floor((double)g_get_real_time() / G_USEC_PER_SEC);
}

sun_position sun_now(const compass_config *record)
{
    const double time = sun_time();
    if (time != last_sun.time || record->latitude != last_sun.lat ||
        record->longitude != last_sun.lon) {
        last_sun.time = time;
        last_sun.lat = record->latitude;
        last_sun.lon = record->longitude;
        last_sun.position = sun_position_at(time, record->latitude, record->longitude);
    }
    return last_sun.position;
}

bool landmark_drawable(const compass_config *record, const compass_landmark &landmark)
{
    return record->north_valid && landmark.placed && !landmark.hidden;
}

bool tag_drawable(compass_config *record, const compass_tag &tag)
{
    return record->show_tags && tag.in_use && tag.name && config_tag_should_display(record, tag.id);
}

// Degrees into (-180, 180].
double wrap_180(double degrees)
{
    double d = fmod(degrees, 360.0);
    if (d > 180.0)
        d -= 360.0;
    else if (d <= -180.0)
        d += 360.0;
    return d;
}

void set_source(cairo_t *cr, const double rgba[4])
{
    cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
}

void outline_and_fill(cairo_t *cr, const double fill[4], const compass_config *record)
{
    cairo_set_line_width(cr, LINE_WIDTH);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    set_source(cr, record->outline_color);
    cairo_stroke_preserve(cr);
    set_source(cr, fill);
    cairo_fill(cr);
}

void draw_marker(cairo_t *cr, const compass_config *record, double x)
{
    cairo_move_to(cr, x, MARKER_MIDDLE + MARKER_HALF_HEIGHT);
    cairo_line_to(cr, x - MARKER_HALF_WIDTH, MARKER_MIDDLE);
    cairo_line_to(cr, x, MARKER_MIDDLE - MARKER_HALF_HEIGHT);
    cairo_line_to(cr, x + MARKER_HALF_WIDTH, MARKER_MIDDLE);
    cairo_close_path(cr);
    outline_and_fill(cr, record->fill_color, record);
}

void draw_sun(cairo_t *cr, const compass_config *record, const strip_view &view)
{
    const sun_position sun = sun_now(record);
    if (!(sun.elevation > 0.0))
        return;
    const double x = deg_to_unit(&view, sun.azimuth);
    if (isnan(x))
        return;
    cairo_new_path(cr);
    for (int i = 0; i < 8; ++i) {
        const double a = i * G_PI / 4.0;
        cairo_move_to(cr, x + cos(a) * SUN_RAY_INNER, SUN_Y + sin(a) * SUN_RAY_INNER);
        cairo_line_to(cr, x + cos(a) * SUN_RAY_OUTER, SUN_Y + sin(a) * SUN_RAY_OUTER);
    }
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 0.05);
    set_source(cr, record->outline_color);
    cairo_stroke_preserve(cr);
    cairo_set_line_width(cr, 0.025);
    set_source(cr, SUN_FILL);
    cairo_stroke(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_arc(cr, x, SUN_Y, SUN_RADIUS, 0.0, 2.0 * G_PI);
    outline_and_fill(cr, SUN_FILL, record);
}

struct label {
    double x;
    double width;
    std::string text;
};

// The label line: every preset and landmark in range, the one nearest the needle first; a
// label that would overlap one already placed is left out (a landmark keeps its marker).
void draw_shared_labels(cairo_t *cr, compass_config *record, const strip_view &view)
{
    std::vector<label> labels;
    for (const compass_tag &tag : record->tags) {
        if (!tag_drawable(record, tag))
            continue;
        double bearing = tag.pan - view.north;
        bearing = bearing < 0.0 ? bearing + 360.0 : bearing >= 360.0 ? bearing - 360.0 : bearing;
        const double x = deg_to_unit(&view, bearing);
        if (!isnan(x))
            labels.push_back({x, 0.0, tag.name});
    }
    for (int i = 0; i < record->landmark_count; ++i) {
        const compass_landmark &landmark = record->landmarks[i];
        if (!landmark_drawable(record, landmark))
            continue;
        const double x = deg_to_unit(&view, landmark.bearing);
        if (isnan(x))
            continue;
        draw_marker(cr, record, x);
        std::string text = landmark.text;
        if (landmark.by_position) {
            char distance[32];
            landmark_format_distance(landmark.distance, distance, sizeof distance);
            text += " ";
            text += distance;
        }
        labels.push_back({x, 0.0, std::move(text)});
    }
    // Presets before landmarks at the same distance from the needle, each in table order.
    std::stable_sort(labels.begin(), labels.end(), [](const label &a, const label &b) {
        return fabs(a.x - CENTER) < fabs(b.x - CENTER);
    });
    std::vector<const label *> placed;
    for (label &l : labels) {
        l.width =
            glyphcache_text_width(cr, l.text.c_str(), GLYPHCACHE_FONT_PROPORTIONAL, LABEL_SIZE);
        bool free = true;
        for (const label *p : placed) {
            if (fabs(l.x - p->x) < (l.width + p->width) * 0.5 + LABEL_GAP) {
                free = false;
                break;
            }
        }
        if (!free)
            continue;
        placed.push_back(&l);
        glyphcache_draw_text(cr, l.text.c_str(), GLYPHCACHE_FONT_PROPORTIONAL, 1, l.x,
                             LABEL_BASELINE, LABEL_SIZE);
    }
}

struct beyond {
    bool found = false;
    double turn = 0.0; // degrees, positive
    const char *text = nullptr;
};

void consider(const strip_view &view, double bearing, const char *text, beyond ends[2])
{
    const double d = wrap_180(bearing - view.heading);
    // Which end of the picture it lies beyond: 0 left, 1 right.
    const double on_screen = view.mirrored ? -d : d;
    if (fabs(on_screen) <= view.visible_span * 0.5)
        return;
    beyond &end = ends[on_screen > 0.0 ? 1 : 0];
    if (!end.found || fabs(d) < end.turn) {
        end.found = true;
        end.turn = fabs(d);
        end.text = text;
    }
}

void draw_end(cairo_t *cr, const compass_config *record, const beyond &end, bool right)
{
    char text[COMPASS_LANDMARK_TEXT_SIZE + 64];
    // The degree sign in UTF-8.
    snprintf(text, sizeof text, "%s %.0f\xc2\xb0", end.text, end.turn);
    const double tip = right ? STRIP_UNITS - ARROW_TIP : ARROW_TIP;
    const double back = right ? STRIP_UNITS - ARROW_BACK : ARROW_BACK;
    cairo_move_to(cr, tip, (ARROW_TOP + ARROW_BOTTOM) * 0.5);
    cairo_line_to(cr, back, ARROW_TOP);
    cairo_line_to(cr, back, ARROW_BOTTOM);
    cairo_close_path(cr);
    outline_and_fill(cr, record->fill_color, record);

    const double width = glyphcache_text_width(cr, text, GLYPHCACHE_FONT_PROPORTIONAL, END_SIZE);
    const double x = right ? back - END_TEXT_GAP - width * 0.5 : back + END_TEXT_GAP + width * 0.5;
    glyphcache_draw_text(cr, text, GLYPHCACHE_FONT_PROPORTIONAL, 1, x, END_BASELINE, END_SIZE);
}

void draw_offscreen(cairo_t *cr, compass_config *record, const strip_view &view)
{
    beyond ends[2];
    for (const compass_tag &tag : record->tags) {
        if (tag_drawable(record, tag))
            consider(view, tag.pan - view.north, tag.name, ends);
    }
    for (int i = 0; i < record->landmark_count; ++i) {
        const compass_landmark &landmark = record->landmarks[i];
        if (landmark_drawable(record, landmark))
            consider(view, landmark.bearing, landmark.text, ends);
    }
    for (int side = 0; side < 2; ++side) {
        if (ends[side].found)
            draw_end(cr, record, ends[side], side == 1);
    }
}

void put(std::string *out, const void *p, size_t n)
{
    out->append(static_cast<const char *>(p), n);
}

} // namespace

bool landmarks_share_labels(const compass_config *record)
{
    for (int i = 0; i < record->landmark_count; ++i) {
        if (landmark_drawable(record, record->landmarks[i]))
            return true;
    }
    return false;
}

bool landmarks_sun_moves(const compass_config *record)
{
    return record->show_sun && record->location_valid && record->north_valid;
}

void landmarks_draw(cairo_t *cr, compass_config *record, const strip_view *view)
{
    if (landmarks_sun_moves(record))
        draw_sun(cr, record, *view);
    if (landmarks_share_labels(record))
        draw_shared_labels(cr, record, *view);
    if (record->show_offscreen)
        draw_offscreen(cr, record, *view);
}

void landmarks_put_inputs(const compass_config *record, std::string *out)
{
    put(out, &record->show_offscreen, sizeof record->show_offscreen);
    if (landmarks_sun_moves(record)) {
        const sun_position sun = sun_now(record);
        put(out, &sun, sizeof sun);
    }
    for (int i = 0; i < record->landmark_count; ++i) {
        const compass_landmark &landmark = record->landmarks[i];
        if (!landmark_drawable(record, landmark))
            continue;
        put(out, &landmark.bearing, sizeof landmark.bearing);
        put(out, &landmark.by_position, sizeof landmark.by_position);
        put(out, &landmark.distance, sizeof landmark.distance);
        out->append(landmark.text);
        out->push_back('\0');
    }
}

void landmark_format_distance(double metres, char *out, size_t size)
{
    const double whole_metres = nearbyint(metres);
    if (whole_metres < 1000.0) {
        snprintf(out, size, "%.0f m", whole_metres);
        return;
    }
    const double tenths = nearbyint(metres / 100.0) / 10.0;
    if (tenths < 10.0)
        snprintf(out, size, "%.1f km", tenths);
    else
        snprintf(out, size, "%.0f km", nearbyint(metres / 1000.0));
}

void landmarks_set_time(double unix_seconds)
{
    fixed_time = unix_seconds;
}
