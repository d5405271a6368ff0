// The three word-by-word conversions of a finished drawing into the service's pixel layout
// (formats in backend.cpp). They run over every byte of every buffer on every redraw, so each
// target gets the form that is fast on it; all of them give exactly the bytes of the plain
// word operations below, which also convert the words a block loop leaves over.
//
//   x86-64: 32-byte byte shuffles (AVX2) where the processor has them, picked at run time;
//     otherwise GCC's generic vectors, which SSE2 handles well.
//   32-bit ARM: NEON intrinsics where the core has NEON, picked at run time (or always, in a
//     build for NEON cores: VISTABAR_NEON); otherwise one word at a time, with the `rev` and
//     `rbit` instructions. GCC's generic vectors are no good here, with or without NEON: it
//     moves every 32-byte block through the stack, slower than the plain word loop.
// Loads and stores go through memcpy or unaligned vector loads, so buffers at any address
// are fine, and source and destination may be the same buffer.
#include "backend.h"

#include <string.h>

#include <algorithm>

#if defined(__arm__)
#include <sys/auxv.h>
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#define CONVERT_AVX2 1
#else
#define CONVERT_AVX2 0
#endif

// The NEON forms are built into every hard-float ARM build; functions that use them carry
// NEON_FN, which enables NEON for them alone where the rest of the build may not assume it.
#if defined(__arm__) && defined(__ARM_PCS_VFP)
#include <arm_neon.h>
#define CONVERT_NEON 1
#define NEON_FN __attribute__((target("fpu=neon")))
#else
#define CONVERT_NEON 0
#endif

// rbit came with Thumb-2 (ARMv6T2), in both instruction sets; every ARMv7-A core has it.
#if defined(__arm__) && defined(__ARM_ARCH_ISA_THUMB) && __ARM_ARCH_ISA_THUMB >= 2
#define CONVERT_RBIT 1
#else
#define CONVERT_RBIT 0
#endif

#if defined(__SSE2__) || defined(__aarch64__)
#define CONVERT_GENERIC_BLOCKS 1
#else
#define CONVERT_GENERIC_BLOCKS 0
#endif

