// The library's picture of the camera's video streams: listed from the graphics service,
// followed through its object-manager signals, filtered by the application's select
// callback. Every change of the stream set ends in a render pass over the affected streams.
//
// streams_mutex guards the stream table, every stream_entry with its overlay_contexts, and
// the making of the object-manager proxy. It is held for whole listings and render passes,
// bus calls and application callbacks included. Lock order: streams_mutex, then
// resolution_mutex; neither is recursive.
#pragma once

#include "qvoverlay_private.h"

// Creates the stream table and the source-resolution cache, then asks for the source size
// of camera 1. On failure the tables stay; the caller runs stream_cleanup.
void stream_init(GError **error);
// Drops the object-manager proxy, the stream table (every overlay context with it) and the
// cache. Safe after a failed stream_init and twice.
void stream_cleanup(void);
// Empties the stream table, releasing every overlay context.
void stream_remove_all(void);
// Lists the streams anew and redraws them all. A failed listing leaves the table as it was.
void stream_list_streams(GError **error);
// As stream_list_streams; the caller holds streams_mutex.
void stream_list_streams_locked(GError **error);
// As stream_list_streams, with the listing's failure and the render pass's first error apart:
// a drawing error does not make the listing a failure.
void stream_list_streams_split(GError **list_error, GError **draw_error);
// Runs the render pass over every tracked stream.
void stream_redraw_all(GError **error);

// Reads one object entry (path, interfaces) of the service into a new stream_entry, or
// null when it is no usable stream or the select callback refuses it.
stream_entry *get_stream_values(GVariant *object_entry);
// "g-signal" handler of the object-manager proxy: InterfacesAdded tracks and draws one
// stream, InterfacesRemoved drops the stream that path announced, anything else lists anew.
void on_streams_changed(GDBusProxy *proxy, const gchar *sender_name, const gchar *signal_name,
                        GVariant *parameters, gpointer user_data);
// Defined with the service watch (qvoverlay.cpp): a pass that failed outside an application's
// redraw (a stream announced by the service) is run again on the back-off timer.
void qvoverlay_redraw_later(const GError *error);
// Value-destroy of the stream table: releases the entry's overlay contexts, then the entry.
void stream_free(stream_entry *entry);
