// Sightings, the calibration fitted to them, and what it does to every bearing: the head here
// reports what the camera's truth (calib_truth.h) is not, and each sighting names the target
// the truth shows at the point clicked.
#include "api_fixture.h"
#include "geo_fixture.h"

#include "../calib/calib_truth.h"

#include "geo/geodesy.h"
#include "geo/ground.h"
#include "state/calibration.h"
#include "state/config.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>

namespace vbapi
{
namespace
{

class CalibApi : public GeoApi
{
  protected:
    // The time of the head's status is the PTZ tracking's to keep, which these tests stand in
    // for; the next test finds none.
    void TearDown() override
    {
        compass_config *c = config_transaction_begin();
        c->status_time = 0;
        config_transaction_release();
        GeoApi::TearDown();
    }
    // Where the head reports itself, and the view the calibration forms from it, as the PTZ
    // tracking leaves them.
    void point(calib_head h)
    {
        head(h.pan, h.tilt, h.fov, TRUTH_ASPECT);
        compass_config *c = config_transaction_begin();
        calibration_view_update(c);
        config_transaction_release();
    }
    // Points the head, then says which target the truth shows at (x, y), clicked a hair off.
    json_auto sight(calib_head h, double x, double y, bool with_elevation)
    {
        const calib_sighting s = clicks_.sight(h, x, y, with_elevation);
        point(h);
        std::string target = R"({"bearing": )" + number(s.bearing);
        if (with_elevation)
            target += R"(, "elevation": )" + number(s.elevation);
        return call("addSighting", R"({"x": )" + number(s.x) + R"(, "y": )" + number(s.y) +
                                       R"(, "target": )" + target + "}}");
    }
    // Eight sightings clicked where the truth shows their targets.
    void sight_eight()
    {
        clicker plan;
        const calib_head heads[] = {{10, 0, 54},  {10, 0, 54},  {130, 8, 20}, {130, 8, 20},
                                    {250, -3, 4}, {250, -3, 4}, {300, 2, 54}, {70, 15, 20}};
        const double points[][2] = {{-0.7, 0.1}, {0.65, -0.2}, {-0.6, 0.3}, {0.55, -0.4},
                                    {-0.6, 0.2}, {0.7, -0.3},  {0.1, 0.5},  {-0.2, -0.1}};
        const bool elevations[] = {false, true, true, false, true, true, true, true};
        for (int i = 0; i < 8; ++i) {
            json_auto added = sight(heads[i], points[i][0], points[i][1], elevations[i]);
            ASSERT_TRUE(json_object_get(added.get(), "data")) << text(added.get());
        }
    }
    int sightings()
    {
        json_auto list = call("listSightings");
        return (int)json_array_size(json_object_get(list.get(), "data"));
    }
    // The true bearing and elevation at (x, y) with the head where it is.
    void truth_at(calib_head h, double x, double y, double *bearing, double *elevation)
    {
        calib_bearing_at(truth_params(), h, TRUTH_ASPECT, x, y, bearing, elevation);
    }
    json_auto at(double x, double y)
    {
        return call("bearingAt", R"({"x": )" + number(x) + R"(, "y": )" + number(y) + "}");
    }

