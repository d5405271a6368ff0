// Hosts the simulated PTZ head alone on the system bus, for tests that need the head without
// the rest of the simulator. Runs until SIGTERM or SIGINT.
#include "ptz_head.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

namespace
{

gboolean on_quit_signal(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

} // namespace

int main()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_printerr("ptz-head-host: %s\n", error->message);
        return 1;
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_quit_signal, loop);
    g_unix_signal_add(SIGINT, on_quit_signal, loop);
    sim_ptz_init(bus);
    // The name goes last, so a client that sees it finds the head's objects in place.
    guint owner =
        g_bus_own_name_on_connection(bus, "org.vistabar.CameraSim", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    sim_ptz_exit();
    return 0;
}
