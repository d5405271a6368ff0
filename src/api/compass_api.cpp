// Every method runs inside one transaction on the state record. A change that succeeds is
// closed with persist (drawn and saved); a failure is closed with commit, so whatever an
// earlier part of the request already changed is drawn but not saved until the next persist.
#include "api/compass_api.h"

// A loop, and an inherent one: the request handler here runs the framework over the tables,
// and the tables name the handlers defined here.
#include "api/api_params.h"
#include "api/api_tables.h"
#include "api/calib_api.h"
#include "api/geo_api.h"
#include "api/http_rules.h"
#include "geo/geodesy.h"
#include "geo/ground.h"
#include "geo/lens.h"
#include "state/config.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "autoptr-jansson.h"

namespace
{

// The stream of the request being answered; set for the length of one request_handler call.
GDataOutputStream *dos = nullptr;

// One slot of the record's tag table, copied inside the transaction so that the JSON can be built
// after the record is released. The name is a separate allocation that compass_api_list_tags frees
// once the list is built.
struct tag_snapshot {
    bool in_use;
    char *name; // g_malloc'd copy
    char id[COMPASS_TAG_ID_SIZE];
    bool hidden;
};

// Returns a new reference that the caller owns, or null when memory runs out. The tag itself is
// only read, so its name stays with the snapshot.
json_t *tag_entry(const tag_snapshot &tag)
{
    g_autoptr(json_t) entry = json_object();
    if (!entry)
        return nullptr;
    // Preset names come from the camera and need not be UTF-8; JSON text must be.
    g_autofree char *text = g_utf8_make_valid(tag.name, -1);
    // Each set call takes over its value even when it fails, and fails on a null value, so a
    // json_string that could not be made also ends here. The autoptr then releases the half-filled
    // entry. "display" is the inverse of the stored hidden flag.
    if (json_object_set_new(entry, "id", json_string(tag.id)) != 0 ||
        json_object_set_new(entry, "text", json_string(text)) != 0 ||
        json_object_set_new(entry, "display", json_boolean(!tag.hidden)) != 0)
        return nullptr;
    return static_cast<json_t *>(g_steal_pointer(&entry));
}

// Checks and applies the items of "tagList" in order; 0 when all applied, else the error kind
// of the first bad item. Items before a bad one stay applied.
int apply_tag_list(compass_config *c, json_t *params)
{
    json_t *list = nullptr;
    const int error = api_list_param(params, "tagList", &list);
    if (error)
        return error;

    size_t index;
    json_t *item;
    json_array_foreach(list, index, item)
    {
        // An item that is not an object counts as one without an "id", so it is answered as a
        // missing parameter and not as a wrong type.
        json_t *id = json_is_object(item) ? json_object_get(item, "id") : nullptr;
        if (!id)
            return ERROR_MISSING_PARAM;
        if (!json_is_string(id))
            return ERROR_WRONG_TYPE;
        // The id is checked before "display" is looked at, so an unknown id is an invalid value
        // even when "display" is absent too.
        if (!config_tag_lookup(c, json_string_value(id)))
            return ERROR_INVALID_VALUE;
        json_t *display = json_object_get(item, "display");
        if (!display)
            return ERROR_MISSING_PARAM;
        if (!json_is_boolean(display))
            return ERROR_WRONG_TYPE;
        // The flag passed on is the inverse of the client's: "display": false passes true, which
        // hides the tag.
        if (!config_tag_display_override(c, json_string_value(id), json_is_false(display), false))
            return ERROR_INVALID_VALUE;
    }
    return 0;
}

// The index of a name is the value kept in the record's projection: read_options stores it and
// compass_api_get_options turns it back, so the order must not change.
const char *const PROJECTION_NAMES[] = {"linear", "perspective"};

// The options of a setOptions request, each only when given.
struct option_change {
    // Each value counts only while the has_ flag before it is true; the defaults are placeholders,
    // never settings to apply.
    bool has_readout = false;
    bool readout = false;
    bool has_projection = false;
    int32_t projection = 0;
    bool has_intercardinals = false;
    bool intercardinals = false;
    bool has_offscreen = false;
    bool offscreen = false;
    bool has_sun = false;
    bool sun = false;
    bool has_declination = false;
    double declination = 0.0;
    bool has_max_redraw_rate = false;
    double max_redraw_rate = 0.0;
};

// An absent member is no error and leaves both outputs untouched. An explicit JSON null is present
// but not a boolean, so it is a wrong type.
int read_bool_option(json_t *params, const char *name, bool *given, bool *value)
{
    json_t *member = json_object_get(params, name);
    if (!member)
        return 0;
    if (!json_is_boolean(member))
        return ERROR_WRONG_TYPE;
    *given = true;
    *value = json_is_true(member);
    return 0;
}

// Checks every given option before anything is applied; 0 or the error kind of the first bad
// one. Params without any option are a missing parameter, so a misspelt name is not taken as
// an empty change.
int read_options(json_t *params, option_change *change)
{
    if (!params)
        return ERROR_MISSING_PARAM;
    int error = read_bool_option(params, "readout", &change->has_readout, &change->readout);
    if (error)
        return error;
    if (json_t *projection = json_object_get(params, "projection")) {
        if (!json_is_string(projection))
            return ERROR_WRONG_TYPE;
        // The match is exact and case-sensitive: "Linear" is an invalid value.
        const char *name = json_string_value(projection);
        if (strcmp(name, PROJECTION_NAMES[0]) == 0)
            change->projection = 0;
        else if (strcmp(name, PROJECTION_NAMES[1]) == 0)
            change->projection = 1;
        else
            return ERROR_INVALID_VALUE;
        change->has_projection = true;
    }
    error = read_bool_option(params, "intercardinals", &change->has_intercardinals,
                             &change->intercardinals);
    if (error)
        return error;
    error = read_bool_option(params, "offscreen", &change->has_offscreen, &change->offscreen);
    // Read only when "offscreen" passed, so the one check below covers both and the earlier fault
    // is the one reported.
    if (!error)
        error = read_bool_option(params, "sun", &change->has_sun, &change->sun);
    if (error)
        return error;
    // Looked up first so that leaving the option out is no error and keeps the record's
    // declination.
    if (json_object_get(params, "declination")) {
        error = api_number_param(params, "declination", &change->declination);
        if (error)
            return error;
        // Both ends are allowed. Written as a negated range so that a NaN, which fails every
        // comparison, would be refused as well.
        if (!(change->declination >= -90.0 && change->declination <= 90.0))
            return ERROR_INVALID_VALUE;
        change->has_declination = true;
    }
    if (json_object_get(params, "maxRedrawRate")) {
        error = api_number_param(params, "maxRedrawRate", &change->max_redraw_rate);
        if (error)
            return error;
        if (!(change->max_redraw_rate >= COMPASS_MIN_REDRAW_RATE &&
              change->max_redraw_rate <= COMPASS_MAX_REDRAW_RATE))
            return ERROR_INVALID_VALUE;
        change->has_max_redraw_rate = true;
    }
    // Unknown names are ignored when at least one known option is given: {"sun": true, "sunn":
    // true} passes, while {"sunn": true} alone ends here.
    if (!change->has_readout && !change->has_projection && !change->has_intercardinals &&
        !change->has_offscreen && !change->has_sun && !change->has_declination &&
        !change->has_max_redraw_rate)
        return ERROR_MISSING_PARAM;
    return 0;
}

} // namespace

