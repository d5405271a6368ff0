// In the plane of the ray: the Earth's centre at the origin, the lens at (0, R + h) and the ray
// leaving it at depression d toward +x. It meets the circle of radius R where
// s^2 - 2 (R + h) s sin d + (R + h)^2 - R^2 = 0, at the nearer root s.
#include "geo/ground.h"

#include "geo/geodesy.h"

#include <math.h>

bool geo_ground_distance(double height_m, double elevation_deg, double *distance_m)
{
    if (!(elevation_deg < 0.0) || !(height_m >= 0.0))
        return false;
    const double r = GEO_EARTH_RADIUS_M / (1.0 - GEO_REFRACTION_COEFFICIENT);
    const double c = r + height_m;
    const double depression = -elevation_deg * M_PI / 180.0;
    const double b = c * sin(depression);
    // (R + h)^2 - R^2 without the cancellation of two huge squares.
    const double q = height_m * (2.0 * r + height_m);
    const double discriminant = b * b - q;
    if (discriminant < 0.0)
        return false;
    // The nearer root, written so that it does not lose its digits when small.
    const double s = q / (b + sqrt(discriminant));
    const double angle = atan2(s * cos(depression), c - s * sin(depression));
    *distance_m = angle * r;
    return true;
}
