// The methods for integrators (getView, setNorth with a bearing, bearingAt, getOptions,
// setOptions) through the real HTTP server, and what they leave in the settings file.
#include "http_client.h"

#include "state/compass_persistent.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>

#include <string>

namespace vbapi
{
namespace
{

// Puts two requests into one JSON array, so a single post carries both and the second answer shows
// what the first request left in the record.
std::string batch(const std::string &first, const std::string &second)
{
    return "[" + first + ", " + second + "]";
}
// Equal texts, except that numbers may differ by 1e-9 (the last bits of atan and tan are the C
// library's). A number expected as a real must come as a real, and never as -0.
testing::AssertionResult same_answer(const std::string &expected, const std::string &actual)
{
    // Each text has its own position, because equal numbers may be written with different lengths:
    // after 0.5 and 0.5000000000001 the comparison goes on behind each.
    size_t i = 0, j = 0;
    while (i < expected.size() && j < actual.size()) {
        // The texts are not parsed as JSON, so digits inside strings, such as the version "1.0",
        // are compared by value as well.
        const bool number = expected[i] == '-' || isdigit((unsigned char)expected[i]);
        if (!number || !(actual[j] == '-' || isdigit((unsigned char)actual[j]))) {
            if (expected[i] != actual[j])
                break;
            ++i, ++j;
            continue;
        }
        char *end_e, *end_a;
        const double e = strtod(expected.c_str() + i, &end_e);
        const double a = strtod(actual.c_str() + j, &end_a);
        const std::string text_e = expected.substr(i, end_e - (expected.c_str() + i));
        const std::string text_a = actual.substr(j, end_a - (actual.c_str() + j));
        // A point or an exponent marks a real. Without this check 5 would pass for 5.0, since
        // their values are equal.
        const bool real_e = text_e.find_first_of(".e") != std::string::npos;
        const bool real_a = text_a.find_first_of(".e") != std::string::npos;
        // -0.0 equals 0.0 in value, so only its sign bit gives it away.
        if (fabs(e - a) > 1e-9 || real_e != real_a || (a == 0.0 && signbit(a)))
            break;
        i = end_e - expected.c_str();
        j = end_a - actual.c_str();
    }
    // Both texts must be used up, or an answer that is merely the beginning of the expected one
    // would pass.
    if (i == expected.size() && j == actual.size())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected " << expected << "\n     got " << actual
                                       << "\n differs at " << actual.substr(j, 20);
}

// What a case writes into the record before its request. The cases without a known north leave
// north at 0.0 and north_valid false.
struct head_state {
    double pan;
    double tilt;
    double fov;
    bool moving;
    bool north_valid;
    double north;
};

// One row of the table: body is posted as it stands, and expected is compared through same_answer.
// The name becomes part of the GoogleTest name, so it must be unique and hold only letters, digits
// and underscores.
struct api_case {
    const char *name;
    head_state state;
    std::string body;
    std::string expected;
};

// GoogleTest finds this through the argument's type, so it has to stay in the namespace of
// api_case. A failure then shows the case's name instead of the bytes of the struct.
void PrintTo(const api_case &c, std::ostream *os)
{
    *os << c.name;
}

// North unknown, head at 123.5 looking 10 degrees down with a 60-degree field of view.
const head_state START = {123.5, -10.0, 60.0, false, false, 0.0};

head_state with_north(double pan, double north, double fov = 60.0)
{
    return {pan, 0.0, fov, false, true, north};
}

// Numbers come in as text, so a case decides that 5.0 must be written as a real. The bearing
// "null" also turns northSet to false. One fov serves both members and one bearing both bearings,
// which holds while no calibration and no declination apply.
std::string view(const std::string &pan, const std::string &tilt, const std::string &fov,
                 bool moving, const std::string &bearing)
{
    return data("getView", R"({"pan": )" + pan + R"(, "tilt": )" + tilt + R"(, "fov": )" + fov +
                               R"(, "fovReported": )" + fov + R"(, "moving": )" +
                               (moving ? "true" : "false") + R"(, "northSet": )" +
                               (bearing == "null" ? "false" : "true") + R"(, "bearing": )" +
                               bearing + R"(, "magneticBearing": )" + bearing +
                               R"(, "accuracy": null, "time": null})");
}
// setNorth with `params`, then getView: what bearing the head looks at now.
std::string north_then_view(const std::string &params)
{
    return batch(request("setNorth", params), request("getView"));
}
// Fits only cases with the head at pan 0, tilt 0 and a 60-degree field of view, as that part of
// the view is fixed.
std::string set_north_ok(const std::string &bearing)
{
    return "[" + data("setNorth", "{}") + ", " + view("0.0", "0.0", "60.0", false, bearing) + "]";
}
// The null bearing shows that a refused setNorth leaves north unknown, so the case has to start
// without a north.
std::string set_north_error(const std::string &e)
{
    return "[" + error("setNorth", e) + ", " + view("0.0", "0.0", "60.0", false, "null") + "]";
}
std::string at(const std::string &x)
{
    return request("bearingAt", R"({"x": )" + x + "}");
}
// The accuracies and the ground are null because these cases set neither a calibration nor a
// location.
std::string located(const std::string &pan, const std::string &bearing,
                    const std::string &elevation = "0.0")
{
    return data("bearingAt", R"({"pan": )" + pan + R"(, "bearing": )" + bearing +
                                 R"(, "elevation": )" + elevation +
                                 R"(, "accuracy": null, "elevationAccuracy": null, "time": null)" +
                                 R"(, "ground": null})");
}
std::string options(bool readout, const char *projection, bool intercardinals,
                    bool offscreen = false, bool sun = false)
{
    return data("getOptions", std::string(R"({"readout": )") + (readout ? "true" : "false") +
                                  R"(, "projection": ")" + projection + R"(", "intercardinals": )" +
                                  (intercardinals ? "true" : "false") + R"(, "offscreen": )" +
                                  (offscreen ? "true" : "false") + R"(, "sun": )" +
                                  (sun ? "true" : "false") +
                                  R"(, "declination": 0.0, "maxRedrawRate": 62.5})");
}
std::string set_then_get(const std::string &params)
{
    return batch(request("setOptions", params), request("getOptions"));
}
// A refused setOptions must leave each option at its start value, even when valid members came
// before the bad one.
std::string set_error(const std::string &e)
{
    return "[" + error("setOptions", e) + ", " + options(false, "linear", false) + "]";
}

// At pan 0 the north that setNorth stores is the negated bearing: 90 gives -90, and getView then
// returns 0 - (-90) = 90.
const head_state AT_ZERO = {0.0, 0.0, 60.0, false, false, 0.0};

// A bearing is pan - north, wrapped into [0, 360): pan 123.5 with north 100 gives 23.5, -170 with
// 170 gives -340 and so 20, and 190 with -170 gives 360 and so 0. setNorth takes the same range,
// so 359.99 passes and 360 gets E1000. A wrong type gets E4002 and a missing member E4001. The NaN
// literal makes the whole body invalid JSON, so that answer carries the method "unknown".
std::vector<api_case> api_cases()
{
    // For bearingAt the pan is the head's pan + atan(x * tan(fov / 2)). At pan 10, fov 60 and x
    // 0.5 that adds atan(0.5 * 0.57735) = 16.102, so the pan is 26.102, and with north 20 the
    // bearing is 6.102. The pan is wrapped into (-180, 180], closed at the other end than north:
    // -180 becomes 180, and 170 + 45 = 215 becomes -145. A field of view of 0 gives the head's own
    // pan; at 180 the tangent is so large that x 0.5 already lies 90 degrees off.
    return {
        // getView
        {"view_without_north", START, request("getView"),
         view("123.5", "-10.0", "60.0", false, "null")},
        {"view_params_ignored", START, request("getView", R"({"x": 1})"),
         view("123.5", "-10.0", "60.0", false, "null")},
        {"view_while_moving",
         {5.0, 0.0, 30.0, true, false, 0.0},
         request("getView"),
         view("5.0", "0.0", "30.0", true, "null")},
        {"view_bearing", with_north(123.5, 100.0), request("getView"),
         view("123.5", "0.0", "60.0", false, "23.5")},
        {"view_bearing_across_seam", with_north(-170.0, 170.0), request("getView"),
         view("-170.0", "0.0", "60.0", false, "20.0")},
        {"view_full_turn_is_zero", with_north(190.0, -170.0), request("getView"),
         view("190.0", "0.0", "60.0", false, "0.0")},
        {"view_at_north_is_zero", with_north(-180.0, -180.0), request("getView"),
         view("-180.0", "0.0", "60.0", false, "0.0")},
        // setNorth with a bearing: north = pan - bearing in [-180, 180)
        {"north_bearing_90", with_north(0.0, 50.0), north_then_view(R"({"bearing": 90})"),
         set_north_ok("90.0")},
        {"north_bearing_zero", AT_ZERO, north_then_view(R"({"bearing": 0})"), set_north_ok("0.0")},
        {"north_bearing_359_99", AT_ZERO, north_then_view(R"({"bearing": 359.99})"),
         set_north_ok("359.99")},
        {"north_other_params_is_plain_set_north", AT_ZERO, north_then_view(R"({"x": 5})"),
         set_north_ok("0.0")},
        {"north_bearing_string", AT_ZERO, north_then_view(R"({"bearing": "90"})"),
         set_north_error(E4002)},
        {"north_bearing_nan_text", AT_ZERO, north_then_view(R"({"bearing": "NaN"})"),
         set_north_error(E4002)},
        {"north_bearing_null", AT_ZERO, north_then_view(R"({"bearing": null})"),
         set_north_error(E4002)},
        {"north_bearing_bool", AT_ZERO, north_then_view(R"({"bearing": true})"),
         set_north_error(E4002)},
        {"north_bearing_360", AT_ZERO, north_then_view(R"({"bearing": 360})"),
         set_north_error(E1000)},
        {"north_bearing_negative", AT_ZERO, north_then_view(R"({"bearing": -0.01})"),
         set_north_error(E1000)},
        {"north_bearing_huge", AT_ZERO, north_then_view(R"({"bearing": 1e300})"),
         set_north_error(E1000)},
        {"north_bearing_nan_literal", AT_ZERO, request("setNorth", R"({"bearing": NaN})"),
         error("unknown", E4000)},
        // bearingAt: the pan that centres a point, and its bearing
        {"at_centre", START, at("0"), located("123.5", "null", "-10.0")},
        {"at_right_edge", with_north(0.0, 0.0, 90.0), at("1"), located("45.0", "45.0")},
        {"at_left_edge", with_north(0.0, 0.0, 90.0), at("-1.0"), located("-45.0", "315.0")},
        {"at_rectilinear", with_north(10.0, 20.0), at("0.5"),
         located("26.102113751986014", "6.102113751986014")},
        {"at_pan_180_stays_180", with_north(180.0, 0.0), at("0"), located("180.0", "180.0")},
        {"at_pan_minus_180_is_180", with_north(-180.0, 0.0), at("0"), located("180.0", "180.0")},
        {"at_across_seam", with_north(170.0, -150.0, 90.0), at("1"), located("-145.0", "5.0")},
        {"at_without_field_of_view", with_north(30.0, 0.0, 0.0), at("1"), located("30.0", "30.0")},
        {"at_half_turn_field_of_view", with_north(0.0, 0.0, 180.0), at("0.5"),
         located("90.0", "90.0")},
        {"at_no_params", START, request("bearingAt"), error("bearingAt", E4001)},
        {"at_missing_x", START, request("bearingAt", R"({"y": 0})"), error("bearingAt", E4001)},
        {"at_x_string", START, at(R"("0.5")"), error("bearingAt", E4002)},
        {"at_x_nan_text", START, at(R"("NaN")"), error("bearingAt", E4002)},
        {"at_x_null", START, at("null"), error("bearingAt", E4002)},
        {"at_x_beyond_right", START, at("1.0001"), error("bearingAt", E1000)},
        {"at_x_beyond_left", START, at("-2"), error("bearingAt", E1000)},
        // getOptions and setOptions
        {"options_at_start", START, request("getOptions"), options(false, "linear", false)},
        {"options_all", START,
         set_then_get(R"({"readout": true, "projection": "perspective", "intercardinals": true})"),
         "[" + data("setOptions", "{}") + ", " + options(true, "perspective", true) + "]"},
        {"options_subset", START, set_then_get(R"({"intercardinals": true})"),
         "[" + data("setOptions", "{}") + ", " + options(false, "linear", true) + "]"},
        {"options_offscreen_and_sun", START, set_then_get(R"({"offscreen": true, "sun": true})"),
         "[" + data("setOptions", "{}") + ", " + options(false, "linear", false, true, true) + "]"},
        {"options_sun_number_changes_nothing", START,
         set_then_get(R"({"offscreen": true, "sun": 1})"), set_error(E4002)},
        {"options_bad_projection_changes_nothing", START,
         set_then_get(R"({"readout": true, "projection": "fisheye", "intercardinals": true})"),
         set_error(E1000)},
        {"options_bad_last_member_changes_nothing", START,
         set_then_get(R"({"readout": true, "projection": "perspective", "intercardinals": 1})"),
         set_error(E4002)},
        {"options_projection_number", START, set_then_get(R"({"projection": 1})"),
         set_error(E4002)},
        {"options_readout_text", START, set_then_get(R"({"readout": "true"})"), set_error(E4002)},
        {"options_none_given", START, set_then_get("{}"), set_error(E4001)},
        {"options_misspelt", START, set_then_get(R"({"readOut": true})"), set_error(E4001)},
        {"options_no_params", START, set_then_get(""), set_error(E4001)},
    };
}

class Bearings : public HttpApi, public testing::WithParamInterface<api_case>
{
};

TEST_P(Bearings, AnswerText)
{
    const api_case &c = GetParam();
    compass_config *record = config_transaction_begin();
    record->pan = record->pan_reported = c.state.pan;
    record->tilt = record->tilt_reported = c.state.tilt;
    record->fov = record->fov_reported = c.state.fov;
    record->moving = c.state.moving;
    record->north_valid = c.state.north_valid;
    record->north = c.state.north;
    config_transaction_release();
    EXPECT_TRUE(same_answer(c.expected, post(c.body)));
}

INSTANTIATE_TEST_SUITE_P(Api, Bearings, testing::ValuesIn(api_cases()),
                         [](const testing::TestParamInfo<api_case> &info) {
                             // Gives names such as Api/Bearings.AnswerText/view_bearing in place
                             // of a running number.
                             return std::string(info.param.name);
                         });

// The fixture's settings file, read as a key file.
class BearingsFile : public HttpApi
{
  protected:
    std::string value(const char *key) { return setting(key); }
};

TEST_F(BearingsFile, NorthFromABearingSurvivesARestart)
{
    // Head at 123.5 looking at bearing 300: north is 183.5 to the left, -176.5.
    EXPECT_TRUE(
        same_answer(data("setNorth", "{}"), post(request("setNorth", R"({"bearing": 300})"))));
    // Compared as a number, so the spelling in the file does not matter; g_ascii_strtod takes the
    // point as decimal sign in any locale.
    EXPECT_DOUBLE_EQ(g_ascii_strtod(value("north").c_str(), nullptr), -176.5);
    EXPECT_EQ(value("north_valid"), "true");

    // The restart clears north and leaves the pan at 123.5, so the bearing 300 has to come from
    // the -176.5 in the file: 123.5 + 176.5.
    restart();
    EXPECT_TRUE(same_answer(view("123.5", "0.0", "0.0", false, "300.0"), post(request("getView"))));
}

// Follows one settings file from before the options, through setting them and a restart, and back.
// An option has a key only while it differs from its start value, so the file must end up as it
// began.
TEST_F(BearingsFile, OptionsAreKeptOnlyWhileTheyDifferFromTheStart)
{
    // A file as written before the options existed.
    const std::string before = with_ids("[general]\ncompass_state=true\nnorth=12.5\n"
                                        "north_valid=true\n\n[hidden_presets]\n"
                                        "id_preset_0=$GATE\n");
    vbtest::write_file(settings_path(), before);
    restart();
    EXPECT_TRUE(same_answer(options(false, "linear", false), post(request("getOptions"))));

    // Changes that are no option change leave it byte for byte; so does a change undone.
    post(request("setCompassState", R"({"enabled": true})"));
    post(request("setOptions", R"({"readout": false, "projection": "linear"})"));
    EXPECT_EQ(vbtest::read_file(settings_path()), before);

    post(request("setOptions", R"({"readout": true, "projection": "perspective"})"));
    EXPECT_EQ(value("show_info"), "true");
    // The file holds the projection as a number, with 1 for perspective. The option not yet
    // touched still has no key.
    EXPECT_EQ(value("projection"), "1");
    EXPECT_EQ(value("show_intercardinals"), "(none)");
    post(request("setOptions", R"({"intercardinals": true})"));
    EXPECT_EQ(value("show_intercardinals"), "true");
    post(request("setOptions", R"({"offscreen": true, "sun": true})"));
    EXPECT_EQ(value("show_offscreen"), "true");
    EXPECT_EQ(value("show_sun"), "true");

    // The options in the record are reset before the load, so the five changed values must come
    // from the file.
    restart();
    EXPECT_TRUE(
        same_answer(options(true, "perspective", true, true, true), post(request("getOptions"))));

    // All five go back to their start values in one request: their keys must vanish, and the older
    // entries must stay as they were.
    post(request("setOptions", R"({"readout": false, "projection": "linear", )"
                               R"("intercardinals": false, "offscreen": false, "sun": false})"));
    EXPECT_EQ(vbtest::read_file(settings_path()), before);
}

// Each of the five options has text that the load must refuse, such as maybe, 7 or 2. None of
// these may turn an option on or select another projection.
TEST_F(BearingsFile, UnreadableOptionsLoadTheStartValues)
{
    vbtest::write_file(settings_path(),
                       "[general]\ncompass_state=true\nnorth=0\nnorth_valid=false\n"
                       "show_info=maybe\nprojection=7\nshow_intercardinals=yes\n"
                       "show_offscreen=2\nshow_sun=on\n");
    restart();
    EXPECT_TRUE(same_answer(options(false, "linear", false), post(request("getOptions"))));
}

} // namespace
} // namespace vbapi
