#pragma once

#include <glib.h>
#include <jansson.h>

// json_decref is a macro-backed inline; wrap it so it can be named as a cleanup function.
static inline void vb_json_decref(json_t *json)
{
    json_decref(json);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(json_t, vb_json_decref)
