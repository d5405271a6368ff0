// The framework over tables of its own: version choice, the built-in version listing, the
// handler contract, the 500 answer and the warnings. Runs as a user in the "operator" group.
#include "api/cgijson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Counts handler entries across the whole file. A test that checks it sets it to zero first, since
// earlier tests leave their own counts behind.
int calls = 0;

// Without params it leaves *response untouched, and the tables expect that to come out as "data":
// {}. With params it hands back a deep copy, so the answer shares no nodes with the request.
gboolean echo(json_t *params, json_t **response)
{
    ++calls;
    if (params)
        *response = json_deep_copy(params);
    return TRUE;
}

gboolean refuse(json_t *, json_t **response)
{
    // Entry 5 must match the code and text spelled out in handler_error_attached, 8002 and
    // "Generic error."; reordering the predefined errors breaks that case.
    ++calls;
    *response = qvcgi_create_error(QVCGI_PREDEF_ERR_MSG[5].code, QVCGI_PREDEF_ERR_MSG[5].message);
    return FALSE;
}

// Returns FALSE without setting a response. A failing handler owes an error object, so this must
// end in the bare 500 answer rather than a JSON error.
gboolean break_contract(json_t *, json_t **)
{
    ++calls;
    return FALSE;
}

const qvcgi_method_conf ECHO = {0, echo};
// The operator level is within reach of the user these tests run as, so refuse() is really
// entered; ADMIN_ONLY asks for more and is denied before echo() can run.
const qvcgi_method_conf REFUSE = {QVCGI_ACCESS_OPERATOR, refuse};
const qvcgi_method_conf BROKEN = {0, break_contract};
const qvcgi_method_conf HEADLESS = {0, nullptr};
const qvcgi_method_conf ADMIN_ONLY = {QVCGI_ACCESS_ADMIN, echo};

// A method entry holds a function from major version to configuration, not the configuration
// itself. This makes such a function for a fixed configuration and ignores the major, so a method
// behaves alike in 1.x, 2.x and 3.x.
template <const qvcgi_method_conf *Conf>
const qvcgi_method_conf *conf_for(uint32_t)
{
    return Conf;
}

// The order of the list matters. 1.0 stands before 1.9 and 3.1 before 3.0, so a request for 1.9 is
// answered as 1.0 and one for 3.0 as 3.1, which tells "first of its major" apart from "exact
// match" and "highest minor".
const qvcgi_vers_descr V2_5 = {2, 5}, V1_0 = {1, 0}, V3_1 = {3, 1}, V3_0 = {3, 0}, V1_9 = {1, 9};
// The default is the first of the highest major: 3.1.
const qvcgi_vers_descr *const VERSIONS[] = {&V2_5, &V1_0, &V3_1, &V3_0, &V1_9, nullptr};

const qvcgi_method_descr M_ECHO = {"echo", conf_for<&ECHO>};
// Same name as the entry before it but with the broken handler, so a lookup that took the later
// entry would show up as a 500.
const qvcgi_method_descr M_ECHO_SHADOWED = {"echo", conf_for<&BROKEN>};
const qvcgi_method_descr M_REFUSE = {"refuse", conf_for<&REFUSE>};
const qvcgi_method_descr M_BROKEN = {"broken", conf_for<&BROKEN>};
const qvcgi_method_descr M_HEADLESS = {"headless", conf_for<&HEADLESS>};
const qvcgi_method_descr M_ADMIN = {"admin", conf_for<&ADMIN_ONLY>};
// Has no handler on purpose: the framework answers the version listing itself and takes only the
// access level from this entry. Any other name with a null handler, such as "headless", gives a
// 500.
const qvcgi_method_descr M_VERSIONS = {"getSupportedVersions", conf_for<&HEADLESS>};
const qvcgi_method_descr *const METHODS[] = {&M_ECHO,     &M_ECHO_SHADOWED, &M_REFUSE,   &M_BROKEN,
                                             &M_HEADLESS, &M_ADMIN,         &M_VERSIONS, nullptr};

