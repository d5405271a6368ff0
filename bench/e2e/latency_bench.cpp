// Latency of one PTZ status update through the whole drawing path: from the state commit to
// the submit of the last stream's buffer, with the camera simulator on a private bus and four
// accepted streams. The commit asks for a redraw at the main loop's next idle moment, so the
// commit and the loop iteration that draws make up that latency.
//
// Beside it, in the same run and interleaved with it so that load on the machine hits all
// three alike: the drawing alone (the strip drawn on four image surfaces of the streams'
// overlay sizes) and the command channel alone (getBuffer and submitBuffer for four overlays
// of the same sizes). Prints median, 99th percentile and worst case of each, and the ratio
// of the 16 ms poll interval to the commit latency. A fourth line, moving four finished
// drawings into freshly mapped shared buffers, shows what remains of the commit.
//
//   vistabar_e2e_latency [--commits N]
#include "draw/compass_draw.h"
#include "state/config.h"
#include "render/render.h"
#include "testsupport.h"

#include "autoptr-cairo.h"
#include "autoptr-jansson.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

const char *const SIM_NAME = "org.vistabar.CameraSim";
const char *const GRAPHICS_NAME = "com.orvex.Graphics2";
const double POLL_INTERVAL_US = 16000.0;

struct stream_size {
    int id;
    int width, height;
};

// All at least 800 wide, so the service draws on all four.
const stream_size STREAMS[] = {
    {1, 1920, 1080},
    {2, 1280, 720},
    {3, 1024, 576},
    {4, 800, 450},
};

// The overlay's size on a stream: the 1920 x 96 strip scaled to the stream's width, each side
// rounded up to 16 pixels as the overlay library does.
int round16(int value)
{
    return (value + 15) / 16 * 16;
}
int overlay_width(const stream_size &s)
{
    return round16(s.width);
}
int overlay_height(const stream_size &s)
{
    return round16(96 * s.width / 1920);
}

struct samples {
    std::vector<double> us;
    // This thread's CPU time over the same span: what the machine's load cannot inflate.
    std::vector<double> cpu_us;
    double percentile(double p, bool cpu = false) const
    {
        std::vector<double> sorted = cpu ? cpu_us : us;
        std::sort(sorted.begin(), sorted.end());
        size_t index = (size_t)ceil(p / 100.0 * (double)sorted.size());
        return sorted[std::min(sorted.size() - 1, index ? index - 1 : 0)];
    }
    double worst() const { return *std::max_element(us.begin(), us.end()); }
};

gint64 now_us()
{
    return g_get_monotonic_time();
}

double cpu_now_us()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// Times one step into `into`, wall clock and CPU.
template <typename F>
void timed(samples *into, F step)
{
    const double cpu = cpu_now_us();
    const gint64 start = now_us();
    step();
    into->us.push_back((double)(now_us() - start));
    into->cpu_us.push_back(cpu_now_us() - cpu);
}

void fail(const char *what, const GError *error)
{
    fprintf(stderr, "vistabar_e2e_latency: %s: %s\n", what, error ? error->message : "failed");
    exit(1);
}

void redraw_on_change(void)
{
    render_trigger_redraw();
}

// Four overlays of the streams' sizes, created on a connection of our own, and one command
// channel to exchange their buffers on.
struct channel_load {
    GDBusConnection *bus = nullptr;
    int channel = -1;
    std::vector<std::string> get_requests, submit_templates;
};

void channel_load_open(channel_load *load, const std::string &address)
{
    g_autoptr(GError) error = nullptr;
    load->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!load->bus)
        fail("connecting", error);
    for (const stream_size &s : STREAMS) {
        g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{ss}"));
        g_autofree char *stream = g_strdup_printf("%d", s.id);
        g_autofree char *size = g_strdup_printf("%dx%d", overlay_width(s), overlay_height(s));
        g_variant_builder_add(&b, "{ss}", "Camera", "1");
        g_variant_builder_add(&b, "{ss}", "Stream", stream);
        g_variant_builder_add(&b, "{ss}", "Size", size);
        g_variant_builder_add(&b, "{ss}", "Position", "bottomleft");
        g_variant_builder_add(&b, "{ss}", "Visible", "false");
        g_autoptr(GVariant) created = g_dbus_connection_call_sync(
            load->bus, "com.orvex.Overlay2", "/com/orvex/Overlay2", "com.orvex.Overlay2.Factory",
            "CreateOverlay", g_variant_new("(a{ss})", &b), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!created)
            fail("CreateOverlay", error);
        const char *path = nullptr;
        g_variant_get(created, "(&o)", &path);
        g_autoptr(GVariant) id_reply = g_dbus_connection_call_sync(
            load->bus, "com.orvex.Overlay2", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "com.orvex.Overlay2.Overlay", "OverlayId"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!id_reply)
            fail("OverlayId", error);
        g_autoptr(GVariant) id = nullptr;
        g_variant_get(id_reply, "(v)", &id);
        g_autofree char *get = g_strdup_printf(
            R"({"apiVersion":"1.0","method":"getBuffer","params":{"overlayId":%d}})",
            g_variant_get_int32(id));
        g_autofree char *submit = g_strdup_printf(
            R"({"apiVersion":"1.0","method":"submitBuffer","params":{"overlayId":%d,"buffer":)",
            g_variant_get_int32(id));
        load->get_requests.push_back(get);
        load->submit_templates.push_back(submit);
    }
    g_autoptr(GUnixFDList) fds = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_with_unix_fd_list_sync(
        load->bus, GRAPHICS_NAME, "/com/orvex/Graphics2", "com.orvex.Graphics2.Overlay",
        "GetCommandChannel", nullptr, G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &fds, nullptr, &error);
    if (!reply)
        fail("GetCommandChannel", error);
    int index = -1;
    g_variant_get(reply, "(h)", &index);
    load->channel = g_unix_fd_list_get(fds, index, &error);
    if (load->channel < 0)
        fail("GetCommandChannel", error);
}

