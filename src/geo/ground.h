// Where a line of sight below the horizon meets the ground: on the sphere of the geodesy
// module with the standard refraction at ground level, which bends a near-horizontal ray
// around the Earth as if its radius were GEO_EARTH_RADIUS_M / (1 - GEO_REFRACTION_COEFFICIENT).
// Ground is the sea-level sphere under the camera; no terrain is taken into account.
#pragma once

// The usual coefficient of terrestrial refraction for visible light near the ground.
constexpr double GEO_REFRACTION_COEFFICIENT = 0.13;

// The distance along the ground to where a ray leaving a lens `height_m` above the ground at
// `elevation_deg` (negative: below the horizontal) meets it; false when it passes above the
// horizon and meets no ground.
bool geo_ground_distance(double height_m, double elevation_deg, double *distance_m);
