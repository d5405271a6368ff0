// Pixel conversion, drawing surfaces and the overlay registry, without a graphics service.
#include "backend.h"
#include "factory.h"
#include "qvoverlay_private.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

extern "C" int public_header_default_width(void);

namespace
{

using Bytes = std::vector<unsigned char>;

struct ConversionCase {
    const char *name;
    qvoverlay_convert_func convert;
    Bytes in;
    Bytes out;
};

TEST(Conversion, WordTable)
{
    const ConversionCase cases[] = {
        {"argb32 byte order",
         overlay_swap_bytes_for_argb32,
         {0x11, 0x22, 0x33, 0x44},
         {0x44, 0x33, 0x22, 0x11}},
        {"argb32 two words",
         overlay_swap_bytes_for_argb32,
         {0x00, 0x00, 0xFF, 0x80, 0x01, 0x02, 0x03, 0x04},
         {0x80, 0xFF, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}},
        {"nibbles",
         overlay_reverse_nibbles_for_4bit_palette,
         {0x1F, 0x00, 0xFF, 0xA5},
         {0xF1, 0x00, 0xFF, 0x5A}},
        {"bits",
         overlay_reverse_bits_for_1bit_palette,
         {0x01, 0xC4, 0xFF, 0x00},
         {0x80, 0x23, 0xFF, 0x00}},
        {"bits high",
         overlay_reverse_bits_for_1bit_palette,
         {0x80, 0x0F, 0x12, 0x3C},
         {0x01, 0xF0, 0x48, 0x3C}},
    };
    for (const auto &c : cases) {
        Bytes dst(c.in.size(), 0xEE);
        c.convert(c.in.data(), dst.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(dst, c.out) << c.name;
        // In place gives the same result.
        Bytes inplace = c.in;
        c.convert(inplace.data(), inplace.data(), static_cast<int>(inplace.size()));
        EXPECT_EQ(inplace, c.out) << c.name << " in place";
    }
}

TEST(Conversion, OnlyWholeWordsAreTouched)
{
    const qvoverlay_convert_func routines[] = {overlay_swap_bytes_for_argb32,
                                               overlay_reverse_nibbles_for_4bit_palette,
                                               overlay_reverse_bits_for_1bit_palette};
    const Bytes src = {0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9A, 0xAB};
    for (auto convert : routines) {
        for (int length : {-1, 0, 1, 2, 3}) {
            Bytes dst(src.size(), 0xEE);
            convert(src.data(), dst.data(), length);
            EXPECT_EQ(dst, Bytes(src.size(), 0xEE)) << "length " << length;
        }
        // Length 10: two words converted, bytes 9 and 10 (and beyond) untouched.
        Bytes dst(src.size(), 0xEE);
        Bytes unaligned(src.size() + 1, 0xEE);
        convert(src.data(), dst.data(), 10);
        convert(src.data(), unaligned.data() + 1, 10);
        EXPECT_NE(dst[0], 0xEE);
        EXPECT_NE(dst[7], 0xEE);
        EXPECT_EQ(dst[8], 0xEE);
        EXPECT_EQ(dst[9], 0xEE);
        EXPECT_EQ(dst[10], 0xEE);
        EXPECT_EQ(Bytes(unaligned.begin() + 1, unaligned.end()), dst) << "unaligned destination";
    }
}

// The conversions byte by byte, as plainly as they can be written.
void reference_swap(const Bytes &in, Bytes &out, size_t words)
{
    for (size_t i = 0; i < 4 * words; i++)
        out[i] = in[i - i % 4 + 3 - i % 4];
}

void reference_nibbles(const Bytes &in, Bytes &out, size_t words)
{
    for (size_t i = 0; i < 4 * words; i++)
        out[i] = static_cast<unsigned char>((in[i] >> 4) | (in[i] << 4));
}

void reference_bits(const Bytes &in, Bytes &out, size_t words)
{
    for (size_t i = 0; i < 4 * words; i++) {
        unsigned char r = 0;
        for (int bit = 0; bit < 8; bit++)
            if (in[i] & (1 << bit))
                r |= static_cast<unsigned char>(0x80 >> bit);
        out[i] = r;
    }
}

// Every implementation this build has and this processor runs, against the reference, over
// lengths that leave every kind of tail after the block loops (up to 32 bytes a round), at
// every alignment of source and destination, and in place. Bytes past the last whole word
// and around the destination stay as they were.
TEST(Conversion, EveryPathMatchesTheReference)
{
    struct {
        const char *name;
        qvoverlay_convert_func overlay_convert_path::*routine;
        void (*reference)(const Bytes &, Bytes &, size_t);
    } const routines[] = {
        {"swap", &overlay_convert_path::swap_bytes, reference_swap},
        {"nibbles", &overlay_convert_path::reverse_nibbles, reference_nibbles},
        {"bits", &overlay_convert_path::reverse_bits, reference_bits},
    };
    std::vector<int> lengths;
    for (int length = 0; length <= 100; length++)
        lengths.push_back(length);
    for (int length : {1023, 1024, 1025, 4096 + 7})
        lengths.push_back(length);

    size_t count = 0;
    const overlay_convert_path *paths = overlay_convert_paths(&count);
    ASSERT_GE(count, 1u);
    for (size_t p = 0; p < count; p++) {
        for (const auto &r : routines) {
            qvoverlay_convert_func convert = paths[p].*r.routine;
            for (int length : lengths) {
                SCOPED_TRACE(testing::Message()
                             << paths[p].name << " " << r.name << " length " << length);
                size_t words = static_cast<size_t>(length) / 4;
                // Every byte value turns up in the longer sources.
                Bytes src(static_cast<size_t>(length) + 3);
                for (size_t i = 0; i < src.size(); i++)
                    src[i] = static_cast<unsigned char>(i * 37 + 11);
                for (size_t from = 0; from < 4; from++) {
                    Bytes in(src.begin() + static_cast<long>(from), src.end());
                    Bytes expected(in.size(), 0xEE);
                    r.reference(in, expected, words);
                    expected.resize(static_cast<size_t>(length));
                    for (size_t to = 0; to < 4; to++) {
                        Bytes dst(static_cast<size_t>(length) + 8, 0xEE);
                        convert(src.data() + from, dst.data() + to, length);
                        Bytes got(dst.begin() + static_cast<long>(to),
                                  dst.begin() + static_cast<long>(to) + length);
                        ASSERT_EQ(got, expected) << "source +" << from << ", destination +" << to;
                        for (size_t i = 0; i < dst.size(); i++) {
                            if (i < to || i >= to + static_cast<size_t>(length)) {
                                ASSERT_EQ(dst[i], 0xEE) << "byte " << i << " outside";
                            }
                        }
                    }
                    Bytes inplace = src;
                    convert(inplace.data() + from, inplace.data() + from, length);
                    for (size_t i = 0; i < 4 * words; i++)
                        ASSERT_EQ(inplace[from + i], expected[i]) << "in place, +" << from;
                    for (size_t i = 0; i < src.size(); i++) {
                        if (i < from || i >= from + 4 * words) {
                            ASSERT_EQ(inplace[i], src[i]) << "in place, byte " << i << " outside";
                        }
                    }
                }
            }
        }
    }
}

// An overlay_context with just what the backend reads.
struct Context {
    overlay_context ctx{};
    Bytes buffer;

    Context(int colorspace, int width, int height, bool swap)
    {
        ctx.colorspace = colorspace;
        ctx.width = width;
        ctx.height = height;
        ctx.swap_pixels = swap;
        ctx.buffer_length = qvoverlay_backend_buffer_length(colorspace, width, height);
        ctx.convert = qvoverlay_backend_convert_for(colorspace);
        ctx.backend = qvoverlay_backend_init();
        buffer.assign(static_cast<size_t>(ctx.buffer_length), 0xEE);
        ctx.mapping = buffer.data();
    }
    ~Context()
    {
        qvoverlay_backend_post_render(&ctx, nullptr);
        qvoverlay_backend_cleanup(ctx.backend);
    }
};

// The writers look at sixteen words at once and write blocks of four: every length around
// those steps, with differences in no block, one block, every block and the tail alone.
TEST(Conversion, DifferingWritersMakeTheTargetAndCountTheirBlocks)
{
    enum { NONE, ONE_BLOCK, EVERY_BLOCK, TAIL };
    for (size_t words : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 20u, 31u, 32u, 35u, 64u, 67u}) {
        for (int pattern : {NONE, ONE_BLOCK, EVERY_BLOCK, TAIL}) {
            for (int writer = 0; writer < 3; writer++) {
                SCOPED_TRACE("words " + std::to_string(words) + ", pattern " +
                             std::to_string(pattern) + ", writer " + std::to_string(writer));
                std::vector<uint32_t> from(words), want(words), to(words);
                for (size_t i = 0; i < words; i++) {
                    from[i] = 0x01020304u * (uint32_t)(i + 1);
                    want[i] = writer == 1 ? __builtin_bswap32(from[i]) : writer == 2 ? 0 : from[i];
                }
                to = want;
                size_t expect = 0;
                const size_t blocks = words / 4;
                for (size_t i = 0; i < words; i++) {
                    const bool in_tail = i >= blocks * 4;
                    bool change = false;
                    if (pattern == ONE_BLOCK)
                        change = !in_tail && i / 4 == blocks / 2 && i % 4 == 3;
                    else if (pattern == EVERY_BLOCK)
                        change = !in_tail && i % 4 == 1;
                    else if (pattern == TAIL)
                        change = in_tail;
                    if (change) {
                        to[i] ^= 0x00800000u;
                        expect += in_tail ? 1 : 4;
                    }
                }
                size_t written =
                    writer == 0   ? overlay_write_differing(to.data(), from.data(), words)
                    : writer == 1 ? overlay_write_differing_swapped(to.data(), from.data(), words)
                                  : overlay_zero_nonzero(to.data(), words);
                EXPECT_EQ(to, want);
                EXPECT_EQ(written, expect);
            }
        }
    }
}

// Rows of a box, each converted or copied on its own, from rows of their own or from one row
// again and again: every width around the four-word steps, and nothing between the rows or past
// the box touched.
TEST(Conversion, RowsOfABoxAreConvertedAndNothingBeside)
{
    const qvoverlay_convert_func converts[] = {nullptr, overlay_swap_bytes_for_argb32,
                                               overlay_reverse_nibbles_for_4bit_palette,
                                               overlay_reverse_bits_for_1bit_palette};
    const size_t stride_words = 24, rows = 3, first = 2;
    for (size_t words : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 16u, 17u, 21u}) {
        for (size_t c = 0; c < G_N_ELEMENTS(converts); c++) {
            for (bool repeat : {false, true}) {
                const qvoverlay_convert_func convert = converts[c];
                SCOPED_TRACE("words " + std::to_string(words) + ", convert " + std::to_string(c) +
                             (repeat ? ", one row" : ""));
                std::vector<uint32_t> from(stride_words * rows), to(from.size(), 0xEEEEEEEEu);
                for (size_t i = 0; i < from.size(); i++)
                    from[i] = 0x01020304u * (uint32_t)(i + 1);
                std::vector<uint32_t> want = to;
                const size_t source_stride = repeat ? 0 : stride_words;
                for (size_t r = 0; r < rows; r++) {
                    uint32_t *row = want.data() + r * stride_words + first;
                    const uint32_t *in = from.data() + r * source_stride + first;
                    if (convert)
                        convert(in, row, (int)(4 * words));
                    else
                        memcpy(row, in, 4 * words);
                }
                overlay_convert_rows_from(convert, from.data() + first, 4 * source_stride,
                                          to.data() + first, 4 * stride_words, words, rows);
                EXPECT_EQ(to, want);
            }
        }
    }
}