    clicker clicks_;
};

json_t *data_of(const json_auto &answer)
{
    return json_object_get(answer.get(), "data");
}

TEST_F(CalibApi, CalibrateFitsTheTruthAndEveryBearingFollows)
{
    sight_eight();
    EXPECT_EQ(sightings(), 8);
    json_auto fit = call("calibrate");
    json_t *d = data_of(fit);
    ASSERT_TRUE(d) << text(fit.get());
    EXPECT_NEAR(real(d, "north"), 7.0, 0.05);
    EXPECT_NEAR(real(d, "lean"), 1.5, 0.1);
    EXPECT_NEAR(real(d, "leanToward"), 60.0, 5.0);
    EXPECT_NEAR(real(d, "tiltOffset"), 0.4, 0.05);
    EXPECT_LT(real(d, "rms"), 0.05);
    EXPECT_EQ(text(json_object_get(d, "fitted")), R"(["north", "fov", "level", "tilt"])");
    json_t *widest = json_array_get(json_object_get(d, "fov"), 2);
    EXPECT_NEAR(real(widest, "actual"), 54.0 * 0.95, 0.1);
    EXPECT_EQ(json_array_size(json_object_get(d, "residuals")), 8u);
    json_auto stored = call("getCalibration");
    EXPECT_EQ(real(data_of(stored), "north"), real(d, "north"));

    // Anywhere in the picture, the bearing and elevation are the truth's, with an accuracy.
    const calib_head h = {200.0, -6.0, 30.0};
    point(h);
    const double points[][2] = {{0.8, 0.7}, {-0.9, -0.5}};
    for (const auto &p : points) {
        double tb, te;
        truth_at(h, p[0], p[1], &tb, &te);
        json_auto answer = at(p[0], p[1]);
        json_t *a = data_of(answer);
        EXPECT_NEAR(calib_wrap_180(real(a, "bearing") - tb), 0.0, 0.1) << text(a);
        EXPECT_NEAR(real(a, "elevation"), te, 0.1) << text(a);
        EXPECT_LT(real(a, "accuracy"), 0.2);
        EXPECT_LT(real(a, "elevationAccuracy"), 0.2);
    }
    json_auto view = call("getView");
    json_t *v = data_of(view);
    const calib_params truth = truth_params();
    EXPECT_NEAR(real(v, "fov"), calib_actual_fov(&truth, 30.0), 0.2);
    EXPECT_EQ(real(v, "fovReported"), 30.0);
    EXPECT_EQ(real(v, "pan"), 200.0);
    EXPECT_LT(real(v, "accuracy"), 0.2);

    // Off: the head's own values, no accuracy; on: the fit again. At the widest zoom's edge
    // the reported field of view alone is more than a degree off.
    const calib_head wide = {200.0, -6.0, 54.0};
    double wb, we;
    truth_at(wide, 0.95, 0.0, &wb, &we);
    EXPECT_TRUE(data_of(call("setCalibration", R"({"enabled": false})")));
    point(wide);
    json_auto off = at(0.95, 0.0);
    EXPECT_GT(fabs(calib_wrap_180(real(data_of(off), "bearing") - wb)), 1.0);
    EXPECT_TRUE(json_is_null(json_object_get(data_of(off), "accuracy")));
    EXPECT_EQ(real(data_of(call("getView")), "fov"), 54.0);
    EXPECT_TRUE(data_of(call("setCalibration", R"({"enabled": true})")));
    point(wide);
    EXPECT_NEAR(calib_wrap_180(real(data_of(at(0.95, 0.0)), "bearing") - wb), 0.0, 0.1);
    double tb, te;
    truth_at(h, 0.8, 0.7, &tb, &te);

    // The fit survives a restart.
    restart();
    point(h);
    EXPECT_NEAR(calib_wrap_180(real(data_of(at(0.8, 0.7)), "bearing") - tb), 0.0, 0.1);
    EXPECT_LT(real(data_of(at(0.8, 0.7)), "accuracy"), 0.2);
    EXPECT_EQ(sightings(), 8);

    // A north set by hand is not the one the fit measured.
    EXPECT_TRUE(data_of(call("setNorth", R"({"bearing": 10})")));
    EXPECT_TRUE(json_is_null(json_object_get(data_of(call("getView")), "accuracy")));
}

TEST_F(CalibApi, ListedSightingsCarryTheirRecordAndResidual)
{
    location(47.5, 8.5);
    north(0.0);
    head(100.0, 5.0, 40.0, TRUTH_ASPECT);
    json_auto mark = call("addLandmark", R"({"text": "Mast", "bearing": 104.5})");
    const std::string mark_id = json_string_value(json_object_get(data_of(mark), "id"));
    json_auto added = call("addSighting",
                           R"({"x": 0.25, "y": -0.5, "target": {"landmark": ")" + mark_id + "\"}}");
    ASSERT_TRUE(data_of(added)) << text(added.get());
    const std::string id = json_string_value(json_object_get(data_of(added), "id"));
    json_auto list = call("listSightings");
    json_t *s = json_array_get(data_of(list), 0);
    EXPECT_EQ(text(json_object_get(s, "target")), R"({"landmark": ")" + mark_id + "\"}");
    EXPECT_EQ(real(s, "pan"), 100.0);
    EXPECT_EQ(real(s, "fov"), 40.0);
    EXPECT_EQ(real(s, "bearing"), 104.5);
    EXPECT_TRUE(json_is_null(json_object_get(s, "elevation")));
    // With the head's own values, the point at x 0.25 lies atan(0.25 tan 20) to the right.
    double b, e;
    calib_bearing_at(calib_params{}, {100.0, 5.0, 40.0}, TRUTH_ASPECT, 0.25, -0.5, &b, &e);
    EXPECT_NEAR(real(json_object_get(s, "residual"), "bearing"), b - 104.5, 1e-9);
    EXPECT_TRUE(json_is_string(json_object_get(s, "time")));

