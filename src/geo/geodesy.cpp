#include "geo/geodesy.h"

#include <math.h>

namespace
{

constexpr double DEG = M_PI / 180.0;

} // namespace

double geo_wrap_360(double degrees)
{
    double wrapped = fmod(degrees, 360.0);
    if (wrapped < 0)
        wrapped += 360.0;
    // fmod of a tiny negative number plus 360 rounds to 360 itself.
    return wrapped >= 360.0 ? 0.0 : wrapped + 0.0; // and never -0
}

// Folds the upper half of the turn down: 190 becomes -170, while -180 comes out as 180.
double geo_wrap_180(double degrees)
{
    double wrapped = geo_wrap_360(degrees);
    return wrapped > 180.0 ? wrapped - 360.0 : wrapped;
}

geo_point geo_destination(geo_point from, double bearing_deg, double distance_m)
{
    // At a pole every heading is south (north), and the general formula divides noise by
    // noise. Headings there are reckoned from the meridian of the given longitude, as the
    // limit of a point just beside the pole, which is also what geo_initial_bearing gives.
    if (fabs(from.lat) >= 90.0) {
        const double arc_deg = distance_m / GEO_EARTH_RADIUS_M / DEG;
        if (from.lat > 0)
            return {90.0 - arc_deg, geo_wrap_180(from.lon + 180.0 - bearing_deg)};
        return {-90.0 + arc_deg, geo_wrap_180(from.lon + bearing_deg)};
    }
    double phi1 = from.lat * DEG;
    double lambda1 = from.lon * DEG;
    double theta = bearing_deg * DEG;
    double delta = distance_m / GEO_EARTH_RADIUS_M;

    double sin_phi2 = sin(phi1) * cos(delta) + cos(phi1) * sin(delta) * cos(theta);
    // Rounding can push the sine a hair past 1 near the poles.
    sin_phi2 = fmax(-1.0, fmin(1.0, sin_phi2));
    double phi2 = asin(sin_phi2);
    double lambda2 =
        lambda1 + atan2(sin(theta) * sin(delta) * cos(phi1), cos(delta) - sin(phi1) * sin_phi2);
    return {phi2 / DEG, geo_wrap_180(lambda2 / DEG)};
}

double geo_initial_bearing(geo_point from, geo_point to)
{
    double phi1 = from.lat * DEG;
    double phi2 = to.lat * DEG;
    // Needs no wrapping, as only its sine and cosine are used: -358 acts as 2.
    double dlambda = (to.lon - from.lon) * DEG;
    double y = sin(dlambda) * cos(phi2);
    double x = cos(phi1) * sin(phi2) - sin(phi1) * cos(phi2) * cos(dlambda);
    if (x == 0 && y == 0)
        return 0;
    return geo_wrap_360(atan2(y, x) / DEG);
}

double geo_distance(geo_point from, geo_point to)
{
    double phi1 = from.lat * DEG;
    double phi2 = to.lat * DEG;
    double dphi = phi2 - phi1;
    double dlambda = (to.lon - from.lon) * DEG;
    double a =
        sin(dphi / 2) * sin(dphi / 2) + cos(phi1) * cos(phi2) * sin(dlambda / 2) * sin(dlambda / 2);
    // Rounding above 1 for antipodal points would make sqrt(1 - a) NaN.
    a = fmin(1.0, a);
    return 2 * GEO_EARTH_RADIUS_M * atan2(sqrt(a), sqrt(1 - a));
}
