// A camera whose truth differs from what its head reports: north 7 degrees off, the field of
// view 5 % under the reported one at the widest zoom and 3 % over at the narrowest, the pan
// axis leaning 1.5 degrees and the tilt's zero 0.4 degrees off. Sightings of it are made by
// clicking where the truth shows a target, within a couple of pixels of a 1920-pixel picture.
#pragma once

#include "calib/calib_fit.h"

#include <math.h>
#include <stdio.h>

#include <random>
#include <vector>

inline calib_params truth_params()
{
    calib_params p = {};
    p.north = 7.0;
    p.lean_n = 1.5 * cos(60.0 * M_PI / 180.0);
    p.lean_e = 1.5 * sin(60.0 * M_PI / 180.0);
    p.tilt_offset = 0.4;
    p.zoom_count = 2;
    p.zooms[0] = {4.0, 4.0 * 1.03};
    p.zooms[1] = {54.0, 54.0 * 0.95};
    return p;
}

constexpr double TRUTH_ASPECT = 16.0 / 9.0;

struct clicker {
    std::mt19937 random{20270103};
    // Up to 2 pixels either way of a 1920 x 1080 picture, in picture units.
    double jitter(double pixels_per_unit)
    {
        std::uniform_real_distribution<double> d(-2.0, 2.0);
        return d(random) / pixels_per_unit;
    }

    // The target that the truth shows at (x, y), clicked at a point a little off.
    calib_sighting sight(calib_head head, double x, double y, bool with_elevation)
    {
        const calib_params truth = truth_params();
        calib_sighting s = {};
        s.head = head;
        s.aspect = TRUTH_ASPECT;
        s.target = CALIB_TARGET_BEARING;
        calib_bearing_at(truth, head, TRUTH_ASPECT, x, y, &s.bearing, &s.elevation);
        s.has_elevation = with_elevation;
        s.x = x + jitter(960.0);
        s.y = y + jitter(540.0);
        return s;
    }
};

// Eight sightings: two far apart at each of three zooms, at three pans spread around, most of
// them with a known elevation (as the sun or a summit gives it).
inline std::vector<calib_sighting> eight_sightings(clicker *c)
{
    return {
        c->sight({10.0, 0.0, 54.0}, -0.7, 0.1, false),
        c->sight({10.0, 0.0, 54.0}, 0.65, -0.2, true),
        c->sight({130.0, 8.0, 20.0}, -0.6, 0.3, true),
        c->sight({130.0, 8.0, 20.0}, 0.55, -0.4, false),
        c->sight({250.0, -3.0, 4.0}, -0.6, 0.2, true),
        c->sight({250.0, -3.0, 4.0}, 0.7, -0.3, true),
        c->sight({300.0, 2.0, 54.0}, 0.1, 0.5, true),
        c->sight({70.0, 15.0, 20.0}, -0.2, -0.1, true),
    };
}

struct grid_errors {
    double bearing_rms = 0, bearing_worst = 0, elevation_rms = 0, elevation_worst = 0;
    double honest = 0;    // share of points whose bearing error is within 2 accuracy
    double under_0_2 = 0; // share of points with an accuracy under 0.2 degree
    int points = 0;
};

// Bearings and elevations of `model` against the truth over a grid of picture points at five
// pans, tilts and zooms; a zoom of 0 in `only_zoom` takes them all.
inline grid_errors grid_against_truth(const calib_model &model, double only_zoom = 0.0)
{
    const calib_params truth = truth_params();
    const double pans[] = {0.0, 72.0, 144.0, 216.0, 288.0};
    const double tilts[] = {-10.0, -3.0, 0.0, 4.0, 12.0};
    const double zooms[] = {54.0, 40.0, 20.0, 10.0, 4.0};
    const double xs[] = {-0.9, -0.45, 0.0, 0.45, 0.9};
    const double ys[] = {-0.8, 0.0, 0.8};
    grid_errors e;
    double sb = 0, se = 0;
    int honest = 0, small = 0;
    for (int i = 0; i < 5; ++i)
        for (double zoom : zooms) {
            if (only_zoom != 0.0 && zoom != only_zoom)
                continue;
            const calib_head head = {pans[i], tilts[i], zoom};
            for (double x : xs)
                for (double y : ys) {
                    double tb, te, b, el;
                    calib_bearing_at(truth, head, TRUTH_ASPECT, x, y, &tb, &te);
                    calib_bearing_at(model.params, head, TRUTH_ASPECT, x, y, &b, &el);
                    const double db = fabs(calib_wrap_180(b - tb)), de = fabs(el - te);
                    sb += db * db;
                    se += de * de;
                    e.bearing_worst = fmax(e.bearing_worst, db);
                    e.elevation_worst = fmax(e.elevation_worst, de);
                    double sd = 0, esd = 0;
                    if (calib_accuracy(model, head, TRUTH_ASPECT, x, y, &sd, &esd)) {
                        honest += db <= 2.0 * sd ? 1 : 0;
                        small += sd < 0.2 ? 1 : 0;
                    }
                    ++e.points;
                }
        }
    e.bearing_rms = sqrt(sb / e.points);
    e.elevation_rms = sqrt(se / e.points);
    e.honest = (double)honest / e.points;
    e.under_0_2 = (double)small / e.points;
    return e;
}
