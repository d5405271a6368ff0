// Shared by the API tests: the state record with two presets and a settings file of its own.
#pragma once

#include "config.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>

namespace vbapi
{

// The framework's answer text for a request ("(none)" when it produced none).
std::string handle(const char *request_method, const char *body);
// The framed success answer around `json`.
std::string ok(const std::string &json);
// `text` with every "$GATE" and "$DOCK" replaced by those presets' tag ids.
std::string with_ids(std::string text);

class CompassState : public testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Presets "Gate" and "Dock" in the first two slots, pan 123.5 (tilt and field of view 0,
    // standing still), compass on, north unknown.
    void seed();
    std::string settings_path() const { return dir_.file("wayfinder.conf"); }

    vbtest::TempDir dir_;
};

} // namespace vbapi
