// Access levels come from the effective user's name and the groups' member lists. Each case
// runs a child under its own made-up user database.
#include "api_fixture.h"
#include "testsupport.h"
#include "user_db.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace
{

// `level` is the probe's whole standard output, so it ends in a newline. `db` holds the user's
// name, then each group with its members.
struct access_case {
    const char *name;
    vbapi::user_db db;
    const char *level;
};

// Test names stay readable in CTest.
void PrintTo(const access_case &c, std::ostream *os)
{
    *os << c.name;
}

// Expected levels run from 0 for no access through 1 anonymous, 2 viewer and 3 operator to 4
// admin. The highest group wins: vic is in both viewer and admin and gets 4.
const access_case ACCESS_CASES[] = {
    {"anonymous", {"anonymous", {}}, "1\n"},
    // The name alone decides, whatever groups list it.
    {"anonymous_listed_as_admin", {"anonymous", {{"admin", {"anonymous"}}}}, "1\n"},
    {"viewer", {"vera", {{"viewer", {"olga", "vera"}}}}, "2\n"},
    {"operator", {"otto", {{"operator", {"otto"}}, {"viewer", {"vera"}}}}, "3\n"},
    {"admin", {"ada", {{"admin", {"ada"}}}}, "4\n"},
    {"viewer_and_admin", {"vic", {{"viewer", {"vic"}}, {"admin", {"vic"}}}}, "4\n"},
    // Only exact member names count; other groups do not.
    {"in_no_group", {"nina", {{"operator", {"nina2", "Nina"}}, {"staff", {"nina"}}}}, "0\n"},
    {"no_passwd_entry", {"", {{"admin", {"root"}}}}, "0\n"},
};

// Holds no state of its own; it only carries the case to the test body.
class AccessLevel : public testing::TestWithParam<access_case>
{
};

// Writes the user database into `dir`, points the child's environment at it and returns what the
// child printed. `args` picks the probe's mode: "levels" prints the level, "app" answers a request
// body.
std::string run_probe(const vbapi::user_db &db, const std::vector<std::string> &args,
                      const vbtest::TempDir &dir)
{
    vbapi::write_user_db(dir.path(), db);
    auto env = vbapi::user_db_env(dir.path());
    // A settings file inside the test's own directory keeps one run's saves from reaching another.
    env["VISTABAR_SETTINGS"] = dir.file("wayfinder.conf");
    std::vector<std::string> argv{ACCESS_PROBE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    vbtest::Process probe;
    probe.start(argv, env, dir.file("out"), dir.file("err"));
    const int status = probe.wait(10000);
    // An ASSERT cannot be used in a function that returns a value, so a failed child is reported
    // with its error output and the comparison in the caller still runs.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " " << vbtest::read_file(dir.file("err"));
    return vbtest::read_file(dir.file("out"));
}

TEST_P(AccessLevel, FromUserAndGroupDatabases)
{
    vbtest::TempDir dir;
    EXPECT_EQ(run_probe(GetParam().db, {"levels"}, dir), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Users, AccessLevel, testing::ValuesIn(ACCESS_CASES),
                         [](const testing::TestParamInfo<access_case> &info) {
                             // GoogleTest appends this to the test's name, so case names must be
                             // unique and use only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// nina is only in "staff", which grants nothing, so each call in the batch has to be refused. The
// request and the expected answer are built side by side, since answers come back in the order of
// the calls.
TEST(AccessLevelApp, EveryMethodForbiddenOutsideTheGroups)
{
    vbtest::TempDir dir;
    std::string body = "[";
    std::string expected = "[";
    for (const char *method :
         {"setNorth", "setCompassState", "getCompassState", "listTags", "setTagState", "getView",
          "bearingAt", "getOptions", "setOptions", "setLocation", "getLocation", "getViewCone",
          "getSun", "checkNorth"}) {
        // Both strings hold just the bracket before the first entry, so the separator goes in
        // front of every entry but that one.
        if (body.size() > 1)
            body += ", ", expected += ", ";
        // No parameters are sent, even for setNorth: the refusal is expected regardless of them.
        body += std::string(R"({"apiVersion": "1.0", "method": ")") + method + "\"}";
        expected += std::string(R"({"apiVersion": "1.0", "method": ")") + method +
                    R"(", "error": {"code": 2001, "message": "Access forbidden."}})";
    }
    body += "]";
    expected += "]";
    EXPECT_EQ(run_probe({"nina", {{"staff", {"nina"}}}}, {"app", body}, dir),
              "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n" + expected + "\r\n");
}

TEST(AccessLevelApp, ViewerReachesTheBearingMethods)
{
    vbtest::TempDir dir;
    using vbapi::data;
    using vbapi::request;
    // The order matters, as the calls share one process and its state: north set to 90 is what
    // gives bearingAt its bearing of 90 at pan 0, and getOptions reads back the readout just
    // switched on.
    const std::string body = "[" + request("setNorth", R"({"bearing": 90})") + ", " +
                             request("bearingAt", R"({"x": 0})") + ", " +
                             request("setOptions", R"({"readout": true})") + ", " +
                             request("getOptions") + ", " + request("getSun") + "]";
    // Apart from the readout, the options are the record's initial values, such as 62.5 for
    // COMPASS_MAX_REDRAW_RATE. For getSun the expected answer is an error, in a record that starts
    // without a location.
    const std::string expected =
        "[" + data("setNorth", "{}") + ", " +
        data("bearingAt", R"({"pan": 0.0, "bearing": 90.0, "elevation": 0.0, "accuracy": null, )"
                          R"("elevationAccuracy": null, "time": null, "ground": null})") +
        ", " + data("setOptions", "{}") + ", " +
        data("getOptions",
             R"({"readout": true, "projection": "linear", "intercardinals": false, )"
             R"("offscreen": false, "sun": false, "declination": 0.0, "maxRedrawRate": 62.5})") +
        ", " + vbapi::error("getSun", vbapi::E2100) + "]";
    EXPECT_EQ(run_probe({"vera", {{"viewer", {"vera"}}}}, {"app", body}, dir),
              "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n" + expected + "\r\n");
}

} // namespace
