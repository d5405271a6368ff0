// What a drawing tells the owner of its surface it drew holds every pixel it drew, whatever
// the strip carries and however its parts are made (stamps, glyphs written directly, cairo).
#include "drawtest.h"

#include "draw/drawn_area.h"
#include "draw/landmarks_draw.h"
#include "draw/stamps.h"
#include "geo/geodesy.h"
#include "geo/sun.h"
#include "state/landmarks.h"

#include <math.h>

#include <string>
#include <vector>

using drawtest::Record;

namespace
{

// Replaced after each drawing by what drawn_area_end() returns, and read as a flat list of four
// ints per box: left, top, width, height, in pixels.
std::vector<int> declared;

// Pixels of `surface` inside one of `boxes`.
std::vector<bool> inside(cairo_surface_t *surface, const std::vector<int> &boxes)
{
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    // One flag per pixel, row after row without padding, so drawn_outside() must index it by width
    // and not by stride: on a 1920 wide surface pixel (5,2) is entry 3845.
    std::vector<bool> in((size_t)width * (size_t)height, false);
    // An empty list leaves all flags false, so a single drawn pixel then fails the test.
    for (size_t i = 0; i + 3 < boxes.size(); i += 4) {
        // A box that leaves the surface fails here, but EXPECT carries on, so the loops below
        // clamp to keep their writes inside the vector: left -3 with width 10 marks columns 0 to
        // 6.
        EXPECT_GE(boxes[i], 0);
        EXPECT_GE(boxes[i + 1], 0);
        EXPECT_LE(boxes[i] + boxes[i + 2], width);
        EXPECT_LE(boxes[i + 1] + boxes[i + 3], height);
        for (int y = std::max(boxes[i + 1], 0); y < std::min(boxes[i + 1] + boxes[i + 3], height);
             y++)
            for (int x = std::max(boxes[i], 0); x < std::min(boxes[i] + boxes[i + 2], width); x++)
                in[(size_t)y * (size_t)width + (size_t)x] = true;
    }
    return in;
}

// The first pixel that holds anything outside every box, as text; "" when there is none.
std::string drawn_outside(cairo_surface_t *surface, const std::vector<bool> &in)
{
    // Cairo may hold back drawing; the bytes are only dependable to read directly after a flush.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    // The one format besides ARGB32 in TARGETS is A8, with one byte per pixel.
    const int bytes = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32 ? 4 : 1;
    const unsigned char *data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const unsigned char *p = data + (size_t)y * (size_t)stride + (size_t)(x * bytes);
            // One non-zero byte is enough, so even the faintest edge pixel counts as drawn. This
            // relies on a new image surface starting out zeroed.
            bool set = false;
            for (int b = 0; b < bytes; b++)
                set = set || p[b] != 0;
            if (set && !in[(size_t)y * (size_t)width + (size_t)x])
                return "(" + std::to_string(x) + "," + std::to_string(y) + ")";
        }
    }
    return "";
}

const geo_point CAMERA = {47.0, 8.0};

struct StripSetup {
    const char *name;
    void (*apply)(Record &r);
};

// The test picks out the first entry for its coverage check, so a new setup belongs after it.
const StripSetup SETUPS[] = {
    {"start",
     [](Record &r) {
         r.rec.north_valid = true;
         r.rec.fov = 40;
         r.add_tag("Gate", 30);
         r.add_tag("Dock", 300);
     }},
    {"everything",
     [](Record &r) {
         r.rec.north_valid = true;
         r.rec.fov = 60;
         r.rec.show_intercardinals = true;
         r.rec.show_info = true;
         r.rec.show_offscreen = true;
         r.rec.show_sun = true;
         r.rec.location_valid = true;
         r.rec.latitude = CAMERA.lat;
         r.rec.longitude = CAMERA.lon;
         r.rec.next_landmark_number = 1;
         r.add_tag("Gate", 30);
         r.add_tag("Far gate", 200);
         // Odd marks get a bearing, even ones a position: mark 1 sits at 30 degrees, mark 2 at 67
         // with distance 2700. Neighbours are at most 37 degrees apart, less than the field of 60.
         for (int i = 0; i < 12; i++) {
             const std::string name = "Mark " + std::to_string(i);
             if (i % 2)
                 landmark_add_bearing(&r.rec, name.c_str(), i * 30.0);
             else {
                 const geo_point p = geo_destination(CAMERA, i * 30.0 + 7.0, 900.0 * (i + 1));
                 landmark_add_position(&r.rec, name.c_str(), p.lat, p.lon);
             }
         }
     }},
    {"perspective",
     [](Record &r) {
         r.rec.north_valid = true;
         r.rec.projection = 1;
         r.rec.fov = 50;
         r.rec.show_info = true;
         r.add_tag("Gate", 10);
     }},
    {"field wider than the strip",
     [](Record &r) {
         // Wider than the span of 190 that Record starts with; north_valid also keeps its zeroed
         // start value here.
         r.rec.fov = 240;
         r.add_tag("Gate", 10);
     }},
};