const qvcgi_method_descr M_ADMIN_VERSIONS = {"getSupportedVersions", conf_for<&ADMIN_ONLY>};
const qvcgi_method_descr *const ADMIN_VERSIONS[] = {&M_ADMIN_VERSIONS, nullptr};
const qvcgi_method_descr *const NO_METHODS[] = {nullptr};

// Headers only, with no JSON body. A batch that meets a broken element gives exactly this text
// too, and the answers already collected are dropped.
const std::string ERROR_500 = "Status: 500 Internal Server Error\r\n\r\n";

std::string ok(const std::string &json)
{
    return "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n" + json + "\r\n";
}

std::string handle(const char *body, const qvcgi_method_descr *const *methods = METHODS)
{
    g_autofree char *answer = nullptr;
    qvcgi_handle_request(VERSIONS, methods, nullptr, "POST", body, &answer);
    // The text is copied into the returned string before g_autofree releases the buffer. A null
    // answer becomes "(none)", because a std::string must not be built from a null pointer.
    return answer ? answer : "(none)";
}

struct framework_case {
    const char *name;
    const char *body;
    std::string expected;
};

// Test names stay readable in CTest.
void PrintTo(const framework_case &c, std::ostream *os)
{
    *os << c.name;
}

// Expected texts are compared byte for byte, so spacing and member order count. The listing case
// also shows that a bad apiVersion and non-object params do not stop getSupportedVersions, and
// that sorting looks at the major alone: 2.5, 1.0, 3.1, 3.0, 1.9 becomes 1.0, 1.9, 2.5, 3.1, 3.0,
// with equal majors in table order.
const framework_case FRAMEWORK_CASES[] = {
    {"version_listing_sorted_stably_by_major",
     R"({"method": "getSupportedVersions", "apiVersion": "nonsense", "params": 5})",
     ok(R"({"apiVersion": "3.1", "method": "getSupportedVersions", "data": )"
        R"({"apiVersions": ["1.0", "1.9", "2.5", "3.1", "3.0"]}})")},
    {"first_descriptor_of_major_wins", R"({"method": "echo", "apiVersion": "1.9"})",
     ok(R"({"apiVersion": "1.0", "method": "echo", "data": {}})")},
    {"missing_major_gets_default", R"({"method": "echo", "apiVersion": "0.0"})",
     ok(R"({"apiVersion": "3.1", "method": "echo", "data": {}})")},
    {"params_reach_handler", R"({"method": "echo", "apiVersion": "2.0", "params": {"a": [1]}})",
     ok(R"({"apiVersion": "2.5", "method": "echo", "data": {"a": [1]}})")},
    {"first_entry_of_name_wins", R"({"method": "echo", "apiVersion": "3.0"})",
     ok(R"({"apiVersion": "3.1", "method": "echo", "data": {}})")},
    {"handler_error_attached", R"({"method": "refuse", "apiVersion": "3.0", "context": "x"})",
     ok(R"({"apiVersion": "3.1", "context": "x", "method": "refuse", "error": )"
        R"({"code": 8002, "message": "Generic error."}})")},
    {"access_denied", R"({"method": "admin", "apiVersion": "1.0"})",
     ok(R"({"apiVersion": "1.0", "method": "admin", "error": )"
        R"({"code": 2001, "message": "Access forbidden."}})")},
    {"failure_without_error_is_500", R"({"method": "broken", "apiVersion": "1.0"})", ERROR_500},
    {"handlerless_method_is_500", R"({"method": "headless", "apiVersion": "1.0"})", ERROR_500},
    {"batch_stops_at_500",
     R"([{"method": "echo", "apiVersion": "1.0"}, {"method": "broken", "apiVersion": "1.0"},
         {"method": "echo", "apiVersion": "1.0"}])",
     ERROR_500},
};

class Framework : public testing::TestWithParam<framework_case>
{
};

