// The arithmetic follows pixman's bilinear fetch and its OVER combiner, both exact integer
// forms, so the order of the sums here does not matter: per channel the sample is
// floor(sum of c * wx * wy / 2^14) over the 2 x 2 neighbours with 7-bit weights (pixels
// outside the bitmap count as transparent), and OVER is s + d * (255 - alpha s) / 255 rounded
// as pixman rounds, saturated.
//
// Channels are worked on four at a time in 64-bit words with 16-bit lanes (blue, red, green,
// alpha from the low end); the horizontal step needs 22 bits and works on two 32-bit lanes.
#include "glyph_blend.h"

#include <glib.h>
#include <math.h>
#include <string.h>

namespace
{

const uint64_t LANES_8 = 0x00FF00FF00FF00FFull;
const uint64_t LANES_16 = 0x0000FFFF0000FFFFull;
const uint64_t LANES_BYTE_OF_32 = 0x000000FF000000FFull;
const uint64_t LANES_ONE = 0x0001000100010001ull;
const uint64_t LANES_HALF = 0x0080008000800080ull;
// Farthest position handled; beyond it the 16.16 form of cairo's translation is not ours.
const double POSITION_LIMIT = 1 << 20;
// How close (in 1/65536 pixel) our 16.16 estimate may come to a step of the 7-bit weights
// (every 512 units) before we decline. cairo's rounding can differ from ours by one unit at
// most; the rest is margin.
const int32_t STEP_MARGIN = 4;

inline uint32_t load(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void store(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

// 0xAARRGGBB -> lanes B, R, G, A.
inline uint64_t expand(uint32_t pixel)
{
    uint64_t x = pixel;
    return (x | x << 24) & LANES_8;
}

inline uint32_t pack(uint64_t lanes)
{
    return (uint32_t)(lanes | lanes >> 24);
}

// Splits 16.16 position `fixed` into its integer part and 7-bit weight; false next to a step.
bool split_position(double position, int32_t *whole, uint32_t *weight)
{
    if (!(fabs(position) < POSITION_LIMIT))
        return false;
    // Source coordinate of destination pixel 0 (its centre, less the half pixel pixman takes
    // off for bilinear sampling, which cancels): -position.
    int64_t fixed = (int64_t)floor(-position * 65536.0 + 0.5);
    int32_t in_step = (int32_t)(fixed & 511);
    if (in_step < STEP_MARGIN || in_step > 511 - STEP_MARGIN)
        return false;
    *whole = (int32_t)(fixed >> 16);
    *weight = (uint32_t)((fixed >> 9) & 127);
    return true;
}

} // namespace

void glyph_blend_source_init(glyph_blend_source *source, const uint8_t *data, int32_t stride,
                             int32_t width, int32_t height)
{
    source->data = data;
    source->stride = stride;
    source->width = width > 0 && height > 0 ? width : 0;
    source->height = width > 0 && height > 0 ? height : 0;
    source->row_first = g_new(int32_t, source->height > 0 ? source->height : 1);
    source->row_end = g_new(int32_t, source->height > 0 ? source->height : 1);
    for (int32_t y = 0; y < source->height; y++) {
        const uint8_t *row = data + (size_t)y * (size_t)stride;
        int32_t first = 0, end = source->width;
        while (first < end && load(row + 4 * first) == 0)
            first++;
        while (end > first && load(row + 4 * (end - 1)) == 0)
            end--;
        source->row_first[y] = first;
        source->row_end[y] = end;
    }
}

void glyph_blend_source_clear(glyph_blend_source *source)
{
    g_clear_pointer(&source->row_first, g_free);
    g_clear_pointer(&source->row_end, g_free);
    source->data = nullptr;
    source->width = source->height = 0;
}

bool glyph_blend_over(const glyph_blend_target *target, const glyph_blend_source *source, double x,
                      double y, glyph_blend_box *touched)
{
    *touched = glyph_blend_box{0, 0, 0, 0};
    int32_t ox, oy;
    uint32_t wx, wy;
    if (!split_position(x, &ox, &wx) || !split_position(y, &oy, &wy))
        return false;
    const int32_t width = source->width, height = source->height;
    if (width == 0)
        return true;

    // Destination pixel d samples source columns d + ox and d + ox + 1 (rows alike); it takes
    // ink only where one of them lies inside the bitmap.
    int32_t row_lo = -1 - oy, row_hi = height - 1 - oy;
    if (row_lo < target->y0)
        row_lo = target->y0;
    if (row_hi > target->y1 - 1)
        row_hi = target->y1 - 1;

    const uint64_t weight_left = 128 - wx, weight_right = wx;
    glyph_blend_box box = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int32_t dy = row_lo; dy <= row_hi; dy++) {
        int32_t top = dy + oy; // -1 .. height - 1
        int32_t first = INT32_MAX, end = INT32_MIN;
        if (top >= 0 && source->row_first[top] < source->row_end[top]) {
            first = source->row_first[top];
            end = source->row_end[top];
        }
        if (top + 1 < height && source->row_first[top + 1] < source->row_end[top + 1]) {
            first = MIN(first, source->row_first[top + 1]);
            end = MAX(end, source->row_end[top + 1]);
        }
        if (first >= end)
            continue;
        // A row outside the bitmap weighs nothing; its neighbour stands in for its memory.
        const uint8_t *top_row = source->data + (size_t)(top >= 0 ? top : 0) * source->stride;
        const uint8_t *bottom_row =
            source->data + (size_t)(top + 1 < height ? top + 1 : top) * source->stride;
        const uint64_t weight_top = top >= 0 ? 128 - wy : 0;
        const uint64_t weight_bottom = top + 1 < height ? wy : 0;

        int32_t dx_lo = first - 1 - ox, dx_hi = end - 1 - ox;
        if (dx_lo < target->x0)
            dx_lo = target->x0;
        if (dx_hi > target->x1 - 1)
            dx_hi = target->x1 - 1;
        if (dx_lo > dx_hi)
            continue;
        box.x0 = MIN(box.x0, dx_lo);
        box.x1 = MAX(box.x1, dx_hi + 1);
        box.y0 = MIN(box.y0, dy);
        box.y1 = dy + 1;

        // The vertical blend of source column c, in 32-bit lanes (blue, green) and (red, alpha).
        auto column = [&](int32_t c, uint64_t *low, uint64_t *high) {
            if (c < first || c >= end) {
                *low = *high = 0;
                return;
            }
            uint64_t v = expand(load(top_row + 4 * c)) * weight_top +
                         expand(load(bottom_row + 4 * c)) * weight_bottom;
            *low = v & LANES_16;
            *high = (v >> 16) & LANES_16;
        };

        uint8_t *out = target->data + (size_t)dy * target->stride + 4 * (size_t)dx_lo;
        uint64_t left_low, left_high;
        column(dx_lo + ox, &left_low, &left_high);
        for (int32_t dx = dx_lo; dx <= dx_hi; dx++, out += 4) {
            uint64_t right_low, right_high;
            column(dx + ox + 1, &right_low, &right_high);
            uint64_t low = left_low * weight_left + right_low * weight_right;
            uint64_t high = left_high * weight_left + right_high * weight_right;
            left_low = right_low;
            left_high = right_high;
            uint64_t s = ((low >> 14) & LANES_BYTE_OF_32) | ((high >> 14) & LANES_BYTE_OF_32) << 16;
            if (s == 0)
                continue;
            uint32_t alpha = (uint32_t)(s >> 48);
            if (alpha == 255) {
                store(out, pack(s));
                continue;
            }
            uint64_t t = expand(load(out)) * (255 - alpha) + LANES_HALF;
            t = ((t + ((t >> 8) & LANES_8)) >> 8) & LANES_8;
            t += s;
            t = (t | ((t >> 8) & LANES_ONE) * 0xFF) & LANES_8;
            store(out, pack(t));
        }
    }
    if (box.x0 < box.x1)
        *touched = box;
    return true;
}
