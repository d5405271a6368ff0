#include "api/geo_api.h"

#include "api/api_params.h"
#include "api/calib_api.h"
#include "api/compass_api.h"
#include "geo/geodesy.h"
#include "geo/lens.h"
#include "geo/sun.h"
#include "state/config.h"
#include "state/landmarks.h"

#include <math.h>

#include "autoptr-jansson.h"

namespace
{

// Reads an optional coordinate: 0 with `*given` false for null, 0 with the value when it is a
// number in [min, max], else the error kind. Absent is a missing parameter.
int coordinate_param(json_t *params, const char *name, double min, double max, bool *given,
                     double *value)
{
    json_t *member = json_object_get(params, name);
    if (!member)
        return ERROR_MISSING_PARAM;
    if (json_is_null(member)) {
        *given = false;
        return 0;
    }
    if (!json_is_number(member))
        return ERROR_WRONG_TYPE;
    *value = json_number_value(member);
    *given = true;
    return *value >= min && *value <= max ? 0 : ERROR_INVALID_VALUE;
}

// Reads the optional "time" (RFC 3339 in UTC); the system clock's now when absent.
int time_param(json_t *params, double *unix_seconds)
{
    json_t *member = params ? json_object_get(params, "time") : nullptr;
    if (!member) {
        *unix_seconds = (double)g_get_real_time() / G_USEC_PER_SEC;
        return 0;
    }
    if (!json_is_string(member))
        return ERROR_WRONG_TYPE;
    return sun_parse_time(json_string_value(member), unix_seconds) ? 0 : ERROR_INVALID_VALUE;
}

json_t *time_text(double unix_seconds)
{
    char text[32];
    sun_format_time(unix_seconds, text, sizeof text);
    return json_string(text);
}

// What the sun's methods read from the record, copied out under its lock.
struct sky_view {
    bool location_valid;
    geo_point at;
    bool north_valid;
    double north, pan, tilt, fov;
    bool moving;
    lens_model lens;
    calib_api_basis basis; // the calibrated view, and what its accuracy rests on
};

sky_view read_view(const compass_config *c)
{
    return {c->location_valid,
            {c->latitude, c->longitude},
            c->north_valid,
            c->north,
            c->pan,
            c->tilt,
            c->fov,
            c->moving,
            {c->fov, c->picture_aspect},
            calib_api_basis_of(c)};
}

sky_view snapshot(void)
{
    const sky_view view = read_view(config_transaction_begin());
    config_transaction_release();
    return view;
}

// The sun at the request's "time" over where the camera stands, with what the record holds;
// 0 or the error kind. `need_north` for the methods that place the sun on the head's view.
int sun_of_request(json_t *params, bool need_north, double *when, sky_view *view, sun_position *sun)
{
    const int error = time_param(params, when);
    if (error)
        return error;
    *view = snapshot();
    if (!view->location_valid)
        return ERROR_NO_LOCATION;
    if (need_north && !view->north_valid)
        return ERROR_NO_NORTH;
    *sun = sun_position_at(*when, view->at.lat, view->at.lon);
    return 0;
}

// The cone's arc: at most this many degrees between neighbouring points.
constexpr double CONE_STEP_DEG = 0.5;

json_t *lon_lat(geo_point p)
{
    g_autoptr(json_t) pair = json_array();
    if (!pair || json_array_append_new(pair, json_real(p.lon)) != 0 ||
        json_array_append_new(pair, json_real(p.lat)) != 0)
        return nullptr;
    return static_cast<json_t *>(g_steal_pointer(&pair));
}

// The ring of the cone: the camera, the arc from the left edge to the right, the camera.
json_t *cone_ring(geo_point camera, double bearing, double fov, double range)
{
    g_autoptr(json_t) ring = json_array();
    const int steps = (int)fmax(1.0, ceil(fov / CONE_STEP_DEG - 1e-9));
    for (int i = -1; ring && i <= steps + 1; ++i) {
        geo_point p = camera;
        if (i >= 0 && i <= steps)
            p = geo_destination(camera, bearing - fov * 0.5 + fov * i / steps, range);
        json_t *pair = lon_lat(p);
        if (!pair || json_array_append_new(ring, pair) != 0)
            g_clear_pointer(&ring, json_decref);
    }
    return static_cast<json_t *>(g_steal_pointer(&ring));
}

// A one-item array holding `item` (taken), or null.
json_t *array_of(json_t *item)
{
    if (!item)
        return nullptr;
    g_autoptr(json_t) array = json_array();
    if (!array) {
        json_decref(item);
        return nullptr;
    }
    // Appending takes the item even when it fails.
    if (json_array_append_new(array, item) != 0)
        return nullptr;
    return static_cast<json_t *>(g_steal_pointer(&array));
}

} // namespace

