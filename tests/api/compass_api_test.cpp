// Whole requests through the service's own tables: envelope checks, versions, batches and the
// five compass methods, compared as exact answer texts.
#include "api_fixture.h"

#include "api/compass_api.h"
#include "state/compass_persistent.h"

#include <stdlib.h>
#include <string.h>

#include <optional>

namespace vbapi
{
namespace
{

// One row of the request table: what is sent and the exact answer expected. Both texts may hold
// placeholders such as $GATE, which AnswerText turns into real tag ids before use.
struct request_case {
    // Also becomes the tail of the GoogleTest name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    const char *http_method;
    // No value reaches the handler as a null pointer, an empty string as "". For a POST the two
    // differ: the first is answered with E8000, the second with E4000 as text that does not parse.
    std::optional<std::string> body;
    std::string expected; // JSON of the answer
};

// Test names stay readable in CTest.
void PrintTo(const request_case &c, std::ostream *os)
{
    *os << c.name;
}

// Answers are compared character by character, so these pieces must keep the member order and the
// blanks after colons and commas that the JSON writer produces.
const std::string ENABLED = R"({"enabled": true})";
const std::string DISABLED = R"({"enabled": false})";
const std::string BOTH_TAGS = R"([{"id": "$GATE", "text": "Gate", "display": true}, )"
                              R"({"id": "$DOCK", "text": "Dock", "display": true}])";

// The rows expect to start with the compass enabled and both tags displayed. An effect is checked
// by putting the change and a read in one batch, whose items run in order on the same state: in
// "toggle", setCompassState without "enabled" turns true into false, and the next one with {}
// turns it back to true. A body that is a bare scalar fails as a whole with E4000, while scalars
// inside an array get one E4001 each.
std::vector<request_case> request_cases()
{
    // A request that is valid by itself, so in the rows with a wrong HTTP method nothing else can
    // be the reason for the refusal. In batches it shows the state left by the items before it.
    const std::string get = request("getCompassState");
    return {
        // Envelope
        {"get_method", "GET", std::nullopt, error("unknown", E2002)},
        {"get_with_body", "GET", get, error("unknown", E2002)},
        {"no_method", nullptr, get, error("unknown", E2002)},
        {"lower_case_post", "post", get, error("unknown", E2002)},
        {"post_without_body", "POST", std::nullopt, error("unknown", E8000)},
        {"empty_body", "POST", "", error("unknown", E4000)},
        {"open_brace", "POST", "{", error("unknown", E4000)},
        {"bare_number", "POST", "5", error("unknown", E4000)},
        {"bare_string", "POST", "\"getCompassState\"", error("unknown", E4000)},
        {"not_utf8", "POST", "{\"apiVersion\": \"1.0\", \"method\": \"get\xff\"}",
         error("unknown", E4000)},
        {"escaped_nul", "POST", R"({"apiVersion": "1.0", "method": "get\u0000"})",
         error("unknown", E4000)},
        {"nested_too_deep", "POST", std::string(5000, '[') + std::string(5000, ']'),
         error("unknown", E4000)},
        {"huge_integer", "POST",
         request("getCompassState", R"({"x": 123456789012345678901234567890})"),
         error("unknown", E4000)},
        {"huge_real", "POST", request("getCompassState", R"({"x": 1e999})"),
         error("unknown", E4000)},
        {"trailing_garbage", "POST", get + "}", error("unknown", E4000)},
        // Duplicate members: the last one counts.
        {"duplicate_keys", "POST",
         R"({"apiVersion": "1.0", "method": "setNorth", "method": "getCompassState"})",
         data("getCompassState", ENABLED)},
        {"empty_batch", "POST", "[]", "[]"},
        {"batch_of_scalars", "POST", R"([5, "x", null])",
         "[" + error("unknown", E4001) + ", " + error("unknown", E4001) + ", " +
             error("unknown", E4001) + "]"},
        {"missing_method", "POST", R"({"apiVersion": "1.0"})", error("unknown", E4001)},
        {"method_not_string", "POST", R"({"apiVersion": "9.9", "method": 5})",
         error("unknown", E4002)},
        {"empty_method_name", "POST", request(""), error("", E2004)},
        {"unknown_method", "POST", request("getCompass"), error("getCompass", E2004)},
        {"version_listing_not_offered", "POST",
         R"({"apiVersion": "junk", "method": "getSupportedVersions"})",
         error("getSupportedVersions", E2004)},
        // Versions
        {"missing_version", "POST", R"({"method": "getCompassState"})",
         error("getCompassState", E4001)},
        {"version_number", "POST", R"({"apiVersion": 1.0, "method": "getCompassState"})",
         error("getCompassState", E4002)},
        {"minor_dropped", "POST", R"({"apiVersion": "1.7", "method": "getCompassState"})",
         data("getCompassState", ENABLED)},
        {"text_after_version", "POST", R"({"apiVersion": "1.0beta", "method": "getCompassState"})",
         data("getCompassState", ENABLED)},
        {"major_zero_is_default", "POST", R"({"apiVersion": "0.3", "method": "getCompassState"})",
         data("getCompassState", ENABLED)},
        {"unknown_major", "POST", R"({"apiVersion": "2.0", "method": "getCompassState"})",
         error("getCompassState", E2003)},
        {"unknown_major_not_run", "POST",
         R"([{"apiVersion": "2.0", "method": "setCompassState"}, )" + get + "]",
         "[" + error("setCompassState", E2003) + ", " + data("getCompassState", ENABLED) + "]"},
        {"no_dot", "POST", R"({"apiVersion": "10", "method": "getCompassState"})",
         error("getCompassState", E2003)},
        {"six_digit_major", "POST", R"({"apiVersion": "100001.0", "method": "getCompassState"})",
         error("getCompassState", E2003)},
        {"negative_major", "POST", R"({"apiVersion": "-1.0", "method": "getCompassState"})",
         error("getCompassState", E2003)},
        // Context and params
        {"context_echoed", "POST",
         R"({"apiVersion": "1.0", "context": "abc", "method": "getCompassState"})",
         R"({"apiVersion": "1.0", "context": "abc", "method": "getCompassState", "data": )" +
             ENABLED + "}"},
        {"context_echoed_on_error", "POST",
         R"({"apiVersion": "1.0", "context": "abc", "method": "nope"})",
         R"({"apiVersion": "1.0", "context": "abc", "method": "nope", "error": )" + E2004 + "}"},
        {"context_not_string", "POST",
         R"({"apiVersion": "1.0", "context": 7, "method": "getCompassState"})",
         error("getCompassState", E4002)},
        {"params_null", "POST", request("getCompassState", "null"),
         error("getCompassState", E4002)},
        {"params_array", "POST", request("getCompassState", "[]"), error("getCompassState", E4002)},
        {"batch_with_bad_middle", "POST", "[" + get + ", " + request("nope") + ", " + get + "]",
         "[" + data("getCompassState", ENABLED) + ", " + error("nope", E2004) + ", " +
             data("getCompassState", ENABLED) + "]"},
        // setCompassState and getCompassState
        {"set_then_get", "POST",
         "[" + request("setCompassState", R"({"enabled": false})") + ", " + get + "]",
         "[" + data("setCompassState", "{}") + ", " + data("getCompassState", DISABLED) + "]"},
        {"toggle", "POST",
         "[" + request("setCompassState") + ", " + get + ", " + request("setCompassState", "{}") +
             ", " + get + "]",
         "[" + data("setCompassState", "{}") + ", " + data("getCompassState", DISABLED) + ", " +
             data("setCompassState", "{}") + ", " + data("getCompassState", ENABLED) + "]"},
        {"enabled_number", "POST",
         "[" + request("setCompassState", R"({"enabled": 1})") + ", " + get + "]",
         "[" + error("setCompassState", E4002) + ", " + data("getCompassState", ENABLED) + "]"},
        {"enabled_text", "POST", request("setCompassState", R"({"enabled": "yes"})"),
         error("setCompassState", E4002)},
        {"enabled_null", "POST", request("setCompassState", R"({"enabled": null})"),
         error("setCompassState", E4002)},
        {"enabled_missing", "POST", request("setCompassState", R"({"on": true})"),
         error("setCompassState", E4001)},
        {"set_north", "POST", request("setNorth", R"({"ignored": 1})"), data("setNorth", "{}")},
        // listTags and setTagState
        {"list_tags", "POST", request("listTags"), data("listTags", BOTH_TAGS)},
        {"hide_then_list", "POST",
         "[" + request("setTagState", R"({"tagList": [{"id": "$DOCK", "display": false}]})") +
             ", " + request("listTags") + "]",
         "[" + data("setTagState", "{}") + ", " +
             data("listTags", R"([{"id": "$GATE", "text": "Gate", "display": true}, )"
                              R"({"id": "$DOCK", "text": "Dock", "display": false}])") +
             "]"},
        {"show_never_hidden", "POST",
         "[" + request("setTagState", R"({"tagList": [{"id": "$GATE", "display": true}]})") + ", " +
             request("listTags") + "]",
         "[" + data("setTagState", "{}") + ", " + data("listTags", BOTH_TAGS) + "]"},
        {"tag_list_missing", "POST", request("setTagState", "{}"), error("setTagState", E4001)},
        {"tag_list_object", "POST", request("setTagState", R"({"tagList": {}})"),
         error("setTagState", E4002)},
        {"tag_list_empty", "POST", request("setTagState", R"({"tagList": []})"),
         error("setTagState", E1000)},
        {"tag_item_not_object", "POST", request("setTagState", R"({"tagList": ["$GATE"]})"),
         error("setTagState", E4001)},
        {"tag_id_missing", "POST", request("setTagState", R"({"tagList": [{"display": true}]})"),
         error("setTagState", E4001)},
        {"tag_id_number", "POST",
         request("setTagState", R"({"tagList": [{"id": 3, "display": true}]})"),
         error("setTagState", E4002)},
        {"tag_id_unknown", "POST",
         request("setTagState", R"({"tagList": [{"id": "tag0000000000000000", "display": true}]})"),
         error("setTagState", E1000)},
        {"display_missing", "POST", request("setTagState", R"({"tagList": [{"id": "$GATE"}]})"),
         error("setTagState", E4001)},
        {"display_number", "POST",
         request("setTagState", R"({"tagList": [{"id": "$GATE", "display": 0}]})"),
         error("setTagState", E4002)},
        {"second_item_bad", "POST",
         "[" +
             request("setTagState", R"({"tagList": [{"id": "$GATE", "display": false}, )"
                                    R"({"id": "$DOCK", "display": "no"}]})") +
             ", " + request("listTags") + "]",
         "[" + error("setTagState", E4002) + ", " +
             data("listTags", R"([{"id": "$GATE", "text": "Gate", "display": false}, )"
                              R"({"id": "$DOCK", "text": "Dock", "display": true}])") +
             "]"},
    };
}

// Joins the state fixture with the table. Rows do not undo their changes, so the fixture has to
// restore the start state before each one; "set_then_get", for example, ends with the compass
// disabled.
class Requests : public CompassState, public testing::WithParamInterface<request_case>
{
};

TEST_P(Requests, AnswerText)
{
    const request_case &c = GetParam();
    // Placeholders are replaced in the body here and in the expected text below, so both sides
    // carry the same ids. A missing body also gives "" here, which is why the call below looks at
    // c.body again to pass null.
    const std::string body = c.body ? with_ids(*c.body) : "";
    // Refused requests are wrapped in ok() as well: the error is part of the answer text, not of
    // the outer result.
    EXPECT_EQ(handle(c.http_method, c.body ? body.c_str() : nullptr), ok(with_ids(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(CompassApi, Requests, testing::ValuesIn(request_cases()),
                         [](const testing::TestParamInfo<request_case> &info) {
                             return std::string(info.param.name);
                         });

using CompassApi = CompassState;

// Takes the list through its three ends: a gap in the middle, the end of the full array, and a gap
// in slot 0.
TEST_F(CompassApi, ListTagsStopsAtFirstGapAndAtSixtyFour)
{
    EXPECT_EQ(handle("POST", request("listTags").c_str()),
              ok(with_ids(data("listTags", BOTH_TAGS))));

    compass_config *c = config_transaction_begin();
    c->tags[1].in_use = false; // a gap ends the list even with slots in use behind it
    c->tags[2].in_use = true;
    // The name must be on the heap because the record owns it; the loop below releases it with
    // free().
    c->tags[2].name = strdup("Pier");
    // The index is derived from the slots, so it is rebuilt after in_use changes and before the
    // transaction ends.
    config_tag_rebuild_index(c);
    config_transaction_release();
    EXPECT_EQ(
        handle("POST", request("listTags").c_str()),
        ok(with_ids(data("listTags", R"([{"id": "$GATE", "text": "Gate", "display": true}])"))));

    c = config_transaction_begin();
    // No slot is left free, so only the array bound can end the list. Freeing the old name first
    // needs no check, because free() accepts null.
    for (size_t i = 0; i < COMPASS_MAX_TAGS; ++i) {
        free(c->tags[i].name);
        c->tags[i].in_use = true;
        c->tags[i].name = g_strdup_printf("P%zu", i);
    }
    config_tag_rebuild_index(c);
    config_transaction_release();
    json_t *list = nullptr;
    // Calling the handler directly gives the array itself to count, without spelling out an
    // expected text for the full list. The caller owns the array and must drop it with
    // json_decref.
    ASSERT_TRUE(compass_api_list_tags(nullptr, &list));
    EXPECT_EQ(json_array_size(list), static_cast<size_t>(COMPASS_MAX_TAGS));
    json_decref(list);

    c = config_transaction_begin();
    for (compass_tag &tag : c->tags)
        tag.in_use = false;
    config_tag_rebuild_index(c);
    config_transaction_release();
    EXPECT_EQ(handle("POST", request("listTags").c_str()), ok(data("listTags", "[]")));
}

// The byte 0xff can never occur in UTF-8, and Jansson's json_string() returns null for such text.
// The handler has to replace the byte, so that the tag stays in the list with a readable name.
TEST_F(CompassApi, PresetNameThatIsNotUtf8StillListed)
{
    compass_config *c = config_transaction_begin();
    free(c->tags[1].name);
    c->tags[1].name = strdup("Dock\xff");
    config_transaction_release();
    json_t *list = nullptr;
    ASSERT_TRUE(compass_api_list_tags(nullptr, &list));
    ASSERT_EQ(json_array_size(list), 2u);
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The inner getters return
    // borrowed references, so only the list itself is released.
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 1), "text")),
                 "Dock\xEF\xBF\xBD");
    json_decref(list);
}

// The request carries no angle, so 123.5 has to come from the state set up before it. The value is
// checked in both the saved file and the record in memory.
TEST_F(CompassApi, SetNorthSavesNorthAndValidity)
{
    EXPECT_EQ(handle("POST", request("setNorth").c_str()), ok(data("setNorth", "{}")));

    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, settings_path().c_str(), G_KEY_FILE_NONE, nullptr));
    // No error is asked for: a missing key reads as 0.0, and a missing boolean as false, so either
    // would fail here.
    EXPECT_DOUBLE_EQ(g_key_file_get_double(file, "general", "north", nullptr), 123.5);
    EXPECT_TRUE(g_key_file_get_boolean(file, "general", "north_valid", nullptr));
    compass_config *cfg = config_transaction_begin();
    EXPECT_DOUBLE_EQ(cfg->north, 123.5);
    EXPECT_TRUE(cfg->north_valid);
    config_transaction_release();
}

