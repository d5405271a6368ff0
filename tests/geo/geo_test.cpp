/*
 * Checks great-circle geometry, the sun's position and time text against fixed values and, where a
 * function has an inverse, by going there and back. Distances are in metres and angles in degrees,
 * with bearings and azimuths clockwise from north. The sun tests parse their time text first and
 * pass the resulting Unix seconds on, so a time that is refused ends the test before any position
 * is compared.
 */
#include "geo/geodesy.h"
#include "geo/sun.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string>

namespace
{

// Angular difference that ignores the wrap at 0/360.
double angle_diff(double a, double b)
{
    // For 359.9 and 0.1 the plain difference is 359.8, which wraps to -0.2 and gives 0.2.
    return fabs(geo_wrap_180(a - b));
}

TEST(Geodesy, KnownPointsOnTheSphere)
{
    const double one_degree_m = GEO_EARTH_RADIUS_M * M_PI / 180.0; // 111195.08 m
    struct {
        geo_point from, to;
        double bearing, distance;
    } cases[] = {
        {{0, 0}, {0, 1}, 90, one_degree_m},
        {{0, 0}, {1, 0}, 0, one_degree_m},
        {{0, 0}, {0, -1}, 270, one_degree_m},
        {{0, 0}, {-1, 0}, 180, one_degree_m},
        {{0, 0}, {0, 90}, 90, GEO_EARTH_RADIUS_M * M_PI / 2},
        // Across the antimeridian the short way round.
        {{0, 179.5}, {0, -179.5}, 90, one_degree_m},
        // 60 degrees north, one degree of longitude: the great circle leaves a little north of
        // east and is shorter than the parallel (values from unit vectors, not these formulas).
        {{60, 0}, {60, 1}, 89.566985, 55597.01},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.from.lat << "," << c.from.lon << " -> " << c.to.lat << "," << c.to.lon);
        // The bearing goes through angle_diff because due north may come out as a hair under 360
        // as well as 0.
        EXPECT_LT(angle_diff(geo_initial_bearing(c.from, c.to), c.bearing), 1e-4);
        EXPECT_NEAR(geo_distance(c.from, c.to), c.distance, 0.05);
        // Starts from the table's bearing and distance, not the two results just computed, so an
        // error in those functions cannot cancel one in this one.
        geo_point there = geo_destination(c.from, c.bearing, c.distance);
        EXPECT_NEAR(there.lat, c.to.lat, 1e-6);
        EXPECT_LT(angle_diff(there.lon, c.to.lon), 1e-6);
    }
}

TEST(Geodesy, DestinationRoundTripsAndStaysInRange)
{
    // The outermost latitudes lie one degree, about 111 km, from a pole. The longest leg is 100
    // km, so no path reaches a pole, where a bearing has no meaning.
    for (double lat : {-89.0, -45.5, 0.0, 12.25, 47.5, 89.0})
        for (double lon : {-180.0, -179.99, -33.3, 0.0, 120.0, 179.99, 180.0})
            for (double bearing : {0.0, 45.0, 90.0, 179.5, 270.0, 359.9})
                for (double distance : {1.0, 850.0, 5000.0, 100000.0}) {
                    geo_point from{lat, lon};
                    geo_point to = geo_destination(from, bearing, distance);
                    // A leg heading east from 179.99 crosses the antimeridian, so its longitude
                    // must be wrapped. Either sign of 180 is accepted.
                    ASSERT_GE(to.lon, -180.0);
                    ASSERT_LE(to.lon, 180.0);
                    // The allowance grows with the distance: about a thousandth of a millimetre at
                    // 1 m, a tenth of a millimetre at 100 km.
                    ASSERT_NEAR(geo_distance(from, to), distance, distance * 1e-9 + 1e-6);
                    ASSERT_LT(angle_diff(geo_initial_bearing(from, to), bearing), 1e-5)
                        << lat << " " << lon << " " << bearing << " " << distance;
                }
}

