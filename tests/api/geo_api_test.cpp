// The camera's location through the real HTTP server, and what it leaves in the settings file.
#include "http_client.h"

namespace vbapi
{
namespace
{

// Takes the numbers as text, so that a case pins how they are printed, "47.0" rather than 47, and
// can pass "null" for a missing value.
std::string location(const std::string &lat, const std::string &lon, const std::string &height)
{
    return data("getLocation",
                R"({"lat": )" + lat + R"(, "lon": )" + lon + R"(, "height": )" + height + "}");
}

// Puts both requests in one batch and relies on elements running in order, so the second answer
// shows what the first one left behind.
std::string set_then_get(const std::string &params)
{
    return "[" + request("setLocation", params) + ", " + request("getLocation") + "]";
}

const std::string UNSET = location("null", "null", "null");

class Location : public HttpApi
{
};

TEST_F(Location, SetForgetAndRefuse)
{
    // Latitude and longitude must be given together, both numbers or both null, and a height needs
    // a position. Values out of range or in a bad combination give E1000, a wrong JSON type E4002
    // and a missing member E4001. Whole numbers come back as reals, -90 as -90.0.
    struct {
        const char *params;
        std::string set_answer, location;
    } cases[] = {
        {R"({"lat": 47.5, "lon": -122.25, "height": 12.5})", data("setLocation", "{}"),
         location("47.5", "-122.25", "12.5")},
        {R"({"lat": -90, "lon": 180})", data("setLocation", "{}"),
         location("-90.0", "180.0", "null")},
        {R"({"lat": 0, "lon": 0, "height": null})", data("setLocation", "{}"),
         location("0.0", "0.0", "null")},
        {R"({"lat": null, "lon": null})", data("setLocation", "{}"), UNSET},
        {R"({"lat": 90.0001, "lon": 0})", error("setLocation", E1000), UNSET},
        {R"({"lat": 0, "lon": -180.5})", error("setLocation", E1000), UNSET},
        {R"({"lat": 1, "lon": 2, "height": 10000.1})", error("setLocation", E1000), UNSET},
        {R"({"lat": 1, "lon": 2, "height": -1})", error("setLocation", E1000), UNSET},
        {R"({"lat": 1, "lon": null})", error("setLocation", E1000), UNSET},
        {R"({"lat": null, "lon": null, "height": 3})", error("setLocation", E1000), UNSET},
        {R"({"lat": "1", "lon": 2})", error("setLocation", E4002), UNSET},
        {R"({"lat": 1, "lon": 2, "height": true})", error("setLocation", E4002), UNSET},
        {R"({"lon": 2})", error("setLocation", E4001), UNSET},
        {R"({"lat": 2})", error("setLocation", E4001), UNSET},
        {"", error("setLocation", E4001), UNSET},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        // Clears the location before each case; otherwise a refused set would show the previous
        // case's position instead of UNSET.
        post(request("setLocation", R"({"lat": null, "lon": null})"));
        EXPECT_EQ(post(set_then_get(c.params)), "[" + c.set_answer + ", " + c.location + "]");
    }
}

TEST_F(Location, KeptOnlyWhileSetAndSurvivesARestart)
{
    // Holds other settings but no location keys. The same text is the expected file at the end, so
    // setting and then clearing a location must remove its keys and leave every other byte as it
    // was.
    const std::string before = with_ids("[general]\ncompass_state=true\nnorth=12.5\n"
                                        "north_valid=true\n\n[hidden_presets]\n"
                                        "id_preset_0=$GATE\n");
    vbtest::write_file(settings_path(), before);
    restart();
    EXPECT_EQ(post(request("getLocation")), UNSET);

    // Written with every digit a double holds, so the position comes back exactly.
    post(request("setLocation", R"({"lat": 47.123456789, "lon": 8.5, "height": 30})"));
    // Parsed with the locale-independent function, and compared exactly because the stored text
    // must give back the same double.
    EXPECT_EQ(g_ascii_strtod(setting("latitude").c_str(), nullptr), 47.123456789);
    EXPECT_EQ(setting("height"), "30");
    restart();
    // The longer text is the same double as 47.123456789, printed with 17 significant digits.
    EXPECT_EQ(post(request("getLocation")), location("47.123456789000002", "8.5", "30.0"));

    post(request("setLocation", R"({"lat": null, "lon": null})"));
    EXPECT_EQ(vbtest::read_file(settings_path()), before);
}

TEST_F(Location, UnreadableValuesAreDroppedAndTheRestKept)
{
    // A bad or lone coordinate drops the whole location, while a bad height drops only itself: 47,
    // 8 and -3 load as 47.0, 8.0 and null.
    struct {
        const char *keys;
        std::string location;
    } cases[] = {
        {"latitude=95\nlongitude=8\n", UNSET},
        {"latitude=north\nlongitude=8\n", UNSET},
        {"latitude=47\n", UNSET},
        {"latitude=47\nlongitude=8\nheight=-3\n", location("47.0", "8.0", "null")},
        {"height=3\n", UNSET},
        {"latitude=47\nlongitude=nan\n", UNSET},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        // The keys are appended to the end of the text so that they land in [general], its only
        // section.
        vbtest::write_file(settings_path(), std::string("[general]\ncompass_state=true\nnorth=0\n"
                                                        "north_valid=false\n") +
                                                c.keys);
        restart();
        EXPECT_EQ(post(request("getLocation")), c.location);
        // A rejected location must not cost the neighbouring settings their values.
        EXPECT_EQ(setting("compass_state"), "true");
    }
}

} // namespace
} // namespace vbapi
