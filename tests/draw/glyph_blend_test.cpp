#include "drawtest.h"

#include "draw/glyph_blend.h"

#include <random>
#include <vector>

using drawtest::Background;
using drawtest::BAND;
using drawtest::BUSY;
using drawtest::CLEAR;
using drawtest::paint_background;
using drawtest::RED_ON_BLUE;
using drawtest::surface_diff;
using drawtest::WHITE_ON_BLACK;

namespace
{

// Direct painting against cairo's own paint of the same bitmap.

// A glyph bitmap made as the cache makes them: a margin of 2, outline stroked, then filled.
cairo_surface_t *glyph_bitmap(const char *text, int font, double size, const glyph_colors &colors)
{
    cairo_text_extents_t ext;
    {
        g_autoptr(cairo_surface_t) scratch = drawtest::new_surface(1, 1);
        g_autoptr(cairo_t) measure = cairo_create(scratch);
        apply_font_config(measure, font, size);
        cairo_text_extents(measure, text, &ext);
    }
    cairo_surface_t *bitmap = drawtest::new_surface(int(ext.width + 4), int(ext.height + 4));
    g_autoptr(cairo_t) cr = cairo_create(bitmap);
    apply_font_config(cr, font, size);
    cairo_move_to(cr, 2 - ext.x_bearing, 2 - ext.y_bearing);
    cairo_text_path(cr, text);
    cairo_set_source_rgba(cr, colors.outline[0], colors.outline[1], colors.outline[2],
                          colors.outline[3]);
    cairo_set_line_width(cr, 2.0);
    cairo_stroke_preserve(cr);
    cairo_set_source_rgba(cr, colors.fill[0], colors.fill[1], colors.fill[2], colors.fill[3]);
    cairo_fill(cr);
    cairo_surface_flush(bitmap);
    return bitmap;
}

// Copies `from` onto `to` (same size).
void copy_surface(cairo_surface_t *from, cairo_surface_t *to)
{
    cairo_surface_flush(from);
    cairo_surface_flush(to);
    memcpy(cairo_image_surface_get_data(to), cairo_image_surface_get_data(from),
           (size_t)cairo_image_surface_get_stride(from) * cairo_image_surface_get_height(from));
    cairo_surface_mark_dirty(to);
}

class GlyphBlendTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const glyph_colors translucent = {{0.9, 0.8, 0.1, 0.7}, {0.0, 0.3, 0.0, 0.5}};
        struct {
            const char *text;
            int font;
            double size;
            const glyph_colors *colors;
        } const glyphs[] = {
            {"N", 0, 28.8, &WHITE_ON_BLACK}, {"W", 0, 17.0, &RED_ON_BLUE},
            {"8", 1, 19.2, &WHITE_ON_BLACK}, {"e", 1, 9.5, &translucent},
            {"S", 0, 40.0, &translucent},    {".", 1, 12.3, &RED_ON_BLUE},
            {"Wg", 0, 22.0, &RED_ON_BLUE},
        };
        for (const auto &g : glyphs) {
            bitmaps.push_back(glyph_bitmap(g.text, g.font, g.size, *g.colors));
            glyph_blend_source source;
            cairo_surface_t *b = bitmaps.back();
            glyph_blend_source_init(
                &source, cairo_image_surface_get_data(b), cairo_image_surface_get_stride(b),
                cairo_image_surface_get_width(b), cairo_image_surface_get_height(b));
            sources.push_back(source);
        }
    }
    void TearDown() override
    {
        for (glyph_blend_source &source : sources)
            glyph_blend_source_clear(&source);
        for (cairo_surface_t *bitmap : bitmaps)
            cairo_surface_destroy(bitmap);
    }

    // Paints bitmap `i` at (x, y) directly on `ours` and through cairo on `theirs`; where the
    // direct blend declines, through cairo on both. Returns whether it was direct.
    bool paint_both(size_t i, double x, double y, cairo_surface_t *ours, cairo_surface_t *theirs)
    {
        glyph_blend_target target = {
            cairo_image_surface_get_data(ours),  cairo_image_surface_get_stride(ours), 0, 0,
            cairo_image_surface_get_width(ours), cairo_image_surface_get_height(ours)};
        glyph_blend_box box;
        cairo_surface_flush(ours);
        bool direct = glyph_blend_over(&target, &sources[i], x, y, &box);
        cairo_surface_mark_dirty(ours);
        for (cairo_surface_t *surface : {theirs, direct ? nullptr : ours}) {
            if (!surface)
                continue;
            g_autoptr(cairo_t) cr = cairo_create(surface);
            cairo_set_source_surface(cr, bitmaps[i], x, y);
            cairo_paint(cr);
            cairo_surface_flush(surface);
        }
        return direct;
    }

    std::vector<cairo_surface_t *> bitmaps;
    std::vector<glyph_blend_source> sources;
};

