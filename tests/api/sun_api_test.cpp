// The sun as the service sees it (getSun), north set on it and checked against it (setNorth
// with "sun", checkNorth), through the real HTTP server.
#include "geo_fixture.h"

#include "geo/geodesy.h"

#include <math.h>

#include <string>

namespace vbapi
{
namespace
{

// Apparent topocentric positions from PyEphem 4.1 (python3-ephem: observer at sea level,
// 1010 hPa, 10 °C, so refraction included), not from the service's equations.
struct sun_reference {
    // Degrees, with south negative: the third reference lies at latitude −33.9.
    double lat, lon;
    const char *time;
    double azimuth, elevation;
};
// Keep the first entry first: NorthSetOnTheSunPutsItsAzimuthAtThePoint takes REFERENCES[0] as the
// sun's place for NOON at 47.5, 8.5. The last entry is the instant of NIGHT, with the sun about
// 43° below the horizon.
const sun_reference REFERENCES[] = {
    {47.5, 8.5, "2026-12-15T12:00:00Z", 189.42177285574704, 18.72665749650412},
    {47.5, 8.5, "2026-12-15T09:00:00Z", 147.1020573621314, 12.508708554444741},
    {-33.9, 18.4, "1955-01-20T09:30:00Z", 60.359945808722614, 66.34368329527402},
    {35.0, 139.7, "2026-12-15T02:00:00Z", 170.3026663499123, 31.14057753942107},
    {47.5, 8.5, "2026-12-15T20:00:00Z", 283.1532784585324, -43.45480072611793},
};
// The quotes are part of the value, so the text can follow "time": in a request body and still
// give valid JSON.
const char *const NOON = R"("2026-12-15T12:00:00Z")";
const char *const NIGHT = R"("2026-12-15T20:00:00Z")";

// Distance between two directions across the wrap: 359.9 and 0.1 differ by 359.8 as plain numbers,
// but by −0.2 once wrapped, so the result is 0.2.
double angle_diff(double a, double b)
{
    return fabs(geo_wrap_180(a - b));
}

TEST_F(GeoApi, SunMatchesAnIndependentEphemeris)
{
    for (const auto &r : REFERENCES) {
        SCOPED_TRACE(r.time);
        location(r.lat, r.lon);
        json_auto answer = call("getSun", std::string(R"({"time": ")") + r.time + "\"}");
        json_t *d = json_object_get(answer.get(), "data");
        ASSERT_TRUE(d) << text(answer.get());
        // The azimuth goes through angle_diff because 0 and 360 are the same direction; the
        // elevation has no such seam and is compared directly.
        EXPECT_LT(angle_diff(real(d, "azimuth"), r.azimuth), 0.05);
        EXPECT_NEAR(real(d, "elevation"), r.elevation, 0.05);
        EXPECT_STREQ(json_string_value(json_object_get(d, "time")), r.time);
    }
}

TEST_F(GeoApi, SunDefaultsToNowAndRefusesBadTimes)
{
    // A location is set before the bad times are tried, because without one even a good time is
    // answered with E2100, as the end of this test shows.
    location(47.5, 8.5);
    // Both clock readings are cut to whole seconds, the unit g_date_time_to_unix gives. A call
    // made at 10.7 s and answered with 10 still passes, because before is 10 as well.
    const gint64 before = g_get_real_time() / G_USEC_PER_SEC;
    json_auto now = call("getSun");
    const gint64 after = g_get_real_time() / G_USEC_PER_SEC;
    g_autoptr(GDateTime) when = g_date_time_new_from_iso8601(
        json_string_value(json_object_get(json_object_get(now.get(), "data"), "time")), nullptr);
    ASSERT_TRUE(when) << text(now.get());
    EXPECT_GE(g_date_time_to_unix(when), before);
    EXPECT_LE(g_date_time_to_unix(when), after);

    // E4002 stands for a time that is not a JSON string, null included. E1000 stands for a string
    // that is refused: no T and Z, an offset in place of Z, or a day that does not exist.
    const struct {
        const char *params;
        const std::string &error;
    } cases[] = {
        {R"({"time": 1765800000})", E4002},
        {R"({"time": null})", E4002},
        {R"({"time": "2026-12-15 12:00:00"})", E1000},
        {R"({"time": "2026-12-15T12:00:00+01:00"})", E1000},
        {R"({"time": "2026-02-30T12:00:00Z"})", E1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(post(request("getSun", c.params)), error("getSun", c.error));
    }
    // Null for both coordinates takes the location away again, so a time that was good before now
    // gets E2100.
    post(request("setLocation", R"({"lat": null, "lon": null})"));
    EXPECT_EQ(post(request("getSun", std::string(R"({"time": )") + NOON + "}")),
              error("getSun", E2100));
}

TEST_F(GeoApi, NorthSetOnTheSunPutsItsAzimuthAtThePoint)
{
    location(47.5, 8.5);
    // Pan 40, tilt 10, field of view 50. The sun stands at elevation 18.7, so it is above the
    // centre and the point checkNorth names later is not (0, 0).
    head(40.0, 10.0, 50.0, 16 / 9.0);
    // The tail of a request: each use supplies the opening brace and the sun member, and this adds
    // the time and the closing brace.
    const std::string at_noon = std::string(R"(, "time": )") + NOON + "}";

    // At the centre the head itself looks at the sun's azimuth.
    EXPECT_EQ(post(request("setNorth", std::string(R"({"sun": {})") + at_noon)),
              data("setNorth", "{}"));
    json_auto view = call("getView");
    EXPECT_LT(
        angle_diff(real(json_object_get(view.get(), "data"), "bearing"), REFERENCES[0].azimuth),
        0.05);
    // The stored north is the pan that looks true north, since a bearing is pan minus north. Pan
    // 40 on the sun at 189.42 gives 40 − 189.42 = −149.42.
    EXPECT_EQ(setting("north_valid"), "true");
    EXPECT_NEAR(g_ascii_strtod(setting("north").c_str(), nullptr),
                geo_wrap_180(40.0 - REFERENCES[0].azimuth), 0.05);

    // checkNorth names the point where the sun should be; with north put wrong, north set on
    // the sun at that point comes back, and that point's bearing is the sun's azimuth.
    double north_before = 0.0;
    // The value is copied out and the transaction released before the next request is sent; the
    // pointer is fetched anew for the later look at the record.
    compass_config *c = config_transaction_begin();
    north_before = c->north;
    config_transaction_release();
    json_auto check = call("checkNorth", std::string(R"({"time": )") + NOON + "}");
    json_t *d = json_object_get(check.get(), "data");
    ASSERT_TRUE(d) << text(check.get());
    const std::string point =
        "{\"x\": " + number(real(d, "x")) + ", \"y\": " + number(real(d, "y")) + "}";
    EXPECT_GT(fabs(real(d, "y")), 0.1); // the sun stands well above the centre
    // Three degrees off is far more than the tolerances here, so a setNorth that left north alone
    // could not pass.
    north(north_before + 3.0);
    EXPECT_EQ(post(request("setNorth", R"({"sun": )" + point + at_noon)), data("setNorth", "{}"));
    c = config_transaction_begin();
    // This can be far tighter than 0.05: both norths rest on the service's own position of the
    // sun, so its distance from the ephemeris cancels out.
    EXPECT_NEAR(c->north, north_before, 1e-9);
    config_transaction_release();
    json_auto sun = call("getSun", std::string(R"({"time": )") + NOON + "}");
    json_auto seen = call("bearingAt", point);
    EXPECT_NEAR(real(json_object_get(seen.get(), "data"), "bearing"),
                real(json_object_get(sun.get(), "data"), "azimuth"), 1e-9);
    EXPECT_NEAR(real(json_object_get(seen.get(), "data"), "elevation"),
                real(json_object_get(sun.get(), "data"), "elevation"), 1e-9);
    // Compared exactly, because both answers are for the same time and place and must carry the
    // same number.
    EXPECT_EQ(real(d, "sunAzimuth"), real(json_object_get(sun.get(), "data"), "azimuth"));
    EXPECT_EQ(real(d, "sunElevation"), real(json_object_get(sun.get(), "data"), "elevation"));
}

TEST_F(GeoApi, NorthOnTheSunRefusals)
{
    // This gives the head its pan, field of view and aspect; the loop then overwrites the tilt
    // alone.
    head(40.0, 10.0, 50.0, 16 / 9.0);
    const std::string noon = std::string(R"(, "time": )") + NOON + "}";
    const struct {
        // False clears only the flag. The coordinates are still written, so E2100 must come from
        // location_valid and not from an empty position.
        bool located;
        double tilt;
        std::string params;
        const std::string &error;
    } cases[] = {
        {false, 10, R"({"sun": {})" + noon, E2100},
        {true, 10, std::string(R"({"sun": {}, "time": )") + NIGHT + "}", E2102},
        {true, 10, R"({"sun": [])" + noon, E4002},
        {true, 10, R"({"sun": null)" + noon, E4002},
        {true, 10, R"({"sun": {"x": "0"})" + noon, E4002},
        {true, 10, R"({"sun": {"y": 1.5})" + noon, E1000},
        {true, 10, R"({"sun": {}, "time": 7})", E4002},
        {true, 10, R"({"sun": {}, "time": "noon"})", E1000},
        {true, 10, R"({"sun": {}, "bearing": 10)" + noon, E1000},
        {true, 10, R"({"sun": {}, "magnetic": "yes")" + noon, E4002},
        // Straight up a point has no bearing to set.
        {true, 90, R"({"sun": {})" + noon, E1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        // The whole starting state is written again for each case, so no case depends on the one
        // before it.
        compass_config *record = config_transaction_begin();
        record->location_valid = c.located;
        record->latitude = 47.5;
        record->longitude = 8.5;
        record->tilt = c.tilt;
        record->north_valid = true;
        // A value to recognise afterwards: a refused request must leave it at exactly 1.5.
        record->north = 1.5;
        config_transaction_release();
        EXPECT_EQ(post(request("setNorth", c.params)), error("setNorth", c.error));
        record = config_transaction_begin();
        EXPECT_EQ(record->north, 1.5);
        config_transaction_release();
    }
}

TEST_F(GeoApi, CheckNorthTellsWhereTheSunShouldBe)
{
    const std::string noon = std::string(R"({"time": )") + NOON + "}";
    head(0.0, 0.0, 60.0, 16 / 9.0);
    // Neither location nor north is set yet, and the missing location is reported first. With the
    // location in place the next answer names north, E2101.
    EXPECT_EQ(post(request("checkNorth", noon)), error("checkNorth", E2100));
    location(47.5, 8.5);
    EXPECT_EQ(post(request("checkNorth", noon)), error("checkNorth", E2101));
    // North is still missing here, yet the answer is E1000: the time is checked before the lack of
    // north is reported.
    EXPECT_EQ(post(request("checkNorth", R"({"time": "today"})")), error("checkNorth", E1000));

    struct {
        double pan, tilt, north;
        const char *time;
        // Whether x and y come back as numbers. The picture is 60° wide and about 36° high, so
        // with pan −170 and tilt −20 the sun at 18.7 is almost 39° above the centre and out of it.
        // In the NIGHT case the head points at bearing 100 + 180 = 280 and elevation −45, close to
        // the sun at 283.2 and −43.5, so there the horizon is what decides.
        bool seen;
    } cases[] = {
        // North 0: the sun (azimuth 189.4) is just right of the centre when the head pans 185.
        {-175.0, 18.0, 0.0, NOON, true},
        {-175.0, 18.0, 10.0, NOON, true},
        // Behind the head, and above the picture.
        {0.0, 18.0, 0.0, NOON, false},
        {-170.0, -20.0, 0.0, NOON, false},
        // Below the horizon, wherever the head looks.
        {100.0, -45.0, -180.0, NIGHT, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pan << " " << c.tilt << " " << c.north);
        head(c.pan, c.tilt, 60.0, 16 / 9.0);
        north(c.north);
        const std::string when = std::string(R"({"time": )") + c.time + "}";
        json_auto check = call("checkNorth", when);
        json_auto sun = call("getSun", when);
        json_t *d = json_object_get(check.get(), "data");
        ASSERT_TRUE(d) << text(check.get());
        // The sun's position is expected in the answer even when the picture does not show it.
        EXPECT_EQ(real(d, "sunAzimuth"), real(json_object_get(sun.get(), "data"), "azimuth"));
        // json_is_null is false for an absent key, so an unseen sun needs x and y present as null,
        // not left out.
        EXPECT_EQ(json_is_null(json_object_get(d, "x")), !c.seen);
        EXPECT_EQ(json_is_null(json_object_get(d, "y")), !c.seen);
        if (!c.seen)
            continue;
        // The point checkNorth names has the sun's azimuth as its bearing and its elevation.
        json_auto point = call("bearingAt", "{\"x\": " + number(real(d, "x")) +
                                                ", \"y\": " + number(real(d, "y")) + "}");
        json_t *p = json_object_get(point.get(), "data");
        EXPECT_NEAR(real(p, "bearing"), real(d, "sunAzimuth"), 1e-9);
        EXPECT_NEAR(real(p, "elevation"), real(d, "sunElevation"), 1e-9);
    }
}

} // namespace
} // namespace vbapi
