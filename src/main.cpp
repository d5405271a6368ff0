// Process spine: bring the modules up in order, run the default main loop until SIGHUP,
// SIGINT or SIGTERM, take the modules down in reverse order, exit 0.
#include "compass_persistent.h"
#include "config.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <string.h>

namespace
{

GMainLoop *mainloop = nullptr;

gboolean signal_handler(gpointer user_data)
{
    int signum = GPOINTER_TO_INT(user_data);
    g_printerr("Caught deadly signal %d (%s), exiting\n", signum, strsignal(signum));
    g_main_loop_quit(mainloop);
    return G_SOURCE_REMOVE;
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

    g_main_loop_run(mainloop);

    config_on_update(nullptr);
    compass_persistent_cleanup();
    config_exit();
    g_main_loop_unref(mainloop);
    return 0;
}
