// What the running service costs the camera: the vistabar process alone, on camera-sim with
// its default five streams (four of them wide enough for the compass), north set and four
// presets on the strip, as the kernel counts it (/proc/<pid>/stat and status).
//
//   idle        nothing happens for --idle seconds: share of one core, wake-ups a second
//               (voluntary and involuntary context switches of all its threads);
//   sweep       the head runs back and forth between pan -90 and 90 for --sweep seconds, so
//               the 16 ms poll and a redraw of every stream run all the time: share of one
//               core, redraws a second (submits at the simulator divided by the overlays),
//               CPU time per redraw; of it, the share spent in the kernel and the context
//               switches where the kernel took the core away (sending to the simulator
//               wakes it, and on a busy machine it may run first);
//   floor       in this process, during the sweep: clearing the four overlay buffers and
//               moving them into shared buffers (byte-order swap where the stream asks for
//               it, a copy elsewhere), which is what no drawing code can go below;
//   memory      VmRSS and VmHWM after start-up and after the sweep.
//
// With --all-options the strip carries everything it can: the read-out, the intercardinal
// letters, the names beyond the ends, the sun mark (the camera's location set) and 32
// landmarks around the horizon, half of them by position with their distance; run it beside a
// run without to see what they cost.
//
// With --callgrind FILE the service runs under callgrind instead (no idle phase): counting
// starts after a warm-up and FILE is dumped when the sweep ends; scripts/callgrind-redraw
// reads it. The timings of such a run mean nothing. --cache-sim adds callgrind's cache
// model, sized like a small camera's: 32 kB first-level data cache, 512 kB last level.
//
// Then, in this process, the service's drawing path itself (state record, render glue,
// overlay library) on the same simulator, the head's sweep made by commits, one redraw each:
//
//   bytes       read and written per redraw in the overlay buffers, as the code that clears,
//               copies and converts them counts it: as it runs, and with the fast paths off
//               (compass_set_fast_paths: every stream drawn by cairo and moved whole), for
//               comparison. The drawing's own writes (ticks, band, glyphs) are not in it.
//               Before that, every strip of a short sweep is searched whole and compared with
//               the parts of its surface it reported; one that drew outside them fails the
//               run. With --all-options this part draws with every option on and the
//               landmarks too.
//
// --redraws N sets how many (default 600); --only-bytes skips the service; --no-compare
// skips the whole-buffer comparison; --max-written B fails the run when a redraw writes more
// than B bytes on average (a regression check). scripts/armhf-redraw-count runs the ARM build
// of this program under emulation with --only-bytes to count instructions per redraw.
//
//   vistabar_e2e_cpu [--idle S] [--sweep S] [--all-options] [--callgrind FILE [--cache-sim]]
//                    [--redraws N]
//   [--only-bytes]
//                    [--no-compare] [--max-written B]
#include "backend.h"
#include "draw/compass_draw.h"
#include "e2e_service.h"
#include "render/render.h"
#include "state/compass_persistent.h"
#include "state/config.h"

#include <gio/gio.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

const char *const SIM_NAME = "org.vistabar.CameraSim";
const char *const SIM_PATH = "/org/vistabar/CameraSim";
const char *const SIM_INTERFACE = "org.vistabar.CameraSim1";
const char *const PTZ_INTERFACE = "org.vistabar.CameraSim1.Ptz";
const double SWEEP_END = 90.0;
// The field of view the simulated head starts at (sim/ptz_head.cpp).
const double SIM_HEAD_FOV = 60.0;

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "vistabar_e2e_cpu: %s\n", what.c_str());
    exit(1);
}

double now_s()
{
    return (double)g_get_monotonic_time() / 1e6;
}

double thread_cpu_s()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

GVariant *call(GDBusConnection *bus, const char *interface, const char *method, GVariant *args,
               const char *reply_type = nullptr)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(bus, SIM_NAME, SIM_PATH, interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply)
        fail(std::string(method) + ": " + error->message);
    return reply;
}

