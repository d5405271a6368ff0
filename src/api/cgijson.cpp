// One call answers one HTTP request. Nothing survives between calls: the parsed request, the
// response under construction and `build_ok` are locals of qvcgi_handle_request. `build_ok`
// turns FALSE only when the answer itself cannot be built (out of memory, a handler breaking
// its contract); every client mistake becomes an "error" member instead.
#include "api/cgijson.h"

#include "qvlog.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "autoptr-jansson.h"

namespace
{

constexpr const char *API_VERSION = "apiVersion";
constexpr const char *API_VERSIONS = "apiVersions";
constexpr const char *CONTEXT = "context";
constexpr const char *METHOD = "method";
constexpr const char *PARAMS = "params";
constexpr const char *ANONYMOUS = "anonymous";
constexpr const char *GET_SUPPORTED_VERSIONS = "getSupportedVersions";
constexpr const char *UNKNOWN_METHOD = "unknown";

enum : int32_t {
    ERR_NO_MEMORY = 2000,
    ERR_FORBIDDEN = 2001,
    ERR_NOT_POST = 2002,
    ERR_BAD_VERSION = 2003,
    ERR_NO_METHOD = 2004,
    ERR_ANSWER_TOO_LARGE = 2006,
    ERR_BAD_JSON = 4000,
    ERR_MISSING = 4001,
    ERR_WRONG_TYPE = 4002,
    ERR_INTERNAL = 8000,
};

constexpr const char *MSG_NO_MEMORY = "Failed to allocate memory.";
constexpr const char *MSG_FORBIDDEN = "Access forbidden.";
constexpr const char *MSG_NOT_POST = "HTTP request type not supported. Only POST supported.";
constexpr const char *MSG_BAD_VERSION = "The requested API version is not supported.";
constexpr const char *MSG_NO_METHOD = "Method not supported.";
constexpr const char *MSG_ANSWER_TOO_LARGE =
    "The answer to the request grew too large; this element was not executed.";
constexpr const char *MSG_BAD_JSON = "The provided JSON input was invalid.";
constexpr const char *MSG_MISSING = "Mandatory input parameter was not found in the input.";
constexpr const char *MSG_WRONG_TYPE = "The type of a provided JSON parameter was incorrect.";
constexpr const char *MSG_INTERNAL = "Internal error, could not complete request.";

struct group_attrib {
    const char *group;
    uint32_t level;
};

// What unpack_request found in one request element. Texts are borrowed from the request.
struct element {
    const char *method = nullptr;
    qvcgi_vers_descr requested = {0, 0};
    const char *context = nullptr;
    json_t *params = nullptr;
    // A check failed. The error object may still be missing (out of memory); attaching then
    // falls back to the internal error, so a failed element never reaches its method.
    bool failed = false;
    json_t *error = nullptr; // owned until attached
};

extern const group_attrib GROUP_ATTRIB[3];

// Only the first failure of an element counts.
void record_error(element *e, int32_t code, const char *message)
{
    if (e->failed)
        return;
    g_assert(e->error == NULL);
    e->failed = true;
    e->error = qvcgi_create_error(code, message);
}

// Takes ownership of `error`; a missing one becomes the internal error.
gboolean add_error_new(json_t *response, json_t *error)
{
    if (!response) {
        json_decref(error);
        return FALSE;
    }
    if (!error)
        error = qvcgi_create_error(ERR_INTERNAL, MSG_INTERNAL);
    return json_object_set_new(response, "error", error) == 0;
}

json_t *create_basic_response(const char *method, const qvcgi_vers_descr &version,
                              const char *context)
{
    g_autoptr(json_t) response = json_object();
    if (!response)
        return nullptr;
    char version_text[24];
    if (g_snprintf(version_text, sizeof version_text, "%u.%u", version.major, version.minor) <= 0)
        return nullptr;
    if (json_object_set_new(response, API_VERSION, json_string(version_text)) != 0)
        return nullptr;
    if (context && json_object_set_new(response, CONTEXT, json_string(context)) != 0)
        return nullptr;
    if (json_object_set_new(response, METHOD, json_string(method ? method : UNKNOWN_METHOD)) != 0)
        return nullptr;
    return static_cast<json_t *>(g_steal_pointer(&response));
}

// A basic response carrying one error; the answer for requests that never get as far as an
// element. Returns build_ok.
gboolean error_response(const qvcgi_vers_descr &version, json_t *error, json_t **response)
{
    *response = create_basic_response(nullptr, version, nullptr);
    return add_error_new(*response, error);
}

const char *parse_error_kind(enum json_error_code code)
{
    switch (code) {
    case json_error_out_of_memory:
        return "out of memory";
    case json_error_stack_overflow:
        return "nested too deeply";
    case json_error_invalid_utf8:
        return "invalid UTF-8";
    case json_error_premature_end_of_input:
        return "premature end of input";
    case json_error_end_of_input_expected:
        return "text after the end";
    case json_error_invalid_syntax:
        return "invalid syntax";
    case json_error_null_character:
        return "NUL character in a string";
    case json_error_numeric_overflow:
        return "number out of range";
    case json_error_duplicate_key:
        return "duplicate key";
    default:
        return "parse error";
    }
}

// Settles parse-level failures. On TRUE with a null response the request is ready in
// `*request`; otherwise the response is the whole answer and the result is build_ok.
gboolean preprocess_request(const char *request_method, const char *body,
                            const qvcgi_vers_descr &default_version, json_t **request,
                            json_t **response)
{
    if (!request_method || strcmp(request_method, QVCGI_REQUEST_METHOD_VAL) != 0)
        return error_response(default_version, qvcgi_create_error(ERR_NOT_POST, MSG_NOT_POST),
                              response);
    if (!body)
        return error_response(default_version, nullptr, response);

    json_error_t parse_error;
    *request = json_loads(body, 0, &parse_error);
    if (!*request) {
        // The parser's own text quotes the token it stopped at, which may be a password: the
        // log gets where and what kind of fault, never the request's content.
        g_warning("%sFailed to parse json string: %s at line %d, column %d, byte %d", "",
                  parse_error_kind(json_error_code(&parse_error)), parse_error.line,
                  parse_error.column, parse_error.position);
        return error_response(default_version, qvcgi_create_error(ERR_BAD_JSON, MSG_BAD_JSON),
                              response);
    }
    return TRUE;
}

void unpack_request(json_t *request, element *e)
{
    g_assert(request != NULL);
    g_assert(e != NULL && e->error == NULL && !e->failed);

    const bool is_object = json_is_object(request);
    json_t *method = is_object ? json_object_get(request, METHOD) : nullptr;
    json_t *api_version = is_object ? json_object_get(request, API_VERSION) : nullptr;
    json_t *context = is_object ? json_object_get(request, CONTEXT) : nullptr;

    if (!method)
        record_error(e, ERR_MISSING, MSG_MISSING);
    else if (!json_is_string(method))
        record_error(e, ERR_WRONG_TYPE, MSG_WRONG_TYPE);
    else
        e->method = json_string_value(method);

    // The version listing must answer whatever version the client believes in.
    const bool version_free = e->method && strcmp(e->method, GET_SUPPORTED_VERSIONS) == 0;

    if (!version_free) {
        unsigned int major = 0, minor = 0;
        if (!api_version)
            record_error(e, ERR_MISSING, MSG_MISSING);
        else if (!json_is_string(api_version))
            record_error(e, ERR_WRONG_TYPE, MSG_WRONG_TYPE);
        else if (sscanf(json_string_value(api_version), "%5u.%5u", &major, &minor) < 2)
            record_error(e, ERR_BAD_VERSION, MSG_BAD_VERSION);
        else
            e->requested = {major, minor};
    }

    if (context) {
        if (json_is_string(context))
            e->context = json_string_value(context);
        else
            record_error(e, ERR_WRONG_TYPE, MSG_WRONG_TYPE);
    }

    if (!version_free && !e->failed) {
        json_t *params = json_object_get(request, PARAMS);
        if (params && !json_is_object(params))
            record_error(e, ERR_WRONG_TYPE, MSG_WRONG_TYPE);
        else
            e->params = params;
    }
}

// Level of the effective user: "anonymous" by name, otherwise by explicit group membership.
uint32_t caller_access_level()
{
    const struct passwd *user = getpwuid(geteuid());
    if (!user || !user->pw_name)
        return QVCGI_ACCESS_NONE;
    // The entry lives in a static buffer that the next user look-up may overwrite.
    g_autofree char *name = g_strdup(user->pw_name);
    if (strcmp(name, ANONYMOUS) == 0)
        return QVCGI_ACCESS_ANONYMOUS;
    for (const group_attrib &row : GROUP_ATTRIB) {
        const struct group *group = getgrnam(row.group);
        if (!group || !group->gr_mem)
            continue;
        for (char *const *member = group->gr_mem; *member; ++member) {
            if (strcmp(*member, name) == 0)
                return row.level;
        }
    }
    return QVCGI_ACCESS_NONE;
}

// Returns build_ok.
gboolean get_supported_versions(const qvcgi_vers_descr *const *version_list, json_t *response)
{
    g_assert(version_list != NULL && *version_list != NULL);

    g_autoptr(json_t) versions = json_array();
    if (!versions)
        return FALSE;

    size_t count = 0;
    while (version_list[count])
        ++count;
    g_autofree const qvcgi_vers_descr **sorted = g_try_new(const qvcgi_vers_descr *, count);
    if (!sorted)
        return add_error_new(response, qvcgi_create_error(ERR_NO_MEMORY, MSG_NO_MEMORY));
    std::copy(version_list, version_list + count, sorted);
    std::stable_sort(
        sorted, sorted + count,
        [](const qvcgi_vers_descr *a, const qvcgi_vers_descr *b) { return a->major < b->major; });

    for (size_t i = 0; i < count; ++i) {
        char text[24];
        if (g_snprintf(text, sizeof text, "%u.%u", sorted[i]->major, sorted[i]->minor) <= 0)
            return add_error_new(response, qvcgi_create_error(ERR_NO_MEMORY, MSG_NO_MEMORY));
        if (json_array_append_new(versions, json_string(text)) != 0)
            return FALSE;
    }

    json_t *data = json_object();
    if (!data)
        return FALSE;
    if (json_object_set_new(data, API_VERSIONS,
                            static_cast<json_t *>(g_steal_pointer(&versions))) != 0) {
        json_decref(data);
        return FALSE;
    }
    return json_object_set_new(response, "data", data) == 0;
}

// Runs the element's method and stores its outcome in `response`. Returns build_ok.
gboolean exec_method(const element &e, const qvcgi_vers_descr &version,
                     const qvcgi_vers_descr *const *version_list,
                     const qvcgi_method_descr *const *method_list, json_t *response)
{
    const uint32_t level = caller_access_level();

    const qvcgi_method_descr *descr = nullptr;
    for (const qvcgi_method_descr *const *entry = method_list; *entry; ++entry) {
        if ((*entry)->name && strcmp((*entry)->name, e.method) == 0) {
            descr = *entry;
            break;
        }
    }
    if (!descr) {
        json_t *error = qvcgi_create_error(ERR_NO_METHOD, MSG_NO_METHOD);
        return error && add_error_new(response, error);
    }

    const qvcgi_method_conf *conf = descr->get_conf ? descr->get_conf(version.major) : nullptr;
    if (!conf) {
        // Every listed method needs a configuration for every listed major.
        g_assert(FALSE);
        return FALSE;
    }

    if (conf->access_level > level) {
        g_warning("%smethod denied; req. access level: %d", "",
                  static_cast<int>(conf->access_level));
        json_t *error = qvcgi_create_error(ERR_FORBIDDEN, MSG_FORBIDDEN);
        return error && add_error_new(response, error);
    }

    if (!conf->handler) {
        if (strcmp(e.method, GET_SUPPORTED_VERSIONS) == 0)
            return get_supported_versions(version_list, response);
        return FALSE;
    }

    json_t *result = nullptr;
    if (conf->handler(e.params, &result)) {
        json_t *data = result ? result : json_object();
        return json_object_set_new(response, "data", data) == 0;
    }
    if (!result)
        return FALSE; // a failing handler must say why
    return add_error_new(response, result);
}

// The first descriptor with the highest major.
const qvcgi_vers_descr *default_version(const qvcgi_vers_descr *const *version_list)
{
    const qvcgi_vers_descr *best = version_list[0];
    for (const qvcgi_vers_descr *const *v = version_list + 1; *v; ++v) {
        if ((*v)->major > best->major)
            best = *v;
    }
    return best;
}

// Answers one element of the request into `*response` (left null when it cannot be made).
// Without `may_run` a valid element is answered with the too-large error instead of its
// method. Returns build_ok.
gboolean answer_element(json_t *request, const qvcgi_vers_descr *const *version_list,
                        const qvcgi_method_descr *const *method_list,
                        const qvcgi_vers_descr &fallback, bool may_run, json_t **response)
{
    element e;
    unpack_request(request, &e);
    g_autoptr(json_t) error = e.error;

    qvcgi_vers_descr version = fallback;
    if (e.requested.major != 0) {
        const qvcgi_vers_descr *match = nullptr;
        for (const qvcgi_vers_descr *const *v = version_list; *v; ++v) {
            if ((*v)->major == e.requested.major) {
                match = *v;
                break;
            }
        }
        if (match) {
            version = *match;
        } else if (!e.failed) {
            e.failed = true;
            error = qvcgi_create_error(ERR_BAD_VERSION, MSG_BAD_VERSION);
            if (!error)
                return FALSE;
        }
    }

    *response = create_basic_response(e.method, version, e.context);
    if (!*response)
        return FALSE;
    if (e.failed)
        return add_error_new(*response, static_cast<json_t *>(g_steal_pointer(&error)));
    if (!may_run) {
        json_t *too_large = qvcgi_create_error(ERR_ANSWER_TOO_LARGE, MSG_ANSWER_TOO_LARGE);
        return too_large && add_error_new(*response, too_large);
    }
    return exec_method(e, version, version_list, method_list, *response);
}

// Answers a batch into the array `response`. Once the answers so far reach
// QVCGI_MAX_ANSWER_SIZE, the remaining elements are not run: a batch of cheap requests for
// large answers would otherwise make the service build an answer many times the request's
// size. Returns build_ok.
gboolean answer_batch(json_t *request, const qvcgi_vers_descr *const *version_list,
                      const qvcgi_method_descr *const *method_list,
                      const qvcgi_vers_descr &fallback, json_t *response)
{
    const size_t count = json_array_size(request);
    size_t answer_size = 0;
    bool warned = false;
    for (size_t i = 0; i < count; ++i) {
        const bool may_run = answer_size < QVCGI_MAX_ANSWER_SIZE;
        if (!may_run && !warned) {
            g_warning("%sAnswer size limit reached: %zu of %zu batch elements not executed", "",
                      count - i, count);
            warned = true;
        }
        json_t *answer = nullptr;
        if (!answer_element(json_array_get(request, i), version_list, method_list, fallback,
                            may_run, &answer)) {
            json_decref(answer);
            return FALSE;
        }
        // Measured as serialised, with the separator; counting writes nothing.
        if (may_run)
            answer_size += json_dumpb(answer, nullptr, 0, JSON_PRESERVE_ORDER) + 2;
        if (json_array_append_new(response, answer) != 0)
            return FALSE;
    }
    return TRUE;
}

// Releases the response as soon as it is serialised, so the tree and both texts never live
// at once.
char *frame_answer(json_t **response)
{
    char *json = json_dumps(*response, JSON_PRESERVE_ORDER);
    g_clear_pointer(response, json_decref);
    if (!json)
        return nullptr;
    char *answer = g_strconcat(QVCGI_HTTP_OK_PREFIX, json, QVCGI_HTTP_OK_SUFFIX, nullptr);
    free(json);
    return answer;
}

} // namespace

