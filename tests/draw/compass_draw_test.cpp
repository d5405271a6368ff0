/*
 * Draws the compass strip for chosen records and checks the result pixel by pixel. Most tests fill
 * a Record, render it with draw_strip and then either sample points given in strip units or
 * compare a region with a surface holding only the expected labels. The strip is 20 units wide
 * with the heading at x 10, and compass_view_init followed by deg_to_unit tells where a bearing
 * belongs. The label tests and the stamp test rely on drawing state shared across calls, so they
 * set colours or switch stamps before they draw.
 */
#include "drawtest.h"
#include "draw/stamps.h"

#include <math.h>
#include <stdlib.h>

#include <ostream>
#include <utility>
#include <vector>

using drawtest::Argb;
using drawtest::draw_strip;
using drawtest::inked_pixels;
using drawtest::pixel_at_units;
using drawtest::Record;
using drawtest::region_diff;
using drawtest::surface_diff;

namespace
{

// Linear projection with the start span: 20/190 units per degree.
const double DEG = 20.0 / 190.0;
// The strip reaches 95 degrees to either side of the heading, so a letter 90 degrees away is still
// on it, about half a unit from the end.
const double EAST_X = 10 + 90 * DEG; // about 19.47
const double WEST_X = 10 - 90 * DEG; // about 0.53

// Rows of the label line, clear of the ruler: the tallest ticks' outline reaches up to
// y 0.59 = 56.6 px at 1920.
const int LABEL_ROWS = 56;

// Must match the colours the strip gives its labels for a fresh Record, or each comparison with
// draw_labels fails.
const glyph_colors START_COLORS = {{1.0, 1.0, 1.0, 1.0}, {0.0, 0.0, 0.0, 0.8}};

// One expected piece of text; x is its centre in strip units, after any mirroring. The default
// size is that of cardinal letters and tags.
struct Label {
    const char *text;
    double x;
    double size = 0.3;
};

// What the label line must look like: exactly these labels, centred at x on the baseline.
cairo_surface_t *draw_labels(const std::vector<Label> &labels)
{
    // 1920 pixels for 20 units makes 96 pixels a unit, so the surface is exactly one unit high and
    // the scale below lets labels be placed in strip units.
    cairo_surface_t *surface = drawtest::new_surface(1920, 96);
    g_autoptr(cairo_t) cr = cairo_create(surface);
    cairo_scale(cr, 96, 96);
    // The glyph cache keeps its colours between calls, so they are set before any text is drawn.
    glyphcache_configure(&START_COLORS);
    for (const Label &label : labels)
        glyphcache_draw_text(cr, label.text, 0, 1, label.x, 0.45, label.size);
    // Cairo may hold back drawing; flushing makes the pixels complete before a test reads them
    // directly. The caller owns the returned surface.
    cairo_surface_flush(surface);
    return surface;
}

// Tells bare band from anything drawn over it or from empty canvas: 0.6 * 255 = 153 for alpha, red
// and green, and 0.4 * 0.6 * 255 = 61.2 for blue, which may round either way.
bool is_band(Argb p)
{
    // (1, 1, 0.4) at 60 % over nothing, premultiplied.
    return p.a == 153 && p.r == 153 && p.g == 153 && abs(p.b - 61) <= 1;
}

TEST(CompassDrawTest, DisabledLeavesTheSurfaceTransparent)
{
    Record r;
    // Everything else is set up so that there would be a band, letters, a tag and the readout to
    // draw; this flag alone must keep them all off.
    r.rec.enabled = false;
    r.rec.north_valid = true;
    r.rec.show_info = true;
    r.rec.fov = 60;
    r.add_tag("Gate", 10);
    g_autoptr(cairo_surface_t) s = draw_strip(r);
    EXPECT_EQ(inked_pixels(s), 0);
}

// One bearing and the x it must get. With projection 0 the span is fixed at 190 degrees and fov
// plays no part; with projection 1 the strip spans exactly fov.
struct DegCase {
    const char *name;
    int projection;
    double fov;
    double pan;
    bool mirrored;
    double bearing;
    double expected; // NAN: not on the strip
};

// Found by GoogleTest through argument-dependent lookup, so a failure prints the case's name
// instead of the struct's raw bytes. It has to stay in the same namespace as the type.
void PrintTo(const DegCase &c, std::ostream *os)
{
    *os << c.name;
}

class DegToUnitTest : public ::testing::TestWithParam<DegCase>
{
};

TEST_P(DegToUnitTest, PlacesBearings)
{
    const DegCase &c = GetParam();
    Record r;
    r.rec.projection = c.projection;
    r.rec.fov = c.fov;
    r.rec.pan = c.pan;
    stream_orientation orientation = {0, c.mirrored};
    strip_view view;
    // The view must be set up from the record and the orientation first; deg_to_unit reads only
    // the view.
    compass_view_init(&r.rec, &orientation, &view);
    double x = deg_to_unit(&view, c.bearing);
    // NAN compares unequal to everything, itself included, so a bearing off the strip needs its
    // own check.
    if (isnan(c.expected)) {
        EXPECT_TRUE(isnan(x)) << x;
    } else {
        EXPECT_NEAR(x, c.expected, 1e-9);
    }
}

// The ends of the span are inclusive: 95 * 20 / 190 = 10 puts a bearing of 95 at x 20, while
// 95.001 has no place. In perspective the offset goes by tangents: 15 degrees with a 60-degree
// view gives 0.268 / 0.577 * 10 = 4.64, so x 14.64, where a linear scale would give 15. A field of
// view of 0 leaves no scale at all and must give NAN, not a division by zero passed on.
INSTANTIATE_TEST_SUITE_P(
    Cases, DegToUnitTest,
    ::testing::Values(DegCase{"East", 0, 0, 0, false, 90, 10 + 90 * 20.0 / 190},
                      DegCase{"West", 0, 0, 0, false, 270, 10 - 90 * 20.0 / 190},
                      DegCase{"HalfSpanRight", 0, 0, 0, false, 95, 20},
                      DegCase{"HalfSpanLeft", 0, 0, 0, false, 265, 0},
                      DegCase{"BeyondHalfSpan", 0, 0, 0, false, 95.001, NAN},
                      DegCase{"Behind", 0, 0, 0, false, 180, NAN},
                      DegCase{"WrapsPastNorth", 0, 0, 350, false, 5, 10 + 15 * 20.0 / 190},
                      DegCase{"WrapsBackPastNorth", 0, 0, 5, false, 350, 10 - 15 * 20.0 / 190},
                      DegCase{"MirroredEast", 0, 0, 0, true, 90, 10 - 90 * 20.0 / 190},
                      DegCase{"NegativePanNormalised", 0, 0, -10, false, 0, 10 + 10 * 20.0 / 190},
                      DegCase{"PerspectiveEdge", 1, 60, 0, false, 30, 20},
                      DegCase{"PerspectiveOtherEdge", 1, 60, 0, false, 330, 0},
                      DegCase{"PerspectiveInside", 1, 60, 0, false, 15,
                              10 + tan(15 * M_PI / 180) / tan(30 * M_PI / 180) * 10},
                      DegCase{"PerspectiveOutside", 1, 60, 0, false, 31, NAN},
                      DegCase{"PerspectiveMirrored", 1, 60, 0, true, 15,
                              10 - tan(15 * M_PI / 180) / tan(30 * M_PI / 180) * 10},
                      DegCase{"PerspectiveZeroFov", 1, 0, 0, false, 0, NAN}),
    [](const auto &info) { return std::string(info.param.name); });

// A view whose ticks are checked all along the strip. The cases leave north unset, so tick
// bearings count from pan 0.
struct TickCase {
    const char *name;
    int projection;
    double fov;
    double pan;
    bool mirrored;
};

void PrintTo(const TickCase &c, std::ostream *os)
{
    *os << c.name;
}

class TicksTest : public ::testing::TestWithParam<TickCase>
{
};

// Every tick the view places is an opaque column from its top (by its angle) down to the
// ruler's bottom, and the ruler is empty halfway between ticks.
TEST_P(TicksTest, TicksStandWhereTheViewPlacesThem)
{
    const TickCase &c = GetParam();
    Record r;
    r.rec.projection = c.projection;
    r.rec.fov = c.fov;
    r.rec.pan = c.pan;
    stream_orientation orientation = {0, c.mirrored};
    g_autoptr(cairo_surface_t) s = draw_strip(r, orientation);
    strip_view view;
    compass_view_init(&r.rec, &orientation, &view);

    // Clear of the needle (and of the zero-width band's edge lines on it) and the canvas edges.
    auto checkable = [](double x) {
        // A bearing off the strip gives NAN and is rejected first. The limits keep the sampled
        // points on the canvas and 0.4 units away from the needle at 10.
        return !isnan(x) && x > 0.05 && x < 19.9 && fabs(x - 10) > 0.4;
    };
    int checked = 0;
    for (int a = 0; a < 360; a += 5) {
        SCOPED_TRACE(a);
        double x = deg_to_unit(&view, a);
        if (checkable(x)) {
            // The order of the tests matters, since a multiple of 90 is also one of 15. So 90 gets
            // a top of 0.6, 45 gets 0.7 and 50 gets 0.85; a smaller y is a taller tick.
            double top = a % 90 == 0 ? 0.6 : a % 15 == 0 ? 0.7 : 0.85;
            double middle = x + 0.02;
            Argb bottom = pixel_at_units(s, middle, 0.99);
            EXPECT_GE(bottom.a, 240);
            EXPECT_GE(bottom.r, 200);
            EXPECT_GE(pixel_at_units(s, middle, top + 0.05).a, 200);
            // 0.03 units is about 3 pixels, enough to clear the soft edge of the tick's top.
            EXPECT_EQ(pixel_at_units(s, middle, top - 0.03).a, 0);
            checked++;
        }
        // Ticks stand every 5 degrees, so 2.5 further on is the middle of a gap. These cases have
        // either no field of view or a perspective strip, so no band fills it.
        double between = deg_to_unit(&view, a + 2.5);
        if (checkable(between)) {
            EXPECT_EQ(pixel_at_units(s, between, 0.95).a, 0);
        }
    }
    // Guards against a loop that skips everything. The perspective case at 60 degrees is the
    // tightest: 5 to 25 degrees on both sides makes exactly 10 ticks, as 0 is under the needle and
    // 30 falls on the canvas ends.
    EXPECT_GE(checked, 10);
}

// The heading of 123.4 puts ticks between whole pixels, and the wide perspective case also crosses
// mirroring with a pan other than 0.
INSTANTIATE_TEST_SUITE_P(Cases, TicksTest,
                         ::testing::Values(TickCase{"Linear", 0, 0, 0, false},
                                           TickCase{"LinearOddHeading", 0, 0, 123.4, false},
                                           TickCase{"LinearMirrored", 0, 0, 123.4, true},
                                           TickCase{"Perspective", 1, 60, 0, false},
                                           TickCase{"PerspectiveWide", 1, 120, 200, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CompassDrawTest, BandFillsTheFieldOfViewWithEdgeLines)
{
    Record r;
    r.rec.fov = 60;
    g_autoptr(cairo_surface_t) s = draw_strip(r);

    // Inside, off the ticks, over the whole ruler height and down to the canvas edge.
    for (double bearing : {-22.5, 12.5, 27.5}) {
        // All three bearings lie halfway between two 5-degree ticks, where nothing but the band
        // can leave ink.
        SCOPED_TRACE(bearing);
        for (double y : {0.62, 0.8, 0.99})
            EXPECT_TRUE(is_band(pixel_at_units(s, 10 + bearing * DEG, y)));
        EXPECT_EQ(pixel_at_units(s, 10 + bearing * DEG, 0.58).a, 0);
    }
    // Outside.
    EXPECT_EQ(pixel_at_units(s, 10 + 32.5 * DEG, 0.8).a, 0);
    // 32.5 is between the ticks at 30 and 35 and 2.5 degrees outside the band, far enough to miss
    // the edge lines too.
    EXPECT_EQ(pixel_at_units(s, 10 - 32.5 * DEG, 0.8).a, 0);

    // Edge lines at +-30 degrees, 0.1 units wide, seen just inside the band and above the
    // 30-degree ticks' tops (0.7): edge colour over band colour.
    for (double x : {10 + 30 * DEG - 0.02, 10 - 30 * DEG + 0.02}) {
        Argb p = pixel_at_units(s, x, 0.65);
        // 60 % over the band's 60 % leaves 0.6 + 0.4 * 0.6 = 0.84, and 0.84 * 255 is 214. Red
        // staying at 153 while alpha rises shows that the line is darker than the band.
        EXPECT_EQ(p.a, 214);
        EXPECT_EQ(p.r, 153);
        EXPECT_NEAR(p.b, 61, 1);
    }
}

// The band's edges lie 125 degrees from the heading, past the 95 the strip shows, so they have no
// x of their own. The band must then be taken to the canvas ends instead of being dropped.
TEST(CompassDrawTest, BandWiderThanTheStripRunsToBothEnds)
{
    for (bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored);
        Record r;
        r.rec.fov = 250;
        g_autoptr(cairo_surface_t) s = draw_strip(r, {0, mirrored});
        // x 0.3 is about 92 degrees from the heading, between the ticks at 90 and 95, so bare band
        // is expected here as well as at 19.7.
        EXPECT_TRUE(is_band(pixel_at_units(s, 0.3, 0.8)));
        EXPECT_TRUE(is_band(pixel_at_units(s, 19.7, 0.8)));
        // The edges are out of sight, so no edge line is drawn at the canvas ends.
        EXPECT_TRUE(is_band(pixel_at_units(s, 0.01, 0.65)));
        // At y 0.65 the sample is above the 95-degree tick on the canvas end, whose top is 0.85;
        // only an edge line could spoil the band colour here.
        EXPECT_TRUE(is_band(pixel_at_units(s, 19.99, 0.65)));
    }
}

TEST(CompassDrawTest, NeedleIsAHollowChevronOverTheBand)
{
    Record r;
    r.rec.fov = 10;
    r.rec.pan = 2.5; // no tick under the needle
    g_autoptr(cairo_surface_t) s = draw_strip(r);
    Argb apex = pixel_at_units(s, 10, 0.62);
    EXPECT_GE(apex.a, 240);
    // The band's red is 153, so 200 or more can only come from the needle itself.
    EXPECT_GE(apex.r, 200);
    Argb arm = pixel_at_units(s, 9.9, 0.73); // on the left arm, 0.04 thick
    // The band alone has an alpha of 153; 200 or more shows that the arm covers it.
    EXPECT_GE(arm.a, 200);
    EXPECT_TRUE(is_band(pixel_at_units(s, 10, 0.78))); // inside the chevron
    EXPECT_EQ(pixel_at_units(s, 10, 0.55).a, 0);       // above the apex
}

// With no field of view a perspective strip has no place for any bearing, so ticks, letters and
// the tag drop out. The needle marks the heading itself and needs no bearing.
TEST(CompassDrawTest, PerspectiveWithoutFieldOfViewDrawsOnlyTheNeedle)
{
    Record r;
    r.rec.projection = 1;
    r.rec.fov = 0;
    r.rec.north_valid = true;
    r.add_tag("Gate", 0);
    g_autoptr(cairo_surface_t) s = draw_strip(r);
    // The window takes the full height between x 9.7 and 10.3. If the whole surface holds no more
    // ink than this window, nothing was drawn beside the needle.
    int needle = inked_pixels(s, int(9.7 * 96), 0, int(10.3 * 96), 96);
    EXPECT_GT(needle, 0);
    EXPECT_EQ(inked_pixels(s), needle);
}

TEST(CompassDrawTest, PerspectiveDrawsNoBand)
{
    Record r;
    r.rec.projection = 1;
    r.rec.fov = 60;
    g_autoptr(cairo_surface_t) s = draw_strip(r);
    strip_view view;
    stream_orientation plain = {0, false};
    compass_view_init(&r.rec, &plain, &view);
    // 12.5 and -22.5 are between ticks and inside the field of view, so any ink there would be a
    // band.
    EXPECT_EQ(pixel_at_units(s, deg_to_unit(&view, 12.5), 0.8).a, 0);
    EXPECT_EQ(pixel_at_units(s, deg_to_unit(&view, -22.5), 0.8).a, 0);
}

// A scene and the complete label line it must give. Both pan and the tags' values are head pans,
// and north is the pan at which the head faces north, so pan 30 with north 30 is heading 0.
struct LabelCase {
    const char *name;
    double pan;
    bool north_valid;
    double north;
    stream_orientation orientation;
    bool show_cardinals;
    bool show_tags;
    std::vector<std::pair<const char *, double>> tags; // name, pan
    std::vector<const char *> hidden;
    std::vector<Label> expected;
    // Last and with a default, so the cases that do not use these letters can leave it out.
    bool intercardinals = false;
};

void PrintTo(const LabelCase &c, std::ostream *os)
{
    *os << c.name;
}

class LabelsTest : public ::testing::TestWithParam<LabelCase>
{
};

// The label line holds exactly the expected letters and tags at their places, nothing else.
TEST_P(LabelsTest, LabelLineHoldsExactlyTheExpectedLabels)
{
    const LabelCase &c = GetParam();
    Record r;
    r.rec.pan = c.pan;
    r.rec.north_valid = c.north_valid;
    r.rec.north = c.north;
    r.rec.show_cardinals = c.show_cardinals;
    r.rec.show_tags = c.show_tags;
    r.rec.show_intercardinals = c.intercardinals;
    for (const auto &tag : c.tags)
        r.add_tag(tag.first, tag.second);
    for (const char *name : c.hidden)
        r.hide_tag(name);

    g_autoptr(cairo_surface_t) strip = draw_strip(r, c.orientation);
    // The reference is drawn after the strip, with its own colours set again, so nothing the strip
    // left in the glyph cache can reach it.
    g_autoptr(cairo_surface_t) expected = draw_labels(c.expected);
    // Compares the whole width, so a label too many fails just as a missing or displaced one does.
    EXPECT_EQ(region_diff(strip, expected, 0, 0, 1920, LABEL_ROWS), "");
    if (!c.expected.empty()) {
        // Two blank surfaces would also compare equal; this makes sure that labels were really
        // drawn.
        EXPECT_GT(inked_pixels(strip, 0, 0, 1920, LABEL_ROWS), 0);
    }
}

// A rotated picture reads the other way round just as a mirrored one does, and both together
// cancel. The cases therefore expect ROTATED to act as MIRRORED and ROTATED_MIRRORED as PLAIN.
const stream_orientation PLAIN = {0, false};
const stream_orientation MIRRORED = {0, true};
const stream_orientation ROTATED = {1, false};
const stream_orientation ROTATED_MIRRORED = {1, true};

// In a mirrored picture the positions flip and E and W also trade names. At heading 90 bearing 90
// stays in the middle but reads W, bearing 0 moves from left to right and keeps N, and bearing 180
// moves left as S: south, west, north from left to right, as when facing west. At heading 0 both
// changes cancel, so that case alone could not tell them from none.
INSTANTIATE_TEST_SUITE_P(
    Cardinals, LabelsTest,
    ::testing::Values(LabelCase{"Heading0",
                                0,
                                true,
                                0,
                                PLAIN,
                                true,
                                true,
                                {},
                                {},
                                {{"N", 10}, {"E", EAST_X}, {"W", WEST_X}}},
                      LabelCase{"NorthOffset",
                                30,
                                true,
                                30,
                                PLAIN,
                                true,
                                true,
                                {},
                                {},
                                {{"N", 10}, {"E", EAST_X}, {"W", WEST_X}}},
                      LabelCase{"MirroredKeepsEastRight",
                                0,
                                true,
                                0,
                                MIRRORED,
                                true,
                                true,
                                {},
                                {},
                                {{"N", 10}, {"E", EAST_X}, {"W", WEST_X}}},
                      LabelCase{"Heading90",
                                90,
                                true,
                                0,
                                PLAIN,
                                true,
                                true,
                                {},
                                {},
                                {{"N", WEST_X}, {"E", 10}, {"S", EAST_X}}},
                      LabelCase{"MirroredHeading90",
                                90,
                                true,
                                0,
                                MIRRORED,
                                true,
                                true,
                                {},
                                {},
                                {{"N", EAST_X}, {"S", WEST_X}, {"W", 10}}},
                      LabelCase{"RotatedHeading90",
                                90,
                                true,
                                0,
                                ROTATED,
                                true,
                                true,
                                {},
                                {},
                                {{"N", EAST_X}, {"S", WEST_X}, {"W", 10}}},
                      LabelCase{"RotatedMirroredHeading90",
                                90,
                                true,
                                0,
                                ROTATED_MIRRORED,
                                true,
                                true,
                                {},
                                {},
                                {{"N", WEST_X}, {"E", 10}, {"S", EAST_X}}},
                      LabelCase{"NorthUnknown", 0, false, 0, PLAIN, true, true, {}, {}, {}},
                      LabelCase{"CardinalsOff", 0, true, 0, PLAIN, false, true, {}, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Tags move with mirroring but keep their names. A tag sits at the difference of its pan and the
// head's, whether north is known or not: -30 seen from -10 is 20 degrees to the left, x about 7.9.
// Hiding works by name and so takes out all tags that share it, and a name that is not valid UTF-8
// is skipped without stopping the ones after it.
INSTANTIATE_TEST_SUITE_P(
    Tags, LabelsTest,
    ::testing::Values(
        LabelCase{"AtItsBearing",
                  0,
                  false,
                  0,
                  PLAIN,
                  false,
                  true,
                  {{"Gate", 90}},
                  {},
                  {{"Gate", EAST_X}}},
        LabelCase{
            "Mirrored", 0, false, 0, MIRRORED, false, true, {{"Gate", 90}}, {}, {{"Gate", WEST_X}}},
        LabelCase{"RelativeToNorth",
                  30,
                  true,
                  30,
                  PLAIN,
                  false,
                  true,
                  {{"Gate", 120}},
                  {},
                  {{"Gate", EAST_X}}},
        LabelCase{"RawPanWithoutNorth",
                  -10,
                  false,
                  0,
                  PLAIN,
                  false,
                  true,
                  {{"Gate", -30}},
                  {},
                  {{"Gate", 10 - 20 * DEG}}},
        LabelCase{"OutOfSight", 0, false, 0, PLAIN, false, true, {{"Gate", 180}}, {}, {}},
        LabelCase{"HiddenOnly",
                  0,
                  false,
                  0,
                  PLAIN,
                  false,
                  true,
                  {{"Gate", 45}, {"Dock", -45}},
                  {"Gate"},
                  {{"Dock", 10 - 45 * DEG}}},
        LabelCase{"OneOverrideHidesBothNamesakes",
                  0,
                  false,
                  0,
                  PLAIN,
                  false,
                  true,
                  {{"Gate", 45}, {"Gate", -45}},
                  {"Gate"},
                  {}},
        LabelCase{"InvalidUtf8NameIsLeftOut",
                  0,
                  false,
                  0,
                  PLAIN,
                  false,
                  true,
                  {{"\xff\xfe", 20}, {"Gate", 45}},
                  {},
                  {{"Gate", 10 + 45 * DEG}}},
        LabelCase{"TagsOff", 0, false, 0, PLAIN, false, false, {{"Gate", 45}}, {}, {}},
        LabelCase{"WithLetters",
                  0,
                  true,
                  0,
                  PLAIN,
                  true,
                  true,
                  {{"Gate", 45}},
                  {},
                  {{"N", 10}, {"E", EAST_X}, {"W", WEST_X}, {"Gate", 10 + 45 * DEG}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The intercardinal letters are smaller than the cardinal ones.
Label small(const char *text, double x)
{
    // Replaces the default 0.3; a letter drawn at the wrong size fails the pixel comparison even
    // when its place is right.
    return {text, x, 0.22};
}

// These letters depend on north but not on the cardinal letters. In the case without cardinals,
// pan 200 with north 20 is heading 180, so SE at 135 is 45 degrees to the left and SW at 225 as
// far to the right. The other two are 135 degrees away and out of sight.
INSTANTIATE_TEST_SUITE_P(
    Intercardinals, LabelsTest,
    ::testing::Values(LabelCase{"Heading0",
                                0,
                                true,
                                0,
                                PLAIN,
                                true,
                                true,
                                {},
                                {},
                                {{"N", 10},
                                 {"E", EAST_X},
                                 {"W", WEST_X},
                                 small("NE", 10 + 45 * DEG),
                                 small("NW", 10 - 45 * DEG)},
                                true},
                      LabelCase{"Heading90",
                                90,
                                true,
                                0,
                                PLAIN,
                                true,
                                true,
                                {},
                                {},
                                {{"N", WEST_X},
                                 {"E", 10},
                                 {"S", EAST_X},
                                 small("NE", 10 - 45 * DEG),
                                 small("SE", 10 + 45 * DEG)},
                                true},
                      // East and west trade places as they do for E and W.
                      LabelCase{"MirroredHeading90",
                                90,
                                true,
                                0,
                                MIRRORED,
                                true,
                                true,
                                {},
                                {},
                                {{"N", EAST_X},
                                 {"S", WEST_X},
                                 {"W", 10},
                                 small("SW", 10 - 45 * DEG),
                                 small("NW", 10 + 45 * DEG)},
                                true},
                      LabelCase{"WithoutCardinals",
                                200,
                                true,
                                20,
                                PLAIN,
                                false,
                                true,
                                {},
                                {},
                                {small("SE", 10 - 45 * DEG), small("SW", 10 + 45 * DEG)},
                                true},
                      LabelCase{"NorthUnknown", 0, false, 0, PLAIN, true, true, {}, {}, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Compares whole surfaces, so the two equivalences must hold for ticks, band, letters and tag
// together. Pan 77 and north 12 give heading 65, which has no symmetry that could hide a wrong
// flip.
TEST(CompassDrawTest, RotatedAndMirroredIsDrawnUnmirrored)
{
    Record r;
    r.rec.pan = 77;
    r.rec.fov = 40;
    r.rec.north_valid = true;
    r.rec.north = 12;
    r.add_tag("Gate", 100);
    g_autoptr(cairo_surface_t) plain = draw_strip(r, PLAIN);
    g_autoptr(cairo_surface_t) both = draw_strip(r, ROTATED_MIRRORED);
    g_autoptr(cairo_surface_t) mirrored = draw_strip(r, MIRRORED);
    g_autoptr(cairo_surface_t) rotated = draw_strip(r, ROTATED);
    EXPECT_EQ(surface_diff(plain, both), "");
    EXPECT_EQ(surface_diff(mirrored, rotated), "");
    // Without this the test would also pass if the orientation were ignored altogether.
    EXPECT_NE(surface_diff(plain, mirrored), "");
}

TEST(CompassDrawTest, ReadoutShowsTheValuesInTheClearedCorner)
{
    Record r;
    r.rec.show_info = true;
    r.rec.fov = 45.3;
    r.rec.tilt = -10;
    r.rec.pan = 7;
    // A tag whose name reaches into the corner: the part inside it is wiped.
    r.add_tag("Gatehouse", 7 - 88);
    // The tag is 88 degrees to the left, centred at 10 - 88 * 20 / 190, about x 0.74. That is
    // inside the 1.2-unit corner, with the end of the name reaching out of it.
    g_autoptr(cairo_surface_t) s = draw_strip(r);

    g_autoptr(cairo_surface_t) expected = drawtest::new_surface(1920, 96);
    {
        g_autoptr(cairo_t) cr = cairo_create(expected);
        cairo_scale(cr, 96, 96);
        glyphcache_configure(&START_COLORS);
        glyphcache_draw_text(cr, "FOV   45.3", 1, 0, 0.05, 0.55, 0.2);
        // A tilt of -10 is shown as 350.0, brought into 0 to 360. The three lines are padded to
        // ten characters each.
        glyphcache_draw_text(cr, "TILT 350.0", 1, 0, 0.05, 0.35, 0.2);
        glyphcache_draw_text(cr, "PAN    7.0", 1, 0, 0.05, 0.15, 0.2);
    }
    // The inner block has released the drawing context by now, so the flush covers all three
    // lines.
    cairo_surface_flush(expected);
    // The corner is 1.2 x 0.58 units: 115 x 55 whole pixels at 1920.
    EXPECT_EQ(region_diff(s, expected, 0, 0, 115, 55), "");
    // Shows that the corner holds text and that the comparison was not between two blank areas.
    EXPECT_GT(inked_pixels(s, 0, 0, 115, 55), 0);
    // The tag goes on beyond the corner.
    EXPECT_GT(inked_pixels(s, 116, 0, 300, 55), 0);
}

struct DimsCase {
    int width;
    int height;
};

TEST(CompassDrawTest, CanvasIsOneUnitHighInWholeBlocksOf16)
{
    // The height is a twentieth of the width, rounded up to a multiple of 16: 1920 / 20 = 96 fits
    // as it is, 1024 / 20 = 51.2 becomes 64, and 321 / 20 = 16.05 already becomes 32. Width 0
    // gives height 0.
    const DimsCase cases[] = {{1920, 96},  {1280, 64}, {800, 48}, {1024, 64},
                              {3840, 192}, {320, 16},  {321, 32}, {0, 0}};
    for (const DimsCase &c : cases) {
        // Starting from -1 shows that both outputs are written, also for width 0.
        int w = -1, h = -1;
        compass_select_canvas_dims(c.width, 1080, &w, &h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height) << "width " << c.width;
    }
}

TEST(CompassDrawTest, StripScalesWithTheSurfaceWidth)
{
    // The same state on 800 and 1920 pixels: the needle apex sits at the centre of both.
    Record r;
    // Halfway between two ticks, so the samples at the centre meet the needle and no tick.
    r.rec.pan = 2.5;
    for (int width : {800, 1920, 3840}) {
        SCOPED_TRACE(width);
        int w = 0, h = 0;
        // At 800 pixels a unit is 40 pixels while the canvas is 48 high, so drawing scaled by the
        // height would put the apex elsewhere.
        compass_select_canvas_dims(width, 0, &w, &h);
        g_autoptr(cairo_surface_t) s = draw_strip(r, PLAIN, w, h);
        EXPECT_GE(pixel_at_units(s, 10, 0.62).a, 200);
        EXPECT_EQ(pixel_at_units(s, 10, 0.5).a, 0);
    }
}

} // namespace

// Ticks and the band replayed from stamps leave exactly the bytes that drawing them leaves:
// over a sweep of sub-pixel offsets, every width, both mirrorings and projections, and colours that
// take different compositing paths (translucent and opaque). The stamps stay warm across the
// drawings, so most ticks of the later ones are copies. VISTABAR_STAMP_ROUNDS raises the number
// of headings for a longer run by hand.
TEST(CompassDrawTest, TickStampsLeaveTheSamePixelsAsDrawing)
{
    const char *rounds_env = getenv("VISTABAR_STAMP_ROUNDS");
    // Text that is not a number gives 0 rounds; nothing is then compared, and the replay count at
    // the end fails instead of passing an empty run.
    const int rounds = rounds_env ? atoi(rounds_env) : 24;
    struct Colors {
        double fill[4], outline[4];
    };
    const Colors colors[] = {
        {{1.0, 1.0, 1.0, 1.0}, {0.0, 0.0, 0.0, 0.8}},
        {{1.0, 0.2, 0.1, 1.0}, {0.0, 0.0, 1.0, 1.0}},
        {{0.3, 0.9, 0.5, 0.45}, {0.9, 0.9, 0.1, 0.3}},
    };
    const int widths[] = {1920, 1280, 1000, 800};
    // A fixed seed repeats the same headings on each run, so a failure can be reproduced.
    GRand *rand = g_rand_new_with_seed(20261215);
    stamp_clear();
    // The counters run on through the whole process, so only their increase from here is judged.
    const stamp_stats before = stamp_get_stats();
    int compared = 0;
    for (const Colors &c : colors) {
        for (int width : widths) {
            for (int projection : {0, 1}) {
                for (stream_orientation o : {PLAIN, MIRRORED}) {
                    Record r;
                    memcpy(r.rec.fill_color, c.fill, sizeof c.fill);
                    memcpy(r.rec.outline_color, c.outline, sizeof c.outline);
                    r.rec.projection = projection;
                    // Labels are left out, which keeps the comparison to the parts that stamps can
                    // affect and the needle.
                    r.rec.show_tags = false;
                    r.rec.show_cardinals = false;
                    int w = 0, h = 0;
                    compass_select_canvas_dims(width, 0, &w, &h);
                    for (int i = 0; i < rounds; i++) {
                        r.rec.pan = g_rand_double_range(rand, -180.0, 180.0);
                        // Mostly one field of view, as while the head pans; now and then
                        // another, up to wider than the strip.
                        r.rec.fov = i % 4 == 3 ? g_rand_double_range(rand, 2.0, 200.0) : 47.0;
                        // The switch outlasts a drawing, so it is set before each one. The plain
                        // drawing comes first as the reference, and the second leaves stamps
                        // enabled for the next round and for what runs after this test.
                        stamp_set_enabled(false);
                        g_autoptr(cairo_surface_t) drawn = draw_strip(r, o, w, h);
                        stamp_set_enabled(true);
                        g_autoptr(cairo_surface_t) stamped = draw_strip(r, o, w, h);
                        // Stops at the first difference, as later rounds would mostly repeat it;
                        // the message holds what is needed to draw that case again.
                        ASSERT_EQ(surface_diff(stamped, drawn), "")
                            << "width " << w << " projection " << projection << " mirrored "
                            << o.mirrored << " pan " << r.rec.pan;
                        compared++;
                    }
                }
            }
        }
    }
    g_rand_free(rand);
    const stamp_stats after = stamp_get_stats();
    // Equal pixels prove nothing if stamps were never used. The default run makes 3 * 4 * 2 * 2 *
    // 24 = 1152 comparisons, so more than 5760 replays are required, over five for each stamped
    // strip on average.
    EXPECT_GT(after.replayed - before.replayed, (uint64_t)compared * 5)
        << "ticks were drawn, not replayed";
}
