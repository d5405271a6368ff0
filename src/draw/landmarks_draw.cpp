// Strip units and layout as in compass_draw.h: x 0 to 20 across, the needle at 10, labels on the
// baseline 0.45, the ruler from y 0.6 to 1.0. Bearings here are true bearings; a preset's is
// its pan less the drawing's north, as the strip places it.
#include "draw/landmarks_draw.h"

#include "autoptr-cairo.h"

#include "draw/drawn_area.h"
#include "draw/glyph_blend.h"
#include "draw/glyphcache.h"
#include "draw/stamps.h"
#include "geo/geodesy.h"
#include "geo/sun.h"

#include <glib.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace
{

// Landmark names a little smaller than the presets': the camera's own positions stand out,
// and the strip's text, most of what a redraw costs, stays within bounds with many landmarks.
const double LANDMARK_SIZE = 0.26;
// Room kept clear between two labels on the line.
const double LABEL_GAP = 0.1;
// The distance after a landmark's name, smaller.
const double DISTANCE_SIZE = 0.2;
const double DISTANCE_GAP = 0.08;

// A landmark's marker: a diamond between its label and the ruler, pointing down at its
// bearing. Presets have none, so the two tell apart by shape, whatever the colours.
const double MARKER_MIDDLE = 0.5;
const double MARKER_HALF_WIDTH = 0.05;
const double MARKER_HALF_HEIGHT = 0.05;

// Names beyond the ends: an arrow at the end pointing outwards and the text beside it, on the
// ruler, below the label line and the read-out's corner.
const double END_SIZE = 0.22;
const double END_BASELINE = 0.9;
const double ARROW_TIP = 0.05;
const double ARROW_BACK = 0.25;
const double ARROW_TOP = 0.68;
const double ARROW_BOTTOM = 0.92;
const double END_TEXT_GAP = 0.08;
// Between the name and the angle, about a space.
const double END_ANGLE_GAP = 0.06;

const double SUN_Y = 0.8;
const double SUN_RADIUS = 0.08;
const double SUN_RAY_INNER = 0.095;
const double SUN_RAY_OUTER = 0.17;
const double SUN_FILL[4] = {1.0, 0.8, 0.1, 1.0};

// A fixed time for the sun, NaN for the clock; a time pinned for a redraw goes first.
double fixed_time = NAN;
double pinned_time = NAN;
bool label_images = true;

// The last sun position worked out, for the inputs and the drawing of one redraw.
struct sun_cache {
    double time = NAN, lat = NAN, lon = NAN;
    sun_position position = {0.0, 0.0};
} last_sun;

double sun_time()
{
    if (!isnan(pinned_time))
        return pinned_time;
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

void set_source(cairo_t *cr, const double rgba[4])
{
    cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
}

void outline_and_fill(cairo_t *cr, const double fill[4], const compass_config *record)
{
    cairo_set_line_width(cr, LINE_WIDTH);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    drawn_area_path(cr, true);
    set_source(cr, record->outline_color);
    cairo_stroke_preserve(cr);
    set_source(cr, fill);
    cairo_fill(cr);
}

// Device pixels as cairo keeps path coordinates: 24.8 fixed point, rounded to nearest.
int32_t to_fixed(double device)
{
    return (int32_t)nearbyint(device * 256.0);
}

void put(std::string *out, const void *p, size_t n)
{
    out->append(static_cast<const char *>(p), n);
}

struct marker_shape {
    double x;
    const compass_config *record;
};

// The path starts at the left corner and goes on by relative steps, so the same marker a
// whole number of pixels further along is the same shape in cairo's fixed point: what it
// leaves depends on the sub-pixel part of its left corner alone, and it can be replayed.
void draw_marker_shape(cairo_t *cr, const void *data)
{
    const auto *marker = static_cast<const marker_shape *>(data);
    cairo_move_to(cr, marker->x - MARKER_HALF_WIDTH, MARKER_MIDDLE);
    cairo_rel_line_to(cr, MARKER_HALF_WIDTH, MARKER_HALF_HEIGHT);
    cairo_rel_line_to(cr, MARKER_HALF_WIDTH, -MARKER_HALF_HEIGHT);
    cairo_rel_line_to(cr, -MARKER_HALF_WIDTH, -MARKER_HALF_HEIGHT);
    cairo_close_path(cr);
    outline_and_fill(cr, marker->record->fill_color, marker->record);
}

void draw_marker(cairo_t *cr, const compass_config *record, double x, double scale)
{
    // On a whole device pixel: half a pixel is nothing to the eye, and a marker at one
    // sub-pixel offset only is kept once instead of once for each of 256.
    double unit = 1.0, unused = 0.0;
    cairo_user_to_device_distance(cr, &unit, &unused);
    const double whole = unit > 0.0 ? nearbyint(x * unit) / unit : x;
    const marker_shape placed = {whole, record};
    if (scale == 0.0) {
        draw_marker_shape(cr, &placed);
        return;
    }
    const int32_t left = to_fixed((whole - MARKER_HALF_WIDTH) * scale);
    // The mitres of the square corners reach half the line width times the square root of 2
    // beyond the path; a little more than that and half a pixel keeps the block clear of the
    // ruler down to 640 pixels, where every row of it is empty before and the stamp is kept.
    const double pad = 0.75 * LINE_WIDTH * scale + 0.5;
    stamp_block block;
    block.x = (int)floor(left / 256.0 - pad);
    block.width = (int)ceil(left / 256.0 + 2.0 * MARKER_HALF_WIDTH * scale + pad) - block.x;
    block.y = (int)floor((MARKER_MIDDLE - MARKER_HALF_HEIGHT) * scale - pad);
    block.height = (int)ceil((MARKER_MIDDLE + MARKER_HALF_HEIGHT) * scale + pad) - block.y;
    std::string key = "L";
    const uint8_t fraction = (uint8_t)(left & 255);
    const uint8_t antialias = (uint8_t)cairo_get_antialias(cr);
    put(&key, &scale, sizeof scale);
    put(&key, &fraction, sizeof fraction);
    put(&key, &antialias, sizeof antialias);
    stamp_draw(cr, key, block, draw_marker_shape, &placed);
}

// An eight-pointed star in the outline colour with the sun's disc over it: fills only, which
// cost a fraction of strokes, and it is drawn on every strip while it is on.
void sun_star(cairo_t *cr, double x, double outer, double inner)
{
    for (int i = 0; i < 16; ++i) {
        const double a = i * G_PI / 8.0;
        const double r = i % 2 == 0 ? outer : inner;
        cairo_line_to(cr, x + cos(a) * r, SUN_Y + sin(a) * r);
    }
    cairo_close_path(cr);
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
    sun_star(cr, x, SUN_RAY_OUTER, SUN_RAY_INNER);
    set_source(cr, record->outline_color);
    drawn_area_path(cr, false);
    cairo_fill(cr);
    cairo_arc(cr, x, SUN_Y, SUN_RADIUS, 0.0, 2.0 * G_PI);
    set_source(cr, SUN_FILL);
    drawn_area_path(cr, false);
    cairo_fill(cr);
}

// Label widths by device size and text: measuring runs cairo's text layout, and the same
// labels come back on every drawing. Names beyond the ends change with their angle, so the
// cache is emptied when it grows past a few hundred entries.
std::unordered_map<std::string, double> widths;
const size_t MAX_WIDTHS = 512;

double text_width(cairo_t *cr, const std::string &text, double size)
{
    double dx = 0.0, device_size = size;
    cairo_user_to_device_distance(cr, &dx, &device_size);
    std::string key;
    put(&key, &device_size, sizeof device_size);
    key += text;
    auto found = widths.find(key);
    if (found != widths.end())
        return found->second;
    if (widths.size() >= MAX_WIDTHS)
        widths.clear();
    const double width =
        glyphcache_text_width(cr, text.c_str(), GLYPHCACHE_FONT_PROPORTIONAL, size);
    widths.emplace(std::move(key), width);
    return width;
}

// A label on the line, as kept from one drawing to the next: its widths, and once it has been
// drawn on a plain image surface, its pixels. While the head moves the same labels come back
// at other places, and copying a label's pixels costs a fraction of painting its glyphs one by
// one; so a label is placed with its left edge on a whole device pixel, where it is always
// the same image.
struct label_image {
    glyph_blend_image pixels;
    // From the label's left edge and from the row of the baseline, both in whole pixels.
    int32_t left = 0, top = 0;
};

size_t image_bytes(const label_image &image)
{
    return image.pixels.pixels.size() * sizeof(uint32_t) + 2 * image.pixels.span_first.size() * 4;
}

struct label_entry {
    double name_width = 0.0, distance_width = 0.0, width = 0.0; // strip units
    bool rendered = false;
    bool usable = false; // the image holds the whole label
    label_image image;
    uint64_t used = 0; // the drawing that last placed it
};

// Keyed by device pixels per unit, size, colours, text and distance. Bounded: the widths of
// a few hundred labels and the images of those placed most recently, within LABEL_BUDGET
// bytes (the 32 landmarks at the three strip sizes of a camera fit easily).
std::unordered_map<std::string, label_entry> label_entries;
const size_t MAX_LABEL_ENTRIES = 512;
const size_t LABEL_BUDGET = 2u << 20;
size_t label_bytes;
uint64_t label_drawings;

// Room around a label's image while it is made, beyond any glyph's outline and blend.
const int LABEL_PAD = 8;

double device_unit(cairo_t *cr)
{
    double unit = 1.0, unused = 0.0;
    cairo_user_to_device_distance(cr, &unit, &unused);
    return unit;
}

struct distance_text {
    double metres = NAN;
    char text[32] = "";
} distances[COMPASS_MAX_LANDMARKS];

struct label {
    double x;
    double size;
    double baseline;
    const char *text;
    char distance[32]; // empty for none
    // Valid until the next find_label, which may empty the table; the width stays.
    label_entry *entry;
    double width;
};

void label_key(std::string *key, double unit, const label &l, const compass_config *record)
{
    key->clear();
    put(key, &unit, sizeof unit);
    put(key, &l.size, sizeof l.size);
    put(key, &l.baseline, sizeof l.baseline);
    put(key, record->fill_color, sizeof record->fill_color);
    put(key, record->outline_color, sizeof record->outline_color);
    key->append(l.text);
    key->push_back('\0');
    key->append(l.distance);
}

label_entry *find_label(cairo_t *cr, const compass_config *record, const label &l, double unit)
{
    static std::string key;
    label_key(&key, unit, l, record);
    auto found = label_entries.find(key);
    if (found != label_entries.end())
        return &found->second;
    if (label_entries.size() >= MAX_LABEL_ENTRIES) {
        label_entries.clear();
        label_bytes = 0;
    }
    label_entry entry;
    entry.name_width = glyphcache_text_width(cr, l.text, GLYPHCACHE_FONT_PROPORTIONAL, l.size);
    if (l.distance[0] != '\0') {
        entry.distance_width =
            glyphcache_text_width(cr, l.distance, GLYPHCACHE_FONT_PROPORTIONAL, DISTANCE_SIZE);
        entry.width = entry.name_width + DISTANCE_GAP + entry.distance_width;
    } else {
        entry.width = entry.name_width;
    }
    return &label_entries.emplace(key, std::move(entry)).first->second;
}

// The name centred over its part, the distance after it, from the label's left edge.
void paint_label_glyphs(cairo_t *cr, const label &l, double left)
{
    const label_entry &e = *l.entry;
    glyphcache_draw_text(cr, l.text, GLYPHCACHE_FONT_PROPORTIONAL, 1, left + e.name_width * 0.5,
                         l.baseline, l.size);
    if (l.distance[0] != '\0')
        glyphcache_draw_text(cr, l.distance, GLYPHCACHE_FONT_PROPORTIONAL, 1,
                             left + e.width - e.distance_width * 0.5, l.baseline, DISTANCE_SIZE);
}

// Paints the label's glyphs on a clear image as they fall on the strip with its left edge on
// a whole pixel, and keeps what they left.
void render_label(const label &l, double scale)
{
    label_entry &e = *l.entry;
    e.rendered = true;
    const double size = std::max(l.size, DISTANCE_SIZE) * scale;
    const int above = (int)ceil(1.5 * size) + LABEL_PAD;
    const int below = (int)ceil(0.8 * size) + LABEL_PAD;
    const int width = (int)ceil(e.width * scale) + 2 * LABEL_PAD;
    const int height = above + below;
    const double baseline = l.baseline * scale;
    const int baseline_row = (int)floor(baseline);
    g_autoptr(cairo_surface_t) surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        return;
    {
        g_autoptr(cairo_t) cr = cairo_create(surface);
        // The strip's transformation, moved so that the label's left edge falls LABEL_PAD
        // pixels in and the baseline's row `above` rows down.
        cairo_matrix_t m;
        cairo_matrix_init(&m, scale, 0.0, 0.0, scale, LABEL_PAD, above - baseline_row);
        cairo_set_matrix(cr, &m);
        cairo_surface_flush(surface);
        cairo_surface_mark_dirty(surface);
        paint_label_glyphs(cr, l, 0.0);
    }
    cairo_surface_flush(surface);
    const uint8_t *data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    auto at = [&](int x, int y) {
        uint32_t p;
        memcpy(&p, data + (size_t)y * stride + 4 * (size_t)x, sizeof p);
        return p;
    };
    int x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (at(x, y) != 0) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x + 1);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y + 1);
            }
        }
    }
    // Ink on the border could have gone beyond it: such a label is painted glyph by glyph.
    if (x0 >= x1 || x0 == 0 || y0 == 0 || x1 == width || y1 == height)
        return;
    label_image &image = e.image;
    image.left = x0 - LABEL_PAD;
    image.top = y0 - above;
    glyph_blend_image_init(&image.pixels, data + (size_t)y0 * stride + 4 * (size_t)x0, stride,
                           x1 - x0, y1 - y0);
    e.usable = true;
    label_bytes += image_bytes(image);
}

