// Pixel conversion, drawing surfaces and the overlay registry, without a graphics service.
#include "backend.h"
#include "factory.h"
#include "qvoverlay_private.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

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

// Rectangles in random places and colours (some drawings empty), drawn through the backend
// into three shared buffers in turn, which start out full of garbage: after every drawing the
// buffer holds exactly what a fresh surface converted whole would give. Sizes leave a partial
// tile at the right and bottom edges in every format.
// Also where the drawing declares where it drew (checked whole now and then).
TEST(Backend, TiledPassesLeaveEveryBufferAsWholePassesWould)
{
    const int WIDTH = 224, HEIGHT = 44;
    struct {
        int colorspace;
        bool swap;
        bool declare;
    } const cases[] = {{0, false, false}, {0, true, false}, {1, true, false}, {2, true, false},
                       {2, false, false}, {0, true, true},  {1, true, true},  {2, false, true}};
    qvoverlay_backend_check_declarations(3);
    for (const auto &c : cases) {
        Context t(c.colorspace, WIDTH, HEIGHT, c.swap);
        const size_t length = static_cast<size_t>(t.ctx.buffer_length);
        std::vector<Bytes> buffers(3, Bytes(length, 0xEE));
        GRand *rand = g_rand_new_with_seed(7);
        for (int drawing = 0; drawing < 24; drawing++) {
            Bytes &buffer = buffers[static_cast<size_t>(drawing) % buffers.size()];
            t.ctx.mapping = buffer.data();
            cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
            ASSERT_NE(cr, nullptr);
            cairo_surface_t *target = cairo_get_target(cr);
            cairo_surface_t *fresh = cairo_image_surface_create(
                cairo_image_surface_get_format(target), cairo_image_surface_get_width(target),
                cairo_image_surface_get_height(target));
            cairo_t *reference = cairo_create(fresh);
            cairo_matrix_t matrix;
            cairo_get_matrix(cr, &matrix);
            cairo_set_matrix(reference, &matrix);
            cairo_set_antialias(reference, cairo_get_antialias(cr));
            const int shapes = drawing % 5 == 4 ? 0 : g_rand_int_range(rand, 1, 4);
            std::vector<int> boxes;
            for (int i = 0; i < shapes; i++) {
                const double x = g_rand_double_range(rand, -10, WIDTH);
                const double y = g_rand_double_range(rand, -10, HEIGHT);
                const double w = g_rand_double_range(rand, 0.5, 40);
                const double h = g_rand_double_range(rand, 0.5, 20);
                const double r = g_rand_double(rand), a = g_rand_double_range(rand, 0.2, 1);
                for (cairo_t *on : {cr, reference}) {
                    cairo_set_source_rgba(on, r, 1 - r, 0.5, a);
                    cairo_rectangle(on, x, y, w, h);
                    cairo_fill(on);
                }
                double x0 = x, y0 = y, x1 = x + w, y1 = y + h;
                cairo_user_to_device(cr, &x0, &y0);
                cairo_user_to_device(cr, &x1, &y1);
                boxes.insert(boxes.end(),
                             {(int)floor(x0), (int)floor(y0), (int)ceil(x1) - (int)floor(x0) + 1,
                              (int)ceil(y1) - (int)floor(y0) + 1});
            }
            if (c.declare) {
                ASSERT_EQ(qvoverlay_declare_drawn(cr, boxes.data(), shapes), 1);
            }
            cairo_destroy(reference);
            cairo_surface_flush(fresh);
            Bytes expected(length);
            const unsigned char *pixels = cairo_image_surface_get_data(fresh);
            if (c.swap)
                t.ctx.convert(pixels, expected.data(), static_cast<int>(length));
            else
                memcpy(expected.data(), pixels, length);
            cairo_surface_destroy(fresh);

            qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
            ASSERT_EQ(buffer, expected)
                << "colorspace " << c.colorspace << " swap " << c.swap << " drawing " << drawing;
        }
        g_rand_free(rand);
        t.ctx.mapping = buffers[0].data();
    }
    EXPECT_EQ(qvoverlay_backend_check_declarations(64), 0u);
}

// A drawing that draws outside what it declared loses those pixels until a drawing checked
// whole finds it; from then on every drawing is searched whole.
TEST(Backend, DrawingOutsideItsDeclarationIsFoundAndEndsTheTrust)
{
    Context t(0, 256, 16, false);
    qvoverlay_backend_check_declarations(2);
    const int inside[] = {0, 0, 8, 8};
    auto draw = [&](bool outside) {
        cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
        EXPECT_NE(cr, nullptr);
        cairo_set_source_rgba(cr, 1, 0, 0, 1);
        cairo_rectangle(cr, 0, 0, 4, 4);
        if (outside)
            cairo_rectangle(cr, 200, 8, 4, 4);
        cairo_fill(cr);
        EXPECT_EQ(qvoverlay_declare_drawn(cr, inside, 1), 1);
        qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
        return t.buffer[(8 * 256 + 200) * 4 + 2] == 0xFF;
    };
    EXPECT_FALSE(draw(false)); // checked: as declared
    EXPECT_FALSE(draw(true));  // trusted: the undeclared square is not searched for
    EXPECT_TRUE(draw(true));   // checked: found
    EXPECT_TRUE(draw(true));   // no longer trusted
    EXPECT_EQ(t.buffer[2], 0xFF);
    EXPECT_EQ(qvoverlay_backend_check_declarations(64), 1u);

    // Declarations only count for the drawing under way, on the backend's own context.
    cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
    cairo_surface_t *other = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
    cairo_t *foreign = cairo_create(other);
    EXPECT_EQ(qvoverlay_declare_drawn(foreign, inside, 1), 0);
    EXPECT_EQ(qvoverlay_declare_drawn(cr, inside, 1), 1);
    qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
    cairo_destroy(foreign);
    cairo_surface_destroy(other);
}

