// Sightings, and the least-squares fit of the camera model to them. A sighting says that a
// target of known direction appeared at a picture point while the head reported a pan, tilt
// and field of view; the fit finds the model that puts every target where it was seen.
#pragma once

#include "calib/calib_model.h"

#include <stddef.h>
#include <stdint.h>

constexpr int CALIB_MAX_SIGHTINGS = 64;
// "sight" + up to 10 decimal digits + NUL
constexpr size_t CALIB_SIGHTING_ID_SIZE = 16;
// "mark" + up to 10 decimal digits + NUL, as a landmark id
constexpr size_t CALIB_LANDMARK_ID_SIZE = 16;

enum calib_target { CALIB_TARGET_BEARING, CALIB_TARGET_LANDMARK, CALIB_TARGET_SUN };

struct calib_sighting {
    char id[CALIB_SIGHTING_ID_SIZE];
    double x, y;     // where the target was seen
    calib_head head; // the head's status then
    double aspect;   // the picture's width over its height then
    double time;     // UTC seconds since 1970
    calib_target target;
    char landmark[CALIB_LANDMARK_ID_SIZE]; // the landmark's id, for CALIB_TARGET_LANDMARK
    double bearing;                        // the target's true bearing, [0, 360)
    bool has_elevation;
    double elevation; // the target's true elevation, when known
};

// What a fit may determine.
enum calib_part : unsigned {
    CALIB_FIT_NORTH = 1u,
    CALIB_FIT_FOV = 2u,
    CALIB_FIT_LEVEL = 4u,
    CALIB_FIT_TILT = 8u,
};

// The residual of one sighting under `params`: the model's bearing and elevation at the
// sighting's point less the target's, in degrees; the elevation's only when the target's is
// known.
struct calib_residual {
    double bearing;
    bool has_elevation;
    double elevation;
};
calib_residual calib_residual_of(const calib_params &params, const calib_sighting &sighting);

struct calib_fit_input {
    const calib_sighting *sightings;
    int count;
    // The parts to fit; `parts_given` false fits every part the sightings determine.
    unsigned parts;
    bool parts_given;
    // What the parts not fitted stay at: the model in force (null for none) and the north.
    const calib_model *current;
    bool north_valid;
    double north;
};

// Fits; true with `*out`, else false with a sentence in `why` saying what the sightings lack.
bool calib_fit(const calib_fit_input &input, calib_model *out, char *why, size_t why_size);
