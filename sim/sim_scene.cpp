// The scene is a world of directions seen through a rectilinear lens. World vectors are
// (east, north, up), with "north" the azimuth where pan 0 points on a level mount. The camera
// is three unit vectors, forward, right and up, from the head's pan and true tilt on a level
// mount, turned by the lean of the pan axis; the picture plane at unit distance spans
// tan(fov / 2) to either side and that over the stream's aspect up and down. The picture is
// drawn in stream pixels, x to the right and y down; a mirrored or 180-degree-rotated stream
// shows the same picture flipped, as the sensor path would, while overlays are never flipped.
#include "sim_scene.h"

#include <math.h>
#include <stdio.h>

namespace
{

const char *const CARDINALS[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};

constexpr double DEG = M_PI / 180.0;
constexpr double SUN_DIAMETER_DEG = 0.5;
constexpr double LANDMARK_WIDTH_DEG = 2.5;
constexpr double LANDMARK_MAX_HEIGHT_DEG = 16.0;
// Beyond this many pixels a shape is too near the side of the lens to be worth drawing (and
// would strain cairo's fixed-point coordinates).
constexpr double FAR_PX = 1e6;

struct vec3 {
    double x, y, z;
};

vec3 operator+(vec3 a, vec3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
vec3 operator*(double s, vec3 a)
{
    return {s * a.x, s * a.y, s * a.z};
}
double dot(vec3 a, vec3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
vec3 cross(vec3 a, vec3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

vec3 direction(double azimuth, double elevation)
{
    const double a = azimuth * DEG, e = elevation * DEG;
    return {cos(e) * sin(a), cos(e) * cos(a), sin(e)};
}

// Turns `v` by `angle` about the unit axis `k` (right-handed).
vec3 rotate(vec3 v, vec3 k, double angle)
{
    const double c = cos(angle), s = sin(angle);
    return c * v + s * cross(k, v) + (dot(k, v) * (1.0 - c)) * k;
}

struct camera {
    vec3 forward, right, up;
    double half_u, half_v; // half the picture's width and height on the plane at unit distance
};

struct sun_state {
    bool visible = false;
    double azimuth = 0.0, elevation = 0.0;
};

sim_optics optics;
sun_state sun;
unsigned generation = 1;

camera camera_of(const sim_scene_view &view, int width, int height)
{
    const double pan = view.pan, tilt = view.tilt + optics.tilt_offset;
    camera c;
    c.forward = direction(pan, tilt);
    c.right = direction(pan + 90.0, 0.0);
    c.up = direction(pan, tilt + 90.0);
    if (optics.mount_tilt != 0.0) {
        // The axis about which the top of the pan axis turns toward `mount_toward`.
        const double w = optics.mount_toward * DEG;
        const vec3 k = {-cos(w), sin(w), 0.0};
        const double m = optics.mount_tilt * DEG;
        c.forward = rotate(c.forward, k, m);
        c.right = rotate(c.right, k, m);
        c.up = rotate(c.up, k, m);
    }
    const double fov = fmax(0.1, sim_scene_true_fov(view.fov));
    c.half_u = tan(fov * 0.5 * DEG);
    c.half_v = width > 0 && height > 0 ? c.half_u * height / width : c.half_u;
    return c;
}

// The picture point of world direction `d`: false when it lies behind the lens.
bool camera_point(const camera &c, vec3 d, double *x, double *y)
{
    const double depth = dot(d, c.forward);
    if (!(depth > 1e-12))
        return false;
    *x = dot(d, c.right) / depth / c.half_u;
    *y = -dot(d, c.up) / depth / c.half_v;
    return true;
}

// The same in stream pixels, and only where cairo can draw it.
bool camera_pixel(const camera &c, int width, int height, double azimuth, double elevation,
                  double *px, double *py)
{
    double x = 0.0, y = 0.0;
    if (!camera_point(c, direction(azimuth, elevation), &x, &y))
        return false;
    *px = (x + 1.0) * 0.5 * width;
    *py = (y + 1.0) * 0.5 * height;
    return fabs(*px) < FAR_PX && fabs(*py) < FAR_PX;
}

// A stable pseudo-random height for the landmark at a bearing, as a share of the tallest.
double landmark_height(int bearing)
{
    unsigned h = (unsigned)bearing * 2654435761u;
    return 0.25 + (double)((h >> 16) % 1000) / 1000.0 * 0.6;
}

// The up component of the direction at pixel (px, py) is linear in the pixel, a + b px + c py:
// the horizon is a straight line through a rectilinear lens.
void horizon_line(const camera &c, int width, int height, double *a, double *b, double *cy)
{
    const double ku = 2.0 * c.half_u / width, kv = 2.0 * c.half_v / height;
    // u = (px · 2 / W − 1) · half_u, v = −(py · 2 / H − 1) · half_v
    *b = ku * c.right.z;
    *cy = -kv * c.up.z;
    *a = c.forward.z - c.half_u * c.right.z + c.half_v * c.up.z;
}

void draw_sky_and_ground(cairo_t *cr, int width, int height, const camera &c)
{
    double a, b, cy;
    horizon_line(c, width, height, &a, &b, &cy);
    const double norm = hypot(b, cy);
    const double cx0 = width * 0.5, cy0 = height * 0.5;
    const double centre = a + b * cx0 + cy * cy0;
    if (norm < 1e-15) {
        // Straight up or down: no horizon in the picture.
        if (centre >= 0)
            cairo_set_source_rgb(cr, 0.16, 0.33, 0.62);
        else
            cairo_set_source_rgb(cr, 0.30, 0.42, 0.22);
        cairo_paint(cr);
        return;
    }
    // The sky darkens over one picture height above the horizon, across the horizon's line.
    const double nx = b / norm, ny = cy / norm;
    const double hx = cx0 - centre / norm * nx, hy = cy0 - centre / norm * ny;
    cairo_pattern_t *sky = cairo_pattern_create_linear(hx + nx * height, hy + ny * height, hx, hy);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.16, 0.33, 0.62);
    cairo_pattern_add_color_stop_rgb(sky, 1, 0.62, 0.78, 0.92);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);

    // The ground: the picture's rectangle cut by the horizon, the part below it.
    const double corners[4][2] = {
        {0, 0}, {(double)width, 0}, {(double)width, (double)height}, {0, (double)height}};
    int points = 0;
    for (int i = 0; i < 4; ++i) {
        const double *p = corners[i], *q = corners[(i + 1) % 4];
        const double gp = a + b * p[0] + cy * p[1], gq = a + b * q[0] + cy * q[1];
        if (gp < 0) {
            if (points++ == 0)
                cairo_move_to(cr, p[0], p[1]);
            else
                cairo_line_to(cr, p[0], p[1]);
        }
        if ((gp < 0) != (gq < 0)) {
            const double s = gp / (gp - gq);
            const double x = p[0] + s * (q[0] - p[0]), y = p[1] + s * (q[1] - p[1]);
            if (points++ == 0)
                cairo_move_to(cr, x, y);
            else
                cairo_line_to(cr, x, y);
        }
    }
    if (points >= 3) {
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.30, 0.42, 0.22);
        cairo_fill(cr);
    }
    cairo_new_path(cr);
}

void draw_landmark(cairo_t *cr, int width, int height, const camera &c, int bearing)
{
    const double top = landmark_height(bearing) * LANDMARK_MAX_HEIGHT_DEG;
    const double half = LANDMARK_WIDTH_DEG * 0.5;
    const double corners[4][2] = {
        {bearing - half, 0.0}, {bearing + half, 0.0}, {bearing + half, top}, {bearing - half, top}};
    double px[4], py[4];
    for (int i = 0; i < 4; ++i)
        if (!camera_pixel(c, width, height, corners[i][0], corners[i][1], &px[i], &py[i]))
            return;
    cairo_move_to(cr, px[0], py[0]);
    for (int i = 1; i < 4; ++i)
        cairo_line_to(cr, px[i], py[i]);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.35 + 0.3 * (bearing % 45) / 45.0, 0.32, 0.30);
    cairo_fill(cr);