// Drops the images placed longest ago until the rest fit the budget.
void trim_label_images()
{
    while (label_bytes > LABEL_BUDGET) {
        label_entry *oldest = nullptr;
        for (auto &kv : label_entries) {
            if (kv.second.rendered && (!oldest || kv.second.used < oldest->used))
                oldest = &kv.second;
        }
        if (!oldest || oldest->used == label_drawings)
            break;
        label_bytes -= std::min(label_bytes, image_bytes(oldest->image));
        oldest->image = label_image{};
        oldest->rendered = false;
        oldest->usable = false;
    }
}

// Draws a placed label with its left edge on the whole device pixel nearest to where
// centring puts it. `scale`: as for landmarks_draw.
void draw_label(cairo_t *cr, const label &l, double unit, double scale)
{
    label_entry &e = *l.entry;
    const double left_pixel = nearbyint((l.x - e.width * 0.5) * unit);
    cairo_surface_t *target = cairo_get_target(cr);
    const bool plain = scale != 0.0 && label_images &&
                       cairo_image_surface_get_format(target) == CAIRO_FORMAT_ARGB32 &&
                       cairo_image_surface_get_data(target) != nullptr;
    if (plain && !e.rendered)
        render_label(l, scale);
    if (!plain || !e.usable) {
        paint_label_glyphs(cr, l, unit > 0.0 ? left_pixel / unit : l.x - e.width * 0.5);
        return;
    }
    cairo_surface_flush(target);
    const glyph_blend_target to = {
        cairo_image_surface_get_data(target),  cairo_image_surface_get_stride(target), 0, 0,
        cairo_image_surface_get_width(target), cairo_image_surface_get_height(target)};
    const int32_t x = (int32_t)left_pixel + e.image.left;
    const int32_t y = (int32_t)floor(l.baseline * scale) + e.image.top;
    static std::vector<uint8_t> clear_rows;
    clear_rows.resize((size_t)std::max(e.image.pixels.height, 0));
    const bool known = drawn_area_clear_rows(target, x, y, x + e.image.pixels.width,
                                             y + e.image.pixels.height, clear_rows.data());
    glyph_blend_box touched;
    glyph_blend_image_over(&to, &e.image.pixels, x, y, known ? clear_rows.data() : nullptr,
                           &touched);
    if (touched.x0 < touched.x1)
        drawn_area_mark(target, touched.x0, touched.y0, touched.x1 - touched.x0,
                        touched.y1 - touched.y0);
}

