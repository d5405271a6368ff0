#include "api/geo_api.h"

#include "api/api_params.h"
#include "api/compass_api.h"
#include "state/config.h"
#include "state/landmarks.h"

#include <math.h>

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