// Items of a tagList are applied one by one with no roll-back: $GATE is hidden, then the unknown
// id "nope" ends the request with E1000 before anything is saved.
TEST_F(CompassApi, FailedTagItemKeepsEarlierItemsInMemoryButNotInFile)
{
    const std::string before = vbtest::read_file(settings_path());
    const std::string body = with_ids(request(
        "setTagState",
        R"({"tagList": [{"id": "$GATE", "display": false}, {"id": "nope", "display": true}]})"));
    EXPECT_EQ(handle("POST", body.c_str()), ok(error("setTagState", E1000)));

    compass_config *c = config_transaction_begin();
    EXPECT_FALSE(config_tag_should_display(c, with_ids("$GATE").c_str()));
    config_transaction_release();
    EXPECT_EQ(vbtest::read_file(settings_path()), before);

    // The next change that persists saves the hidden tag with it.
    EXPECT_EQ(handle("POST", request("setCompassState", R"({"enabled": true})").c_str()),
              ok(data("setCompassState", "{}")));
    // The compass was already enabled, so the save does not depend on the value changing.
    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, settings_path().c_str(), G_KEY_FILE_NONE, nullptr));
    // The string is a new copy, freed by g_autofree. If the key is missing it is null, which
    // EXPECT_STREQ reports as a failure instead of crashing.
    g_autofree char *hidden = g_key_file_get_string(file, "hidden_presets", "id_preset_0", nullptr);
    EXPECT_STREQ(hidden, with_ids("$GATE").c_str());
}

