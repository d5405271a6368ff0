// camera-sim: a stand-in for the camera's graphics service (and, through ptz_head, its PTZ
// head) on the bus named by DBUS_SYSTEM_BUS_ADDRESS. Single-threaded, on the default main
// context; SIGINT, SIGTERM and SIGHUP end it with status 0.
#include "ptz_head.h"
#include "sim_control.h"
#include "sim_device.h"
#include "sim_graphics.h"
#include "sim_http.h"
#include "sim_overlay.h"
#include "sim_stream.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>

namespace
{

struct options {
    char *streams_file = nullptr;
    char **stream_options = nullptr;
    char *source = nullptr;
    int device_mib = 256;
    char *http = nullptr;
    char *web_dir = nullptr;

    // Early exits (bad options) must not leave the parsed strings behind.
    ~options()
    {
        g_free(streams_file);
        g_strfreev(stream_options);
        g_free(source);
        g_free(http);
        g_free(web_dir);
    }
};

const char *const DEFAULT_HTTP = "127.0.0.1:8090";
const char *const DEFAULT_API = "127.0.0.1:8080";

// The page is a convenience: when the default port is taken (another simulator, a test run
// in parallel) the simulator goes on without it. An address given explicitly must work.
bool start_http(const options &opts, GError **error)
{
    const char *address = opts.http ? opts.http : DEFAULT_HTTP;
    if (g_strcmp0(address, "off") == 0)
        return true;
    const char *api = g_getenv("VISTABAR_HTTP");
    const char *web_dir = opts.web_dir ? opts.web_dir : SIM_WEB_DIR;
    g_autoptr(GError) local = nullptr;
    if (!sim_http_init(address, api && *api ? api : DEFAULT_API, web_dir, &local)) {
        if (opts.http) {
            g_propagate_error(error, g_steal_pointer(&local));
            return false;
        }
        g_printerr("camera-sim: preview page off: %s: %s\n", address, local->message);
        return true;
    }
    sim_control_set_http_address(sim_http_address());
    g_printerr("camera-sim: preview page at http://%s/\n", sim_http_address());
    return true;
}

gboolean on_quit_signal(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

void on_bus_closed(GDBusConnection *, gboolean, GError *, gpointer loop)
{
    g_printerr("camera-sim: bus connection closed\n");
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
}

bool load_streams(const options &opts, GError **error)
{
    if (opts.source)
        sim_stream_set_source(1, opts.source);
    if (opts.streams_file && !sim_stream_load_file(opts.streams_file, error))
        return false;
    for (char **option = opts.stream_options; option && *option; option++) {
        if (!sim_stream_add_option(*option, error))
            return false;
    }
    if (!opts.streams_file && !opts.stream_options)
        sim_stream_add_defaults();
    else if (!sim_stream_source(1))
        sim_stream_set_source(1, "1920x1080");
    return true;
}

int fail(const char *what, GError *error)
{
    g_printerr("camera-sim: %s: %s\n", what, error ? error->message : "failed");
    return 1;
}

// Clients wait for the simulator's bus name and then talk to the head at once, so the head's
// interfaces are on the bus before the name is.
bool register_head_then_own_name(GDBusConnection *bus, GError **error)
{
    sim_ptz_init(bus);
    return sim_control_init(bus, error);
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    GOptionEntry entries[] = {
        {"streams", 0, 0, G_OPTION_ARG_FILENAME, &opts.streams_file,
         "Streams and sources from a key file", "FILE"},
        {"stream", 0, 0, G_OPTION_ARG_STRING_ARRAY, &opts.stream_options,
         "A stream (repeatable; replaces the built-in ones)",
         "ID=WxH[,rotation=R][,mirror][,noswap][,camera=C][,type=T]"},
        {"source", 0, 0, G_OPTION_ARG_STRING, &opts.source, "Source resolution of camera 1", "WxH"},
        {"device-size", 0, 0, G_OPTION_ARG_INT, &opts.device_mib,
         "Size of the camera device in MiB (default 256)", "MIB"},
        {"http", 0, 0, G_OPTION_ARG_STRING, &opts.http,
         "Preview page address (default 127.0.0.1:8090; \"off\" for none)", "HOST:PORT"},
        {"web-dir", 0, 0, G_OPTION_ARG_FILENAME, &opts.web_dir,
         "Folder with the preview page's files", "DIR"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GError) error = nullptr;
    g_autoptr(GOptionContext) context = g_option_context_new("- camera simulator");
    g_option_context_add_main_entries(context, entries, nullptr);
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return fail("options", error);
    if (opts.device_mib < 1 || opts.device_mib > 2047) {
        g_printerr("camera-sim: --device-size must be 1 to 2047\n");
        return 1;
    }

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, on_quit_signal, loop);
    g_unix_signal_add(SIGTERM, on_quit_signal, loop);
    g_unix_signal_add(SIGHUP, on_quit_signal, loop);
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    sim_stream_init();
    sim_overlay_init();
    g_autoptr(GDBusConnection) bus = nullptr;
    if (!sim_device_init((uint32_t)opts.device_mib << 20, &error)) {
        status = fail("camera device", error);
    } else if (!load_streams(opts, &error)) {
        status = fail("streams", error);
    } else if (!(bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error))) {
        status = fail("system bus", error);
    } else if (!sim_graphics_init(bus, &error)) {
        status = fail("graphics service", error);
    } else if (!register_head_then_own_name(bus, &error)) {
        status = fail("control interface", error);
    } else if (!start_http(opts, &error)) {
        status = fail("preview page", error);
    } else {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), loop);
        g_main_loop_run(loop);
    }

    sim_ptz_exit();
    sim_http_exit();
    sim_control_exit();
    sim_graphics_exit();
    sim_overlay_exit();
    sim_stream_exit();
    sim_device_exit();
    if (bus)
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    // Font caches live for the whole process; release them so leak checkers see a clean exit.
    cairo_debug_reset_static_data();
    FcFini();
    return status;
}
