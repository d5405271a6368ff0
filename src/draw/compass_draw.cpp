// Strip units: x from 0 (left edge) to 20 (right edge), y downwards from the top edge, one
// unit = surface width / 20 pixels both ways. The ruler occupies y 0.6 to 1.0 and labels sit
// on the baseline y = 0.45 above it. Bearings are degrees clockwise from north; a position
// outside the visible range is NaN and its element is skipped.
#include "draw/compass_draw.h"

#include "draw/drawn_area.h"
#include "draw/glyphcache.h"
#include "draw/landmarks_draw.h"
#include "draw/stamps.h"
#include "geo/geodesy.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

const double DEG_TO_RAD = 0.017453292519943295;

const double RULER_TOP = 0.6;
const double RULER_BOTTOM = 1.0;

const double TICK_WIDTH = 0.04;
// Tops of the ticks every 90, 15 and 5 degrees.
const double TICK_TOPS[3] = {0.6, 0.7, 0.85};

const double BAND_FILL[4] = {1.0, 1.0, 0.4, 0.6};
const double BAND_EDGE[4] = {0.6, 0.6, 0.24, 0.6};
const double BAND_EDGE_WIDTH = 0.1;

const double READOUT_X = 0.05;
const double READOUT_BASELINE = 0.55;
const double READOUT_LINE = 0.2;
const double READOUT_SIZE = 0.2;
const double READOUT_CLEAR_WIDTH = 1.2;
const double READOUT_CLEAR_HEIGHT = 0.58;

struct cardinal {
    const char *label;
    double angle;
};

const cardinal CARDINALS[] = {
    {"N", 0.0},
    {"E", 90.0},
    {"S", 180.0},
    {"W", 270.0},
};

const cardinal INTERCARDINALS[] = {
    {"NE", 45.0},
    {"SE", 135.0},
    {"SW", 225.0},
    {"NW", 315.0},
};
const double INTERCARDINAL_SIZE = 0.22;

// One correction only: inputs are within one turn of [0, 360).
double normalize(double degrees)
{
    if (degrees < 0.0)
        return degrees + 360.0;
    if (degrees >= 360.0)
        return degrees - 360.0;
    return degrees;
}

void set_source(cairo_t *cr, const double rgba[4])
{
    cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
}

// Device pixels as cairo keeps path coordinates: 24.8 fixed point, rounded to nearest.
int32_t to_fixed(double device)
{
    return (int32_t)nearbyint(device * 256.0);
}

// Device pixels per strip unit when parts of the strip can be replayed from stamps: the plain
// strip transformation on an unshifted image surface, drawing over. 0 otherwise.
double stamp_scale(cairo_t *cr)
{
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_surface_t *target = cairo_get_target(cr);
    double offset_x = 0.0, offset_y = 0.0, scale_x = 1.0, scale_y = 1.0;
    cairo_surface_get_device_offset(target, &offset_x, &offset_y);
    cairo_surface_get_device_scale(target, &scale_x, &scale_y);
    const bool plain = m.xx > 0.0 && m.xx == m.yy && m.xy == 0.0 && m.yx == 0.0 && m.x0 == 0.0 &&
                       m.y0 == 0.0 && offset_x == 0.0 && offset_y == 0.0 && scale_x == 1.0 &&
                       scale_y == 1.0 && cairo_get_operator(cr) == CAIRO_OPERATOR_OVER &&
                       cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE;
    return plain ? m.xx : 0.0;
}

void put_key(std::string *key, const void *p, size_t n)
{
    key->append(static_cast<const char *>(p), n);
}

struct band_shape {
    double left, right;
    bool left_seen, right_seen;
};

void fill_band(cairo_t *cr, double left, double right)
{
    set_source(cr, BAND_FILL);
    cairo_rectangle(cr, left, RULER_TOP, right - left, 1.0);
    drawn_area_path(cr, false);
    cairo_fill(cr);
}