gboolean qvcgi_handle_request(const qvcgi_vers_descr *const *version_list,
                              const qvcgi_method_descr *const *method_list, void *reserved,
                              const char *request_method, const char *body, char **out_text)
{
    (void)reserved;
    g_assert(version_list != NULL);
    g_assert(*version_list != NULL);
    g_assert(method_list != NULL);
    g_assert(out_text != NULL);

    const qvcgi_vers_descr fallback = *default_version(version_list);

    gboolean build_ok = TRUE;
    g_autoptr(json_t) request = nullptr;
    g_autoptr(json_t) response = nullptr;
    qv_log_syslog();

    build_ok = preprocess_request(request_method, body, fallback, &request, &response);
    if (request) {
        g_assert(response == NULL);
        g_assert(build_ok == TRUE);
        if (json_is_array(request)) {
            response = json_array();
            build_ok =
                response && answer_batch(request, version_list, method_list, fallback, response);
        } else {
            build_ok =
                answer_element(request, version_list, method_list, fallback, true, &response);
        }
    }

    if (!build_ok)
        *out_text = g_strdup(QVCGI_HTTP_ERROR);
    else if (!response)
        *out_text = nullptr;
    else
        *out_text = frame_answer(&response);
    return TRUE;
}

json_t *qvcgi_create_error(int32_t code, const char *message)
{
    if (!message)
        return nullptr;
    json_t *error = json_object();
    if (!error)
        return nullptr;
    // A half-filled error still beats none: member failures are not fatal.
    json_object_set_new(error, "code", json_integer(static_cast<json_int_t>(code)));
    json_object_set_new(error, "message", json_string(message));
    return error;
}

