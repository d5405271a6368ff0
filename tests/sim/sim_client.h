// A small client of camera-sim for tests: a private bus with the simulator on it, a
// connection, and the command-channel exchange done the way the overlay library does it.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport.h"

namespace simtest
{

const char *const GRAPHICS = "com.orvex.Graphics2";
const char *const OVERLAY = "com.orvex.Overlay2";
const char *const CONTROL = "org.vistabar.CameraSim";

struct frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // 0xRRGGBBAA of one pixel.
    uint32_t at(int x, int y) const;
};

// The centre of the sun's pale yellow disc in a frame, in pixels; false when there is none.
bool sun_centre(const frame &f, double *x, double *y);

class SimFixture : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Extra command-line arguments for camera-sim; "--http off" is always given.
    virtual std::vector<std::string> sim_args() { return {}; }
    virtual std::map<std::string, std::string> sim_env() { return {}; }

    GDBusConnection *bus() const { return bus_; }
    // A new connection of its own to the private bus (a second client).
    GDBusConnection *connect();

    // Synchronous call; fails the test on error unless `error` is given.
    GVariant *call(const char *name, const char *path, const char *interface, const char *method,
                   GVariant *args, const char *reply_type = nullptr, GError **error = nullptr);
    GVariant *control(const char *method, GVariant *args, const char *reply_type = nullptr,
                      GError **error = nullptr);

    std::string create_overlay(const std::map<std::string, std::string> &properties,
                               GError **error = nullptr);
    int32_t overlay_id(const std::string &path);
    int fd_call(const char *method); // GetCommandChannel or OpenCameraDevice, owned fd
    // Sends `request` plus its NUL and returns the reply text ("" for an empty reply;
    // "<closed>" when the channel closed).
    std::string exchange(int channel, const std::string &request);
    std::string get_buffer_request(int32_t id);
    std::string submit_request(int32_t id, int64_t buffer);
    // The "buffer" of a getBuffer reply, -1 when it is an error.
    int64_t get_buffer(int channel, int32_t id);
    frame get_frame(int stream);
    std::map<std::string, uint32_t> counters(int stream);
    void inject(const char *member, unsigned count, GVariant *options);
    // Moves the head and waits until it stands at the target.
    void move_head(double pan, double tilt, double fov);

    vbtest::TempDir dir_;
    vbtest::PrivateBus private_bus_;
    vbtest::Process sim_;
    GDBusConnection *bus_ = nullptr;
    std::vector<GDBusConnection *> extra_;
};

} // namespace simtest
