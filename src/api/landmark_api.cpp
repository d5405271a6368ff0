/*
 * Adds, lists, removes and shows or hides the landmarks kept in the shared configuration record,
 * on behalf of JSON requests. Each handler opens a transaction on that record and ends it in one
 * of three ways: persisting after a change, releasing after a read, or failing through
 * api_fail_in_transaction. Adding and changing the display check the whole request before touching
 * the record, so a refused request leaves it as it was.
 */
#include "api/landmark_api.h"

#include "api/api_params.h"
#include "api/compass_api.h"
#include "geo/geodesy.h"
#include "state/config.h"
#include "state/landmarks.h"

#include <string.h>

#include "autoptr-jansson.h"

namespace
{

// by_position tells which fields count: lat and lon when true, bearing when false.
struct landmark_request {
    const char *text = nullptr;
    bool by_position = false;
    double bearing = 0.0;
    double lat = 0.0;
    double lon = 0.0;
};

// Checks the parameters of addLandmark; 0 or the error kind. A bearing and a position
// together are one too many.
int read_landmark(json_t *params, landmark_request *out)
{
    int error = api_string_param(params, "text", &out->text);
    if (error)
        return error;
    if (!landmark_text_valid(out->text))
        return ERROR_INVALID_VALUE;
    const bool has_bearing = json_object_get(params, "bearing") != nullptr;
    // One coordinate is enough to choose a position, so lat beside a bearing is refused, and lat
    // alone goes on to the branch that reads both.
    const bool has_position =
        json_object_get(params, "lat") != nullptr || json_object_get(params, "lon") != nullptr;
    if (has_bearing && has_position)
        return ERROR_INVALID_VALUE;
    if (has_bearing) {
        error = api_number_param(params, "bearing", &out->bearing);
        // The range is half open: 0 and 359.9 pass, 360 is refused.
        if (!error && !(out->bearing >= 0.0 && out->bearing < 360.0))
            error = ERROR_INVALID_VALUE;
        return error;
    }
    // A request with neither bearing nor coordinates also lands here, and reading lat decides its
    // error.
    out->by_position = true;
    error = api_number_param(params, "lat", &out->lat);
    if (!error)
        error = api_number_param(params, "lon", &out->lon);
    if (!error &&
        !(out->lat >= -90.0 && out->lat <= 90.0 && out->lon >= -180.0 && out->lon <= 180.0))
        error = ERROR_INVALID_VALUE;
    return error;
}

json_t *json_optional(bool given, double value)
{
    return given ? api_json_degrees(value) : json_null();
}

json_t *landmark_entry(const compass_landmark &landmark)
{
    // A landmark given by bearing has null lat, lon and distance. One given by position but not
    // placed keeps lat and lon, with null bearing and distance.
    const bool placed_by_position = landmark.by_position && landmark.placed;
    return api_data_object({
        {"id", json_string(landmark.id)},
        {"text", json_string(landmark.text)},
        {"bearing", json_optional(landmark.placed, landmark.bearing + 0.0)},
        {"lat", json_optional(landmark.by_position, landmark.lat)},
        {"lon", json_optional(landmark.by_position, landmark.lon)},
        {"distance", json_optional(placed_by_position, landmark.distance)},
        {"display", json_boolean(!landmark.hidden)},
    });
}

// Checks every item of "landmarkList" before any is applied; 0 or the error kind of the first
// bad one.
int check_landmark_list(compass_config *c, json_t *list)
{
    size_t index;
    json_t *item;
    // Only reads the record, so an error at a later item leaves earlier ones unapplied. Repeated
    // ids pass.
    json_array_foreach(list, index, item)
    {
        if (!json_is_object(item))
            return ERROR_WRONG_TYPE;
        const char *id = nullptr;
        int error = api_string_param(item, "id", &id);
        if (error)
            return error;
        if (!landmark_lookup(c, id))
            return ERROR_INVALID_VALUE;
        json_t *display = json_object_get(item, "display");
        if (!display)
            return ERROR_MISSING_PARAM;
        if (!json_is_boolean(display))
            return ERROR_WRONG_TYPE;
    }
    return 0;
}

} // namespace

gboolean landmark_api_add(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    landmark_request request;
    int error = read_landmark(params, &request);
    if (!error && request.by_position && !c->location_valid)
        error = ERROR_NO_LOCATION;
    if (!error && request.by_position &&
        !landmark_distance_has_bearing(
            geo_distance({c->latitude, c->longitude}, {request.lat, request.lon})))
        error = ERROR_INVALID_VALUE;
    // Must come before the add, whose result is used below without a null test. Coming last, it
    // lets a malformed request report its own error even when the list is full.
    if (!error && c->landmark_count >= COMPASS_MAX_LANDMARKS)
        error = ERROR_NO_ROOM;
    if (error)
        return api_fail_in_transaction(response, error);

    // Adding 0.0 turns a bearing of -0.0, which passes the range check, into plain 0.0.
    const compass_landmark *added =
        request.by_position ? landmark_add_position(c, request.text, request.lat, request.lon)
                            : landmark_add_bearing(c, request.text, request.bearing + 0.0);
    // The id is read through the added pointer while the transaction is still open.
    g_autoptr(json_t) answer = api_data_object({{"id", json_string(added->id)}});
    config_transaction_persist();
    *response = static_cast<json_t *>(g_steal_pointer(&answer));
    return TRUE;
}

gboolean landmark_api_list(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_landmark landmarks[COMPASS_MAX_LANDMARKS];
    compass_config *c = config_transaction_begin();
    const int count = c->landmark_count;
    // Copies the full array, used entries or not, so the JSON can be built after the release;
    // count limits what is listed.
    memcpy(landmarks, c->landmarks, sizeof landmarks);
    config_transaction_release();

    g_autoptr(json_t) list = json_array();
    for (int i = 0; list && i < count; ++i) {
        json_t *entry = landmark_entry(landmarks[i]);
        // The append takes the entry even when it fails, so only the list is freed here. Clearing
        // it also ends the loop, giving null instead of a partial list.
        if (!entry || json_array_append_new(list, entry) != 0)
            g_clear_pointer(&list, json_decref);
    }
    *response = static_cast<json_t *>(g_steal_pointer(&list));
    return TRUE;
}

gboolean landmark_api_remove(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    const char *id = nullptr;
    int error = api_string_param(params, "id", &id);
    // Lookup and removal are one step: a false result means nothing to persist.
    if (!error && !landmark_remove(c, id))
        error = ERROR_INVALID_VALUE;
    if (error)
        return api_fail_in_transaction(response, error);
    config_transaction_persist();
    return TRUE;
}

gboolean landmark_api_set_state(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    json_t *list = nullptr;
    int error = api_list_param(params, "landmarkList", &list);
    if (!error)
        error = check_landmark_list(c, list);
    if (error)
        return api_fail_in_transaction(response, error);
    size_t index;
    json_t *item;
    json_array_foreach(list, index, item)
    {
        // No null test is needed: check_landmark_list found each id within this same transaction.
        compass_landmark *landmark =
            landmark_lookup(c, json_string_value(json_object_get(item, "id")));
        // The stored flag is the inverse of "display". When an id is repeated, its last item wins;
        // landmarks not in the list keep their state.
        landmark->hidden = json_is_false(json_object_get(item, "display"));
    }
    config_transaction_persist();
    return TRUE;
}
