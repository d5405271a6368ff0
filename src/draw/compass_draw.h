// The compass strip: a heading ruler across the top of an overlay surface, drawn from the
// state record. Layout is in strip units, 20 across the surface width, the same unit in both
// directions; the heading under the needle is at x = 10.
#pragma once

#include "state/config.h"

#include <cairo.h>

#include <stdint.h>

#include <vector>

// The strip's layout shared by everything drawn on it, in strip units.
constexpr double STRIP_UNITS = 20.0;    // across the surface width
constexpr double CENTER = 10.0;         // the needle
constexpr double LABEL_BASELINE = 0.45; // the line the presets' and landmarks' names stand on
constexpr double LABEL_SIZE = 0.3;      // the presets' names
constexpr double LINE_WIDTH = 0.02;     // outlines

// How one stream shows the picture; made by the render glue for each drawing.
struct stream_orientation {
    int rotated_180; // 1 when the stream is turned by 180 degrees
    bool mirrored;
};

// What one drawing sees, computed from the record and the orientation.
struct strip_view {
    bool perspective;
    bool mirrored;       // mirrored XOR rotated by 180 degrees
    double heading;      // degrees, bearing under the needle
    double tilt;         // degrees, for the read-out
    double north;        // degrees, 0 while north is not known
    double visible_span; // degrees across the strip
    double fov;          // degrees
    double scale;        // linear: units per degree; perspective: focal length in units
};

// The parts of the linear strip that stand at fixed bearings, so that a pan moves each one
// whole: the ticks (under the needle and the marks), and the letters with the presets' names
// while these do not share the label line with landmarks (over the marks).
enum { COMPASS_LAYER_TICKS = 0, COMPASS_LAYER_LETTERS = 1, COMPASS_LAYERS = 2 };

struct compass_element {
    double degrees;   // as deg_to_unit takes it
    int tick;         // 0, 1, 2: a tick every 90, 15, 5 degrees; -1: a name
    const char *text; // a name's text, valid while the record is
    double size;      // a name's size in strip units
};

// The elements of a fixed layer, in the order they are drawn: the same record and mirroring
// give the same list.
void compass_fixed_elements(compass_config *record, const strip_view *view, int layer,
                            std::vector<compass_element> *out);
// Sets `cr` up as compass_draw does before it draws: the strip transformation, the colours.
void compass_begin(const compass_config *record, cairo_t *cr);
// Draws one element at strip x `x` with plain cairo and the glyph cache.
void compass_draw_element(cairo_t *cr, const compass_config *record, const compass_element *e,
                          double x);

// Fills the field-of-view band from strip x `left` to `right`, as the band's middle is filled.
void compass_fill_band(cairo_t *cr, double left, double right);

// Puts element `index` of `layer`, which a strip draws at strip x `x`, on the target of `cr`
// and reports it to drawn_area; false leaves it to the drawing.
struct compass_layer_painter {
    bool (*paint)(void *data, cairo_t *cr, int layer, int index, double x);
    void *data;
};
// compass_draw with each element of the fixed layers offered to `painter` first, in the
// drawing's order; null: compass_draw.
void compass_draw_around(compass_config *record, const stream_orientation *orientation, cairo_t *cr,
                         const compass_layer_painter *painter);

// The band's middle as a drawing put it on an ARGB32 target: its box in device pixels and the
// value of each of its rows (every column is the same). A surface that keeps it from one
// drawing to the next, cleared everywhere else, says so before the next drawing: that drawing
// then leaves it as it is where its own middle is the same, and zeroes it before drawing
// anything otherwise.
struct compass_band_middle {
    cairo_surface_t *target = nullptr;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint32_t> rows;
};
// `kept` lies on its target for the next drawing there (null: none does); it must stay valid
// until that drawing ends.
void compass_keep_band_middle(const compass_band_middle *kept);
// After a drawing on `target`: the middle it put or left, false when it put none that way.
bool compass_band_middle_of(cairo_surface_t *target, compass_band_middle *out);

// Draws the strip on `cr`, whose target is an image surface cleared to transparent. `record`
// must be locked by the caller. Leaves the strip transformation on `cr`.
void compass_draw(compass_config *record, const stream_orientation *orientation, cairo_t *cr);

// The one switch of the strip's fast paths (on at start): off, the plain cairo path draws
// everything (stamps, direct glyph blends and label images are all left out, and the render
// glue draws each stream through the overlay library's cairo context). For comparisons.
void compass_set_fast_paths(bool enabled);
bool compass_fast_paths(void);

// Fills `view` the way compass_draw does before it draws.
void compass_view_init(const compass_config *record, const stream_orientation *orientation,
                       strip_view *view);

// Degrees into (-180, 180].
double compass_half_turn(double degrees);

// Strip x of a bearing, or NaN when the bearing lies outside the visible range.
double deg_to_unit(const strip_view *view, double degrees);

// Overlay canvas for a stream of at most width x height pixels: full width, one strip unit
// high rounded up to a multiple of 16 pixels.
void compass_select_canvas_dims(int width, int height, int *out_width, int *out_height);
