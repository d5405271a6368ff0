// Shared by the tests of the methods that place the camera on the Earth: the head and the
// camera's location set straight in the record, answers read back as JSON.
#pragma once

#include "http_client.h"

#include <jansson.h>

#include <memory>
#include <string>

namespace vbapi
{

struct json_unref {
    void operator()(json_t *value) const { json_decref(value); }
};
using json_auto = std::unique_ptr<json_t, json_unref>;

// `value` with every digit a double holds, as JSON.
std::string number(double value);
// Compact JSON text of `value`, members in order.
std::string text(const json_t *value);
// The number `name` of `object`; NaN when it is no number.
double real(const json_t *object, const char *name);

class GeoApi : public HttpApi
{
  protected:
    // North unknown, no location, no declination, the default picture shape.
    void SetUp() override;
    void head(double pan, double tilt, double fov, double aspect);
    void north(double north);
    void location(double lat, double lon);
    // The answer object of one request (the whole response element: "data" or "error").
    json_auto call(const std::string &method, const std::string &params = "");
};

} // namespace vbapi
