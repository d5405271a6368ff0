// The simulated PTZ head inside camera-sim. The graphics part of the simulator reads the
// head's pan to turn its scene; the preview page drives the head through these calls.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

struct sim_ptz_preset {
    std::string name;
    double pan;
    double tilt;
    double fov;
};

// Registers the head's bus objects (PTZ service signals, the stand-in library's query
// interface, the head's control interface) on `bus`, and starts its motion timer on the
// default main context.
void sim_ptz_init(GDBusConnection *bus);
void sim_ptz_exit(void);

// Current position, degrees.
double sim_ptz_pan(void);
double sim_ptz_tilt(void);
double sim_ptz_fov(void);

// Commands for the preview page; the same as the control interface offers (see PTZ.md).
// Targets outside the head's range are clamped; non-finite ones are ignored.
void sim_ptz_move_to(double pan, double tilt, double fov);
// False when no preset has that name.
bool sim_ptz_goto_preset(const char *name);
// Stores the current position under `name`, replacing a preset of the same name. Names with
// ":" are refused (they would break the preset string format), as is a new preset beyond 256.
void sim_ptz_store_preset(const char *name);
// False when no preset has that name.
bool sim_ptz_remove_preset(const char *name);
// In the order the PTZ library lists them; the first is the head's "Home".
std::vector<sim_ptz_preset> sim_ptz_presets(void);
