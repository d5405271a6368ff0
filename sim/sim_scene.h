// The synthetic picture the camera sees: a panorama around the head, drawn for the head's
// current pan, tilt and field of view, so overlays can be judged against a moving scene.
#pragma once

#include <cairo.h>

struct sim_scene_view {
    double pan;  // degrees, 0 = north, clockwise
    double tilt; // degrees, positive up
    double fov;  // horizontal field of view, degrees
    int rotation;
    bool mirrored;
};

// The sun: a bright disc 0.5 degree across at `azimuth` (degrees in the head's own pan frame,
// clockwise) and `elevation` (degrees above the horizon), seen through a rectilinear lens of
// the head's field of view and the stream's shape. Off until shown.
void sim_scene_set_sun(bool visible, double azimuth, double elevation);
// Changes with every sim_scene_set_sun, so a scene drawn before can be told from a current one.
unsigned sim_scene_sun_generation(void);

// Paints the whole `width` x `height` area of `cr` (opaque). `label` is printed small at the
// top centre to tell streams apart; may be null.
void sim_scene_draw(cairo_t *cr, int width, int height, const sim_scene_view &view,
                    const char *label);
