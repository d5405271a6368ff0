// Glue between the state record, the strip drawing and the overlay client library: one
// compass overlay along the bottom of every stream at least 800 pixels wide.
#pragma once

#include <qvoverlay.h>

#include <stddef.h>
#include <stdint.h>

// Loads the fonts, starts the overlay library and creates the compass overlay. Aborts with
// one line on standard error on any failure.
void render_init(void);
// Asks for a redraw of every stream at the main loop's next idle moment; asking again before
// it has run adds nothing. A redraw refused because the graphics service is away is skipped
// (the library redraws everything when the service returns); other failures are reported on
// standard error, at most once a second, and the service goes on.
void render_trigger_redraw(void);
// Drops a pending redraw, destroys the overlay, stops the library and releases the fonts.
// Never fatal.
void render_exit(void);

// Strips are searched whole for what they drew once in `every` (1: each one), and compared
// with the parts the drawing reported; also trusts those reports again. Returns how many
// strips were found to have drawn outside them since the last call: 0 or 1, since the first
// one found ends the checks. For benchmarks and tests.
uint64_t render_check_strips(unsigned every);

// Off, every strip is drawn directly and no tape is kept or drawn; on (the start), each group
// of streams gets a tape of its ruler (tape.h) once the head moves, drawn at idle moments, and
// its strips are drawn from it while the head moves. For comparisons.
void render_set_tapes(bool enabled);
// Draws every tape still wanted to its end at once; true when there was any. For tests and
// benchmarks that run no main loop between redraws.
bool render_finish_tapes(void);
// Strips drawn from tapes so far, and of those the ones drawn twice or more (an element the
// overlay library was to put from the tape lay under a later part of the strip).
uint64_t render_tape_strips(void);
uint64_t render_tape_strips_again(void);
// Bytes the tapes keep.
size_t render_tape_memory(void);

// The application's callbacks, exposed for tests.
void qvo_render_callback(cairo_t *cr, int id, qvoverlay_stream_data *stream, int position_type,
                         float x, float y, int width, int height);
void qvo_adjustment_callback(int id, qvoverlay_stream_data *stream, int *position_type, float *x,
                             float *y, int *width, int *height);
int qvo_select_callback(int camera, int width, int height, int rotation, int mirrored);
const qvoverlay_picture *qvo_picture_callback(int id, qvoverlay_stream_data *stream, int width,
                                              int height, int colorspace, double scale,
                                              uint64_t held);
