/*
 * Holds a single process-wide set of callbacks, without a lock, and supplies the quark marking the
 * library's own errors.
 */
#include "settings.h"

namespace
{
// Null callbacks until qvoverlay_init succeeds.
qvoverlay_settings global_settings;
} // namespace

GQuark qvoverlay_error_quark(void)
{
    return g_quark_from_static_string("Qvoverlay-Error");
}

void settings_set(const qvoverlay_settings *settings)
{
    g_return_if_fail(settings != nullptr);
    global_settings.render_callback = settings->render_callback;
    global_settings.adjustment_callback = settings->adjustment_callback;
    global_settings.select_callback = settings->select_callback;
}

qvoverlay_settings *settings_get(void)
{
    // Static storage: never freed by callers, and a pointer kept earlier shows later settings_set
    // calls.
    return &global_settings;
}
