// Process spine: bring the modules up in order, run the default main loop until SIGHUP,
// SIGINT or SIGTERM, take the modules down in reverse order, exit 0. Losing the system bus
// ends the loop the same orderly way, with exit status 1.
#include "api/compass_api.h"
#include "api/pushed_objects.h"
#include "publish/publish.h"
#include "state/compass_persistent.h"
#include "state/config.h"
#include "ptz/ptz.h"
#include "render/render.h"

#include <glib-unix.h>
#include <glib.h>
#include <qvhttp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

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

} // namespace

int main(int, char **)
{
    GMainContext *context = g_main_context_default();
    mainloop = g_main_loop_new(context, FALSE);
    static const int signals[] = {SIGHUP, SIGINT, SIGTERM};
    for (int signum : signals)
        g_unix_signal_add(signum, signal_handler, GINT_TO_POINTER(signum));

    config_init();
    compass_persistent_load();
    // Without a handle the service runs on without its web API.
    qv_http_handler *http = qv_http_handler_new(request_handler, nullptr);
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
    g_main_loop_unref(mainloop);
    return exit_status;
}