void draw_band_shape(cairo_t *cr, const band_shape &band)
{
    fill_band(cr, band.left, band.right);

    set_source(cr, BAND_EDGE);
    cairo_set_line_width(cr, BAND_EDGE_WIDTH);
    // Each edge is one segment, so no join is ever drawn; a bevel join tells what reports the
    // drawn parts that no mitre reaches out from it.
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
    if (band.left_seen) {
        cairo_move_to(cr, band.left, RULER_TOP);
        cairo_line_to(cr, band.left, RULER_BOTTOM);
        drawn_area_path(cr, true);
        cairo_stroke(cr);
    }
    if (band.right_seen) {
        cairo_move_to(cr, band.right, RULER_TOP);
        cairo_line_to(cr, band.right, RULER_BOTTOM);
        drawn_area_path(cr, true);
        cairo_stroke(cr);
    }
}

// The band's middle left on a target by its last drawing, when the render glue keeps it
// there, and the one the drawing under way put or kept.
const compass_band_middle *kept_middle = nullptr;
compass_band_middle put_middle;

bool same_box(const compass_band_middle &m, const stamp_block &b)
{
    return m.x == b.x && m.y == b.y && m.width == b.width && m.height == b.height;
}

// A kept middle this drawing does not reuse is zeroed before anything is drawn over it.
void drop_kept_middle(cairo_surface_t *target)
{
    if (kept_middle == nullptr || kept_middle->target != target)
        return;
    const compass_band_middle &m = *kept_middle;
    kept_middle = nullptr;
    cairo_surface_flush(target);
    unsigned char *data = cairo_image_surface_get_data(target);
    const int stride = cairo_image_surface_get_stride(target);
    for (int y = m.y; y < m.y + m.height; y++)
        memset(data + (size_t)y * stride + (size_t)m.x * 4, 0, (size_t)m.width * 4);
    cairo_surface_mark_dirty(target);
}

// The band is one wide rectangle filled and two edge lines stroked. Away from its edges every
// column is the same, and what its left edge leaves depends only on where that edge is, and
// the same for the right one; so it is replayed as three stamps: the left edge, the columns
// between (one column stretched) and the right edge. The fill's right edge is reached by a
// fixed-point step of the width from the left one, the right line stands where the right
// bearing puts it: both go into the right edge's key.
bool band_from_stamps(cairo_t *cr, double scale, const band_shape &band)
{
    if (!band.left_seen || !band.right_seen || scale == 0.0)
        return false;
    cairo_surface_t *target = cairo_get_target(cr);
    const int height = cairo_image_surface_get_height(target);
    const int32_t left = to_fixed(band.left * scale);
    const int32_t fill_right = left + to_fixed((band.right - band.left) * scale);
    const int32_t line_right = to_fixed(band.right * scale);
    const int32_t top = to_fixed(RULER_TOP * scale);
    const double half = BAND_EDGE_WIDTH * scale * 0.5;

    const int y = (int)floor(top / 256.0) - 1;
    const int left_end = (int)ceil(left / 256.0 + half) + 1;
    const int right_start = (int)floor(std::min(fill_right, line_right) / 256.0 - half) - 1;
    const int right_end = (int)ceil(std::max(fill_right, line_right) / 256.0 + half) + 1;
    stamp_block blocks[3];
    blocks[0].x = (int)floor(left / 256.0 - half) - 1;
    blocks[0].width = left_end - blocks[0].x;
    blocks[1].x = left_end;
    blocks[1].width = right_start - left_end;
    blocks[2].x = right_start;
    blocks[2].width = right_end - right_start;
    for (stamp_block &b : blocks) {
        b.y = y;
        b.height = height - y;
        if (!stamp_usable(cr, b))
            return false;
    }

    const uint8_t antialias = (uint8_t)cairo_get_antialias(cr);
    const uint16_t rows = (uint16_t)height;
    std::string keys[3];
    for (int i = 0; i < 3; i++) {
        const char part = "LIR"[i];
        put_key(&keys[i], &part, 1);
        put_key(&keys[i], &scale, sizeof scale);
        put_key(&keys[i], &antialias, sizeof antialias);
        put_key(&keys[i], &rows, sizeof rows);
    }
    const uint8_t left_fraction = (uint8_t)(left & 255);
    const uint8_t right_fraction = (uint8_t)(fill_right & 255);
    const int16_t line_step = (int16_t)(line_right - fill_right);
    put_key(&keys[0], &left_fraction, sizeof left_fraction);
    put_key(&keys[2], &right_fraction, sizeof right_fraction);
    put_key(&keys[2], &line_step, sizeof line_step);

    stamp_hit hits[3];
    bool found = true;
    for (int i = 0; i < 3 && found; i++)
        found = stamp_find(cr, keys[i], blocks[i], i == 1, &hits[i]);
    if (found) {
        // The middle's rows, to tell whether a kept one is this very middle.
        static std::vector<uint32_t> rows_now;
        stamp_column(hits[1], blocks[1].height, &rows_now);
        const bool reuse = kept_middle != nullptr && kept_middle->target == target &&
                           same_box(*kept_middle, blocks[1]) && kept_middle->rows == rows_now;
        if (!reuse)
            drop_kept_middle(target);
        kept_middle = nullptr;
        for (int i = 0; i < 3; i++) {
            // Every column of the middle is the same: its pixels follow from its box alone.
            drawn_area_set_settled(i == 1);
            // An edge is put over nothing, so its key and block name its pixels.
            if (i != 1)
                drawn_area_set_name((uint32_t)std::hash<std::string>{}(keys[i]) | 1u);
            if (i == 1 && reuse)
                drawn_area_wrote(target, blocks[1].x, blocks[1].y, blocks[1].width,
                                 blocks[1].height);
            else
                stamp_put(cr, blocks[i], i == 1, hits[i]);
            drawn_area_set_name(0);
        }
        drawn_area_set_settled(false);
        put_middle.target = target;
        put_middle.x = blocks[1].x;
        put_middle.y = blocks[1].y;
        put_middle.width = blocks[1].width;
        put_middle.height = blocks[1].height;
        put_middle.rows = rows_now;
        return true;
    }
    drop_kept_middle(target);
    stamp_pending pending[3];
    for (int i = 0; i < 3; i++)
        pending[i] = stamp_begin(cr, blocks[i]);
    draw_band_shape(cr, band);
    for (int i = 0; i < 3; i++)
        stamp_keep(cr, keys[i], blocks[i], i == 1, std::move(pending[i]));
    return true;
}

