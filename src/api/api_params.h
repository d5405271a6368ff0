// What every JSON method needs to read its parameters and build its answer, so that all
// methods agree on angle ranges, on null for what is unknown and on how failures close their
// transaction.
#pragma once

#include "api/cgijson.h"

#include <glib.h>
#include <jansson.h>

#include <initializer_list>
#include <utility>

constexpr double API_DEG_TO_RAD = 0.017453292519943295;

// Degrees into [0, 360) (never -0), [-180, 180) (the range north is kept in) and (-180, 180]
// (the range of a pan answer).
double api_wrap_360(double degrees);
double api_wrap_north(double degrees);
double api_wrap_pan(double degrees);

// An angle as a JSON real, or null when it is not finite (JSON cannot hold that).
json_t *api_json_degrees(double degrees);

// The true bearing of `pan`, or null while north is unknown.
json_t *api_json_bearing(bool north_valid, double pan, double north);

// Reads the number `name` of `params`: 0 and the value, or the error kind when it is absent
// or not a JSON number. The range is the caller's to check.
int api_number_param(json_t *params, const char *name, double *value);

// Reads the string `name` of `params`: 0 and the string (borrowed), or the error kind when it
// is absent or not a JSON string.
int api_string_param(json_t *params, const char *name, const char **value);

// Reads the list `name` of `params` that a method applies item by item: 0 and the array
// (borrowed), or the error kind when it is absent, not an array or empty.
int api_list_param(json_t *params, const char *name, json_t **list);

// The answer's data object with the members in order, or null (the framework then sends an
// empty object) when any cannot be made or stored. Takes every member value.
json_t *api_data_object(std::initializer_list<std::pair<const char *, json_t *>> members);

// Answers the error kind; the second also closes the caller's transaction with commit.
gboolean api_fail(json_t **response, int error);
gboolean api_fail_in_transaction(json_t **response, int error);

// Reads a picture point: `x` and `y` of `params`, each in [-1, 1], 0 when absent (but `x` is
// a missing parameter when `x_required`). 0 or the error kind.
int api_picture_point(json_t *params, bool x_required, double *x, double *y);
