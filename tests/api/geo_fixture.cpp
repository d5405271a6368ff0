/*
 * Puts the shared compass record into a known state and turns API answers into JSON that tests can
 * read by name. The setters each use a transaction of their own, so a test places head, north and
 * location first and then sends its request through call(), which posts over HTTP and parses the
 * answer.
 */
#include "geo_fixture.h"

#include "geo/lens.h"

#include <math.h>

namespace vbapi
{

std::string number(double value)
{
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_dtostr(buffer, sizeof buffer, value);
}

std::string text(const json_t *value)
{
    if (!value)
        return "(none)";
    // JSON_ENCODE_ANY lets a lone number or string be dumped too, not just objects and arrays.
    char *dumped = json_dumps(value, JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
    std::string result = dumped ? dumped : "(unprintable)";
    free(dumped);
    return result;
}

double real(const json_t *object, const char *name)
{
    json_t *member = object ? json_object_get(object, name) : nullptr;
    // json_is_number() is false for null, so a missing member also ends as NaN.
    return json_is_number(member) ? json_number_value(member) : NAN;
}

void GeoApi::SetUp()
{
    HttpApi::SetUp();
    compass_config *c = config_transaction_begin();
    c->north_valid = false;
    c->north = 0.0;
    c->location_valid = false;
    c->height_valid = false;
    c->declination = 0.0;
    c->picture_aspect = LENS_DEFAULT_ASPECT;
    config_transaction_release();
}

void GeoApi::head(double pan, double tilt, double fov, double aspect)
{
    compass_config *c = config_transaction_begin();
    // The plain and the reported values are set alike and moving is cleared below, so the head
    // counts as resting here.
    c->pan = c->pan_reported = pan;
    c->tilt = c->tilt_reported = tilt;
    c->fov = c->fov_reported = fov;
    c->picture_aspect = aspect;
    c->moving = false;
    config_transaction_release();
}

void GeoApi::north(double north)
{
    compass_config *c = config_transaction_begin();
    c->north = north;
    c->north_valid = true;
    config_transaction_release();
}

void GeoApi::location(double lat, double lon)
{
    compass_config *c = config_transaction_begin();
    c->location_valid = true;
    c->latitude = lat;
    c->longitude = lon;
    config_transaction_release();
}

json_auto GeoApi::call(const std::string &method, const std::string &params)
{
    const std::string answer = post(request(method, params));
    json_error_t error;
    json_auto parsed(json_loads(answer.c_str(), 0, &error));
    EXPECT_TRUE(parsed) << answer;
    return parsed;
}

} // namespace vbapi
