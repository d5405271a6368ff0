// Sightings are added and removed one at a time and saved at once; a calibration is fitted on
// a copy of them outside the record's lock and applied in one transaction, so a fit that is
// refused changes nothing.
#include "api/calib_api.h"

#include "api/api_params.h"
#include "calib/calib_fit.h"
#include "geo/sun.h"
#include "state/calibration.h"
#include "state/config.h"
#include "state/landmarks.h"

#include <math.h>
#include <string.h>
#include <time.h>

#include "autoptr-jansson.h"

namespace
{

// Entry i here, entry i of FIT_PARTS and entry i of parts[] in calibration_json speak of the same
// part, so a new part has to take the same place in the three lists. The names are both what "fit"
// accepts and what "fitted" answers.
const char *const FIT_NAMES[] = {"north", "fov", "level", "tilt"};
const unsigned FIT_PARTS[] = {CALIB_FIT_NORTH, CALIB_FIT_FOV, CALIB_FIT_LEVEL, CALIB_FIT_TILT};

// Unix time in seconds with a fraction. time_of turns it back into microseconds for an answer.
double now_seconds()
{
    return (double)g_get_real_time() / G_USEC_PER_SEC;
}

// Null when the value is not given, and also when it is given but not finite, since
// api_json_degrees checks that. It serves plain quantities such as the rms as well as angles.
json_t *optional(bool given, double value)
{
    return given ? api_json_degrees(value) : json_null();
}

// What addSighting's "target" asks for, checked before the record is touched.
struct target_request {
    // Filled by read_target from the request alone and used by resolve_target inside the
    // transaction. `landmark` is borrowed from the request's JSON, so the request must outlive it.
    // `elevation` counts only with has_elevation, and `time` stays 0 for a landmark.
    calib_target kind = CALIB_TARGET_BEARING;
    const char *landmark = nullptr;
    double bearing = 0.0;
    bool has_elevation = false;
    double elevation = 0.0;
    double time = 0.0;
};

// Returns 0 or the error kind. Exactly one of the three kinds of target must be named. On an error
// *out may be partly filled, so the caller must not go on with it.
int read_target(json_t *target, target_request *out)
{
    json_t *landmark = json_object_get(target, "landmark");
    json_t *sun = json_object_get(target, "sun");
    json_t *bearing = json_object_get(target, "bearing");
    // A member that is JSON null still counts as given, because Jansson hands back a real value
    // for it. {"sun": true, "bearing": 10} counts 2 and is refused as an invalid value, while an
    // empty object counts 0 and is a missing parameter.
    const int given = (landmark ? 1 : 0) + (sun ? 1 : 0) + (bearing ? 1 : 0);
    if (given == 0)
        return ERROR_MISSING_PARAM;
    if (given > 1)
        return ERROR_INVALID_VALUE;
    // An elevation belongs to a bearing, a time to the sun.
    if ((json_object_get(target, "elevation") && !bearing) ||
        (json_object_get(target, "time") && !sun))
        return ERROR_INVALID_VALUE;
    if (landmark) {
        out->kind = CALIB_TARGET_LANDMARK;
        return api_string_param(target, "landmark", &out->landmark);
    }
    if (sun) {
        out->kind = CALIB_TARGET_SUN;
        if (!json_is_boolean(sun))
            return ERROR_WRONG_TYPE;
        // "sun": false names a target and then denies it, so it is a wrong value rather than a
        // wrong type.
        if (!json_is_true(sun))
            return ERROR_INVALID_VALUE;
        // The present is the default. A "time" in the request replaces it below, so a sighting can
        // be placed at the moment the sun was really seen there.
        out->time = now_seconds();
        if (json_t *time = json_object_get(target, "time")) {
            if (!json_is_string(time))
                return ERROR_WRONG_TYPE;
            if (!sun_parse_time(json_string_value(time), &out->time))
                return ERROR_INVALID_VALUE;
        }
        return 0;
    }
    out->kind = CALIB_TARGET_BEARING;
    int error = api_number_param(target, "bearing", &out->bearing);
    // The range is half open: 0 and 359.9 pass and 360 is refused, not wrapped. Written as a
    // negated test so that a NaN would fail it too.
    if (!error && !(out->bearing >= 0.0 && out->bearing < 360.0))
        error = ERROR_INVALID_VALUE;
    if (!error && json_object_get(target, "elevation")) {
        error = api_number_param(target, "elevation", &out->elevation);
        if (!error && !(out->elevation >= -90.0 && out->elevation <= 90.0))
            error = ERROR_INVALID_VALUE;
        // Set even when the elevation was just refused, which does no harm because the error is
        // returned and the request dropped.
        out->has_elevation = true;
    }
    out->time = now_seconds();
    return error;
}

// The target's true direction now, from the record; 0 or the error kind.
int resolve_target(compass_config *c, const target_request &request, calib_sighting *s)
{
    // Needs the open transaction, as it reads landmarks and location from the record. It fills
    // only the target's side of the sighting; the picture point and the head's values are added by
    // the caller.
    s->target = request.kind;
    s->time = request.time;
    if (request.kind == CALIB_TARGET_LANDMARK) {
        const compass_landmark *landmark = landmark_lookup(c, request.landmark);
        if (!landmark)
            return ERROR_INVALID_VALUE;
        // A landmark without a direction has two answers. If it is defined by position and the
        // camera's location is unknown, the missing location is the cause and is reported;
        // otherwise the landmark itself is the invalid value.
        if (!landmark->placed)
            return landmark->by_position && !c->location_valid ? ERROR_NO_LOCATION
                                                               : ERROR_INVALID_VALUE;
        // The id and the bearing are copied, so the sighting keeps the direction the landmark had
        // at this moment. The time is taken here because read_target leaves it at 0 for landmarks.
        g_strlcpy(s->landmark, landmark->id, sizeof s->landmark);
        s->bearing = landmark->bearing;
        s->time = now_seconds();
        return 0;
    }
    if (request.kind == CALIB_TARGET_SUN) {
        if (!c->location_valid)
            return ERROR_NO_LOCATION;
        // The sun's place depends on the request's time and the camera's location, hence the
        // location check first. An elevation of exactly 0 still passes; anything below the horizon
        // is refused.
        const sun_position sun = sun_position_at(request.time, c->latitude, c->longitude);
        if (sun.elevation < 0.0)
            return ERROR_SUN_DOWN;
        s->bearing = sun.azimuth;
        s->has_elevation = true;
        s->elevation = sun.elevation;
        return 0;
    }
    s->bearing = request.bearing;
    s->has_elevation = request.has_elevation;
    s->elevation = request.elevation;
    return 0;
}

// Rounds to whole microseconds before formatting. calib_api_time cuts off the digits below a
// millisecond, so a double that lies a hair under its value would otherwise lose a millisecond.
// 1.5 becomes 1500000 and prints as second 1 with .500.
json_t *time_of(double unix_seconds)
{
    return calib_api_time((int64_t)llround(unix_seconds * 1e6));
}

// Gives back the target in the form addSighting takes it. The sun's computed direction is not part
// of it; sighting_json reports that under "bearing" and "elevation".
json_t *target_json(const calib_sighting &s)
{
    switch (s.target) {
    case CALIB_TARGET_LANDMARK:
        return api_data_object({{"landmark", json_string(s.landmark)}});
    case CALIB_TARGET_SUN:
        return api_data_object({{"sun", json_true()}});
    default:
        if (s.has_elevation)
            return api_data_object(
                {{"bearing", json_real(s.bearing)}, {"elevation", json_real(s.elevation)}});
        return api_data_object({{"bearing", json_real(s.bearing)}});
    }
}

// The residual of a sighting under `params` (with the record's north), null where unknown.
json_t *residual_json(const calib_params &params, bool north_valid, const calib_sighting &s)
{
    // Only the bearing depends on north, so an unknown north blanks the bearing and leaves the
    // elevation residual standing.
    const calib_residual r = calib_residual_of(params, s);
    return api_data_object({{"bearing", optional(north_valid, r.bearing)},
                            {"elevation", optional(r.has_elevation, r.elevation)}});
}

// Values that may be unknown go through optional or come as JSON null. A plain null pointer among
// the members means failure, and api_data_object then gives up the whole entry and releases the
// rest.
json_t *sighting_json(const calib_sighting &s, const calib_params &params, bool north_valid)
{
    return api_data_object({
        {"id", json_string(s.id)},
        {"x", json_real(s.x)},
        {"y", json_real(s.y)},
        {"pan", json_real(s.head.pan)},
        {"tilt", json_real(s.head.tilt)},
        {"fov", json_real(s.head.fov)},
        {"time", time_of(s.time)},
        {"target", target_json(s)},
        {"bearing", json_real(s.bearing)},
        {"elevation", optional(s.has_elevation, s.elevation)},
        {"residual", residual_json(params, north_valid, s)},
    });
}

// The parameters a residual is measured under: the model in force, else the head's own
// values, each with the record's north.
calib_params current_params(const compass_config *c)
{
    // The model is copied before its north is replaced, so the record is left alone. The record's
    // north wins even over a north the model fitted itself.
    const calib_params *in_force = calibration_in_force(c);
    calib_params p = in_force ? *in_force : calib_params{};
    p.north = c->north;
    return p;
}

// Builds a list by calling `item` for 0 to count - 1 with the shared context. It is all or
// nothing: one entry that cannot be made clears the list, which also ends the loop, and null is
// returned. A count of 0 gives an empty array.
json_t *array_of_items(json_t *(*item)(const void *, int), const void *context, int count)
{
    g_autoptr(json_t) list = json_array();
    for (int i = 0; list && i < count; ++i) {
        json_t *entry = item(context, i);
        if (!entry || json_array_append_new(list, entry) != 0)
            g_clear_pointer(&list, json_decref);
    }
    return static_cast<json_t *>(g_steal_pointer(&list));
}

// The standard deviation of one parameter, from the diagonal of the covariance. The clamp keeps a
// variance that rounding left slightly below 0 from becoming a NaN.
double sd_of(const calib_model &m, int index)
{
    return sqrt(fmax(0.0, m.covariance[index][index]));
}

// Works for a model that is not valid as well: the lists come out empty and the measured values
// null instead of 0, so a reader can tell "not fitted" from "fitted as zero".
json_t *calibration_json(const calib_model &m, bool enabled)
{
    const calib_params &p = m.params;
    // The lean as how far and toward which pan, with its errors carried over from its two
    // components.
    const double lean = hypot(p.lean_n, p.lean_e);
    // East over north gives a compass-like angle. Components 3 north and 4 east make a lean of 5
    // toward 53.13 degrees.
    const double toward = calib_wrap_360(atan2(p.lean_e, p.lean_n) * 180.0 / M_PI);
    double lean_sd = 0.0, toward_sd = 0.0;
    if (m.lean_fitted && lean > 0.0) {
        // Error propagation: the variance is g * C * g for the gradient g of each quantity. For
        // components 3 and 4, g_lean is (0.6, 0.8) and g_toward about (-9.17, 6.88). With
        // variances of 0.01 and no covariance, the lean's deviation is 0.1 and the direction's
        // about 1.15 degrees. Both gradients divide by the lean, hence the test for a lean above
        // 0.
        const double g_lean[2] = {p.lean_n / lean, p.lean_e / lean};
        const double k = 180.0 / M_PI / (lean * lean);
        const double g_toward[2] = {-p.lean_e * k, p.lean_n * k};
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) {
                const double cov = m.covariance[CALIB_P_LEAN_N + a][CALIB_P_LEAN_N + b];
                lean_sd += g_lean[a] * cov * g_lean[b];
                toward_sd += g_toward[a] * cov * g_toward[b];
            }
        lean_sd = sqrt(fmax(0.0, lean_sd));
        toward_sd = sqrt(fmax(0.0, toward_sd));
    }
    g_autoptr(json_t) fitted = json_array();
    const bool parts[] = {m.north_fitted, p.zoom_count > 0, m.lean_fitted, m.tilt_fitted};
    // The bound relies on parts[] and FIT_NAMES having equal length and order. When an append
    // fails the list becomes null, which stops the loop and later makes api_data_object return
    // null.
    for (size_t i = 0; fitted && m.valid && i < G_N_ELEMENTS(parts); ++i)
        if (parts[i] && json_array_append_new(fitted, json_string(FIT_NAMES[i])) != 0)
            g_clear_pointer(&fitted, json_decref);
    g_autoptr(json_t) zooms = json_array();
    for (int k = 0; zooms && m.valid && k < p.zoom_count; ++k) {
        // The deviation of zoom k lies in the covariance at CALIB_P_ZOOM0 + k, so the zooms must
        // keep the order they were fitted in.
        json_t *zoom = api_data_object({{"reported", json_real(p.zooms[k].reported)},
                                        {"actual", json_real(p.zooms[k].actual)},
                                        {"accuracy", json_real(sd_of(m, CALIB_P_ZOOM0 + k))}});
        if (!zoom || json_array_append_new(zooms, zoom) != 0)
            g_clear_pointer(&zooms, json_decref);
    }
    // A part counts only when the model as a whole is valid. A lean of exactly 0 is still
    // reported, but it points nowhere, so its direction and that direction's accuracy are null.
    const bool north = m.valid && m.north_fitted, level = m.valid && m.lean_fitted;
    const bool tilt = m.valid && m.tilt_fitted;
    return api_data_object({
        {"enabled", json_boolean(enabled)},
        {"calibrated", json_boolean(m.valid)},
        {"time", m.valid ? time_of(m.time) : json_null()},
        {"fitted", static_cast<json_t *>(g_steal_pointer(&fitted))},
        {"north", optional(north, p.north)},
        {"northAccuracy", optional(north, sd_of(m, CALIB_P_NORTH))},
        {"fov", static_cast<json_t *>(g_steal_pointer(&zooms))},
        {"lean", optional(level, lean)},
        {"leanAccuracy", optional(level, lean_sd)},
        {"leanToward", optional(level && lean > 0.0, toward)},
        {"leanTowardAccuracy", optional(level && lean > 0.0, toward_sd)},
        {"tiltOffset", optional(tilt, p.tilt_offset)},
        {"tiltOffsetAccuracy", optional(tilt, sd_of(m, CALIB_P_TILT))},
        {"rms", optional(m.valid, m.rms)},
        {"sightings", m.valid ? json_integer(m.sighting_count) : json_null()},
    });
}

