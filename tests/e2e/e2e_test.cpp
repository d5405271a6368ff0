// The service as an integrator meets it: what the streams show while the head moves and the
// API is used, what the settings file keeps across restarts, and how the service survives
// the graphics service going away.
#include "e2e_fixture.h"

#include "autoptr-jansson.h"

#include <math.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e
{
namespace
{

// Rows of a stream's overlay: the full-width strip's 96 rows scaled to the stream, rounded
// up to whole 16-row blocks of the overlay buffer.
int strip_rows(const stream_def &s)
{
    const int scaled = 96 * s.width / 1920;
    return (scaled + 15) / 16 * 16;
}

// Changed pixels within `half_width` strip units of strip position `x_unit` on the label line
// (where the letters and the preset names sit, above the ruler) of the full-width stream.
int label_pixels(const frame &shown, const frame &scene, double x_unit, double half_width = 0.3)
{
    const double unit = 96.0;
    const int top = shown.height - 96;
    return count_changed(shown, scene, (int)((x_unit - half_width) * unit),
                         top + (int)(0.15 * unit), (int)((x_unit + half_width) * unit),
                         top + (int)(0.5 * unit));
}

// Strip position of a bearing seen from `heading`, 190 degrees across 20 units.
double unit_of(double bearing, double heading)
{
    double d = fmod(bearing - heading + 540.0, 360.0) - 180.0;
    return 10.0 + d * 20.0 / 190.0;
}

std::string settings_value(const std::string &path, const char *group, const char *key)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr))
        return "<no file>";
    g_autofree char *value = g_key_file_get_value(file, group, key, nullptr);
    return value ? value : "<none>";
}

// Checks that every stream at least 800 wide shows the compass in its bottom strip and
// nowhere else, and that the narrower stream shows its scene untouched.
void expect_compass_on_wide_streams(const std::map<int, frame> &shown,
                                    const std::map<int, frame> &scene)
{
    for (const stream_def &s : STREAMS) {
        const frame &f = shown.at(s.id);
        ASSERT_EQ(f.width, s.width) << "stream " << s.id;
        ASSERT_EQ(f.height, s.height) << "stream " << s.id;
        const int changed = count_changed(f, scene.at(s.id), 0, 0, f.width, f.height);
        if (s.width < 800) {
            EXPECT_EQ(changed, 0) << "stream " << s.id << " is too narrow for the compass";
            continue;
        }
        // Ticks, needle and band alone cover far more than a hundredth of the strip.
        EXPECT_GT(changed, f.width * strip_rows(s) / 100) << "stream " << s.id;
        EXPECT_GE(first_changed_row(f, scene.at(s.id)), f.height - strip_rows(s))
            << "stream " << s.id << ": drawing above the strip";
    }
}

TEST_F(Service, CompassOnEveryStreamAtLeast800Wide)
{
    std::map<int, frame> shown;
    for (const stream_def &s : STREAMS)
        shown[s.id] = get_frame(s.id);
    expect_compass_on_wide_streams(shown, start_scene_);
    EXPECT_TRUE(shows_ticks_for(0.0));
}

// A main loop that never sleeps (a source that wakes the context on every iteration) costs a
// whole core while nothing happens. Counted by the kernel, with bounds far from both an idle
// process (no wake-up at all) and a spinning one (thousands a second, all of the wall time).
TEST_F(Service, IdleServiceSleeps)
{
    // The start-up's last request and redraw have settled by now.
    vbtest::run_main_context(300);
    process_usage before, after;
    ASSERT_TRUE(read_process_usage(service_.pid(), &before));
    const gint64 start = g_get_monotonic_time();
    g_usleep(3 * G_USEC_PER_SEC);
    ASSERT_TRUE(read_process_usage(service_.pid(), &after));
    const double seconds = (double)(g_get_monotonic_time() - start) / G_USEC_PER_SEC;

    const double switches = (double)(after.context_switches - before.context_switches) / seconds;
    const double cpu = (double)(after.cpu_ticks - before.cpu_ticks) / (double)sysconf(_SC_CLK_TCK);
    EXPECT_LT(switches, 50.0) << "context switches a second";
    EXPECT_LT(cpu, 0.1 * seconds) << "CPU seconds in " << seconds << " s";
    EXPECT_TRUE(service_running()) << service_errors();
}