namespace
{

inline uint32_t load_word(const unsigned char *p)
{
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

inline void store_word(unsigned char *p, uint32_t w)
{
    memcpy(p, &w, sizeof w);
}

// The word operations, for a single 32-bit word.
inline uint32_t swap_word(uint32_t w)
{
    return __builtin_bswap32(w);
}

inline uint32_t nibbles_word(uint32_t w)
{
    // (w << 4) in the high nibbles and (w >> 4) in the low ones, picked with an xor: four ARM
    // instructions where the two masks take five.
    uint32_t down = w >> 4;
    return (((w << 4) ^ down) & 0xF0F0F0F0u) ^ down;
}

inline uint32_t bits_word(uint32_t w)
{
#if CONVERT_RBIT
    // rbit reverses all 32 bits, which also reverses the order of the bytes; rev puts them
    // back in place.
    uint32_t r;
    __asm__("rbit %0, %1" : "=r"(r) : "r"(w));
    return __builtin_bswap32(r);
#else
    w = ((w >> 1) & 0x55555555u) | ((w << 1) & 0xAAAAAAAAu);
    w = ((w >> 2) & 0x33333333u) | ((w << 2) & 0xCCCCCCCCu);
    return ((w >> 4) & 0x0F0F0F0Fu) | ((w << 4) & 0xF0F0F0F0u);
#endif
}

// Converts words `i` to `words` - 1 one at a time.
template <uint32_t (*Op)(uint32_t)>
inline void convert_words(const unsigned char *src, unsigned char *dst, size_t i, size_t words)
{
    for (; i < words; i++)
        store_word(dst + 4 * i, Op(load_word(src + 4 * i)));
}

#if CONVERT_GENERIC_BLOCKS
// Eight words side by side; the operations act on each 32-bit lane on its own, so the result
// is exactly that of the word loop. Byte swapping has no builtin for vectors, hence shifts.
typedef uint32_t word_block __attribute__((vector_size(32)));

template <typename Op>
inline size_t convert_generic_blocks(const unsigned char *src, unsigned char *dst, size_t words,
                                     Op op)
{
    const size_t per_block = sizeof(word_block) / 4;
    size_t i = 0;
    for (; i + per_block <= words; i += per_block) {
        word_block block;
        memcpy(&block, src + 4 * i, sizeof block);
        op(block);
        memcpy(dst + 4 * i, &block, sizeof block);
    }
    return i;
}

void swap_bytes(const unsigned char *src, unsigned char *dst, size_t words)
{
    size_t i = convert_generic_blocks(src, dst, words, [](word_block &w) {
        w = (w >> 24) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u) | (w << 24);
    });
    convert_words<swap_word>(src, dst, i, words);
}

void reverse_nibbles(const unsigned char *src, unsigned char *dst, size_t words)
{
    size_t i = convert_generic_blocks(src, dst, words, [](word_block &w) {
        w = ((w >> 4) & 0x0F0F0F0Fu) | ((w << 4) & 0xF0F0F0F0u);
    });
    convert_words<nibbles_word>(src, dst, i, words);
}

void reverse_bits(const unsigned char *src, unsigned char *dst, size_t words)
{
    size_t i = convert_generic_blocks(src, dst, words, [](word_block &w) {
        w = ((w >> 1) & 0x55555555u) | ((w << 1) & 0xAAAAAAAAu);
        w = ((w >> 2) & 0x33333333u) | ((w << 2) & 0xCCCCCCCCu);
        w = ((w >> 4) & 0x0F0F0F0Fu) | ((w << 4) & 0xF0F0F0F0u);
    });
    convert_words<bits_word>(src, dst, i, words);
}
#else
// Four words a round, so that the loop's own counting and branching is shared by four.
template <uint32_t (*Op)(uint32_t)>
inline void convert_words_by_four(const unsigned char *src, unsigned char *dst, size_t words)
{
    size_t rounds = words / 4;
    const unsigned char *from = src;
    unsigned char *to = dst;
    for (size_t n = rounds; n > 0; n--) {
        uint32_t a = load_word(from), b = load_word(from + 4), c = load_word(from + 8),
                 d = load_word(from + 12);
        store_word(to, Op(a));
        store_word(to + 4, Op(b));
        store_word(to + 8, Op(c));
        store_word(to + 12, Op(d));
        from += 16;
        to += 16;
    }
    convert_words<Op>(src, dst, rounds * 4, words);
}

void swap_bytes(const unsigned char *src, unsigned char *dst, size_t words)
{
    convert_words_by_four<swap_word>(src, dst, words);
}

void reverse_nibbles(const unsigned char *src, unsigned char *dst, size_t words)
{
    convert_words_by_four<nibbles_word>(src, dst, words);
}

void reverse_bits(const unsigned char *src, unsigned char *dst, size_t words)
{
    convert_words_by_four<bits_word>(src, dst, words);
}
#endif

#if CONVERT_NEON
bool have_neon()
{
#if defined(__ARM_NEON)
    return true;
#else
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
#endif
}

// 32 bytes a round: vld2 loads them into two quad registers, even bytes in the first and odd
// ones in the second, and vst2 interleaves them again. One load and one store a round, and
// neither needs alignment.
template <typename Op>
NEON_FN inline size_t convert_neon_blocks(const unsigned char *src, unsigned char *dst,
                                          size_t words, Op op)
{
    size_t blocks = words / 8;
    for (size_t n = blocks; n > 0; n--) {
        vst2q_u8(dst, op(vld2q_u8(src)));
        src += 32;
        dst += 32;
    }
    return blocks * 8;
}

NEON_FN void swap_bytes_neon(const unsigned char *src, unsigned char *dst, size_t words)
{
    // Bytes 0 and 2 of every word are in the even register, 1 and 3 in the odd one: the
    // reversed word takes 3 and 1 as its even bytes and 2 and 0 as its odd ones.
    size_t i = convert_neon_blocks(src, dst, words, [](uint8x16x2_t v) NEON_FN {
        uint8x16x2_t r = {{vrev16q_u8(v.val[1]), vrev16q_u8(v.val[0])}};
        return r;
    });
    convert_words<swap_word>(src, dst, i, words);
}

NEON_FN void reverse_nibbles_neon(const unsigned char *src, unsigned char *dst, size_t words)
{
    // The high nibble shifted down, and the byte shifted up inserted above it.
    auto exchange = [](uint8x16_t v) NEON_FN { return vsliq_n_u8(vshrq_n_u8(v, 4), v, 4); };
    size_t i = convert_neon_blocks(src, dst, words, [&](uint8x16x2_t v) NEON_FN {
        uint8x16x2_t r = {{exchange(v.val[0]), exchange(v.val[1])}};
        return r;
    });
    convert_words<nibbles_word>(src, dst, i, words);
}

NEON_FN void reverse_bits_neon(const unsigned char *src, unsigned char *dst, size_t words)
{
    // 32-bit NEON has no bit reversal: each nibble is reversed through a 16-entry table (vtbl
    // on two doubleword registers), and the two reversed nibbles change places.
    static const uint8_t REVERSED[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                         0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};
    const uint8x8x2_t table = {{vld1_u8(REVERSED), vld1_u8(REVERSED + 8)}};
    const uint8x16_t low = vdupq_n_u8(0x0F);
    auto reverse = [&](uint8x16_t v) NEON_FN {
        uint8x16_t l = vandq_u8(v, low);
        uint8x16_t h = vshrq_n_u8(v, 4);
        uint8x16_t l_rev =
            vcombine_u8(vtbl2_u8(table, vget_low_u8(l)), vtbl2_u8(table, vget_high_u8(l)));
        uint8x16_t h_rev =
            vcombine_u8(vtbl2_u8(table, vget_low_u8(h)), vtbl2_u8(table, vget_high_u8(h)));
        return vsliq_n_u8(h_rev, l_rev, 4);
    };
    size_t i = convert_neon_blocks(src, dst, words, [&](uint8x16x2_t v) NEON_FN {
        uint8x16x2_t r = {{reverse(v.val[0]), reverse(v.val[1])}};
        return r;
    });
    convert_words<bits_word>(src, dst, i, words);
}
#endif

#if CONVERT_AVX2
bool have_avx2()
{
    // A few loads once initialised; the init is there for a call before the constructors.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) inline __m256i load_block(const unsigned char *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

__attribute__((target("avx2"))) inline void store_block(unsigned char *p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

__attribute__((target("avx2"))) void swap_bytes_avx2(const unsigned char *src, unsigned char *dst,
                                                     size_t words)
{
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                           2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    size_t i = 0;
    for (; i + 8 <= words; i += 8)
        store_block(dst + 4 * i, _mm256_shuffle_epi8(load_block(src + 4 * i), order));
    convert_words<swap_word>(src, dst, i, words);
}

__attribute__((target("avx2"))) void reverse_nibbles_avx2(const unsigned char *src,
                                                          unsigned char *dst, size_t words)
{
    // 16-bit shifts: the mask drops what crosses from one byte into the other.
    const __m256i low = _mm256_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 8 <= words; i += 8) {
        __m256i v = load_block(src + 4 * i);
        __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        __m256i up = _mm256_slli_epi16(_mm256_and_si256(v, low), 4);
        store_block(dst + 4 * i, _mm256_or_si256(high, up));
    }
    convert_words<nibbles_word>(src, dst, i, words);
}

__attribute__((target("avx2"))) void reverse_bits_avx2(const unsigned char *src, unsigned char *dst,
                                                       size_t words)
{
    // Each nibble reversed through a 16-entry table (the same in both 16-byte lanes); the
    // table for the low nibble gives its reversal already moved into the high nibble.
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i high_of_low =
        _mm256_setr_epi8(0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0,
                         0x30, 0xB0, 0x70, 0xF0, 0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0,
                         0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0);
    const __m256i low_of_high = _mm256_setr_epi8(
        0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF, 0x0, 0x8,
        0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF);
    size_t i = 0;
    for (; i + 8 <= words; i += 8) {
        __m256i v = load_block(src + 4 * i);
        __m256i l = _mm256_shuffle_epi8(high_of_low, _mm256_and_si256(v, low));
        __m256i h =
            _mm256_shuffle_epi8(low_of_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
        store_block(dst + 4 * i, _mm256_or_si256(l, h));
    }
    convert_words<bits_word>(src, dst, i, words);
}
#endif

// A path as a conversion routine: whole words of a length in bytes, none below 4.
template <void (*Path)(const unsigned char *, unsigned char *, size_t)>
void routine(const void *source, void *destination, int length)
{
    if (length >= 4)
        Path(static_cast<const unsigned char *>(source), static_cast<unsigned char *>(destination),
             static_cast<size_t>(length) / 4);
}

#if CONVERT_GENERIC_BLOCKS
#define CONVERT_PATH_NAME "vector blocks"
#else
#define CONVERT_PATH_NAME "words"
#endif

const overlay_convert_path PATHS[] = {
#if CONVERT_AVX2
    {"avx2", routine<swap_bytes_avx2>, routine<reverse_nibbles_avx2>, routine<reverse_bits_avx2>},
#endif
#if CONVERT_NEON
    {"neon", routine<swap_bytes_neon>, routine<reverse_nibbles_neon>, routine<reverse_bits_neon>},
#endif
    {CONVERT_PATH_NAME, routine<swap_bytes>, routine<reverse_nibbles>, routine<reverse_bits>},
};

// The paths this processor can run; the first is the one in use.
const overlay_convert_path *usable_paths(size_t *count)
{
    size_t first = 0;
#if CONVERT_AVX2
    if (!have_avx2())
        first = 1;
#endif
#if CONVERT_NEON
    if (!have_neon())
        first = 1;
#endif
    *count = G_N_ELEMENTS(PATHS) - first;
    return PATHS + first;
}

// Asked for every stretch of tiles moved out, a few thousand times a redraw: the processor's
// features are looked up once.
const overlay_convert_path &path_in_use()
{
    static const overlay_convert_path *const path = [] {
        size_t count;
        return usable_paths(&count);
    }();
    return *path;
}

} // namespace

const overlay_convert_path *overlay_convert_paths(size_t *count)
{
    return usable_paths(count);
}

void overlay_swap_bytes_for_argb32(const void *source, void *destination, int length)
{
    path_in_use().swap_bytes(source, destination, length);
}

void overlay_reverse_nibbles_for_4bit_palette(const void *source, void *destination, int length)
{
    path_in_use().reverse_nibbles(source, destination, length);
}

void overlay_reverse_bits_for_1bit_palette(const void *source, void *destination, int length)
{
    path_in_use().reverse_bits(source, destination, length);
}

// Writing a picture compares every word of its stretches with the buffer, and most of them
// are the same: four words are compared at a time, and a block of four that differs anywhere
// is written whole (one store, and no branch per word).
namespace
{

#if defined(__SSE2__)
inline bool block_differs(const uint32_t *a, const uint32_t *b)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) != 0xFFFF;
}
inline void block_copy(uint32_t *to, const uint32_t *from)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
}
#else
inline bool block_differs(const uint32_t *a, const uint32_t *b)
{
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) != 0;
}
inline void block_copy(uint32_t *to, const uint32_t *from)
{
    memcpy(to, from, 16);
}
#endif