TEST(Backend, FormatsAndLengthsPerColorspace)
{
    struct {
        int colorspace;
        cairo_format_t format;
        int surface_width;
        int32_t length;
        qvoverlay_convert_func convert;
        cairo_antialias_t antialias;
    } const cases[] = {
        {0, CAIRO_FORMAT_ARGB32, 64, 64 * 32 * 4, overlay_swap_bytes_for_argb32,
         CAIRO_ANTIALIAS_DEFAULT},
        {1, CAIRO_FORMAT_A8, 32, 64 * 32 / 2, overlay_reverse_nibbles_for_4bit_palette,
         CAIRO_ANTIALIAS_NONE},
        {2, CAIRO_FORMAT_A1, 64, 64 * 32 / 8, overlay_reverse_bits_for_1bit_palette,
         CAIRO_ANTIALIAS_NONE},
        {7, CAIRO_FORMAT_ARGB32, 64, 64 * 32 * 4, overlay_swap_bytes_for_argb32,
         CAIRO_ANTIALIAS_DEFAULT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.colorspace);
        Context t(c.colorspace, 64, 32, true);
        EXPECT_EQ(t.ctx.buffer_length, c.length);
        EXPECT_EQ(t.ctx.convert, c.convert);
        cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
        ASSERT_NE(cr, nullptr);
        cairo_surface_t *surface = cairo_get_target(cr);
        EXPECT_EQ(cairo_image_surface_get_format(surface), c.format);
        EXPECT_EQ(cairo_image_surface_get_width(surface), c.surface_width);
        EXPECT_EQ(cairo_image_surface_get_height(surface), 32);
        // Rows without slack: the surface is exactly one buffer.
        EXPECT_EQ(cairo_image_surface_get_stride(surface) * 32, c.length);
        EXPECT_EQ(cairo_get_antialias(cr), c.antialias);
        EXPECT_EQ(cairo_get_fill_rule(cr), CAIRO_FILL_RULE_WINDING);
        EXPECT_EQ(cairo_get_operator(cr), CAIRO_OPERATOR_OVER);
    }
}

