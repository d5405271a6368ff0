/*
 * Draws text through the glyph cache onto small image surfaces, then checks either how many
 * entries the cache holds or what the pixels look like. The cache, its colours and the
 * direct-painting switch are shared by the whole process, so the fixture empties the cache and
 * sets known colours before each test. The painting comparisons draw the same scene twice, with
 * direct painting off and then on, and expect identical surfaces. They end with the switch on,
 * since the fixture does not set it. The death tests at the end reload the fonts from bad paths or
 * files and expect an abort.
 */
#include "drawtest.h"

#include "draw/glyph_blend.h"
#include "testsupport.h"

#include <cairo-ft.h>
#include <math.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

using drawtest::Argb;
using drawtest::Background;
using drawtest::BAND;
using drawtest::BUSY;
using drawtest::paint_background;
using drawtest::pixel;
using drawtest::RED_ON_BLUE;
using drawtest::region_diff;
using drawtest::surface_diff;
using drawtest::WHITE_ON_BLACK;

namespace
{

// Read as raw bytes by the test that edits the collection's header. If the file is absent, the
// stream yields an empty string and that test stops at its size check.
const char FONT_PATH[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

class GlyphCacheTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Configuring alone would not do: setting the colours already in force keeps the entries,
        // so counts from an earlier test would leak into this one.
        glyphcache_clear();
        glyphcache_configure(&WHITE_ON_BLACK);
    }

    // Draws on a fresh 400 x 100 surface whose user space is scaled by `scale`.
    cairo_surface_t *draw(const char *text, double x, double y, double size, int font = 0,
                          int centered = 0, double scale = 1.0)
    {
        // The caller owns the returned surface. Position and size are in user units, so size 0.3
        // at scale 96 asks for glyphs of 28.8 device pixels. The flush completes pending drawing
        // before the tests read the bytes.
        cairo_surface_t *surface = drawtest::new_surface(400, 100);
        g_autoptr(cairo_t) cr = cairo_create(surface);
        cairo_scale(cr, scale, scale);
        glyphcache_draw_text(cr, text, font, centered, x, y, size);
        cairo_surface_flush(surface);
        return surface;
    }

    // Advance or ink extents of `text` as cairo measures it at `size` device pixels.
    static cairo_text_extents_t measure(const char *text, double size, int font = 0)
    {
        // Measuring needs a context but paints nothing, so one pixel is enough. With no scale set
        // on it, the extents come out in device pixels.
        g_autoptr(cairo_surface_t) scratch = drawtest::new_surface(1, 1);
        g_autoptr(cairo_t) cr = cairo_create(scratch);
        apply_font_config(cr, font, size);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text, &extents);
        return extents;
    }
};

TEST(GlyphSpecTest, SizesWithTheSameIntegerPartHashAlikeButDiffer)
{
    // Both sizes have the integer part 28, so the two specs land on the same hash. Equality must
    // then compare the full size, or text at 28.5 would be given bitmaps rendered for 28.8.
    glyph_spec a = {42, 28.8, 0};
    glyph_spec b = {42, 28.5, 0};
    EXPECT_EQ(glyph_spec_hash(&a), glyph_spec_hash(&b));
    EXPECT_FALSE(glyph_specs_equal(&a, &b));

    glyph_spec same = a;
    EXPECT_TRUE(glyph_specs_equal(&a, &same));
    glyph_spec other_font = {42, 28.8, 1};
    glyph_spec other_index = {43, 28.8, 0};
    EXPECT_FALSE(glyph_specs_equal(&a, &other_font));
    EXPECT_FALSE(glyph_specs_equal(&a, &other_index));
    // A hash table would still work if these collided. The check shows that the font takes part in
    // the hash, so that one character in both fonts need not share a hash.
    EXPECT_NE(glyph_spec_hash(&a), glyph_spec_hash(&other_font));
}

TEST_F(GlyphCacheTest, RepeatedTextRendersNothingNew)
{
    g_autoptr(cairo_surface_t) first = draw("NEWS", 10, 50, 28.8);
    EXPECT_EQ(glyphcache_entry_count(), 4u);
    // The same letters in another order: entries belong to single glyphs, not to strings, so all
    // four are found again.
    g_autoptr(cairo_surface_t) again = draw("SWEN", 10, 50, 28.8);
    EXPECT_EQ(glyphcache_entry_count(), 4u);
    // A repeated glyph inside one string is one entry too.
    g_autoptr(cairo_surface_t) repeated = draw("NNNN", 10, 50, 28.8);
    EXPECT_EQ(glyphcache_entry_count(), 4u);
    EXPECT_GT(drawtest::inked_pixels(first), 0);
}

