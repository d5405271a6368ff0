// The simulated head's true optics: a lens whose field of view departs from the reported one,
// a pan axis that leans, a tilt zero that is off; where directions appear in the picture, and
// that the picture shows them there.
#include "sim_client.h"

#include <math.h>

using simtest::CONTROL;

namespace
{

constexpr double DEG = M_PI / 180.0;

// The tests pose the head and check Project and Unproject against angles worked out here, against
// each other or against a rendered frame. Project takes a direction in degrees to picture
// coordinates, where -1 to 1 spans the width and the height; Unproject goes the other way.
class Optics : public simtest::SimFixture
{
  protected:
    // Project and Unproject, and their refusals.
    GVariant *project(int stream, double azimuth, double elevation, GError **error)
    {
        // This makes the raw call so that the caller gets the GError and can check its code, which
        // the true or false of sim_project does not give.
        return control("Project", g_variant_new("(idd)", stream, azimuth, elevation), "(bdd)",
                       error);
    }
    double centre_elevation()
    {
        // Point (0, 0) is the middle of the picture, so the result is the elevation the lens truly
        // looks at, which may differ from the reported tilt.
        double azimuth = 0, elevation = 0;
        EXPECT_TRUE(vbtest::sim_unproject(bus(), 1, 0.0, 0.0, &azimuth, &elevation));
        return elevation;
    }
};

// The first row from the top in column `col` that shows the ground's colour, or -1.
int ground_row(const simtest::frame &f, int col)
{
    // A pixel holds red in its top byte, then green, then blue, and the lowest byte is ignored:
    // 0x4d6b38ff gives 77, 107, 56 and matches. Each channel may be off by 2.
    for (int row = 0; row < f.height; ++row) {
        const uint32_t p = f.at(col, row);
        const int r = p >> 24, g = (p >> 16) & 0xff, b = (p >> 8) & 0xff;
        if (abs(r - 77) <= 2 && abs(g - 107) <= 2 && abs(b - 56) <= 2)
            return row;
    }
    return -1;
}

TEST_F(Optics, ALevelHeadWithItsOwnLensProjectsAsTheReportedLens)
{
    move_head(40.0, 10.0, 50.0);
    // The rectilinear lens of the head's own numbers, offsets from the pan.
    const double t = 10.0 * DEG, half_u = tan(25.0 * DEG), half_v = half_u * 9.0 / 16.0;
    const struct {
        double offset, elevation;
    } cases[] = {{0, 10}, {-20, 0}, {20, 20}, {-5, -3}, {10, 18}};
    for (const auto &c : cases) {
        const double d = c.offset * DEG, e = c.elevation * DEG;
        // The direction as a unit vector: f forward along the pan, r to the right, z up.
        const double f = cos(e) * cos(d), r = cos(e) * sin(d), z = sin(e);
        // Depth is the share of the vector along the lens axis, which is tilted up by t. Dividing
        // by it puts the direction on the picture plane.
        const double depth = f * cos(t) + z * sin(t);
        double x = 0, y = 0;
        for (int stream : {1, 3}) {
            EXPECT_TRUE(vbtest::sim_project(bus(), stream, 40.0 + c.offset, c.elevation, &x, &y))
                << c.offset << ", " << c.elevation;
            EXPECT_NEAR(x, r / depth / half_u, 1e-9);
            // The sign is turned because y grows downwards in the picture. For the case {0, 10}
            // the direction is the lens axis itself, so both coordinates come out as 0.
            EXPECT_NEAR(y, -(z * cos(t) - f * sin(t)) / depth / half_v, 1e-9);
        }
    }
    double x = 0, y = 0;
    // At 60 degrees from the pan, r / depth is 0.853 / 0.515 = 1.656, and over 0.466 that makes x
    // about 3.55. The call returns false but still fills in the point.
    EXPECT_FALSE(vbtest::sim_project(bus(), 1, 40.0 + 60.0, 10.0, &x, &y)) << "beyond the edge";
    EXPECT_GT(x, 1.0) << "yet on the picture plane";
    // A direction behind the head has no point on the plane. As x still holds about 3.55 from the
    // call before, the 0 checked next must have been written by this call.
    EXPECT_FALSE(vbtest::sim_project(bus(), 1, 40.0 + 180.0, 0.0, &x, &y)) << "behind";
    EXPECT_EQ(x, 0.0);
}

TEST_F(Optics, UnprojectUndoesProjectUnderAnyTruth)
{
    vbtest::sim_truth truth;
    truth.fov_table = {{2.0, 2.06}, {60.0, 57.0}};
    truth.mount_tilt = 1.5;
    truth.mount_toward = 130.0;
    truth.tilt_offset = 0.4;
    ASSERT_TRUE(vbtest::sim_set_optics(bus(), truth));
    const double heads[][3] = {{0, 0, 60}, {-150, 30, 20}, {95, -60, 4}};
    for (const auto &head : heads) {
        move_head(head[0], head[1], head[2]);
        for (int stream : {1, 4, 5}) {
            // Steps of 0.5 are exact in binary, so both loops reach 1.0 and cover the edges and
            // corners. Project must still count those as in the picture after the rounding of a
            // round trip.
            for (double x = -1.0; x <= 1.0; x += 0.5) {
                for (double y = -1.0; y <= 1.0; y += 0.5) {
                    double azimuth = 0, elevation = 0, px = 0, py = 0;
                    ASSERT_TRUE(vbtest::sim_unproject(bus(), stream, x, y, &azimuth, &elevation));
                    // Azimuths lie above -180 and up to 180, so a direction has one azimuth and
                    // not two names at the back.
                    EXPECT_GT(azimuth, -180.0);
                    EXPECT_LE(azimuth, 180.0);
                    EXPECT_TRUE(vbtest::sim_project(bus(), stream, azimuth, elevation, &px, &py))
                        << "head " << head[0] << " point " << x << ", " << y;
                    EXPECT_NEAR(px, x, 1e-9);
                    EXPECT_NEAR(py, y, 1e-9);
                }
            }
        }
    }
}

TEST_F(Optics, TheTrueFieldOfViewFollowsTheTable)
{
    vbtest::sim_truth truth;
    truth.fov_table = {{10.0, 9.5}, {60.0, 63.0}};
    ASSERT_TRUE(vbtest::sim_set_optics(bus(), truth));
    // Within the table linear, beyond it the ratio of its nearest end.
    const double cases[][2] = {{10, 9.5}, {35, 36.25}, {60, 63}, {5, 4.75}, {100, 105}};
    for (const auto &c : cases) {
        move_head(0.0, 0.0, c[0]);
        double azimuth = 0, elevation = 0;
        ASSERT_TRUE(vbtest::sim_unproject(bus(), 1, 1.0, 0.0, &azimuth, &elevation));
        // With pan, tilt and lean all 0, the right edge lies half the true field from azimuth 0:
        // reported 100 gives 52.5.
        EXPECT_NEAR(azimuth, c[1] / 2, 1e-9) << "reported " << c[0];
    }
}

TEST_F(Optics, ALeaningMountTiltsTheHorizonWithThePan)
{
    vbtest::sim_truth truth;
    truth.mount_tilt = 2.0;
    truth.mount_toward = 90.0;
    ASSERT_TRUE(vbtest::sim_set_optics(bus(), truth));
    // Looking toward the lean the head looks down by all of it, away from it up, and across it
    // level with the horizon rolled.
    const double pans[] = {-90, 0, 45, 90, 150, 180};
    for (double pan : pans) {
        move_head(pan, 0.0, 60.0);
        // The lean acts by the cosine of the angle between pan and lean: -2 degrees at pan 90,
        // about -1.41 at 45, 0 at 0 and 180, and +2 at -90.
        EXPECT_NEAR(centre_elevation(), asin(-sin(2.0 * DEG) * cos((pan - 90.0) * DEG)) / DEG, 1e-9)
            << "pan " << pan;
    }
    move_head(0.0, 0.0, 60.0);
    double left_x = 0, left_y = 0, right_x = 0, right_y = 0;
    ASSERT_TRUE(vbtest::sim_project(bus(), 1, -20.0, 0.0, &left_x, &left_y));
    ASSERT_TRUE(vbtest::sim_project(bus(), 1, 20.0, 0.0, &right_x, &right_y));
    // A larger y is lower in the picture. At pan 0 the lean toward 90 is a pure roll, so the two
    // sides move by equal and opposite amounts.
    EXPECT_GT(left_y, 0.03) << "the horizon falls to the left";
    EXPECT_NEAR(right_y, -left_y, 1e-9);

    // A tilt zero that is off adds to the tilt on a level mount.
    truth = {};
    truth.tilt_offset = -0.4;
    ASSERT_TRUE(vbtest::sim_set_optics(bus(), truth));
    move_head(33.0, 12.0, 60.0);
    EXPECT_NEAR(centre_elevation(), 11.6, 1e-9);
}

TEST_F(Optics, ThePictureShowsTheTruth)
{
    vbtest::sim_truth truth;
    // A table of one pair scales by its ratio, here 0.95, so the reported 30 degrees is truly
    // 28.5.
    truth.fov_table = {{30.0, 28.5}};
    truth.mount_tilt = 3.0;
    truth.mount_toward = -60.0;
    truth.tilt_offset = 1.0;
    ASSERT_TRUE(vbtest::sim_set_optics(bus(), truth));
    move_head(10.0, 2.0, 30.0);
    g_autoptr(GVariant) sun = control("SetSun", g_variant_new("(bdd)", TRUE, 17.0, 6.0));

    for (int stream : {1, 4}) {
        const simtest::frame f = get_frame(stream);
        ASSERT_EQ(f.width, 1920);
        double x = 0, y = 0, sx = 0, sy = 0;
        ASSERT_TRUE(vbtest::sim_project(bus(), stream, 17.0, 6.0, &x, &y));
        ASSERT_TRUE(simtest::sun_centre(f, &sx, &sy));
        // Picture coordinates become pixels by moving -1..1 to 0..1 and scaling, so x = 0 lands on
        // pixel 960.
        const double px = (x + 1) / 2 * 1920;
        // The sun in stream 4 is measured from the right edge, because that frame is mirrored
        // while the x from Project is not.
        EXPECT_NEAR(stream == 4 ? 1920 - sx : sx, px, 0.3) << "stream " << stream;
        EXPECT_NEAR(sy, (y + 1) / 2 * 1080, 0.3);
    }

    // The horizon is a straight line through two of its projected points; the ground starts
    // there in every column clear of the letters below it.
    const simtest::frame f = get_frame(1);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_TRUE(vbtest::sim_project(bus(), 1, 0.0, 0.0, &x0, &y0));
    ASSERT_TRUE(vbtest::sim_project(bus(), 1, 20.0, 0.0, &x1, &y1));
    EXPECT_GT(fabs(y1 - y0), 0.02) << "the horizon is tilted";
    for (int col : {30, 700, 1500, 1890}) {
        // The half takes the centre of the pixel: column 30 gives 30.5 / 960 - 1 = -0.968.
        const double x = (col + 0.5) / 960.0 - 1.0;
        const double y = y0 + (x - x0) * (y1 - y0) / (x1 - x0);
        EXPECT_NEAR(ground_row(f, col), (y + 1) / 2 * 1080, 1.5) << "column " << col;
    }
}

TEST_F(Optics, BadOpticsAndDirectionsAreRefusedAndChangeNothing)
{
    vbtest::sim_truth truth;
    // A lean other than the default makes a refused call that resets the optics show up as well as
    // one that applies its value.
    truth.mount_tilt = 1.0;
    ASSERT_TRUE(vbtest::sim_set_optics(bus(), truth));
    const double before = centre_elevation();

    // The builder is given its type up front, because an empty table has no element from which to
    // tell it.
    auto table = [](std::initializer_list<std::pair<double, double>> pairs) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(dd)"));
        for (const auto &p : pairs)
            g_variant_builder_add(&b, "(dd)", p.first, p.second);
        return g_variant_builder_end(&b);
    };
    // The tables fail in turn for being empty, for reported fields that fall, for true fields that
    // fall, for a true field of 180 and for a reported field of 0. Then come wrong types, numbers
    // out of range or not finite, and an unknown key.
    const struct {
        const char *key;
        GVariant *value;
    } bad[] = {
        {"fovTable", table({})},
        {"fovTable", table({{10, 9}, {8, 9.5}})},
        {"fovTable", table({{10, 9}, {20, 8}})},
        {"fovTable", table({{10, 180}})},
        {"fovTable", table({{0, 5}})},
        {"fovTable", g_variant_new_double(5.0)},
        {"mountTilt", g_variant_new_int32(1)},
        {"mountTilt", g_variant_new_double(-0.5)},
        {"mountTilt", g_variant_new_double(NAN)},
        {"mountToward", g_variant_new_double(INFINITY)},
        {"tiltOffset", g_variant_new_double(46.0)},
        {"zoomOffset", g_variant_new_double(1.0)},
    };
    for (const auto &c : bad) {
        GVariantBuilder dict;
        g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
        // The format "{sv}" boxes the value in a variant and takes over its floating reference, so
        // each value can be sent just once.
        g_variant_builder_add(&dict, "{sv}", c.key, c.value);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            control("SetOptics", g_variant_new("(a{sv})", &dict), nullptr, &error);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) << c.key;
    }
    // The same optics and head give the same double, so exact equality catches even a small
    // change.
    EXPECT_EQ(centre_elevation(), before);

    const struct {
        int stream;
        double a, b;
    } directions[] = {{42, 0, 0}, {-1, 0, 0}, {1, NAN, 0}, {1, 0, 90.5}, {1, 0, NAN}};
    for (const auto &d : directions) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = project(d.stream, d.a, d.b, &error);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
            << d.stream << " " << d.a << " " << d.b;
    }
    // Unproject reads the two numbers as picture coordinates, so the entry with elevation 90.5 has
    // no meaning here and is left out.
    for (const auto &d : {directions[0], directions[2], directions[4]}) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            control("Unproject", g_variant_new("(idd)", d.stream, d.a, d.b), "(dd)", &error);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS));
    }
}

} // namespace
