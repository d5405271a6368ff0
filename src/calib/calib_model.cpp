// Rotations act on column vectors (N, E, U). A camera's axes are forward, right and up; the
// picture plane at unit distance holds u to the right and v up, so picture point (u, v) is the
// camera direction (1, u, v).
#include "calib/calib_model.h"

#include "geo/lens.h"

#include <Eigen/Dense>
#include <math.h>

namespace
{

constexpr double DEG = M_PI / 180.0;
// A reported field of view this close (relatively) beyond the table's ends still counts as
// measured: the head reports a zoom's field of view with a rounding of its own.
constexpr double ZOOM_MARGIN = 0.005;

using Eigen::Matrix3d;
using Eigen::Vector3d;

// About the vertical, turning N toward E (a growing azimuth).
Matrix3d turn(double degrees)
{
    const double a = degrees * DEG;
    Matrix3d m;
    m << cos(a), -sin(a), 0.0, sin(a), cos(a), 0.0, 0.0, 0.0, 1.0;
    return m;
}

// About the right-hand axis, lifting forward toward up.
Matrix3d lift(double degrees)
{
    const double a = degrees * DEG;
    Matrix3d m;
    m << cos(a), 0.0, -sin(a), 0.0, 1.0, 0.0, sin(a), 0.0, cos(a);
    return m;
}

// About the forward axis, lifting right toward up.
Matrix3d roll_by(double degrees)
{
    const double a = degrees * DEG;
    Matrix3d m;
    m << 1.0, 0.0, 0.0, 0.0, cos(a), -sin(a), 0.0, sin(a), cos(a);
    return m;
}

Vector3d unit_of(double azimuth, double elevation)
{
    const double a = azimuth * DEG, e = elevation * DEG;
    return Vector3d(cos(e) * cos(a), cos(e) * sin(a), sin(e));
}

// The head's frame in the level frame: its top leans by hypot(lean_n, lean_e) toward the pan
// atan2(lean_e, lean_n). The shortest such rotation; any other differs by a turn about the
// vertical, which north takes up.
Matrix3d lean_of(const calib_params &p)
{
    const double lean = hypot(p.lean_n, p.lean_e);
    if (lean == 0.0)
        return Matrix3d::Identity();
    const double toward = atan2(p.lean_e, p.lean_n) / DEG;
    // lift(-lean) takes up toward N.
    return turn(toward) * lift(-lean) * turn(-toward);
}

Matrix3d camera_of(const calib_view &view)
{
    return turn(view.pan) * lift(view.tilt) * roll_by(view.roll);
}

void half_extent(const calib_view &view, double *half_u, double *half_v)
{
    const double fov = fmax(0.0, fmin(view.fov, 180.0));
    *half_u = tan(fov * 0.5 * DEG);
    *half_v = view.aspect > 0.0 ? *half_u / view.aspect : *half_u;
}

} // namespace

double calib_wrap_360(double degrees)
{
    // fmod is exact, so an angle already in range comes back unchanged to the last bit.
    double r = fmod(degrees, 360.0);
    if (r < 0.0)
        r += 360.0;
    if (r >= 360.0)
        r -= 360.0;
    return r + 0.0;
}

double calib_wrap_180(double degrees)
{
    double r = fmod(degrees, 360.0);
    if (r > 180.0)
        r -= 360.0;
    else if (r <= -180.0)
        r += 360.0;
    return r + 0.0;
}

bool calib_zoom_measured(const calib_params *params, double reported)
{
    if (!params || params->zoom_count == 0)
        return false;
    const double low = params->zooms[0].reported * (1.0 - ZOOM_MARGIN);
    const double high = params->zooms[params->zoom_count - 1].reported * (1.0 + ZOOM_MARGIN);
    return reported >= low && reported <= high;
}

double calib_actual_fov(const calib_params *params, double reported)
{
    if (!calib_zoom_measured(params, reported))
        return reported;
    const calib_zoom *z = params->zooms;
    const int last = params->zoom_count - 1;
    // Within the margin beyond an end the end's ratio holds.
    if (reported <= z[0].reported)
        return reported * z[0].actual / z[0].reported;
    if (reported >= z[last].reported)
        return reported * z[last].actual / z[last].reported;
    int i = 0;
    while (i + 1 < last && reported > z[i + 1].reported)
        ++i;
    const double f = (reported - z[i].reported) / (z[i + 1].reported - z[i].reported);
    return z[i].actual + f * (z[i + 1].actual - z[i].actual);
}

calib_view calib_view_of(const calib_params *params, calib_head head, double aspect)
{
    if (!params)
        return {head.pan, head.tilt, 0.0, head.fov, aspect};
    const calib_view level = {head.pan, head.tilt + params->tilt_offset, 0.0, 0.0, aspect};
    const Matrix3d camera = lean_of(*params) * camera_of(level);
    const Vector3d forward = camera.col(0);
    calib_view view;
    view.pan = atan2(forward.y(), forward.x()) / DEG;
    view.tilt = asin(fmax(-1.0, fmin(1.0, forward.z()))) / DEG;
    view.roll = 0.0;
    const Matrix3d rest = (turn(view.pan) * lift(view.tilt)).transpose() * camera; // the roll alone
    view.roll = atan2(rest(2, 1), rest(1, 1)) / DEG;
    view.pan = calib_wrap_180(view.pan);
    view.fov = calib_actual_fov(params, head.fov);
    view.aspect = aspect;
    return view;
}

