/*
 * Turns a Unix time and a place into the sun's azimuth and elevation, and converts between Unix
 * seconds and UTC text. The position is computed in one pass: time gives the sun's ecliptic
 * longitude, that gives declination and the equation of time, and these with the observer's
 * longitude give the hour angle and the place in the sky. Parsing and formatting rest on a pair of
 * inverse day-count functions in integer arithmetic. Nothing is kept between calls.
 */
#include "geo/sun.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

constexpr double DEG = M_PI / 180.0;

double wrap_360(double degrees)
{
    double wrapped = fmod(degrees, 360.0);
    return wrapped < 0 ? wrapped + 360.0 : wrapped;
}

// Days since 1970-01-01 of a proleptic Gregorian date, for any year (no time zone, no libc).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
    // era -1 and year 399 of it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March counts as month 0 and February as 11; (153 * month + 2) / 5 is the days before that
    // month, 31 for April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make 400 years, and 719468 is the count from 0000-03-01 to 1970-01-01, which
    // therefore comes out as 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based years and 400-year eras.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Day 1460, the first 29 February, gives 1459
    // / 365 = 3 and stays in year 3 instead of opening year 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool leap_year(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m)
{
    // `m` must be 1 to 12; sun_parse_time tests the month before it calls this.
    static const unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : DAYS[m - 1];
}

// Reads exactly `count` decimal digits.
bool digits(const char **p, int count, unsigned *value)
{
    unsigned v = 0;
    for (int i = 0; i < count; i++) {
        char c = (*p)[i];
        // The terminating null is no digit either, so a short string stops the loop before it is
        // overrun. `*p` moves only on success.
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *p += count;
    *value = v;
    return true;
}

bool expect(const char **p, char c)
{
    if (**p != c)
        return false;
    ++*p;
    return true;
}

// Refraction near the horizon, in degrees, from the almanac's piecewise fit for a standard
// atmosphere (the same one the calculator applies).
double refraction(double elevation)
{
    if (elevation > 85.0)
        return 0;
    double te = tan(elevation * DEG);
    double arcsec;
    if (elevation > 5.0)
        arcsec = 58.1 / te - 0.07 / (te * te * te) + 0.000086 / pow(te, 5);
    else if (elevation > -0.575)
        arcsec =
            1735.0 +
            elevation * (-518.2 + elevation * (103.4 + elevation * (-12.79 + elevation * 0.711)));
    else
        arcsec = -20.774 / te;
    // At elevation 0 the polynomial leaves 1735 arc seconds, about 0.48 degree. The tangent is a
    // divisor only in the outer branches, away from its zero.
    return arcsec / 3600.0;
}

} // namespace