// Reads "fit": 0 with the parts and whether they were given, or the error kind.
int read_fit(json_t *params, unsigned *parts, bool *given)
{
    *parts = 0;
    *given = false;
    // Leaving "fit" out is allowed and differs from an empty list, which api_list_param refuses.
    // The caller passes `given` on so that calib_fit can tell a choice from none.
    json_t *fit = params ? json_object_get(params, "fit") : nullptr;
    if (!fit)
        return 0;
    json_t *list = nullptr;
    const int error = api_list_param(params, "fit", &list);
    if (error)
        return error;
    size_t index;
    json_t *item;
    json_array_foreach(list, index, item)
    {
        if (!json_is_string(item))
            return ERROR_WRONG_TYPE;
        unsigned part = 0;
        // Names must match exactly, case included. An unknown one leaves `part` at 0 and is
        // refused. Repeats merge in the bit set: "north", "tilt", "north" selects the same parts
        // as "north", "tilt".
        for (size_t i = 0; i < G_N_ELEMENTS(FIT_NAMES); ++i)
            if (strcmp(json_string_value(item), FIT_NAMES[i]) == 0)
                part = FIT_PARTS[i];
        if (!part)
            return ERROR_INVALID_VALUE;
        *parts |= part;
    }
    *given = true;
    return 0;
}

