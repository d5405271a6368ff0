// Sightings of known targets and the calibration fitted to them; and what every method that
// answers a bearing takes from the calibration: the view, the accuracy and the time.
#pragma once

#include "calib/calib_model.h"

#include <glib.h>
#include <jansson.h>
#include <stdint.h>

struct compass_config;

// Method handlers with the framework's contract (cgijson.h).
gboolean calib_api_add_sighting(json_t *params, json_t **response);
gboolean calib_api_list_sightings(json_t *params, json_t **response);
gboolean calib_api_remove_sighting(json_t *params, json_t **response);
gboolean calib_api_calibrate(json_t *params, json_t **response);
gboolean calib_api_get_calibration(json_t *params, json_t **response);
gboolean calib_api_set_calibration(json_t *params, json_t **response);

// What a bearing and its accuracy rest on, copied out of the record under its lock.
struct calib_api_basis {
    calib_view view; // as the record holds it: what the strip shows
    calib_head head; // as the head reported itself
    double aspect;
    bool in_force;       // a fit is applied
    bool north_measured; // ... and north is the fit's
    calib_model model;
    int64_t status_time;
};
calib_api_basis calib_api_basis_of(const compass_config *record);

// One standard deviation of the bearing of picture point (x, y), in degrees, or null where
// nothing measured it; the same for its elevation.
json_t *calib_api_accuracy(const calib_api_basis &basis, double x, double y);
json_t *calib_api_elevation_accuracy(const calib_api_basis &basis, double x, double y);

// A time of the head's status as ISO 8601 in UTC with milliseconds, or null before the first.
json_t *calib_api_time(int64_t unix_microseconds);
