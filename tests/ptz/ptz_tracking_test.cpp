// PTZ tracking against a private system bus and the simulated head. The tracking runs in this
// process on the default main context; the head runs in a child (ptz-head-host). Paths that end
// the process run PTZ tracking in a child of their own (ptz-tracker).
#include "state/config.h"
#include "ptz/ptz.h"
#include "testsupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace
{

constexpr const char *HEAD_NAME = "org.vistabar.CameraSim";
constexpr const char *HEAD_PATH = "/org/vistabar/CameraSim";
constexpr const char *CONTROL = "org.vistabar.CameraSim1.Ptz";

int commits = 0;

void count_commit(void)
{
    commits++;
}

struct snapshot {
    double pan, tilt, fov;
    std::vector<std::string> tags; // "name@pan"
};

snapshot read_record()
{
    snapshot s;
    compass_config *record = config_transaction_begin();
    s.pan = record->pan;
    s.tilt = record->tilt;
    s.fov = record->fov;
    for (const compass_tag &tag : record->tags)
        if (tag.in_use)
            s.tags.push_back(std::string(tag.name) + "@" + std::to_string(int(lround(tag.pan))));
    config_transaction_release();
    return s;
}

bool record_moving()
{
    compass_config *record = config_transaction_begin();
    const bool moving = record->moving;
    config_transaction_release();
    return moving;
}

class PtzTracking : public testing::Test
{
  protected:
    void SetUp() override
    {
        bus_.start();
        head_.start(head_command());
        ASSERT_TRUE(vbtest::wait_for_bus_name(bus_.address(), HEAD_NAME, 10000));
        control_ = vbtest::connect_bus(bus_.address());
        ASSERT_NE(control_, nullptr);
        // The tests store the presets they track themselves.
        ASSERT_TRUE(vbtest::keep_only_first_preset(control_));
        config_init();
        commits = 0;
        config_on_update(count_commit);
    }

    // The program that carries the head: the head alone, or the whole simulator.
    virtual std::vector<std::string> head_command() const { return {PTZ_HEAD_HOST_PATH}; }

    void TearDown() override
    {
        config_on_update(nullptr);
        ptz_exit();
        config_exit();
        g_clear_object(&control_);
        head_.stop();
        bus_.stop();
    }

    void call(const char *method, GVariant *parameters)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_sync(control_, HEAD_NAME, HEAD_PATH, CONTROL, method, parameters,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        ASSERT_NE(reply, nullptr) << method << ": " << error->message;
    }

    GVariant *head_property(const char *name)
    {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            control_, HEAD_NAME, HEAD_PATH, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", CONTROL, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (!reply)
            return nullptr;
        GVariant *value;
        g_variant_get(reply, "(v)", &value);
        return value;
    }

    bool head_moving()
    {
        g_autoptr(GVariant) v = head_property("Moving");
        return v && g_variant_get_boolean(v);
    }

    guint32 head_counter(const char *name)
    {
        g_autoptr(GVariant) v = head_property(name);
        return v ? g_variant_get_uint32(v) : 0;
    }

    // Moves the head and waits, without iterating this process's loop, until it has settled.
    void move_head_and_wait(double pan, double tilt, double fov)
    {
        call("MoveTo", g_variant_new("(ddd)", pan, tilt, fov));
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (head_moving() && g_get_monotonic_time() < deadline)
            g_usleep(10000);
    }

    // Sends the signals as one burst and returns once the bus has delivered all of them (to
    // the sender's own subscription, so also to every other matching peer), without
    // iterating the default main context.
    void send_burst(const std::vector<std::pair<const char *, GVariant *>> &signals)
    {
        g_autoptr(GMainContext) context = g_main_context_new();
        g_main_context_push_thread_default(context);
        int seen = 0;
        auto on_signal = [](GDBusConnection *, const char *, const char *, const char *,
                            const char *, GVariant *,
                            gpointer data) { ++*static_cast<int *>(data); };
        guint a = g_dbus_connection_signal_subscribe(
            control_, nullptr, "com.orvex.Ptz1", "PresetConfigurationChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &seen, nullptr);
        guint b = g_dbus_connection_signal_subscribe(
            control_, nullptr, "com.orvex.PTZ.Coordinator", "PtzAction", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &seen, nullptr);
        // The subscriptions' match rules are in place once a round trip has passed.
        g_autoptr(GVariant) ping = g_dbus_connection_call_sync(
            control_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        for (const auto &[member, body] : signals) {
            const char *interface =
                g_str_equal(member, "PtzAction") ? "com.orvex.PTZ.Coordinator" : "com.orvex.Ptz1";
            g_dbus_connection_emit_signal(control_, nullptr, "/test", interface, member, body,
                                          nullptr);
        }
        g_dbus_connection_flush_sync(control_, nullptr, nullptr);
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (seen < int(signals.size()) && g_get_monotonic_time() < deadline)
            g_main_context_iteration(context, TRUE);
        g_dbus_connection_signal_unsubscribe(control_, a);
        g_dbus_connection_signal_unsubscribe(control_, b);
        g_main_context_pop_thread_default(context);
        ASSERT_EQ(seen, int(signals.size()));
        g_usleep(50000); // the other peers' copies left the bus at the same moment
    }

    // Moves the head and checks that the record follows it live and stops polling after.
    void expect_record_follows_head();

    static std::pair<const char *, GVariant *> action(bool moving)
    {
        return {"PtzAction", g_variant_new("(ib)", 1, moving)};
    }
    static std::pair<const char *, GVariant *> preset_change()
    {
        return {"PresetConfigurationChanged", nullptr};
    }

    vbtest::PrivateBus bus_;
    vbtest::Process head_;
    GDBusConnection *control_ = nullptr;
};

TEST_F(PtzTracking, StartupReadsPresetsAndPosition)
{
    move_head_and_wait(30, -5, 45);
    call("StorePreset", g_variant_new("(s)", "Gate"));
    move_head_and_wait(-40, 0, 50);

    ptz_init(g_main_context_default());

    snapshot s = read_record();
    EXPECT_DOUBLE_EQ(s.pan, -40);
    EXPECT_DOUBLE_EQ(s.tilt, 0);
    EXPECT_DOUBLE_EQ(s.fov, 50);
    // The head's own Home preset comes first and is no tag.
    EXPECT_EQ(s.tags, std::vector<std::string>{"Gate@30"});
    EXPECT_EQ(commits, 2); // one preset, one status synchronisation
}

void PtzTracking::expect_record_follows_head()
{
    call("MoveTo", g_variant_new("(ddd)", 45.0, 10.0, 40.0));

    std::vector<double> seen;
    bool seen_moving = false;
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            double pan = read_record().pan;
            if (seen.empty() || seen.back() != pan)
                seen.push_back(pan);
            seen_moving = seen_moving || record_moving();
            return pan == 45.0 && !head_moving() && !record_moving();
        },
        10000));
    // The pan was read live on the way, not only at the end, and the record said it moved.
    EXPECT_GE(seen.size(), 5u);
    EXPECT_TRUE(seen_moving);
    snapshot s = read_record();
    EXPECT_DOUBLE_EQ(s.tilt, 10);
    EXPECT_DOUBLE_EQ(s.fov, 40);

    // Standing still: no more polling.
    vbtest::run_main_context(100);
    int after_stop = commits;
    vbtest::run_main_context(200);
    EXPECT_EQ(commits, after_stop);
}

