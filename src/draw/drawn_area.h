// Where one drawing put pixels on its surface, as boxes of device pixels. The owner of the
// surface can then skip looking at the rest for what the drawing left. Everything that writes
// pixels on a surface reports here: cairo's fills, strokes and paints by their path or
// source, direct writes by the box they wrote. Reports for other surfaces (scratch images,
// glyph bitmaps) and reports while nothing is collected are ignored.
#pragma once

#include <cairo.h>

#include <stdint.h>

#include <vector>

// Starts collecting for `target`; what was collected before is dropped.
void drawn_area_begin(cairo_surface_t *target);
// Stops collecting and gives the boxes: x, y, width, height for each, clipped to the surface.
const std::vector<int> &drawn_area_end(void);
// Of those, the boxes reported while the drawing was marked as settled, and the others. A
// settled part is one whose pixels depend only on its box: two drawings of the same surface
// size with the same settled boxes hold the same pixels there, outside the others' boxes.
const std::vector<int> &drawn_area_settled(void);
const std::vector<int> &drawn_area_unsettled(void);
// Marks what is reported from now on as settled, or not.
void drawn_area_set_settled(bool settled);
// Names what is reported from now on (0: nothing), per unsettled box: a part whose pixels at a
// given box are one fixed function of the pixels under it, pixel by pixel, for as long as its
// name is the same (a stamp measured for the needle, a band edge over nothing). Two drawings
// with such a part at the same box under the same name differ there only where what lies under
// it does.
void drawn_area_set_name(uint32_t name);
const std::vector<uint32_t> &drawn_area_unsettled_names(void);

// Whether `surface` is being collected for; if so, sets `clear[i]` for each row y0 + i of the
// box (x0, y0 to x1, y1, device pixels) that nothing reported so far meets across the box, and
// clears it for the others. A row so marked holds nothing there, when the surface was clear as
// collecting began.
bool drawn_area_clear_rows(cairo_surface_t *surface, int x0, int y0, int x1, int y1,
                           uint8_t *clear);

// `surface` was written directly in the box; tells cairo too.
void drawn_area_mark(cairo_surface_t *surface, int x, int y, int width, int height);
// The same without telling cairo, for many small writes on a surface cairo never reads as a
// source: the writer tells cairo once when it is done (cairo_surface_mark_dirty).
void drawn_area_wrote(cairo_surface_t *surface, int x, int y, int width, int height);
// The current path of `cr` is about to be filled, or stroked with the stroke settings of `cr`.
void drawn_area_path(cairo_t *cr, bool stroke);
// A rectangle in the user space of `cr` is about to be painted (a source surface's extent).
void drawn_area_rect(cairo_t *cr, double x, double y, double width, double height);
