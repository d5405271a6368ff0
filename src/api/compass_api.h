// The compass's JSON methods and the glue that hands HTTP requests to the framework.
#pragma once

#include "api/api_params.h"
#include "api/cgijson.h"

#include <gio/gio.h>
#include <qvhttp.h>

// Method handlers with the framework's contract (cgijson.h).
gboolean compass_api_set_north(json_t *params, json_t **response);
gboolean compass_api_get_compass_state(json_t *params, json_t **response);
gboolean compass_api_set_compass_state(json_t *params, json_t **response);
gboolean compass_api_list_tags(json_t *params, json_t **response);
gboolean compass_api_set_tag_state(json_t *params, json_t **response);
gboolean compass_api_get_view(json_t *params, json_t **response);
gboolean compass_api_bearing_at(json_t *params, json_t **response);
gboolean compass_api_get_options(json_t *params, json_t **response);
gboolean compass_api_set_options(json_t *params, json_t **response);

// The HTTP handler library's callback: answers one request on `output_stream`. `reserved` goes
// to the framework untouched; `request` (path and headers) is held to the rules of
// api/http_rules.h before the framework runs. One request at a time.
void request_handler(void *reserved, const char *request_method, const char *body,
                     const qv_http_request *request, GOutputStream *output_stream);

// Writes formatted text to the stream of the request being answered.
void response_printf(const char *format, ...) G_GNUC_PRINTF(1, 2);

void compass_api_cleanup(void);
