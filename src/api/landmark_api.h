// Landmarks on the strip: named directions, given by bearing or by position.
#pragma once

#include <glib.h>
#include <jansson.h>

// Method handlers with the framework's contract (cgijson.h).
gboolean landmark_api_add(json_t *params, json_t **response);
gboolean landmark_api_list(json_t *params, json_t **response);
gboolean landmark_api_remove(json_t *params, json_t **response);
gboolean landmark_api_set_state(json_t *params, json_t **response);
