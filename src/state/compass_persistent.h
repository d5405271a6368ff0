// The settings file: compass on/off, north and hidden tags survive restarts here.
#pragma once

// Where the settings live on the camera; VISTABAR_SETTINGS overrides it (simulation, tests).
#define COMPASS_PERSISTENT_PATH "/usr/local/packages/vistabar/localdata/wayfinder.conf"

void compass_persistent_load(void);
void compass_persistent_write(void);
void compass_persistent_cleanup(void);
void compass_persistent_setup(void);

// Removes what interrupted saves of `file` left beside it (its "<name>.XXXXXX" temporaries);
// the settings load does this for the settings file itself.
void compass_persistent_remove_stale_temporaries_of(const char *file);

// The path in use: VISTABAR_SETTINGS when set and not empty, else the camera's path.
const char *compass_persistent_path(void);
// Where saves land: the path in use, or the end of the chain of links it starts. g_free it.
char *compass_persistent_target(void);
