// The registry of overlays the application created, keyed by id. No lock: used from the
// thread that initialised the library, read by the render pass under the stream lock.
#pragma once

#include "qvoverlay_private.h"

void factory_init(void);
// Frees every entry; ids start at 0 again. Safe without factory_init and twice.
void factory_cleanup(void);
// Copies the description into a new entry; returns its id. Never fails.
int factory_create_overlay(const qvoverlay_overlay_data *description);
// An id without entry is ignored.
void factory_destroy_overlay(int id);
factory_overlay *factory_get_overlay(int id);
// The registry itself (borrowed): GINT_TO_POINTER(id) -> factory_overlay. Null when none.
GHashTable *factory_get_overlays(void);
