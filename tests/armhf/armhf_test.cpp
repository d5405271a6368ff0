// The emulated test starts the host's dbus-daemon directly and ARM programs of ours through
// the emulator. They must meet on the private bus, get the fixture's signals, and end with
// the status and output they would have on the camera.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "testsupport.h"

TEST(ArmhfFixture, EmulatedChildJoinsHostBusAndStopsCleanly)
{
    vbtest::PrivateBus bus;
    bus.start();
    vbtest::TempDir dir;
    vbtest::Process child;
    child.start({CHILD_PATH, "own", "org.vistabar.ArmhfChild"}, {}, "", dir.file("err"));
    ASSERT_TRUE(vbtest::wait_for_bus_name(bus.address(), "org.vistabar.ArmhfChild", 20000))
        << vbtest::read_file(dir.file("err"));

    child.signal(SIGTERM);
    int status = child.wait(20000);
    ASSERT_NE(status, -1) << "child ignored SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "raw status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << vbtest::read_file(dir.file("err"));
    EXPECT_TRUE(vbtest::wait_for_bus_name_gone(bus.address(), "org.vistabar.ArmhfChild", 5000));
}

TEST(ArmhfFixture, AbortedChildDiesBySignalWithItsOwnOutputOnly)
{
    // Fatal paths are checked by their exact line on standard error; the emulator must add
    // nothing to it and must pass the signal on as the cause of death.
    vbtest::TempDir dir;
    vbtest::Process child;
    child.start({CHILD_PATH, "abort", "main: cannot go on"}, {}, "", dir.file("err"));
    int status = child.wait(20000);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFSIGNALED(status)) << "raw status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(vbtest::read_file(dir.file("err")), "main: cannot go on\n");
}

TEST(ArmhfFixture, FailedStartIsExitStatus127)
{
    // A missing program must still look like a failed exec, not like a program that ran and
    // failed, whichever way ARM programs are started.
    vbtest::Process missing;
    missing.start({"/nonexistent/vistabar-program"});
    int status = missing.wait(10000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}
