// The arithmetic follows pixman's bilinear fetch and its OVER combiner, both exact integer
// forms, so the order of the sums here does not matter: per channel the sample is
// floor(sum of c * wx * wy / 2^14) over the 2 x 2 neighbours with 7-bit weights (pixels
// outside the bitmap count as transparent), and OVER is s + d * (255 - alpha s) / 255 rounded
// as pixman rounds. Pixman saturates that sum; for a bitmap whose colour never exceeds its
// alpha it cannot overflow, and other bitmaps are left to cairo.
//
// Channels are worked on four at a time in 64-bit words with 16-bit lanes (blue, red, green,
// alpha from the low end). The vertical blend of a column is c_top * (128 - wy) + c_bottom * wy,
// at most 255 * 128; it is kept per bitmap for the last vertical weight used, since a label
// keeps its baseline while it moves sideways. The horizontal step would need 22 bits, so it
// blends the vertical value's top 8 and low 7 bits apart, each within 16 bits:
// floor((128 q + r) / 2^14) = floor((q + floor(r / 128)) / 128).
#include "draw/glyph_blend.h"

#include "draw/vector_unit.h"

#include <glib.h>
#include <math.h>
#include <string.h>

namespace
{

const uint64_t LANES_8 = 0x00FF00FF00FF00FFull;
const uint64_t LANES_7 = 0x007F007F007F007Full;
const uint64_t LANES_HALF = 0x0080008000800080ull;
// Farthest position handled: within pixman's 16.16 range. No image is wider or taller, so
// nothing farther lands inside one.
const double POSITION_LIMIT = 1 << 15;
// How close (in 1/65536 pixel) our 16.16 estimate may come to a step of the 7-bit weights
// (every 512 units) before we decline. cairo's rounding can differ from ours by one unit at
// most; the rest is margin.
const int32_t STEP_MARGIN = 2;
// cairo takes a translation within 1/512 pixel of whole numbers on both axes for a whole one
// (its own 24.8 fixed point) and samples the nearest pixel instead of blending; we decline
// that, with a margin, in 1/65536 pixel.
const int32_t NEAR_WHOLE = 128 + 16;
// Fewest pixels, less one, a painting must cover inside the target on each axis.
const int32_t NARROWEST = 3;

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

// Splits `position` into the integer part and 7-bit weight of the 16.16 source coordinate of
// destination pixel 0; false where cairo's rounding could pick another weight.
// `whole_pixel` tells whether the position is a whole pixel exactly, `whole_ish` whether
// cairo may take it for one.
bool split_position(double position, int32_t *whole, uint32_t *weight, bool *whole_pixel,
                    bool *whole_ish)
{
    if (!(fabs(position) < POSITION_LIMIT))
        return false;
    // Pixman takes the centre of the pixel and the half pixel it takes off for bilinear
    // sampling cancels it: the coordinate is -position. A position in whole 1/65536 pixels
    // (whole pixels, the 1/64 steps of font metrics) reaches pixman unrounded.
    double scaled = -position * 65536.0;
    double rounded = floor(scaled + 0.5);
    int64_t fixed = (int64_t)rounded;
    int32_t in_step = (int32_t)(fixed & 511);
    if (rounded != scaled && (in_step < STEP_MARGIN || in_step > 511 - STEP_MARGIN))
        return false;
    int32_t fraction = (int32_t)(fixed & 65535);
    *whole_pixel = rounded == scaled && fraction == 0;
    *whole_ish = fraction <= NEAR_WHOLE || fraction >= 65536 - NEAR_WHOLE;
    *whole = (int32_t)(fixed >> 16);
    *weight = (uint32_t)((fixed >> 9) & 127);
    return true;
}

// Fills the vertical blend of `source` for bottom weight `weight`.
void fill_vertical(glyph_blend_source *source, uint32_t weight)
{
    const int32_t width = source->width, height = source->height, words = width + 2;
    if (!source->vertical)
        source->vertical = g_new(uint64_t, (size_t)(height + 1) * (size_t)words);
    for (int32_t row = 0; row <= height; row++) {
        uint64_t *out = source->vertical + (size_t)row * (size_t)words + 1;
        const int32_t first = source->span_first[row], end = source->span_end[row];
        memset(out - 1, 0, (size_t)words * sizeof *out);
        if (first >= end)
            continue;
        // A row outside the bitmap weighs nothing; its neighbour stands in for its memory.
        const int32_t top = row - 1, bottom = row;
        const uint8_t *top_row = source->data + (size_t)(top >= 0 ? top : 0) * source->stride;
        const uint8_t *bottom_row =
            source->data + (size_t)(bottom < height ? bottom : top) * source->stride;
        const uint64_t weight_top = top >= 0 ? 128 - weight : 0;
        const uint64_t weight_bottom = bottom < height ? weight : 0;
        for (int32_t c = first; c < end; c++)
            out[c] = expand(load(top_row + 4 * c)) * weight_top +
                     expand(load(bottom_row + 4 * c)) * weight_bottom;
    }
    source->vertical_weight = (int32_t)weight;
}

// The horizontal step and OVER for `count` pixels from `out` on: pixel i takes the vertical
// blends column[i] (left) and column[i + 1] (right). Where both are 0 the pixel keeps its
// value; the vector forms compute it anyway, which gives the same bytes (OVER of nothing).
void blend_row_words(const uint64_t *column, uint8_t *out, int32_t count, uint64_t weight_left,
                     uint64_t weight_right)
{
    uint64_t left = column[0];
    uint64_t left_high = (left >> 7) & LANES_8, left_low = left & LANES_7;
    for (int32_t n = 0; n < count; n++, out += 4) {
        uint64_t right = *++column;
        if ((left | right) == 0)
            continue;
        uint64_t right_high = (right >> 7) & LANES_8, right_low = right & LANES_7;
        uint64_t high = left_high * weight_left + right_high * weight_right;
        uint64_t low = left_low * weight_left + right_low * weight_right;
        left = right;
        left_high = right_high;
        left_low = right_low;
        uint64_t s = ((high + ((low >> 7) & LANES_8)) >> 7) & LANES_8;
        uint32_t under = load(out);
        uint32_t alpha = (uint32_t)(s >> 48);
        if (under != 0 && alpha != 255) {
            uint64_t t = expand(under) * (255 - alpha) + LANES_HALF;
            // No channel of s exceeds its alpha, so the sum stays within 255.
            s += ((t + ((t >> 8) & LANES_8)) >> 8) & LANES_8;
        }
        store(out, pack(s));
    }
}

// Two pixels at a time in 16-bit lanes, the same sums as above lane by lane: the vertical
// blend's lanes are blue, red, green, alpha, the target's bytes blue, green, red, alpha.
#if DRAW_NEON
// The pairs of pixels blend_row blends with NEON; returns how many pixels it did.
DRAW_VECTOR_FN int32_t blend_row_neon(const uint64_t *column, uint8_t *out, int32_t count,
                                      uint32_t weight_left, uint32_t weight_right)
{
    int32_t i = 0;
    const uint16x8_t low7 = vdupq_n_u16(0x7F), full = vdupq_n_u16(255), half = vdupq_n_u16(0x80);
    // Swaps the middle bytes of each pixel: blue, green, red, alpha <-> blue, red, green, alpha.
    const uint8x8_t order = vcreate_u8(0x0705060403010200ull);
    for (; i + 2 <= count; i += 2) {
        const uint16x8_t left = vld1q_u16(reinterpret_cast<const uint16_t *>(column + i));
        const uint16x8_t right = vld1q_u16(reinterpret_cast<const uint16_t *>(column + i + 1));
        uint16x8_t high = vmulq_n_u16(vshrq_n_u16(left, 7), (uint16_t)weight_left);
        high = vmlaq_n_u16(high, vshrq_n_u16(right, 7), (uint16_t)weight_right);
        uint16x8_t low = vmulq_n_u16(vandq_u16(left, low7), (uint16_t)weight_left);
        low = vmlaq_n_u16(low, vandq_u16(right, low7), (uint16_t)weight_right);
        uint16x8_t s = vshrq_n_u16(vsraq_n_u16(high, low, 7), 7);
        const uint16x8_t alpha =
            vcombine_u16(vdup_lane_u16(vget_low_u16(s), 3), vdup_lane_u16(vget_high_u16(s), 3));
        uint8_t *at = out + 4 * (size_t)i;
        const uint16x8_t under = vmovl_u8(vtbl1_u8(vld1_u8(at), order));
        uint16x8_t t = vmlaq_u16(half, under, vsubq_u16(full, alpha));
        t = vshrq_n_u16(vsraq_n_u16(t, t, 8), 8);
        s = vaddq_u16(s, t);
        vst1_u8(at, vtbl1_u8(vmovn_u16(s), order));
    }
    return i;
}
#endif

void blend_row(const uint64_t *column, uint8_t *out, int32_t count, uint32_t weight_left,
               uint32_t weight_right)
{
    int32_t i = 0;
#if DRAW_SSE2
    const __m128i left_weights = _mm_set1_epi16((short)weight_left);
    const __m128i right_weights = _mm_set1_epi16((short)weight_right);
    const __m128i low7 = _mm_set1_epi16(0x7F), full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(0x80), zero = _mm_setzero_si128();
    for (; i + 2 <= count; i += 2) {
        const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + i));
        const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + i + 1));
        const __m128i high =
            _mm_add_epi16(_mm_mullo_epi16(_mm_srli_epi16(left, 7), left_weights),
                          _mm_mullo_epi16(_mm_srli_epi16(right, 7), right_weights));
        const __m128i low =
            _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(left, low7), left_weights),
                          _mm_mullo_epi16(_mm_and_si128(right, low7), right_weights));
        __m128i s = _mm_srli_epi16(_mm_add_epi16(high, _mm_srli_epi16(low, 7)), 7);
        s = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, _MM_SHUFFLE(3, 1, 2, 0)),
                                _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, _MM_SHUFFLE(3, 3, 3, 3)),
                                                  _MM_SHUFFLE(3, 3, 3, 3));
        uint8_t *at = out + 4 * (size_t)i;
        const __m128i under =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(at)), zero);
        __m128i t = _mm_add_epi16(_mm_mullo_epi16(under, _mm_sub_epi16(full, alpha)), half);
        t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
        s = _mm_add_epi16(s, t);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(at), _mm_packus_epi16(s, s));
    }