double head(GDBusConnection *bus, const char *property)
{
    g_autoptr(GVariant) reply = call(bus, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", PTZ_INTERFACE, property), "(v)");
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(value) ? 1.0 : 0.0;
    return g_variant_get_double(value);
}

void move_to(GDBusConnection *bus, double pan)
{
    g_autoptr(GVariant) reply =
        call(bus, PTZ_INTERFACE, "MoveTo", g_variant_new("(ddd)", pan, 0.0, 60.0));
}

void move_and_wait(GDBusConnection *bus, double pan)
{
    move_to(bus, pan);
    const double give_up = now_s() + 15.0;
    while (head(bus, "Moving") != 0.0 || fabs(head(bus, "Pan") - pan) > 1e-9) {
        if (now_s() > give_up)
            fail("the head did not arrive");
        g_usleep(20000);
    }
}

// Submits at the simulator, and how many overlays the service keeps there.
void counters(GDBusConnection *bus, uint32_t *submits, uint32_t *overlays)
{
    g_autoptr(GVariant) reply =
        call(bus, SIM_INTERFACE, "GetCounters", g_variant_new("(i)", -1), "(a{su})");
    g_autoptr(GVariant) dict = g_variant_get_child_value(reply, 0);
    *submits = 0;
    g_variant_lookup(dict, "submits", "u", submits);
    g_autoptr(GVariant) list_reply = call(bus, SIM_INTERFACE, "ListOverlays", nullptr, "(aa{sv})");
    g_autoptr(GVariant) list = g_variant_get_child_value(list_reply, 0);
    *overlays = (uint32_t)g_variant_n_children(list);
}

e2e::process_usage usage_of(pid_t pid)
{
    e2e::process_usage usage;
    if (!e2e::read_process_usage(pid, &usage))
        fail("cannot read /proc of the service");
    return usage;
}

// The overlay buffers of the default streams: 1920x96 on the three full-width streams, the
// strip scaled to 1280x64 on the 1280-wide one; the one rotated by 180 degrees is the only
// one without byte-order swap.
struct floor_buffers {
    struct buffer {
        size_t length;
        bool swap;
        unsigned char *surface;
        void *shared;
    };
    std::vector<buffer> buffers;
    int fd = -1;
};

void floor_open(floor_buffers *f)
{
    const struct {
        int width, height;
        bool swap;
    } SIZES[] = {{1920, 96, true}, {1280, 64, true}, {1920, 96, true}, {1920, 96, false}};
    f->fd = memfd_create("floor-buffers", MFD_CLOEXEC);
    size_t end = 0;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    for (const auto &s : SIZES) {
        floor_buffers::buffer b;
        b.length = (size_t)s.width * s.height * 4;
        b.swap = s.swap;
        b.surface = static_cast<unsigned char *>(aligned_alloc(64, b.length));
        b.shared = reinterpret_cast<void *>(end); // offset for now
        f->buffers.push_back(b);
        end += (b.length + page - 1) / page * page;
    }
    if (f->fd < 0 || ftruncate(f->fd, (off_t)end) != 0)
        fail("memfd");
    for (floor_buffers::buffer &b : f->buffers) {
        void *mapping = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd,
                             (off_t) reinterpret_cast<uintptr_t>(b.shared));
        if (mapping == MAP_FAILED)
            fail("mmap");
        b.shared = mapping;
    }
}

void floor_round(floor_buffers *f)
{
    for (floor_buffers::buffer &b : f->buffers) {
        memset(b.surface, 0, b.length);
        if (b.swap)
            overlay_swap_bytes_for_argb32(b.surface, b.shared, (int)b.length);
        else
            memcpy(b.shared, b.surface, b.length);
    }
}

void floor_close(floor_buffers *f)
{
    for (floor_buffers::buffer &b : f->buffers) {
        munmap(b.shared, b.length);
        free(b.surface);
    }
    close(f->fd);
}