TEST(Backend, ScaleRules)
{
    struct {
        int colorspace;
        double scale;
        double xx, yy;
    } const cases[] = {
        {0, 1.0, 1.0, 1.0},  {0, 0.5, 0.5, 0.5}, {1, 1.0, 0.5, 1.0},
        {1, 0.5, 0.25, 0.5}, {2, 2.0, 2.0, 2.0},
    };
    for (const auto &c : cases) {
        Context t(c.colorspace, 64, 32, false);
        cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, c.scale);
        ASSERT_NE(cr, nullptr);
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        EXPECT_DOUBLE_EQ(m.xx, c.xx) << c.colorspace << " at " << c.scale;
        EXPECT_DOUBLE_EQ(m.yy, c.yy) << c.colorspace << " at " << c.scale;
        EXPECT_EQ(m.xy, 0.0);
        EXPECT_EQ(m.yx, 0.0);
    }
}

// One opaque red pixel at the top-left: where it lands and in which byte order.
TEST(Backend, PostRenderCopiesOrConvertsIntoTheMapping)
{
    struct {
        bool swap;
        Bytes first;
    } const cases[] = {
        {false, {0x00, 0x00, 0xFF, 0xFF}}, // cairo's native B G R A
        {true, {0xFF, 0xFF, 0x00, 0x00}},  // A R G B for the service
    };
    for (const auto &c : cases) {
        Context t(0, 16, 16, c.swap);
        cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
        ASSERT_NE(cr, nullptr);
        cairo_set_source_rgba(cr, 1, 0, 0, 1);
        cairo_rectangle(cr, 0, 0, 1, 1);
        cairo_fill(cr);
        qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
        EXPECT_EQ(Bytes(t.buffer.begin(), t.buffer.begin() + 4), c.first) << "swap " << c.swap;
        // The rest was cleared, not left as it was.
        EXPECT_EQ(t.buffer[4], 0x00);
        EXPECT_EQ(t.buffer.back(), 0x00);
        // The drawing has ended; the surface stays for the next one.
        EXPECT_EQ(t.ctx.backend->cr, nullptr);
        EXPECT_NE(t.ctx.backend->surface, nullptr);
    }
}