TEST_F(PtzTracking, RecordFollowsMovingHead)
{
    ptz_init(g_main_context_default());
    expect_record_follows_head();
}

#ifdef CAMERA_SIM_PATH
class PtzInCameraSim : public PtzTracking
{
  protected:
    // No preview page: its fixed port may be taken by a test running alongside.
    std::vector<std::string> head_command() const override
    {
        return {CAMERA_SIM_PATH, "--http", "off"};
    }
};

TEST_F(PtzInCameraSim, RecordFollowsMovingHead)
{
    ptz_init(g_main_context_default());
    expect_record_follows_head();
}
#endif

TEST_F(PtzTracking, ActionTrueStartsAndFalseStopsPolling)
{
    ptz_init(g_main_context_default());
    commits = 0;

    // Both arrive before the loop runs: movement is over before the first tick, and its end
    // reads the status once.
    send_burst({action(true), action(false)});
    vbtest::run_main_context(200);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(head_counter("StatusQueries"), 2u); // start-up and the end of the movement

    call("MoveTo", g_variant_new("(ddd)", 60.0, 0.0, 60.0));
    ASSERT_TRUE(vbtest::wait_until([] { return commits >= 4; }, 2000));
    send_burst({action(false)});
    vbtest::run_main_context(50);
    int stopped = commits;
    vbtest::run_main_context(200);
    EXPECT_EQ(commits, stopped);
}

