// Replays what a small drawing operation left on an ARGB32 image surface. Rasterising a tick
// of the ruler through cairo costs tens of thousands of instructions, and while the head moves
// the same tick at the same sub-pixel offset over the same background comes back again and
// again, only at another whole-pixel position. Copying the pixels it left the first time gives
// the very same bytes at a fraction of the cost.
//
// What is kept per stamp: the block's background (only where every row of it is one colour,
// which is what the ruler's backgrounds are; anything else is drawn but not kept) and the
// block's rows after the drawing, identical neighbouring rows stored once. Memory is bounded:
// once the kept stamps exceed the budget they are all dropped and collected anew.
//
// A key must hold everything apart from the block's own pixels that decides what the drawing
// leaves there, in a form that does not change when the drawing moves by whole pixels
// (sub-pixel offsets, sizes, colours, antialiasing). Blocks must lie wholly on the surface.
//
// Process-wide state, used from the strip drawing only.
#pragma once

#include <cairo.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// A block of device pixels on the target surface.
struct stamp_block {
    int x, y, width, height;
};

struct stamp_stats {
    uint64_t replayed; // drawings replaced by a copy
    uint64_t drawn;    // drawings run, kept or not
    uint64_t kept;     // drawings stored for later
    size_t bytes;      // held now
};

// A stamp found for a block; valid until the next stamp_keep or stamp_clear.
struct stamp_hit {
    const std::vector<uint32_t> *stamp;
    size_t result; // where its pixels start
};

// The value of each of the `height` rows of a stretched stamp found (stamp_find with `stretch`).
void stamp_column(const stamp_hit &hit, int height, std::vector<uint32_t> *rows);

// The background of a block before a drawing, for stamp_keep.
struct stamp_pending {
    std::vector<uint32_t> stamp;
    bool keep;
};

// Whether `cr` draws on a surface that stamps can be read from and written to, with `block`
// wholly on it.
bool stamp_usable(cairo_t *cr, const stamp_block &block);

// Looks for a stamp of `key` made on a block of this size holding the pixels `block` holds
// now. With `stretch` the stamp is one pixel wide, made where every row was one colour before
// and after, and stands for a block of any width whose rows are each that one colour.
bool stamp_find(cairo_t *cr, const std::string &key, const stamp_block &block, bool stretch,
                stamp_hit *hit);
// Writes a found stamp into `block`.
void stamp_put(cairo_t *cr, const stamp_block &block, bool stretch, const stamp_hit &hit);

// Takes the background of `block` before a drawing.
stamp_pending stamp_begin(cairo_t *cr, const stamp_block &block);
// Keeps what the drawing left in `block` under `key`. With `stretch`, keeps the block's first
// column, provided every row of the block is one colour.
void stamp_keep(cairo_t *cr, const std::string &key, const stamp_block &block, bool stretch,
                stamp_pending &&pending);

// Runs `draw(cr, data)` unless a stamp of `key` fits `block`, which is then written instead;
// a drawing run is kept. The drawing must not touch pixels outside `block`. Where stamps
// cannot be used (see stamp_usable) the drawing is just run.
void stamp_draw(cairo_t *cr, const std::string &key, const stamp_block &block,
                void (*draw)(cairo_t *cr, const void *data), const void *data);

// For a drawing that never moves, composited over what lies under it: what it leaves in a
// pixel depends on that pixel alone, channel by channel. It is measured once per `key` (which
// must hold what `key` holds for stamp_draw) by drawing it with cairo over each of the 256 grey
// levels, checked over a random background, and from then on applied to `block` as one table
// lookup per channel of the pixels it changes, whatever lies under it. Where that cannot be
// used the drawing is just run.
void stamp_draw_fixed(cairo_t *cr, const std::string &key, const stamp_block &block,
                      void (*draw)(cairo_t *cr, const void *data), const void *data);

// Drops every stamp.
void stamp_clear(void);
// Bytes the stamps may hold before they are dropped; 0 keeps none.
void stamp_set_budget(size_t bytes);
// Off: stamp_usable says no and every drawing is run; for comparisons.
void stamp_set_enabled(bool enabled);
stamp_stats stamp_get_stats(void);