    // Compass letters every 45 degrees, the bearing in between, north in red, a fixed distance
    // below the landmark's foot.
    double x = 0.0, y = 0.0;
    if (!camera_pixel(c, width, height, bearing, 0.0, &x, &y))
        return;
    char number[8];
    snprintf(number, sizeof number, "%d", bearing);
    const bool cardinal = bearing % 45 == 0;
    const char *text = cardinal ? CARDINALS[bearing / 45] : number;
    cairo_set_font_size(cr, (height / 24.0 + 4) * (cardinal ? 1.0 : 0.6));
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text, &ext);
    cairo_move_to(cr, x - ext.width / 2 - ext.x_bearing, y + height / 8.0);
    if (bearing == 0)
        cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
    else
        cairo_set_source_rgb(cr, 0.95, 0.95, cardinal ? 0.95 : 0.75);
    cairo_show_text(cr, text);
}

void draw_sun(cairo_t *cr, int width, int height, const camera &c)
{
    double x = 0.0, y = 0.0;
    if (!camera_pixel(c, width, height, sun.azimuth, sun.elevation, &x, &y))
        return;
    const double px_per_unit = width * 0.5 / c.half_u;
    const double radius = fmax(1.5, tan(SUN_DIAMETER_DEG * 0.5 * DEG) * px_per_unit);
    cairo_arc(cr, x, y, radius, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1.0, 1.0, 224 / 255.0);
    cairo_fill(cr);
}

} // namespace

