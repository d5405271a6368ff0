#include "testsupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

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

} // namespace