bool calib_view_direction(const calib_view &view, double x, double y, double *azimuth,
                          double *elevation)
{
    // A picture that is not turned is the plain lens on a tilting head, to the last bit.
    if (view.roll == 0.0) {
        const lens_direction d = lens_direction_at({view.fov, view.aspect}, view.tilt, x, y);
        *azimuth = view.pan + d.offset;
        *elevation = d.elevation;
        return d.has_offset;
    }
    double half_u, half_v;
    half_extent(view, &half_u, &half_v);
    const Vector3d d = camera_of(view) * Vector3d(1.0, x * half_u, -y * half_v);
    *elevation = atan2(d.z(), hypot(d.x(), d.y())) / DEG;
    *azimuth = view.pan + calib_wrap_180(atan2(d.y(), d.x()) / DEG - view.pan);
    return fabs(*elevation) < 90.0 - 0.01;
}

bool calib_view_point(const calib_view &view, double azimuth, double elevation, double *x,
                      double *y)
{
    if (view.roll == 0.0)
        return lens_picture_point({view.fov, view.aspect}, view.tilt,
                                  calib_wrap_180(azimuth - view.pan), elevation, x, y);
    double half_u, half_v;
    half_extent(view, &half_u, &half_v);
    const Vector3d d = camera_of(view).transpose() * unit_of(azimuth, elevation);
    if (!(d.x() > 0.0) || !(half_u > 0.0))
        return false;
    const double px = d.y() / d.x() / half_u;
    const double py = -(d.z() / d.x()) / half_v;
    // A rounding hair past the edge still counts as on it.
    constexpr double EDGE = 1.0 + 1e-12;
    if (!(fabs(px) <= EDGE && fabs(py) <= EDGE))
        return false;
    *x = fmax(-1.0, fmin(1.0, px)) + 0.0;
    *y = fmax(-1.0, fmin(1.0, py)) + 0.0;
    return true;
}

bool calib_bearing_at(const calib_params &params, calib_head head, double aspect, double x,
                      double y, double *bearing, double *elevation)
{
    const calib_view view = calib_view_of(&params, head, aspect);
    double azimuth = 0.0;
    const bool has_azimuth = calib_view_direction(view, x, y, &azimuth, elevation);
    *bearing = calib_wrap_360(azimuth - params.north);
    return has_azimuth;
}

bool calib_accuracy(const calib_model &model, calib_head head, double aspect, double x, double y,
                    double *bearing_sd, double *elevation_sd)
{
    *elevation_sd = -1.0;
    *bearing_sd = -1.0;
    if (!model.valid)
        return false;
    const bool centre = x == 0.0 && y == 0.0;
    const bool zoom_known = centre || calib_zoom_measured(&model.params, head.fov);
    double bearing0, elevation0;
    if (!calib_bearing_at(model.params, head, aspect, x, y, &bearing0, &elevation0))
        return false;

    // The gradient of the bearing and elevation over every parameter that has a variance.
    double g_bearing[CALIB_PARAM_COUNT] = {}, g_elevation[CALIB_PARAM_COUNT] = {};
    const int count = CALIB_P_ZOOM0 + model.params.zoom_count;
    for (int i = 0; i < count; ++i) {
        if (!(model.covariance[i][i] > 0.0))
            continue;
        calib_params p = model.params;
        double *value = i == CALIB_P_NORTH    ? &p.north
                        : i == CALIB_P_LEAN_N ? &p.lean_n
                        : i == CALIB_P_LEAN_E ? &p.lean_e
                        : i == CALIB_P_TILT   ? &p.tilt_offset
                                              : &p.zooms[i - CALIB_P_ZOOM0].actual;
        const double step = 1e-4;
        *value += step;
        double bearing1, elevation1;
        calib_bearing_at(p, head, aspect, x, y, &bearing1, &elevation1);
        g_bearing[i] = calib_wrap_180(bearing1 - bearing0) / step;
        g_elevation[i] = (elevation1 - elevation0) / step;
    }
    double var_bearing = 0.0, var_elevation = 0.0;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j) {
            var_bearing += g_bearing[i] * model.covariance[i][j] * g_bearing[j];
            var_elevation += g_elevation[i] * model.covariance[i][j] * g_elevation[j];
        }
    // What no parameter explains: the sightings' own scatter, as an angle at this zoom.
    const double fov = calib_actual_fov(&model.params, head.fov);
    const double per_half_width = tan(fmax(0.0, fmin(fov, 179.0)) * 0.5 * DEG) / DEG;
    const double scatter = model.scatter * per_half_width;
    var_bearing += scatter * scatter / fmax(1e-12, pow(cos(elevation0 * DEG), 2));
    var_elevation += scatter * scatter;
    if (model.tilt_fitted && zoom_known)
        *elevation_sd = sqrt(var_elevation);
    if (!model.north_fitted || !zoom_known)
        return false;
    *bearing_sd = sqrt(var_bearing);
    return true;
}
