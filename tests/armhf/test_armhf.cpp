// The emulated test starts the host's dbus-daemon directly and an ARM program of ours
// through the emulator; both must meet on the private bus, and the ARM program must see
// the signals the fixture sends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "testsupport.h"

TEST(ArmhfFixture, EmulatedChildJoinsHostBusAndStopsCleanly)
{
    vbtest::PrivateBus bus;
    bus.start();
    vbtest::TempDir dir;
    vbtest::Process peer;
    peer.start({BUS_PEER_PATH, "org.vistabar.ArmhfPeer"}, {}, "", dir.file("peer.err"));
    ASSERT_TRUE(vbtest::wait_for_bus_name(bus.address(), "org.vistabar.ArmhfPeer", 20000))
        << vbtest::read_file(dir.file("peer.err"));

    peer.signal(SIGTERM);
    int status = peer.wait(20000);
    ASSERT_NE(status, -1) << "peer ignored SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "raw status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << vbtest::read_file(dir.file("peer.err"));
    EXPECT_TRUE(vbtest::wait_for_bus_name_gone(bus.address(), "org.vistabar.ArmhfPeer", 5000));
}

TEST(ArmhfFixture, FailedStartIsExitStatus127)
{
    // An ARM program is started through the emulator; a missing one must still look like a
    // failed exec, not like a program that ran and failed.
    vbtest::Process missing;
    missing.start({"/nonexistent/vistabar-program"});
    int status = missing.wait(10000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}