void sim_scene_set_optics(const sim_optics &next)
{
    optics = next;
    generation++;
}

double sim_scene_true_fov(double reported)
{
    const auto &table = optics.fov_table;
    double fov = reported;
    if (table.size() == 1 || (!table.empty() && reported <= table.front().first)) {
        fov = reported * table.front().second / table.front().first;
    } else if (!table.empty() && reported >= table.back().first) {
        fov = reported * table.back().second / table.back().first;
    } else if (!table.empty()) {
        size_t i = 1;
        while (table[i].first < reported)
            ++i;
        const auto &lo = table[i - 1], &hi = table[i];
        fov = lo.second + (reported - lo.first) / (hi.first - lo.first) * (hi.second - lo.second);
    }
    return fmin(fov, SIM_MAX_TRUE_FOV);
}

bool sim_scene_project(const sim_scene_view &view, int width, int height, double azimuth,
                       double elevation, double *x, double *y)
{
    *x = *y = 0.0;
    const camera c = camera_of(view, width, height);
    if (!camera_point(c, direction(azimuth, elevation), x, y))
        return false;
    // A rounding hair past the edge still counts as on it.
    constexpr double EDGE = 1.0 + 1e-12;
    return fabs(*x) <= EDGE && fabs(*y) <= EDGE;
}

void sim_scene_unproject(const sim_scene_view &view, int width, int height, double x, double y,
                         double *azimuth, double *elevation)
{
    const camera c = camera_of(view, width, height);
    const vec3 d = c.forward + (x * c.half_u) * c.right + (-y * c.half_v) * c.up;
    double a = atan2(d.x, d.y) / DEG;
    if (a <= -180.0)
        a += 360.0;
    *azimuth = a + 0.0;
    *elevation = atan2(d.z, hypot(d.x, d.y)) / DEG;
}

void sim_scene_set_sun(bool visible, double azimuth, double elevation)
{
    sun.visible = visible;
    sun.azimuth = azimuth;
    sun.elevation = elevation;
    generation++;
}

unsigned sim_scene_generation(void)
{
    return generation;
}

void sim_scene_draw(cairo_t *cr, int width, int height, const sim_scene_view &view,
                    const char *label)
{
    const camera c = camera_of(view, width, height);

    cairo_save(cr);
    if (view.rotation == 180) {
        cairo_translate(cr, width, height);
        cairo_scale(cr, -1, -1);
    }
    if (view.mirrored) {
        cairo_translate(cr, width, 0);
        cairo_scale(cr, -1, 1);
    }

    draw_sky_and_ground(cr, width, height, c);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    for (int bearing = 0; bearing < 360; bearing += 15)
        draw_landmark(cr, width, height, c, bearing);
    if (sun.visible)
        draw_sun(cr, width, height, c);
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