void channel_load_close(channel_load *load)
{
    if (load->channel >= 0)
        close(load->channel);
    load->channel = -1;
    g_clear_object(&load->bus);
}

// One request and its reply, parsed the way the overlay library parses it.
json_t *exchange(int channel, const std::string &request)
{
    if (send(channel, request.c_str(), request.size() + 1, MSG_NOSIGNAL) < 0)
        fail("send", nullptr);
    char reply[512];
    ssize_t got = recv(channel, reply, sizeof reply, 0);
    if (got <= 0)
        fail("recv", nullptr);
    json_t *json = json_loadb(reply, strnlen(reply, (size_t)got), 0, nullptr);
    if (!json || json_object_get(json, "error"))
        fail("command channel error", nullptr);
    return json;
}

void channel_round_trips(const channel_load *load)
{
    for (size_t i = 0; i < load->get_requests.size(); i++) {
        g_autoptr(json_t) got = exchange(load->channel, load->get_requests[i]);
        json_int_t buffer =
            json_integer_value(json_object_get(json_object_get(got, "data"), "buffer"));
        g_autofree char *submit = g_strdup_printf("%s%" JSON_INTEGER_FORMAT "}}",
                                                  load->submit_templates[i].c_str(), buffer);
        g_autoptr(json_t) submitted = exchange(load->channel, submit);
    }
}

// The strip drawn as the render pass draws it: on a cleared surface of the overlay's size,
// with the state locked for the drawing.
void draw_alone(const std::vector<cairo_surface_t *> &surfaces)
{
    static const stream_orientation upright = {0, false};
    for (cairo_surface_t *surface : surfaces) {
        g_autoptr(cairo_t) cr = cairo_create(surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        compass_draw(config_transaction_begin(), &upright, cr);
        config_transaction_release();
        cairo_surface_flush(surface);
    }
}

// What the render pass does with a finished drawing when the service names another buffer
// than last time (it hands its buffers out in turn): map the new one, move the pixels in,
// unmap it at the next change. Shared memory of our own, buffers at page-aligned offsets.
struct fresh_mappings {
    int fd = -1;
    std::vector<size_t> offsets, lengths;
    int turn = 0;
};

void fresh_mappings_open(fresh_mappings *m)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t end = 0;
    for (const stream_size &s : STREAMS) {
        const size_t length = (size_t)overlay_width(s) * overlay_height(s) * 4;
        for (int b = 0; b < 3; b++) {
            m->offsets.push_back(end);
            m->lengths.push_back(length);
            end += (length + page - 1) / page * page;
        }
    }
    m->fd = memfd_create("latency-buffers", MFD_CLOEXEC);
    if (m->fd < 0 || ftruncate(m->fd, (off_t)end) != 0)
        fail("memfd", nullptr);
}

void copy_into_fresh_mappings(fresh_mappings *m, const std::vector<cairo_surface_t *> &surfaces)
{
    for (size_t i = 0; i < surfaces.size(); i++) {
        const size_t slot = i * 3 + (size_t)m->turn;
        void *mapping = mmap(nullptr, m->lengths[slot], PROT_READ | PROT_WRITE, MAP_SHARED, m->fd,
                             (off_t)m->offsets[slot]);
        if (mapping == MAP_FAILED)
            fail("mmap", nullptr);
        memcpy(mapping, cairo_image_surface_get_data(surfaces[i]), m->lengths[slot]);
        munmap(mapping, m->lengths[slot]);
    }
    m->turn = (m->turn + 1) % 3;
}

uint32_t submits_so_far(GDBusConnection *bus)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, SIM_NAME, "/org/vistabar/CameraSim", "org.vistabar.CameraSim1", "GetCounters",
        g_variant_new("(i)", -1), G_VARIANT_TYPE("(a{su})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    guint32 submits = 0;
    if (reply) {
        g_autoptr(GVariant) dict = g_variant_get_child_value(reply, 0);
        g_variant_lookup(dict, "submits", "u", &submits);
    }
    return submits;
}