// Calls the handlers with a null place for the answer. They must return false and leave the state
// alone: with no params either, setCompassState would otherwise have toggled enabled to false.
TEST_F(CompassApi, HandlersWithoutSlotDoNothing)
{
    int commits = 0;
    // The callback is a lambda without captures, so it reaches the local count through this
    // pointer, which being static needs no capture.
    static int *counter;
    counter = &commits;
    config_on_update([] { ++*counter; });
    for (auto handler :
         {compass_api_set_north, compass_api_get_compass_state, compass_api_set_compass_state,
          compass_api_list_tags, compass_api_set_tag_state, compass_api_get_view,
          compass_api_bearing_at, compass_api_get_options, compass_api_set_options})
        EXPECT_FALSE(handler(nullptr, nullptr));
    // Cleared before commits goes out of scope; a later commit would otherwise write through a
    // pointer to a dead local.
    config_on_update(nullptr);
    // setCompassState, setTagState and setOptions still close their transaction with a commit.
    EXPECT_EQ(commits, 3);
    compass_config *c = config_transaction_begin();
    EXPECT_TRUE(c->enabled);
    EXPECT_FALSE(c->north_valid);
    config_transaction_release();
}

TEST_F(CompassApi, ErrorKinds)
{
    struct kind_case {
        int kind;
        const std::string &expected;
    } cases[] = {
        {ERROR_MISSING_PARAM, E4001},  {ERROR_WRONG_TYPE, E4002},  {ERROR_INVALID_VALUE, E1000},
        {ERROR_INTERNAL_ERROR, E8000}, {ERROR_NO_LOCATION, E2100}, {ERROR_NO_NORTH, E2101},
        {ERROR_SUN_DOWN, E2102},       {ERROR_NO_ROOM, E2103},
    };
    for (const kind_case &c : cases) {
        json_t *error = create_json_error(c.kind);
        char *text = json_dumps(error, JSON_PRESERVE_ORDER);
        EXPECT_EQ(text, c.expected);
        free(text);
        json_decref(error);
    }
    // EXPECT_DEATH runs the call in a child process and looks for the text in its error output, so
    // this test goes on afterwards. It needs a build with assertions enabled.
    EXPECT_DEATH(create_json_error(0), "error == ERROR_INTERNAL_ERROR");
    // One past the last accepted kind; a new kind added behind it has to move this bound.
    EXPECT_DEATH(create_json_error(ERROR_NO_SIGHTING_ROOM + 1), "error == ERROR_INTERNAL_ERROR");
}

} // namespace
} // namespace vbapi
