// Direct painting of a premultiplied ARGB32 bitmap at a fractional device position onto an
// ARGB32 image, giving exactly the bytes cairo's paint of the bitmap as a surface pattern
// (default filter, no extend, operator OVER) gives through pixman. cairo spends most of such
// a small paint on setting up its compositor; this spends it on the pixels that have ink.
//
// Pixman samples a bilinear source at (destination pixel + 0.5) transformed, minus 0.5, in
// 16.16 fixed point, and weighs the 2 x 2 neighbours with the top 7 bits of the fraction.
// The 16.16 translation is rounded from a double by cairo; where our own estimate of it lies
// next to a step of the 7-bit weights, the two could pick different weights, so
// glyph_blend_over declines and the caller paints through cairo. It declines too where the
// position is within a hair of whole pixels on both axes: cairo then samples the nearest
// pixel instead, and where no more than a sliver of the bitmap falls inside the target,
// where cairo may take a single source pixel for a solid colour.
#pragma once

#include <stdint.h>

#include <vector>

// A bitmap prepared once, with what is worked out for it once.
struct glyph_blend_source {
    const uint8_t *data; // premultiplied ARGB32, native byte order
    int32_t stride;      // bytes
    int32_t width, height;
    // Per pair of bitmap rows (row - 1, row) for row 0 .. height, the first and one past the
    // last column with ink in either; equal where neither has any. Owned.
    int32_t *span_first;
    int32_t *span_end;
    // The vertical blend of those row pairs for the bottom weight `vertical_weight` (-1 before
    // the first painting), width + 2 columns each. Owned.
    uint64_t *vertical;
    int32_t vertical_weight;
    // No colour channel exceeds alpha anywhere; else glyph_blend_over leaves it to cairo.
    bool premultiplied;
};

struct glyph_blend_target {
    uint8_t *data; // premultiplied ARGB32, native byte order
    int32_t stride;
    // The pixels that may be written: [x0, x1) x [y0, y1).
    int32_t x0, y0, x1, y1;
};

// A box holding every pixel that may have changed; empty when x0 >= x1 or y0 >= y1.
struct glyph_blend_box {
    int32_t x0, y0, x1, y1;
};

// Fills in `source` for the bitmap at `data` (which must outlive it).
void glyph_blend_source_init(glyph_blend_source *source, const uint8_t *data, int32_t stride,
                             int32_t width, int32_t height);
void glyph_blend_source_clear(glyph_blend_source *source);

// Paints `source` with its top left corner at (x, y) in the target's pixels. Returns false,
// touching nothing, where the result could differ from cairo's (see above) or the position is
// out of range; `touched` then is empty.
bool glyph_blend_over(const glyph_blend_target *target, glyph_blend_source *source, double x,
                      double y, glyph_blend_box *touched);

// An image already sampled: premultiplied ARGB32 pixels, painted at whole pixels by OVER with
// pixman's rounding, which is the second half of what glyph_blend_over does per pixel; so
// the bitmap sampled once for a pair of weights and then painted this way leaves the very
// bytes glyph_blend_over leaves at any position with those weights.
struct glyph_blend_image {
    std::vector<uint32_t> pixels; // width x height
    // Per row, the first and one past the last column holding anything.
    std::vector<int32_t> span_first, span_end;
    int32_t width = 0, height = 0;
};

// Fills `image` from `pixels` (width x height, `stride` bytes a row).
void glyph_blend_image_init(glyph_blend_image *image, const uint8_t *pixels, int32_t stride,
                            int32_t width, int32_t height);
// Paints `image` with its top left corner at (x, y), clipped to the target. `touched` gets
// the pixels written. `clear_rows` (or null): per image row, non-zero where the target holds
// nothing across the image's width, so that OVER leaves the image's own pixels: such a row is
// copied.
void glyph_blend_image_over(const glyph_blend_target *target, const glyph_blend_image *image,
                            int32_t x, int32_t y, const uint8_t *clear_rows,
                            glyph_blend_box *touched);

// Where glyph_blend_over would sample `source` painted at (x, y): whole pixels and 7-bit
// weights. False where it would decline for the position alone.
struct glyph_blend_phase {
    int32_t x, y;
    uint32_t weight_x, weight_y;
};
bool glyph_blend_phase_of(double x, double y, glyph_blend_phase *phase);
// `source` sampled with the weights of `phase`: (width + 1) x (height + 1) pixels, to be
// painted with its corner at (-1 - phase.x, -1 - phase.y). False where glyph_blend_over
// would leave `source` to cairo.
bool glyph_blend_sample(glyph_blend_source *source, const glyph_blend_phase &phase,
                        glyph_blend_image *image);
