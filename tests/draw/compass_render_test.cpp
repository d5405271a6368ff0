/*
 * Runs the program at COMPASS_RENDER_PATH as a child process and checks its exit status, its error
 * text and the PNG it writes. Where a picture is expected, the same state is built again in a
 * Record, drawn in this process and compared pixel by pixel with the file. The status tells the
 * outcomes apart: 0 for a written image, 2 for a refused command line, 1 for an output that cannot
 * be written.
 */
#include "drawtest.h"
#include "draw/landmarks_draw.h"
#include "geo/sun.h"
#include "state/landmarks.h"

#include "testsupport.h"

#include <math.h>
#include <sys/wait.h>

#include <string>
#include <vector>

using drawtest::Record;
using drawtest::surface_diff;

namespace
{

struct RunResult {
    int status; // exit status, or -1 when it did not exit normally
    std::string err;
};

RunResult run_tool(std::vector<std::string> args)
{
    // The program path goes in before argv is filled, because inserting can move the strings and
    // argv holds raw pointers into them. args is a copy, so those strings are writable and live
    // until the child has ended.
    args.insert(args.begin(), COMPASS_RENDER_PATH);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    g_autofree char *err = nullptr;
    int wait_status = 0;
    g_autoptr(GError) error = nullptr;
    // A child that exits with an error still counts as spawned; false means that running it
    // failed, and then wait_status says nothing.
    bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                nullptr, nullptr, &err, &wait_status, &error);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    if (!spawned)
        return {-1, ""};
    return {WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, err ? err : ""};
}

TEST(CompassRenderTest, WritesTheStripOfTheGivenState)
{
    vbtest::TempDir dir;
    std::string png = dir.file("strip.png");
    RunResult run = run_tool(
        {"--width", "1280",     "--pan",  "20",    "--fov",      "60",     "--north",
         "5",       "--tilt",   "-10",    "--tag", "Gate@45",    "--tag",  "Car park@-60",
         "--tag",   "Dock@150", "--hide", "Dock",  "--mirrored", "--info", "--intercardinals",
         png});
    ASSERT_EQ(run.status, 0) << run.err;

    g_autoptr(cairo_surface_t) written = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(written), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(written), 1280);
    ASSERT_EQ(cairo_image_surface_get_height(written), 64);

    Record r;
    r.rec.pan = 20;
    r.rec.fov = 60;
    r.rec.north_valid = true;
    r.rec.north = 5;
    r.rec.tilt = -10;
    r.rec.show_info = true;
    r.rec.show_intercardinals = true;
    r.add_tag("Gate", 45);
    r.add_tag("Car park", -60);
    r.add_tag("Dock", 150);
    r.hide_tag("Dock");
    g_autoptr(cairo_surface_t) expected = drawtest::draw_strip(r, {0, true}, 1280, 64);
    // PNG keeps colours unpremultiplied: allow the rounding of the round trip.
    EXPECT_EQ(surface_diff(written, expected, 1), "");
}

TEST(CompassRenderTest, LandmarksOffscreenAndSun)
{
    vbtest::TempDir dir;
    std::string png = dir.file("strip.png");
    RunResult run =
        run_tool({"--north", "0", "--pan", "118", "--location", "47.3769,8.5417", "--landmark",
                  "Gate@140", "--landmark-at", "Tower@47.39,8.56", "--tag", "Dock@230",
                  "--offscreen", "--sun", "--time", "2026-06-21T07:00:00Z", png});
    ASSERT_EQ(run.status, 0) << run.err;
    g_autoptr(cairo_surface_t) written = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(written), CAIRO_STATUS_SUCCESS);

    // The command line gives neither --fov nor --width, so the comparison also pins the tool's own
    // values for them: a field of 60 and the 1920 x 96 that draw_strip uses by default.
    Record r;
    r.rec.pan = 118;
    r.rec.fov = 60;
    r.rec.north_valid = true;
    r.rec.location_valid = true;
    r.rec.latitude = 47.3769;
    r.rec.longitude = 8.5417;
    r.rec.show_offscreen = true;
    r.rec.show_sun = true;
    r.rec.next_landmark_number = 1;
    r.add_tag("Dock", 230);
    landmark_add_bearing(&r.rec, "Gate", 140);
    landmark_add_position(&r.rec, "Tower", 47.39, 8.56);
    double time = 0.0;
    ASSERT_TRUE(sun_parse_time("2026-06-21T07:00:00Z", &time));
    // The sun's place depends on the time, so this process draws at the instant given to --time.
    // The setting outlives the drawing and goes back to NAN right after it, before another test
    // draws.
    landmarks_set_time(time);
    g_autoptr(cairo_surface_t) expected = drawtest::draw_strip(r);
    landmarks_set_time(NAN);
    EXPECT_EQ(surface_diff(written, expected, 1), "");
}

TEST(CompassRenderTest, DisabledCompassGivesATransparentImage)
{
    vbtest::TempDir dir;
    std::string png = dir.file("off.png");
    RunResult run = run_tool({"--disabled", "--info", "--north", "0", "--width", "800", png});
    ASSERT_EQ(run.status, 0) << run.err;
    g_autoptr(cairo_surface_t) written = cairo_image_surface_create_from_png(png.c_str());
    // Not a twentieth of the width as at 1280 x 64, which would give 40 here.
    ASSERT_EQ(cairo_image_surface_get_height(written), 48);
    EXPECT_EQ(drawtest::inked_pixels(written), 0);
}

TEST(CompassRenderTest, BadCommandLinesGetUsageAndStatus2)
{
    vbtest::TempDir dir;
    std::string png = dir.file("x.png");
    // Each row spoils one thing: a number that does not parse or is out of range, an empty side of
    // the @, a name or place that another option should have supplied, or no output path or two of
    // them.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus", png},
        {"--width", "abc", png},
        {"--width", "5", png},
        {"--width", "100000", png},
        {"--pan", "nan", png},
        {"--north", "east", png},
        {"--fov", "-1", png},
        {"--projection", "fisheye", png},
        {"--projection", "perspective", "--fov", "180", png},
        {"--span", "0", png},
        {"--tag", "Gate", png},
        {"--tag", "@45", png},
        {"--tag", "Gate@", png},
        {"--hide", "Nobody", png},
        {"--background", "#12345", png},
        {"--landmark", "Gate", png},
        {"--landmark", "Gate@360", png},
        {"--landmark-at", "Tower@47,8", png},
        {"--location", "47", "--landmark-at", "Tower@47,8", png},
        {"--sun", "--time", "noon", png},
        {},
        {png, png},
    };
    for (const auto &args : cases) {
        std::string line;
        for (const std::string &a : args)
            line += a + " ";
        SCOPED_TRACE(line);
        RunResult run = run_tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("usage: compass-render"), std::string::npos) << run.err;
    }
    // All rows name the same path, so this one check shows that none of the refused command lines
    // left a file.
    EXPECT_FALSE(g_file_test(png.c_str(), G_FILE_TEST_EXISTS));
}

TEST(CompassRenderTest, UnwritableOutputFails)
{
    RunResult run = run_tool({"/nonexistent/dir/strip.png"});
    // Status 1 and not 2: the command line is well formed, but the directory of the output does
    // not exist.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
}

} // namespace
