// The render pass: brings one stream's service-side overlays in line with the registry and
// has the application draw each of them. Every function here must be called with
// streams_mutex (stream.cpp) held.
#pragma once

#include <glib.h>

struct stream_entry;

// Prunes, sets up, draws and submits every registered overlay on `stream`. Errors of single
// overlays never stop the pass; the first one lands in `error`, later ones are dropped.
void renderer_redraw_stream(stream_entry *stream, GError **error);

// renderer_redraw_stream over every entry of `streams` (stream id -> stream_entry), sharing
// one error slot. A null table does nothing.
void renderer_redraw_streams(GHashTable *streams, GError **error);
void renderer_redraw_all(GHashTable *streams, GError **error);