void draw_band(cairo_t *cr, const strip_view &view, double stamp_scale)
{
    double left = deg_to_unit(&view, view.heading - view.fov * 0.5);
    double right = deg_to_unit(&view, view.heading + view.fov * 0.5);
    // A field of view wider than the strip shows puts an edge out of sight: the band then
    // runs to that end of the strip and the hidden edge gets no line.
    bool left_seen = !isnan(left);
    bool right_seen = !isnan(right);
    if (!left_seen)
        left = view.mirrored ? STRIP_UNITS : 0.0;
    if (!right_seen)
        right = view.mirrored ? 0.0 : STRIP_UNITS;
    if (left > right) {
        double t = left;
        left = right;
        right = t;
        bool s = left_seen;
        left_seen = right_seen;
        right_seen = s;
    }

    const band_shape band = {left, right, left_seen, right_seen};
    if (!band_from_stamps(cr, stamp_scale, band)) {
        drop_kept_middle(cairo_get_target(cr));
        draw_band_shape(cr, band);
    }
}

void outline_and_fill(cairo_t *cr, const compass_config *record)
{
    drawn_area_path(cr, true);
    set_source(cr, record->outline_color);
    cairo_stroke_preserve(cr);
    set_source(cr, record->fill_color);
    cairo_fill(cr);
}

struct tick_shape {
    double x, top;
    const compass_config *record;
};

void draw_tick(cairo_t *cr, const void *data)
{
    const auto *tick = static_cast<const tick_shape *>(data);
    // The tick's left edge, not its centre, is on the bearing.
    cairo_rectangle(cr, tick->x, tick->top, TICK_WIDTH, RULER_BOTTOM - tick->top);
    outline_and_fill(cr, tick->record);
}