// The end of a movement reads where the head stopped, even when no poll ran on the way.
TEST_F(PtzTracking, MovementEndReadsFinalPosition)
{
    ptz_init(g_main_context_default());
    move_head_and_wait(30, -5, 45); // both signals wait unread in the bus queue
    vbtest::run_main_context(100);
    snapshot s = read_record();
    EXPECT_DOUBLE_EQ(s.pan, 30);
    EXPECT_DOUBLE_EQ(s.tilt, -5);
    EXPECT_DOUBLE_EQ(s.fov, 45);
    EXPECT_FALSE(record_moving());
}

// A PtzAction(true) that nothing ends, with the head standing, polls only until the head's
// own status has said it stands.
TEST_F(PtzTracking, ActionTrueWithHeadStandingStopsPolling)
{
    ptz_init(g_main_context_default());
    commits = 0;
    send_burst({action(true)});
    vbtest::run_main_context(300);
    int polled = commits;
    EXPECT_GE(polled, 1);
    EXPECT_LE(polled, 5);
    vbtest::run_main_context(300);
    EXPECT_EQ(commits, polled);

    // A real movement afterwards is followed as usual.
    expect_record_follows_head();
}

// Signals of another shape are ignored with one warning for the burst; tracking goes on.
TEST_F(PtzTracking, MalformedPtzActionIsIgnored)
{
    ptz_init(g_main_context_default());
    commits = 0;
    testing::internal::CaptureStderr();
    send_burst({{"PtzAction", g_variant_new("(s)", "moving")},
                {"PtzAction", g_variant_new("(bi)", TRUE, 1)},
                {"PtzAction", nullptr}});
    vbtest::run_main_context(100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(commits, 0);
    EXPECT_EQ(head_counter("StatusQueries"), 1u);
    EXPECT_EQ(err.rfind("on_ptz_action: Ignoring a PtzAction signal of signature \"s\" from :", 0),
              0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    expect_record_follows_head();
}

// A status read that fails while the head moves is skipped; the movement is followed to
// its end.
TEST_F(PtzTracking, StatusFailureWhileMovingIsSkipped)
{
    ptz_init(g_main_context_default());
    call("FailNextQuery", g_variant_new("(ss)", "status", "head busy"));
    testing::internal::CaptureStderr();
    expect_record_follows_head();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sync_ptz_status: Failed to get PTZ status, skipping this read: head busy\n");
}

// A head with no presets left answers an empty list: the tags empty out, with no complaint.
TEST_F(PtzTracking, LastPresetsRemovedEmptyTheTable)
{
    call("StorePreset", g_variant_new("(s)", "Gate"));
    ptz_init(g_main_context_default());
    ASSERT_EQ(read_record().tags, std::vector<std::string>{"Gate@0"});
    testing::internal::CaptureStderr();
    call("RemovePreset", g_variant_new("(s)", "Home"));
    guint32 queries = head_counter("PresetQueries");
    call("RemovePreset", g_variant_new("(s)", "Gate"));
    ASSERT_TRUE(vbtest::wait_until([&] { return head_counter("PresetQueries") > queries; }, 5000));
    vbtest::run_main_context(100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(read_record().tags.empty());
}

// A preset reload that fails keeps the tags; the next movement end loads them.
TEST_F(PtzTracking, PresetFailureOnChangeKeepsTheTable)
{
    call("StorePreset", g_variant_new("(s)", "Gate"));
    ptz_init(g_main_context_default());
    call("FailNextQuery", g_variant_new("(ss)", "presets", "preset store locked"));
    guint32 queries = head_counter("PresetQueries");
    testing::internal::CaptureStderr();
    call("StorePreset", g_variant_new("(s)", "Mast"));
    ASSERT_TRUE(
        vbtest::wait_until([&] { return head_counter("PresetQueries") == queries + 1; }, 5000));
    vbtest::run_main_context(100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sync_preset_table: Failed to get PTZ preset strings, keeping the tags: "
                   "preset store locked\n");
    EXPECT_EQ(read_record().tags, std::vector<std::string>{"Gate@0"});

    move_head_and_wait(10, 0, 60);
    vbtest::run_main_context(100);
    EXPECT_EQ(read_record().tags, (std::vector<std::string>{"Gate@0", "Mast@0"}));
}

TEST_F(PtzTracking, PresetChangeWhileMovingReloadsOnce)
{
    ptz_init(g_main_context_default());
    call("MoveTo", g_variant_new("(ddd)", 90.0, 0.0, 60.0));
    ASSERT_TRUE(vbtest::wait_until([] { return read_record().pan > 10; }, 5000));
    guint32 reloads = head_counter("PresetQueries");

    call("StorePreset", g_variant_new("(s)", "Mast"));
    ASSERT_TRUE(vbtest::wait_until([] { return read_record().tags.size() == 1; }, 5000));
    EXPECT_EQ(read_record().tags[0].rfind("Mast@", 0), 0u);

    // Polling goes on to the end of the move.
    ASSERT_TRUE(vbtest::wait_until([&] { return read_record().pan == 90.0; }, 5000));
    EXPECT_EQ(head_counter("PresetQueries"), reloads + 1);
}

TEST_F(PtzTracking, BurstOfSignalsIsHandledInOneWakeUp)
{
    ptz_init(g_main_context_default());
    commits = 0;
    guint32 reloads = head_counter("PresetQueries");

    std::vector<std::pair<const char *, GVariant *>> burst;
    for (int i = 0; i < 10; ++i) {
        burst.push_back(preset_change());
        burst.push_back(action(i % 2 == 0));
    }
    send_burst(burst); // ends with PtzAction false

    // One wake-up of the loop handles everything that has arrived: sd-bus may hold messages it
    // has already read, and nothing would wake the loop for them.
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(head_counter("PresetQueries"), reloads + 10);
    int handled = commits;
    EXPECT_GE(handled, 10);
    // The last word was "stopped": nothing polls afterwards.
    vbtest::run_main_context(200);
    EXPECT_EQ(commits, handled);
}

TEST_F(PtzTracking, UnparseablePresetIsSkipped)
{
    call("StorePreset", g_variant_new("(s)", "=x"));
    call("StorePreset", g_variant_new("(s)", "Gate"));
    testing::internal::CaptureStderr();
    ptz_init(g_main_context_default());
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_record().tags, std::vector<std::string>{"Gate@0"});
    // The head numbers new presets on after those the fixture removed.
    EXPECT_TRUE(std::regex_search(
        err,
        std::regex("parse_preset_string: Choked on PTZ preset string: presetposno[0-9]+==x:pan=")))
        << err;
}

// Paths that end the process, each in a child running PTZ tracking alone.
class PtzFatal : public PtzTracking
{
  protected:
    // Starts the tracker and waits until it has finished its start-up.
    void start_tracker(const std::map<std::string, std::string> &env = {})
    {
        tracker_.start({PTZ_TRACKER_PATH}, env, dir_.file("out"), dir_.file("err"));
    }
    bool tracker_ready()
    {
        return vbtest::wait_until(
            [&] {
                return vbtest::read_file(dir_.file("out")).find("ready\n") != std::string::npos;
            },
            10000);
    }
    // The raw wait status of the tracker and its standard error.
    std::string tracker_end(int *status)
    {
        *status = tracker_.wait(10000);
        return vbtest::read_file(dir_.file("err"));
    }

    vbtest::TempDir dir_;
    vbtest::Process tracker_;
};

void expect_aborted(int status)
{
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
}

TEST_F(PtzFatal, StatusFailureAtStart)
{
    call("FailNextQuery", g_variant_new("(ss)", "status", "head unplugged"));
    start_tracker();
    int status;
    std::string err = tracker_end(&status);
    expect_aborted(status);
    EXPECT_EQ(err, "sync_ptz_status: Failed to get PTZ status: head unplugged\n");
}

TEST_F(PtzFatal, PresetFailureAtStart)
{
    call("FailNextQuery", g_variant_new("(ss)", "presets", "preset store locked"));
    start_tracker();
    int status;
    std::string err = tracker_end(&status);
    expect_aborted(status);
    EXPECT_EQ(err, "sync_preset_table: Failed to get PTZ preset strings: preset store locked\n");
}

// Losing the bus ends the tracker through its main loop, with status 1 and one line.
TEST_F(PtzFatal, LosingTheBusEndsWithStatusOne)
{
    start_tracker();
    ASSERT_TRUE(tracker_ready());
    bus_.stop();
    int status;
    std::string err = tracker_end(&status);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(err.rfind("on_bus_action: Lost the system bus connection: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(PtzFatal, NoPtzLibrary)
{
    start_tracker({{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")}});
    int status;
    std::string err = tracker_end(&status);
    expect_aborted(status);
    EXPECT_EQ(err, "ptz_init: Failed to initialise libptzvane\n");
}

} // namespace
