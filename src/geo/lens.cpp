// The head's frame: f forward along the pan at the horizon, r to the right, z up. The lens
// looks along f tilted up by t; the picture plane at unit distance holds u to the right and v
// up, so picture point (u, v) is the direction (cos t - v sin t, u, sin t + v cos t).
#include "geo/lens.h"

#include <math.h>

namespace
{

constexpr double DEG = M_PI / 180.0;

// Half the picture's width and height on the plane at unit distance.
void half_extent(const lens_model &lens, double *half_u, double *half_v)
{
    const double hfov = fmax(0.0, fmin(lens.hfov, 180.0));
    *half_u = tan(hfov * 0.5 * DEG);
    *half_v = lens.aspect > 0.0 ? *half_u / lens.aspect : *half_u;
}

} // namespace

lens_direction lens_direction_at(const lens_model &lens, double tilt_deg, double x, double y)
{
    double half_u, half_v;
    half_extent(lens, &half_u, &half_v);
    // At a field of view of 180 the half extent is huge rather than infinite: the centre line
    // stays at an offset of 0 and every other point lies at a right angle.
    const double u = x * half_u;
    const double v = -y * half_v;
    const double t = tilt_deg * DEG;
    const double forward = cos(t) - v * sin(t);
    const double up = sin(t) + v * cos(t);
    lens_direction d;
    d.offset = atan2(u, forward) / DEG;
    d.elevation = atan2(up, hypot(u, forward)) / DEG;
    d.has_offset = fabs(d.elevation) < 90.0 - 0.01;
    return d;
}

bool lens_picture_point(const lens_model &lens, double tilt_deg, double offset_deg,
                        double elevation_deg, double *x, double *y)
{
    double half_u, half_v;
    half_extent(lens, &half_u, &half_v);
    const double t = tilt_deg * DEG, d = offset_deg * DEG, e = elevation_deg * DEG;
    const double f = cos(e) * cos(d), r = cos(e) * sin(d), z = sin(e);
    const double depth = f * cos(t) + z * sin(t);
    if (!(depth > 0.0) || !(half_u > 0.0))
        return false;
    const double px = r / depth / half_u;
    const double py = -((z * cos(t) - f * sin(t)) / depth) / half_v;
    // A rounding hair past the edge still counts as on it.
    constexpr double EDGE = 1.0 + 1e-12;
    if (!(fabs(px) <= EDGE && fabs(py) <= EDGE))
        return false;
    *x = fmax(-1.0, fmin(1.0, px)) + 0.0;
    *y = fmax(-1.0, fmin(1.0, py)) + 0.0;
    return true;
}