TEST_F(Service, MovingTheHeadMovesTheTicks)
{
    ASSERT_TRUE(shows_ticks_for(0.0));
    // Half a tick spacing away, so no tick stays where it was.
    move_head(12.5, 0.0, 60.0);
    EXPECT_TRUE(vbtest::wait_until([&] { return shows_ticks_for(12.5); }, 5000));
    EXPECT_FALSE(shows_ticks_for(0.0));

    move_head(-97.5, 0.0, 60.0);
    EXPECT_TRUE(vbtest::wait_until([&] { return shows_ticks_for(262.5); }, 5000));
    EXPECT_TRUE(service_running()) << service_errors();
}

TEST_F(Service, SetNorthShowsTheLettersAndIsSaved)
{
    move_head(40.0, 0.0, 60.0);
    ASSERT_TRUE(vbtest::wait_until([&] { return shows_ticks_for(40.0); }, 5000));
    std::map<int, frame> scene = current_scene();
    // Without north (and without presets) nothing is drawn on the label line.
    frame before = get_frame(FULL_STREAM);
    EXPECT_EQ(label_pixels(before, scene[FULL_STREAM], 10.0, 9.7), 0);

    g_autoptr(json_t) answer = api_drawn("setNorth");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(json_object_size(json_object_get(answer, "data")), 0u);

    // North is now the current pan: "N" under the needle, "E" and "W" near the ends, "S" out
    // of sight.
    EXPECT_TRUE(shows_ticks_for(0.0));
    frame after = get_frame(FULL_STREAM);
    for (double letter : {0.0, 90.0, 270.0})
        EXPECT_GT(label_pixels(after, scene[FULL_STREAM], unit_of(letter, 0.0)), 0) << letter;
    EXPECT_EQ(label_pixels(after, scene[FULL_STREAM], 5.0, 4.0) +
                  label_pixels(after, scene[FULL_STREAM], 15.0, 4.0),
              0);

    const std::string settings = dir_.file("wayfinder.conf");
    EXPECT_DOUBLE_EQ(g_ascii_strtod(settings_value(settings, "general", "north").c_str(), nullptr),
                     40.0);
    EXPECT_EQ(settings_value(settings, "general", "north_valid"), "true");
}

TEST_F(Service, CompassStateFalseClearsEveryStream)
{
    json_decref(api_drawn("setCompassState", R"({"enabled":false})"));
    for (const stream_def &s : STREAMS) {
        frame f = get_frame(s.id);
        EXPECT_EQ(count_changed(f, start_scene_[s.id], 0, 0, f.width, f.height), 0)
            << "stream " << s.id;
    }
    g_autoptr(json_t) state = api_ok("getCompassState");
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(state, "data"), "enabled")));
    EXPECT_EQ(settings_value(dir_.file("wayfinder.conf"), "general", "compass_state"), "false");

    // The switch holds while the head moves, and no parameters toggle it back on.
    move_head(30.0, 0.0, 60.0);
    std::map<int, frame> scene;
    for (const stream_def &s : STREAMS)
        scene[s.id] = get_frame(s.id);
    json_decref(api_drawn("setCompassState"));
    std::map<int, frame> shown;
    for (const stream_def &s : STREAMS)
        shown[s.id] = get_frame(s.id);
    expect_compass_on_wide_streams(shown, scene);
    EXPECT_TRUE(shows_ticks_for(30.0));
}

