// Where the sun stands, seen from a point on the Earth: the low-precision solar position
// equations (mean orbital elements to second order in Julian centuries, the equation of time,
// the hour angle), with the standard atmospheric refraction added to the elevation. Good to about
// 0.01 degree for 1950-2100 away from the horizon; near the horizon refraction varies with the
// weather by more.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct sun_position {
    double azimuth;   // degrees clockwise from true north, [0, 360)
    double elevation; // degrees above the horizon, refraction included
};

// The sun at `unix_seconds` (UTC seconds since 1970, fractions allowed) from latitude `lat`
// and longitude `lon` (degrees, east positive).
sun_position sun_position_at(double unix_seconds, double lat, double lon);

// Parses an RFC 3339 time in UTC ("2026-12-15T12:00:00Z", fractions of a second allowed,
// "Z" or an offset of +00:00/-00:00). False for anything else, including impossible dates.
bool sun_parse_time(const char *text, double *unix_seconds);

// Formats whole seconds as "YYYY-MM-DDTHH:MM:SSZ" into `out` (at least 21 bytes).
void sun_format_time(double unix_seconds, char *out, size_t size);