// The settings that switch every option on, with the location set and 32 landmarks every
// 11.25 degrees: the even ones by bearing, the odd ones by position at 300 m to 30 km.
std::string all_options()
{
    std::string text = "show_info=true\nshow_intercardinals=true\nshow_offscreen=true\n"
                       "show_sun=true\nlatitude=47.3769\nlongitude=8.5417\n\n[landmarks]\n";
    for (int i = 0; i < 32; i++) {
        const double bearing = i * 11.25;
        char line[160];
        if (i % 2 == 0) {
            snprintf(line, sizeof line, "mark%d=Mark %d;true;%.2f;;;\n", i + 1, i, bearing);
        } else {
            // Roughly that far along the bearing, on a flat map.
            const double metres = 300.0 * pow(100.0, i / 31.0);
            const double lat = 47.3769 + metres * cos(bearing * M_PI / 180.0) / 111195.0;
            const double lon = 8.5417 + metres * sin(bearing * M_PI / 180.0) /
                                            (111195.0 * cos(47.3769 * M_PI / 180.0));
            snprintf(line, sizeof line, "mark%d=Place %d;true;;%.6f;%.6f;\n", i + 1, i, lat, lon);
        }
        text += line;
    }
    return text;
}

// Runs `command` to completion; false when it could not run or failed.
bool run(const std::vector<std::string> &command)
{
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int status = 0;
    return g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                        nullptr, nullptr, &status, nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
}

struct traffic {
    double read = 0.0, written = 0.0; // bytes per redraw
    double submits = 0.0;             // per redraw
};

traffic total_traffic()
{
    const qvoverlay_buffer_traffic lib = qvoverlay_backend_traffic();
    traffic t;
    t.read = (double)lib.read;
    t.written = (double)lib.written;
    return t;
}

// `redraws` commits of a pan stepping back and forth between -90 and 90 (what the poll
// commits while the head sweeps), each drawn before the next.
traffic sweep_by_commits(GDBusConnection *bus, int redraws, double *pan, double *step)
{
    uint32_t submits_before = 0, submits_after = 0, overlays = 0;
    counters(bus, &submits_before, &overlays);
    const traffic before = total_traffic();
    for (int i = 0; i < redraws; i++) {
        if (fabs(*pan + *step) > SWEEP_END)
            *step = -*step;
        *pan += *step;
        compass_config *record = config_transaction_begin();
        record->pan = *pan;
        // As the poll commits it: the head moves.
        record->moving = true;
        config_transaction_commit();
        while (g_main_context_iteration(nullptr, FALSE))
            ;
    }
    counters(bus, &submits_after, &overlays);
    const traffic after = total_traffic();
    traffic t;
    t.read = (after.read - before.read) / redraws;
    t.written = (after.written - before.written) / redraws;
    t.submits = (double)(submits_after - submits_before) / redraws;
    return t;
}

void redraw_on_change(void)
{
    render_trigger_redraw();
}

// The service's start-up, less the settings file, the API and PTZ tracking, with the state
// the service had above: north set and the four presets.
void start_drawing_path(const vbtest::TempDir &dir, bool landmarks)
{
    config_init();
    if (landmarks) {
        const std::string path = dir.file("drawing-path.conf");
        vbtest::write_file(path, "[general]\ncompass_state=true\n" + all_options());
        g_setenv("VISTABAR_SETTINGS", path.c_str(), TRUE);
        compass_persistent_load();
    }
    compass_config *record = config_transaction_begin();
    record->north = 0.0;
    record->north_valid = true;
    record->pan = -SWEEP_END;
    // The simulated head's field of view, which the service's poll would give the record: a
    // strip shows its band.
    record->fov = SIM_HEAD_FOV;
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
    while (g_main_context_iteration(nullptr, FALSE))
        ;
}

void stop_drawing_path(void)
{
    config_on_update(nullptr);
    render_exit();
    config_exit();
}