// A picture in the layout of a colorspace's drawing surface, with its stretches as the
// application lists them.
struct Picture {
    Bytes pixels;
    int stride = 0, height = 0;
    std::vector<qvoverlay_run> runs;
    uint64_t tag = 0;
    std::vector<qvoverlay_box> changes;
    bool with_changes = false;
    // Rows from elsewhere, and the memory they come from.
    std::vector<qvoverlay_patch> patches;
    std::shared_ptr<Bytes> patch_source;
    qvoverlay_picture view() const
    {
        static const qvoverlay_box none = {0, 0, 0, 0, 0};
        return {pixels.data(),
                stride,
                height,
                runs.data(),
                (int)runs.size(),
                tag,
                with_changes ? (changes.empty() ? &none : changes.data()) : nullptr,
                (int)changes.size(),
                patches.empty() ? nullptr : patches.data(),
                (int)patches.size()};
    }
    // What a buffer holds once the picture is written, before conversion.
    Bytes patched() const
    {
        Bytes out = pixels;
        for (const qvoverlay_patch &q : patches)
            for (int r = 0; r < q.rows; r++)
                memcpy(&out[(size_t)(q.row + r) * stride + q.first],
                       q.source + (size_t)r * q.source_stride, (size_t)(q.end - q.first));
        return out;
    }
    // Runs over every word that holds anything or lies under a patch.
    void find_runs()
    {
        std::vector<bool> marked(pixels.size() / 4, false);
        for (size_t w = 0; w < marked.size(); w++)
            marked[w] = memcmp(&pixels[4 * w], "\0\0\0\0", 4) != 0;
        for (const qvoverlay_patch &q : patches)
            for (int r = 0; r < q.rows; r++)
                for (int b = q.first; b < q.end; b += 4)
                    marked[((size_t)(q.row + r) * stride + b) / 4] = true;
        runs.clear();
        const int words = stride / 4;
        for (int y = 0; y < height; y++)
            for (int w = 0; w < words; w++) {
                if (!marked[(size_t)y * words + w])
                    continue;
                int end = w;
                while (end < words && marked[(size_t)y * words + end])
                    end++;
                runs.push_back({y, 4 * w, 4 * end});
                w = end;
            }
    }
};