// A tick is one axis-aligned rectangle, stroked and filled. cairo turns its left edge into
// fixed point from x times the scale and reaches the other corners by fixed-point steps of the
// width and height, so what a tick leaves depends on the sub-pixel part of that left edge, the
// scale, its height and the pixels under it, and on nothing else; the same tick a whole number
// of pixels further along leaves the same pixels there. That lets a drawn tick be replayed.
bool tick_stamp(cairo_t *cr, double scale, int surface_height, int kind, const tick_shape &tick,
                std::string *key, stamp_block *block)
{
    const int32_t left = to_fixed(tick.x * scale);
    const int32_t width = to_fixed(TICK_WIDTH * scale);
    const int32_t top = to_fixed(tick.top * scale);
    const int32_t bottom = top + to_fixed((RULER_BOTTOM - tick.top) * scale);
    // The outline reaches half a line width beyond the rectangle; one more pixel of margin
    // keeps rounding of that half width out of the question.
    const double half = LINE_WIDTH * scale * 0.5;
    block->x = (int)floor(left / 256.0 - half) - 1;
    block->y = (int)floor(top / 256.0 - half) - 1;
    int right = (int)ceil((left + width) / 256.0 + half) + 1;
    int lower = std::min(surface_height, (int)ceil(bottom / 256.0 + half) + 1);
    block->width = right - block->x;
    block->height = lower - block->y;
    if (block->x < 0 || block->y < 0 || block->height <= 0)
        return false;

    // Every tick of every drawing makes its key: one write of the bytes, not five appends.
    const uint8_t fraction = (uint8_t)(left & 255);
    const uint8_t which = (uint8_t)kind;
    const uint8_t antialias = (uint8_t)cairo_get_antialias(cr);
    const uint16_t rows = (uint16_t)surface_height;
    char bytes[sizeof scale + 3 + sizeof rows];
    memcpy(bytes, &scale, sizeof scale);
    bytes[sizeof scale] = (char)fraction;
    bytes[sizeof scale + 1] = (char)which;
    bytes[sizeof scale + 2] = (char)antialias;
    memcpy(bytes + sizeof scale + 3, &rows, sizeof rows);
    key->assign(bytes, sizeof bytes);
    return true;
}

// Colours the kept stamps were drawn with; the stamps are dropped when they change.
double stamp_colors[8];

void forget_stamps_in_other_colors(const compass_config *record)
{
    double colors[8];
    memcpy(colors, record->fill_color, sizeof record->fill_color);
    memcpy(colors + 4, record->outline_color, sizeof record->outline_color);
    if (memcmp(colors, stamp_colors, sizeof colors) != 0) {
        stamp_clear();
        memcpy(stamp_colors, colors, sizeof colors);
    }
}

void draw_one_tick(cairo_t *cr, const compass_config *record, int kind, double x, double scale)
{
    cairo_set_line_width(cr, LINE_WIDTH);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    const tick_shape tick = {x, TICK_TOPS[kind], record};
    if (scale != 0.0) {
        const int surface_height = cairo_image_surface_get_height(cairo_get_target(cr));
        std::string key;
        stamp_block block;
        if (tick_stamp(cr, scale, surface_height, kind, tick, &key, &block)) {
            stamp_draw(cr, key, block, draw_tick, &tick);
            return;
        }
    }
    draw_tick(cr, &tick);
}

void draw_needle_shape(cairo_t *cr, const void *data)
{
    // A hollow chevron pointing up at the heading.
    cairo_move_to(cr, 9.75, 0.85);
    cairo_line_to(cr, 10.0, 0.6);
    cairo_line_to(cr, 10.25, 0.85);
    cairo_line_to(cr, 10.21, 0.85);
    cairo_line_to(cr, 10.0, 0.64);
    cairo_line_to(cr, 9.79, 0.85);
    cairo_close_path(cr);
    cairo_set_line_width(cr, LINE_WIDTH);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    outline_and_fill(cr, static_cast<const compass_config *>(data));
}

// The needle stands still while everything under it moves, and its mitred outline is the
// costliest single thing on the strip to stroke: it is measured once per strip size and
// applied to whatever lies under it.
void draw_needle(cairo_t *cr, const compass_config *record, double scale)
{
    if (scale == 0.0) {
        draw_needle_shape(cr, record);
        return;
    }
    cairo_surface_t *target = cairo_get_target(cr);
    // Well beyond the miters at the tips and the half line width around the outline.
    const double pad = 0.1 * scale + 2.0;
    stamp_block block;
    block.x = (int)floor(9.75 * scale - pad);
    block.y = (int)floor(0.6 * scale - pad);
    block.width = (int)ceil(10.25 * scale + pad) - block.x;
    block.height = (int)ceil(0.85 * scale + pad) - block.y;
    std::string key = "N";
    const uint8_t antialias = (uint8_t)cairo_get_antialias(cr);
    const int32_t size[2] = {cairo_image_surface_get_width(target),
                             cairo_image_surface_get_height(target)};
    put_key(&key, &scale, sizeof scale);
    put_key(&key, &antialias, sizeof antialias);
    put_key(&key, size, sizeof size);
    stamp_draw_fixed(cr, key, block, draw_needle_shape, record);
}