// The service as its own process: idle, sweeping, memory; prints the first table.
void measure_service(GDBusConnection *conn, const vbtest::TempDir &dir, double idle_s,
                     double sweep_s, const std::string &callgrind_out, bool cache_sim,
                     bool landmarks)
{
    const bool profiling = !callgrind_out.empty();
    std::string problem;
    // Four presets besides the head's own "Home" (which never shows) and north known, so the
    // strip carries names and letters as on a camera in use.
    const struct {
        const char *name;
        double pan;
    } PRESETS[] = {{"Dock", -60.0}, {"Gate", -20.0}, {"Yard", 20.0}, {"Road", 60.0}};
    for (const auto &p : PRESETS) {
        move_and_wait(conn, p.pan);
        g_autoptr(GVariant) stored =
            call(conn, PTZ_INTERFACE, "StorePreset", g_variant_new("(s)", p.name));
    }
    move_and_wait(conn, -SWEEP_END);
    vbtest::write_file(dir.file("wayfinder.conf"),
                       "[general]\ncompass_state=true\nnorth=0\nnorth_valid=true\n" +
                           (landmarks ? all_options() : std::string()));

    std::map<std::string, std::string> env{{"VISTABAR_SETTINGS", dir.file("wayfinder.conf")}};
    std::vector<std::string> wrapper;
    if (profiling) {
        // Clearing and copying go through vector loops rather than `rep stosb`/`rep movsb`,
        // which callgrind would count once per byte.
        env["GLIBC_TUNABLES"] = "glibc.cpu.x86_rep_stosb_threshold=0xffffffffffffffff:"
                                "glibc.cpu.x86_rep_movsb_threshold=0xffffffffffffffff";
        g_autofree char *valgrind = g_find_program_in_path("valgrind");
        if (!valgrind)
            fail("valgrind is not installed");
        wrapper = {valgrind,
                   "--tool=callgrind",
                   "--callgrind-out-file=" + callgrind_out,
                   "--compress-strings=no",
                   "--compress-pos=no",
                   "--dump-instr=no"};
        if (cache_sim) {
            wrapper.insert(wrapper.end(), {"--cache-sim=yes", "--D1=32768,4,64", "--I1=32768,4,64",
                                           "--LL=524288,8,64"});
        }
    }
    vbtest::Process service;
    uint16_t port = 0;
    if (!e2e::start_vistabar(&service, dir, "vistabar", env, &port, &problem, wrapper,
                             profiling ? 120000 : 15000))
        fail(problem);
    const pid_t pid = service.pid();
    g_usleep(profiling ? 3000000 : 1000000);
    const e2e::process_usage started = usage_of(pid);

    // Idle.
    e2e::process_usage before = usage_of(pid);
    double t0 = now_s();
    g_usleep((gulong)(idle_s * 1e6));
    e2e::process_usage after = usage_of(pid);
    const double idle_wall = now_s() - t0;
    const long ticks_per_s = sysconf(_SC_CLK_TCK);
    const double idle_cpu =
        idle_s > 0 ? (double)(after.cpu_ticks - before.cpu_ticks) / ticks_per_s / idle_wall : 0;
    const double idle_wakeups =
        idle_s > 0 ? (double)(after.context_switches - before.context_switches) / idle_wall : 0;

    // Sweep: a new target well before the head arrives, so it never stops. Under callgrind a
    // warm-up first, so the glyphs of every label are cached before counting starts.
    floor_buffers floor;
    floor_open(&floor);
    double target = SWEEP_END;
    move_to(conn, target);
    if (profiling) {
        g_usleep(2000000);
        if (!run({"callgrind_control", "--zero", std::to_string(pid)}))
            fail("callgrind_control --zero failed");
    }
    uint32_t submits_before = 0, submits_after = 0, overlays = 0;
    counters(conn, &submits_before, &overlays);
    before = usage_of(pid);
    t0 = now_s();
    double floor_cpu = 0.0;
    int floor_rounds = 0;
    for (int step = 0; now_s() - t0 < sweep_s; step++) {
        // One floor round per poll interval, timed by this thread's CPU clock.
        const double cpu = thread_cpu_s();
        floor_round(&floor);
        floor_cpu += thread_cpu_s() - cpu;
        floor_rounds++;
        if (step % 4 == 0 && fabs(head(conn, "Pan") - target) < 20.0) {
            target = -target;
            move_to(conn, target);
        }
        g_usleep(16000);
    }
    after = usage_of(pid);
    const double sweep_wall = now_s() - t0;
    if (profiling && !run({"callgrind_control", "--dump", std::to_string(pid)}))
        fail("callgrind_control --dump failed");
    counters(conn, &submits_after, &overlays);
    floor_close(&floor);

    const double sweep_cpu_s = (double)(after.cpu_ticks - before.cpu_ticks) / ticks_per_s;
    const double redraws =
        overlays ? (double)(submits_after - submits_before) / (double)overlays : 0.0;
    const double per_redraw_ms = redraws > 0 ? 1e3 * sweep_cpu_s / redraws : NAN;
    const double floor_ms = floor_rounds ? 1e3 * floor_cpu / floor_rounds : NAN;

    double load[1] = {0.0};
    getloadavg(load, 1);
    printf("vistabar on camera-sim, default streams%s: %u overlays drawn; load average %.2f on "
           "%ld processors\n\n",
           landmarks ? ", all options on and 32 landmarks" : "", overlays, load[0],
           sysconf(_SC_NPROCESSORS_ONLN));
    printf("%-28s %10s %12s %11s %16s\n", "", "% of a core", "wake-ups/s", "redraws/s",
           "CPU per redraw");
    if (idle_s > 0)
        printf("%-28s %10.2f %12.1f\n", "idle", 100.0 * idle_cpu, idle_wakeups);
    printf("%-28s %10.2f %12.1f %11.1f %13.3f ms\n", "head sweeping",
           100.0 * sweep_cpu_s / sweep_wall,
           (double)(after.context_switches - before.context_switches) / sweep_wall,
           redraws / sweep_wall, per_redraw_ms);
    const double kernel_s = (double)(after.kernel_ticks - before.kernel_ticks) / ticks_per_s;
    printf("%-28s %10.2f %12.1f %11s %13.3f ms\n", "  of it: kernel, preempted",
           100.0 * kernel_s / sweep_wall,
           (double)(after.preemptions - before.preemptions) / sweep_wall, "",
           redraws > 0 ? 1e3 * kernel_s / redraws : NAN);
    printf("%-28s %10s %12s %11s %13.3f ms\n", "floor: clear + copy, 4 buffers", "", "", "",
           floor_ms);
    printf("redraw / floor: %.1fx\n\n", per_redraw_ms / floor_ms);
    printf("%-28s %10s %12s\n", "memory", "VmRSS kB", "VmHWM kB");
    printf("%-28s %10llu %12llu\n", "after start-up", (unsigned long long)started.rss_kb,
           (unsigned long long)started.hwm_kb);
    printf("%-28s %10llu %12llu\n", "after the sweep", (unsigned long long)after.rss_kb,
           (unsigned long long)after.hwm_kb);
    if (profiling)
        printf("\nredraws counted by callgrind: %.0f\n", redraws);
    fflush(stdout);

    service.stop(profiling ? 60000 : 5000);
    if (redraws < 1.0)
        fail("no redraws while the head moved");
}

} // namespace

