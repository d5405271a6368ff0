// Picture points and directions for a rectilinear lens on a pan-tilt head. A picture point is
// (x, y) with x from -1 (left edge) to 1 (right edge) and y from -1 (top edge) to 1 (bottom
// edge) of the unmirrored picture. A direction is an offset in degrees clockwise from the
// head's pan and an elevation in degrees above the horizontal plane. Tilt is positive upwards,
// as the head reports it. The lens has no distortion and the head no roll: a real lens departs
// from this most at the picture's corners, by what its distortion is.
#pragma once

// The lens as the picture sees it: its horizontal field of view in degrees (taken as 180 at
// or above 180, and 0 below 0) and the picture's width over its height.
struct lens_model {
    double hfov;
    double aspect;
};

struct lens_direction {
    double offset;    // (-180, 180], undefined (and reported as such) straight up or down
    double elevation; // [-90, 90]
    bool has_offset;  // false when the elevation is within 0.01 degree of +-90
};

// The aspect assumed until the camera reports its streams: the usual 16:9.
constexpr double LENS_DEFAULT_ASPECT = 16.0 / 9.0;

// The direction seen at picture point (x, y) with the head tilted by `tilt_deg`.
lens_direction lens_direction_at(const lens_model &lens, double tilt_deg, double x, double y);

// Where the direction (offset, elevation) appears in the picture: true with the point when it
// lies in front of the lens and inside the picture (edges included), else false.
bool lens_picture_point(const lens_model &lens, double tilt_deg, double offset_deg,
                        double elevation_deg, double *x, double *y);
