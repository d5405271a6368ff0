// Process spine: bring the modules up in order, run the default main loop until SIGHUP,
// SIGINT or SIGTERM, take the modules down in reverse order, exit 0. Losing the system bus
// ends the loop the same orderly way, with exit status 1. A start that cannot own its
// settings file or serve its API ends with status 1 before it touches the camera: a service
// nobody can reach would only draw a second strip over the one that answers.
#include "api/compass_api.h"
#include "api/pushed_objects.h"
#include "publish/publish.h"
#include "state/compass_persistent.h"
#include "state/config.h"
#include "state/settings_lock.h"
#include "ptz/ptz.h"
#include "render/render.h"

#include <glib-unix.h>
#include <glib.h>
#include <qvhttp.h>
#include <qvlog.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

namespace
{

GMainLoop *mainloop = nullptr;
int exit_status = EXIT_SUCCESS;

gboolean signal_handler(gpointer user_data)
{
    int signum = GPOINTER_TO_INT(user_data);
    g_printerr("Caught deadly signal %d (%s), exiting\n", signum, strsignal(signum));
    g_main_loop_quit(mainloop);
    return G_SOURCE_REMOVE;
}

void on_bus_lost(void)
{
    exit_status = EXIT_FAILURE;
    g_main_loop_quit(mainloop);
}

void config_changed_callback(void)
{
    render_trigger_redraw();
    publish_config_changed();
}

// The one line of a start that gives up, on standard error and in the system log.
void startup_failed(const char *message)
{
    g_printerr("main: %s, exiting\n", message);
    syslog(LOG_ERR, "main: %s, exiting", message);
}

// Only one service may draw for and save into a settings file; another owner ends this start.
bool own_settings()
{
    g_autofree char *target = compass_persistent_target();
    pid_t holder = 0;
    if (settings_lock_take(target, &holder) != SETTINGS_LOCK_BUSY)
        return true;
    g_autofree char *holder_text =
        holder > 0 ? g_strdup_printf("process %ld", static_cast<long>(holder)) : g_strdup("");
    g_autofree char *message = g_strdup_printf(
        "The settings file %s is in use by another running service (%s%slock %s)",
        compass_persistent_path(), holder_text, holder > 0 ? ", " : "", settings_lock_path());
    startup_failed(message);
    settings_lock_release();
    return false;
}

} // namespace

int main(int, char **)
{
    // Warnings from the first step on reach the system log, not only those of API requests.
    qv_log_syslog();
    GMainContext *context = g_main_context_default();
    mainloop = g_main_loop_new(context, FALSE);
    static const int signals[] = {SIGHUP, SIGINT, SIGTERM};
    for (int signum : signals)
        g_unix_signal_add(signum, signal_handler, GINT_TO_POINTER(signum));

    config_init();
    // Before the load, which repairs the file and clears stale temporaries of a save.
    if (!own_settings()) {
        config_exit();
        g_main_loop_unref(mainloop);
        return EXIT_FAILURE;
    }
    compass_persistent_load();
    // Nothing of the camera is set up yet: the overlays and the bus come after.
    qv_http_handler *http = qv_http_handler_new(request_handler, nullptr);
    if (!http) {
        startup_failed("Cannot serve the web API");
        compass_persistent_cleanup();
        config_exit();
        settings_lock_release();
        g_main_loop_unref(mainloop);
        return EXIT_FAILURE;
    }
    ptz_on_bus_lost(on_bus_lost);
    ptz_init(context);
    render_init();
    publish_init(http, compass_api_view_object, compass_api_state_object);
    config_on_update(config_changed_callback);
    render_trigger_redraw();

    g_main_loop_run(mainloop);

    config_on_update(nullptr);
    publish_exit();
    render_exit();
    ptz_exit();
    qv_http_handler_free(http);
    compass_api_cleanup();
    compass_persistent_cleanup();
    config_exit();
    // Last: publishing and the settings write beside the settings file until here.
    settings_lock_release();
    g_main_loop_unref(mainloop);
    return exit_status;
}
