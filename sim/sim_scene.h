// The synthetic picture the camera sees: a panorama around the head, drawn for the head's
// current pan, tilt and field of view, so overlays can be judged against a moving scene.
//
// The scene is seen through the head's true optics, which may differ from what the head
// reports: a lens whose field of view departs from the reported one, a pan axis that leans,
// and a tilt whose zero is off. Directions are given as an azimuth, degrees clockwise about
// the true vertical with 0 where pan 0 would point on a level mount, and an elevation, degrees
// above the true horizon. A picture point is (x, y) with x from -1 (left edge) to 1 (right
// edge) and y from -1 (top) to 1 (bottom) of the unmirrored, unrotated picture.
#pragma once

#include <cairo.h>

#include <utility>
#include <vector>

struct sim_scene_view {
    double pan;  // degrees as the head reports them, clockwise
    double tilt; // degrees, positive up
    double fov;  // horizontal field of view as the head reports it, degrees
    int rotation;
    bool mirrored;
};

struct sim_optics {
    // (reported, true) horizontal fields of view, both strictly increasing; empty: true equals
    // reported. Between pairs the true value is interpolated linearly; beyond the ends it keeps
    // the ratio of the nearest pair.
    std::vector<std::pair<double, double>> fov_table;
    double mount_tilt = 0.0;   // degrees the top of the pan axis leans from the true vertical
    double mount_toward = 0.0; // the azimuth it leans toward
    double tilt_offset = 0.0;  // true elevation of the optical axis at tilt 0 on a level mount
};

// The highest true field of view the lens may have; a rectilinear lens shows less than 180.
constexpr double SIM_MAX_TRUE_FOV = 179.0;

// The optics every later drawing and projection uses.
void sim_scene_set_optics(const sim_optics &optics);
// The true horizontal field of view when the head reports `reported`.
double sim_scene_true_fov(double reported);

// Where the direction (azimuth, elevation) meets the picture plane of a `width` x `height`
// stream: true when it lies in front of the lens and inside the picture (edges included).
// `*x` and `*y` are set whenever it lies in front, even beyond the edges, else to 0.
bool sim_scene_project(const sim_scene_view &view, int width, int height, double azimuth,
                       double elevation, double *x, double *y);
// The direction seen at picture point (x, y): the inverse of sim_scene_project. The azimuth
// is in (-180, 180].
void sim_scene_unproject(const sim_scene_view &view, int width, int height, double x, double y,
                         double *azimuth, double *elevation);

// The sun: a bright disc 0.5 degree across at `azimuth` and `elevation`. Off until shown.
void sim_scene_set_sun(bool visible, double azimuth, double elevation);
// Changes with every change of the sun or the optics, so a scene drawn before can be told from
// a current one.
unsigned sim_scene_generation(void);

// Paints the whole `width` x `height` area of `cr` (opaque). `label` is printed small at the
// top centre to tell streams apart; may be null.
void sim_scene_draw(cairo_t *cr, int width, int height, const sim_scene_view &view,
                    const char *label);
