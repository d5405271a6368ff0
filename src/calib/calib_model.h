// The camera model behind every bearing: what the head reports (pan, tilt, field of view) turned
// into where the picture really looks.
//
// Directions are taken in the level frame: N along pan 0 of a level head, E along pan 90, U the
// true vertical. An azimuth in that frame is in pan units, so a direction's true bearing is its
// azimuth less north (the pan that points north, as the state record keeps it). The head turns
// its pan about an axis whose top may lean from the true vertical, tilts the lens about the
// horizontal axis after the pan, and its tilt reads off by a constant; the lens is rectilinear,
// with a true horizontal field of view that may differ from the one reported. Picture points
// are as the lens module takes them: x from -1 (left) to 1 (right), y from -1 (top) to 1
// (bottom) of the unmirrored picture.
#pragma once

#include <stddef.h>

constexpr int CALIB_MAX_ZOOMS = 16;

// The parameters, in the order of the covariance: north, the lean's two components, the tilt's
// zero, then the true field of view at each zoom of the table. All in degrees.
enum calib_param { CALIB_P_NORTH, CALIB_P_LEAN_N, CALIB_P_LEAN_E, CALIB_P_TILT, CALIB_P_ZOOM0 };
constexpr int CALIB_PARAM_COUNT = CALIB_P_ZOOM0 + CALIB_MAX_ZOOMS;

struct calib_zoom {
    double reported; // the field of view the head reports at this zoom
    double actual;   // the true horizontal field of view there
};

struct calib_params {
    double north;       // pan units, as compass_config::north
    double lean_n;      // how far the top of the pan axis leans toward pan 0 ...
    double lean_e;      // ... and toward pan 90
    double tilt_offset; // the true elevation of the optical axis at tilt 0 on a level mount
    // Ascending by `reported`; between two zooms the true field of view is interpolated
    // linearly, outside them it is the reported one.
    int zoom_count;
    calib_zoom zooms[CALIB_MAX_ZOOMS];
};

// A fit and what it knows of its own error.
struct calib_model {
    bool valid; // a fit is held
    bool north_fitted, lean_fitted, tilt_fitted;
    calib_params params;
    // Of the parameters in calib_param order, degrees squared; rows of what was not fitted are 0.
    double covariance[CALIB_PARAM_COUNT][CALIB_PARAM_COUNT];
    // One standard deviation of a sighting's miss, in half picture widths: what the parameters'
    // covariance was scaled with, and the share of a bearing's error no parameter explains.
    double scatter;
    double rms;  // of the sightings' residuals, degrees
    double time; // of the fit, UTC seconds since 1970
    int sighting_count;
};

// The head as it reports itself, degrees.
struct calib_head {
    double pan, tilt, fov;
};

// Where the picture looks: the level-frame azimuth and true elevation of its centre, how far it
// is turned about its centre (positive: its right-hand side up), its true horizontal field of
// view and its width over its height.
struct calib_view {
    double pan, tilt, roll, fov, aspect;
};

// The true horizontal field of view at a reported one; the reported one without a model.
double calib_actual_fov(const calib_params *params, double reported);

// True when the reported field of view lies within the zooms of the table (a hair beyond its
// ends included).
bool calib_zoom_measured(const calib_params *params, double reported);

// The view of the head with the model's lean, tilt zero and field of view; without a model,
// the head's own values with no turn.
calib_view calib_view_of(const calib_params *params, calib_head head, double aspect);

// The direction of picture point (x, y): its azimuth (pan units, within half a turn of the
// view's, not wrapped) and elevation. False straight up or down (within 0.01 degree), where the
// azimuth means nothing.
bool calib_view_direction(const calib_view &view, double x, double y, double *azimuth,
                          double *elevation);

// Where the direction (azimuth, elevation) appears: true with the point when it lies in front
// of the lens and inside the picture (edges included).
bool calib_view_point(const calib_view &view, double azimuth, double elevation, double *x,
                      double *y);

// The true bearing ([0, 360)) and elevation of picture point (x, y) under `params`; false
// straight up or down.
bool calib_bearing_at(const calib_params &params, calib_head head, double aspect, double x,
                      double y, double *bearing, double *elevation);

// One standard deviation, in degrees, of the bearing and the elevation of picture point (x, y)
// with the head at `head`: from the model's covariance and its scatter. False for the bearing
// when the model did not measure it there (no fitted north; off the centre at a zoom outside
// the table); `*elevation_sd` negative when the tilt's zero was not measured.
bool calib_accuracy(const calib_model &model, calib_head head, double aspect, double x, double y,
                    double *bearing_sd, double *elevation_sd);

// Degrees into [0, 360) and (-180, 180].
double calib_wrap_360(double degrees);
double calib_wrap_180(double degrees);
