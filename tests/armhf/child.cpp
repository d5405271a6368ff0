// A small ARM program for the emulation checks.
//   child own NAME     owns NAME on the system bus until SIGTERM, then exits 0 (1 if the bus
//                      or the name cannot be had)
//   child abort LINE   prints LINE on standard error and aborts
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    fprintf(stderr, "child: lost or could not own %s\n", name);
    status = 1;
    g_main_loop_quit(loop);
}

int own(const char *name)
{
    loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    guint owner = g_bus_own_name(G_BUS_TYPE_SYSTEM, name, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                 nullptr, on_lost, nullptr, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(loop);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "own") == 0)
        return own(argv[2]);
    if (argc == 3 && strcmp(argv[1], "abort") == 0) {
        fprintf(stderr, "%s\n", argv[2]);
        abort();
    }
    fprintf(stderr, "usage: child own NAME | child abort LINE\n");
    return 2;
}
