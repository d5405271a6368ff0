/*
 * Checks how head readings and calibration parameters become a view, and how that view maps
 * picture points to directions and back. Without parameters the result must agree with the plain
 * lens code; with them, lean, tilt offset and the zoom table are checked against values worked out
 * by hand. The round trips use both view functions, so an error in one that the other does not
 * share shows up.
 */
#include "calib/calib_model.h"
#include "geo/lens.h"

#include <gtest/gtest.h>
#include <math.h>

namespace
{

TEST(CalibModel, WithoutModelTheViewIsTheHeadsAndMatchesTheLens)
{
    const calib_head heads[] = {{0.0, 0.0, 60.0}, {123.5, -10.0, 60.0}, {-170.0, 35.0, 4.0}};
    const double points[][2] = {{0, 0}, {0.5, -0.25}, {-1, 1}, {0.9, 0.8}};
    for (const calib_head &head : heads) {
        const calib_view view = calib_view_of(nullptr, head, 16.0 / 9.0);
        EXPECT_EQ(view.pan, head.pan);
        EXPECT_EQ(view.roll, 0.0);
        const lens_model lens = {head.fov, 16.0 / 9.0};
        for (const auto &pt : points) {
            double azimuth, elevation;
            calib_view_direction(view, pt[0], pt[1], &azimuth, &elevation);
            const lens_direction d = lens_direction_at(lens, head.tilt, pt[0], pt[1]);
            // The difference is wrapped because the azimuth and the head's pan may differ by a
            // full turn: 190 and -170 are the same direction.
            EXPECT_NEAR(calib_wrap_180(azimuth - head.pan - d.offset), 0.0, 1e-9);
            EXPECT_NEAR(elevation, d.elevation, 1e-9);
            double x, y;
            ASSERT_TRUE(calib_view_point(view, azimuth, elevation, &x, &y));
            EXPECT_NEAR(x, pt[0], 1e-9);
            EXPECT_NEAR(y, pt[1], 1e-9);
        }
    }
}

// Splits a lean into its north and east parts: 1.5 degrees toward 60 gives lean_n 0.75 and lean_e
// about 1.3. North stays 0, so bearings equal pans in the tests that use it.
calib_params leaning(double lean, double toward, double tilt_offset)
{
    calib_params p = {};
    p.lean_n = lean * cos(toward * M_PI / 180.0);
    p.lean_e = lean * sin(toward * M_PI / 180.0);
    p.tilt_offset = tilt_offset;
    return p;
}

// A pan axis whose top leans toward a pan looks down that way and up the other, and turns the
// picture when the head looks across.
TEST(CalibModel, LeanTiltsTheViewByWhereTheHeadLooks)
{
    const calib_params p = leaning(1.5, 60.0, 0.4);
    // Looking along the lean lowers the view to 0.4 - 1.5 = -1.1 degrees, looking against it
    // raises it to 1.9, and looking across leaves the tilt at 0.4 and puts the whole 1.5 into
    // roll.
    const struct {
        double pan, tilt, roll;
    } cases[] = {
        {60.0, 0.4 - 1.5, 0.0}, {240.0, 0.4 + 1.5, 0.0}, {150.0, 0.4, 1.5}, {-30.0, 0.4, -1.5}};
    for (const auto &c : cases) {
        const calib_view view = calib_view_of(&p, {c.pan, 0.0, 30.0}, 1.0);
        // Lean and tilt offset together also shift the pan by a small second-order amount, hence
        // the wider tolerance here.
        EXPECT_NEAR(calib_wrap_180(view.pan - c.pan), 0.0, 0.02) << c.pan;
        EXPECT_NEAR(view.tilt, c.tilt, 1e-3) << c.pan;
        // Only the size of the roll is compared here; its sign is covered by the product after the
        // loop.
        EXPECT_NEAR(fabs(view.roll), fabs(c.roll), 1e-3) << c.pan;
    }
    // The turn goes opposite ways on the two sides.
    EXPECT_LT(calib_view_of(&p, {150.0, 0.0, 30.0}, 1.0).roll *
                  calib_view_of(&p, {-30.0, 0.0, 30.0}, 1.0).roll,
              0.0);
}

TEST(CalibModel, PicturePointsRoundTripThroughALeaningTiltedHead)
{
    calib_params p = leaning(2.0, -100.0, -0.7);
    p.zoom_count = 1;
    p.zooms[0] = {30.0, 28.0};
    const calib_view view = calib_view_of(&p, {45.0, 20.0, 30.0}, 16.0 / 9.0);
    EXPECT_DOUBLE_EQ(view.fov, 28.0);
    const double points[][2] = {{0, 0}, {0.7, -0.3}, {-1, -1}, {0.2, 0.95}};
    for (const auto &pt : points) {
        double azimuth, elevation, x, y;
        ASSERT_TRUE(calib_view_direction(view, pt[0], pt[1], &azimuth, &elevation));
        ASSERT_TRUE(calib_view_point(view, azimuth, elevation, &x, &y));
        EXPECT_NEAR(x, pt[0], 1e-9);
        EXPECT_NEAR(y, pt[1], 1e-9);
    }
    double x, y;
    EXPECT_FALSE(calib_view_point(view, 45.0 + 180.0, 0.0, &x, &y)) << "behind the lens";
    // 25 degrees to the side is well past half of the actual 28-degree width, though still in
    // front of the lens.
    EXPECT_FALSE(calib_view_point(view, 45.0 + 25.0, 20.0, &x, &y)) << "beside the picture";
}

TEST(CalibModel, FieldOfViewIsInterpolatedWithinTheTableAndReportedOutside)
{
    calib_params p = {};
    p.zoom_count = 3;
    p.zooms[0] = {4.0, 4.12};
    p.zooms[1] = {20.0, 19.0};
    p.zooms[2] = {54.0, 51.3};
    // At 12, halfway between 4 and 20, the widths themselves are averaged to 11.56; averaging the
    // ratios would give 11.88. Just outside the table the end entry's ratio still applies, so 54.2
    // becomes 51.49, while 60 and 2 are too far out and come back as reported.
    const struct {
        double reported, actual;
    } cases[] = {{4.0, 4.12},         {12.0, (4.12 + 19.0) / 2}, {20.0, 19.0}, {54.0, 51.3},
                 {54.2, 54.2 * 0.95}, {3.99, 3.99 * 1.03},       {60.0, 60.0}, {2.0, 2.0}};
    for (const auto &c : cases)
        EXPECT_NEAR(calib_actual_fov(&p, c.reported), c.actual, 1e-9) << c.reported;
    EXPECT_TRUE(calib_zoom_measured(&p, 54.2));
    EXPECT_FALSE(calib_zoom_measured(&p, 60.0));
    // Without parameters there is no table, and the reported value passes through unchanged.
    EXPECT_EQ(calib_actual_fov(nullptr, 33.0), 33.0);
}

} // namespace
