// The preview page in a real browser, against the real simulator and service.
#include "testsupport.h"
#include "user_db.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace
{

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed so that the program given the number can bind it.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(PreviewPage, PicturesPanTagsAndBearings)
{
    if (access(BROWSER_DIR "/node_modules/playwright-core", F_OK) != 0 ||
        access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "needs chromium and `npm ci` in tests/browser (./scripts/test does both)";

    vbtest::TempDir dir;
    vbtest::PrivateBus bus;
    bus.start();
    // The service listens here, and the simulator is told the same address through VISTABAR_HTTP;
    // page is the simulator's own server, which the browser opens.
    std::string api = "127.0.0.1:" + std::to_string(free_port());
    std::string page = "127.0.0.1:" + std::to_string(free_port());

    vbtest::Process sim;
    sim.start({CAMERA_SIM_PATH, "--http", page}, {{"VISTABAR_HTTP", api}}, "",
              dir.file("sim.stderr"));
    ASSERT_TRUE(vbtest::wait_for_bus_name(bus.address(), "org.vistabar.CameraSim", 10000));

    // The access level comes from group membership, so the made-up user is put into operator.
    vbapi::write_user_db(dir.path(), {"vistabar", {{"operator", {"vistabar"}}}});
    auto env = vbapi::user_db_env(dir.path());
    env["VISTABAR_SETTINGS"] = dir.file("wayfinder.conf");
    env["VISTABAR_HTTP"] = api;
    vbtest::Process service;
    service.start({VISTABAR_PATH}, env, "", dir.file("service.stderr"));

    vbtest::Process node;
    node.start({NODE_PATH, BROWSER_DIR "/preview.mjs"}, {{"PREVIEW_URL", "http://" + page + "/"}},
               dir.file("node.stdout"), dir.file("node.stderr"));
    // preview.mjs says when it waits for the service to go away; it comes back a moment later.
    const bool asked = vbtest::wait_until(
        [&] {
            // A node that has already ended stops the wait too, so an early failure does not use
            // up the 150 seconds.
            return vbtest::read_file(dir.file("node.stdout"))
                           .find("waiting for the service to go away") != std::string::npos ||
                   !node.running();
        },
        150000);
    if (asked && node.running()) {
        service.stop();
        // The service stays away for a second so that the page can notice. It returns with the
        // same env, and so the same port and settings file.
        vbtest::run_main_context(1000);
        service.start({VISTABAR_PATH}, env, "", dir.file("service2.stderr"));
    }
    int status = node.wait(150000);
    // Read after node has ended, so that the output is complete.
    std::string output =
        vbtest::read_file(dir.file("node.stdout")) + vbtest::read_file(dir.file("node.stderr"));
    ASSERT_NE(status, -1) << "browser run did not finish\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << output << "\nservice:\n"
        << vbtest::read_file(dir.file("service.stderr"));
    // The browser run may pass and the service still have died, so this is checked separately.
    EXPECT_TRUE(service.running()) << vbtest::read_file(dir.file("service.stderr"));
}

} // namespace