TEST_F(GlyphCacheTest, EachDeviceSizeAndFontHasItsOwnEntries)
{
    // 0.3 units at 96 and at 64 pixels per unit: the same call, two device sizes.
    g_autoptr(cairo_surface_t) big = draw("N", 1, 0.45, 0.3, 0, 1, 96.0);
    // 0.3 * 96 is 28.8 device pixels and 0.3 * 64 is 19.2. An entry keyed by the user-space size
    // would serve both calls with one bitmap, and the count would stay at 1.
    g_autoptr(cairo_surface_t) small = draw("N", 1, 0.45, 0.3, 0, 1, 64.0);
    EXPECT_EQ(glyphcache_entry_count(), 2u);
    g_autoptr(cairo_surface_t) big_again = draw("N", 1, 0.45, 0.3, 0, 1, 96.0);
    g_autoptr(cairo_surface_t) small_again = draw("N", 1, 0.45, 0.3, 0, 1, 64.0);
    EXPECT_EQ(glyphcache_entry_count(), 2u);
    g_autoptr(cairo_surface_t) mono = draw("N", 1, 0.45, 0.3, 1, 1, 96.0);
    EXPECT_EQ(glyphcache_entry_count(), 3u);
    EXPECT_EQ(surface_diff(big, big_again), "");
}

TEST_F(GlyphCacheTest, ColourChangeEmptiesTheCache)
{
    g_autoptr(cairo_surface_t) white = draw("N", 10, 50, 40);
    ASSERT_EQ(glyphcache_entry_count(), 1u);

    glyph_colors same = WHITE_ON_BLACK;
    glyphcache_configure(&same);
    EXPECT_EQ(glyphcache_entry_count(), 1u);

    // Any single component, compared exactly.
    for (int component = 0; component < 8; component++) {
        // Components 0 to 3 are the fill and 4 to 7 the outline, so 5 changes outline[1].
        // nextafter moves the value by the smallest possible step, and heading for 0.5 keeps both
        // 0 and 1 inside the valid range. A component of exactly 0.5 would not move at all.
        SCOPED_TRACE(component);
        glyph_colors changed = WHITE_ON_BLACK;
        double *values = component < 4 ? changed.fill : changed.outline;
        values[component % 4] = nextafter(values[component % 4], 0.5);
        glyphcache_configure(&changed);
        EXPECT_EQ(glyphcache_entry_count(), 0u);
        // Puts an entry back, so that the zero expected in the next round shows a cache being
        // emptied and not one that was empty already.
        g_autoptr(cairo_surface_t) refill = draw("N", 10, 50, 40);
        EXPECT_EQ(glyphcache_entry_count(), 1u);
    }

    // The new bitmaps carry the new colours.
    glyphcache_configure(&RED_ON_BLUE);
    g_autoptr(cairo_surface_t) red = draw("N", 10, 50, 40);
    // Neither red nor blue has any green, so a single pixel with green in it must come from a
    // bitmap kept from the white configuration. The glyph starts at x = 10 with size 40, so the
    // left 100 columns are enough to search.
    bool saw_red = false, saw_white = false;
    for (int y = 0; y < 100; y++) {
        for (int x = 0; x < 100; x++) {
            Argb p = pixel(red, x, y);
            saw_red |= p.a == 255 && p.r == 255 && p.g == 0 && p.b == 0;
            saw_white |= p.g > 0;
        }
    }
    EXPECT_TRUE(saw_red);
    EXPECT_FALSE(saw_white);
}

