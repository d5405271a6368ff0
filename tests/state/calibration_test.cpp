// The view the calibration forms from the head's status, which the strip and every method
// read, and the sightings' table.
#include "state/calibration.h"
#include "state/config.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

class Calibration : public testing::Test
{
  protected:
    // The transaction opened here stays open until TearDown, so the tests use c_ directly. The
    // configuration outlives a test, hence the clearing at both ends.
    void SetUp() override
    {
        c_ = config_transaction_begin();
        c_->pan_reported = 30.0;
        c_->tilt_reported = 5.0;
        c_->fov_reported = 40.0;
        c_->calibration = {};
        c_->calibration_enabled = true;
        c_->sighting_count = 0;
        c_->next_sighting_number = 1;
    }
    void TearDown() override
    {
        c_->calibration = {};
        c_->sighting_count = 0;
        config_transaction_release();
    }
    compass_config *c_ = nullptr;
};

TEST_F(Calibration, TheViewIsTheHeadsUntilAFitIsInForce)
{
    calibration_view_update(c_);
    EXPECT_EQ(c_->pan, 30.0);
    EXPECT_EQ(c_->tilt, 5.0);
    EXPECT_EQ(c_->fov, 40.0);
    EXPECT_EQ(c_->roll, 0.0);

    calib_model &m = c_->calibration;
    m.valid = true;
    m.params.tilt_offset = 0.5;
    m.params.lean_e = 1.0; // leaning toward pan 90: a head at pan 30 looks a little down
    m.params.zoom_count = 2;
    m.params.zooms[0] = {20.0, 19.0};
    m.params.zooms[1] = {60.0, 57.0};
    calibration_view_update(c_);
    // Reported 40 is halfway from 20 to 60, so the true field is halfway from 19 to 57.
    EXPECT_DOUBLE_EQ(c_->fov, 38.0);
    // The lean counts by the cosine of 90 - 30 = 60 degrees, 0.5, and here cancels the tilt
    // offset: 5.0 + 0.5 - 0.5 = 5.0.
    EXPECT_NEAR(c_->tilt, 5.0 + 0.5 - 1.0 * 0.5, 0.01);
    EXPECT_NE(c_->roll, 0.0);
    EXPECT_NEAR(c_->pan, 30.0, 0.2);

    // The fit stays valid; switching it off alone brings back the head's own numbers.
    c_->calibration_enabled = false;
    calibration_view_update(c_);
    EXPECT_EQ(c_->fov, 40.0);
    EXPECT_EQ(c_->roll, 0.0);
}

TEST_F(Calibration, SightingsKeepTheirOrderAndIdsAreNotHandedOutAgain)
{
    calib_sighting s = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sighting_add(c_, &s));
    EXPECT_STREQ(c_->sightings[2].id, "sight3");
    EXPECT_TRUE(sighting_remove(c_, "sight2"));
    EXPECT_FALSE(sighting_remove(c_, "sight2"));
    // Removal closes the gap, so sight3 moves from index 2 to 1, yet the next number is 4 and not
    // the freed 2.
    EXPECT_STREQ(c_->sightings[1].id, "sight3");
    EXPECT_STREQ(sighting_add(c_, &s)->id, "sight4");

    calib_sighting restored = {};
    strcpy(restored.id, "sight40");
    ASSERT_TRUE(sighting_restore(c_, &restored));
    EXPECT_FALSE(sighting_restore(c_, &restored)) << "id taken";
    // Restoring sight40 moves the counter past it, so a new sighting cannot collide with a
    // restored one.
    EXPECT_STREQ(sighting_add(c_, &s)->id, "sight41");
    strcpy(restored.id, "sight07");
    EXPECT_FALSE(sighting_restore(c_, &restored)) << "not an id";

    // The table has a fixed size; once it is full, adding fails and gives no sighting.
    while (c_->sighting_count < COMPASS_MAX_SIGHTINGS)
        ASSERT_TRUE(sighting_add(c_, &s));
    EXPECT_FALSE(sighting_add(c_, &s));
}

} // namespace