// The label line: every preset and landmark in range, the one nearest the needle first; a
// label that would overlap one already placed is left out (a landmark keeps its marker, drawn
// earlier by landmarks_draw_marks).
void draw_shared_labels(cairo_t *cr, compass_config *record, const strip_view &view, double scale)
{
    static std::vector<label> labels;
    static std::vector<const label *> placed;
    labels.clear();
    placed.clear();
    const double unit = device_unit(cr);
    for (const compass_tag &tag : record->tags) {
        if (!tag_drawable(record, tag))
            continue;
        double bearing = tag.pan - view.north;
        bearing = bearing < 0.0 ? bearing + 360.0 : bearing >= 360.0 ? bearing - 360.0 : bearing;
        const double x = deg_to_unit(&view, bearing);
        if (!isnan(x))
            labels.push_back({x, LABEL_SIZE, LABEL_BASELINE, tag.name, "", nullptr, 0.0});
    }
    for (int i = 0; i < record->landmark_count; ++i) {
        const compass_landmark &landmark = record->landmarks[i];
        if (!landmark_drawable(record, landmark))
            continue;
        const double x = deg_to_unit(&view, landmark.bearing);
        if (isnan(x))
            continue;
        labels.push_back({x, LANDMARK_SIZE, LABEL_BASELINE, landmark.text, "", nullptr, 0.0});
        if (landmark.by_position) {
            // Distances change only with the camera's location: formatted once for each.
            distance_text &d = distances[i];
            if (d.metres != landmark.distance) {
                d.metres = landmark.distance;
                landmark_format_distance(d.metres, d.text, sizeof d.text);
            }
            memcpy(labels.back().distance, d.text, sizeof d.text);
        }
    }
    // Presets before landmarks at the same distance from the needle, each in table order.
    std::stable_sort(labels.begin(), labels.end(), [](const label &a, const label &b) {
        return fabs(a.x - CENTER) < fabs(b.x - CENTER);
    });
    for (label &l : labels) {
        l.entry = find_label(cr, record, l, unit);
        l.width = l.entry->width;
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
        l.entry->used = label_drawings;
        draw_label(cr, l, unit, scale);
    }
}