TEST_F(GlyphCacheTest, GlyphsAreFilledInsideAnOutline)
{
    glyphcache_configure(&RED_ON_BLUE);
    const double size = 60.0;
    cairo_text_extents_t ink = measure("I", size);
    g_autoptr(cairo_surface_t) s = draw("I", 100, 80, size);

    // Everything lies within the ink box and its 2-pixel margin, placed from the pen.
    int left = int(floor(100 + ink.x_bearing - 2)),
        right = int(ceil(100 + ink.x_bearing + ink.width + 2));
    // Rounding outwards, floor for the near edges and ceil for the far ones, counts a partly
    // covered border pixel as inside when the bearings are fractional.
    int top = int(floor(80 + ink.y_bearing - 2)),
        bottom = int(ceil(80 + ink.y_bearing + ink.height + 2));
    int inside = 0, outside = 0;
    for (int y = 0; y < 100; y++) {
        for (int x = 0; x < 400; x++) {
            bool in_box = x >= left && x < right && y >= top && y < bottom;
            (in_box ? inside : outside) += pixel(s, x, y).a != 0;
        }
    }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, 100);

    // Across the stem: a thin outline rim on each side around an opaque fill.
    int row = int(80 + ink.y_bearing + ink.height / 2);
    // One letter per pixel along a row through the middle of the glyph: '.' is transparent, 'R'
    // opaque with full red, 'b' a pixel with more blue than red, and 'r' what remains, such as a
    // blend at the edge of the fill.
    std::string kinds;
    for (int x = left; x < right; x++) {
        Argb p = pixel(s, x, row);
        kinds += p.a == 0 ? '.' : p.a == 255 && p.r == 255 ? 'R' : p.b > p.r ? 'b' : 'r';
    }
    size_t first = kinds.find_first_not_of('.'), last = kinds.find_last_not_of('.');
    ASSERT_NE(first, std::string::npos) << kinds;
    std::string run = kinds.substr(first, last - first + 1);
    EXPECT_EQ(run.front(), 'b') << run;
    EXPECT_EQ(run.back(), 'b') << run;
    // At most two outline pixels on either side. In a run of 10 the last pixel that is not 'b'
    // must have index 7 or more, leaving 8 and 9 for the rim. A run of nothing but 'b' fails here,
    // because npos is greater than 2.
    EXPECT_LE(run.find_first_not_of('b'), 2u) << run;
    EXPECT_GE(run.find_last_not_of('b'), run.size() - 3) << run;
    EXPECT_NE(run.find("RRRR"), std::string::npos) << run;
}

// The mass is the sum of the alpha values, 0 to 255 a pixel; x and y are the centre in pixel
// coordinates.
struct Ink {
    double mass, x, y;
};

// Alpha-weighted centre of everything drawn.
Ink ink_centre(cairo_surface_t *s)
{
    Ink ink = {0, 0, 0};
    for (int y = 0; y < cairo_image_surface_get_height(s); y++) {
        for (int x = 0; x < cairo_image_surface_get_width(s); x++) {
            double a = pixel(s, x, y).a;
            ink.mass += a;
            // The half puts each pixel's weight at its middle. Alpha 255 in column 3 and 85 in
            // column 4 give (255 * 3.5 + 85 * 4.5) / 340 = 3.75. On a blank surface the divisions
            // below yield NaN, which fails the EXPECT_NEAR checks of the caller.
            ink.x += a * (x + 0.5);
            ink.y += a * (y + 0.5);
        }
    }
    ink.x /= ink.mass;
    ink.y /= ink.mass;
    return ink;
}

TEST_F(GlyphCacheTest, LandsWhereCairosOwnOutlinedTextDoes)
{
    // The bitmap's glyph origin must land on the pen: compared with cairo outlining the same
    // glyphs in place, the ink has the same centre and the same amount. (Bearings may be
    // fractional, so the painted bitmap is resampled and pixels may differ a little.)
    const double size = 36.0;
    for (double pen_x : {40.0, 40.5, 41.3}) {
        SCOPED_TRACE(pen_x);
        g_autoptr(cairo_surface_t) cached = draw("Ag", pen_x, 60, size);
        g_autoptr(cairo_surface_t) direct = drawtest::new_surface(400, 100);
        {
            g_autoptr(cairo_t) cr = cairo_create(direct);
            apply_font_config(cr, 0, size);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_set_line_width(cr, 2.0);
            double x = pen_x;
            // Letter by letter, each outlined and filled before the next, as separate glyph
            // bitmaps are laid down. Outlining the whole string first would change the result
            // where neighbours overlap. The pen moves by the advance, not by the ink width.
            for (const char *letter : {"A", "g"}) {
                cairo_move_to(cr, x, 60);
                cairo_text_path(cr, letter);
                cairo_set_source_rgba(cr, 0, 0, 0, 0.8);
                cairo_stroke_preserve(cr);
                cairo_set_source_rgba(cr, 1, 1, 1, 1);
                cairo_fill(cr);
                x += measure(letter, size).x_advance;
            }
        }
        Ink a = ink_centre(cached), b = ink_centre(direct);
        EXPECT_NEAR(a.x, b.x, 0.1);
        EXPECT_NEAR(a.y, b.y, 0.1);
        // Compared as a ratio because the masses are large sums that grow with the text; 0.03
        // allows three percent more or less ink.
        EXPECT_NEAR(a.mass / b.mass, 1.0, 0.03);
    }
}