// Random words here and there, about a fifth of the picture; some pictures empty.
Picture random_picture(GRand *rand, const overlay_context &ctx)
{
    Picture p;
    const int divisor = ctx.colorspace == 1 ? 2 : 1;
    const cairo_format_t format = ctx.colorspace == 1   ? CAIRO_FORMAT_A8
                                  : ctx.colorspace == 2 ? CAIRO_FORMAT_A1
                                                        : CAIRO_FORMAT_ARGB32;
    p.stride = cairo_format_stride_for_width(format, ctx.width / divisor);
    p.height = ctx.height;
    p.pixels.assign((size_t)p.stride * p.height, 0);
    const bool empty = g_rand_int_range(rand, 0, 6) == 0;
    for (int y = 0; y < p.height && !empty; y++) {
        int w = 0;
        while (w < p.stride / 4) {
            w += g_rand_int_range(rand, 0, 12);
            const int length = g_rand_int_range(rand, 1, 4);
            const int end = std::min(p.stride / 4, w + length);
            if (w >= end)
                break;
            for (int k = w; k < end; k++) {
                const uint32_t v = g_rand_int(rand) | 1u;
                memcpy(&p.pixels[(size_t)y * p.stride + 4 * k], &v, 4);
            }
            w = end + 1;
        }
    }
    // Up to three patches, from rows of their own or from one row again and again.
    const int source_words = std::min(24, p.stride / 4);
    p.patch_source = std::make_shared<Bytes>((size_t)4 * source_words * p.height);
    for (uint8_t &b : *p.patch_source)
        b = (uint8_t)g_rand_int(rand);
    for (int n = g_rand_int_range(rand, 0, 4); n > 0; n--) {
        qvoverlay_patch q;
        q.row = g_rand_int_range(rand, 0, p.height);
        q.rows = g_rand_int_range(rand, 0, p.height - q.row + 1);
        const int first = g_rand_int_range(rand, 0, p.stride / 4);
        const int words =
            g_rand_int_range(rand, 0, std::min(source_words, p.stride / 4 - first) + 1);
        q.first = 4 * first;
        q.end = 4 * (first + words);
        q.source_stride = g_rand_boolean(rand) ? 0 : 4 * source_words;
        q.source = p.patch_source->data() + 4 * g_rand_int_range(rand, 0, source_words - words + 1);
        p.patches.push_back(q);
    }
    p.find_runs();
    return p;
}

// Random pictures, some with patches, written in turn into three buffers that start out full
// of garbage, in every colorspace with and without the swap flag: after every write the buffer
// holds the whole picture with its patches converted as a drawing of it would be, and writing
// the very picture a buffer holds again writes nothing away from the patches.
TEST(Backend, PicturesLeaveEveryBufferAsAWholeConversionWould)
{
    GRand *rand = g_rand_new_with_seed(34);
    for (int colorspace : {0, 1, 2}) {
        for (bool swap : {false, true}) {
            Context t(colorspace, 96, 32, swap);
            Bytes buffers[3];
            for (Bytes &b : buffers)
                b.assign(t.buffer.size(), 0xEE);
            for (int i = 0; i < 40; i++) {
                Bytes &buffer = buffers[i % 3];
                const Picture p = random_picture(rand, t.ctx);
                const qvoverlay_picture view = p.view();
                ASSERT_TRUE(qvoverlay_backend_put_picture(&t.ctx, &view, buffer.data()));
                const Bytes patched = p.patched();
                Bytes expected = patched;
                if (swap)
                    t.ctx.convert(patched.data(), expected.data(), (int)expected.size());
                ASSERT_EQ(buffer, expected)
                    << "colorspace " << colorspace << " swap " << swap << " picture " << i;
                // The patches, and what the compare finds under them in blocks of four words.
                uint64_t patch_bytes = 0;
                for (const qvoverlay_patch &q : p.patches)
                    patch_bytes += (uint64_t)(2 * (q.end - q.first) + 32) * q.rows;
                const uint64_t before = qvoverlay_backend_traffic().written;
                ASSERT_TRUE(qvoverlay_backend_put_picture(&t.ctx, &view, buffer.data()));
                EXPECT_LE(qvoverlay_backend_traffic().written, before + patch_bytes);
                EXPECT_EQ(buffer, expected);
            }
        }
    }
    g_rand_free(rand);
}

// A picture moving along a strip-sized buffer writes the words that change, a small part of
// the buffer; a buffer the backend has forgotten, or last wrote from a drawing, is written
// whole; a picture of another size writes nothing and is refused.
TEST(Backend, PicturesWriteWhatDiffersAndWholeWhereUnknown)
{
    Context t(0, 1920, 96, true);
    Picture p;
    p.stride = 1920 * 4;
    p.height = 96;
    auto place = [&](int x) {
        p.pixels.assign((size_t)p.stride * p.height, 0);
        p.runs.clear();
        for (int y = 40; y < 80; y++) {
            for (int k = x; k < x + 40; k++)
                memset(&p.pixels[(size_t)y * p.stride + 4 * k], 0x7F, 4);
            p.runs.push_back({y, 4 * x, 4 * (x + 40)});
        }
    };
    auto written_by = [&](int x) {
        place(x);
        const qvoverlay_picture view = p.view();
        const uint64_t before = qvoverlay_backend_traffic().written;
        EXPECT_TRUE(qvoverlay_backend_put_picture(&t.ctx, &view, t.ctx.mapping));
        return qvoverlay_backend_traffic().written - before;
    };
    EXPECT_EQ(written_by(100), (uint64_t)t.ctx.buffer_length);
    // 3 columns left behind and 3 new ones in each of 40 rows, written in blocks of 4 words.
    const uint64_t moved = written_by(103);
    EXPECT_GE(moved, 2u * 3 * 40 * 4);
    EXPECT_LE(moved, 2u * 16 * 40);

    qvoverlay_backend_forget_mapping(t.ctx.backend, t.ctx.mapping);
    EXPECT_EQ(written_by(106), (uint64_t)t.ctx.buffer_length);

    ASSERT_NE(qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0), nullptr);
    qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
    EXPECT_EQ(written_by(109), (uint64_t)t.ctx.buffer_length);

    const Bytes held = t.buffer;
    Picture other = p;
    other.height = 48;
    const qvoverlay_picture bad_size = other.view();
    EXPECT_FALSE(qvoverlay_backend_put_picture(&t.ctx, &bad_size, t.ctx.mapping));
    Picture unsorted = p;
    std::swap(unsorted.runs[0], unsorted.runs[1]);
    const qvoverlay_picture bad_runs = unsorted.view();
    EXPECT_FALSE(qvoverlay_backend_put_picture(&t.ctx, &bad_runs, t.ctx.mapping));
    EXPECT_EQ(t.buffer, held);
}