// Works out where north lies on the head's pan scale and stores it only after every check has
// passed, so a refused request leaves the old north in force. The stored value is the pan at which
// the bearing is zero; the other methods get a bearing by subtracting it from a pan.
gboolean compass_api_set_north(json_t *params, json_t **response)
{
    // Tested before the transaction begins, so this early return has nothing to close.
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    // Without a bearing the head looks north (magnetic north when `magnetic`); with one it looks
    // at that bearing, so north lies that far to the left of the current pan. With the sun, the
    // sun's picture point looks at the sun's azimuth.
    const bool given = params && json_object_get(params, "bearing");
    const bool on_sun = params && json_object_get(params, "sun");
    json_t *magnetic = params ? json_object_get(params, "magnetic") : nullptr;
    // The plain request, with neither a bearing nor the sun nor a true "magnetic", keeps this
    // starting value: the present pan is north.
    double bearing = 0.0, north = c->pan;
    // A bearing and the sun are two answers to the same question, so naming both is refused
    // instead of picking one.
    int error = given && on_sun ? ERROR_INVALID_VALUE : 0;
    if (!error && magnetic && !json_is_boolean(magnetic))
        error = ERROR_WRONG_TYPE;
    if (!error && on_sun) {
        error = geo_api_north_from_sun(c, params, &north);
    } else if (!error) {
        error = given ? api_number_param(params, "bearing", &bearing) : 0;
        // Checked before the declination is added, so the limits apply to what the client sent.
        // The sum may leave the range, as 359 with a declination of 5 gives 364; the wrap below
        // takes care of that.
        if (!error && !(bearing >= 0.0 && bearing < 360.0))
            error = ERROR_INVALID_VALUE;
        // A magnetic bearing is the true one less the declination.
        if (json_is_true(magnetic))
            bearing += c->declination;
        // With pan 30 and bearing 90, north is 30 - 90 = -60 before wrapping; if the bearing is
        // magnetic and the declination 5, it is 30 - 95 = -65. Without a bearing, a true
        // "magnetic" gives 30 - 5 = 25.
        if (given || json_is_true(magnetic))
            north = api_wrap_north(c->pan - bearing);
    }
    if (error)
        return api_fail_in_transaction(response, error);
    c->north = north;
    c->north_valid = true;
    config_transaction_persist();
    return TRUE;
}