TEST_F(GlyphCacheTest, CentredTextStartsHalfTheInkWidthLeft)
{
    const double size = 28.8;
    // This is the ink width, which leaves out the blank space that an advance includes. Half of it
    // is taken off the pen by hand for the second drawing. The third, not shifted, shows that the
    // centring flag has an effect.
    double width = measure("Gate 7", size).width;
    g_autoptr(cairo_surface_t) centred = draw("Gate 7", 200.25, 50, size, 0, 1);
    g_autoptr(cairo_surface_t) shifted = draw("Gate 7", 200.25 - 0.5 * width, 50, size, 0, 0);
    g_autoptr(cairo_surface_t) plain = draw("Gate 7", 200.25, 50, size, 0, 0);
    EXPECT_EQ(surface_diff(centred, shifted), "");
    EXPECT_NE(surface_diff(centred, plain), "");
}

TEST_F(GlyphCacheTest, BlanksAdvanceThePenWithoutInk)
{
    const double size = 30.0;
    g_autoptr(cairo_surface_t) blank = draw(" ", 50, 50, size);
    EXPECT_EQ(drawtest::inked_pixels(blank), 0);
    // A space leaves no ink but still takes an entry, unlike an empty string.
    EXPECT_EQ(glyphcache_entry_count(), 1u);

    g_autoptr(cairo_surface_t) spaced = draw("I I", 50, 50, size);
    g_autoptr(cairo_surface_t) pieces = drawtest::new_surface(400, 100);
    {
        g_autoptr(cairo_t) cr = cairo_create(pieces);
        // The second letter starts one advance of "I" and one of the space to the right. As the
        // space itself is invisible, only the position of this letter can show that it moved the
        // pen.
        double second = 50 + measure("I", size).x_advance + measure(" ", size).x_advance;
        glyphcache_draw_text(cr, "I", 0, 0, 50, 50, size);
        glyphcache_draw_text(cr, "I", 0, 0, second, 50, size);
    }
    EXPECT_EQ(surface_diff(spaced, pieces), "");
}