TEST_P(Framework, AnswerText)
{
    EXPECT_EQ(handle(GetParam().body), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Tables, Framework, testing::ValuesIn(FRAMEWORK_CASES),
                         [](const testing::TestParamInfo<framework_case> &info) {
                             // GoogleTest takes these as part of the test name, so a new case
                             // needs a unique name made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(FrameworkBatch, NothingRunsAfterTheFirstBrokenElement)
{
    calls = 0;
    handle(
        R"([{"method": "broken", "apiVersion": "1.0"}, {"method": "echo", "apiVersion": "1.0"}])");
    // The one call is break_contract() itself; a count of 2 would mean that echo ran after the
    // batch had already failed.
    EXPECT_EQ(calls, 1);
}

// The listing is built in, yet it still needs an entry in the method table. An entry above the
// user's level gives 2001 and no entry at all gives 2004. Neither request names a version, so both
// are answered as the default 3.1.
TEST(FrameworkAccess, VersionListingObeysItsEntrysLevel)
{
    EXPECT_EQ(handle(R"({"method": "getSupportedVersions"})", ADMIN_VERSIONS),
              ok(R"({"apiVersion": "3.1", "method": "getSupportedVersions", "error": )"
                 R"({"code": 2001, "message": "Access forbidden."}})"));
    EXPECT_EQ(handle(R"({"method": "getSupportedVersions"})", NO_METHODS),
              ok(R"({"apiVersion": "3.1", "method": "getSupportedVersions", "error": )"
                 R"({"code": 2004, "message": "Method not supported."}})"));
}

std::vector<std::string> warnings;

void collect_warning(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    // The message belongs to GLib and is valid only during this call, so the text is copied.
    warnings.emplace_back(message);
}

TEST(FrameworkLog, ParseFailureAndDenialAreWarnings)
{
    warnings.clear();
    // A null domain means the application's default log domain, and the mask lets only warnings
    // through to the collector.
    guint id = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, collect_warning, nullptr);
    handle("{");
    handle(R"({"method": "admin", "apiVersion": "1.0"})");
    handle(R"({"method": "echo", "apiVersion": "1.0"})");
    // Removed before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the collector installed for later tests.
    g_log_remove_handler(nullptr, id);
    // Three requests but two warnings: the echo that succeeds must log none. ASSERT is needed
    // since the next lines index the vector.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("Failed to parse json string: ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1], "method denied; req. access level: 4");
}

// Cheap elements asking for large answers: the answer stops growing at the bound, and every
// element after it is refused without running, keeping its own place in the array.
TEST(FrameworkBatch, AnswerIsBounded)
{
    const std::string big(100 * 1024, 'x');
    const std::string element =
        R"({"method": "echo", "apiVersion": "3.0", "params": {"s": ")" + big + R"("}})";
    std::string body = "[";
    // Enough 100 KiB elements to ask for about twice the bound, so roughly the second half must be
    // refused.
    const size_t count = 2 * QVCGI_MAX_ANSWER_SIZE / big.size();
    for (size_t i = 0; i < count; ++i)
        body += element + ",";
    // Two small elements past the bound. The first names an unsupported major and must still get
    // its version error, so the version is checked before the size refusal; both must get their
    // context back.
    body += R"({"method": "echo", "apiVersion": "7.0", "context": "c"}, )"
            R"({"method": "echo", "apiVersion": "3.0", "context": "c"}])";

    calls = 0;
    warnings.clear();
    guint id = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, collect_warning, nullptr);
    const std::string answer = handle(body.c_str());
    g_log_remove_handler(nullptr, id);

    // Division rounded up, because the element that crosses the bound still runs. With a bound of
    // 1,000,000 bytes, nine answers of 102,400 make 921,600, so a tenth runs and the eleventh is
    // refused.
    const size_t runs = (QVCGI_MAX_ANSWER_SIZE + big.size() - 1) / big.size();
    EXPECT_EQ(calls, static_cast<int>(runs));
    // Allows the bound, one payload of overshoot, and 200 bytes per large element for its JSON
    // wrapping or its refusal.
    EXPECT_LT(answer.size(), QVCGI_MAX_ANSWER_SIZE + big.size() + count * 200);
    ASSERT_EQ(warnings.size(), 1u);
    // One warning covers the whole batch. Its count includes the element with the unsupported
    // version, which did not run either.
    EXPECT_EQ(warnings[0], "Answer size limit reached: " + std::to_string(count + 2 - runs) +
                               " of " + std::to_string(count + 2) + " batch elements not executed");

    const std::string refused =
        R"({"code": 2006, "message": "The answer to the request grew too large; this element )"
        R"(was not executed."})";
    // Major 3 is answered as 3.1, the first descriptor of that major.
    const std::string tail = R"({"apiVersion": "3.1", "method": "echo", "error": )" + refused +
                             R"(}, {"apiVersion": "3.1", "context": "c", "method": "echo", )"
                             R"("error": {"code": 2003, "message": "The requested API version )"
                             R"(is not supported."}}, {"apiVersion": "3.1", "context": "c", )"
                             R"("method": "echo", "error": )" +
                             refused + "}]\r\n";
    // Compares only the end of the answer: the last large element, refused, and then the two small
    // ones in request order.
    EXPECT_EQ(answer.substr(answer.size() - tail.size()), tail);
}

