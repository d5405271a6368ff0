// The library's copy of the application's callbacks.
#pragma once

#include "qvoverlay_private.h"

// Copies the three callback pointers; `settings` need not outlive the call.
void settings_set(const qvoverlay_settings *settings);
// The copy; all callbacks null until set.
qvoverlay_settings *settings_get(void);