// A tagged picture is remembered with the buffer it went into. The next picture's changes
// against it are written as they are, and nothing else is read or written; the buffer then
// holds the whole new picture. Changes are not trusted where the buffer's picture is not
// known: after a drawing, after the buffer was forgotten, or when it came untagged.
TEST(Backend, ChangesAgainstTheHeldPictureAreWrittenAsTheyAre)
{
    Context t(0, 1920, 96, true);
    Picture p;
    p.stride = 1920 * 4;
    p.height = 96;
    // A block of 40 x 40 pixels at column x.
    auto place = [&](int x, uint64_t tag) {
        p.pixels.assign((size_t)p.stride * p.height, 0);
        p.runs.clear();
        p.changes.clear();
        p.with_changes = false;
        for (int y = 40; y < 80; y++) {
            for (int k = x; k < x + 40; k++)
                memset(&p.pixels[(size_t)y * p.stride + 4 * k], 0x5A, 4);
            p.runs.push_back({y, 4 * x, 4 * (x + 40)});
        }
        p.tag = tag;
    };
    auto put = [&]() {
        const qvoverlay_picture view = p.view();
        const uint64_t before = qvoverlay_backend_traffic().written;
        EXPECT_TRUE(qvoverlay_backend_put_picture(&t.ctx, &view, t.ctx.mapping));
        return qvoverlay_backend_traffic().written - before;
    };
    auto expected = [&]() {
        const Bytes patched = p.patched();
        Bytes e = patched;
        t.ctx.convert(patched.data(), e.data(), (int)e.size());
        return e;
    };

    EXPECT_EQ(qvoverlay_backend_held(t.ctx.backend, t.ctx.mapping), 0u);
    place(100, 7);
    put();
    EXPECT_EQ(qvoverlay_backend_held(t.ctx.backend, t.ctx.mapping), 7u);

    // Moved by 20 columns: the changes are the columns either picture covers, given as the
    // two blocks, overlapping.
    place(120, 8);
    p.with_changes = true;
    p.changes = {{40, 40, 4 * 100, 4 * 140, 0}, {40, 40, 4 * 120, 4 * 160, 0}};
    EXPECT_EQ(put(), 2u * 40 * 40 * 4);
    EXPECT_EQ(t.buffer, expected());
    EXPECT_EQ(qvoverlay_backend_held(t.ctx.backend, t.ctx.mapping), 8u);

    // No changes at all: nothing is written.
    p.tag = 9;
    p.changes.clear();
    EXPECT_EQ(put(), 0u);
    EXPECT_EQ(qvoverlay_backend_held(t.ctx.backend, t.ctx.mapping), 9u);

    // Patches go over the picture, and over its changes: here none. The next picture's
    // changes cover where they were, and the buffer then holds that picture alone.
    const Bytes source(4 * 8 * 5, 0x33);
    p.tag = 10;
    p.patches = {{source.data(), 0, 10, 5, 4 * 500, 4 * 508},
                 {source.data(), 4 * 8, 11, 5, 4 * 504, 4 * 512}};
    EXPECT_EQ(put(), 2u * 5 * 8 * 4);
    EXPECT_EQ(t.buffer, expected());
    p.tag = 11;
    p.patches.clear();
    p.changes = {{10, 6, 4 * 500, 4 * 512, 0}};
    EXPECT_EQ(put(), 6u * 12 * 4);
    EXPECT_EQ(t.buffer, expected());
    p.tag = 9;
    p.changes.clear();

    // Boxes or patches beyond the picture or off the words are refused, the buffer untouched.
    const Bytes held = t.buffer;
    const qvoverlay_patch bad_patches[] = {{source.data(), 0, 95, 2, 0, 16},
                                           {source.data(), 0, 0, 1, 2, 16},
                                           {source.data(), -4, 0, 1, 0, 16},
                                           {nullptr, 0, 0, 1, 0, 16}};
    for (const qvoverlay_patch &patch : bad_patches) {
        p.patches = {patch};
        const qvoverlay_picture bad = p.view();
        EXPECT_FALSE(qvoverlay_backend_put_picture(&t.ctx, &bad, t.ctx.mapping)) << patch.row;
        EXPECT_EQ(t.buffer, held);
    }
    p.patches.clear();
    const qvoverlay_box bad_boxes[] = {{90, 7, 0, 16, 0},
                                       {-1, 2, 0, 16, 0},
                                       {0, 1, 0, 4 * 1920 + 4, 0},
                                       {0, 1, 2, 16, 0},
                                       {0, 1, 16, 8, 0}};
    for (const qvoverlay_box &box : bad_boxes) {
        p.changes = {{0, 1, 0, 16, 0}, box};
        const qvoverlay_picture bad = p.view();
        EXPECT_FALSE(qvoverlay_backend_put_picture(&t.ctx, &bad, t.ctx.mapping)) << box.row;
        EXPECT_EQ(t.buffer, held);
    }

    // Unknown contents: the changes are passed over and the buffer written whole.
    for (int unknown = 0; unknown < 3; unknown++) {
        if (unknown == 0) {
            qvoverlay_backend_forget_mapping(t.ctx.backend, t.ctx.mapping);
        } else if (unknown == 1) {
            ASSERT_NE(qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0), nullptr);
            qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
        } else {
            place(300, 0);
            put();
        }
        EXPECT_EQ(qvoverlay_backend_held(t.ctx.backend, t.ctx.mapping), 0u) << unknown;
        place(140, 10);
        p.with_changes = true;
        p.changes = {{60, 1, 4 * 140, 4 * 180, 0}};
        EXPECT_GE(put(), 2u * 40 * 40 * 4) << unknown;
        EXPECT_EQ(t.buffer, expected()) << unknown;
    }
}