void draw_readout(cairo_t *cr, const strip_view &view)
{
    // The corner is wiped first so letters or tags drawn there cannot garble the numbers.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr, 0.0, 0.0, READOUT_CLEAR_WIDTH, READOUT_CLEAR_HEIGHT);
    drawn_area_path(cr, false);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

    // Labels are 5 characters and numbers right-aligned in 5, so the columns line up in the
    // fixed-pitch face. Bottom to top: FOV, TILT, PAN.
    const struct {
        const char *format;
        double value;
    } lines[] = {
        {"FOV  %*.1f", view.fov},
        {"TILT %*.1f", view.tilt},
        {"PAN  %*.1f", view.heading},
    };
    char buffer[256];
    double baseline = READOUT_BASELINE;
    for (const auto &line : lines) {
        snprintf(buffer, sizeof buffer, line.format, 5, line.value);
        glyphcache_draw_text(cr, buffer, GLYPHCACHE_FONT_MONO, 0, READOUT_X, baseline,
                             READOUT_SIZE);
        baseline -= READOUT_LINE;
    }
}

void draw_element(cairo_t *cr, const compass_config *record, const compass_element &e, double x,
                  double scale)
{
    if (e.tick >= 0)
        draw_one_tick(cr, record, e.tick, x, scale);
    else
        glyphcache_draw_text(cr, e.text, GLYPHCACHE_FONT_PROPORTIONAL, 1, x, LABEL_BASELINE,
                             e.size);
}

// The elements of a fixed layer, drawn in their order unless the painter puts them.
void draw_layer(cairo_t *cr, compass_config *record, const strip_view &view, double scale,
                int layer, const compass_layer_painter *painter)
{
    static std::vector<compass_element> elements;
    compass_fixed_elements(record, &view, layer, &elements);
    for (size_t i = 0; i < elements.size(); i++) {
        const double x = deg_to_unit(&view, elements[i].degrees);
        if (isnan(x))
            continue;
        if (painter == nullptr || !painter->paint(painter->data, cr, layer, (int)i, x))
            draw_element(cr, record, elements[i], x, scale);
    }
}

bool fast_paths = true;

} // namespace

void compass_view_init(const compass_config *record, const stream_orientation *orientation,
                       strip_view *view)
{
    view->perspective = record->projection == 1;
    view->mirrored = orientation->mirrored != (orientation->rotated_180 == 1);
    view->north = record->north_valid ? record->north : 0.0;
    view->heading = normalize(record->pan - view->north);
    view->tilt = normalize(record->tilt);
    view->fov = record->fov;
    if (view->perspective) {
        view->visible_span = record->fov;
        view->scale = CENTER / tan(record->fov * DEG_TO_RAD * 0.5);
    } else {
        view->visible_span = record->span;
        view->scale = STRIP_UNITS / record->span;
    }
}

void compass_fixed_elements(compass_config *record, const strip_view *view, int layer,
                            std::vector<compass_element> *out)
{
    out->clear();
    if (layer == COMPASS_LAYER_TICKS) {
        for (int a = 0; a < 360; a += 5)
            out->push_back({(double)a, a % 90 == 0 ? 0 : a % 15 == 0 ? 1 : 2, nullptr, 0.0});
        return;
    }
    if (record->show_cardinals && record->north_valid) {
        for (const cardinal &c : CARDINALS) {
            // Reflecting positions alone would put E on the west side; trading the angles
            // keeps each letter on the side where the viewer sees that direction.
            double angle = c.angle;
            if (view->mirrored && (angle == 90.0 || angle == 270.0))
                angle = 360.0 - angle;
            out->push_back({normalize(angle), -1, c.label, LABEL_SIZE});
        }
    }
    if (record->show_intercardinals && record->north_valid) {
        // Mirrored, east and west trade places as they do for E and W: the angle is reflected
        // about the north-south line before deg_to_unit reflects the position.
        for (const cardinal &c : INTERCARDINALS)
            out->push_back(
                {view->mirrored ? 360.0 - c.angle : c.angle, -1, c.label, INTERCARDINAL_SIZE});
    }
    if (record->show_tags && !landmarks_share_labels(record)) {
        for (const compass_tag &tag : record->tags) {
            if (tag.in_use && tag.name && config_tag_should_display(record, tag.id))
                out->push_back({normalize(tag.pan - view->north), -1, tag.name, LABEL_SIZE});
        }
    }
}

