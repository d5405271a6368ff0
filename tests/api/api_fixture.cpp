/*
 * Frames the JSON texts the API tests send and expect, and puts the compass record into a known
 * state around each test. SetUp points the settings variable at the fixture's own file, starts the
 * config, loads, and only then seeds, so the seeded values win over loaded ones. restart repeats
 * the stop, start and load within one process, and setting reads the file back from disk.
 */
#include "api_fixture.h"

#include "api/api_tables.h"
#include "api/cgijson.h"
#include "state/compass_persistent.h"

#include <stdlib.h>
#include <string.h>

namespace vbapi
{

namespace
{

std::string tag_id(const char *name)
{
    char id[COMPASS_TAG_ID_SIZE];
    hash_string(name, id);
    return id;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would find a match at each step and not
// end.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos))
        text.replace(pos, from.size(), to), pos += to.size();
}

} // namespace

std::string handle(const char *request_method, const char *body)
{
    g_autofree char *answer = nullptr;
    EXPECT_TRUE(qvcgi_handle_request(VERS_DESCR_LIST, METHOD_DESCR_LIST, nullptr, request_method,
                                     body, &answer));
    // The text is copied into the returned string before g_autofree releases the buffer.
    return answer ? answer : "(none)";
}

std::string ok(const std::string &json)
{
    return QVCGI_HTTP_OK_PREFIX + json + QVCGI_HTTP_OK_SUFFIX;
}

std::string with_ids(std::string text)
{
    replace_all(text, "$GATE", tag_id("Gate"));
    replace_all(text, "$DOCK", tag_id("Dock"));
    return text;
}

std::string request(const std::string &method, const std::string &params)
{
    return R"({"apiVersion": "1.0", "method": ")" + method + "\"" +
           (params.empty() ? "" : ", \"params\": " + params) + "}";
}

std::string data(const std::string &method, const std::string &data)
{
    return R"({"apiVersion": "1.0", "method": ")" + method + "\", \"data\": " + data + "}";
}

std::string error(const std::string &method, const std::string &error)
{
    return R"({"apiVersion": "1.0", "method": ")" + method + "\", \"error\": " + error + "}";
}

void CompassState::SetUp()
{
    g_setenv("VISTABAR_SETTINGS", settings_path().c_str(), TRUE);
    config_init();
    compass_persistent_load();
    seed();
}

void CompassState::TearDown()
{
    config_exit();
    compass_persistent_cleanup();
    g_unsetenv("VISTABAR_SETTINGS");
}

void CompassState::seed()
{
    compass_config *c = config_transaction_begin();
    c->enabled = true;
    c->north = 0.0;
    c->north_valid = false;
    c->pan = c->pan_reported = 123.5;
    c->tilt = c->tilt_reported = 0.0;
    c->fov = c->fov_reported = 0.0;
    c->moving = false;
    const char *names[] = {"Gate", "Dock"};
    for (size_t i = 0; i < 2; ++i) {
        c->tags[i].in_use = true;
        c->tags[i].name = strdup(names[i]);
    }
    // Rebuilt in the same transaction and after the slots are filled, so that the index covers
    // both names.
    config_tag_rebuild_index(c);
    config_transaction_release();
}

std::string CompassState::setting(const char *key, const char *group) const
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, settings_path().c_str(), G_KEY_FILE_NONE, nullptr))
        return "(no file)";
    g_autofree char *text = g_key_file_get_value(file, group, key, nullptr);
    return text ? text : "(none)";
}

void CompassState::restart()
{
    config_exit();
    compass_persistent_cleanup();
    // The process lives on, so these fields are put back to their start values by hand. Otherwise
    // an option missing from the file could keep its old value and pass for a loaded one.
    compass_config *c = config_transaction_begin();
    c->enabled = true;
    c->north_valid = false;
    c->north = 0.0;
    c->show_info = false;
    c->projection = 0;
    c->show_intercardinals = false;
    c->location_valid = false;
    c->height_valid = false;
    c->declination = 0.0;
    c->show_offscreen = false;
    c->show_sun = false;
    config_transaction_release();
    config_init();
    compass_persistent_load();
}

} // namespace vbapi