// What the answers need from the record, copied while the transaction is open so that the JSON can
// be built after it closes. It is the context array_of_items passes to residual_item and
// sighting_item, and it is allocated on the heap because it holds room for the full number of
// sightings.
struct sightings_copy {
    calib_sighting items[COMPASS_MAX_SIGHTINGS];
    int count;
    calib_params params;
    bool north_valid;
};

// Makes one entry of calibrate's "residuals": the residual with the sighting's id added, so the
// caller can match it to listSightings.
json_t *residual_item(const void *context, int i)
{
    const sightings_copy *copy = static_cast<const sightings_copy *>(context);
    g_autoptr(json_t) residual = residual_json(copy->params, copy->north_valid, copy->items[i]);
    if (!residual || json_object_set_new(residual, "id", json_string(copy->items[i].id)) != 0)
        return nullptr;
    return static_cast<json_t *>(g_steal_pointer(&residual));
}

json_t *sighting_item(const void *context, int i)
{
    const sightings_copy *copy = static_cast<const sightings_copy *>(context);
    return sighting_json(copy->items[i], copy->params, copy->north_valid);
}

} // namespace

// Gathers what the accuracy functions below need while the caller holds the record. `view` takes
// the record's current angles and `head` the reported ones; the accuracy is computed from `head`.
calib_api_basis calib_api_basis_of(const compass_config *c)
{
    calib_api_basis b;
    b.view = {c->pan, c->tilt, c->roll, c->fov, c->picture_aspect};
    b.head = {c->pan_reported, c->tilt_reported, c->fov_reported};
    b.aspect = c->picture_aspect;
    b.in_force = calibration_in_force(c) != nullptr;
    b.north_measured = calibration_north_measured(c);
    b.model = c->calibration;
    b.status_time = c->status_time;
    return b;
}