TEST_F(GlyphCacheTest, UserSpaceIsConvertedAndContextLeftAsFound)
{
    // The expected picture, drawn without a scale: pen at (4.8, 14.4), size 19.2. Below, the same
    // text is given in units of 96 pixels.
    g_autoptr(cairo_surface_t) device = draw("PAN  7.0", 0.05 * 96, 0.15 * 96, 0.2 * 96, 1);

    g_autoptr(cairo_surface_t) scaled = drawtest::new_surface(400, 100);
    g_autoptr(cairo_t) cr = cairo_create(scaled);
    cairo_scale(cr, 96, 96);
    // An unusual colour and line width, so that a source or pen width left behind by the glyph
    // drawing would show up in the checks below.
    cairo_set_source_rgb(cr, 0.25, 0.5, 0.75);
    cairo_set_line_width(cr, 7.0);
    cairo_matrix_t before;
    cairo_get_matrix(cr, &before);
    glyphcache_draw_text(cr, "PAN  7.0", 1, 0, 0.05, 0.15, 0.2);
    glyphcache_draw_text(cr, "", 1, 0, 0.05, 0.15, 0.2);

    cairo_matrix_t after;
    cairo_get_matrix(cr, &after);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(cairo_get_line_width(cr), 7.0);
    double r, g, b, a;
    ASSERT_EQ(cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(r, 0.25);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(scaled);
    // The same device size and position: the same pixels and no second set of glyphs.
    EXPECT_EQ(surface_diff(device, scaled), "");
    EXPECT_EQ(glyphcache_entry_count(), 7u); // P A N space 7 . 0
}

TEST_F(GlyphCacheTest, FontConfigurationReusesCairosScaledFont)
{
    // A new font face per call would give a new scaled font per call, and with it a reload of
    // every glyph's metrics through FreeType on every drawing.
    for (int font : {0, 1}) {
        // Both contexts live at the same time and ask for the same font and size. Cairo hands out
        // one shared scaled font for equal face, matrices and options, so equal pointers mean that
        // the face was reused.
        g_autoptr(cairo_surface_t) scratch = drawtest::new_surface(1, 1);
        g_autoptr(cairo_t) a = cairo_create(scratch);
        g_autoptr(cairo_t) b = cairo_create(scratch);
        apply_font_config(a, font, 28.8);
        apply_font_config(b, font, 28.8);
        EXPECT_EQ(cairo_get_scaled_font(a), cairo_get_scaled_font(b));
        EXPECT_EQ(cairo_ft_font_face_get_synthesize(cairo_get_font_face(a)),
                  unsigned(CAIRO_FT_SYNTHESIZE_BOLD));
    }
}

TEST_F(GlyphCacheTest, EmptyStringDrawsNothing)
{
    g_autoptr(cairo_surface_t) s = draw("", 50, 50, 30);
    EXPECT_EQ(drawtest::inked_pixels(s), 0);
    EXPECT_EQ(glyphcache_entry_count(), 0u);
}

TEST_F(GlyphCacheTest, DirectPaintingGivesCairosBytesForWholeStrings)
{
    // The glyph cache on its own, direct against switched off, for strings at random
    // positions and sizes, also hanging over the surface's edges, on a translucent band.
    std::mt19937 random(99);
    std::uniform_real_distribution<double> across(-40.0, 420.0), down(-10.0, 120.0),
        size(8.0, 44.0);
    const char *const texts[] = {"NEWS", "PAN  7.0", "TILT -12.5", "Gate 3", "NW", "x"};
    for (int run = 0; run < 150; run++) {
        const char *text = texts[random() % G_N_ELEMENTS(texts)];
        int font = random() % 2, centered = random() % 2;
        double x = across(random), y = down(random), s = size(random);
        cairo_surface_t *results[2];
        for (int direct = 0; direct < 2; direct++) {
            glyphcache_set_direct(direct);
            results[direct] = drawtest::new_surface(400, 100);
            // Seeded from the run alone, so both passes get the same background, and the shared
            // generator that picks texts and positions is not advanced differently by either.
            std::mt19937 same(run);
            paint_background(results[direct], BAND, same);
            g_autoptr(cairo_t) cr = cairo_create(results[direct]);
            glyphcache_draw_text(cr, text, font, centered, x, y, s);
            // Slightly offset from the first, so that glyphs are also blended over text already
            // drawn and not just over the background.
            glyphcache_draw_text(cr, text, font, centered, x + 3.3, y + 1.7, s);
            cairo_surface_flush(results[direct]);
        }
        EXPECT_EQ(surface_diff(results[0], results[1]), "") << text << " at " << x << ", " << y;
        cairo_surface_destroy(results[0]);
        cairo_surface_destroy(results[1]);
    }
    EXPECT_TRUE(glyphcache_direct_active());
}

// Text that stands still, as the read-out does, is painted from glyphs sampled once for its
// place after the first drawings: still cairo's bytes, over any background.
TEST_F(GlyphCacheTest, TextStandingStillGivesCairosBytes)
{
    const char *const lines[] = {"PAN  123.4", "TILT -12.5", "FOV   60.0", "Gate 3"};
    for (int background = 0; background < 2; background++) {
        cairo_surface_t *results[2];
        for (int direct = 0; direct < 2; direct++) {
            glyphcache_set_direct(direct);
            results[direct] = drawtest::new_surface(400, 100);
            std::mt19937 same(background);
            paint_background(results[direct], background == 0 ? BAND : BUSY, same);
            g_autoptr(cairo_t) cr = cairo_create(results[direct]);
            cairo_scale(cr, 96, 96);
            for (int round = 0; round < 4; round++) {
                for (int i = 0; i < 4; i++)
                    glyphcache_draw_text(cr, lines[i], i % 2, i / 2, 0.05 + i * 0.93,
                                         0.15 + i * 0.2, 0.2 + round % 2 * 0.03);
            }
            cairo_surface_flush(results[direct]);
        }
        EXPECT_EQ(surface_diff(results[0], results[1]), "") << background;
        cairo_surface_destroy(results[0]);
        cairo_surface_destroy(results[1]);
    }
    glyphcache_set_direct(TRUE);
    EXPECT_TRUE(glyphcache_direct_active());
}

TEST_F(GlyphCacheTest, CairoPaintsWhereTheTargetIsNotAPlainImage)
{
    // Each of these would come out wrong painted directly into the surface's bytes.
    struct {
        const char *name;
        void (*prepare)(cairo_t *cr);
        cairo_format_t format;
    } const cases[] = {
        {"clipped", [](cairo_t *cr) { cairo_rectangle(cr, 0, 0, 30, 100), cairo_clip(cr); },
         CAIRO_FORMAT_ARGB32},
        {"path clip", [](cairo_t *cr) { cairo_arc(cr, 40, 50, 25, 0, 2 * M_PI), cairo_clip(cr); },
         CAIRO_FORMAT_ARGB32},
        {"operator", [](cairo_t *cr) { cairo_set_operator(cr, CAIRO_OPERATOR_XOR); },
         CAIRO_FORMAT_ARGB32},
        {"group",
         [](cairo_t *cr) {
             // The order matters: a group pushed after the clip gets a surface only as large as
             // the clip, whose first pixel is not the target's first pixel.
             cairo_rectangle(cr, 7, 9, 80, 60), cairo_clip(cr), cairo_push_group(cr);
         },
         CAIRO_FORMAT_ARGB32},
        {"offset",
         [](cairo_t *cr) { cairo_surface_set_device_offset(cairo_get_target(cr), 5.5, 2); },
         CAIRO_FORMAT_ARGB32},
        {"device scale",
         [](cairo_t *cr) { cairo_surface_set_device_scale(cairo_get_target(cr), 2, 2); },
         CAIRO_FORMAT_ARGB32},
        {"no alpha", [](cairo_t *) {}, CAIRO_FORMAT_RGB24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cairo_surface_t *results[2];
        for (int direct = 0; direct < 2; direct++) {
            glyphcache_set_direct(direct);
            results[direct] = cairo_image_surface_create(c.format, 200, 100);
            g_autoptr(cairo_t) cr = cairo_create(results[direct]);
            // Painted before the case's own setup, so the clip, operator or offset affects the
            // text alone, and the text meets a translucent background.
            cairo_set_source_rgba(cr, 0.1, 0.6, 0.3, 0.6);
            cairo_paint(cr);
            c.prepare(cr);
            glyphcache_draw_text(cr, "NEWS", 0, 0, 10.3, 60.6, 40);
            // True where the setup pushed a group. The text is then still in the group's surface
            // and has to be popped and painted back, or the comparison would see only the
            // background.
            if (cairo_get_group_target(cr) != cairo_get_target(cr)) {
                cairo_pop_group_to_source(cr);
                cairo_paint(cr);
            }
            cairo_surface_flush(results[direct]);
        }
        EXPECT_EQ(surface_diff(results[0], results[1]), "");
        EXPECT_GT(drawtest::inked_pixels(results[1]), 0);
        cairo_surface_destroy(results[0]);
        cairo_surface_destroy(results[1]);
    }
    glyphcache_set_direct(TRUE);
}

using GlyphCacheDeathTest = GlyphCacheTest;

TEST_F(GlyphCacheDeathTest, MissingFontFileIsFatal)
{
    // The statement runs in a child process, so tearing down the cache and aborting there leaves
    // the parent's fonts loaded for the tests that follow. Error 1 is FreeType's code for a
    // resource it cannot open.
    EXPECT_EXIT(
        {
            glyphcache_exit();
            glyphcache_init_from("/nonexistent/fonts.ttc");
        },
        ::testing::KilledBySignal(SIGABRT),
        "^glyphcache_init: Failed to load MicroHei font face \\(/nonexistent/fonts\\.ttc\\), "
        "error 1\n");
}

TEST_F(GlyphCacheDeathTest, MissingMonoFaceIsFatal)
{
    // The collection with its face count cut to one: face 0 loads, face 1 does not.
    std::ifstream in(FONT_PATH, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 12u);
    ASSERT_EQ(bytes.substr(0, 4), "ttcf");
    // A collection starts with the tag "ttcf", four bytes of version and then the face count as a
    // big-endian 32-bit number at offset 8. Writing 0, 0, 0, 1 leaves one face; the rest of the
    // file stays untouched, so the offset of face 0 still holds.
    bytes[8] = bytes[9] = bytes[10] = 0;
    bytes[11] = 1;
    vbtest::TempDir dir;
    std::string path = dir.file("one-face.ttc");
    vbtest::write_file(path, bytes);

    EXPECT_EXIT(
        {
            glyphcache_exit();
            glyphcache_init_from(path.c_str());
        },
        ::testing::KilledBySignal(SIGABRT),
        "^glyphcache_init: Failed to load MicroHei Mono font face \\(" + path +
            "\\), error [0-9]+\n");
}

} // namespace