// The ranges are half open: 360 becomes 0 in one, and -180 becomes 180 in the other. Whole degrees
// are exact in a double, so the comparisons need no tolerance.
TEST(Geodesy, Wrapping)
{
    EXPECT_EQ(geo_wrap_360(360.0), 0.0);
    EXPECT_EQ(geo_wrap_360(-90.0), 270.0);
    EXPECT_EQ(geo_wrap_360(725.0), 5.0);
    EXPECT_EQ(geo_wrap_180(180.0), 180.0);
    EXPECT_EQ(geo_wrap_180(-180.0), 180.0);
    EXPECT_EQ(geo_wrap_180(270.0), -90.0);
    // Two equal points have no direction between them; the result must still be a plain 0, not
    // NaN.
    EXPECT_EQ(geo_initial_bearing({10, 10}, {10, 10}), 0.0);
}

// Apparent topocentric positions from an independent ephemeris library (PyEphem 4.1, which
// follows the VSOP87 theory, not the equations under test), observer at sea level, 1010 hPa and
// 10 C, times in UT. Elevations include that library's refraction, which matches the standard
// correction to well under 0.01 degree above 5 degrees.
struct sun_reference {
    const char *time;
    // Latitude is positive north and longitude positive east. Seconds are negative before 1970, as
    // in the 1958 row.
    double unix_seconds, lat, lon, azimuth, elevation;
};
// Every row has the sun more than 5 degrees up, where the two refraction models agree closely
// enough for the 0.05 degree limit.
const sun_reference SUN_REFERENCE[] = {
    {"2041-02-16T08:32:33Z", 2244616353, 19.0537, 11.8758, 122.6211, 37.0120},
    {"2013-12-18T03:41:33Z", 1387338093, 11.6956, 90.2041, 137.0009, 41.9857},
    {"2073-10-05T14:21:48Z", 3274438908, -30.3025, 9.4110, 289.4427, 38.5255},
    {"2063-06-03T13:35:15Z", 2948103315, 5.1189, 51.5811, 291.8034, 15.0987},
    {"1997-06-03T13:31:31Z", 865344691, -54.2041, -6.3791, 343.9791, 12.1268},
    {"2075-05-15T01:48:26Z", 3325110506, -51.4561, -158.6752, 313.6175, 7.6623},
    {"2054-10-21T16:20:17Z", 2676212417, -45.6004, -78.3806, 16.0695, 54.4170},
    {"2002-05-03T19:55:29Z", 1020455729, 66.0216, 147.2883, 80.7001, 13.2443},
    {"2023-03-22T16:28:27Z", 1679502507, -19.3954, 11.4706, 275.1135, 12.2063},
    {"2013-08-19T05:24:21Z", 1376889861, 42.7348, 116.5776, 210.7775, 56.6675},
    {"1995-12-04T00:53:02Z", 818038382, -32.3577, 119.3628, 87.1014, 49.1683},
    {"2086-11-04T18:40:11Z", 3687273611, -28.7701, -86.8716, 305.6944, 69.3740},
    {"2085-02-06T11:32:49Z", 3632297569, 26.1707, -65.5122, 110.0564, 5.6481},
    {"2075-08-18T07:02:42Z", 3333337362, 56.7147, 31.6974, 124.7416, 35.1424},
    {"1971-12-14T14:50:54Z", 61570254, -20.5214, -43.8199, 185.5742, 87.3088},
    {"1988-04-07T03:56:48Z", 576388608, 48.2005, 121.8255, 180.7332, 48.7013},
    {"1996-04-17T21:55:29Z", 829778129, 59.5053, -115.6932, 221.4067, 35.3459},
    {"2020-01-08T08:28:52Z", 1578472132, -30.2869, 37.5500, 66.0415, 72.9494},
    {"1958-06-25T08:03:09Z", -363542211, 35.2971, 118.5851, 273.5918, 38.1741},
    {"2045-10-23T17:01:20Z", 2392390880, 62.7837, -131.9668, 128.5520, 5.3658},
    {"1976-07-11T01:45:02Z", 205897502, 2.7305, 100.3141, 65.1514, 33.5044},
    {"2045-06-08T04:53:27Z", 2380510407, 29.4819, 58.0661, 86.9142, 46.4250},
    {"2009-12-26T16:36:38Z", 1261845398, -64.8848, -159.6176, 100.9434, 20.7960},
    {"2070-02-07T06:26:16Z", 3158979976, -20.5278, 169.7024, 258.0493, 11.9328},
};

