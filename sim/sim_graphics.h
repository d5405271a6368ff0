// The graphics service on the bus: the stream object manager, source resolutions, the command
// channel, the camera device and the overlay factory, under the names "com.orvex.Graphics2"
// and "com.orvex.Overlay2". It can vanish (names released, objects withdrawn, overlays and
// channels dropped, as when the real service dies) and reappear.
#pragma once

#include <gio/gio.h>

#include "sim_stream.h"

// Exports the objects and takes the names; they are owned when this returns.
bool sim_graphics_init(GDBusConnection *bus, GError **error);
void sim_graphics_exit(void);

bool sim_graphics_present(void);
bool sim_graphics_vanish(GError **error);
bool sim_graphics_reappear(GError **error);

// Announce a stream change to clients (nothing is sent while the service is away).
void sim_graphics_stream_added(const sim_stream *stream);
// Call before the stream is freed.
void sim_graphics_stream_removed(const sim_stream *stream);

// Takes a bus name synchronously; fails when someone else holds it.
bool sim_bus_own_name(GDBusConnection *bus, const char *name, GError **error);
bool sim_bus_release_name(GDBusConnection *bus, const char *name, GError **error);

// Answers `invocation` as the pending fault for `member` says, if there is one.
bool sim_answer_fault(const char *member, GDBusMethodInvocation *invocation);
