// One service at a time owns a settings file: two would draw two strips and overwrite each
// other's saves. The owner holds an advisory lock on "<file>.lock", beside the file where it is
// really saved (the end of its chain of links). The kernel drops the lock with the last
// descriptor, so a killed owner never leaves it behind; the lock file itself stays.
#pragma once

#include <sys/types.h>

enum settings_lock_status {
    SETTINGS_LOCK_OWNED, // held until settings_lock_release
    SETTINGS_LOCK_BUSY,  // another process holds it
    SETTINGS_LOCK_NONE,  // no lock file could be made or locked (logged); nothing is held
};

// `settings_file` is where the settings are saved. On SETTINGS_LOCK_BUSY `holder` gets the
// owner's process id as it wrote it into the lock file, or 0 when that cannot be read.
settings_lock_status settings_lock_take(const char *settings_file, pid_t *holder);
// The lock file of the last settings_lock_take; null before.
const char *settings_lock_path(void);
// Accepts a lock never taken and runs twice.
void settings_lock_release(void);