gboolean compass_api_get_compass_state(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    const bool enabled = c->enabled;
    // Nothing was changed, so the transaction ends without a draw or a save. The JSON is built
    // afterwards from the copy, which keeps the record held only briefly.
    config_transaction_release();

    json_t *data = json_object();
    // When the object cannot be filled the slot stays null and the result is still TRUE; the
    // framework then answers with an empty data object.
    if (data && json_object_set_new(data, "enabled", json_boolean(enabled)) != 0)
        g_clear_pointer(&data, json_decref);
    *response = data;
    return TRUE;
}

// Sets the state when "enabled" is given and flips it when the params are absent or empty. A flip
// depends on the state before it, so sending the same empty request twice restores the original.
gboolean compass_api_set_compass_state(json_t *params, json_t **response)
{
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    // The transaction is already open here, unlike in the reading methods, so this return has to
    // close it first.
    if (!response) {
        config_transaction_commit();
        return FALSE;
    }
    g_assert(*response == NULL);

    json_t *enabled = params ? json_object_get(params, "enabled") : nullptr;
    int error = 0;
    if (enabled) {
        if (json_is_boolean(enabled))
            c->enabled = json_is_true(enabled);
        else
            error = ERROR_WRONG_TYPE;
    } else if (params && json_object_size(params) > 0) {
        // Other members without "enabled" suggest a misspelt name; flipping the state on them
        // would do something the client did not ask for.
        error = ERROR_MISSING_PARAM;
    } else {
        c->enabled = !c->enabled;
    }

    if (error)
        return api_fail_in_transaction(response, error);
    config_transaction_persist();
    return TRUE;
}

gboolean compass_api_list_tags(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);

    // Zeroed so that every name is null until its slot is copied.
    tag_snapshot tags[COMPASS_MAX_TAGS] = {};
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    for (size_t i = 0; i < COMPASS_MAX_TAGS; ++i) {
        const compass_tag &slot = c->tags[i];
        tags[i].in_use = slot.in_use;
        tags[i].name = g_strdup(slot.name);
        memcpy(tags[i].id, slot.id, sizeof tags[i].id);
        // The id is copied by size, not as a string, so the end is forced here before json_string
        // reads it.
        tags[i].id[COMPASS_TAG_ID_SIZE - 1] = '\0';
        // The override table may be missing, in which case no tag is hidden; otherwise a non-null
        // entry under the tag's id means hidden.
        tags[i].hidden =
            c->tag_overrides && g_hash_table_lookup(c->tag_overrides, slot.id) != nullptr;
    }
    config_transaction_release();

    // In-use slots come first, in preset order; the first gap ends the list.
    g_autoptr(json_t) list = json_array();
    // A failed entry clears the list, which also ends the loop through this condition. The append
    // takes over the entry even when it fails, so nothing is left to release.
    for (size_t i = 0; list && i < COMPASS_MAX_TAGS && tags[i].in_use && tags[i].name; ++i) {
        json_t *entry = tag_entry(tags[i]);
        if (!entry || json_array_append_new(list, entry) != 0)
            g_clear_pointer(&list, json_decref);
    }
    // Runs over the whole array, not just the listed tags, because names were copied for the slots
    // after the first gap too; g_free accepts null.
    for (tag_snapshot &tag : tags)
        g_free(tag.name);

    *response = static_cast<json_t *>(g_steal_pointer(&list));
    return TRUE;
}