// The bearing's standard deviation at a picture point. Null unless a calibration is in force,
// north was measured and calib_accuracy can give a value.
json_t *calib_api_accuracy(const calib_api_basis &b, double x, double y)
{
    double bearing_sd = 0.0, elevation_sd = 0.0;
    if (!b.in_force || !b.north_measured ||
        !calib_accuracy(b.model, b.head, b.aspect, x, y, &bearing_sd, &elevation_sd))
        return json_null();
    return api_json_degrees(bearing_sd);
}

// Unlike the bearing's accuracy this does not ask for a measured north, as an elevation does not
// depend on it.
json_t *calib_api_elevation_accuracy(const calib_api_basis &b, double x, double y)
{
    // The -1 marks "no value": it is still there when no calibration is in force or calib_accuracy
    // did not set the elevation, and is then answered as null.
    double bearing_sd = 0.0, elevation_sd = -1.0;
    if (b.in_force)
        calib_accuracy(b.model, b.head, b.aspect, x, y, &bearing_sd, &elevation_sd);
    return elevation_sd >= 0.0 ? api_json_degrees(elevation_sd) : json_null();
}

// ISO 8601 in UTC with milliseconds. Zero and negative times count as unknown and give null. The
// remainder is cut, not rounded, so 1999999 is second 1 with .999 and never spills into the next
// second.
json_t *calib_api_time(int64_t unix_microseconds)
{
    if (unix_microseconds <= 0)
        return json_null();
    const time_t seconds = (time_t)(unix_microseconds / 1000000);
    const int milliseconds = (int)(unix_microseconds % 1000000 / 1000);
    struct tm utc;
    if (!gmtime_r(&seconds, &utc))
        return json_null();
    char text[40];
    g_snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
               utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
    return json_string(text);
}