#elif DRAW_NEON
    if (draw_vector_usable())
        i = blend_row_neon(column, out, count, weight_left, weight_right);
#endif
    if (i < count)
        blend_row_words(column + i, out + 4 * (size_t)i, count - i, weight_left, weight_right);
}

} // namespace

void glyph_blend_source_init(glyph_blend_source *source, const uint8_t *data, int32_t stride,
                             int32_t width, int32_t height)
{
    *source = glyph_blend_source{};
    source->data = data;
    source->stride = stride;
    source->width = width > 0 && height > 0 ? width : 0;
    source->height = width > 0 && height > 0 ? height : 0;
    source->vertical_weight = -1;
    source->premultiplied = true;
    source->span_first = g_new(int32_t, source->height + 1);
    source->span_end = g_new(int32_t, source->height + 1);
    int32_t above_first = 0, above_end = 0;
    for (int32_t y = 0; y <= source->height; y++) {
        int32_t first = 0, end = 0;
        if (y < source->height) {
            const uint8_t *row = data + (size_t)y * (size_t)stride;
            for (int32_t x = 0; x < source->width; x++) {
                uint32_t p = load(row + 4 * x), alpha = p >> 24;
                if (((p >> 16) & 255) > alpha || ((p >> 8) & 255) > alpha || (p & 255) > alpha)
                    source->premultiplied = false;
            }
            end = source->width;
            while (first < end && load(row + 4 * first) == 0)
                first++;
            while (end > first && load(row + 4 * (end - 1)) == 0)
                end--;
        }
        source->span_first[y] = first < end ? first : above_first;
        source->span_end[y] = first < end ? end : above_end;
        if (first < end && above_first < above_end) {
            source->span_first[y] = MIN(first, above_first);
            source->span_end[y] = MAX(end, above_end);
        }
        above_first = first;
        above_end = end;
    }
}