void print_row(const char *name, const samples &s)
{
    printf("%-34s %10.1f %10.1f %10.1f %12.1f\n", name, s.percentile(50), s.percentile(99),
           s.worst(), s.percentile(50, true));
}

} // namespace

int main(int argc, char **argv)
{
    int commits = 3000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--commits") == 0 && i + 1 < argc)
            commits = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--commits N]\n", argv[0]);
            return 2;
        }
    }
    if (commits < 1)
        commits = 1;

    vbtest::TempDir dir;
    vbtest::PrivateBus bus;
    bus.start();
    std::vector<std::string> sim_argv{CAMERA_SIM_PATH, "--http", "off"};
    for (const stream_size &s : STREAMS) {
        sim_argv.push_back("--stream");
        sim_argv.push_back(std::to_string(s.id) + "=" + std::to_string(s.width) + "x" +
                           std::to_string(s.height));
    }
    vbtest::Process sim;
    sim.start(sim_argv, {}, "", dir.file("sim.err"));
    if (!vbtest::wait_for_bus_name(bus.address(), SIM_NAME, 10000)) {
        fprintf(stderr, "camera-sim did not start:\n%s",
                vbtest::read_file(dir.file("sim.err")).c_str());
        return 1;
    }

    // The service's own start-up, less the settings file, the API and PTZ tracking: north set
    // and four presets in view, so every drawing carries letters and names too.
    config_init();
    compass_config *record = config_transaction_begin();
    record->north = 0.0;
    record->north_valid = true;
    const char *const names[] = {"Dock", "Gate", "Yard", "Road"};
    for (int i = 0; i < 4; i++) {
        record->tags[i].name = strdup(names[i]);
        record->tags[i].pan = -60.0 + 40.0 * i;
        record->tags[i].in_use = true;
    }
    config_tag_rebuild_index(record);
    config_transaction_commit();
    render_init();
    config_on_update(redraw_on_change);

    channel_load load;
    channel_load_open(&load, bus.address());
    std::vector<cairo_surface_t *> surfaces;
    for (const stream_size &s : STREAMS)
        surfaces.push_back(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, overlay_width(s), overlay_height(s)));

    fresh_mappings mappings;
    fresh_mappings_open(&mappings);

    samples commit, draw, channel, copy;
    const uint32_t submits_before = submits_so_far(load.bus);
    for (int i = 0; i < commits; i++) {
        // Sweeps the head across the ruler, never the same pan twice in a row.
        const double pan = fmod(i * 0.73, 360.0) - 180.0;

        timed(&commit, [&] {
            record = config_transaction_begin();
            record->pan = pan;
            config_transaction_commit();
            while (g_main_context_iteration(nullptr, FALSE))
                ;
        });
        timed(&draw, [&] { draw_alone(surfaces); });
        timed(&channel, [&] { channel_round_trips(&load); });
        timed(&copy, [&] { copy_into_fresh_mappings(&mappings, surfaces); });

        // What the main loop would do between two polls.
        while (g_main_context_iteration(nullptr, FALSE))
            ;
    }
    const uint32_t submits = submits_so_far(load.bus) - submits_before;

    printf("%d commits, four streams (", commits);
    for (const stream_size &s : STREAMS)
        printf("%s%dx%d", s.id == 1 ? "" : ", ", s.width, s.height);
    printf("); submits per commit at the simulator: %.2f (4 from the service, 4 from the "
           "channel-alone load)\n\n",
           (double)submits / commits);
    double load_average[1] = {0.0};
    getloadavg(load_average, 1);
    printf("load average at the end: %.2f on %ld processors\n\n", load_average[0],
           sysconf(_SC_NPROCESSORS_ONLN));
    printf("%-34s %10s %10s %10s %12s\n", "microseconds", "median", "p99", "worst", "median CPU");
    print_row("commit to last submit", commit);
    print_row("drawing alone (4 strips)", draw);
    print_row("command channel alone (4 x 2)", channel);
    print_row("copy into fresh mappings (4)", copy);
    printf("\npoll interval / commit latency: %.1fx at the median, %.1fx at p99\n",
           POLL_INTERVAL_US / commit.percentile(50), POLL_INTERVAL_US / commit.percentile(99));
    printf("drawing + channel at the median: %.0f%% of the commit latency\n",
           100.0 * (draw.percentile(50) + channel.percentile(50)) / commit.percentile(50));

    for (cairo_surface_t *surface : surfaces)
        cairo_surface_destroy(surface);
    close(mappings.fd);
    channel_load_close(&load);
    config_on_update(nullptr);
    render_exit();
    config_exit();
    sim.stop();
    // Timings are for reading, not for judging here (the machine may be busy); a harness
    // that did not reach all four streams on every commit is broken, though.
    if (submits != 8u * (uint32_t)commits) {
        fprintf(stderr, "vistabar_e2e_latency: expected 8 submits per commit\n");
        return 1;
    }
    return 0;
}