// Landmarks over HTTP on the simulated camera: one added shows at its bearing with north set,
// survives a restart, and goes when removed. With the sun mark on, the service still sleeps
// between its redraws (one a minute).
TEST_F(Service, LandmarkShowsAndSurvivesARestart)
{
    json_decref(api_drawn("setNorth"));
    json_decref(api_drawn("setLocation", R"({"lat":47.0,"lon":8.0})"));
    std::map<int, frame> scene = current_scene();
    const double gate_x = unit_of(40.0, 0.0);
    ASSERT_EQ(label_pixels(get_frame(FULL_STREAM), scene[FULL_STREAM], gate_x), 0);

    g_autoptr(json_t) added = api_drawn("addLandmark", R"({"text":"Tower","lat":47.01,"lon":8.0})");
    g_autoptr(json_t) gate = api_drawn("addLandmark", R"({"text":"Gate","bearing":40})");
    ASSERT_NE(gate, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(gate, "data"), "id")), "mark2");
    EXPECT_GT(label_pixels(get_frame(FULL_STREAM), scene[FULL_STREAM], gate_x), 0);
    EXPECT_EQ(settings_value(dir_.file("wayfinder.conf"), "landmarks", "mark2"), "Gate;true;40;;;");

    json_decref(api_drawn("setOptions", R"({"sun":true,"offscreen":true})"));
    EXPECT_EQ(stop_service(), 0);
    start_service("vistabar-again");
    g_autoptr(json_t) listed = api_ok("listLandmarks");
    json_t *list = json_object_get(listed, "data");
    ASSERT_EQ(json_array_size(list), 2u);
    EXPECT_NEAR(json_real_value(json_object_get(json_array_get(list, 0), "distance")), 1112.0, 1.0);
    EXPECT_GT(label_pixels(get_frame(FULL_STREAM), scene[FULL_STREAM], gate_x), 0);

    vbtest::run_main_context(300);
    process_usage before, after;
    ASSERT_TRUE(read_process_usage(service_.pid(), &before));
    g_usleep(3 * G_USEC_PER_SEC);
    ASSERT_TRUE(read_process_usage(service_.pid(), &after));
    EXPECT_LT((double)(after.context_switches - before.context_switches) / 3.0, 50.0);

    json_decref(api_drawn("removeLandmark", R"({"id":"mark2"})"));
    EXPECT_EQ(label_pixels(get_frame(FULL_STREAM), scene[FULL_STREAM], gate_x), 0);
    EXPECT_TRUE(service_running()) << service_errors();
}

TEST_F(Service, HiddenTagStaysHiddenAcrossRestart)
{
    // The first preset of the head, "Home", is never a tag; these two are.
    ptz("StorePreset", g_variant_new("(s)", "Dock"));
    move_head(20.0, 0.0, 60.0);
    ptz("StorePreset", g_variant_new("(s)", "Gate"));
    std::string dock_id;
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            g_autoptr(json_t) tags = api_ok("listTags");
            json_t *list = json_object_get(tags, "data");
            if (json_array_size(list) != 2)
                return false;
            dock_id = json_string_value(json_object_get(json_array_get(list, 0), "id"));
            return true;
        },
        5000));
    ASSERT_TRUE(vbtest::wait_until([&] { return shows_ticks_for(20.0); }, 5000));
    std::map<int, frame> scene = current_scene();
    const double dock = unit_of(0.0, 20.0), gate = unit_of(20.0, 20.0);
    frame shown = get_frame(FULL_STREAM);
    ASSERT_GT(label_pixels(shown, scene[FULL_STREAM], dock), 0);
    ASSERT_GT(label_pixels(shown, scene[FULL_STREAM], gate), 0);

    std::string hide = R"({"tagList":[{"id":")" + dock_id + R"(","display":false}]})";
    json_decref(api_drawn("setTagState", hide.c_str()));
    shown = get_frame(FULL_STREAM);
    EXPECT_EQ(label_pixels(shown, scene[FULL_STREAM], dock), 0);
    EXPECT_GT(label_pixels(shown, scene[FULL_STREAM], gate), 0);

    int status = stop_service();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    start_service("vistabar-again");
    ASSERT_TRUE(vbtest::wait_until([&] { return shows_ticks_for(20.0); }, 5000));
    shown = get_frame(FULL_STREAM);
    EXPECT_EQ(label_pixels(shown, scene[FULL_STREAM], dock), 0);
    EXPECT_GT(label_pixels(shown, scene[FULL_STREAM], gate), 0);
    g_autoptr(json_t) tags = api_ok("listTags");
    json_t *first = json_array_get(json_object_get(tags, "data"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(first, "id")), dock_id.c_str());
    EXPECT_TRUE(json_is_false(json_object_get(first, "display")));
}