void glyph_blend_source_clear(glyph_blend_source *source)
{
    g_clear_pointer(&source->span_first, g_free);
    g_clear_pointer(&source->span_end, g_free);
    g_clear_pointer(&source->vertical, g_free);
    source->data = nullptr;
    source->width = source->height = 0;
    source->vertical_weight = -1;
}

bool glyph_blend_over(const glyph_blend_target *target, glyph_blend_source *source, double x,
                      double y, glyph_blend_box *touched)
{
    *touched = glyph_blend_box{0, 0, 0, 0};
    int32_t ox, oy;
    uint32_t wx, wy;
    bool whole_x, whole_y, whole_ish_x, whole_ish_y;
    if (!split_position(x, &ox, &wx, &whole_x, &whole_ish_x) ||
        !split_position(y, &oy, &wy, &whole_y, &whole_ish_y) ||
        (whole_ish_x && whole_ish_y && !(whole_x && whole_y)))
        return false;
    const int32_t width = source->width, height = source->height;
    if (!source->premultiplied)
        return false;
    if (width == 0)
        return true;

    // Destination pixel d samples source columns d + ox and d + ox + 1 (rows alike); it takes
    // ink only where one of them lies inside the bitmap.
    int32_t row_lo = MAX(-1 - oy, target->y0), row_hi = MIN(height - 1 - oy, target->y1 - 1);
    int32_t column_lo = MAX(-1 - ox, target->x0), column_hi = MIN(width - 1 - ox, target->x1 - 1);
    // Where only a sliver of the bitmap is left inside the target, cairo may take a single
    // source pixel for a solid colour instead of blending.
    if (row_hi - row_lo < NARROWEST || column_hi - column_lo < NARROWEST)
        return false;
    if (source->vertical_weight != (int32_t)wy)
        fill_vertical(source, wy);

    const uint32_t weight_left = 128 - wx, weight_right = wx;
    const int32_t words = width + 2;
    for (int32_t dy = row_lo; dy <= row_hi; dy++) {
        const int32_t row = dy + oy + 1; // of the vertical blend: bitmap rows dy + oy and below
        int32_t dx_lo = MAX(source->span_first[row] - 1 - ox, column_lo);
        int32_t dx_hi = MIN(source->span_end[row] - 1 - ox, column_hi);
        if (dx_lo > dx_hi)
            continue;
        // Columns -1 .. width, zero outside the span.
        const uint64_t *column = source->vertical + (size_t)row * (size_t)words + 1 + dx_lo + ox;
        uint8_t *out = target->data + (size_t)dy * target->stride + 4 * (size_t)dx_lo;
        blend_row(column, out, dx_hi - dx_lo + 1, weight_left, weight_right);
    }
    // What may have changed: all the bitmap can reach inside the target.
    *touched = glyph_blend_box{column_lo, row_lo, column_hi + 1, row_hi + 1};
    return true;
}

