// Positions on the Earth, modelled as a sphere of GEO_EARTH_RADIUS_M (the mean radius): good
// to about 0.5 % in distance and a few hundredths of a degree in bearing over the ranges a
// camera sees, which is well inside what a bearing from a picture can claim.
// Latitudes and longitudes are WGS84 degrees, bearings degrees clockwise from true north.
#pragma once

constexpr double GEO_EARTH_RADIUS_M = 6371008.8;

struct geo_point {
    double lat; // [-90, 90]
    double lon; // [-180, 180]
};

// The point `distance_m` away from `from` along the great circle that leaves it at
// `bearing_deg`; its longitude is normalised to [-180, 180].
geo_point geo_destination(geo_point from, double bearing_deg, double distance_m);

// The initial bearing of the great circle from `from` to `to`, in [0, 360); 0 when the two
// points coincide or `from` is a pole and `to` lies on no defined heading.
double geo_initial_bearing(geo_point from, geo_point to);

// The great-circle distance in metres (haversine, stable for short distances).
double geo_distance(geo_point from, geo_point to);

// Wraps into [0, 360) and (-180, 180] (exactly 180 stays 180).
double geo_wrap_360(double degrees);
double geo_wrap_180(double degrees);
