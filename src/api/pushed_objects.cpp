// Built by the very methods that answer getView, getCompassState, getOptions and listTags, so
// whatever those answer is pushed as well.
#include "api/pushed_objects.h"

#include "api/compass_api.h"
#include "api/landmark_api.h"

#include "autoptr-jansson.h"

namespace
{

// Calls the method with null parameters, so it suits only methods that accept them. The caller
// owns the result; success without data becomes an empty object, leaving null to mean failure.
json_t *answer_of(gboolean (*method)(json_t *, json_t **))
{
    json_t *data = nullptr;
    if (!method(nullptr, &data)) {
        json_decref(data);
        return nullptr;
    }
    return data ? data : json_object();
}

} // namespace

json_t *compass_api_view_object(void)
{
    return answer_of(compass_api_get_view);
}

json_t *compass_api_state_object(void)
{
    g_autoptr(json_t) compass = answer_of(compass_api_get_compass_state);
    g_autoptr(json_t) state = json_object();
    // Setting a null value fails in jansson, so one part that could not be built makes the whole
    // object null instead of leaving a gap.
    if (!compass || !state ||
        json_object_set(state, "enabled", json_object_get(compass, "enabled")) != 0 ||
        json_object_set_new(state, "options", answer_of(compass_api_get_options)) != 0 ||
        json_object_set_new(state, "tags", answer_of(compass_api_list_tags)) != 0 ||
        json_object_set_new(state, "landmarks", answer_of(landmark_api_list)) != 0)
        return nullptr;
    return static_cast<json_t *>(g_steal_pointer(&state));
}
