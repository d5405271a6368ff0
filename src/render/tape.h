// The fixed layers of a linear strip (compass_draw.h), drawn once for every pan. A pan moves
// each tick, letter and preset name whole, so each is drawn once with plain cairo and the
// glyph cache at every place it can stand on a strip, a whole turn and the visible span
// besides, at a few sub-pixel phases, and kept as the rows of its box. A strip drawn at a
// heading on the tape's grid then puts each element by copying those rows, where nothing was
// drawn under it before, or where only the field-of-view band's middle was (a second form of
// the ticks is drawn over the band's fill); any other element is left to the drawing. The
// strip so made equals compass_draw's at that heading byte for byte.
//
// ARGB32 and A8 strips; the perspective projection and A1 strips get no tape.
#pragma once

#include "draw/compass_draw.h"

#include <cairo.h>
#include <qvoverlay.h>

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Sub-pixel phases per device pixel: a strip from a tape stands at most 1/8 pixel from where
// its heading puts it.
constexpr int TAPE_PHASES = 4;

// One form of an element at one phase: its box, its rows whole across the box in blocks.
struct tape_piece {
    int32_t x; // box's left column on the strip at the heading of grid step `phase`
    int16_t y, width, height;
    uint32_t blocks;      // index in render_tape::blocks of its first block
    uint16_t block_count; // the blocks that follow, top to bottom
};

// Rows of a piece, kept from `offset` pixels into render_tape::pixels: one row for all of them
// where they repeat it, else each row after the one before.
struct tape_block {
    uint32_t offset;
    int16_t rows;
    bool repeat;
};

enum { TAPE_PLAIN = 0, TAPE_BANDED = 1, TAPE_FORMS = 2 };

struct render_tape {
    // What it is drawn for.
    cairo_format_t format = CAIRO_FORMAT_ARGB32;
    int width = 0, height = 0; // the strip surface, device pixels
    bool mirrored = false;
    double per_degree = 0.0; // device pixels per degree
    // Per layer, element and turn (-1, 0, 1: the element's bearing a turn less, as it is, a
    // turn more), the pieces of each phase and form: index in `pieces`, -1 where it is drawn.
    std::vector<int32_t> slots[COMPASS_LAYERS];
    std::vector<double> degrees[COMPASS_LAYERS]; // per layer and element, where it stands
    std::vector<tape_piece> pieces;
    std::vector<tape_block> blocks;
    std::vector<uint8_t> pixels;
    // Drawing: the element copies still to draw, in steps.
    size_t next = 0, total = 0;
    bool ready = false;
    // Once drawn, a strip put from it differed from the drawing: a fault, never to be used.
    bool mismatch = false;
};

// Sets `tape` up for a strip surface of `format`, `width` x `height` and the record's ruler,
// with nothing drawn yet. False where no tape serves (perspective, A1, no surface).
bool render_tape_start(render_tape *tape, compass_config *record, cairo_format_t format, int width,
                       int height, bool mirrored);
// Draws the next few element copies; true once the tape is ready, which it is only after a
// strip put from it at a heading of each phase equals the drawing at that heading. `failed`:
// the tape is not ready and never will be (`mismatch` when that check failed).
bool render_tape_build_step(render_tape *tape, compass_config *record, bool *failed);

// Drops what drawing `tape` keeps beside it; for a tape about to go.
void render_tape_stop(render_tape *tape);

// The grid step nearest to a heading (degrees from north, any turn) on the tape's grid, and
// the heading of a step.
int64_t render_tape_step(const render_tape *tape, double heading);
double render_tape_heading(const render_tape *tape, int64_t step);

// Where the parts of one strip drawn from a tape that do not come from it stood, per fixed
// layer those drawn after the layer began (x, y, width, height): the next strip keeps its
// patches away from them, moved by as far as the heading went in between.
struct tape_live {
    bool valid = false;
    int64_t step = 0;
    std::vector<int> boxes[COMPASS_LAYERS];
};

// Draws the strip of `record` on `cr` (the strip surface, cleared) at the heading nearest on
// the ready tape's grid to the record's, with the elements the tape can put from it: all of
// the strip, the read-out too, is the drawing at that heading. The record's pan is that
// heading while it draws, and as it was after.
//
// With `patches` (ARGB32 tapes), an element that nothing else drawn on the strip meets is not
// put on the surface but listed as patches of the strip's rows, their sources in the tape: the
// surface with the patches over it is the drawing. `live` carries from strip to strip where
// the rest stood. Returns how many times the strip was drawn: again when an element given as
// patches turned out to lie under a later part (which must then be drawn over it).
int render_tape_draw(const render_tape *tape, compass_config *record, cairo_t *cr,
                     std::vector<qvoverlay_patch> *patches, tape_live *live);

// Bytes the tape keeps.
size_t render_tape_bytes(const render_tape *tape);
