#include "e2e_service.h"
#include "testsupport.h"
#include "user_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <map>
#include <string>

namespace
{

struct SignalCase {
    int signum;
    const char *name;
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcessSignals : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P(ProcessSignals, PrintsLineAndExitsZero)
{
    const SignalCase &c = GetParam();
    vbtest::TempDir dir;
    vbtest::PrivateBus bus;
    bus.start();
    vbtest::Process sim;
    sim.start({CAMERA_SIM_PATH, "--http", "off"}, {}, "", dir.file("sim.stderr"));
    ASSERT_TRUE(vbtest::wait_for_bus_name(bus.address(), "org.vistabar.CameraSim", 10000));
    std::string settings = dir.file("wayfinder.conf");
    vbtest::Process service;
    service.start({VISTABAR_PATH},
                  {{"VISTABAR_SETTINGS", settings}, {"VISTABAR_HTTP", "127.0.0.1:0"}}, "",
                  dir.file("stderr"));
    // The settings file appears during start-up; the signal watches exist before it does.
    ASSERT_TRUE(vbtest::wait_until(
        [&] { return g_file_test(settings.c_str(), G_FILE_TEST_EXISTS); }, 10000));
    g_usleep(200 * 1000);
    service.signal(c.signum);
    int status = service.wait(10000);
    ASSERT_NE(status, -1) << "service did not stop";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string expected = "Caught deadly signal " + std::to_string(c.signum) + " (" +
                           strsignal(c.signum) + "), exiting\n";
    EXPECT_NE(vbtest::read_file(dir.file("stderr")).find(expected), std::string::npos)
        << vbtest::read_file(dir.file("stderr"));
}

INSTANTIATE_TEST_SUITE_P(, ProcessSignals,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGTERM, "SIGTERM"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Overlay owners (unique bus names) the simulator knows, each with its number of overlays.
std::map<std::string, int> overlay_owners(GDBusConnection *bus)
{
    std::map<std::string, int> owners;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.vistabar.CameraSim", "/org/vistabar/CameraSim", "org.vistabar.CameraSim1",
        "ListOverlays", nullptr, G_VARIANT_TYPE("(aa{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (!reply)
        return {{"<no answer>", 0}};
    g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        g_autoptr(GVariant) overlay = g_variant_get_child_value(list, i);
        const char *owner = "";
        g_variant_lookup(overlay, "Owner", "&s", &owner);
        owners[owner]++;
    }
    return owners;
}

// The service on the simulator, with what it sends to the system log captured in `syslog`.
class ProcessStart : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        bus_.start();
        std::string problem;
        ASSERT_TRUE(e2e::start_sim(&sim_, dir_, {}, &problem)) << problem;
        conn_ = vbtest::connect_bus(bus_.address());
        ASSERT_NE(conn_, nullptr);
        vbapi::write_user_db(dir_.file("users"), {"otto", {{"viewer", {"otto"}}}});
    }
    void TearDown() override
    {
        if (conn_)
            g_object_unref(conn_);
    }

    std::map<std::string, std::string> env(const std::string &settings) const
    {
        auto env = vbapi::user_db_env(dir_.file("users"));
        env["LD_PRELOAD"] += std::string(":") + VBTEST_SYSLOG_CAPTURE;
        env["VBTEST_SYSLOG"] = syslog_;
        env["VISTABAR_SETTINGS"] = settings;
        return env;
    }

    // Starts the service on a free port (in `port_`) and waits until its API answers.
    void start(vbtest::Process *service, const std::string &name, const std::string &settings)
    {
        std::string problem;
        ASSERT_TRUE(e2e::start_vistabar(service, dir_, name, env(settings), &port_, &problem))
            << problem;
    }

    vbtest::TempDir dir_;
    vbtest::PrivateBus bus_;
    vbtest::Process sim_;
    GDBusConnection *conn_ = nullptr;
    uint16_t port_ = 0;
    const std::string syslog_ = dir_.file("syslog");
};

struct RefusedStart {
    const char *name;
    bool same_settings; // else a settings file of its own, on the first one's address
    std::vector<std::string> lines;
};

// A second service must not draw beside the first: neither on the same settings file (it would
// overwrite the first one's saves) nor without an API of its own (nobody could reach it). A
// killed owner leaves nothing that keeps the next start from owning the file.
TEST_F(ProcessStart, OneServicePerSettingsFileAndAddress)
{
    const std::string settings = dir_.file("wayfinder.conf");
    vbtest::Process first;
    ASSERT_NO_FATAL_FAILURE(start(&first, "first", settings));
    std::map<std::string, int> owners;
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            owners = overlay_owners(conn_);
            return owners.size() == 1 && owners.begin()->second > 0;
        },
        10000));
    const std::string saved = vbtest::read_file(settings);
    const std::string address = "127.0.0.1:" + std::to_string(port_);

    const std::string first_pid = std::to_string(first.pid());
    const RefusedStart cases[] = {
        {"same_settings",
         true,
         {"main: The settings file " + settings +
          " is in use by another running service (process " + first_pid + ", lock " + settings +
          ".lock), exiting"}},
        {"same_address",
         false,
         {"Failed to serve HTTP on " + address, "main: Cannot serve the web API, exiting"}},
    };
    for (const RefusedStart &c : cases) {
        SCOPED_TRACE(c.name);
        vbtest::write_file(syslog_, "");
        auto second_env = env(c.same_settings ? settings : dir_.file("other.conf"));
        second_env["VISTABAR_HTTP"] = address;
        vbtest::Process second;
        const std::string errors = dir_.file(std::string(c.name) + ".err");
        second.start({VISTABAR_PATH}, second_env, "", errors);
        const int status = second.wait(10000);
        ASSERT_NE(status, -1) << "the second service kept running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        const std::string written = vbtest::read_file(errors);
        const std::string logged = vbtest::read_file(syslog_);
        for (const std::string &line : c.lines) {
            EXPECT_NE(written.find(line), std::string::npos) << written;
            EXPECT_NE(logged.find(line), std::string::npos) << logged;
        }
        EXPECT_EQ(overlay_owners(conn_), owners);
        EXPECT_EQ(vbtest::read_file(settings), saved);
    }
    EXPECT_TRUE(first.running());

    first.signal(SIGKILL);
    ASSERT_NE(first.wait(10000), -1);
    ASSERT_TRUE(vbtest::wait_until([&] { return overlay_owners(conn_).empty(); }, 10000));
    vbtest::Process next;
    ASSERT_NO_FATAL_FAILURE(start(&next, "next", settings));
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            const auto now = overlay_owners(conn_);
            return now.size() == 1 && now.begin()->second > 0 && now != owners;
        },
        10000));
    next.stop();
}

// Where no lock file can be made, no settings can be saved either: the service runs on its
// defaults as before, and says why it has no lock.
TEST_F(ProcessStart, RunsWithoutLockWhereTheFolderIsMissing)
{
    const std::string settings = dir_.file("missing/wayfinder.conf");
    vbtest::Process service;
    ASSERT_NO_FATAL_FAILURE(start(&service, "service", settings));
    EXPECT_NE(vbtest::read_file(syslog_).find("Running without the settings lock " + settings +
                                              ".lock: "),
              std::string::npos)
        << vbtest::read_file(syslog_);
    service.stop();
}

} // namespace