TEST(FrameworkErrors, CreateError)
{
    json_t *error = qvcgi_create_error(INT32_MIN, "m");
    // Keeps members in insertion order, so the text can be compared literally.
    char *text = json_dumps(error, JSON_PRESERVE_ORDER);
    EXPECT_STREQ(text, R"({"code": -2147483648, "message": "m"})");
    // json_dumps returns a malloc'd string, which the caller frees apart from the JSON object.
    free(text);
    json_decref(error);
    EXPECT_EQ(qvcgi_create_error(1, nullptr), nullptr);
}

const qvcgi_vers_descr *const NO_VERSIONS[] = {nullptr};
const qvcgi_vers_descr V4 = {4, 0};
const qvcgi_vers_descr *const UNCONFIGURED_MAJOR[] = {&V4, nullptr};
const qvcgi_method_descr M_NO_CONF = {"echo", nullptr};
const qvcgi_method_descr *const NO_CONF[] = {&M_NO_CONF, nullptr};

// Gives a configuration for major 1 and null for others. Paired with a version list that holds
// only major 4, it yields a method that exists but has no configuration for the chosen version.
template <const qvcgi_method_conf *Conf>
const qvcgi_method_conf *conf_v1_only(uint32_t major)
{
    return major == 1 ? Conf : nullptr;
}
const qvcgi_method_descr M_V1_ONLY = {"echo", conf_v1_only<&ECHO>};
const qvcgi_method_descr *const V1_ONLY[] = {&M_V1_ONLY, nullptr};

// Each statement runs in a child process, so the parent survives the abort and its answer stays
// null. The second argument is a regular expression matched against the child's stderr, hence the
// escaped star and parentheses. GoogleTest runs suites whose names end in DeathTest before the
// others.
TEST(FrameworkDeathTest, BrokenTablesAreProgrammingErrors)
{
    char *answer = nullptr;
    const char *body = R"({"method": "echo", "apiVersion": "4.0"})";
    EXPECT_DEATH(qvcgi_handle_request(nullptr, METHODS, nullptr, "POST", body, &answer),
                 "version_list != NULL");
    EXPECT_DEATH(qvcgi_handle_request(NO_VERSIONS, METHODS, nullptr, "POST", body, &answer),
                 "\\*version_list != NULL");
    EXPECT_DEATH(qvcgi_handle_request(VERSIONS, nullptr, nullptr, "POST", body, &answer),
                 "method_list != NULL");
    EXPECT_DEATH(qvcgi_handle_request(UNCONFIGURED_MAJOR, NO_CONF, nullptr, "POST", body, &answer),
                 "assertion failed: \\(FALSE\\)");
    EXPECT_DEATH(qvcgi_handle_request(UNCONFIGURED_MAJOR, V1_ONLY, nullptr, "POST", body, &answer),
                 "assertion failed: \\(FALSE\\)");
}

} // namespace