const uint32_t ZEROS[4] = {0, 0, 0, 0};

#if CONVERT_NEON
inline uint32_t same_word(uint32_t w)
{
    return w;
}

NEON_FN inline uint32x4_t neon_load(const uint32_t *p)
{
    return vld1q_u32(p);
}
NEON_FN inline uint32x4_t neon_load_swapped(const uint32_t *p)
{
    return vreinterpretq_u32_u8(vrev32q_u8(vreinterpretq_u8_u32(vld1q_u32(p))));
}
// The same with NEON; with Zero, `from` is not read and zeros are written.
template <uint32x4_t (*Load)(const uint32_t *), uint32_t (*Word)(uint32_t), bool Zero = false>
NEON_FN size_t write_differing_neon(uint32_t *to, const uint32_t *from, size_t words)
{
    size_t written = 0, i = 0;
    for (; i + 4 <= words; i += 4) {
        uint32x4_t v;
        if constexpr (Zero)
            v = vdupq_n_u32(0);
        else
            v = Load(from + i);
        const uint32x4_t x = veorq_u32(vld1q_u32(to + i), v);
        const uint32x2_t folded = vorr_u32(vget_low_u32(x), vget_high_u32(x));
        if ((vget_lane_u32(folded, 0) | vget_lane_u32(folded, 1)) != 0) {
            vst1q_u32(to + i, v);
            written += 4;
        }
    }
    for (; i < words; i++) {
        uint32_t v = 0;
        if constexpr (!Zero)
            v = Word(from[i]);
        if (to[i] != v) {
            to[i] = v;
            written++;
        }
    }
    return written;
}

