// The scene is drawn in stream pixels: x grows to the right with the bearing, y grows down. A
// mirrored or 180-degree-rotated stream shows the same picture flipped, as the sensor path
// would; overlays are not part of it and are never flipped.
#include "sim_scene.h"

#include <math.h>
#include <stdio.h>

namespace
{

const char *const CARDINALS[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};

// A stable pseudo-random height for the landmark at a bearing.
double landmark_height(int bearing)
{
    unsigned h = (unsigned)bearing * 2654435761u;
    return 0.25 + (double)((h >> 16) % 1000) / 1000.0 * 0.6;
}

struct sun_state {
    bool visible = false;
    double azimuth = 0.0, elevation = 0.0;
    unsigned generation = 1;
};

sun_state sun;

constexpr double DEG = M_PI / 180.0;
constexpr double SUN_DIAMETER_DEG = 0.5;

// The sun through a rectilinear lens: the head's frame has f forward at the horizon, r right
// and z up; the lens looks along f tilted up, and the picture plane at unit distance spans
// tan(fov / 2) to either side and that over the stream's aspect up and down.
void draw_sun(cairo_t *cr, int width, int height, const sim_scene_view &view, double fov)
{
    const double d = (sun.azimuth - view.pan) * DEG, e = sun.elevation * DEG, t = view.tilt * DEG;
    const double f = cos(e) * cos(d), r = cos(e) * sin(d), z = sin(e);
    const double depth = f * cos(t) + z * sin(t);
    const double half_u = tan(fmin(fov, 179.0) * 0.5 * DEG);
    if (depth <= 0.0)
        return;
    const double u = r / depth, v = (z * cos(t) - f * sin(t)) / depth;
    const double px_per_unit = width * 0.5 / half_u;
    const double x = width * 0.5 + u * px_per_unit, y = height * 0.5 - v * px_per_unit;
    const double radius = fmax(1.5, tan(SUN_DIAMETER_DEG * 0.5 * DEG) * px_per_unit);
    cairo_arc(cr, x, y, radius, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1.0, 1.0, 224 / 255.0);
    cairo_fill(cr);
}

double wrap_degrees(double angle)
{
    angle = fmod(angle, 360.0);
    return angle < 0 ? angle + 360.0 : angle;
}

} // namespace

void sim_scene_set_sun(bool visible, double azimuth, double elevation)
{
    sun.visible = visible;
    sun.azimuth = azimuth;
    sun.elevation = elevation;
    sun.generation++;
}

unsigned sim_scene_sun_generation(void)
{
    return sun.generation;
}

void sim_scene_draw(cairo_t *cr, int width, int height, const sim_scene_view &view,
                    const char *label)
{
    double fov = view.fov > 0.1 ? view.fov : 0.1;
    double px_per_deg = width / fov;
    double vfov = fov * height / (double)width;
    double horizon = height * 0.5 + view.tilt * height / vfov;

    cairo_save(cr);
    if (view.rotation == 180) {
        cairo_translate(cr, width, height);
        cairo_scale(cr, -1, -1);
    }
    if (view.mirrored) {
        cairo_translate(cr, width, 0);
        cairo_scale(cr, -1, 1);
    }

    cairo_pattern_t *sky = cairo_pattern_create_linear(0, horizon - height, 0, horizon);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.16, 0.33, 0.62);
    cairo_pattern_add_color_stop_rgb(sky, 1, 0.62, 0.78, 0.92);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);

    cairo_rectangle(cr, 0, horizon, width, height - horizon + 1);
    cairo_set_source_rgb(cr, 0.30, 0.42, 0.22);
    cairo_fill(cr);

    double left = view.pan - fov / 2;
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    int first = (int)floor(left / 5.0) * 5;
    for (int b = first; b <= left + fov + 5; b += 5) {
        double x = (b - left) * px_per_deg;
        int bearing = (int)wrap_degrees(b);
        if (bearing % 15 == 0) {
            double h = landmark_height(bearing) * height * 0.5;
            double w = 2.5 * px_per_deg;
            cairo_rectangle(cr, x - w / 2, horizon - h, w, h);
            cairo_set_source_rgb(cr, 0.35 + 0.3 * (bearing % 45) / 45.0, 0.32, 0.30);
            cairo_fill(cr);
        }
        if (bearing % 15 == 0) {
            // Compass letters every 45 degrees, the bearing in between, north in red.
            char number[8];
            snprintf(number, sizeof number, "%d", bearing);
            bool cardinal = bearing % 45 == 0;
            const char *text = cardinal ? CARDINALS[bearing / 45] : number;
            cairo_set_font_size(cr, (height / 24.0 + 4) * (cardinal ? 1.0 : 0.6));
            cairo_text_extents_t ext;
            cairo_text_extents(cr, text, &ext);
            cairo_move_to(cr, x - ext.width / 2 - ext.x_bearing, horizon + height / 8.0);
            if (bearing == 0)
                cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
            else
                cairo_set_source_rgb(cr, 0.95, 0.95, cardinal ? 0.95 : 0.75);
            cairo_show_text(cr, text);
        }
    }
    if (sun.visible)
        draw_sun(cr, width, height, view, fov);
    cairo_restore(cr);

    if (label) {
        char line[160];
        snprintf(line, sizeof line, "%s  pan %.1f  tilt %.1f  fov %.1f", label, view.pan, view.tilt,
                 view.fov);
        cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, height / 40.0 + 6);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, line, &ext);
        cairo_move_to(cr, (width - ext.width) / 2, ext.height + 6);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_show_text(cr, line);
    }
}