int main(int argc, char **argv)
{
    double idle_s = 10.0, sweep_s = 20.0;
    std::string callgrind_out;
    int redraws_in_process = 600;
    bool only_bytes = false;
    bool compare = true;
    double max_written = 0.0;
    bool landmarks = false;
    bool cache_sim = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--idle") == 0 && i + 1 < argc)
            idle_s = atof(argv[++i]);
        else if (strcmp(argv[i], "--sweep") == 0 && i + 1 < argc)
            sweep_s = atof(argv[++i]);
        else if (strcmp(argv[i], "--callgrind") == 0 && i + 1 < argc)
            callgrind_out = argv[++i];
        else if (strcmp(argv[i], "--redraws") == 0 && i + 1 < argc)
            redraws_in_process = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--only-bytes") == 0)
            only_bytes = true;
        else if (strcmp(argv[i], "--no-compare") == 0)
            compare = false;
        else if (strcmp(argv[i], "--max-written") == 0 && i + 1 < argc)
            max_written = atof(argv[++i]);
        else if (strcmp(argv[i], "--all-options") == 0)
            landmarks = true;
        else if (strcmp(argv[i], "--cache-sim") == 0)
            cache_sim = true;
        else {
            fprintf(
                stderr,
                "usage: %s [--idle S] [--sweep S] [--all-options] [--callgrind FILE [--cache-sim]] "
                "[--redraws N] [--only-bytes] [--no-compare] [--max-written B]\n",
                argv[0]);
            return 2;
        }
    }
    const bool profiling = !callgrind_out.empty();
    if (profiling)
        idle_s = 0.0;

    vbtest::TempDir dir;
    vbtest::PrivateBus bus;
    bus.start();
    vbtest::Process sim;
    std::string problem;
    if (!e2e::start_sim(&sim, dir, {}, &problem))
        fail(problem);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) conn = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn)
        fail(std::string("bus: ") + error->message);
    // The strip carries the presets stored below and no others.
    if (!vbtest::keep_only_first_preset(conn))
        fail("the simulated head did not give up its presets");

    if (!only_bytes)
        measure_service(conn, dir, idle_s, sweep_s, callgrind_out, cache_sim, landmarks);

    // The drawing path in this process, at the pan where the service left off.
    start_drawing_path(dir, landmarks);
    double pan = -SWEEP_END, step = 1.0;
    sweep_by_commits(conn, 10, &pan, &step);
    // Every strip of a short sweep searched whole and compared with the parts it reported.
    const int CHECKED = 30;
    render_check_strips(1);
    sweep_by_commits(conn, CHECKED, &pan, &step);
    const uint64_t outside = render_check_strips(64);
    traffic whole;
    if (compare) {
        compass_set_fast_paths(false);
        sweep_by_commits(conn, 4, &pan, &step);
        whole = sweep_by_commits(conn, redraws_in_process, &pan, &step);
        compass_set_fast_paths(true);
        sweep_by_commits(conn, 4, &pan, &step);
    }
    const uint64_t taped_before = render_tape_strips();
    const uint64_t again_before = render_tape_strips_again();
    const traffic tiles = sweep_by_commits(conn, redraws_in_process, &pan, &step);
    const uint64_t taped = render_tape_strips() - taped_before;
    const uint64_t again = render_tape_strips_again() - again_before;
    const size_t tape_bytes = render_tape_memory();
    stop_drawing_path();
    sim.stop();

    printf("\n%-28s %10s %12s %12s\n", "bytes per redraw, in kB", "read", "written", "submits");
    if (compare)
        printf("%-28s %10.0f %12.0f %12.2f\n", "fast paths off", whole.read / 1e3,
               whole.written / 1e3, whole.submits);
    printf("%-28s %10.0f %12.0f %12.2f\n", "as it runs", tiles.read / 1e3, tiles.written / 1e3,
           tiles.submits);
    if (compare)
        printf("read + written: %.2fx of before\n",
               (tiles.read + tiles.written) / (whole.read + whole.written));
    printf("strips drawn from tapes: %.2f per redraw, %.2f of them twice; the tapes keep %zu kB\n",
           (double)taped / redraws_in_process, (double)again / redraws_in_process,
           tape_bytes / 1000);
    printf("strips checked against the parts they reported: %d, %s\n", CHECKED,
           outside == 0 ? "all inside" : "one drew outside");
    fflush(stdout);
    if (outside != 0) {
        fprintf(stderr, "vistabar_e2e_cpu: a drawing drew outside the parts it declared\n");
        return 1;
    }
    if (tiles.submits < 1.0)
        fail("no submits while drawing in this process");
    if (max_written > 0.0 && tiles.written > max_written) {
        fprintf(stderr, "vistabar_e2e_cpu: %.0f bytes written per redraw, more than %.0f\n",
                tiles.written, max_written);
        return 1;
    }
    return 0;
}