// Asked for every stretch, a few thousand times a redraw: looked up once, at load time (and
// known at compile time in a build for NEON cores, which then keeps no other path).
#if defined(__ARM_NEON)
constexpr bool neon_usable = true;
#else
const bool neon_usable = have_neon();
#endif
#endif

} // namespace

size_t overlay_write_differing(uint32_t *to, const uint32_t *from, size_t words)
{
#if CONVERT_NEON
    if (neon_usable)
        return write_differing_neon<neon_load, same_word>(to, from, words);
#endif
    size_t written = 0, i = 0;
    for (; i + 4 <= words; i += 4) {
        if (block_differs(to + i, from + i)) {
            block_copy(to + i, from + i);
            written += 4;
        }
    }
    for (; i < words; i++) {
        if (to[i] != from[i]) {
            to[i] = from[i];
            written++;
        }
    }
    return written;
}

size_t overlay_zero_nonzero(uint32_t *to, size_t words)
{
#if CONVERT_NEON
    if (neon_usable)
        return write_differing_neon<neon_load, same_word, true>(to, nullptr, words);
#endif
    size_t written = 0, i = 0;
    for (; i + 4 <= words; i += 4) {
        if (block_differs(to + i, ZEROS)) {
            block_copy(to + i, ZEROS);
            written += 4;
        }
    }
    for (; i < words; i++) {
        if (to[i] != 0) {
            to[i] = 0;
            written++;
        }
    }
    return written;
}

