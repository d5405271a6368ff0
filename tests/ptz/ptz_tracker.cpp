// Runs PTZ tracking alone against the system bus and prints the state after every commit, one
// line each: "pan=... tilt=... fov=... tags=name@pan,...". Used by the tests for the paths that
// end the process, and handy to watch the head by hand. Runs until SIGTERM or SIGINT (exit
// status 0) or until the bus is lost (status 1, after an orderly shutdown).
#include "state/config.h"
#include "ptz/ptz.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>

namespace
{

void print_state(void)
{
    compass_config *record = config_transaction_begin();
    printf("pan=%.3f tilt=%.3f fov=%.3f tags=", record->pan, record->tilt, record->fov);
    const char *separator = "";
    for (const compass_tag &tag : record->tags) {
        if (!tag.in_use)
            continue;
        printf("%s%s@%.3f", separator, tag.name, tag.pan);
        separator = ",";
    }
    printf("\n");
    fflush(stdout);
    config_transaction_release();
}

GMainLoop *loop = nullptr;
int exit_status = 0;

void on_bus_lost(void)
{
    exit_status = 1;
    g_main_loop_quit(loop);
}

gboolean on_quit_signal(gpointer)
{
    g_main_loop_quit(loop);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main()
{
    GMainContext *context = g_main_context_default();
    loop = g_main_loop_new(context, FALSE);
    g_unix_signal_add(SIGTERM, on_quit_signal, loop);
    g_unix_signal_add(SIGINT, on_quit_signal, loop);
    config_init();
    config_on_update(print_state);
    ptz_on_bus_lost(on_bus_lost);
    ptz_init(context);
    printf("ready\n");
    fflush(stdout);
    g_main_loop_run(loop);
    config_on_update(nullptr);
    ptz_exit();
    config_exit();
    g_main_loop_unref(loop);
    return exit_status;
}