// Items applied before a bad one stay in force, so on an error the client should not assume that
// the tags are unchanged.
gboolean compass_api_set_tag_state(json_t *params, json_t **response)
{
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    if (!response) {
        config_transaction_commit();
        return FALSE;
    }
    g_assert(*response == NULL);

    const int error = apply_tag_list(c, params);
    if (error)
        return api_fail_in_transaction(response, error);
    config_transaction_persist();
    return TRUE;
}

gboolean compass_api_get_view(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    // The head's own pan and tilt, to steer by; the field of view and the bearing as the
    // calibration sees them.
    const double pan = c->pan_reported, tilt = c->tilt_reported, fov = c->fov, north = c->north;
    const double fov_reported = c->fov_reported, view_pan = c->pan;
    const double declination = c->declination;
    const bool moving = c->moving, north_valid = c->north_valid;
    // Taken in the same transaction as the values above, so the accuracy and the time belong to
    // the very pan and north that are answered. Magnetic bearings below come from adding the
    // declination to north: with view pan 40, north 10 and declination 5, the bearing is 30 and
    // the magnetic one 25.
    const calib_api_basis basis = calib_api_basis_of(c);
    config_transaction_release();

    *response = api_data_object({
        {"pan", api_json_degrees(pan)},
        {"tilt", api_json_degrees(tilt)},
        {"fov", api_json_degrees(fov)},
        {"fovReported", api_json_degrees(fov_reported)},
        {"moving", json_boolean(moving)},
        {"northSet", json_boolean(north_valid)},
        {"bearing", api_json_bearing(north_valid, view_pan, north)},
        {"magneticBearing", api_json_bearing(north_valid, view_pan, north + declination)},
        {"accuracy", north_valid ? calib_api_accuracy(basis, 0.0, 0.0) : json_null()},
        {"time", calib_api_time(basis.status_time)},
    });
    return TRUE;
}

namespace
{

// Where a point below the horizon meets the ground, with the camera's location and height.
json_t *ground_of(bool known, geo_point camera, double height, double bearing, double elevation)
{
    double distance = 0.0;
    // The flag goes first because without it the location, height or bearing may hold no
    // meaningful value. A direction for which no ground distance is found also gives null.
    if (!known || !geo_ground_distance(height, elevation, &distance))
        return json_null();
    // Needs the bearing from north, not the azimuth on the pan scale, since the destination is a
    // place on the earth.
    const geo_point at = geo_destination(camera, bearing, distance);
    return api_data_object({{"lat", json_real(at.lat)},
                            {"lon", json_real(at.lon)},
                            {"distance", json_real(distance)}});
}

} // namespace

// Turns a picture point into a direction on the calibrated pan scale, takes north off it to get a
// bearing, and follows that bearing to the ground. Each step can be lacking on its own, so members
// become null one by one and the request still succeeds.
gboolean compass_api_bearing_at(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    double x = 0.0, y = 0.0;
    // Settled before the transaction begins, so the failure is answered with api_fail and not with
    // the variant that closes a transaction.
    const int error = api_picture_point(params, true, &x, &y);
    if (error)
        return api_fail(response, error);

    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    const double north = c->north;
    const bool north_valid = c->north_valid;
    // A ground point needs both: the height gives the distance, the location the place it is
    // measured from.
    const bool ranged = c->location_valid && c->height_valid;
    const geo_point camera = {c->latitude, c->longitude};
    const double height = c->height;
    const calib_api_basis basis = calib_api_basis_of(c);
    config_transaction_release();

    double azimuth = 0.0, elevation = 0.0;
    // The elevation is answered even when there is no azimuth; pan, bearing and ground are then
    // null.
    const bool has_azimuth = calib_view_direction(basis.view, x, y, &azimuth, &elevation);
    const bool has_bearing = north_valid && has_azimuth;
    // Computed in any case but used only when has_bearing holds, since north means nothing before
    // it is set. Azimuth 10 with north 350 gives -340, which wraps to 20.
    const double bearing = api_wrap_360(azimuth - north);
    *response = api_data_object({
        {"pan", has_azimuth ? api_json_degrees(api_wrap_pan(azimuth)) : json_null()},
        {"bearing", api_json_bearing(has_bearing, azimuth, north)},
        {"elevation", api_json_degrees(elevation)},
        {"accuracy", has_bearing ? calib_api_accuracy(basis, x, y) : json_null()},
        {"elevationAccuracy", calib_api_elevation_accuracy(basis, x, y)},
        {"time", calib_api_time(basis.status_time)},
        {"ground", ground_of(ranged && has_bearing, camera, height, bearing, elevation)},
    });
    return TRUE;
}

