// Table-driven dispatcher for a versioned JSON API carried over HTTP POST. The application
// hands in its version list and method table per request and gets back the complete answer:
// a CGI status header and the JSON response. Client errors travel inside the JSON under
// status 200; only an answer that cannot be built at all becomes status 500.
#pragma once

#include <glib.h>
#include <jansson.h>
#include <stdint.h>

#define QVCGI_HTTP_OK_PREFIX "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n"
#define QVCGI_HTTP_OK_SUFFIX "\r\n"
#define QVCGI_HTTP_ERROR "Status: 500 Internal Server Error\r\n\r\n"
#define QVCGI_REQUEST_METHOD_VAL "POST"

// Access levels, lowest first. A method names the lowest level allowed to call it.
#define QVCGI_ACCESS_NONE 0u
#define QVCGI_ACCESS_ANONYMOUS 1u
#define QVCGI_ACCESS_VIEWER 2u
#define QVCGI_ACCESS_OPERATOR 3u
#define QVCGI_ACCESS_ADMIN 4u

// A version is identified by its major number alone; minors are only echoed.
struct qvcgi_vers_descr {
    uint32_t major;
    uint32_t minor;
};

// A method. `params` is the request's "params" object (borrowed) or null. `response` points at
// an empty slot: on TRUE the handler may leave its data there, on FALSE it must leave an
// error made with qvcgi_create_error(). The framework owns whatever is left in the slot.
typedef gboolean (*qvcgi_method_handler)(json_t *params, json_t **response);

struct qvcgi_method_conf {
    uint32_t access_level;
    // Null only in an entry named "getSupportedVersions", which the framework answers itself.
    qvcgi_method_handler handler;
};

struct qvcgi_method_descr {
    const char *name;
    // The configuration under a major version; must not be null for a listed major.
    const qvcgi_method_conf *(*get_conf)(uint32_t major);
};

struct qvcgi_err_msg {
    int32_t code;
    const char *message;
};

// Bound on the answer to one batch, in bytes of serialised JSON. Once the answers of a batch's
// elements reach it, every further element is answered with error 2006 ("The answer to the
// request grew too large; this element was not executed.") and its method is not called; the
// answer stays an array with one object per element. So one request of the HTTP server's
// largest body size cannot make the service build more than about this much answer. (Code
// 2005 is the HTTP server's refusal of a cross-site request, answered before the framework.)
#define QVCGI_MAX_ANSWER_SIZE (256 * 1024)

#define QVCGI_PREDEF_ERR_COUNT 12
// Rows by index: 0 invalid value (1000), 1 out of memory (2000), 2 missing parameter (4001),
// 3 wrong type (4002), 4 internal error (8000), 5 generic error (8002), 6 no location (2100),
// 7 no north (2101), 8 sun below the horizon (2102), 9 no room for a landmark (2103),
// 10 what the sightings cannot determine (2104; answered with a message saying what they
// lack), 11 no room for a sighting (2105).
extern const qvcgi_err_msg QVCGI_PREDEF_ERR_MSG[QVCGI_PREDEF_ERR_COUNT];

// Answers one HTTP request. `version_list` and `method_list` are null-terminated arrays of
// pointers; the version list holds at least one entry. `reserved` is not read.
// `request_method` and `body` may be null. `*out_text` receives the answer (free with g_free)
// or null when none could be produced. Always returns TRUE.
gboolean qvcgi_handle_request(const qvcgi_vers_descr *const *version_list,
                              const qvcgi_method_descr *const *method_list, void *reserved,
                              const char *request_method, const char *body, char **out_text);

// {"code": code, "message": message}, or null when `message` is null or memory runs out.
json_t *qvcgi_create_error(int32_t code, const char *message);

// The kinds of failure a method answers, each a row of the error table above; every group of
// methods answers through them, so a kind means the same code everywhere.
enum compass_api_error_kind {
    ERROR_MISSING_PARAM = 1,
    ERROR_WRONG_TYPE = 2,
    ERROR_INVALID_VALUE = 3,
    ERROR_INTERNAL_ERROR = 4,
    ERROR_NO_LOCATION = 5,
    ERROR_NO_NORTH = 6,
    ERROR_SUN_DOWN = 7,
    ERROR_NO_ROOM = 8,
    ERROR_UNDETERMINED = 9,
    ERROR_NO_SIGHTING_ROOM = 10,
};

// The error object for one of the kinds above.
json_t *create_json_error(int error);

// The access level a request would be served with now (QVCGI_ACCESS_*), for what is served
// beside the framework under the same rules.
uint32_t qvcgi_caller_access_level(void);
