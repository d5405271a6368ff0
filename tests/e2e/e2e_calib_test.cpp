// Bearings against the simulator's truth: a lens whose field of view is not the one the head
// reports, a pan axis that leans, a tilt whose zero is off and north entered 7 degrees wrong.
// Targets are clicked where the simulator shows them, give or take two pixels of a 1920-pixel
// picture, as a person would; the calibration fitted to eight of them must bring every
// bearing within a tenth of a degree and say honestly how good it is.
#include "e2e_fixture.h"

#include "autoptr-jansson.h"

#include <math.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

namespace e2e
{
namespace
{

// The truth: true north lies at pan 7 of a level head.
constexpr double TRUE_NORTH = 7.0;
constexpr double DEG = M_PI / 180.0;

vbtest::sim_truth truth()
{
    vbtest::sim_truth t;
    t.fov_table = {{4.0, 4.0 * 1.03}, {54.0, 54.0 * 0.95}};
    t.mount_tilt = 1.5;
    t.mount_toward = 60.0;
    t.tilt_offset = 0.4;
    return t;
}

double angle_diff(double a, double b)
{
    return fmod(a - b + 540.0, 360.0) - 180.0;
}

std::string num(double value)
{
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_dtostr(text, sizeof text, value);
}

json_t *data(json_t *answer)
{
    return json_object_get(answer, "data");
}

double real(json_t *object, const char *name)
{
    json_t *value = json_object_get(object, name);
    return json_is_number(value) ? json_number_value(value) : NAN;
}

struct error_stats {
    double sum_bearing = 0, worst_bearing = 0, sum_elevation = 0, worst_elevation = 0;
    int points = 0, honest = 0, small = 0, stated = 0;
    void add(double db, double de)
    {
        sum_bearing += db * db;
        sum_elevation += de * de;
        worst_bearing = fmax(worst_bearing, fabs(db));
        worst_elevation = fmax(worst_elevation, fabs(de));
        ++points;
    }
    double bearing_rms() const { return sqrt(sum_bearing / points); }
    double elevation_rms() const { return sqrt(sum_elevation / points); }
};

class Calibration : public Service
{
  protected:
    // Moves the head and waits until the service's view rests on the new status.
    void settle(double pan, double tilt, double fov)
    {
        move_head(pan, tilt, fov);
        ASSERT_TRUE(vbtest::wait_until(
            [&] {
                g_autoptr(json_t) view = api_ok("getView");
                json_t *v = data(view);
                return fabs(real(v, "pan") - pan) < 1e-3 && fabs(real(v, "tilt") - tilt) < 1e-3 &&
                       fabs(real(v, "fovReported") - fov) < 1e-3 &&
                       json_is_false(json_object_get(v, "moving"));
            },
            5000));
    }
    // Where the truth shows the direction (simulator azimuth, elevation) now, clicked a hair
    // off: up to two pixels either way of the 1920 x 1080 picture.
    void click(double azimuth, double elevation, double *x, double *y)
    {
        ASSERT_TRUE(vbtest::sim_project(conn_, FULL_STREAM, azimuth, elevation, x, y))
            << azimuth << " " << elevation;
        std::uniform_real_distribution<double> pixels(-2.0, 2.0);
        *x = fmax(-1.0, fmin(1.0, *x + pixels(random_) / 960.0));
        *y = fmax(-1.0, fmin(1.0, *y + pixels(random_) / 540.0));
    }
    // The direction the truth shows at picture point (x, y) now.
    void truth_at(double x, double y, double *azimuth, double *elevation)
    {
        ASSERT_TRUE(vbtest::sim_unproject(conn_, FULL_STREAM, x, y, azimuth, elevation));
    }
    void sight(double azimuth, double elevation, const std::string &target)
    {
        double x = 0, y = 0;
        click(azimuth, elevation, &x, &y);
        const std::string params =
            "{\"x\": " + num(x) + ", \"y\": " + num(y) + ", \"target\": " + target + "}";
        g_autoptr(json_t) added = api_ok("addSighting", params.c_str());
    }
    int error_code(const char *method, const std::string &params)
    {
        g_autoptr(json_t) answer = api(method, params.c_str());
        return (int)json_integer_value(json_object_get(json_object_get(answer, "error"), "code"));
    }
    std::mt19937 random_{20270103};
};

TEST_F(Calibration, EightSightingsBringEveryBearingWithinATenthOfADegree)
{
    ASSERT_TRUE(vbtest::sim_set_optics(conn_, truth()));
    const char *const when = "2026-12-15T09:30:00Z";
    json_decref(api_ok("setLocation", R"({"lat": 47.5, "lon": 8.5, "height": 30})"));
    // North taken on the head at pan 0: 7 degrees off.
    settle(0.0, 0.0, 54.0);
    json_decref(api_ok("setNorth"));

    g_autoptr(json_t) sun = api_ok("getSun", (std::string(R"({"time": ")") + when + "\"}").c_str());
    const double sun_azimuth = real(data(sun), "azimuth") + TRUE_NORTH;
    const double sun_elevation = real(data(sun), "elevation");
    ASSERT_GT(sun_elevation, 5.0);
    control("SetSun", g_variant_new("(bdd)", TRUE, sun_azimuth, sun_elevation));

    // A target given by true bearing and elevation, as a map gives a summit.
    auto bearing_target = [](double azimuth, double elevation) {
        return "{\"bearing\": " + num(fmod(azimuth - TRUE_NORTH + 720.0, 360.0)) +
               ", \"elevation\": " + num(elevation) + "}";
    };
    auto landmark_target = [&](double azimuth) {
        const std::string params =
            "{\"text\": \"Mark\", \"bearing\": " + num(fmod(azimuth - TRUE_NORTH + 720.0, 360.0)) +
            "}";
        g_autoptr(json_t) mark = api_ok("addLandmark", params.c_str());
        return std::string("{\"landmark\": \"") +
               json_string_value(json_object_get(data(mark), "id")) + "\"}";
    };

    // A target the truth shows near picture point (x, y), named by its bearing (a landmark) or
    // by its bearing and elevation (as a map gives a summit's), clicked where it shows.
    auto landmark_near = [&](double x, double y) {
        double azimuth = 0, elevation = 0;
        truth_at(x, y, &azimuth, &elevation);
        sight(azimuth, elevation, landmark_target(azimuth));
    };
    auto summit_near = [&](double x, double y) {
        double azimuth = 0, elevation = 0;
        truth_at(x, y, &azimuth, &elevation);
        sight(azimuth, elevation, bearing_target(azimuth, elevation));
    };

    // Widest zoom, pan 10: a landmark and a summit far apart.
    settle(10.0, 0.0, 54.0);
    landmark_near(-0.7, 0.1);
    summit_near(0.65, -0.2);
    // Middle zoom on the sun, and a summit beside it.
    const double sun_pan = fmod(sun_azimuth + 6.0 + 540.0, 360.0) - 180.0;
    settle(sun_pan, sun_elevation - 1.0, 20.0);
    sight(sun_azimuth, sun_elevation, std::string("{\"sun\": true, \"time\": \"") + when + "\"}");
    summit_near(0.55, -0.4);
    // Narrowest zoom the other way round, and the widest there.
    settle(-100.0, -3.0, 4.0);
    summit_near(-0.6, 0.2);
    summit_near(0.7, -0.3);
    settle(-100.0, 2.0, 54.0);
    landmark_near(0.1, 0.5);
    // And the middle zoom looking up.
    settle(70.0, 15.0, 20.0);
    summit_near(-0.2, -0.1);

    g_autoptr(json_t) fit = api_ok("calibrate");
    g_autofree char *fit_text = json_dumps(data(fit), JSON_COMPACT);
    printf("calibrate: %s\n", fit_text);

    // Over a grid of picture points at five pans and five zooms: the calibration against the
    // truth, and the head's own values (with the fitted north) against it.
    const double pans[] = {-150.0, -80.0, 0.0, 75.0, 150.0};
    const double tilts[] = {-10.0, -3.0, 0.0, 4.0, 12.0};
    const double zooms[] = {54.0, 40.0, 20.0, 10.0, 4.0};
    const double xs[] = {-0.9, 0.0, 0.9};
    const double ys[] = {-0.8, 0.0, 0.8};
    error_stats before[5], after[5], all;
    // Every grid point of the picture against the truth, into `stats` (and `total`).
    auto measure = [&](error_stats *stats, error_stats *total) {
        for (double x : xs) {
            for (double y : ys) {
                double azimuth = 0, elevation = 0;
                truth_at(x, y, &azimuth, &elevation);
                const std::string point = "{\"x\": " + num(x) + ", \"y\": " + num(y) + "}";
                g_autoptr(json_t) seen = api_ok("bearingAt", point.c_str());
                json_t *d = data(seen);
                const double db = angle_diff(real(d, "bearing"), azimuth - TRUE_NORTH);
                const double de = real(d, "elevation") - elevation;
                stats->add(db, de);
                const double sd = real(d, "accuracy");
                if (!total)
                    continue;
                total->add(db, de);
                if (!isnan(sd)) {
                    ++total->stated;
                    total->honest += fabs(db) <= 2.0 * sd ? 1 : 0;
                    total->small += sd < 0.2 ? 1 : 0;
                }
            }
        }
    };
    for (int p = 0; p < 5; ++p) {
        for (int zi = 0; zi < 5; ++zi) {
            // Zooms back and forth, so the head moves little between positions.
            const int z = p % 2 == 0 ? zi : 4 - zi;
            settle(pans[p], tilts[p], zooms[z]);
            measure(&after[z], &all);
            json_decref(api_ok("setCalibration", R"({"enabled": false})"));
            measure(&before[z], nullptr);
            json_decref(api_ok("setCalibration", R"({"enabled": true})"));
        }
    }
    printf("zoom | before: bearing rms, worst | elevation rms, worst || after: bearing rms, "
           "worst | elevation rms, worst\n");
    double worst_before = 0.0;
    for (int z = 0; z < 5; ++z) {
        printf("%4.0f | %6.3f %6.3f | %6.3f %6.3f || %6.3f %6.3f | %6.3f %6.3f\n", zooms[z],
               before[z].bearing_rms(), before[z].worst_bearing, before[z].elevation_rms(),
               before[z].worst_elevation, after[z].bearing_rms(), after[z].worst_bearing,
               after[z].elevation_rms(), after[z].worst_elevation);
        worst_before = fmax(worst_before, before[z].worst_bearing);
    }
    printf("accuracy stated at %d of %d points; true error within 2 accuracy at %d, accuracy "
           "under 0.2 at %d\n",
           all.stated, all.points, all.honest, all.small);
    EXPECT_GT(worst_before, 1.0);
    EXPECT_LT(all.bearing_rms(), 0.1);
    EXPECT_LT(all.worst_bearing, 0.3);
    EXPECT_LT(all.elevation_rms(), 0.1);
    EXPECT_GE(all.honest, 0.9 * all.points);
    EXPECT_GT(all.small, all.points / 2);

    // Sea points 0.5 to 3 km away, from 30 m up, ranged on the ground.
    settle(40.0, -2.0, 20.0);
    const double r = 6371008.8 / (1.0 - 0.13);
    for (double distance : {500.0, 1000.0, 2000.0, 3000.0}) {
        const double angle = distance / r;
        const double dip =
            atan2(r * cos(angle) - (r + 30.0), r * sin(angle)) / DEG; // negative: below
        double x = 0, y = 0;
        ASSERT_TRUE(vbtest::sim_project(conn_, FULL_STREAM, 42.0, dip, &x, &y)) << distance;
        const std::string point = "{\"x\": " + num(x) + ", \"y\": " + num(y) + "}";
        g_autoptr(json_t) seen = api_ok("bearingAt", point.c_str());
        json_t *ground = json_object_get(data(seen), "ground");
        ASSERT_TRUE(json_is_object(ground)) << distance;
        EXPECT_NEAR(real(ground, "distance"), distance, 0.1 * distance);
        printf("sea point at %4.0f m: ranged at %7.1f m\n", distance, real(ground, "distance"));
    }

    // checkNorth expects the sun where the truth shows it, and the map's cone states its
    // accuracy.
    settle(sun_pan, sun_elevation - 1.0, 20.0);
    double sun_x = 0, sun_y = 0;
    ASSERT_TRUE(
        vbtest::sim_project(conn_, FULL_STREAM, sun_azimuth, sun_elevation, &sun_x, &sun_y));
    g_autoptr(json_t) check =
        api_ok("checkNorth", (std::string(R"({"time": ")") + when + "\"}").c_str());
    EXPECT_NEAR(real(data(check), "x"), sun_x, 0.005);
    EXPECT_NEAR(real(data(check), "y"), sun_y, 0.005);
    g_autoptr(json_t) cone = api_ok("getViewCone");
    EXPECT_LT(real(json_object_get(data(cone), "properties"), "accuracy"), 0.2);

    // Every bad input is a clear error and changes nothing.
    g_autoptr(json_t) kept = api_ok("getCalibration");
    g_autoptr(json_t) listed = api_ok("listSightings");
    EXPECT_EQ(error_code("addSighting", R"({"x": 1.5, "target": {"bearing": 10}})"), 1000);
    EXPECT_EQ(error_code("addSighting",
                         R"({"x": 0, "target": {"sun": true, "time": "2026-12-15T00:00:00Z"}})"),
              2102);
    EXPECT_EQ(error_code("addSighting", R"({"x": 0, "target": {"landmark": "mark99"}})"), 1000);
    EXPECT_EQ(error_code("calibrate", R"({"fit": ["north", "roll"]})"), 1000);
    g_autoptr(json_t) kept_after = api_ok("getCalibration");
    g_autoptr(json_t) listed_after = api_ok("listSightings");
    EXPECT_TRUE(json_equal(data(kept), data(kept_after)));
    EXPECT_TRUE(json_equal(data(listed), data(listed_after)));
    for (int i = 8; i < 64; ++i)
        json_decref(api_ok("addSighting", R"({"x": 0, "target": {"bearing": 10}})"));
    EXPECT_EQ(error_code("addSighting", R"({"x": 0, "target": {"bearing": 10}})"), 2105);
}

} // namespace
} // namespace e2e