// A buffer unmapped and another mapped at the same address: nothing known of the old one is
// applied to the new one.
TEST(Backend, ForgottenMappingIsWrittenWhole)
{
    Context t(0, 64, 16, false);
    for (int i = 0; i < 2; i++) {
        if (i == 1) {
            qvoverlay_backend_forget_mapping(t.ctx.backend, t.ctx.mapping);
            t.buffer.assign(t.buffer.size(), 0xEE);
        }
        cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
        ASSERT_NE(cr, nullptr);
        cairo_set_source_rgba(cr, 1, 0, 0, 1);
        cairo_rectangle(cr, 0, 0, 1, 1);
        cairo_fill(cr);
        qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
        EXPECT_EQ(t.buffer[3], 0xFF);
        EXPECT_EQ(t.buffer.back(), 0x00) << "drawing " << i;
    }
}

// A small drawing moving along a strip-sized buffer moves a small part of it: clearing and
// moving out whole buffers (twice the buffer's length written per drawing) would fail this.
TEST(Backend, SmallDrawingsWriteASmallPartOfTheBuffer)
{
    Context t(0, 1920, 96, true);
    uint64_t written = 0;
    const int DRAWINGS = 20;
    for (int i = 0; i < DRAWINGS + 3; i++) {
        if (i == 3)
            written = qvoverlay_backend_traffic().written;
        cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
        ASSERT_NE(cr, nullptr);
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        cairo_rectangle(cr, 100 + 7 * i, 50, 40, 40);
        cairo_fill(cr);
        qvoverlay_backend_post_render(&t.ctx, t.ctx.mapping);
    }
    const uint64_t per_drawing = (qvoverlay_backend_traffic().written - written) / DRAWINGS;
    EXPECT_LT(per_drawing, static_cast<uint64_t>(t.ctx.buffer_length) / 8);
}

// A drawing copied from another context's surface reaches this context's buffer in its own
// byte order, and only while the source still holds its drawing.
TEST(Backend, CopiedDrawingReachesTheBuffer)
{
    Context from(0, 64, 16, false), to(0, 64, 16, true);
    cairo_t *cr = qvoverlay_backend_pre_render(&from.ctx, nullptr, 1.0);
    ASSERT_NE(cr, nullptr);
    cairo_surface_t *source = cairo_surface_reference(cairo_get_target(cr));
    cairo_set_source_rgba(cr, 1, 0, 0, 1);
    cairo_rectangle(cr, 20, 3, 1, 1);
    cairo_fill(cr);
    // Not moved out yet: what it holds is not known.
    cairo_t *other = qvoverlay_backend_pre_render(&to.ctx, nullptr, 1.0);
    EXPECT_EQ(qvoverlay_copy_drawing(other, source), 0);
    qvoverlay_backend_post_render(&to.ctx, to.ctx.mapping);
    qvoverlay_backend_post_render(&from.ctx, from.ctx.mapping);

    other = qvoverlay_backend_pre_render(&to.ctx, nullptr, 1.0);
    EXPECT_EQ(qvoverlay_copy_drawing(other, cairo_get_target(other)), 0);
    ASSERT_EQ(qvoverlay_copy_drawing(other, source), 1);
    qvoverlay_backend_post_render(&to.ctx, to.ctx.mapping);
    const size_t at = (3 * 64 + 20) * 4;
    EXPECT_EQ(Bytes(to.buffer.begin() + at, to.buffer.begin() + at + 4),
              Bytes({0xFF, 0xFF, 0x00, 0x00}));
    to.buffer[at] = to.buffer[at + 1] = 0;
    EXPECT_EQ(to.buffer, Bytes(to.buffer.size(), 0x00));

    // Cleared for its next drawing: nothing to copy from any more.
    cr = qvoverlay_backend_pre_render(&from.ctx, nullptr, 1.0);
    other = qvoverlay_backend_pre_render(&to.ctx, nullptr, 1.0);
    EXPECT_EQ(qvoverlay_copy_drawing(other, source), 0);
    qvoverlay_backend_post_render(&to.ctx, to.ctx.mapping);
    qvoverlay_backend_post_render(&from.ctx, from.ctx.mapping);
    cairo_surface_destroy(source);
}

