// The redraw rate for slow cameras, through the HTTP API against the simulator.
#include "e2e_fixture.h"

#include "autoptr-jansson.h"

#include <string>

namespace e2e
{
namespace
{

double max_redraw_rate(json_t *options)
{
    return json_number_value(json_object_get(json_object_get(options, "data"), "maxRedrawRate"));
}

// Out of range or not a number: refused, nothing changed. In range: kept in the settings file
// and across a restart. While the head moves the strip is drawn at most that often, and where
// the head stops is drawn.
TEST_F(Service, RedrawRateCapsDrawingsWhileTheHeadMoves)
{
    g_autoptr(json_t) start = api_ok("getOptions");
    EXPECT_EQ(max_redraw_rate(start), 62.5);
    for (const char *bad : {"0.5", "62.6", "0", "\"25\"", "null", "true"}) {
        SCOPED_TRACE(bad);
        g_autoptr(json_t) reply =
            api("setOptions", (std::string(R"({"maxRedrawRate": )") + bad + "}").c_str());
        EXPECT_NE(json_object_get(reply, "error"), nullptr);
    }
    g_autoptr(json_t) unchanged = api_ok("getOptions");
    EXPECT_EQ(max_redraw_rate(unchanged), 62.5);
    EXPECT_EQ(vbtest::read_file(dir_.file("wayfinder.conf")).find("max_redraw_rate"),
              std::string::npos);

    json_decref(api_ok("setOptions", R"({"maxRedrawRate": 4})"));
    EXPECT_NE(vbtest::read_file(dir_.file("wayfinder.conf")).find("max_redraw_rate=4"),
              std::string::npos);
    ASSERT_EQ(stop_service(), 0);
    start_service("rate");
    g_autoptr(json_t) kept = api_ok("getOptions");
    EXPECT_EQ(max_redraw_rate(kept), 4.0);

    // Uncapped, a second of movement draws each of the three wide streams about 60 times.
    control("ResetCounters");
    ptz("MoveTo", g_variant_new("(ddd)", 170.0, 0.0, 30.0));
    ASSERT_TRUE(vbtest::wait_until([&] { return ptz_property("Moving") == 1.0; }, 5000));
    vbtest::run_main_context(1000);
    const uint32_t during = submits();
    EXPECT_GE(during, 3u);
    EXPECT_LE(during, 3u * (4 + 4)) << "a second at 4 redraws a second, with room";
    move_head(170.0, 0.0, 30.0);
    EXPECT_TRUE(vbtest::wait_until([&] { return shows_ticks_for(170.0); }, 3000));
}

} // namespace
} // namespace e2e