TEST_F(Service, SurvivesTheGraphicsServiceVanishingWhileMoving)
{
    // A long move keeps PTZ commits coming every 16 ms through the whole outage.
    ptz("MoveTo", g_variant_new("(ddd)", 170.0, 0.0, 30.0));
    ASSERT_TRUE(vbtest::wait_until([&] { return ptz_property("Moving") == 1.0; }, 5000));
    for (int round = 0; round < 2; round++) {
        control("Vanish");
        vbtest::run_main_context(150);
        json_decref(api_ok("setCompassState", R"({"enabled":false})"));
        json_decref(api_ok("setNorth"));
        json_decref(api_ok("setCompassState", R"({"enabled":true})"));
        g_autoptr(json_t) tags = api_ok("listTags");
        vbtest::run_main_context(150);
        ASSERT_TRUE(service_running()) << service_errors();
        control("Reappear");
        vbtest::run_main_context(200);
    }
    move_head(170.0, 0.0, 30.0);
    ASSERT_TRUE(service_running()) << service_errors();

    std::map<int, frame> scene = current_scene();
    std::map<int, frame> shown;
    for (const stream_def &s : STREAMS)
        shown[s.id] = get_frame(s.id);
    expect_compass_on_wide_streams(shown, scene);
}

TEST_F(Service, SigtermExitsZeroAndRemovesTheOverlays)
{
    control("ResetCounters");
    const int status = stop_service();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << service_errors();

    // Removals are counted only when the owner asks for them, not when it just disconnects.
    g_autoptr(GVariant) counters =
        sim_call("org.vistabar.CameraSim1", "GetCounters", g_variant_new("(i)", -1), "(a{su})");
    ASSERT_NE(counters, nullptr);
    g_autoptr(GVariant) dict = g_variant_get_child_value(counters, 0);
    guint32 removes = 0;
    EXPECT_TRUE(g_variant_lookup(dict, "removes", "u", &removes));
    EXPECT_EQ(removes, 3u) << "one overlay on each of the three wide streams";

    g_autoptr(GVariant) overlays =
        sim_call("org.vistabar.CameraSim1", "ListOverlays", nullptr, "(aa{sv})");
    ASSERT_NE(overlays, nullptr);
    g_autoptr(GVariant) list = g_variant_get_child_value(overlays, 0);
    EXPECT_EQ(g_variant_n_children(list), 0u);
    for (const stream_def &s : STREAMS) {
        frame f = get_frame(s.id);
        EXPECT_EQ(count_changed(f, start_scene_[s.id], 0, 0, f.width, f.height), 0)
            << "stream " << s.id;
    }
}

// Shutting down while the graphics service is away: the overlay cannot be taken down there,
// which is reported, and the service still stops in order.
TEST_F(Service, SigtermWhileTheGraphicsServiceIsGoneReportsAndExitsZero)
{
    control("Vanish");
    vbtest::run_main_context(300);
    const int status = stop_service();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << service_errors();
    EXPECT_NE(service_errors().find("render_exit: Failed to destroy overlay using qvoverlay: "
                                    "Overlay service is not available\n"),
              std::string::npos)
        << service_errors();
}

// Signals anyone on the bus can send: malformed ones are ignored, and a PtzAction(true) that
// nothing ends stops costing redraws once the head's own status says it stands.
TEST_F(Service, ForgedPtzActionsNeitherKillNorKeepRedrawing)
{
    auto emit = [&](GVariant *body) {
        g_dbus_connection_emit_signal(conn_, nullptr, "/forged", "com.orvex.PTZ.Coordinator",
                                      "PtzAction", body, nullptr);
    };
    emit(g_variant_new("(s)", "moving"));
    emit(g_variant_new("(bi)", TRUE, 1));
    emit(nullptr);
    emit(g_variant_new("(ib)", 1, TRUE));
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    auto submits = [&] {
        g_autoptr(GVariant) reply =
            sim_call("org.vistabar.CameraSim1", "GetCounters", g_variant_new("(i)", -1));
        g_autoptr(GVariant) counters = g_variant_get_child_value(reply, 0);
        guint32 value = 0;
        g_variant_lookup(counters, "submits", "u", &value);
        return value;
    };
    vbtest::run_main_context(500);
    const guint32 settled = submits();
    vbtest::run_main_context(500);
    EXPECT_EQ(submits(), settled);
    ASSERT_TRUE(service_running()) << service_errors();
    const std::string errors = service_errors();
    EXPECT_NE(errors.find("on_ptz_action: Ignoring a PtzAction signal of signature \"s\""),
              std::string::npos)
        << errors;
}