// A copy moves from its source straight into the buffer and leaves nothing on the copying
// context's own surface: copies and own drawings in turn, over three buffers in rotation,
// leave each buffer holding exactly the picture of its last drawing.
TEST(Backend, CopiesAndOwnDrawingsInTurnLeaveEveryBufferRight)
{
    const int WIDTH = 200, HEIGHT = 32;
    Context from(0, WIDTH, HEIGHT, false), to(0, WIDTH, HEIGHT, true);
    const size_t length = static_cast<size_t>(to.ctx.buffer_length);
    std::vector<Bytes> buffers(3, Bytes(length, 0xEE));
    // The same random rectangles on a backend surface and on a fresh one.
    auto draw = [&](cairo_t *cr, GRand *rand, Bytes *expected) {
        cairo_surface_t *fresh = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
        cairo_t *reference = cairo_create(fresh);
        const int shapes = g_rand_int_range(rand, 1, 4);
        for (int i = 0; i < shapes; i++) {
            const double x = g_rand_double_range(rand, -10, WIDTH);
            const double y = g_rand_double_range(rand, -10, HEIGHT);
            const double w = g_rand_double_range(rand, 0.5, 60);
            const double r = g_rand_double(rand);
            for (cairo_t *on : {cr, reference}) {
                cairo_set_source_rgba(on, r, 1 - r, 0.5, 0.8);
                cairo_rectangle(on, x, y, w, 12);
                cairo_fill(on);
            }
        }
        cairo_destroy(reference);
        cairo_surface_flush(fresh);
        expected->resize(length);
        to.ctx.convert(cairo_image_surface_get_data(fresh), expected->data(),
                       static_cast<int>(length));
        cairo_surface_destroy(fresh);
    };
    GRand *rand = g_rand_new_with_seed(11);
    for (int drawing = 0; drawing < 18; drawing++) {
        Bytes expected;
        cairo_t *source = qvoverlay_backend_pre_render(&from.ctx, nullptr, 1.0);
        ASSERT_NE(source, nullptr);
        draw(source, rand, &expected);
        qvoverlay_backend_post_render(&from.ctx, from.ctx.mapping);

        Bytes &buffer = buffers[static_cast<size_t>(drawing) % buffers.size()];
        to.ctx.mapping = buffer.data();
        cairo_t *cr = qvoverlay_backend_pre_render(&to.ctx, nullptr, 1.0);
        ASSERT_NE(cr, nullptr);
        const bool copy = drawing % 4 != 3;
        if (copy) {
            ASSERT_EQ(qvoverlay_copy_drawing(cr, from.ctx.backend->surface), 1);
        } else {
            draw(cr, rand, &expected);
        }
        qvoverlay_backend_post_render(&to.ctx, to.ctx.mapping);
        ASSERT_EQ(buffer, expected) << "drawing " << drawing << (copy ? ", a copy" : "");

        // A copy's picture is not on the copying context's surface to be copied on from there.
        Context third(0, WIDTH, HEIGHT, true);
        cairo_t *other = qvoverlay_backend_pre_render(&third.ctx, nullptr, 1.0);
        EXPECT_EQ(qvoverlay_copy_drawing(other, to.ctx.backend->surface), copy ? 0 : 1);
        qvoverlay_backend_post_render(&third.ctx, third.ctx.mapping);
        if (!copy) {
            EXPECT_EQ(third.buffer, expected);
        }
    }

    // A buffer length the render pass did not round moves whole surfaces: the copy is written
    // into the copying context's own surface first.
    Bytes expected;
    cairo_t *source = qvoverlay_backend_pre_render(&from.ctx, nullptr, 1.0);
    draw(source, rand, &expected);
    qvoverlay_backend_post_render(&from.ctx, from.ctx.mapping);
    to.ctx.mapping = buffers[0].data();
    to.ctx.buffer_length -= 4;
    cairo_t *cr = qvoverlay_backend_pre_render(&to.ctx, nullptr, 1.0);
    ASSERT_EQ(qvoverlay_copy_drawing(cr, from.ctx.backend->surface), 1);
    qvoverlay_backend_post_render(&to.ctx, to.ctx.mapping);
    expected.resize(length - 4);
    EXPECT_EQ(Bytes(buffers[0].begin(), buffers[0].end() - 4), expected);
    g_rand_free(rand);
}

// The surface is kept from drawing to drawing and cleared at the start of each; a new size
// gets a new surface.
TEST(Backend, SurfaceIsKeptClearedAndRemadeForANewSize)
{
    Context t(0, 16, 16, false);
    cairo_t *cr = qvoverlay_backend_pre_render(&t.ctx, nullptr, 1.0);
    ASSERT_NE(cr, nullptr);
    cairo_surface_t *first = cairo_get_target(cr);
    // On a tile boundary, so that a tile row is one cache line.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cairo_image_surface_get_data(first)) % OVERLAY_TILE_BYTES,
              0u);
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
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cairo_image_surface_get_data(cairo_get_target(cr))) %
                  OVERLAY_TILE_BYTES,
              0u);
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
