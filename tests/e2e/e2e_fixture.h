// The whole service on the simulated camera: a private bus, camera-sim with four streams
// (1920, 1280, exactly 800 and 640 pixels wide), the real vistabar process with its HTTP API
// and a user database in which it runs as an operator.
//
// What the streams show is read back through the simulator's frames. The simulator's scene
// depends only on the head's position, so a frame taken while the service draws nothing is
// the exact background, and every pixel that differs from it was put there by the compass.
#pragma once

#include "e2e_service.h"
#include "testsupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace e2e
{

// Camera 1's source is 1920x1080, so the strip is 96 pixels high at full width.
const stream_def STREAMS[] = {
    {1, 1920, 1080},
    {2, 1280, 720},
    {3, 800, 450},
    {4, 640, 360},
};
const int FULL_STREAM = 1;
const int NARROW_STREAM = 4;

struct frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t *at(int x, int y) const { return &rgba[((size_t)y * width + x) * 4]; }
};

// Pixels of `shown` that differ from `scene` inside the rectangle [x0, x1) x [y0, y1).
int count_changed(const frame &shown, const frame &scene, int x0, int y0, int x1, int y1);
// Lowest row (counted from the top) that holds a changed pixel, or -1.
int first_changed_row(const frame &shown, const frame &scene);

class Service : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts vistabar and waits until its API answers. `name` tells the output files apart.
    void start_service(const std::string &name);
    // SIGTERM; returns the raw wait status.
    int stop_service();
    bool service_running() { return service_.running(); }
    std::string service_errors() const;

    // One API request of version 1.0; returns the answer object (owned). Fails the test when
    // the answer cannot be read.
    json_t *api(const char *method, const char *params_json = nullptr);
    // Like api(), and fails the test when the answer carries an error.
    json_t *api_ok(const char *method, const char *params_json = nullptr);
    // Like api_ok(), and then waits until the service has drawn every wide stream anew: a
    // change is drawn at the service's next idle moment, which may come after the answer.
    json_t *api_drawn(const char *method, const char *params_json = nullptr);
    // POSTs `body` as it is; false when no HTTP answer came.
    bool post_body(const std::string &body, long *status, std::string *answer);
    // Buffers submitted to overlays on `stream` (-1: on all) since the counters were reset.
    uint32_t submits(int stream = -1);

    GVariant *sim_call(const char *interface, const char *method, GVariant *args,
                       const char *reply_type = nullptr);
    void control(const char *method, GVariant *args = nullptr);
    void ptz(const char *method, GVariant *args);
    double ptz_property(const char *name);
    // Moves the head and waits until it stands at the target.
    void move_head(double pan, double tilt, double fov);

    frame get_frame(int stream);
    // The background of every stream at the head's current position, taken with the compass
    // switched off through the API (and switched on again afterwards).
    std::map<int, frame> current_scene();
    // True when the full-width stream shows the ticks of `heading`: pure fill colour at the
    // centre of every tick within 25 degrees of the needle, and none just right of the needle
    // unless a tick is there.
    bool shows_ticks_for(double heading);

    vbtest::TempDir dir_;
    vbtest::PrivateBus bus_;
    vbtest::Process sim_;
    vbtest::Process service_;
    GDBusConnection *conn_ = nullptr;
    uint16_t port_ = 0;
    std::string service_name_;
    // What every stream showed before the service started (head at pan 0, tilt 0, fov 60).
    std::map<int, frame> start_scene_;
};

} // namespace e2e