TEST(Sun, MatchesAnIndependentEphemerisFrom1950To2100)
{
    for (const auto &r : SUN_REFERENCE) {
        SCOPED_TRACE(r.time);
        double t = 0;
        ASSERT_TRUE(sun_parse_time(r.time, &t));
        ASSERT_EQ(t, r.unix_seconds);
        sun_position sun = sun_position_at(t, r.lat, r.lon);
        // The azimuth limit that follows widens with height: at 87.3088 degrees the cosine is
        // about 0.047, so the azimuth may be off by about 1.06 degrees, while near the horizon the
        // limit stays close to 0.05.
        EXPECT_NEAR(sun.elevation, r.elevation, 0.05);
        // Near the zenith the azimuth swings fast; the angle on the sky is what must agree.
        EXPECT_LT(angle_diff(sun.azimuth, r.azimuth) * cos(r.elevation * M_PI / 180), 0.05);
        // angle_diff takes -10 and 350 as equal, so the range needs its own check.
        EXPECT_GE(sun.azimuth, 0.0);
        EXPECT_LT(sun.azimuth, 360.0);
    }
}

TEST(Sun, BelowTheHorizonAtNight)
{
    double t = 0;
    // One instant serves both places: 151.2 degrees east is about ten hours ahead of UT, so it is
    // mid-morning there while it is night at 11 degrees east.
    ASSERT_TRUE(sun_parse_time("2026-12-15T00:00:00Z", &t));
    EXPECT_LT(sun_position_at(t, 48.0, 11.0).elevation, -50.0);  // local midnight in winter
    EXPECT_GT(sun_position_at(t, -33.9, 151.2).elevation, 50.0); // local morning in summer
}

TEST(Sun, ParsesAndFormatsTimes)
{
    // Only UT is accepted, as Z or a zero offset in either sign, and a fraction needs at least one
    // digit after the point. In refused rows the seconds are not compared.
    struct {
        const char *text;
        bool ok;
        double seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", true, 0},
        {"2026-12-15T12:00:00Z", true, 1797336000},
        {"2026-12-15t12:00:00z", true, 1797336000},
        {"2026-12-15T12:00:00+00:00", true, 1797336000},
        {"2026-12-15T12:00:00-00:00", true, 1797336000},
        {"2026-12-15T12:00:00.25Z", true, 1797336000.25},
        {"1950-01-01T00:00:00Z", true, -631152000},
        {"2024-02-29T00:00:00Z", true, 1709164800},
        {"2023-02-29T00:00:00Z", false, 0},
        {"9999-12-31T23:59:59Z", true, 253402300799},
        {"9999-12-31T23:59:60Z", false, 0},
        {"2026-13-01T00:00:00Z", false, 0},
        {"2026-12-15T24:00:00Z", false, 0},
        {"2026-12-15T12:00:00", false, 0},
        {"2026-12-15T12:00:00+01:00", false, 0},
        {"2026-12-15 12:00:00Z", false, 0},
        {"2026-12-15T12:00:00.Z", false, 0},
        {"2026-12-15T12:00:00Zjunk", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects -1, so a time accepted without being stored fails the comparison.
        double t = -1;
        EXPECT_EQ(sun_parse_time(c.text, &t), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(t, c.seconds);
        }
    }
    EXPECT_FALSE(sun_parse_time(nullptr, nullptr));

    char out[32];
    // Covers the epoch, a time on each side of it and the last second of 2099. Whole seconds must
    // come back exactly.
    for (double t : {0.0, 1797336000.0, -631152000.0, 4102444799.0}) {
        sun_format_time(t, out, sizeof out);
        double back = -1;
        ASSERT_TRUE(sun_parse_time(out, &back)) << out;
        EXPECT_EQ(back, t) << out;
    }
    // The fraction is cut off, not rounded: rounding 0.75 up would give 12:00:01.
    sun_format_time(1797336000.75, out, sizeof out);
    EXPECT_STREQ(out, "2026-12-15T12:00:00Z");
}

} // namespace
