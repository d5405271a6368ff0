/*
 * Checks calib_fit against a simulated camera whose true calibration is known: the clicker makes
 * sightings, the fit turns them into a calib_model, and that model is judged by its bearings over
 * a grid, by its misses at the sightings and by the accuracy it claims. Further tests cover what
 * is fitted when no parts are named, which requests are refused and in what words, and what a
 * partial fit carries over from the model in force. The clicks are random but seeded, so a given
 * standard library produces the same sightings on each run.
 */
#include "calib/calib_fit.h"

#include "calib_truth.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace
{

// The result borrows the vector's storage, so the vector must outlive the calib_fit call and must
// not be resized before it.
calib_fit_input input_of(const std::vector<calib_sighting> &s)
{
    // Zeroed first, so that parts_given, north_valid and current start unset and each test
    // switches on just what it needs.
    calib_fit_input in = {};
    in.sightings = s.data();
    in.count = (int)s.size();
    return in;
}

TEST(CalibFit, EightSightingsGiveBearingsWithinATenthAndAnHonestAccuracy)
{
    clicker c;
    const std::vector<calib_sighting> sightings = eight_sightings(&c);

    // Before: north set on the first target at the centre, the head's own values otherwise.
    calib_model before = {};
    before.valid = true;
    // Only 0.05 degree from the true north, so the large errors come from the width, lean and tilt
    // this model lacks. Near the side at zoom 54, taking the half width as 27 degrees instead of
    // 25.65 already costs more than a degree.
    before.params.north = 7.0 + 0.05;
    const grid_errors was = grid_against_truth(before);
    EXPECT_GT(was.bearing_worst, 1.0);

    calib_model model;
    char why[256] = "";
    ASSERT_TRUE(calib_fit(input_of(sightings), &model, why, sizeof why)) << why;
    EXPECT_TRUE(model.north_fitted && model.lean_fitted && model.tilt_fitted);
    // The sightings use three reported zooms: 54, 20 and 4. The grid's 40 and 10 have no entry of
    // their own and test the values between entries.
    EXPECT_EQ(model.params.zoom_count, 3);
    const grid_errors now = grid_against_truth(model);
    EXPECT_LT(now.bearing_rms, 0.1);
    EXPECT_LT(now.bearing_worst, 0.3);
    EXPECT_LT(now.elevation_rms, 0.1);
    // Of the grid's 375 points at least 338 must lie within twice their claimed accuracy; a point
    // where calib_accuracy returns false counts as a miss.
    EXPECT_GE(now.honest, 0.9);
    EXPECT_GT(now.under_0_2, 0.5);

    printf("zoom  before: bearing rms/worst  elevation rms/worst   after: bearing rms/worst  "
           "elevation rms/worst  within 2 sd  sd < 0.2\n");
    for (double zoom : {54.0, 40.0, 20.0, 10.0, 4.0}) {
        const grid_errors b = grid_against_truth(before, zoom), a = grid_against_truth(model, zoom);
        printf("%4.0f  %6.3f %6.3f  %6.3f %6.3f   %6.3f %6.3f  %6.3f %6.3f  %4.0f %%  %4.0f %%\n",
               zoom, b.bearing_rms, b.bearing_worst, b.elevation_rms, b.elevation_worst,
               a.bearing_rms, a.bearing_worst, a.elevation_rms, a.elevation_worst, a.honest * 100,
               a.under_0_2 * 100);
    }
}

// Every residual is the model's miss at its sighting; the fitted model puts every target back
// within the clicks' scatter.
TEST(CalibFit, ResidualsShrinkToTheClicks)
{
    clicker c;
    const std::vector<calib_sighting> sightings = eight_sightings(&c);
    calib_model model;
    char why[256];
    ASSERT_TRUE(calib_fit(input_of(sightings), &model, why, sizeof why)) << why;
    // All zeros means no north, no lean and the zooms as reported, so the misses include the true
    // north's 7 degrees.
    const calib_params head_only = {};
    for (const calib_sighting &s : sightings) {
        const calib_residual before = calib_residual_of(head_only, s);
        const calib_residual after = calib_residual_of(model.params, s);
        EXPECT_GT(fabs(before.bearing), 1.0);
        EXPECT_LT(fabs(after.bearing), 0.1);
        if (s.has_elevation) {
            EXPECT_LT(fabs(after.elevation), 0.1);
        }
    }
    // A click 2 pixels off at the centre of the widest zoom is worth about 0.057 degree, which is
    // why the limits can be this tight.
    EXPECT_LT(model.rms, 0.05);
}

TEST(CalibFit, WithoutAListFitsWhatTheSightingsDetermine)
{
    clicker c;
    // Bearings only, at one pan, far apart at one zoom: north and that zoom, nothing else.
    std::vector<calib_sighting> s = {c.sight({10.0, 0.0, 54.0}, -0.7, 0.0, false),
                                     c.sight({10.0, 0.0, 54.0}, 0.7, 0.0, false),
                                     c.sight({10.0, 0.0, 20.0}, 0.0, 0.0, false)};
    calib_model model;
    char why[256];
    ASSERT_TRUE(calib_fit(input_of(s), &model, why, sizeof why)) << why;
    EXPECT_TRUE(model.north_fitted);
    EXPECT_FALSE(model.lean_fitted);
    EXPECT_FALSE(model.tilt_fitted);
    // Zoom 20 has one sighting, at the centre, where the picture's width has no effect on the
    // bearing. Only 54 can enter the table.
    ASSERT_EQ(model.params.zoom_count, 1);
    EXPECT_NEAR(model.params.zooms[0].actual, 54.0 * 0.95, 0.2);
    // Elevations were not measured; bearings off the centre only at the zoom measured.
    double sd, esd;
    EXPECT_TRUE(calib_accuracy(model, {10.0, 0.0, 54.0}, TRUTH_ASPECT, 0.5, 0.0, &sd, &esd));
    // A negative value marks the elevation as having no known accuracy, although the call succeeds
    // for the bearing.
    EXPECT_LT(esd, 0.0);
    EXPECT_FALSE(calib_accuracy(model, {10.0, 0.0, 20.0}, TRUTH_ASPECT, 0.5, 0.0, &sd, &esd));
    EXPECT_TRUE(calib_accuracy(model, {10.0, 0.0, 20.0}, TRUTH_ASPECT, 0.0, 0.0, &sd, &esd));
}

TEST(CalibFit, WhatTheSightingsCannotDetermineIsRefused)
{
    clicker c;
    // These clicks are 0.1 apart in a picture 2 units wide, a twentieth of its width.
    const std::vector<calib_sighting> centred = {c.sight({10.0, 0.0, 54.0}, 0.0, 0.0, true),
                                                 c.sight({10.0, 0.0, 54.0}, 0.1, 0.0, true)};
    // Three sightings but only two pans, 10 and 20, so the lean stays undetermined.
    const std::vector<calib_sighting> one_pan = {c.sight({10.0, 0.0, 54.0}, -0.6, 0.0, true),
                                                 c.sight({10.0, 0.0, 54.0}, 0.6, 0.2, true),
                                                 c.sight({20.0, 0.0, 54.0}, 0.0, 0.0, true)};
    const std::vector<calib_sighting> bearings = {c.sight({10.0, 0.0, 54.0}, -0.6, 0, false),
                                                  c.sight({100.0, 0.0, 54.0}, 0.6, 0, false)};
    std::vector<calib_sighting> mistaken = one_pan;
    // Made on a copy, so one_pan stays good. The 40 degrees are far beyond any click error and can
    // only mean a wrong target.
    mistaken[1].bearing = calib_wrap_360(mistaken[1].bearing + 40.0);
    const struct {
        const char *name;
        const std::vector<calib_sighting> *sightings;
        unsigned parts;
        bool north_valid;
        const char *says;
    } cases[] = {
        {"none", nullptr, CALIB_FIT_NORTH, false, "no sightings"},
        {"fov centred", &centred, CALIB_FIT_NORTH | CALIB_FIT_FOV, false, "quarter of its width"},
        {"level at one pan", &one_pan, CALIB_FIT_LEVEL, true, "three pans or more"},
        {"tilt without elevation", &bearings, CALIB_FIT_TILT, true, "known elevation"},
        {"north unset", &bearings, CALIB_FIT_FOV, false, "North is not set"},
        {"mistaken target", &mistaken, CALIB_FIT_NORTH | CALIB_FIT_FOV, false,
         "another than the one seen"},
    };
    for (const auto &k : cases) {
        const std::vector<calib_sighting> empty;
        // Both arms are const lvalues, so input_of sees the vector itself and not a temporary; its
        // pointer stays good for the calib_fit call below.
        calib_fit_input in = input_of(k.sightings ? *k.sightings : empty);
        in.parts = k.parts;
        in.parts_given = true;
        in.north_valid = k.north_valid;
        // Starts as not valid and with an empty message, so a refusal must leave the flag alone
        // and must write its reason to pass.
        calib_model model = {};
        char why[256] = "";
        EXPECT_FALSE(calib_fit(in, &model, why, sizeof why)) << k.name;
        EXPECT_NE(std::string(why).find(k.says), std::string::npos) << k.name << ": " << why;
        EXPECT_FALSE(model.valid) << k.name;
    }
}

// A fit of one part keeps what the model in force knew of the others.
TEST(CalibFit, PartsNotFittedKeepTheModelInForce)
{
    clicker c;
    const std::vector<calib_sighting> sightings = eight_sightings(&c);
    calib_model full;
    char why[256];
    ASSERT_TRUE(calib_fit(input_of(sightings), &full, why, sizeof why)) << why;
    calib_fit_input in = input_of(sightings);
    in.parts = CALIB_FIT_FOV;
    in.parts_given = true;
    in.current = &full;
    // North is not among the parts to fit, so it has to be handed in as known; without it a width
    // fit is refused.
    in.north_valid = true;
    in.north = full.params.north;
    calib_model again;
    ASSERT_TRUE(calib_fit(in, &again, why, sizeof why)) << why;
    EXPECT_TRUE(again.north_fitted && again.lean_fitted && again.tilt_fitted);
    // Compared exactly: an unfitted part is carried over, not estimated again from the same
    // sightings.
    EXPECT_EQ(again.params.lean_n, full.params.lean_n);
    EXPECT_EQ(again.covariance[CALIB_P_TILT][CALIB_P_TILT],
              full.covariance[CALIB_P_TILT][CALIB_P_TILT]);
    EXPECT_LT(grid_against_truth(again).bearing_rms, 0.1);
}

} // namespace
