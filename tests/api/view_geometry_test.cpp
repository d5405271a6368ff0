// Picture points with the head's tilt (bearingAt), magnetic north (declination, getView,
// setNorth) and the view as a map feature (getViewCone), through the real HTTP server.
#include "geo_fixture.h"

#include <math.h>

#include <string>

namespace vbapi
{
namespace
{

struct point_case {
    const char *name;
    // Angles in degrees. north is the pan that looks true north; x and y run from −1 to 1 across
    // the picture, with y = −1 at the top.
    double pan, tilt, fov, aspect, north, x, y;
    // The pan is expected within ±180 and the bearing from 0 to 360. In up30_top_left the pan is
    // −59.37 and north 5, so the bearing is −64.37, written as 295.63.
    double want_pan, want_bearing, want_elevation;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// point_case. Without it a failing case would be printed as the bytes of the struct.
void PrintTo(const point_case &c, std::ostream *os)
{
    *os << c.name;
}

// Computed apart from the service's formulas: the lens ray (1, x·tan(hfov/2), −y·tan(vfov/2))
// in (forward, right, up) turned by a rotation matrix about the right axis for the tilt and one
// about the vertical for the pan, then the bearing from atan2(east, north) and the elevation
// from asin of the unit vector's upward part (python3, no code shared with the service).
const point_case POINT_CASES[] = {
    {"level_centre", 10, 0, 60, 16 / 9.0, 0, 0, 0, 10.0, 10.0, 0.0},
    {"level_top_right", 10, 0, 60, 16 / 9.0, 0, 1, -1, 40.0, 40.0, 15.708637829015748},
    {"level_bottom_left", 10, 0, 60, 16 / 9.0, 0, -1, 1, -20.0, 340.0, -15.708637829015748},
    {"up30_centre", -20, 30, 60, 16 / 9.0, 5, 0, 0, -20.0, 335.0, 30.0},
    {"up30_top_left", -20, 30, 60, 16 / 9.0, 5, -1, -1, -59.36931724236473, 295.63068275763527,
     40.64064197241125},
    {"up30_bottom_right", -20, 30, 60, 16 / 9.0, 5, 1, 1, 9.310007070916129, 4.310007070916125,
     10.507692609935205},
    {"down30_top_right", 170, -30, 60, 16 / 9.0, -100, 1, -1, -160.6899929290839, 299.3100070709161,
     -10.507692609935205},
    {"down30_bottom_left", 170, -30, 60, 16 / 9.0, -100, -1, 1, 130.63068275763527,
     230.63068275763527, -40.64064197241125},
    {"up89_9_right_edge", 45, 89.9, 60, 16 / 9.0, 0, 1, 0, 134.82679553478772, 134.82679553478772,
     59.99984885043668},
    {"up89_9_bottom_right", 45, 89.9, 60, 16 / 9.0, 0, 1, 1, 105.5108794994573, 105.51087949945732,
     56.42953142320621},
    {"down89_9_top_left", 45, -89.9, 60, 16 / 9.0, 0, -1, -1, -15.510879499457332,
     344.4891205005427, -56.42953142320621},
    {"wide_4_3_up30_corner", 0, 30, 120, 4 / 3.0, 0, 1, -1, 82.8749836510982, 82.87498365109819,
     42.95197812092384},
    {"wide_4_3_level_left_below", 0, 0, 120, 4 / 3.0, 0, -1, 0.5, -60.0, 300.0,
     -17.991698885678815},
    {"narrow_down30_corner", 100, -30, 2, 16 / 9.0, 30, 1, 1, 101.16124240670968, 71.16124240670968,
     -30.557386584700286},
    {"narrow_up89_9_past_zenith", 100, 89.9, 2, 16 / 9.0, 30, 0.3, -0.7, -125.60215467538966,
     204.39784532461033, 89.58009464566744},
};

// Joins the HTTP fixture with a parameter, so each point case runs as a test of its own.
class PicturePoint : public GeoApi, public testing::WithParamInterface<point_case>
{
};

TEST_P(PicturePoint, MatchesTheRotatedRay)
{
    const point_case &c = GetParam();
    // Worked through for level_top_right: x = 1 is half of 60° to the right, so pan 10 becomes 40.
    // The ray rises tan 30° · 9/16 = 0.325 over a horizontal length of 1/cos 30° = 1.155, and
    // atan(0.28125) is 15.71°.
    head(c.pan, c.tilt, c.fov, c.aspect);
    north(c.north);
    json_auto answer =
        call("bearingAt", "{\"x\": " + number(c.x) + ", \"y\": " + number(c.y) + "}");
    json_t *d = json_object_get(answer.get(), "data");
    ASSERT_TRUE(d) << text(answer.get());
    // Compared without wrapping, so the form counts as well as the direction: down30_top_right
    // must give −160.69 and not 199.31.
    EXPECT_NEAR(real(d, "pan"), c.want_pan, 1e-9);
    EXPECT_NEAR(real(d, "bearing"), c.want_bearing, 1e-9);
    EXPECT_NEAR(real(d, "elevation"), c.want_elevation, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Api, PicturePoint, testing::ValuesIn(POINT_CASES),
                         [](const testing::TestParamInfo<point_case> &info) {
                             // The case name becomes part of the test name, so it may hold only
                             // letters, digits and underscores and must be unique in the table.
                             return std::string(info.param.name);
                         });

TEST_F(GeoApi, StraightUpOrDownHasNoBearing)
{
    struct {
        // The y of the last case comes to about −0.543, a point above the centre. 89.995 is there
        // because it lies within 0.01° of the zenith without being on it.
        double tilt, y, elevation;
    } cases[] = {
        {90.0, 0.0, 90.0},
        {-90.0, 0.0, -90.0},
        {89.995, 0.0, 89.995},
        // Tilted 80 up, the zenith lies tan(10°) up the picture plane: y = −tan 10° / tan 30° ·
        // 16/9.
        {80.0, -tan(10 * M_PI / 180) / tan(30 * M_PI / 180) * 16 / 9, 90.0},
    };
    north(0.0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tilt);
        head(30.0, c.tilt, 60.0, 16 / 9.0);
        json_auto answer = call("bearingAt", R"({"x": 0, "y": )" + number(c.y) + "}");
        json_t *d = json_object_get(answer.get(), "data");
        ASSERT_TRUE(d) << text(answer.get());
        // At the zenith every pan meets the same point, so pan and bearing must both be present as
        // null while the elevation is still given.
        EXPECT_TRUE(json_is_null(json_object_get(d, "pan")));
        EXPECT_TRUE(json_is_null(json_object_get(d, "bearing")));
        EXPECT_NEAR(real(d, "elevation"), c.elevation, 1e-9);
    }
    // Just outside the 0.01° around the zenith a bearing is given.
    head(30.0, 89.98, 60.0, 16 / 9.0);
    // y is left out, and the expected answer is that of the picture's middle: pan 30 with north 0
    // gives bearing 30, at 0.02° from the zenith.
    json_auto answer = call("bearingAt", R"({"x": 0})");
    EXPECT_NEAR(real(json_object_get(answer.get(), "data"), "bearing"), 30.0, 1e-9);
}

TEST_F(GeoApi, BearingAtRefusesBadY)
{
    // Three kinds of refusal: E1000 for a number beyond ±1, E4002 for a value of the wrong type
    // and E4001 for a missing x. Although y may be left out, null does not count as leaving it
    // out.
    const struct {
        const char *params;
        const std::string &error;
    } cases[] = {
        {R"({"x": 0, "y": 1.0001})", E1000},
        {R"({"x": 0, "y": -1.5})", E1000},
        {R"({"x": 0, "y": "0"})", E4002},
        {R"({"x": 0, "y": null})", E4002},
        {R"({"y": 0})", E4001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(post(request("bearingAt", c.params)), error("bearingAt", c.error));
    }
}

TEST_F(GeoApi, MagneticBearings)
{
    // Pan 50 is kept for the whole test; north and the declination are what change.
    head(50.0, 0.0, 60.0, 16 / 9.0);
    // Without north there is no magnetic bearing either.
    post(request("setOptions", R"({"declination": 10})"));
    json_auto view = call("getView");
    EXPECT_TRUE(
        json_is_null(json_object_get(json_object_get(view.get(), "data"), "magneticBearing")));

    struct {
        // Both are JSON text pasted into the requests, so a case can also leave a member out.
        const char *declination, *set_north;
        // The true bearing is the magnetic one plus the declination: 355 + 12.5 = 367.5, written
        // as 7.5. Read the other way, a true bearing of 0 with declination 8 is −8, written as
        // 352.
        double bearing, magnetic;
    } cases[] = {
        {"10", R"({"bearing": 80, "magnetic": true})", 90.0, 80.0},
        {"10", R"({"bearing": 80, "magnetic": false})", 80.0, 70.0},
        {"10", R"({"bearing": 80})", 80.0, 70.0},
        {"-12.5", R"({"bearing": 355, "magnetic": true})", 342.5, 355.0},
        {"12.5", R"({"bearing": 355, "magnetic": true})", 7.5, 355.0},
        {"-90", R"({"bearing": 10})", 10.0, 100.0},
        // Without a bearing the head looks at magnetic north.
        {"8", R"({"magnetic": true})", 8.0, 0.0},
        {"8", R"({})", 0.0, 352.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set_north);
        // The declination has to be in place before setNorth, which needs it to turn a magnetic
        // bearing into a true one.
        post(request("setOptions", std::string(R"({"declination": )") + c.declination + "}"));
        EXPECT_EQ(post(request("setNorth", c.set_north)), data("setNorth", "{}"));
        json_auto answer = call("getView");
        json_t *d = json_object_get(answer.get(), "data");
        EXPECT_NEAR(real(d, "bearing"), c.bearing, 1e-9);
        EXPECT_NEAR(real(d, "magneticBearing"), c.magnetic, 1e-9);
    }

    // A bad flag changes nothing.
    north(0.0);
    EXPECT_EQ(post(request("setNorth", R"({"bearing": 80, "magnetic": 1})")),
              error("setNorth", E4002));
    json_auto after = call("getView");
    // Pan 50 with north 0. Had the refused request been applied, this would be 80.
    EXPECT_NEAR(real(json_object_get(after.get(), "data"), "bearing"), 50.0, 1e-9);
}

TEST_F(GeoApi, DeclinationOptionIsCheckedAndKeptOnlyWhileNotZero)
{
    // The file holds no declination, which is how zero is stored; the end of the test comes back
    // to this exact text.
    const std::string before = with_ids("[general]\ncompass_state=true\nnorth=12.5\n"
                                        "north_valid=true\n\n[hidden_presets]\n"
                                        "id_preset_0=$GATE\n");
    // Written before the restart, so that the service starts from these settings.
    vbtest::write_file(settings_path(), before);
    restart();
    const struct {
        const char *params;
        std::string answer;
    } refused[] = {
        {R"({"declination": 90.5})", error("setOptions", E1000)},
        {R"({"declination": -91})", error("setOptions", E1000)},
        {R"({"declination": "3"})", error("setOptions", E4002)},
        {R"({"declination": null})", error("setOptions", E4002)},
        // Checked before anything is applied.
        {R"({"readout": true, "declination": 100})", error("setOptions", E1000)},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(post(request("setOptions", c.params)), c.answer);
    }
    // The whole file is compared, so a refused request may not even rewrite it in another form.
    EXPECT_EQ(vbtest::read_file(settings_path()), before);

    post(request("setOptions", R"({"declination": -3.25})"));
    EXPECT_EQ(setting("declination"), "-3.25");
    // After a restart the value can only come from the settings file. −3.25 has an exact binary
    // form, so it can be compared without a tolerance.
    restart();
    json_auto options = call("getOptions");
    EXPECT_EQ(real(json_object_get(options.get(), "data"), "declination"), -3.25);
    // The refused request above also carried readout true; it must not have got through by itself.
    EXPECT_FALSE(json_is_true(json_object_get(json_object_get(options.get(), "data"), "readout")));

    // Zero takes the key out of the file again instead of storing a 0.
    post(request("setOptions", R"({"declination": 0})"));
    EXPECT_EQ(vbtest::read_file(settings_path()), before);
}

// Points of the arc, computed apart from the service's formulas: the camera's unit vector
// turned about the axis of the great circle leaving it at the bearing by range / radius
// (Rodrigues' rotation, python3).
struct arc_point {
    // Position in the ring, where 0 and 122 are the camera and the arc runs from 1 to 121.
    int index;
    // Longitude comes first, the order GeoJSON uses for a position.
    double lon, lat;
};

TEST_F(GeoApi, ViewConeFollowsTheGreatCircles)
{
    location(47.5, 8.5);
    head(30.0, -20.0, 60.0, 16 / 9.0);
    north(-60.0); // bearing 90
    json_auto cone = call("getViewCone", R"({"range": 20000})");
    json_t *feature = json_object_get(cone.get(), "data");
    ASSERT_TRUE(feature) << text(cone.get());
    EXPECT_STREQ(json_string_value(json_object_get(feature, "type")), "Feature");
    json_t *geometry = json_object_get(feature, "geometry");
    EXPECT_STREQ(json_string_value(json_object_get(geometry, "type")), "Polygon");
    json_t *rings = json_object_get(geometry, "coordinates");
    ASSERT_EQ(json_array_size(rings), 1u);
    json_t *ring = json_array_get(rings, 0);
    // The camera, 121 points 0.5° apart from bearing 60 to 120, the camera.
    ASSERT_EQ(json_array_size(ring), 123u);
    const arc_point expected[] = {
        {0, 8.5, 47.5},
        {1, 8.7309592385172, 47.58970045860372},
        {61, 8.766231462601741, 47.499691906791114},
        {121, 8.730169363946112, 47.40983739903408},
        {122, 8.5, 47.5},
    };
    for (const auto &p : expected) {
        SCOPED_TRACE(p.index);
        json_t *pair = json_array_get(ring, p.index);
        EXPECT_NEAR(json_real_value(json_array_get(pair, 0)), p.lon, 1e-9);
        EXPECT_NEAR(json_real_value(json_array_get(pair, 1)), p.lat, 1e-9);
    }
    json_t *properties = json_object_get(feature, "properties");
    EXPECT_EQ(
        text(properties),
        R"({"bearing": 90.0, "fov": 60.0, "range": 20000.0, "moving": false, "north": "true", )"
        R"("accuracy": null})");
}

TEST_F(GeoApi, ViewConeStepsAndTheAntimeridian)
{
    location(10.0, 179.9);
    north(0.0);
    struct {
        double fov;
        // Steps of at most 0.5° plus one give the arc, and the camera is added at both ends. 60
        // makes 120 steps, so 121 + 2 = 123; 1.2 needs 3 steps, so 4 + 2 = 6; 0 still has one
        // step, so 2 + 2 = 4. 400 is cut to a full circle of 720 steps, which gives 723.
        size_t points;
    } cases[] = {{60.0, 123}, {1.2, 6}, {1.0, 5}, {0.0, 4}, {400.0, 723}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fov);
        head(90.0, 0.0, c.fov, 16 / 9.0);
        json_auto cone = call("getViewCone", R"({"range": 100000})");
        json_t *ring = json_array_get(
            json_object_get(json_object_get(json_object_get(cone.get(), "data"), "geometry"),
                            "coordinates"),
            0);
        ASSERT_EQ(json_array_size(ring), c.points);
        // Looking east from 179.9 the arc lies past the antimeridian, written as a negative
        // longitude, and no two neighbours are more than half a degree of bearing apart.
        const double centre_lon =
            json_real_value(json_array_get(json_array_get(ring, c.points / 2), 0));
        // 100 km east at latitude 10 is about 0.91° of longitude, and 179.9 + 0.91 = 180.81 is
        // written as −179.19.
        EXPECT_LT(centre_lon, -179.0);
        EXPECT_GE(centre_lon, -180.0);
    }
    // By default the range is 5 km.
    json_auto cone = call("getViewCone");
    EXPECT_EQ(real(json_object_get(json_object_get(cone.get(), "data"), "properties"), "range"),
              5000.0);
}

// At a pole headings are reckoned from the camera's meridian: the arc is a real one, each
// point the range away, 0.5 degrees of longitude from the next.
TEST_F(GeoApi, ViewConeAtThePoles)
{
    head(30.0, 0.0, 60.0, 16 / 9.0);
    north(-60.0); // bearing 90, the arc from 60 to 120
    const double arc_deg = 20000.0 / 6371008.8 * 180.0 / M_PI;
    const struct {
        double lat, first_lon, step, arc_lat;
    } poles[] = {{90.0, 130.0, -0.5, 90.0 - arc_deg}, {-90.0, 70.0, 0.5, -90.0 + arc_deg}};
    for (const auto &pole : poles) {
        SCOPED_TRACE(pole.lat);
        location(pole.lat, 10.0);
        json_auto cone = call("getViewCone", R"({"range": 20000})");
        json_t *ring = json_array_get(
            json_object_get(json_object_get(json_object_get(cone.get(), "data"), "geometry"),
                            "coordinates"),
            0);
        ASSERT_EQ(json_array_size(ring), 123u) << text(cone.get());
        for (size_t i = 1; i <= 121; ++i) {
            SCOPED_TRACE(i);
            json_t *pair = json_array_get(ring, i);
            EXPECT_NEAR(json_real_value(json_array_get(pair, 0)),
                        pole.first_lon + pole.step * (double)(i - 1), 1e-9);
            EXPECT_NEAR(json_real_value(json_array_get(pair, 1)), pole.arc_lat, 1e-9);
        }
    }
}

TEST_F(GeoApi, ViewConeErrors)
{
    head(0.0, 0.0, 60.0, 16 / 9.0);
    // Neither location nor north is set, so the first three cases also show that the range is
    // checked before the location. The last has a good range and gets E2100.
    const struct {
        const char *params;
        std::string answer;
    } cases[] = {
        {R"({"range": 0.5})", error("getViewCone", E1000)},
        {R"({"range": 100001})", error("getViewCone", E1000)},
        {R"({"range": "5000"})", error("getViewCone", E4002)},
        {R"({"range": 5000})", error("getViewCone", E2100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(post(request("getViewCone", c.params)), c.answer);
    }
    location(1.0, 2.0);
    // With the location given, the missing north is the next thing reported.
    EXPECT_EQ(post(request("getViewCone")), error("getViewCone", E2101));
}

} // namespace
} // namespace vbapi
