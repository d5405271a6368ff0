#include "geo/ground.h"

#include <gtest/gtest.h>
#include <math.h>

namespace
{

// The depression at which a point of the sea `distance` away appears, by plain geometry on the
// refracted sphere.
double elevation_of(double height, double distance)
{
    const double r = 6371008.8 / (1.0 - 0.13);
    const double angle = distance / r;
    const double px = r * sin(angle), py = r * cos(angle);
    return atan2(py - (r + height), px) * 180.0 / M_PI;
}

TEST(Ground, DistancesOfTheSeaComeBackFromTheirDepression)
{
    const double cases[][2] = {
        {30.0, 500.0}, {30.0, 3000.0}, {30.0, 15000.0}, {2.0, 100.0}, {1500.0, 40000.0}};
    for (const auto &c : cases) {
        double distance = 0.0;
        ASSERT_TRUE(geo_ground_distance(c[0], elevation_of(c[0], c[1]), &distance)) << c[1];
        EXPECT_NEAR(distance, c[1], c[1] * 1e-9) << c[1];
    }
}

TEST(Ground, NothingAboveTheHorizon)
{
    double distance = 0.0;
    // From 30 m the sea's horizon lies about 0.166 degree down.
    EXPECT_FALSE(geo_ground_distance(30.0, 1.0, &distance));
    EXPECT_FALSE(geo_ground_distance(30.0, 0.0, &distance));
    EXPECT_FALSE(geo_ground_distance(30.0, -0.15, &distance));
    EXPECT_TRUE(geo_ground_distance(30.0, -0.2, &distance));
    EXPECT_GT(distance, 10000.0);
    // A lens on the ground sees the ground at its feet.
    ASSERT_TRUE(geo_ground_distance(0.0, -10.0, &distance));
    EXPECT_EQ(distance, 0.0);
}

} // namespace
