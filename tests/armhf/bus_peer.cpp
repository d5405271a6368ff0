// Owns the bus name given as its one argument on the system bus until SIGTERM, then exits 0.
// Exits 1 if the bus or the name cannot be had.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>

namespace
{

GMainLoop *loop;
int status;

gboolean on_term(gpointer)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

void on_lost(GDBusConnection *, const char *name, gpointer)
{
    fprintf(stderr, "bus_peer: lost or could not own %s\n", name);
    status = 1;
    g_main_loop_quit(loop);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bus_peer NAME\n");
        return 2;
    }
    loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    guint owner = g_bus_own_name(G_BUS_TYPE_SYSTEM, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                 nullptr, on_lost, nullptr, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(loop);
    return status;
}