TEST_F(GlyphBlendTest, GivesCairosBytesAtRandomPositions)
{
    // Runs of five overlapping glyphs at random fractional positions across a small target
    // and beyond its edges, on each background.
    std::mt19937 random(20261215);
    std::uniform_real_distribution<double> across(-20.0, 60.0), down(-20.0, 40.0), step(-6, 14);
    g_autoptr(cairo_surface_t) ours = drawtest::new_surface(64, 48);
    g_autoptr(cairo_surface_t) theirs = drawtest::new_surface(64, 48);
    int direct = 0, paints = 0;
    for (Background background : {CLEAR, BAND, BUSY}) {
        for (int run = 0; run < 400; run++) {
            paint_background(theirs, background, random);
            copy_surface(theirs, ours);
            double x = across(random), y = down(random);
            for (int n = 0; n < 5; n++, paints++) {
                size_t i = random() % bitmaps.size();
                direct += paint_both(i, x, y, ours, theirs);
                x += step(random);
                y += step(random) / 4;
            }
            std::string diff = surface_diff(ours, theirs);
            ASSERT_EQ(diff, "") << "background " << background << ", run " << run;
        }
    }
    // Some positions lie next to a step of the weights or leave only a sliver inside; a run
    // that left everything to cairo would prove nothing.
    EXPECT_GT(direct, paints * 3 / 4);
}

// A bitmap sampled once for the weights of a position and then painted at whole pixels leaves
// the bytes glyph_blend_over leaves there, on every background, wherever it is painted again
// with the same weights; copied over a clear one.
TEST_F(GlyphBlendTest, SampledOnceGivesTheBlendsBytes)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> across(2.0, 20.0), down(2.0, 10.0);
    g_autoptr(cairo_surface_t) blended = drawtest::new_surface(64, 48);
    g_autoptr(cairo_surface_t) sampled = drawtest::new_surface(64, 48);
    int compared = 0;
    for (Background background : {CLEAR, BAND, BUSY}) {
        for (int run = 0; run < 120; run++) {
            const size_t i = random() % bitmaps.size();
            const double x = across(random), y = down(random);
            glyph_blend_phase phase;
            if (!glyph_blend_phase_of(x, y, &phase))
                continue;
            glyph_blend_image image;
            ASSERT_TRUE(glyph_blend_sample(&sources[i], phase, &image));
            // The same weights a few whole pixels further on.
            for (int shift : {0, 3}) {
                paint_background(blended, background, random);
                copy_surface(blended, sampled);
                glyph_blend_target targets[2];
                cairo_surface_t *surfaces[2] = {blended, sampled};
                for (int k = 0; k < 2; k++) {
                    cairo_surface_flush(surfaces[k]);
                    targets[k] = {cairo_image_surface_get_data(surfaces[k]),
                                  cairo_image_surface_get_stride(surfaces[k]),
                                  0,
                                  0,
                                  64,
                                  48};
                }
                glyph_blend_box box;
                ASSERT_TRUE(glyph_blend_over(&targets[0], &sources[i], x + shift, y + shift, &box));
                // Over a clear background, the copy that stands for OVER there.
                const std::vector<uint8_t> clear((size_t)image.height, background == CLEAR);
                glyph_blend_image_over(&targets[1], &image, -1 - phase.x + shift,
                                       -1 - phase.y + shift, shift == 3 ? clear.data() : nullptr,
                                       &box);
                cairo_surface_mark_dirty(blended);
                cairo_surface_mark_dirty(sampled);
                ASSERT_EQ(surface_diff(sampled, blended), "")
                    << "background " << background << ", run " << run;
                compared++;
            }
        }
    }
    EXPECT_GT(compared, 500);
}