// The surface is kept from drawing to drawing and cleared at the start of each; a new size
// gets a new surface.
TEST(Backend, SurfaceIsKeptClearedAndRemadeForANewSize)
{
    Context t(0, 16, 16, false);
    cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
    ASSERT_NE(cr, nullptr);
    cairo_surface_t *first = cairo_get_target(cr);
    cairo_set_source_rgba(cr, 1, 0, 0, 1);
    cairo_paint(cr);
    qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
    ASSERT_EQ(t.buffer[3], 0xFF);

    cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cairo_get_target(cr), first);
    // A fresh context: nothing of the last drawing's state is left on it.
    EXPECT_EQ(cairo_get_operator(cr), CAIRO_OPERATOR_OVER);
    qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
    EXPECT_EQ(t.buffer, Bytes(t.buffer.size(), 0x00));

    t.ctx.width = 32;
    cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(cairo_get_target(cr)), 32);
    t.ctx.mapping = nullptr;
    qvoverlay_backend_post_render(&t.ctx, nullptr);
}

TEST(Backend, PalettesAreConvertedOnlyWithTheSwapFlag)
{
    for (bool swap : {false, true}) {
        // 1-bit: the first pixel set.
        Context one(2, 32, 32, swap);
        cairo_t *cr = qvoverlay_backend_pre_render(&one.ctx, nullptr, 1.0);
        ASSERT_NE(cr, nullptr);
        cairo_rectangle(cr, 0, 0, 1, 1);
        cairo_fill(cr);
        qvoverlay_backend_post_render(&one.ctx, one.ctx.mapping);
        EXPECT_EQ(one.buffer[0], swap ? 0x80 : 0x01);
        EXPECT_EQ(one.buffer[1], 0x00);

        // 4-bit: drawn at full width on a half-width A8 surface; the first two pixels make one
        // fully opaque byte.
        Context four(1, 32, 16, swap);
        cr = qvoverlay_backend_pre_render(&four.ctx, nullptr, 1.0);
        ASSERT_NE(cr, nullptr);
        cairo_rectangle(cr, 0, 0, 2, 1);
        cairo_fill(cr);
        cairo_surface_flush(cairo_get_target(cr));
        cairo_get_target(cr);
        unsigned char *a8 = cairo_image_surface_get_data(cairo_get_target(cr));
        a8[1] = 0x1F; // a byte whose nibbles differ
        cairo_surface_mark_dirty(cairo_get_target(cr));
        qvoverlay_backend_post_render(&four.ctx, four.ctx.mapping);
        EXPECT_EQ(four.buffer[0], 0xFF);
        EXPECT_EQ(four.buffer[1], swap ? 0xF1 : 0x1F);
        EXPECT_EQ(four.buffer[2], 0x00);
    }
}

TEST(Backend, NoMappingCopiesNothingButEndsTheDrawing)
{
    Context t(0, 16, 16, true);
    t.ctx.mapping = nullptr;
    ASSERT_NE(qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0), nullptr);
    qvoverlay_backend_post_render(&t.ctx, t.buffer.data());
    EXPECT_EQ(t.buffer, Bytes(t.buffer.size(), 0xEE));
    EXPECT_EQ(t.ctx.backend->cr, nullptr);
    qvoverlay_backend_post_render(nullptr, nullptr); // does nothing
}