struct beyond {
    bool found = false;
    double turn = 0.0; // degrees, positive
    const char *text = nullptr;
};

void consider(const strip_view &view, double bearing, const char *text, beyond ends[2])
{
    const double d = geo_wrap_180(bearing - view.heading);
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

struct arrow_shape {
    bool right;
    const compass_config *record;
};

void draw_arrow_shape(cairo_t *cr, const void *data)
{
    const auto *arrow = static_cast<const arrow_shape *>(data);
    const double tip = arrow->right ? STRIP_UNITS - ARROW_TIP : ARROW_TIP;
    const double back = arrow->right ? STRIP_UNITS - ARROW_BACK : ARROW_BACK;
    cairo_move_to(cr, tip, (ARROW_TOP + ARROW_BOTTOM) * 0.5);
    cairo_line_to(cr, back, ARROW_TOP);
    cairo_line_to(cr, back, ARROW_BOTTOM);
    cairo_close_path(cr);
    outline_and_fill(cr, arrow->record->fill_color, arrow->record);
}

// The arrows stand still at the ends while the ruler moves under them: measured once per
// strip size like the needle and applied to whatever lies under them.
void draw_arrow(cairo_t *cr, const compass_config *record, bool right, double scale)
{
    const arrow_shape arrow = {right, record};
    if (scale == 0.0) {
        draw_arrow_shape(cr, &arrow);
        return;
    }
    cairo_surface_t *target = cairo_get_target(cr);
    const int32_t size[2] = {cairo_image_surface_get_width(target),
                             cairo_image_surface_get_height(target)};
    const double pad = LINE_WIDTH * scale + 2.0;
    const double left = right ? STRIP_UNITS - ARROW_BACK : ARROW_TIP;
    const double end = right ? STRIP_UNITS - ARROW_TIP : ARROW_BACK;
    stamp_block block;
    block.x = std::max(0, (int)floor(left * scale - pad));
    block.width = std::min(size[0], (int)ceil(end * scale + pad)) - block.x;
    block.y = (int)floor(ARROW_TOP * scale - pad);
    block.height = std::min(size[1], (int)ceil(ARROW_BOTTOM * scale + pad)) - block.y;
    std::string key = right ? "R" : "E";
    const uint8_t antialias = (uint8_t)cairo_get_antialias(cr);
    put(&key, &scale, sizeof scale);
    put(&key, &antialias, sizeof antialias);
    put(&key, size, sizeof size);
    stamp_draw_fixed(cr, key, block, draw_arrow_shape, &arrow);
}

// The name as a label kept as an image, the angle to turn after it in glyphs: while the head
// moves the angle changes with nearly every drawing.
void draw_end(cairo_t *cr, const compass_config *record, const beyond &end, bool right,
              double scale)
{
    draw_arrow(cr, record, right, scale);
    char angle[16];
    // The degree sign in UTF-8.
    snprintf(angle, sizeof angle, "%.0f\xc2\xb0", end.turn);
    const double unit = device_unit(cr);
    label name = {0.0, END_SIZE, END_BASELINE, end.text, "", nullptr, 0.0};
    name.entry = find_label(cr, record, name, unit);
    name.entry->used = label_drawings;
    const double angle_width = text_width(cr, angle, END_SIZE);
    const double width = name.entry->width + END_ANGLE_GAP + angle_width;
    const double back = right ? STRIP_UNITS - ARROW_BACK : ARROW_BACK;
    double left = right ? back - END_TEXT_GAP - width : back + END_TEXT_GAP;
    if (unit > 0.0)
        left = nearbyint(left * unit) / unit;
    name.x = left + name.entry->width * 0.5;
    draw_label(cr, name, unit, scale);
    glyphcache_draw_text(cr, angle, GLYPHCACHE_FONT_PROPORTIONAL, 1,
                         left + width - angle_width * 0.5, END_BASELINE, END_SIZE);
}

void draw_offscreen(cairo_t *cr, compass_config *record, const strip_view &view, double scale)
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
            draw_end(cr, record, ends[side], side == 1, scale);
    }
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

void landmarks_draw_marks(cairo_t *cr, compass_config *record, const strip_view *view,
                          double stamp_scale)
{
    if (landmarks_sun_moves(record))
        draw_sun(cr, record, *view);
    for (int i = 0; i < record->landmark_count; ++i) {
        const compass_landmark &landmark = record->landmarks[i];
        if (!landmark_drawable(record, landmark))
            continue;
        const double x = deg_to_unit(view, landmark.bearing);
        if (!isnan(x))
            draw_marker(cr, record, x, stamp_scale);
    }
}

void landmarks_draw(cairo_t *cr, compass_config *record, const strip_view *view, double stamp_scale)
{
    ++label_drawings;
    if (landmarks_share_labels(record))
        draw_shared_labels(cr, record, *view, stamp_scale);
    if (record->show_offscreen)
        draw_offscreen(cr, record, *view, stamp_scale);
    trim_label_images();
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

double landmarks_time(void)
{
    return sun_time();
}

void landmarks_pin_time(double unix_seconds)
{
    pinned_time = unix_seconds;
}

void landmarks_set_label_images(bool enabled)
{
    label_images = enabled;
}