json_t *create_json_error(int error)
{
    const qvcgi_err_msg *row;
    if (error == ERROR_MISSING_PARAM) {
        row = &QVCGI_PREDEF_ERR_MSG[2];
    } else if (error == ERROR_WRONG_TYPE) {
        row = &QVCGI_PREDEF_ERR_MSG[3];
    } else if (error == ERROR_INVALID_VALUE) {
        row = &QVCGI_PREDEF_ERR_MSG[0];
    } else if (error >= ERROR_NO_LOCATION && error <= ERROR_NO_SIGHTING_ROOM) {
        row = &QVCGI_PREDEF_ERR_MSG[6 + (error - ERROR_NO_LOCATION)];
    } else {
        g_assert(error == ERROR_INTERNAL_ERROR);
        row = &QVCGI_PREDEF_ERR_MSG[4];
    }
    return qvcgi_create_error(row->code, row->message);
}

const qvcgi_err_msg QVCGI_PREDEF_ERR_MSG[QVCGI_PREDEF_ERR_COUNT] = {
    {1000, "Invalid parameter value."},
    {ERR_NO_MEMORY, MSG_NO_MEMORY},
    {ERR_MISSING, MSG_MISSING},
    {ERR_WRONG_TYPE, MSG_WRONG_TYPE},
    {ERR_INTERNAL, MSG_INTERNAL},
    {8002, "Generic error."},
    {2100, "The camera's location is not set."},
    {2101, "North is not set."},
    {2102, "The sun is below the horizon."},
    {2103, "No room for another landmark."},
    {2104, "The sightings cannot determine that."},
    {2105, "No room for another sighting."},
};

namespace
{

const group_attrib GROUP_ATTRIB[3] = {
    {"admin", QVCGI_ACCESS_ADMIN},
    {"operator", QVCGI_ACCESS_OPERATOR},
    {"viewer", QVCGI_ACCESS_VIEWER},
};

} // namespace

uint32_t qvcgi_caller_access_level(void)
{
    return caller_access_level();
}
