// The compass strip: a heading ruler across the top of an overlay surface, drawn from the
// state record. Layout is in strip units, 20 across the surface width, the same unit in both
// directions; the heading under the needle is at x = 10.
#pragma once

#include "state/config.h"

#include <cairo.h>

#include <stdint.h>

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

// Strip x of a bearing, or NaN when the bearing lies outside the visible range.
double deg_to_unit(const strip_view *view, double degrees);

// Overlay canvas for a stream of at most width x height pixels: full width, one strip unit
// high rounded up to a multiple of 16 pixels.
void compass_select_canvas_dims(int width, int height, int *out_width, int *out_height);
