// North checked against the world: the simulator's sun placed where the real sun stands, found
// in the picture as an installer would find it, and north set on it through the HTTP API.
#include "e2e_fixture.h"

#include "autoptr-jansson.h"

#include <math.h>

#include <string>

namespace e2e
{
namespace
{

// The simulator's sun disc, as sim/README.md gives its colour (blue within what cairo's
// rounding may do to it): no other part of the scene is pure red and green with less blue.
bool sun_pixel(const uint8_t *p)
{
    return p[0] == 255 && p[1] == 255 && p[2] >= 214 && p[2] <= 234;
}

// The centre of the sun disc as a picture point in [-1, 1]; false when none is shown.
bool find_sun(const frame &f, double *x, double *y)
{
    double sum_x = 0.0, sum_y = 0.0;
    long count = 0;
    for (int row = 0; row < f.height; ++row) {
        for (int col = 0; col < f.width; ++col) {
            if (sun_pixel(f.at(col, row))) {
                sum_x += col + 0.5;
                sum_y += row + 0.5;
                ++count;
            }
        }
    }
    if (count == 0)
        return false;
    *x = sum_x / count / (f.width * 0.5) - 1.0;
    *y = sum_y / count / (f.height * 0.5) - 1.0;
    return true;
}

double number_of(json_t *answer, const char *name)
{
    json_t *value = json_object_get(json_object_get(answer, "data"), name);
    EXPECT_TRUE(json_is_number(value)) << name;
    return json_number_value(value);
}

double angle_diff(double a, double b)
{
    return fabs(fmod(a - b + 540.0, 360.0) - 180.0);
}

TEST_F(Service, NorthSetOnTheSunIsRightWithinATenthOfADegree)
{
    const char *const when = R"("2026-12-15T11:00:00Z")";
    const std::string at_time = std::string(R"("time": )") + when;
    json_decref(api_ok("setLocation", R"({"lat": 47.5, "lon": 8.5, "height": 20})"));
    g_autoptr(json_t) sun = api_ok("getSun", ("{" + at_time + "}").c_str());
    const double azimuth = number_of(sun, "azimuth"), elevation = number_of(sun, "elevation");
    ASSERT_GT(elevation, 5.0);

    // True north lies at pan -25 of the head; the simulator's sun is where the real one is.
    const double true_north = -25.0;
    control("SetSun", g_variant_new("(bdd)", TRUE, azimuth + true_north, elevation));
    // The sun left of and above the centre, well clear of the strip.
    const double pan = fmod(azimuth + true_north + 6.0 + 540.0, 360.0) - 180.0;
    move_head(pan, elevation - 4.0, 40.0);

    // North entered wrongly by 7 degrees.
    const std::string wrong =
        "{\"bearing\": " + std::to_string(fmod(pan - (true_north + 7.0) + 720.0, 360.0)) + "}";
    json_decref(api_ok("setNorth", wrong.c_str()));
    g_autoptr(json_t) before = api_ok("getView");
    EXPECT_NEAR(angle_diff(number_of(before, "bearing"), pan - true_north), 7.0, 1e-6);

    double x = 0.0, y = 0.0;
    ASSERT_TRUE(vbtest::wait_until([&] { return find_sun(get_frame(FULL_STREAM), &x, &y); }, 5000));
    EXPECT_LT(x, -0.1);
    EXPECT_LT(y, -0.1);

    // checkNorth sees the error: the sun expected 7 degrees away from where it shows.
    g_autoptr(json_t) off = api_ok("checkNorth", ("{" + at_time + "}").c_str());
    EXPECT_GT(fabs(number_of(off, "x") - x), 0.1);

    const std::string on_sun = "{\"sun\": {\"x\": " + std::to_string(x) +
                               ", \"y\": " + std::to_string(y) + "}, " + at_time + "}";
    json_decref(api_ok("setNorth", on_sun.c_str()));
    g_autoptr(json_t) after = api_ok("getView");
    EXPECT_LT(angle_diff(number_of(after, "bearing"), pan - true_north), 0.1);

    // Now the service expects the sun where it is.
    g_autoptr(json_t) check = api_ok("checkNorth", ("{" + at_time + "}").c_str());
    EXPECT_NEAR(number_of(check, "x"), x, 0.005);
    EXPECT_NEAR(number_of(check, "y"), y, 0.005);

    // Hidden again, the sun leaves the picture.
    control("SetSun", g_variant_new("(bdd)", FALSE, 0.0, 0.0));
    EXPECT_FALSE(find_sun(get_frame(FULL_STREAM), &x, &y));
}

TEST_F(Service, VerticalFieldOfViewFollowsTheCamerasSourceShape)
{
    // The head stands level with a 60-degree field of view: the top edge of a 16:9 picture lies
    // atan(tan 30° · 9/16) up, of a 4:3 one atan(tan 30° · 3/4).
    g_autoptr(json_t) wide = api_ok("bearingAt", R"({"x": 0, "y": -1})");
    EXPECT_NEAR(number_of(wide, "elevation"), atan(tan(M_PI / 6) * 9 / 16) * 180 / M_PI, 1e-9);

    control("SetSourceResolution", g_variant_new("(is)", 1, "1440x1080"));
    stop_service();
    start_service("vistabar-4-3");
    g_autoptr(json_t) narrow = api_ok("bearingAt", R"({"x": 0, "y": -1})");
    EXPECT_NEAR(number_of(narrow, "elevation"), atan(tan(M_PI / 6) * 3 / 4) * 180 / M_PI, 1e-9);
}

} // namespace
} // namespace e2e