// The request is checked in full before the transaction opens. From then on each way out has to
// close it: the failures through api_fail_in_transaction, success through
// config_transaction_persist.
gboolean calib_api_add_sighting(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    double x = 0.0, y = 0.0;
    // "x" must be present, while a missing "y" means 0, the middle of the picture's height.
    int error = api_picture_point(params, true, &x, &y);
    json_t *target = params ? json_object_get(params, "target") : nullptr;
    if (!error && !target)
        error = ERROR_MISSING_PARAM;
    if (!error && !json_is_object(target))
        error = ERROR_WRONG_TYPE;
    target_request request;
    if (!error)
        error = read_target(target, &request);
    if (error)
        return api_fail(response, error);

    compass_config *c = config_transaction_begin();
    calib_sighting s = {};
    if (c->sighting_count >= COMPASS_MAX_SIGHTINGS)
        return api_fail_in_transaction(response, ERROR_NO_SIGHTING_ROOM);
    // A head that reports no field of view cannot place anything in its picture.
    if (!(c->fov_reported > 0.0 && c->fov_reported < 180.0))
        return api_fail_in_transaction(response, ERROR_INVALID_VALUE);
    error = resolve_target(c, request, &s);
    if (error)
        return api_fail_in_transaction(response, error);
    // Adding 0.0 turns -0 into 0, so the point is not listed later as "-0.0".
    s.x = x + 0.0;
    s.y = y + 0.0;
    // The reported angles are stored, not c->pan and the others that make up the view. Residuals
    // and fits apply a model to these raw values, so an angle already corrected would be corrected
    // twice.
    s.head = {c->pan_reported, c->tilt_reported, c->fov_reported};
    s.aspect = c->picture_aspect;
    const calib_sighting *added = sighting_add(c, &s);
    if (!added)
        return api_fail_in_transaction(response, ERROR_NO_SIGHTING_ROOM);
    char id[CALIB_SIGHTING_ID_SIZE];
    // `added` comes from the record, so its id is copied out before the transaction ends and other
    // callers may change the sightings.
    g_strlcpy(id, added->id, sizeof id);
    config_transaction_persist();
    *response = api_data_object({{"id", json_string(id)}});
    return TRUE;
}

gboolean calib_api_list_sightings(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    g_autofree sightings_copy *copy = g_new0(sightings_copy, 1);
    compass_config *c = config_transaction_begin();
    copy->count = c->sighting_count;
    // Copies the whole array whatever the count; only the first `count` entries are read
    // afterwards.
    memcpy(copy->items, c->sightings, sizeof copy->items);
    copy->params = current_params(c);
    copy->north_valid = c->north_valid;
    // Nothing was changed, so the transaction is released without saving, and the JSON is built
    // after that.
    config_transaction_release();
    *response = array_of_items(sighting_item, copy, copy->count);
    return TRUE;
}

