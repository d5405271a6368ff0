// Which vector unit the strip drawing's hand-written paths may use: SSE2 on x86-64; NEON on
// hard-float 32-bit ARM, in functions marked DRAW_VECTOR_FN and only where
// draw_vector_usable() says the core has it (always in a build for NEON cores); the portable
// forms elsewhere. Each path gives the same bytes as the others.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#define DRAW_SSE2 1
#define DRAW_NEON 0
#define DRAW_VECTOR_FN
inline bool draw_vector_usable()
{
    return true;
}
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
#include <arm_neon.h>
#include <sys/auxv.h>
#define DRAW_SSE2 0
#define DRAW_NEON 1
#if defined(__ARM_NEON)
#define DRAW_VECTOR_FN
inline bool draw_vector_usable()
{
    return true;
}
#else
#define DRAW_VECTOR_FN __attribute__((target("fpu=neon")))
inline bool draw_vector_usable()
{
    static const bool usable = (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
    return usable;
}
#endif
#else
#define DRAW_SSE2 0
#define DRAW_NEON 0
#endif

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#if DRAW_NEON
DRAW_VECTOR_FN inline void draw_fill_words_neon(uint32_t *to, size_t count, uint32_t value)
{
    const uint32x4_t v = vdupq_n_u32(value);
    if (count < 4) {
        for (size_t i = 0; i < count; i++)
            to[i] = value;
        return;
    }
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        vst1q_u32(to + i, v);
        vst1q_u32(to + i + 4, v);
    }
    if (i + 4 <= count) {
        vst1q_u32(to + i, v);
        i += 4;
    }
    // The last four words, over those before.
    if (i < count)
        vst1q_u32(to + count - 4, v);
}

// Copies `count` words, at least four; the last four as one block over those before.
DRAW_VECTOR_FN inline void draw_copy_words_neon(uint32_t *to, const uint32_t *from, size_t count)
{
    size_t i = 0;
    for (; i + 4 < count; i += 4)
        vst1q_u32(to + i, vld1q_u32(from + i));
    vst1q_u32(to + count - 4, vld1q_u32(from + count - 4));
}

DRAW_VECTOR_FN inline bool draw_any_word_neon(const uint32_t *p, size_t count)
{
    uint32x4_t any = vdupq_n_u32(0);
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        any = vorrq_u32(any, vld1q_u32(p + i));
    const uint32x2_t folded = vorr_u32(vget_low_u32(any), vget_high_u32(any));
    uint32_t rest = vget_lane_u32(folded, 0) | vget_lane_u32(folded, 1);
    for (; i < count; i++)
        rest |= p[i];
    return rest != 0;
}

DRAW_VECTOR_FN inline bool draw_all_words_neon(const uint32_t *p, size_t count, uint32_t value)
{
    const uint32x4_t v = vdupq_n_u32(value);
    uint32x4_t differ = vdupq_n_u32(0);
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        differ = vorrq_u32(differ, veorq_u32(vld1q_u32(p + i), v));
    const uint32x2_t folded = vorr_u32(vget_low_u32(differ), vget_high_u32(differ));
    uint32_t rest = vget_lane_u32(folded, 0) | vget_lane_u32(folded, 1);
    for (; i < count; i++)
        rest |= p[i] ^ value;
    return rest == 0;
}
#endif

// Whether all of `count` words are `value`: the periodic check of the band's middle.
inline bool draw_all_words(const uint32_t *p, size_t count, uint32_t value)
{
#if DRAW_NEON
    if (draw_vector_usable())
        return draw_all_words_neon(p, count, value);
#endif
    uint32_t differ = 0;
    for (size_t i = 0; i < count; i++)
        differ |= p[i] ^ value;
    return differ == 0;
}

// Whether any of `count` words is not 0: the periodic search of a whole picture for what its
// drawing did not report.
inline bool draw_any_word(const uint32_t *p, size_t count)
{
#if DRAW_NEON
    if (draw_vector_usable())
        return draw_any_word_neon(p, count);
#endif
    uint32_t any = 0;
    for (size_t i = 0; i < count; i++)
        any |= p[i];
    return any != 0;
}

// Copies `count` words: a stamp's rows at every redraw, a few dozen words each, which cost the
// C library's copy more in its call than in its words on 32-bit ARM.
inline void draw_copy_words(uint32_t *to, const uint32_t *from, size_t count)
{
#if DRAW_NEON
    if (count >= 4 && draw_vector_usable()) {
        draw_copy_words_neon(to, from, count);
        return;
    }
#endif
    memcpy(to, from, count * sizeof *to);
}

// Sets `count` words from `to` to `value`: the pictures' clearing and the band's middle, at
// every redraw. The C library's fills have no NEON form on 32-bit ARM.
inline void draw_fill_words(uint32_t *to, size_t count, uint32_t value)
{
#if DRAW_NEON
    if (count >= 8 && draw_vector_usable()) {
        draw_fill_words_neon(to, count, value);
        return;
    }
#endif
    static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wide characters are 32 bits here");
    if (value == 0)
        memset(to, 0, count * sizeof *to);
    else
        wmemset(reinterpret_cast<wchar_t *>(to), (wchar_t)value, count);
}
