// PTZ tracking: keeps pan, tilt, field of view and the preset tags of the state record in step
// with the head. Movement and preset changes arrive as PTZ service signals on the system bus;
// while the head moves its status is polled every 16 ms. Failures at start-up end the process;
// later ones are warned about and tried again, except losing the bus (see ptz_on_bus_lost).
#pragma once

#include "state/config.h"

#include <glib.h>
#include <stddef.h>

// Start-up: first preset and status synchronisation, then the bus and poll sources on
// `context`. Returns with tracking running or aborts.
void ptz_init(GMainContext *context);
// What to do when the system bus connection is lost, after one line on standard error has
// said so and tracking has stopped. Without a callback the process exits with status 1.
void ptz_on_bus_lost(void (*callback)(void));
// Shutdown: removes the sources and releases the PTZ library and the bus connection. Safe to
// call before ptz_init and more than once.
void ptz_exit(void);

// The parsing and table steps of the preset synchronisation, for the tests.

// Scans one preset string for its name ("presetposno<n>=<name>") and pan ("pan=<degrees>")
// fields; fields may come in any order and the last of a kind wins. On success `*name` is a
// new malloc'd string. Without a name or a pan field it prints the "Choked" line to standard
// error and returns false, leaving the outputs alone.
bool parse_preset_string(const char *preset, char **name, double *pan);

// Fills the tag slots from the preset strings in list order and rebuilds the tag index; the
// caller holds the transaction. A first preset named "Home" is not a tag; presets that cannot
// be parsed are skipped. Returns the number of slots now in use (at most COMPASS_MAX_TAGS).
size_t ptz_fill_preset_table(compass_config *record, const char *const *presets, size_t count);