// The same for ARGB32 pixels that go into the buffer byte-swapped: each word of `from` is
// compared and written swapped, with no pass of its own for the conversion.
namespace
{

#if defined(__SSE2__)
inline __m128i swapped_block(const uint32_t *p)
{
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_shufflehi_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
}
inline bool swapped_differs(const uint32_t *to, __m128i v)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(to));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, v)) != 0xFFFF;
}
inline void swapped_store(uint32_t *to, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
}
#else
struct four {
    uint32_t w[4];
};
inline four swapped_block(const uint32_t *p)
{
    return {{__builtin_bswap32(p[0]), __builtin_bswap32(p[1]), __builtin_bswap32(p[2]),
             __builtin_bswap32(p[3])}};
}
inline bool swapped_differs(const uint32_t *to, const four &v)
{
    return ((to[0] ^ v.w[0]) | (to[1] ^ v.w[1]) | (to[2] ^ v.w[2]) | (to[3] ^ v.w[3])) != 0;
}
inline void swapped_store(uint32_t *to, const four &v)
{
    memcpy(to, v.w, sizeof v.w);
}
#endif

// The words after the last whole block of four, one at a time; `written` so far, returned
// with these added.
size_t write_differing_swapped_rest(uint32_t *to, const uint32_t *from, size_t i, size_t words,
                                    size_t written)
{
    for (; i < words; i++) {
        const uint32_t v = __builtin_bswap32(from[i]);
        if (to[i] != v) {
            to[i] = v;
            written++;
        }
    }
    return written;
}

} // namespace

#if CONVERT_AVX2
// One byte shuffle swaps four words where the processor has SSSE3 (nearly every x86-64 one).
__attribute__((target("ssse3"))) size_t
write_differing_swapped_ssse3(uint32_t *to, const uint32_t *from, size_t words)
{
    const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    size_t written = 0, i = 0;
    for (; i + 4 <= words; i += 4) {
        const __m128i v =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)), order);
        const __m128i held = _mm_loadu_si128(reinterpret_cast<const __m128i *>(to + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(held, v)) != 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i), v);
            written += 4;
        }
    }
    return write_differing_swapped_rest(to, from, i, words, written);
}
#endif

size_t overlay_write_differing_swapped(uint32_t *to, const uint32_t *from, size_t words)
{
#if CONVERT_AVX2
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3)
        return write_differing_swapped_ssse3(to, from, words);
#endif
#if CONVERT_NEON
    if (neon_usable)
        return write_differing_neon<neon_load_swapped, swap_word>(to, from, words);
#endif
    size_t written = 0, i = 0;
    for (; i + 4 <= words; i += 4) {
        const auto v = swapped_block(from + i);
        if (swapped_differs(to + i, v)) {
            swapped_store(to + i, v);
            written += 4;
        }
    }
    return write_differing_swapped_rest(to, from, i, words, written);
}