    EXPECT_TRUE(data_of(call("removeSighting", R"({"id": ")" + id + R"("})")));
    EXPECT_EQ(sightings(), 0);
}

TEST_F(CalibApi, EveryBadInputIsAClearErrorAndChangesNothing)
{
    head(10.0, 0.0, 54.0, TRUTH_ASPECT);
    // A landmark by position whose direction is unknown once the location is forgotten.
    location(47.5, 8.5);
    json_auto far = call("addLandmark", R"({"text": "Far", "lat": 47.6, "lon": 8.6})");
    ASSERT_TRUE(data_of(far)) << text(far.get());
    ASSERT_TRUE(data_of(call("setLocation", R"({"lat": null, "lon": null})")));
    const std::string far_target = std::string(R"({"x": 0, "target": {"landmark": ")") +
                                   json_string_value(json_object_get(data_of(far), "id")) + "\"}}";
    ASSERT_TRUE(data_of(call("addSighting", R"({"x": 0, "target": {"bearing": 10}})")));
    json_auto before = call("listSightings");
    const struct {
        const char *method;
        const char *params;
        int code;
    } cases[] = {
        {"addSighting", R"({"target": {"bearing": 10}})", 4001},
        {"addSighting", R"({"x": 1.2, "target": {"bearing": 10}})", 1000},
        {"addSighting", R"({"x": 0, "y": -1.01, "target": {"bearing": 10}})", 1000},
        {"addSighting", R"({"x": 0})", 4001},
        {"addSighting", R"({"x": 0, "target": "sun"})", 4002},
        {"addSighting", R"({"x": 0, "target": {}})", 4001},
        {"addSighting", R"({"x": 0, "target": {"sun": true, "bearing": 3}})", 1000},
        {"addSighting", R"({"x": 0, "target": {"bearing": 360}})", 1000},
        {"addSighting", R"({"x": 0, "target": {"bearing": 3, "elevation": 91}})", 1000},
        {"addSighting", R"({"x": 0, "target": {"landmark": "mark99"}})", 1000},
        {"addSighting", far_target.c_str(), 2100},
        {"addSighting", R"({"x": 0, "target": {"sun": true}})", 2100},
        {"addSighting", R"({"x": 0, "target": {"sun": false}})", 1000},
        {"addSighting", R"({"x": 0, "target": {"sun": true, "time": "noon"}})", 1000},
        {"removeSighting", R"({"id": "sight999"})", 1000},
        {"removeSighting", R"({"id": 3})", 4002},
        {"calibrate", R"({"fit": ["north", "zoom"]})", 1000},
        {"calibrate", R"({"fit": []})", 1000},
        {"calibrate", R"({"fit": "north"})", 4002},
        {"calibrate", R"({"fit": ["fov"]})", 2104},
        {"setCalibration", R"({"enabled": 1})", 4002},
        {"setCalibration", "{}", 4001},
    };
    for (const auto &c : cases) {
        json_auto answer = call(c.method, c.params);
        json_t *error = json_object_get(answer.get(), "error");
        EXPECT_EQ(json_integer_value(json_object_get(error, "code")), c.code)
            << c.method << " " << c.params << ": " << text(answer.get());
    }
    EXPECT_EQ(text(before.get()), text(call("listSightings").get()));
    EXPECT_FALSE(json_is_true(json_object_get(data_of(call("getCalibration")), "calibrated")));

    // The sun below the horizon: midnight in the Alps.
    location(47.5, 8.5);
    json_auto night =
        call("addSighting", R"({"x": 0, "target": {"sun": true, "time": "2026-12-15T00:00:00Z"}})");
    EXPECT_EQ(text(json_object_get(night.get(), "error")), E2102);

    // What the sightings cannot determine says what is missing.
    north(0.0);
    json_auto level = call("calibrate", R"({"fit": ["level"]})");
    EXPECT_NE(text(level.get()).find("three pans or more"), std::string::npos) << text(level.get());

    // The 65th sighting.
    for (int i = sightings(); i < 64; ++i)
        ASSERT_TRUE(data_of(call("addSighting", R"({"x": 0.5, "target": {"bearing": 20}})")));
    json_auto full = call("addSighting", R"({"x": 0.5, "target": {"bearing": 20}})");
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(full.get(), "error"), "code")),
              2105);
    EXPECT_EQ(sightings(), 64);
}

