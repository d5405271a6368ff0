// Source (maximum) resolution per camera, asked of the graphics service and cached.
// resolution_mutex guards the cache; it is held for single lookups and insertions only,
// never across a bus call, and may be taken while streams_mutex is held (never the reverse).
#pragma once

#include "qvoverlay_private.h"

// Create and destroy the cache table, each under the resolution lock. Without a table every
// query goes to the service and nothing is stored. Both can run twice.
void stream_resolution_cache_create(void);
void stream_resolution_cache_destroy(void);

// out[0] = width, out[1] = height; untouched on failure.
void get_max_resolution(int camera, int out[2], GError **error);
// Larger of the stream's two ratios to its camera's source size; 1.0 with the error set on
// failure.
double stream_get_scale(const stream_entry *stream, GError **error);
// -1 with the error set on failure.
int stream_get_max_resolution_width(int camera, GError **error);
int stream_get_max_resolution_height(int camera, GError **error);