void compass_draw_element(cairo_t *cr, const compass_config *record, const compass_element *e,
                          double x)
{
    draw_element(cr, record, *e, x, 0.0);
}

void compass_fill_band(cairo_t *cr, double left, double right)
{
    fill_band(cr, left, right);
}

void compass_begin(const compass_config *record, cairo_t *cr)
{
    // cairo draws the first operation on a surface it made and knows to be clear in its own
    // way, which the overlay library's surfaces, cleared by hand, never get. Telling cairo the
    // surface was written makes a strip the same on either, and lets parts drawn on one
    // surface be replayed on another.
    cairo_surface_t *target = cairo_get_target(cr);
    cairo_surface_flush(target);
    cairo_surface_mark_dirty(target);

    double width = cairo_image_surface_get_width(target);
    cairo_identity_matrix(cr);
    cairo_scale(cr, width / STRIP_UNITS, width / STRIP_UNITS);

    glyph_colors colors;
    memcpy(colors.fill, record->fill_color, sizeof colors.fill);
    memcpy(colors.outline, record->outline_color, sizeof colors.outline);
    glyphcache_configure(&colors);
    forget_stamps_in_other_colors(record);
}

void compass_draw_around(compass_config *record, const stream_orientation *orientation, cairo_t *cr,
                         const compass_layer_painter *painter)
{
    g_return_if_fail(record != nullptr);
    g_return_if_fail(orientation != nullptr);
    g_return_if_fail(cr != nullptr);

    put_middle.target = nullptr;
    if (!record->enabled) {
        drop_kept_middle(cairo_get_target(cr));
        return;
    }
    compass_begin(record, cr);

    strip_view view;
    compass_view_init(record, orientation, &view);
    if (view.perspective)
        drop_kept_middle(cairo_get_target(cr));

    // 0 when no part of the strip can come from stamps.
    const double scale = stamp_scale(cr);
    // Each element paints over the earlier ones.
    if (!view.perspective)
        draw_band(cr, view, scale);
    draw_layer(cr, record, view, scale, COMPASS_LAYER_TICKS, painter);
    draw_needle(cr, record, scale);
    landmarks_draw_marks(cr, record, &view, scale);
    draw_layer(cr, record, view, scale, COMPASS_LAYER_LETTERS, painter);
    landmarks_draw(cr, record, &view, scale);
    if (record->show_info)
        draw_readout(cr, view);
}

void compass_keep_band_middle(const compass_band_middle *kept)
{
    kept_middle = kept != nullptr && kept->target != nullptr ? kept : nullptr;
}

bool compass_band_middle_of(cairo_surface_t *target, compass_band_middle *out)
{
    if (put_middle.target == nullptr || put_middle.target != target)
        return false;
    *out = put_middle;
    return true;
}

void compass_draw(compass_config *record, const stream_orientation *orientation, cairo_t *cr)
{
    compass_draw_around(record, orientation, cr, nullptr);
}

double compass_half_turn(double degrees)
{
    return geo_wrap_180(degrees);
}

double deg_to_unit(const strip_view *view, double degrees)
{
    double d = degrees - view->heading;
    if (d > 180.0)
        d -= 360.0;
    else if (d <= -180.0)
        d += 360.0;
    if (view->mirrored)
        d = -d;
    // Bearings exactly at half the span are still on the strip.
    if (fabs(d) > view->visible_span * 0.5)
        return NAN;
    if (view->perspective)
        return CENTER + tan(d * DEG_TO_RAD) * view->scale;
    return CENTER + d * view->scale;
}

void compass_select_canvas_dims(int width, int height, int *out_width, int *out_height)
{
    (void)height;
    *out_width = width;
    int n = (int)ceil(width / 20.0);
    int r = n % 16;
    if (r != 0)
        n = n + 16 - r;
    *out_height = n;
}

void compass_set_fast_paths(bool enabled)
{
    fast_paths = enabled;
    stamp_set_enabled(enabled);
    glyphcache_set_direct(enabled);
    landmarks_set_label_images(enabled);
}

bool compass_fast_paths(void)
{
    return fast_paths;
}