sun_position sun_position_at(double unix_seconds, double lat, double lon)
{
    // Julian days begin at noon, hence the half; 2451545.0 is noon on 1 January 2000, from which
    // `t` counts centuries.
    double jd = unix_seconds / 86400.0 + 2440587.5;
    double t = (jd - 2451545.0) / 36525.0;

    double l0 = wrap_360(280.46646 + t * (36000.76983 + t * 0.0003032));
    // Left unwrapped, since it only ever enters sines.
    double m = 357.52911 + t * (35999.05029 - 0.0001537 * t);
    double e = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
    double c = sin(m * DEG) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
               sin(2 * m * DEG) * (0.019993 - 0.000101 * t) + sin(3 * m * DEG) * 0.000289;
    double true_long = l0 + c;
    double omega = 125.04 - 1934.136 * t;
    double app_long = true_long - 0.00569 - 0.00478 * sin(omega * DEG);
    double mean_obliq =
        23.0 + (26.0 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60.0) / 60.0;
    double obliq = mean_obliq + 0.00256 * cos(omega * DEG);
    double decl = asin(sin(obliq * DEG) * sin(app_long * DEG));

    double y = tan(obliq * DEG / 2);
    y *= y;
    // The bracket is in radians; 4 / DEG makes it minutes of time, at 4 minutes per degree.
    double eq_time = 4.0 / DEG *
                     (y * sin(2 * l0 * DEG) - 2 * e * sin(m * DEG) +
                      4 * e * y * sin(m * DEG) * cos(2 * l0 * DEG) -
                      0.5 * y * y * sin(4 * l0 * DEG) - 1.25 * e * e * sin(2 * m * DEG));

    // fmod keeps the sign of its input, so times before 1970 need a day added.
    double day_minutes = fmod(unix_seconds, 86400.0) / 60.0;
    if (day_minutes < 0)
        day_minutes += 1440.0;
    double true_solar = fmod(day_minutes + eq_time + 4.0 * lon, 1440.0);
    if (true_solar < 0)
        true_solar += 1440.0;
    // Solar noon, 720 minutes, gives 0; morning is negative and afternoon positive.
    double hour_angle = true_solar / 4.0 - 180.0;

    double phi = lat * DEG;
    double h = hour_angle * DEG;
    double cos_zenith = sin(phi) * sin(decl) + cos(phi) * cos(decl) * cos(h);
    // Rounding past 1 with the sun overhead would make acos return NaN.
    cos_zenith = fmax(-1.0, fmin(1.0, cos_zenith));
    double elevation = 90.0 - acos(cos_zenith) / DEG;

    // Measured from north through east; atan2 keeps it defined at the poles' own noon.
    double azimuth =
        wrap_360(atan2(sin(h), cos(h) * sin(phi) - tan(decl) * cos(phi)) / DEG + 180.0);

    return {azimuth, elevation + refraction(elevation)};
}

bool sun_parse_time(const char *text, double *unix_seconds)
{
    if (!text)
        return false;
    const char *p = text;
    unsigned year, month, day, hour, minute, second;
    if (!digits(&p, 4, &year) || !expect(&p, '-') || !digits(&p, 2, &month) || !expect(&p, '-') ||
        !digits(&p, 2, &day))
        return false;
    if (*p != 'T' && *p != 't')
        return false;
    p++;
    if (!digits(&p, 2, &hour) || !expect(&p, ':') || !digits(&p, 2, &minute) || !expect(&p, ':') ||
        !digits(&p, 2, &second))
        return false;
    double fraction = 0;
    if (*p == '.') {
        p++;
        double scale = 0.1;
        // A point must be followed by at least one digit, so "12:00:00.Z" is refused.
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9') {
            fraction += (*p - '0') * scale;
            scale /= 10;
            p++;
        }
    }
    if (*p == 'Z' || *p == 'z') {
        p++;
    } else if ((*p == '+' || *p == '-') && strcmp(p + 1, "00:00") == 0) {
        // strcmp matched up to the terminator, so skipping the sign and five characters lands on
        // it.
        p += 6;
    } else {
        return false;
    }
    if (*p != '\0')
        return false;
    // A leap second (":60") is taken as the first moment of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    int64_t days = days_from_civil(year, month, day);
    const double seconds =
        static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second + fraction;
    // A leap second at the very end of 9999 would be answered as a year of five digits, which
    // no RFC 3339 reader takes back.
    constexpr double YEAR_10000 = 253402300800.0;
    if (seconds >= YEAR_10000)
        return false;
    *unix_seconds = seconds;
    return true;
}

void sun_format_time(double unix_seconds, char *out, size_t size)
{
    // Rounds down rather than towards zero: -0.5 becomes -1, which prints as 23:59:59 on
    // 1969-12-31.
    double whole = floor(unix_seconds);
    int64_t seconds = static_cast<int64_t>(whole);
    // Also rounds down, keeping `rest` within 0 to 86399: -1 second is day -1 with 86399 left.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    int64_t year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    snprintf(out, size, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(year), month,
             day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
             static_cast<unsigned>(rest % 60));
}
