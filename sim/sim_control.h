// The simulator's own control interface, "org.vistabar.CameraSim1" on
// "/org/vistabar/CameraSim" under the name "org.vistabar.CameraSim": streams, presence,
// failure injection, frames and counters for tests and the preview page.
#pragma once

#include <gio/gio.h>

bool sim_control_init(GDBusConnection *bus, GError **error);
void sim_control_exit(void);

// What the HttpAddress property reports ("" when the page is off).
void sim_control_set_http_address(const char *address);

// A frame as PNG, or as rows of R, G, B, A bytes; null when the stream is unknown or has no
// picture.
GBytes *sim_control_frame(int stream, bool png, int *width, int *height);
