// Shared by the API tests: the state record with two presets and a settings file of its own.
#pragma once

#include "state/config.h"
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

// A request of version 1.0 without context, with `params` (JSON) when not empty.
std::string request(const std::string &method, const std::string &params = "");
// The response object of `method` holding `data` or `error` (JSON).
std::string data(const std::string &method, const std::string &data);
std::string error(const std::string &method, const std::string &error);

// Error objects as the framework writes them.
inline const std::string E1000 = R"({"code": 1000, "message": "Invalid parameter value."})";
inline const std::string E2002 =
    R"({"code": 2002, "message": "HTTP request type not supported. Only POST supported."})";
inline const std::string E2003 =
    R"({"code": 2003, "message": "The requested API version is not supported."})";
inline const std::string E2004 = R"({"code": 2004, "message": "Method not supported."})";
inline const std::string E2100 =
    R"({"code": 2100, "message": "The camera's location is not set."})";
inline const std::string E2101 = R"({"code": 2101, "message": "North is not set."})";
inline const std::string E2102 = R"({"code": 2102, "message": "The sun is below the horizon."})";
inline const std::string E2103 = R"({"code": 2103, "message": "No room for another landmark."})";
inline const std::string E4000 =
    R"({"code": 4000, "message": "The provided JSON input was invalid."})";
inline const std::string E4001 =
    R"({"code": 4001, "message": "Mandatory input parameter was not found in the input."})";
inline const std::string E4002 =
    R"({"code": 4002, "message": "The type of a provided JSON parameter was incorrect."})";
inline const std::string E8000 =
    R"({"code": 8000, "message": "Internal error, could not complete request."})";

class CompassState : public testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Presets "Gate" and "Dock" in the first two slots, pan 123.5 (tilt and field of view 0,
    // standing still), compass on, north unknown.
    void seed();
    // What a new process does: the record at its start values, then the file loaded. The
    // head stays where it was.
    void restart();
    // A value of the settings file as it stands: "(none)" without the key, "(no file)" when
    // the file does not load.
    std::string setting(const char *key, const char *group = "general") const;
    std::string settings_path() const { return dir_.file("wayfinder.conf"); }

    vbtest::TempDir dir_;
};

} // namespace vbapi