bool glyph_blend_phase_of(double x, double y, glyph_blend_phase *phase)
{
    bool whole_x, whole_y, whole_ish_x, whole_ish_y;
    return split_position(x, &phase->x, &phase->weight_x, &whole_x, &whole_ish_x) &&
           split_position(y, &phase->y, &phase->weight_y, &whole_y, &whole_ish_y) &&
           !(whole_ish_x && whole_ish_y && !(whole_x && whole_y));
}

bool glyph_blend_sample(glyph_blend_source *source, const glyph_blend_phase &phase,
                        glyph_blend_image *image)
{
    if (!source->premultiplied || source->width == 0)
        return false;
    const int32_t width = source->width + 1, height = source->height + 1;
    std::vector<uint32_t> pixels((size_t)width * (size_t)height, 0);
    const glyph_blend_target target = {reinterpret_cast<uint8_t *>(pixels.data()),
                                       (int32_t)(width * sizeof(uint32_t)),
                                       0,
                                       0,
                                       width,
                                       height};
    // A position in whole 1/65536 pixels with these weights, in the middle of their steps and
    // whole pixels of -1, so that destination pixel 0 takes bitmap pixels -1 and 0.
    const double x = -(-65536.0 + phase.weight_x * 512.0 + 256.0) / 65536.0;
    const double y = -(-65536.0 + phase.weight_y * 512.0 + 256.0) / 65536.0;
    glyph_blend_box touched;
    if (!glyph_blend_over(&target, source, x, y, &touched))
        return false;
    glyph_blend_image_init(image, target.data, target.stride, width, height);
    return true;
}