// Success leaves *response null, which the framework sends as an empty object. An unknown id is an
// invalid value.
gboolean calib_api_remove_sighting(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    const char *id = nullptr;
    const int error = api_string_param(params, "id", &id);
    if (error)
        return api_fail(response, error);
    compass_config *c = config_transaction_begin();
    if (!sighting_remove(c, id))
        return api_fail_in_transaction(response, ERROR_INVALID_VALUE);
    config_transaction_persist();
    return TRUE;
}

// Runs in three steps: copy the record's data in a short transaction, fit on the copy, then store
// the model in a second transaction. A refused fit returns between the two and so leaves the
// record untouched.
gboolean calib_api_calibrate(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    unsigned parts = 0;
    bool given = false;
    const int error = read_fit(params, &parts, &given);
    if (error)
        return api_fail(response, error);

    g_autofree sightings_copy *copy = g_new0(sightings_copy, 1);
    g_autofree calib_model *current = g_new0(calib_model, 1);
    compass_config *c = config_transaction_begin();
    copy->count = c->sighting_count;
    memcpy(copy->items, c->sightings, sizeof copy->items);
    // Without a calibration in force `current` stays zeroed, so a model that is stored but
    // switched off does not feed into the new fit.
    if (calibration_in_force(c))
        *current = c->calibration;
    calib_fit_input in = {};
    in.sightings = copy->items;
    in.count = copy->count;
    in.parts = parts;
    in.parts_given = given;
    in.current = current;
    in.north_valid = c->north_valid;
    in.north = c->north;
    config_transaction_release();

    g_autofree calib_model *model = g_new0(calib_model, 1);
    char why[512] = "";
    // calib_fit writes the reason for a refusal into `why`, which becomes the message of the error
    // answer.
    if (!calib_fit(in, model, why, sizeof why)) {
        *response = qvcgi_create_error(QVCGI_PREDEF_ERR_MSG[10].code, why);
        return FALSE;
    }
    model->time = now_seconds();

    c = config_transaction_begin();
    c->calibration = *model;
    // A successful calibrate also switches the calibration on, even if setCalibration had turned
    // it off.
    c->calibration_enabled = true;
    // The record's north is replaced only when this fit measured it; otherwise the north in the
    // record stays.
    if (model->north_fitted) {
        c->north = model->params.north;
        c->north_valid = true;
    }
    // Comes after the model, the switch and north are set, since the view is worked out anew from
    // them, and before the record is saved.
    calibration_view_update(c);
    config_transaction_persist();

    copy->params = model->params;
    copy->north_valid = true;
    g_autoptr(json_t) data = calibration_json(*model, true);
    if (data) {
        // The residuals belong to the sightings the fit used, measured under the new model. If the
        // list cannot be built, Jansson refuses the null and the answer goes out without
        // "residuals".
        json_object_set_new(data, "residuals", array_of_items(residual_item, copy, copy->count));
    }
    *response = static_cast<json_t *>(g_steal_pointer(&data));
    return TRUE;
}

// Shows the stored model even while it is switched off; "enabled" tells whether it is.
gboolean calib_api_get_calibration(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    g_autofree calib_model *model = g_new0(calib_model, 1);
    compass_config *c = config_transaction_begin();
    *model = c->calibration;
    const bool enabled = c->calibration_enabled;
    config_transaction_release();
    *response = calibration_json(*model, enabled);
    return TRUE;
}

// Switching off only clears the flag. The fitted model stays in the record and can be switched on
// again without a new fit.
gboolean calib_api_set_calibration(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    json_t *enabled = params ? json_object_get(params, "enabled") : nullptr;
    if (!enabled)
        return api_fail(response, ERROR_MISSING_PARAM);
    if (!json_is_boolean(enabled))
        return api_fail(response, ERROR_WRONG_TYPE);
    compass_config *c = config_transaction_begin();
    c->calibration_enabled = json_is_true(enabled);
    // Back to the fit is back to its north too; without it north stays as it is.
    if (c->calibration_enabled && c->calibration.valid && c->calibration.north_fitted) {
        // Overwrites a north that was set by other means since the fit, because the model's other
        // parameters were fitted together with this one.
        c->north = c->calibration.params.north;
        c->north_valid = true;
    }
    calibration_view_update(c);
    config_transaction_persist();
    return TRUE;
}