TEST_F(GlyphBlendTest, DeclinesWhereCairoCouldDoOtherwise)
{
    // In 1/65536 pixel. The weights step every 512 units; a position not in whole units
    // reaches pixman rounded, whole units (such as whole pixels) as they are.
    const double u = 1 / 65536.0;
    const int height = cairo_image_surface_get_height(bitmaps[0]);
    struct {
        const char *name;
        double x, y;
        bool direct;
    } const cases[] = {
        {"on a step", 3 - 0.3 * u, 4 - 200.3 * u, false},
        {"a unit past a step", 3 - 1.3 * u, 4 - 200.3 * u, false},
        {"two units past a step", 3 - 2.3 * u, 4 - 200.3 * u, true},
        {"three units before a step", 3 - 509.3 * u, 4 - 200.3 * u, true},
        {"two units before a step", 3 - 510.3 * u, 4 - 200.3 * u, false},
        {"one unit before a step", 4 - 200.3 * u, 3 - 511.3 * u, false},
        {"past the next step", 4 - 200.3 * u, 3 - 514.3 * u, true},
        {"exactly on a step", 3 - 512 * u, 4 - 200.3 * u, true},
        {"a whole pixel", 4 - 200.3 * u, 3, true},
        {"whole pixels", 3, 4, true},
        {"next to whole pixels", 3 - 100 * u, 4 + 100 * u, false},
        {"a whole and next to one", 3, 4 - 100 * u, false},
        {"next to a whole pixel on one axis", 3 - 100 * u, 4 - 5000.3 * u, true},
        {"just far enough from whole pixels", 3 - 150 * u, 4 + 150 * u, true},
        {"a sliver inside", 48 - 1.3, 4.4, false},
        {"a little more inside", 48 - 4.3, 4.4, true},
        {"a sliver at the top", 4.4, 2.4 - height, false},
        {"a little more at the top", 4.4, 3.4 - height, true},
        {"far away", 3e6, 4.4, false},
        {"nowhere", NAN, 4.4, false},
        {"infinitely far", 4.4, -INFINITY, false},
    };
    std::mt19937 random(7);
    g_autoptr(cairo_surface_t) ours = drawtest::new_surface(48, 48);
    g_autoptr(cairo_surface_t) theirs = drawtest::new_surface(48, 48);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        paint_background(theirs, BUSY, random);
        copy_surface(theirs, ours);
        EXPECT_EQ(paint_both(0, c.x, c.y, ours, theirs), c.direct);
        EXPECT_EQ(surface_diff(ours, theirs), "");
    }

    // Pixman saturates a colour that exceeds its alpha; such a bitmap is not ours to paint.
    g_autoptr(cairo_surface_t) odd = drawtest::new_surface(8, 8);
    uint32_t *pixels = reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(odd));
    pixels[3 * 8 + 3] = 0x10ff0000;
    cairo_surface_mark_dirty(odd);
    glyph_blend_source source;
    glyph_blend_source_init(&source, cairo_image_surface_get_data(odd),
                            cairo_image_surface_get_stride(odd), 8, 8);
    glyph_blend_target target = {
        cairo_image_surface_get_data(ours), cairo_image_surface_get_stride(ours), 0, 0, 48, 48};
    glyph_blend_box box;
    EXPECT_FALSE(glyph_blend_over(&target, &source, 10.3, 10.3, &box));
    glyph_blend_source_clear(&source);
}

} // namespace
