#include "api/api_params.h"

#include "api/cgijson.h"
#include "calib/calib_model.h"
#include "state/config.h"

#include <math.h>

#include "autoptr-jansson.h"

// Degrees into [0, 360). A tiny negative remainder rounds up to exactly 360 when shifted, and
// -0 would be written as "-0.0": both come out as 0.
double api_wrap_360(double degrees)
{
    return calib_wrap_360(degrees);
}

// Degrees into [-180, 180), the range north is kept in.
double api_wrap_north(double degrees)
{
    double r = fmod(degrees, 360.0);
    if (r < -180.0)
        r += 360.0;
    else if (r >= 180.0)
        r -= 360.0;
    return r + 0.0;
}

// Degrees into (-180, 180], the range of a pan answer: [-180, 180) turned round.
double api_wrap_pan(double degrees)
{
    return calib_wrap_180(degrees);
}

// Angles go out as JSON reals; a value that is not finite (which JSON cannot hold) as null.
json_t *api_json_degrees(double degrees)
{
    return isfinite(degrees) ? json_real(degrees) : json_null();
}

// A true bearing, or null while north is unknown.
json_t *api_json_bearing(bool north_valid, double pan, double north)
{
    return north_valid ? api_json_degrees(api_wrap_360(pan - north)) : json_null();
}

namespace
{

// The member `name` of `params` in *member and 0, or the error kind when it is absent or
// `is_kind` does not hold for it.
int typed_member(json_t *params, const char *name, bool (*is_kind)(const json_t *), json_t **member)
{
    *member = params ? json_object_get(params, name) : nullptr;
    if (!*member)
        return ERROR_MISSING_PARAM;
    return is_kind(*member) ? 0 : ERROR_WRONG_TYPE;
}

bool is_number(const json_t *value)
{
    return json_is_number(value);
}

bool is_string(const json_t *value)
{
    return json_is_string(value);
}

bool is_array(const json_t *value)
{
    return json_is_array(value);
}

} // namespace

// Reads the number `name` of `params`: 0 and the value, or the error kind when it is absent
// or not a JSON number. The range is the caller's to check.
int api_number_param(json_t *params, const char *name, double *value)
{
    json_t *member = nullptr;
    const int kind = typed_member(params, name, is_number, &member);
    if (kind == 0)
        *value = json_number_value(member);
    return kind;
}

int api_string_param(json_t *params, const char *name, const char **value)
{
    json_t *member = nullptr;
    const int kind = typed_member(params, name, is_string, &member);
    if (kind == 0)
        *value = json_string_value(member);
    return kind;
}

int api_list_param(json_t *params, const char *name, json_t **list)
{
    const int kind = typed_member(params, name, is_array, list);
    if (kind != 0)
        return kind;
    return json_array_size(*list) == 0 ? ERROR_INVALID_VALUE : 0;
}

// The answer's data object with the members in order, or null (the framework then sends an
// empty object) when any cannot be made or stored.
json_t *api_data_object(std::initializer_list<std::pair<const char *, json_t *>> members)
{
    g_autoptr(json_t) data = json_object();
    bool ok = data != nullptr;
    for (const auto &member : members) {
        // json_object_set_new takes the value even when it fails.
        if (ok)
            ok = member.second && json_object_set_new(data, member.first, member.second) == 0;
        else
            json_decref(member.second);
    }
    return ok ? static_cast<json_t *>(g_steal_pointer(&data)) : nullptr;
}

// Every failure closes its transaction with commit, whether or not anything changed.
gboolean api_fail(json_t **response, int error)
{
    *response = create_json_error(error);
    return FALSE;
}

gboolean api_fail_in_transaction(json_t **response, int error)
{
    config_transaction_commit();
    return api_fail(response, error);
}

int api_picture_point(json_t *params, bool x_required, double *x, double *y)
{
    *x = *y = 0.0;
    int error = 0;
    if (x_required || (params && json_object_get(params, "x")))
        error = api_number_param(params, "x", x);
    if (!error && params && json_object_get(params, "y"))
        error = api_number_param(params, "y", y);
    if (!error && !(*x >= -1.0 && *x <= 1.0 && *y >= -1.0 && *y <= 1.0))
        error = ERROR_INVALID_VALUE;
    return error;
}