gboolean compass_api_get_options(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    const bool readout = c->show_info, intercardinals = c->show_intercardinals;
    // Any stored value other than 1 is answered as "linear", so the name lookup cannot run past
    // the table.
    const bool perspective = c->projection == 1;
    const bool offscreen = c->show_offscreen, sun = c->show_sun;
    const double declination = c->declination;
    const double max_redraw_rate = c->max_redraw_rate;
    config_transaction_release();

    *response = api_data_object({
        {"readout", json_boolean(readout)},
        {"projection", json_string(PROJECTION_NAMES[perspective ? 1 : 0])},
        {"intercardinals", json_boolean(intercardinals)},
        {"offscreen", json_boolean(offscreen)},
        {"sun", json_boolean(sun)},
        {"declination", json_real(declination)},
        {"maxRedrawRate", json_real(max_redraw_rate)},
    });
    return TRUE;
}

// Applies all given options or none: read_options checks the whole request into a separate struct
// before the record is touched. Options that were left out keep their values.
gboolean compass_api_set_options(json_t *params, json_t **response)
{
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    if (!response) {
        config_transaction_commit();
        return FALSE;
    }
    g_assert(*response == NULL);

    option_change change;
    const int error = read_options(params, &change);
    if (error)
        return api_fail_in_transaction(response, error);
    if (change.has_readout)
        c->show_info = change.readout;
    if (change.has_projection)
        c->projection = change.projection;
    if (change.has_intercardinals)
        c->show_intercardinals = change.intercardinals;
    if (change.has_offscreen)
        c->show_offscreen = change.offscreen;
    if (change.has_sun)
        c->show_sun = change.sun;
    // Adding zero turns a negative zero into a plain one, so a client that sent -0.0 does not read
    // it back with a sign.
    if (change.has_declination)
        c->declination = change.declination + 0.0;
    if (change.has_max_redraw_rate)
        c->max_redraw_rate = change.max_redraw_rate;
    // One persist for the whole request, so several options are drawn and saved together.
    config_transaction_persist();
    return TRUE;
}

// Works only while request_handler runs, because that is when the stream is set. Text that is not
// a fixed format must be passed through "%s", as answers may contain percent signs.
void response_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *text = g_strdup_vprintf(format, args);
    va_end(args);
    g_data_output_stream_put_string(dos, text, nullptr, nullptr);
}

// Answers one HTTP request on the given stream. The stream pointer is shared by the whole file, so
// calls must not overlap.
void request_handler(void *reserved, const char *request_method, const char *body,
                     const qv_http_request *request, GOutputStream *output_stream)
{
    dos = g_data_output_stream_new(output_stream);
    // The HTTP rules come first: a refused request gets the refusal text as its answer and reaches
    // neither the dispatcher nor the state record.
    if (const char *refusal = http_rules_api_refusal(request)) {
        response_printf("%s", refusal);
    } else {
        g_autofree char *answer = nullptr;
        qvcgi_handle_request(VERS_DESCR_LIST, METHOD_DESCR_LIST, reserved, request_method, body,
                             &answer);
        // The dispatcher leaves null when no answer could be produced; nothing is written then.
        if (answer)
            response_printf("%s", answer);
    }
    // Drops the reference and resets the pointer. Releasing a GIO filter stream closes it and, by
    // default, the stream beneath it, so the output must be complete by now.
    g_clear_object(&dos);
}

// Nothing to release: the only state this file keeps is the stream pointer, which each request
// clears itself.
void compass_api_cleanup(void) {}