gboolean geo_api_set_location(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    if (!params || !json_is_object(params))
        return api_fail_in_transaction(response, ERROR_MISSING_PARAM);

    bool has_lat = false, has_lon = false, has_height = false;
    double lat = 0.0, lon = 0.0, height = 0.0;
    int error = coordinate_param(params, "lat", -90.0, 90.0, &has_lat, &lat);
    if (!error)
        error = coordinate_param(params, "lon", -180.0, 180.0, &has_lon, &lon);
    if (!error && json_object_get(params, "height"))
        error = coordinate_param(params, "height", 0.0, 10000.0, &has_height, &height);
    // Half a position is no position: both coordinates, or both null to forget it; a height
    // without a position has nothing to stand on.
    if (!error && (has_lat != has_lon || (has_height && !has_lat)))
        error = ERROR_INVALID_VALUE;
    if (error)
        return api_fail_in_transaction(response, error);

    c->location_valid = has_lat;
    c->latitude = has_lat ? lat + 0.0 : 0.0;
    c->longitude = has_lat ? lon + 0.0 : 0.0;
    c->height_valid = has_height;
    c->height = has_height ? height + 0.0 : 0.0;
    landmarks_relocate(c);
    config_transaction_persist();
    return TRUE;
}

gboolean geo_api_get_location(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    const bool valid = c->location_valid, height_valid = c->height_valid;
    const double lat = c->latitude, lon = c->longitude, height = c->height;
    config_transaction_release();

    *response = api_data_object({
        {"lat", valid ? json_real(lat) : json_null()},
        {"lon", valid ? json_real(lon) : json_null()},
        {"height", height_valid ? json_real(height) : json_null()},
    });
    return TRUE;
}

gboolean geo_api_get_view_cone(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    double range = 5000.0;
    if (params && json_object_get(params, "range")) {
        const int error = api_number_param(params, "range", &range);
        if (error)
            return api_fail(response, error);
        if (!(range >= 1.0 && range <= 100000.0))
            return api_fail(response, ERROR_INVALID_VALUE);
    }
    const sky_view v = snapshot();
    if (!v.location_valid)
        return api_fail(response, ERROR_NO_LOCATION);
    if (!v.north_valid)
        return api_fail(response, ERROR_NO_NORTH);

    // The cone is as wide as the field of view along the horizon at tilt 0; a full turn at most.
    const double fov = fmax(0.0, fmin(v.fov, 360.0));
    const double bearing = api_wrap_360(v.pan - v.north);
    json_t *rings = array_of(cone_ring(v.at, bearing, fov, range));
    *response = api_data_object({
        {"type", json_string("Feature")},
        {"geometry", api_data_object({{"type", json_string("Polygon")}, {"coordinates", rings}})},
        {"properties", api_data_object({
                           {"bearing", api_json_degrees(bearing)},
                           {"fov", api_json_degrees(fov)},
                           {"range", json_real(range)},
                           {"moving", json_boolean(v.moving)},
                           {"north", json_string("true")},
                           {"accuracy", calib_api_accuracy(v.basis, 0.0, 0.0)},
                       })},
    });
    return TRUE;
}

gboolean geo_api_get_sun(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    double when = 0.0;
    sky_view v;
    sun_position sun;
    const int error = sun_of_request(params, false, &when, &v, &sun);
    if (error)
        return api_fail(response, error);
    *response = api_data_object({
        {"azimuth", api_json_degrees(sun.azimuth)},
        {"elevation", api_json_degrees(sun.elevation)},
        {"time", time_text(when)},
    });
    return TRUE;
}

gboolean geo_api_check_north(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    double when = 0.0;
    sky_view v;
    sun_position sun;
    const int error = sun_of_request(params, true, &when, &v, &sun);
    if (error)
        return api_fail(response, error);
    // The sun's azimuth as a pan of the head, in the picture the calibration sees.
    double x = 0.0, y = 0.0;
    const bool seen = sun.elevation >= 0.0 &&
                      calib_view_point(v.basis.view, sun.azimuth + v.north, sun.elevation, &x, &y);
    *response = api_data_object({
        {"sunAzimuth", api_json_degrees(sun.azimuth)},
        {"sunElevation", api_json_degrees(sun.elevation)},
        {"x", seen ? json_real(x) : json_null()},
        {"y", seen ? json_real(y) : json_null()},
    });
    return TRUE;
}

int geo_api_north_from_sun(const compass_config *c, json_t *params, double *north)
{
    json_t *point = json_object_get(params, "sun");
    if (!json_is_object(point))
        return ERROR_WRONG_TYPE;
    double x = 0.0, y = 0.0, when = 0.0;
    int error = api_picture_point(point, false, &x, &y);
    if (!error)
        error = time_param(params, &when);
    if (error)
        return error;
    const sky_view v = read_view(c);
    if (!v.location_valid)
        return ERROR_NO_LOCATION;
    const sun_position sun = sun_position_at(when, v.at.lat, v.at.lon);
    if (sun.elevation < 0.0)
        return ERROR_SUN_DOWN;
    // Straight up the picture point has no bearing to match.
    double azimuth = 0.0, elevation = 0.0;
    if (!calib_view_direction(v.basis.view, x, y, &azimuth, &elevation))
        return ERROR_INVALID_VALUE;
    *north = api_wrap_north(azimuth - sun.azimuth);
    return 0;
}
