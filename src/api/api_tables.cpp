// Every method exists under major version 1 only and needs viewer access at least.
#include "api/api_tables.h"

#include "api/compass_api.h"
#include "publish/publish.h"

namespace
{

const qvcgi_vers_descr VERS_DESCR_1_0 = {1, 0};

const qvcgi_method_conf *set_north(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER, compass_api_set_north};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *set_compass_state(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER,
                                                     compass_api_set_compass_state};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *get_compass_state(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER,
                                                     compass_api_get_compass_state};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *list_tags(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER, compass_api_list_tags};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *set_tag_state(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER,
                                                     compass_api_set_tag_state};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *get_view(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER, compass_api_get_view};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *bearing_at(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER, compass_api_bearing_at};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *get_options(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER, compass_api_get_options};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *set_options(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_VIEWER, compass_api_set_options};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

// The broker's settings carry a password: administrators only.
const qvcgi_method_conf *get_publishing(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_ADMIN,
                                                     publish_api_get_publishing};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_conf *set_publishing(uint32_t major)
{
    static const qvcgi_method_conf METHOD_CONF_V1 = {QVCGI_ACCESS_ADMIN,
                                                     publish_api_set_publishing};
    return major == 1 ? &METHOD_CONF_V1 : nullptr;
}

const qvcgi_method_descr SET_NORTH = {"setNorth", set_north};
const qvcgi_method_descr SET_COMPASS_STATE = {"setCompassState", set_compass_state};
const qvcgi_method_descr GET_COMPASS_STATE = {"getCompassState", get_compass_state};
const qvcgi_method_descr LIST_TAGS = {"listTags", list_tags};
const qvcgi_method_descr SET_TAG_STATE = {"setTagState", set_tag_state};
const qvcgi_method_descr GET_VIEW = {"getView", get_view};
const qvcgi_method_descr BEARING_AT = {"bearingAt", bearing_at};
const qvcgi_method_descr GET_OPTIONS = {"getOptions", get_options};
const qvcgi_method_descr SET_OPTIONS = {"setOptions", set_options};
const qvcgi_method_descr GET_PUBLISHING = {"getPublishing", get_publishing};
const qvcgi_method_descr SET_PUBLISHING = {"setPublishing", set_publishing};

} // namespace

const qvcgi_vers_descr *const VERS_DESCR_LIST[] = {&VERS_DESCR_1_0, nullptr};

const qvcgi_method_descr *const METHOD_DESCR_LIST[] = {
    &SET_NORTH,     &SET_COMPASS_STATE, &GET_COMPASS_STATE, &LIST_TAGS,
    &SET_TAG_STATE, &GET_VIEW,          &BEARING_AT,        &GET_OPTIONS,
    &SET_OPTIONS,   &GET_PUBLISHING,    &SET_PUBLISHING,    nullptr,
};