const stream_orientation ORIENTATIONS[] = {{0, false}, {0, true}, {1, false}, {1, true}};

struct Target {
    cairo_format_t format;
    int width, height;
};
// The ARGB32 sizes are all 20:1, while the A8 one is 10:1 and so taller for its width.
const Target TARGETS[] = {{CAIRO_FORMAT_ARGB32, 1920, 96},
                          {CAIRO_FORMAT_ARGB32, 1280, 64},
                          {CAIRO_FORMAT_ARGB32, 640, 32},
                          {CAIRO_FORMAT_A8, 960, 96}};

} // namespace

// Every pixel any drawing leaves lies inside what it declared, with the strip's parts replayed
// from stamps and glyphs written directly, and with cairo drawing everything; and what it
// declares leaves most of a plain strip out.
TEST(DrawnArea, DeclaredBoxesHoldEveryDrawnPixel)
{
    double noon = 0.0;
    // Stops the test on a parse failure before any of the global settings below has been changed.
    ASSERT_TRUE(sun_parse_time("2026-06-21T10:00:00Z", &noon));
    landmarks_set_time(noon);
    // The fixed seed repeats the same pans and tilts on each run, so a failure can be reproduced.
    // All loops draw from this one sequence, so adding a setup, target or round shifts the values
    // after it.
    GRand *rand = g_rand_new_with_seed(20261216);
    for (bool shortcuts : {true, false}) {
        stamp_set_enabled(shortcuts);
        glyphcache_set_direct(shortcuts);
        for (const StripSetup &setup : SETUPS) {
            // Fresh for each setup, so tags and landmarks don't carry over; within a setup only
            // pan and tilt change between drawings.
            Record r;
            setup.apply(r);
            for (const stream_orientation &o : ORIENTATIONS) {
                for (const Target &t : TARGETS) {
                    for (int round = 0; round < 3; round++) {
                        r.rec.pan = g_rand_double_range(rand, 0.0, 360.0);
                        r.rec.tilt = g_rand_double_range(rand, -90.0, 10.0);
                        g_autoptr(cairo_surface_t) surface =
                            cairo_image_surface_create(t.format, t.width, t.height);
                        g_autoptr(cairo_t) cr = cairo_create(surface);
                        if (t.format == CAIRO_FORMAT_A8)
                            cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
                        drawn_area_begin(surface);
                        compass_draw(&r.rec, &o, cr);
                        declared = drawn_area_end();
                        const std::vector<bool> in = inside(surface, declared);
                        EXPECT_EQ(drawn_outside(surface, in), "")
                            << setup.name << ", " << t.width << "x" << t.height
                            << (t.format == CAIRO_FORMAT_A8 ? " A8" : "") << ", rotated "
                            << o.rotated_180 << ", mirrored " << o.mirrored << ", pan " << r.rec.pan
                            << ", shortcuts " << shortcuts;
                        // Containment alone would also hold for one box over the whole surface, so
                        // this bounds the declared area from above: of 184320 pixels, fewer than
                        // 122880 may be covered.
                        if (setup.apply == SETUPS[0].apply && t.width == 1920 && o.mirrored) {
                            size_t covered = 0;
                            for (bool b : in)
                                covered += b;
                            EXPECT_LT(covered, in.size() * 2 / 3) << "pan " << r.rec.pan;
                        }
                    }
                }
            }
        }
    }
    g_rand_free(rand);
    // The last pass leaves both switches off, and they outlive this test, so later tests in the
    // same program would otherwise run without them.
    stamp_set_enabled(true);
    glyphcache_set_direct(true);
    landmarks_set_time(NAN);
}