TEST_F(CalibApi, PointsBelowTheHorizonLieOnTheGround)
{
    north(0.0);
    head(90.0, -3.0, 20.0, TRUTH_ASPECT);
    EXPECT_TRUE(json_is_null(json_object_get(data_of(at(0.0, 0.5)), "ground")));
    EXPECT_TRUE(data_of(call("setLocation", R"({"lat": 47.5, "lon": 8.5, "height": 30})")));
    json_auto below = at(0.2, 0.5);
    json_t *a = data_of(below);
    json_t *ground = json_object_get(a, "ground");
    ASSERT_TRUE(json_is_object(ground)) << text(a);
    double distance = 0.0;
    ASSERT_TRUE(geo_ground_distance(30.0, real(a, "elevation"), &distance));
    EXPECT_DOUBLE_EQ(real(ground, "distance"), distance);
    const geo_point p = geo_destination({47.5, 8.5}, real(a, "bearing"), distance);
    EXPECT_DOUBLE_EQ(real(ground, "lat"), p.lat);
    EXPECT_DOUBLE_EQ(real(ground, "lon"), p.lon);
    EXPECT_TRUE(json_is_null(json_object_get(data_of(at(0.0, -0.9)), "ground")));
}

TEST_F(CalibApi, EveryViewCarriesTheTimeOfItsStatus)
{
    head(10.0, 0.0, 54.0, TRUTH_ASPECT);
    compass_config *c = config_transaction_begin();
    c->status_time = 1798938123456789; // 2027-01-03T01:02:03.456789Z
    config_transaction_release();
    EXPECT_EQ(text(json_object_get(data_of(call("getView")), "time")),
              R"("2027-01-03T01:02:03.456Z")");
    EXPECT_EQ(text(json_object_get(data_of(at(0.5, 0.0)), "time")),
              R"("2027-01-03T01:02:03.456Z")");
}

// The calibration and the sightings have groups of their own, there only while there are any;
// what does not read is dropped and the rest kept.
TEST_F(CalibApi, SettingsGroupsComeAndGoAndBadEntriesAreDropped)
{
    sight_eight();
    ASSERT_TRUE(data_of(call("calibrate")));
    EXPECT_NE(setting("covariance", "calibration"), "(none)");
    json_auto listed = call("listSightings");
    EXPECT_NE(setting(json_string_value(json_object_get(json_array_get(data_of(listed), 0), "id")),
                      "sightings"),
              "(none)");
    for (int i = 0; i < 8; ++i) {
        json_auto list = call("listSightings");
        const char *id = json_string_value(json_object_get(json_array_get(data_of(list), 0), "id"));
        ASSERT_TRUE(data_of(call("removeSighting", std::string(R"({"id": ")") + id + "\"}")));
    }
    std::string file = vbtest::read_file(settings_path());
    EXPECT_EQ(file.find("[sightings]"), std::string::npos) << file;

    // A damaged calibration is dropped whole; a damaged sighting alone.
    file += "[sightings]\nsight3=0.5;0;10;0;54;1.7;1798938123;bearing;;12;;\n"
            "sight4=2;0;10;0;54;1.7;1798938123;bearing;;12;;\n";
    const size_t at = file.find("tilt_offset=");
    ASSERT_NE(at, std::string::npos);
    file.replace(at, strlen("tilt_offset="), "tilt_offset=level");
    vbtest::write_file(settings_path(), file);
    restart();
    EXPECT_FALSE(json_is_true(json_object_get(data_of(call("getCalibration")), "calibrated")));
    json_auto list = call("listSightings");
    ASSERT_EQ(json_array_size(data_of(list)), 1u) << text(list.get());
    EXPECT_EQ(real(json_array_get(data_of(list), 0), "x"), 0.5);
}

} // namespace
} // namespace vbapi
