// Methods that place the camera on the Earth: its location, and what follows from it.
#pragma once

#include <jansson.h>
#include <glib.h>

// Method handlers with the framework's contract (cgijson.h).
gboolean geo_api_set_location(json_t *params, json_t **response);
gboolean geo_api_get_location(json_t *params, json_t **response);