void glyph_blend_image_init(glyph_blend_image *image, const uint8_t *pixels, int32_t stride,
                            int32_t width, int32_t height)
{
    image->width = width;
    image->height = height;
    image->pixels.resize((size_t)width * (size_t)height);
    image->span_first.assign((size_t)height, 0);
    image->span_end.assign((size_t)height, 0);
    for (int32_t y = 0; y < height; ++y) {
        int32_t first = width, end = 0;
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t p = load(pixels + (size_t)y * stride + 4 * (size_t)x);
            image->pixels[(size_t)y * width + x] = p;
            if (p != 0) {
                first = MIN(first, x);
                end = x + 1;
            }
        }
        image->span_first[y] = first < end ? first : 0;
        image->span_end[y] = end;
    }
}

namespace
{

// Two channels of d (in bits 0-7 and 16-23) times the inverse alpha, rounded as pixman does,
// plus the same two of s, saturated.
inline uint32_t over_pair(uint32_t s, uint32_t d, uint32_t inverse_alpha)
{
    uint32_t t = d * inverse_alpha + 0x00800080u;
    t = ((t + ((t >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
    t += s;
    t |= 0x01000100u - ((t >> 8) & 0x00010001u);
    return t & 0x00ff00ffu;
}

inline uint32_t over_pixel(uint32_t s, uint32_t d)
{
    if (s == 0)
        return d;
    if ((s >> 24) == 255 || d == 0)
        return s;
    const uint32_t ia = 255 - (s >> 24);
    return over_pair(s & 0x00ff00ffu, d & 0x00ff00ffu, ia) |
           over_pair((s >> 8) & 0x00ff00ffu, (d >> 8) & 0x00ff00ffu, ia) << 8;
}

// over_pixel four pixels at a time, the same sums in 16-bit lanes (its shortcuts are what the
// sums give anyway); returns how many pixels it did.
#if DRAW_NEON
DRAW_VECTOR_FN int32_t over_row_neon(uint8_t *to, const uint32_t *from, int32_t n)
{
    const uint8x8_t alphas = vcreate_u8(0x0707070703030303ull);
    const uint16x8_t half = vdupq_n_u16(0x80);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint8x16_t s = vld1q_u8(reinterpret_cast<const uint8_t *>(from + i));
        const uint8x16_t d = vld1q_u8(to + 4 * (size_t)i);
        const uint8x8_t low_inverse = vmvn_u8(vtbl1_u8(vget_low_u8(s), alphas));
        const uint8x8_t high_inverse = vmvn_u8(vtbl1_u8(vget_high_u8(s), alphas));
        uint16x8_t low = vmlal_u8(half, vget_low_u8(d), low_inverse);
        uint16x8_t high = vmlal_u8(half, vget_high_u8(d), high_inverse);
        low = vsraq_n_u16(low, low, 8);
        high = vsraq_n_u16(high, high, 8);
        const uint8x16_t t = vcombine_u8(vshrn_n_u16(low, 8), vshrn_n_u16(high, 8));
        vst1q_u8(to + 4 * (size_t)i, vqaddq_u8(t, s));
    }
    return i;
}
#endif

int32_t over_row(uint8_t *to, const uint32_t *from, int32_t n)
{
    int32_t i = 0;
#if DRAW_SSE2
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(0x80);
    const __m128i full = _mm_set1_epi32(255);
    for (; i + 4 <= n; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(to + 4 * (size_t)i));
        // 255 - alpha in both halves of each pixel's 32 bits, then in each channel's lane.
        __m128i inverse = _mm_sub_epi32(full, _mm_srli_epi32(s, 24));
        inverse = _mm_or_si128(inverse, _mm_slli_epi32(inverse, 16));
        __m128i low =
            _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi32(inverse, inverse));
        __m128i high =
            _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi32(inverse, inverse));
        low = _mm_add_epi16(low, half);
        high = _mm_add_epi16(high, half);
        low = _mm_srli_epi16(_mm_add_epi16(low, _mm_srli_epi16(low, 8)), 8);
        high = _mm_srli_epi16(_mm_add_epi16(high, _mm_srli_epi16(high, 8)), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 4 * (size_t)i),
                         _mm_adds_epu8(_mm_packus_epi16(low, high), s));
    }
#elif DRAW_NEON
    if (draw_vector_usable())
        i = over_row_neon(to, from, n);
#endif
    return i;
}

} // namespace

