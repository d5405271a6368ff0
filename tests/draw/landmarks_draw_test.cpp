// Landmarks, the names beyond the ends and the sun mark, as pixels.
#include "drawtest.h"

#include "draw/landmarks_draw.h"
#include "draw/stamps.h"
#include "geo/geodesy.h"
#include "geo/sun.h"
#include "state/landmarks.h"

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

using drawtest::draw_strip;
using drawtest::inked_pixels;
using drawtest::pixel_at_units;
using drawtest::Record;
using drawtest::region_diff;
using drawtest::surface_diff;

namespace
{

const double DEG = 20.0 / 190.0;
const glyph_colors START_COLORS = {{1.0, 1.0, 1.0, 1.0}, {0.0, 0.0, 0.0, 0.8}};
// Label rows above the landmarks' markers (which start at y 0.45, row 43 at 1920, less the
// outline).
const int TEXT_ROWS = 41;
// The ruler's rows, where the sun and the names beyond the ends are drawn.
const int RULER_TOP_ROW = 58;

// A preset's name (size 0.3), or a landmark's (0.26) with its distance after it (0.2), the
// two centred together on x, with the label's left edge moved to the nearest whole pixel.
struct Label {
    std::string text;
    double x;
    bool landmark = false;
    std::string distance = "";
};

// The label line with exactly these labels at the strip's size, centred at x.
cairo_surface_t *labels_only(const std::vector<Label> &labels)
{
    cairo_surface_t *surface = drawtest::new_surface(1920, 96);
    g_autoptr(cairo_t) cr = cairo_create(surface);
    cairo_scale(cr, 96, 96);
    glyphcache_configure(&START_COLORS);
    for (const Label &label : labels) {
        const double size = label.landmark ? 0.26 : 0.3;
        const double name = glyphcache_text_width(cr, label.text.c_str(), 0, size);
        const double distance = label.distance.empty()
                                    ? 0.0
                                    : glyphcache_text_width(cr, label.distance.c_str(), 0, 0.2);
        const double width = label.distance.empty() ? name : name + 0.08 + distance;
        const double left = nearbyint((label.x - width * 0.5) * 96) / 96;
        glyphcache_draw_text(cr, label.text.c_str(), 0, 1, left + name * 0.5, 0.45, size);
        if (!label.distance.empty())
            glyphcache_draw_text(cr, label.distance.c_str(), 0, 1, left + width - distance * 0.5,
                                 0.45, 0.2);
    }
    cairo_surface_flush(surface);
    return surface;
}

std::string text_rows_diff(cairo_surface_t *a, cairo_surface_t *b)
{
    return region_diff(a, b, 0, 0, 1920, TEXT_ROWS);
}

// North at pan 0, heading 0, no cardinal letters: the label line holds only tags and
// landmarks.
void plain_north(Record &r)
{
    r.rec.north_valid = true;
    r.rec.show_cardinals = false;
    r.rec.next_landmark_number = 1;
}

// The camera's place in the tests that need one.
const geo_point CAMERA = {47.0, 8.0};

void locate(Record &r)
{
    r.rec.location_valid = true;
    r.rec.latitude = CAMERA.lat;
    r.rec.longitude = CAMERA.lon;
}

bool is_marker(drawtest::Argb p)
{
    return p.a == 255 && p.r == 255 && p.g == 255 && p.b == 255;
}

TEST(LandmarkDistance, FormatsByMagnitude)
{
    const struct {
        double metres;
        const char *text;
    } cases[] = {
        {1.0, "1 m"},       {850.0, "850 m"},     {999.4, "999 m"},   {999.6, "1.0 km"},
        {2449.0, "2.4 km"}, {2450.1, "2.5 km"},   {9949.0, "9.9 km"}, {9960.0, "10 km"},
        {12345.0, "12 km"}, {250400.0, "250 km"},
    };
    for (const auto &c : cases) {
        char text[32];
        landmark_format_distance(c.metres, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.metres;
    }
}

// With the new options off and no landmark that can be drawn, the strip is the one drawn
// before landmarks existed: hidden ones, unplaced ones, landmarks without north and the sun
// without a location change nothing.
TEST(LandmarksDraw, NothingToShowChangesNoPixel)
{
    Record before;
    before.rec.fov = 60;
    before.rec.show_info = true;
    before.add_tag("Gate", 10);
    before.add_tag("Gatehouse", 14);
    g_autoptr(cairo_surface_t) expected = draw_strip(before);

    Record r;
    r.rec.fov = 60;
    r.rec.show_info = true;
    r.add_tag("Gate", 10);
    r.add_tag("Gatehouse", 14);
    r.rec.show_sun = true;
    landmark_add_bearing(&r.rec, "Tower", 20)->hidden = true;
    landmark_add_bearing(&r.rec, "Ridge", 30);
    landmark_add_position(&r.rec, "Mast", 47.0, 8.0); // no location: unplaced
    g_autoptr(cairo_surface_t) without_north = draw_strip(r);
    EXPECT_EQ(surface_diff(without_north, expected), "");

    // North set, but the landmark that would show is hidden too.
    r.rec.landmarks[1].hidden = true;
    r.rec.north_valid = true;
    before.rec.north_valid = true;
    g_autoptr(cairo_surface_t) expected_north = draw_strip(before);
    g_autoptr(cairo_surface_t) with_north = draw_strip(r);
    EXPECT_EQ(surface_diff(with_north, expected_north), "");
}

struct OrientationCase {
    const char *name;
    stream_orientation orientation;
    double side; // +1 where bearings east of the heading are drawn right, -1 mirrored
};

// The first three serve every suite; turned and mirrored together is the plain strip again.
const OrientationCase STREAM_CASES[] = {{"Plain", {0, false}, 1.0},
                                        {"Mirrored", {0, true}, -1.0},
                                        {"Rotated", {1, false}, -1.0},
                                        {"RotatedAndMirrored", {1, true}, 1.0}};

std::string case_name(const ::testing::TestParamInfo<OrientationCase> &info)
{
    return info.param.name;
}

class LandmarksOnStreams : public ::testing::TestWithParam<OrientationCase>
{
};

// A landmark by bearing shows its text, one by position its text and distance, each centred
// over a marker at its bearing; a preset has no marker.
TEST_P(LandmarksOnStreams, TextDistanceAndMarkerAtTheBearing)
{
    const OrientationCase &c = GetParam();
    Record r;
    plain_north(r);
    locate(r);
    r.add_tag("Dock", 300);
    landmark_add_bearing(&r.rec, "Gate", 40);
    const geo_point tower = geo_destination(CAMERA, 320.0, 2400.0);
    landmark_add_position(&r.rec, "Tower", tower.lat, tower.lon);
    ASSERT_NEAR(r.rec.landmarks[1].bearing, 320.0, 1e-6);
    g_autoptr(cairo_surface_t) s = draw_strip(r, c.orientation);

    const double gate = 10 + c.side * 40 * DEG;
    const double tower_x = 10 - c.side * 40 * DEG;
    const double dock = 10 - c.side * 60 * DEG;
    g_autoptr(cairo_surface_t) expected =
        labels_only({{"Gate", gate, true}, {"Tower", tower_x, true, "2.4 km"}, {"Dock", dock}});
    EXPECT_EQ(text_rows_diff(s, expected), "");
    EXPECT_TRUE(is_marker(pixel_at_units(s, gate, 0.5)));
    EXPECT_TRUE(is_marker(pixel_at_units(s, tower_x, 0.5)));
    EXPECT_EQ(pixel_at_units(s, dock, 0.5).a, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, LandmarksOnStreams, ::testing::ValuesIn(STREAM_CASES), case_name);

// Of two labels that would overlap, the one nearer the needle is drawn, presets and landmarks
// alike; labels far enough apart are both drawn.
TEST(LandmarksDraw, NearerTheNeedleWinsAnOverlap)
{
    const struct {
        const char *name;
        double tag;      // pan of the preset "Harbour", NaN for none
        double landmark; // bearing of the landmark "Lighthouse"
        std::vector<Label> expected;
    } cases[] = {
        {"landmark_nearer", 12.0, 8.0, {{"Lighthouse", 10 + 8 * DEG, true}}},
        {"preset_nearer", 8.0, 12.0, {{"Harbour", 10 + 8 * DEG}}},
        {"left_nearer", 356.0, 6.0, {{"Harbour", 10 - 4 * DEG}}},
        {"apart", 330.0, 30.0, {{"Harbour", 10 - 30 * DEG}, {"Lighthouse", 10 + 30 * DEG, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        plain_north(r);
        r.add_tag("Harbour", c.tag);
        landmark_add_bearing(&r.rec, "Lighthouse", c.landmark);
        g_autoptr(cairo_surface_t) s = draw_strip(r);
        g_autoptr(cairo_surface_t) expected = labels_only(c.expected);
        EXPECT_EQ(text_rows_diff(s, expected), "");
        // The landmark keeps its marker whether or not its label won.
        EXPECT_TRUE(is_marker(
            pixel_at_units(s, 10 + c.landmark * DEG - (c.landmark > 180 ? 360 * DEG : 0), 0.53)));
    }

    // Two landmarks alike: the farther one's label is left out, whichever was added first.
    Record r;
    plain_north(r);
    landmark_add_bearing(&r.rec, "Far side", 14);
    landmark_add_bearing(&r.rec, "Near side", 11);
    g_autoptr(cairo_surface_t) s = draw_strip(r);
    g_autoptr(cairo_surface_t) expected = labels_only({{"Near side", 10 + 11 * DEG, true}});
    EXPECT_EQ(text_rows_diff(s, expected), "");
}

// The ruler's two ends, where the names beyond them are drawn.
std::string ends_diff(cairo_surface_t *a, cairo_surface_t *b)
{
    return region_diff(a, b, 0, RULER_TOP_ROW, 1920, 96);
}

int end_ink(cairo_surface_t *with, cairo_surface_t *without, bool right)
{
    int differing = 0;
    const int x0 = right ? 1920 - 480 : 0;
    for (int y = RULER_TOP_ROW; y < 96; ++y) {
        for (int x = x0; x < x0 + 480; ++x) {
            const drawtest::Argb a = drawtest::pixel(with, x, y),
                                 b = drawtest::pixel(without, x, y);
            differing += a.a != b.a || a.r != b.r || a.g != b.g || a.b != b.b;
        }
    }
    return differing;
}

class OffscreenOnStreams : public ::testing::TestWithParam<OrientationCase>
{
};

// Beyond each end the nearest displayed name is drawn, whatever else lies further on that
// side; an end with nothing beyond it stays as the ruler is.
TEST_P(OffscreenOnStreams, NearestBeyondEachEnd)
{
    const OrientationCase &c = GetParam();
    auto strip = [&](bool offscreen, bool far_ones) {
        Record r;
        plain_north(r);
        r.rec.fov = 60;
        r.rec.show_offscreen = offscreen;
        r.add_tag("Gate", 120); // east, beyond the half span of 95
        if (far_ones) {
            r.add_tag("Quay", 170);                      // east too, but farther
            landmark_add_bearing(&r.rec, "Beacon", 180); // exactly behind counts as east
            r.add_tag("Hidden", 100);
            r.hide_tag("Hidden");
        }
        return draw_strip(r, c.orientation);
    };
    g_autoptr(cairo_surface_t) plain = strip(false, false);
    g_autoptr(cairo_surface_t) nearest = strip(true, false);
    g_autoptr(cairo_surface_t) all = strip(true, true);
    const bool east_right = c.side > 0;
    EXPECT_GT(end_ink(nearest, plain, east_right), 200);
    EXPECT_EQ(end_ink(nearest, plain, !east_right), 0);
    EXPECT_EQ(ends_diff(all, nearest), "");
    // The label line is untouched.
    EXPECT_EQ(text_rows_diff(nearest, plain), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, OffscreenOnStreams,
                         ::testing::ValuesIn(STREAM_CASES, STREAM_CASES + 3), case_name);

// The name and angle at the end are text of the glyph cache: "Gate" and "120°" beside the
// arrow.
TEST(LandmarksDraw, EndNamesTheTurnAngle)
{
    Record r;
    plain_north(r);
    r.rec.show_offscreen = true;
    r.rec.pan = 10; // heading 10: the landmark at 250 lies 120 to the left
    landmark_add_bearing(&r.rec, "Gate", 250);
    g_autoptr(cairo_surface_t) s = draw_strip(r);

    g_autoptr(cairo_surface_t) text = drawtest::new_surface(1920, 96);
    {
        g_autoptr(cairo_t) cr = cairo_create(text);
        cairo_scale(cr, 96, 96);
        glyphcache_configure(&START_COLORS);
        // The name from the whole pixel nearest the arrow's back and the gap, the angle after
        // it.
        const char *angle = "120\xc2\xb0";
        const double name = glyphcache_text_width(cr, "Gate", 0, 0.22);
        const double left = nearbyint(0.33 * 96) / 96;
        glyphcache_draw_text(cr, "Gate", 0, 1, left + name * 0.5, 0.9, 0.22);
        const double turn = glyphcache_text_width(cr, angle, 0, 0.22);
        glyphcache_draw_text(cr, angle, 0, 1, left + name + 0.06 + turn * 0.5, 0.9, 0.22);
    }
    cairo_surface_flush(text);
    // Text pixels over the empty stretch of ruler between ticks are the text alone.
    int compared = 0;
    for (int y = RULER_TOP_ROW; y < 96; ++y) {
        for (int x = 30; x < 480; ++x) {
            const drawtest::Argb t = drawtest::pixel(text, x, y);
            if (t.a != 255)
                continue;
            const drawtest::Argb p = drawtest::pixel(s, x, y);
            EXPECT_EQ(p.a, 255) << x << "," << y;
            compared++;
        }
    }
    EXPECT_GT(compared, 30);
    // The arrow points outwards: its tip at the very end, its back further in.
    EXPECT_GT(pixel_at_units(s, 0.1, 0.8).a, 200);
    EXPECT_EQ(pixel_at_units(s, 0.1, 0.7).a, 0);
    EXPECT_GT(pixel_at_units(s, 0.22, 0.75).a, 200);
}

class SunOnStreams : public ::testing::TestWithParam<OrientationCase>
{
};

// The sun mark stands at the sun's azimuth for the drawing's time, on the ruler; below the
// horizon there is none.
TEST_P(SunOnStreams, MarkAtTheAzimuth)
{
    const OrientationCase &c = GetParam();
    double noon = 0.0, night = 0.0;
    ASSERT_TRUE(sun_parse_time("2026-06-21T10:00:00Z", &noon));
    ASSERT_TRUE(sun_parse_time("2026-06-21T23:00:00Z", &night));
    const sun_position sun = sun_position_at(noon, CAMERA.lat, CAMERA.lon);
    ASSERT_GT(sun.elevation, 20.0);

    Record r;
    plain_north(r);
    locate(r);
    r.rec.pan = sun.azimuth - 30; // the sun 30 degrees east of the heading
    g_autoptr(cairo_surface_t) without = draw_strip(r, c.orientation);
    r.rec.show_sun = true;
    landmarks_set_time(noon);
    g_autoptr(cairo_surface_t) with = draw_strip(r, c.orientation);
    landmarks_set_time(night);
    g_autoptr(cairo_surface_t) at_night = draw_strip(r, c.orientation);
    landmarks_set_time(NAN);

    const double x = 10 + c.side * 30 * DEG;
    const drawtest::Argb centre = pixel_at_units(with, x, 0.8);
    EXPECT_EQ(centre.a, 255);
    EXPECT_EQ(centre.r, 255);
    EXPECT_EQ(centre.b, 25); // the sun's own yellow, neither the ruler's white nor empty
    EXPECT_EQ(region_diff(with, without, 0, 0, 1920, RULER_TOP_ROW), "");
    EXPECT_EQ(surface_diff(at_night, without), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, SunOnStreams, ::testing::ValuesIn(STREAM_CASES, STREAM_CASES + 3),
                         case_name);

} // namespace

namespace
{

// Labels come from images kept from earlier drawings: while the head moves, each is the same
// glyphs as painted one by one with its left edge on the nearest whole pixel, whether its
// image is made in this drawing or comes back from an earlier one.
TEST(LandmarksDraw, KeptLabelsMatchTheirGlyphsWhileTheHeadMoves)
{
    Record r;
    plain_north(r);
    locate(r);
    r.add_tag("Dock", 300);
    landmark_add_bearing(&r.rec, "Gate", 40);
    const geo_point tower = geo_destination(CAMERA, 320.0, 850.0);
    landmark_add_position(&r.rec, "Fire tower", tower.lat, tower.lon);
    // In range up to pan 1, where it hangs over the strip's left edge.
    landmark_add_bearing(&r.rec, "Quay", 266);
    for (double pan : {0.0, 0.37, 3.71, -5.13, 0.37, 11.9, 30.2}) {
        SCOPED_TRACE(pan);
        r.rec.pan = pan;
        g_autoptr(cairo_surface_t) s = draw_strip(r);
        std::vector<Label> labels = {{"Gate", 10 + (40 - pan) * DEG, true},
                                     {"Fire tower", 10 + (-40 - pan) * DEG, true, "850 m"},
                                     {"Dock", 10 + (-60 - pan) * DEG}};
        if (pan <= 1.0)
            labels.push_back({"Quay", 10 + (-94 - pan) * DEG, true});
        g_autoptr(cairo_surface_t) expected = labels_only(labels);
        EXPECT_EQ(text_rows_diff(s, expected), "");
    }
}

// The markers replayed from stamps are the markers drawn, at every strip size a camera has,
// and most of them are replayed.
TEST(LandmarksDraw, MarkersFromStampsAreTheMarkersDrawn)
{
    Record r;
    plain_north(r);
    r.rec.show_cardinals = true;
    r.rec.show_intercardinals = true;
    for (int i = 0; i < 24; ++i) {
        char text[8];
        snprintf(text, sizeof text, "L%d", i);
        landmark_add_bearing(&r.rec, text, i * 15.0 + 2.3);
    }
    stamp_clear();
    const stamp_stats before = stamp_get_stats();
    for (int width : {1920, 1280, 640}) {
        int w = 0, h = 0;
        compass_select_canvas_dims(width, 0, &w, &h);
        for (double pan : {0.0, 0.41, 7.77, 7.93, -31.2}) {
            r.rec.pan = pan;
            stamp_set_enabled(false);
            g_autoptr(cairo_surface_t) drawn = draw_strip(r, {0, false}, w, h);
            stamp_set_enabled(true);
            g_autoptr(cairo_surface_t) first = draw_strip(r, {0, false}, w, h);
            g_autoptr(cairo_surface_t) again = draw_strip(r, {0, false}, w, h);
            ASSERT_EQ(surface_diff(first, drawn), "") << w << " pan " << pan;
            ASSERT_EQ(surface_diff(again, drawn), "") << w << " pan " << pan;
        }
    }
    const stamp_stats after = stamp_get_stats();
    // Every drawing with stamps has a dozen markers; the second of each pair replays them.
    EXPECT_GT(after.replayed - before.replayed, 15u * 12u);
}

} // namespace
