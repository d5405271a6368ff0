// Every method exists under major version 1 only; each row names the least access it needs.
#include "api/api_tables.h"

#include "api/calib_api.h"
#include "api/compass_api.h"
#include "api/geo_api.h"
#include "api/landmark_api.h"
#include "publish/publish.h"

#include <array>
#include <utility>

namespace
{

const qvcgi_vers_descr VERS_DESCR_1_0 = {1, 0};

// The configuration of a method that exists under major version 1 alone.
template <uint32_t ACCESS, gboolean (*HANDLER)(json_t *, json_t **)>
const qvcgi_method_conf *v1_only(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {ACCESS, HANDLER};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

template <gboolean (*HANDLER)(json_t *, json_t **)>
constexpr qvcgi_method_descr viewer_method(const char *name)
{
    return {name, v1_only<QVCGI_ACCESS_VIEWER, HANDLER>};
}

template <gboolean (*HANDLER)(json_t *, json_t **)>
constexpr qvcgi_method_descr admin_method(const char *name)
{
    return {name, v1_only<QVCGI_ACCESS_ADMIN, HANDLER>};
}

constexpr qvcgi_method_descr METHODS[] = {
    viewer_method<compass_api_set_north>("setNorth"),
    viewer_method<compass_api_set_compass_state>("setCompassState"),
    viewer_method<compass_api_get_compass_state>("getCompassState"),
    viewer_method<compass_api_list_tags>("listTags"),
    viewer_method<compass_api_set_tag_state>("setTagState"),
    viewer_method<compass_api_get_view>("getView"),
    viewer_method<compass_api_bearing_at>("bearingAt"),
    viewer_method<compass_api_get_options>("getOptions"),
    viewer_method<compass_api_set_options>("setOptions"),
    // Where the camera stands.
    viewer_method<geo_api_set_location>("setLocation"),
    viewer_method<geo_api_get_location>("getLocation"),
    viewer_method<geo_api_get_view_cone>("getViewCone"),
    viewer_method<geo_api_get_sun>("getSun"),
    viewer_method<geo_api_check_north>("checkNorth"),
    // The broker's settings carry a password: administrators only.
    admin_method<publish_api_get_publishing>("getPublishing"),
    admin_method<publish_api_set_publishing>("setPublishing"),
    // Named directions on the strip.
    viewer_method<landmark_api_add>("addLandmark"),
    viewer_method<landmark_api_list>("listLandmarks"),
    viewer_method<landmark_api_remove>("removeLandmark"),
    viewer_method<landmark_api_set_state>("setLandmarkState"),
    // Sightings of known targets and the calibration fitted to them.
    viewer_method<calib_api_add_sighting>("addSighting"),
    viewer_method<calib_api_list_sightings>("listSightings"),
    viewer_method<calib_api_remove_sighting>("removeSighting"),
    viewer_method<calib_api_calibrate>("calibrate"),
    viewer_method<calib_api_get_calibration>("getCalibration"),
    viewer_method<calib_api_set_calibration>("setCalibration"),
};

// The framework wants a null-terminated list of pointers.
template <size_t... I>
constexpr std::array<const qvcgi_method_descr *, sizeof...(I) + 1>
pointers_to(std::index_sequence<I...>)
{
    return {&METHODS[I]..., nullptr};
}

constexpr size_t METHOD_COUNT = sizeof METHODS / sizeof METHODS[0];
constexpr auto METHOD_POINTERS = pointers_to(std::make_index_sequence<METHOD_COUNT>());

} // namespace

const qvcgi_vers_descr *const VERS_DESCR_LIST[] = {&VERS_DESCR_1_0, nullptr};

const qvcgi_method_descr *const *const METHOD_DESCR_LIST = METHOD_POINTERS.data();