// Losing the system bus ends the service in order, with one line saying so and status 1.
TEST_F(Service, LosingTheSystemBusExitsWithStatusOne)
{
    bus_.stop();
    const int status = service_.wait(10000);
    ASSERT_NE(status, -1) << "still running";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << service_errors();
    EXPECT_EQ(WEXITSTATUS(status), 1) << service_errors();
    EXPECT_NE(service_errors().find("on_bus_action: Lost the system bus connection: "),
              std::string::npos)
        << service_errors();
}

// A batch of elements of `element` filling the largest body the server takes.
std::string full_batch(const std::string &element, size_t *count)
{
    std::string body = "[" + element;
    *count = 1;
    while (body.size() + 1 + element.size() + 1 <= 64 * 1024) {
        body += "," + element;
        ++*count;
    }
    return body + "]";
}

// AddressSanitizer keeps freed memory in quarantine and pads every block, so the same work
// leaves a few times more resident memory behind.
#if defined(VISTABAR_SANITIZED)
constexpr long RSS_GROWTH_BOUND_KIB = 96 * 1024;
#else
constexpr long RSS_GROWTH_BOUND_KIB = 16 * 1024;
#endif

// Peak resident memory of a process so far, in KiB.
long peak_rss_kib(pid_t pid)
{
    const std::string status = vbtest::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// Each commit asks for a redraw; those of one request come out as one, drawn when the loop is
// idle again, so a large batch cannot keep every other client waiting behind its redraws.
TEST_F(Service, BatchOfCommitsDrawsOnce)
{
    control("ResetCounters");
    json_decref(api_drawn("setNorth"));
    EXPECT_EQ(submits(), 3u) << "one submit per wide stream";

    size_t count = 0;
    const std::string body = full_batch(R"({"apiVersion":"1.0","method":"setNorth"})", &count);
    control("ResetCounters");
    long status = 0;
    std::string answer;
    ASSERT_TRUE(post_body(body, &status, &answer));
    EXPECT_EQ(status, 200);
    g_autoptr(json_t) reply = json_loads(answer.c_str(), 0, nullptr);
    ASSERT_EQ(json_array_size(reply), count);
    for (size_t i = 0; i < count; ++i)
        ASSERT_NE(json_object_get(json_array_get(reply, i), "data"), nullptr) << i;
    EXPECT_TRUE(vbtest::wait_until([&] { return submits() >= 3; }, 5000));
    vbtest::run_main_context(300);
    EXPECT_EQ(submits(), 3u) << count << " commits";
}

// A batch asking again and again for a long list: the answer stops growing at the framework's
// bound, the rest of the batch is refused element by element, and the service's memory stays
// near where it was.
TEST_F(Service, BatchOfLargeAnswersIsBounded)
{
    for (int i = 0; i < 64; ++i) {
        const std::string name = "Preset " + std::to_string(i) + " " + std::string(200, 'x');
        ptz("StorePreset", g_variant_new("(s)", name.c_str()));
    }
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            g_autoptr(json_t) tags = api_ok("listTags");
            return json_array_size(json_object_get(tags, "data")) == 64;
        },
        5000));

    size_t count = 0;
    const std::string body = full_batch(R"({"apiVersion":"1.0","method":"listTags"})", &count);
    const long peak_before = peak_rss_kib(service_.pid());
    long status = 0;
    std::string answer;
    ASSERT_TRUE(post_body(body, &status, &answer));
    EXPECT_EQ(status, 200);
    const long peak_after = peak_rss_kib(service_.pid());
    // Unbounded, this batch builds some 27 MB of answer and well over 100 MB of memory.
    EXPECT_LT(answer.size(), 2u * 1024 * 1024);
    EXPECT_LT(peak_after - peak_before, RSS_GROWTH_BOUND_KIB) << "KiB";

    g_autoptr(json_t) reply = json_loads(answer.c_str(), 0, nullptr);
    ASSERT_EQ(json_array_size(reply), count);
    EXPECT_EQ(json_array_size(json_object_get(json_array_get(reply, 0), "data")), 64u);
    json_t *last = json_object_get(json_array_get(reply, count - 1), "error");
    EXPECT_EQ(json_integer_value(json_object_get(last, "code")), 2006);
    EXPECT_TRUE(service_running()) << service_errors();
}

} // namespace
} // namespace e2e