namespace
{

#if CONVERT_NEON
// A box is many short rows (a tick is a few words wide): the rows are walked inside, four
// words a step. Rows of at least four words.
// Copied as they are too: the C library's copy costs more than the words of such a row.
template <bool swap>
NEON_FN void rows_neon(const unsigned char *from, size_t from_stride, unsigned char *to,
                       size_t to_stride, size_t words, size_t rows)
{
    // The last four words of a row are done as one block too, over what the loop wrote.
    const size_t last = 4 * (words - 4);
    for (; rows > 0; rows--, from += from_stride, to += to_stride) {
        for (size_t i = 0; i < last; i += 16) {
            const uint8x16_t v = vld1q_u8(from + i);
            vst1q_u8(to + i, swap ? vrev32q_u8(v) : v);
        }
        const uint8x16_t v = vld1q_u8(from + last);
        vst1q_u8(to + last, swap ? vrev32q_u8(v) : v);
    }
}

// One row of four to sixteen words written again and again (a tick's rows): converted once,
// held in four blocks that overlap where the row is shorter, and stored at each row.
template <bool swap>
NEON_FN void repeat_row_neon(const unsigned char *from, unsigned char *to, size_t stride,
                             size_t words, size_t rows)
{
    const size_t last = 4 * (words - 4);
    const size_t second = std::min<size_t>(16, last), third = std::min<size_t>(32, last);
    uint8x16_t a = vld1q_u8(from), b = vld1q_u8(from + second), c = vld1q_u8(from + third),
               d = vld1q_u8(from + last);
    if (swap) {
        a = vrev32q_u8(a);
        b = vrev32q_u8(b);
        c = vrev32q_u8(c);
        d = vrev32q_u8(d);
    }
    for (; rows > 0; rows--, to += stride) {
        vst1q_u8(to, a);
        vst1q_u8(to + second, b);
        vst1q_u8(to + third, c);
        vst1q_u8(to + last, d);
    }
}
#endif

#if CONVERT_AVX2
// As repeat_row_neon.
__attribute__((target("ssse3"))) void repeat_row_ssse3(const unsigned char *from, unsigned char *to,
                                                       size_t stride, size_t words, size_t rows,
                                                       bool swap)
{
    const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const size_t last = 4 * (words - 4);
    const size_t second = std::min<size_t>(16, last), third = std::min<size_t>(32, last);
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + second));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + third));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + last));
    if (swap) {
        a = _mm_shuffle_epi8(a, order);
        b = _mm_shuffle_epi8(b, order);
        c = _mm_shuffle_epi8(c, order);
        d = _mm_shuffle_epi8(d, order);
    }
    for (; rows > 0; rows--, to += stride) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + second), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + third), c);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + last), d);
    }
}

// As rows_neon, rows of at least four words.
__attribute__((target("ssse3"))) void swap_rows_ssse3(const unsigned char *from, size_t from_stride,
                                                      unsigned char *to, size_t to_stride,
                                                      size_t words, size_t rows)
{
    const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // The last four words of a row are swapped as one block too, over what the loop wrote.
    const size_t last = 4 * (words - 4);
    for (; rows > 0; rows--, from += from_stride, to += to_stride) {
        for (size_t i = 0; i < last; i += 16)
            _mm_storeu_si128(
                reinterpret_cast<__m128i *>(to + i),
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)),
                                 order));
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(to + last),
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + last)),
                             order));
    }
}
#endif

} // namespace

void overlay_convert_rows_from(qvoverlay_convert_func convert, const void *source,
                               size_t source_stride, void *destination, size_t stride, size_t words,
                               size_t rows)
{
    const auto *from = static_cast<const unsigned char *>(source);
    auto *to = static_cast<unsigned char *>(destination);
    if (words == 0)
        return;
    [[maybe_unused]] const bool vector_rows =
        convert == overlay_swap_bytes_for_argb32 && words >= 4;
    [[maybe_unused]] const bool repeated = source_stride == 0 && rows > 1 && words >= 4 &&
                                           words <= 16 && (convert == nullptr || vector_rows);
#if CONVERT_NEON
    if (repeated && neon_usable) {
        if (convert == nullptr)
            repeat_row_neon<false>(from, to, stride, words, rows);
        else
            repeat_row_neon<true>(from, to, stride, words, rows);
        return;
    }
    if (vector_rows && neon_usable) {
        rows_neon<true>(from, source_stride, to, stride, words, rows);
        return;
    }
    if (convert == nullptr && words >= 4 && neon_usable) {
        rows_neon<false>(from, source_stride, to, stride, words, rows);
        return;
    }
#endif
#if CONVERT_AVX2
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (repeated && ssse3) {
        repeat_row_ssse3(from, to, stride, words, rows, convert != nullptr);
        return;
    }
    if (vector_rows && ssse3) {
        swap_rows_ssse3(from, source_stride, to, stride, words, rows);
        return;
    }
#endif
    for (; rows > 0; rows--, from += source_stride, to += stride) {
        if (convert == nullptr)
            memcpy(to, from, 4 * words);
        else if (convert == overlay_swap_bytes_for_argb32)
            swap_bytes(from, to, words);
        else
            convert(from, to, static_cast<int>(4 * words));
    }
}
