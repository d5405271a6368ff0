// What the strip shows beyond the ruler and the presets: landmarks with their distance, the
// nearest name beyond each end of the strip, and the sun's azimuth. Drawn by compass_draw in
// the strip units of compass_draw.h.
#pragma once

#include "draw/compass_draw.h"

#include <stddef.h>

#include <string>

// True when the presets' names share the label line with landmarks, under the rule that of
// two labels that would overlap the one nearer the needle is drawn: while any landmark can be
// drawn (north set, shown, bearing known). Otherwise compass_draw draws the presets itself.
bool landmarks_share_labels(const compass_config *record);

// Draws the sun mark and the landmarks' markers: after the ruler and the needle, before any
// text, so that the markers lie on an empty label line (where they are replayed from stamps)
// and letters paint over them.
void landmarks_draw_marks(cairo_t *cr, compass_config *record, const strip_view *view,
                          double stamp_scale);

// Draws the labels of the landmarks (with the presets when they share the label line) and the
// names beyond the ends. `record` is locked by the caller. `stamp_scale`: device pixels per
// strip unit where parts may be replayed from stamps (stamps.h), 0 where not.
void landmarks_draw(cairo_t *cr, compass_config *record, const strip_view *view,
                    double stamp_scale);

// "850 m", "2.4 km", "12 km": metres below 1 km, one decimal below 10 km, whole km above.
void landmark_format_distance(double metres, char *out, size_t size);

// The time the sun is drawn for: the clock's whole seconds, or a fixed UTC time in seconds
// since 1970 (compass-render, tests); NaN goes back to the clock.
void landmarks_set_time(double unix_seconds);

// The time the sun is drawn for now (see landmarks_set_time), and one that every drawing uses
// until it is given NaN: a redraw draws all its streams for the same second.
double landmarks_time(void);
void landmarks_pin_time(double unix_seconds);

// Off: labels are painted glyph by glyph instead of from their kept images (see
// compass_set_fast_paths).
void landmarks_set_label_images(bool enabled);

// Whether the sun mark moves with time on this record: the option on, the location and north
// set. The service then redraws now and then while the head stands still.
bool landmarks_sun_moves(const compass_config *record);