void glyph_blend_image_over(const glyph_blend_target *target, const glyph_blend_image *image,
                            int32_t x, int32_t y, const uint8_t *clear_rows,
                            glyph_blend_box *touched)
{
    int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (int32_t row = 0; row < image->height; ++row) {
        const int32_t ty = y + row;
        if (ty < target->y0 || ty >= target->y1)
            continue;
        const int32_t first = MAX(image->span_first[row], target->x0 - x);
        const int32_t end = MIN(image->span_end[row], target->x1 - x);
        if (first >= end)
            continue;
        // From the first pixel written, so that no pointer points before the row.
        uint8_t *to = target->data + (size_t)ty * target->stride + 4 * (size_t)(x + first);
        const uint32_t *from = image->pixels.data() + (size_t)row * image->width + first;
        const int32_t n = end - first;
        x0 = MIN(x0, x + first);
        x1 = MAX(x1, x + end);
        y0 = MIN(y0, ty);
        y1 = MAX(y1, ty + 1);
        if (clear_rows != nullptr && clear_rows[row]) {
            memcpy(to, from, 4 * (size_t)n);
            continue;
        }
        // Four pixels at a time: with the vector unit the sums for all of them; else nothing
        // to do where they hold nothing, a copy where the target holds nothing.
        int32_t i = over_row(to, from, n);
        for (; i + 4 <= n; i += 4) {
            uint64_t ink[2], under[2];
            memcpy(ink, from + i, sizeof ink);
            if ((ink[0] | ink[1]) == 0)
                continue;
            memcpy(under, to + 4 * i, sizeof under);
            if ((under[0] | under[1]) == 0) {
                memcpy(to + 4 * i, ink, sizeof ink);
                continue;
            }
            for (int32_t j = i; j < i + 4; ++j)
                store(to + 4 * j, over_pixel(from[j], load(to + 4 * j)));
        }
        for (; i < n; ++i)
            store(to + 4 * i, over_pixel(from[i], load(to + 4 * i)));
    }
    *touched = x0 < x1 ? glyph_blend_box{x0, y0, x1, y1} : glyph_blend_box{0, 0, 0, 0};
}
