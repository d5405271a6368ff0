// Methods that place the camera on the Earth: its location, and what follows from it.
#pragma once

#include <jansson.h>
#include <glib.h>

struct compass_config;

// Method handlers with the framework's contract (cgijson.h).
gboolean geo_api_set_location(json_t *params, json_t **response);
gboolean geo_api_get_location(json_t *params, json_t **response);
gboolean geo_api_get_view_cone(json_t *params, json_t **response);
gboolean geo_api_get_sun(json_t *params, json_t **response);
gboolean geo_api_check_north(json_t *params, json_t **response);

// The north that puts the sun's azimuth at the picture point "sun" of `params` at its "time"
// (default now), for setNorth inside its transaction on `c`: 0 with `*north`, or the error kind.
int geo_api_north_from_sun(const compass_config *c, json_t *params, double *north);