TEST(Backend, FailedSurfaceIsReportedAndTheNextDrawingWorks)
{
    Context t(0, 16, 16, false);
    t.ctx.width = 100000; // beyond what cairo accepts
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(qvoverlay_backend_pre_render(&t.ctx, &error, 1.0), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE));
    g_autofree char *expected = g_strdup_printf("Failed to init cairo surface: %s",
                                                cairo_status_to_string(CAIRO_STATUS_INVALID_SIZE));
    EXPECT_STREQ(error->message, expected);

    t.ctx.width = 16;
    g_autoptr(GError) again = nullptr;
    EXPECT_NE(qvoverlay_backend_pre_render(&t.ctx, &again, 1.0), nullptr);
    EXPECT_EQ(again, nullptr);
}

TEST(Backend, UnroundedSizeNeverRunsPastTheSurface)
{
    // 17 px of 4-bit palette: the buffer is 8.5 bytes a row, the A8 surface 8.
    Context t(1, 17, 4, true);
    ASSERT_NE(qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0), nullptr);
    qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
    EXPECT_EQ(t.buffer[0], 0x00);
}

TEST(Backend, WidthAdjustment)
{
    for (int w : {1, 16, 250, 1920}) {
        int width = w, height = 7;
        qvoverlay_backend_adjust_overlay_size(&width, &height);
        EXPECT_EQ(width, w);
        EXPECT_EQ(height, 7);
    }
    int width = INT32_MAX / 2, height = 7;
    qvoverlay_backend_adjust_overlay_size(&width, &height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 7);
}

TEST(Backend, BufferLengthOfHugeSizesDoesNotOverflow)
{
    EXPECT_EQ(qvoverlay_backend_buffer_length(0, 65536, 65536), 0);
    EXPECT_EQ(qvoverlay_backend_buffer_length(2, 3840, 192), 3840 * 192 / 8);
}

class Registry : public ::testing::Test
{
  protected:
    void SetUp() override { factory_init(); }
    void TearDown() override { factory_cleanup(); }
};

TEST_F(Registry, IdsCountUpAndRestartAfterCleanup)
{
    qvoverlay_overlay_data data = {};
    data.anchor_point = 1;
    data.position_type = 5;
    data.x = 10.5f;
    data.y = 20.0f;
    data.width = 300;
    data.height = 40;
    data.z_index = 3;
    data.colorspace = 2;
    data.scale_to_stream = 0;

    EXPECT_EQ(factory_create_overlay(&data), 0);
    EXPECT_EQ(factory_create_overlay(&data), 1);
    EXPECT_EQ(factory_create_overlay(&data), 2);
    EXPECT_EQ(g_hash_table_size(factory_get_overlays()), 3u);

    factory_overlay *entry = factory_get_overlay(1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->id, 1);
    EXPECT_EQ(entry->anchor_point, 1);
    EXPECT_EQ(entry->position_type, 5);
    EXPECT_EQ(entry->x, 10.5f);
    EXPECT_EQ(entry->y, 20.0f);
    EXPECT_EQ(entry->width, 300);
    EXPECT_EQ(entry->height, 40);
    EXPECT_EQ(entry->z_index, 3);
    EXPECT_EQ(entry->colorspace, 2);
    EXPECT_EQ(entry->scale_to_stream, 0);

    factory_destroy_overlay(1);
    factory_destroy_overlay(1);
    factory_destroy_overlay(42);
    EXPECT_EQ(factory_get_overlay(1), nullptr);
    EXPECT_EQ(factory_get_overlay(42), nullptr);
    EXPECT_EQ(factory_create_overlay(&data), 3); // ids are not reused

    factory_cleanup();
    factory_cleanup(); // twice is harmless
    EXPECT_EQ(factory_get_overlays(), nullptr);
    factory_init();
    EXPECT_EQ(factory_create_overlay(&data), 0);
}

void render_stub(cairo_t *, int, qvoverlay_stream_data *, int, float, float, int, int) {}
int select_stub(int, int, int, int, int)
{
    return 1;
}

TEST(Settings, CopyOutlivesTheCallersRecordAndQuarkIsStable)
{
    {
        qvoverlay_settings mine = {render_stub, nullptr, select_stub};
        settings_set(&mine);
        mine.render_callback = nullptr;
    }
    EXPECT_EQ(settings_get()->render_callback, render_stub);
    EXPECT_EQ(settings_get()->adjustment_callback, nullptr);
    EXPECT_EQ(settings_get()->select_callback, select_stub);

    EXPECT_EQ(qvoverlay_error_quark(), qvoverlay_error_quark());
    EXPECT_STREQ(g_quark_to_string(QVOVERLAY_ERROR), "Qvoverlay-Error");
}

TEST(PublicHeader, UsableFromC)
{
    EXPECT_EQ(public_header_default_width(), 256);
}

} // namespace
