/*
 * Runs the service as a separate process against a camera simulator on a message bus and lets
 * scenarios drive both, the service by API posts and the simulator by D-Bus calls. The simulator
 * is also the observer: frames read back from it show the drawn overlay, and its submit counters
 * show that a redraw has happened. Helpers that change the picture wait on those counters before
 * pixels are read. SetUp brings up bus, simulator, connection and service in that order, and
 * TearDown ends the service before dropping the connection and the simulator.
 */
#include "e2e_fixture.h"

#include "autoptr-jansson.h"
#include "user_db.h"

#include <curl/curl.h>
#include <math.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e
{

namespace
{

const char *const SIM_NAME = "org.vistabar.CameraSim";
const char *const SIM_PATH = "/org/vistabar/CameraSim";
const char *const SIM_INTERFACE = "org.vistabar.CameraSim1";
const char *const PTZ_INTERFACE = "org.vistabar.CameraSim1.Ptz";

// Near-white passes, so small rounding in the picture does not matter; alpha is ignored.
bool is_fill(const uint8_t *p)
{
    return p[0] >= 250 && p[1] >= 250 && p[2] >= 250;
}

} // namespace

// The rectangle is half-open, so (0, y, width, y + 1) covers exactly row y. A pixel counts once
// however many of its four bytes differ, alpha included.
int count_changed(const frame &shown, const frame &scene, int x0, int y0, int x1, int y1)
{
    int changed = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            changed += memcmp(shown.at(x, y), scene.at(x, y), 4) != 0;
    return changed;
}

// Returns -1 when nothing differs. The size comes from `shown`, so `scene` must be at least as
// large.
int first_changed_row(const frame &shown, const frame &scene)
{
    for (int y = 0; y < shown.height; y++)
        if (count_changed(shown, scene, 0, y, shown.width, y + 1) > 0)
            return y;
    return -1;
}

// A failed ASSERT returns from here and skips the scenario, but TearDown still runs, so it has to
// cope with a service or connection that never came up.
void Service::SetUp()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bus_.start();
    std::string problem;
    ASSERT_TRUE(start_sim(
        &sim_, dir_, std::vector<stream_def>(std::begin(STREAMS), std::end(STREAMS)), &problem))
        << problem;
    g_autoptr(GError) error = nullptr;
    conn_ = vbtest::connect_bus(bus_.address(), &error);
    ASSERT_NE(conn_, nullptr) << error->message;
    // The scenarios place the tags they draw themselves.
    ASSERT_TRUE(vbtest::keep_only_first_preset(conn_));

    // Taken before the service starts, so these frames hold the bare scene without its overlay.
    for (const stream_def &s : STREAMS)
        start_scene_[s.id] = get_frame(s.id);

    vbapi::write_user_db(dir_.file("users"), {"otto", {{"operator", {"otto"}}}});
    start_service("vistabar");
}

void Service::TearDown()
{
    // Every scenario ends with an orderly shutdown; under the sanitizers this is also where a
    // leak would show.
    if (service_.pid() > 0 && !service_.running()) {
        ADD_FAILURE() << "the service ended on its own\n" << service_errors();
    } else if (service_.pid() > 0) {
        const int status = stop_service();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                   << service_errors();
    }
    service_.stop(1000);
    if (conn_)
        g_object_unref(conn_);
    conn_ = nullptr;
    sim_.stop();
    curl_global_cleanup();
}

void Service::start_service(const std::string &name)
{
    service_name_ = name;
    // Counts left from an earlier start would satisfy the wait for two submits below at once.
    control("ResetCounters");
    auto env = vbapi::user_db_env(dir_.file("users"));
    env["VISTABAR_SETTINGS"] = dir_.file("wayfinder.conf");
    std::string problem;
    ASSERT_TRUE(start_vistabar(&service_, dir_, name, env, &port_, &problem)) << problem;
    // The API answers from the main loop before its first idle moment, when the first
    // explicit redraw runs (the overlay's creation drew once already): wait for both, so
    // tests start from a service with nothing left to draw.
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            // Streams narrower than 800 pixels are not waited for.
            for (const stream_def &s : STREAMS) {
                if (s.width >= 800 && submits(s.id) < 2)
                    return false;
            }
            return true;
        },
        5000))
        << service_errors();
}

// Returns the raw wait status, to be decoded with WIFEXITED and WEXITSTATUS, after waiting up to
// ten seconds.
int Service::stop_service()
{
    service_.signal(SIGTERM);
    return service_.wait(10000);
}

std::string Service::service_errors() const
{
    return vbtest::read_file(dir_.file(service_name_ + ".err"));
}

// The caller owns the reply, which is null if the answer is not JSON. An error object inside a 200
// answer passes here; api_ok is what rejects it.
json_t *Service::api(const char *method, const char *params_json)
{
    const std::string body = api_request_body(method, params_json);
    long status = 0;
    std::string answer;
    bool sent = api_post(port_, body, &status, &answer);
    EXPECT_TRUE(sent) << method;
    EXPECT_EQ(status, 200) << method << ": " << answer;
    json_error_t error;
    json_t *reply = json_loads(answer.c_str(), 0, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << answer;
    return reply;
}

// The checks are not fatal: the reply is handed back even when it holds an error, and the caller
// must still release it.
json_t *Service::api_ok(const char *method, const char *params_json)
{
    json_t *reply = api(method, params_json);
    if (reply) {
        g_autofree char *text = json_dumps(reply, JSON_COMPACT);
        EXPECT_EQ(json_object_get(reply, "error"), nullptr) << text;
        EXPECT_NE(json_object_get(reply, "data"), nullptr) << text;
    }
    return reply;
}

json_t *Service::api_drawn(const char *method, const char *params_json)
{
    // Counted before the request, because the redraw may be finished by the time the answer
    // arrives. A stream at 5 submits must reach 6.
    std::map<int, uint32_t> before;
    for (const stream_def &s : STREAMS)
        before[s.id] = submits(s.id);
    json_t *reply = api_ok(method, params_json);
    EXPECT_TRUE(vbtest::wait_until(
        [&] {
            for (const stream_def &s : STREAMS) {
                if (s.width >= 800 && submits(s.id) <= before[s.id])
                    return false;
            }
            return true;
        },
        5000))
        << method << " was not drawn";
    return reply;
}

bool Service::post_body(const std::string &body, long *status, std::string *answer)
{
    return api_post(port_, body, status, answer);
}

// A failed call or a missing counter gives 0, so the polling loops simply keep waiting.
uint32_t Service::submits(int stream)
{
    g_autoptr(GVariant) counters =
        sim_call("org.vistabar.CameraSim1", "GetCounters", g_variant_new("(i)", stream), "(a{su})");
    if (!counters)
        return 0;
    g_autoptr(GVariant) dict = g_variant_get_child_value(counters, 0);
    guint32 count = 0;
    g_variant_lookup(dict, "submits", "u", &count);
    return count;
}

// A floating `args` is consumed by the call. The caller owns the reply; on failure it is null and
// the test is marked failed. A null `reply_type` accepts any reply.
GVariant *Service::sim_call(const char *interface, const char *method, GVariant *args,
                            const char *reply_type)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply =
        g_dbus_connection_call_sync(conn_, SIM_NAME, SIM_PATH, interface, method, args,
                                    reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    return reply;
}

void Service::control(const char *method, GVariant *args)
{
    g_autoptr(GVariant) reply = sim_call(SIM_INTERFACE, method, args);
}

void Service::ptz(const char *method, GVariant *args)
{
    g_autoptr(GVariant) reply = sim_call(PTZ_INTERFACE, method, args);
}

// Booleans come back as 1.0 or 0.0. A failed read gives NAN, which compares equal to nothing, so
// move_head does not mistake it for arrival.
double Service::ptz_property(const char *name)
{
    g_autoptr(GVariant) reply = sim_call("org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", PTZ_INTERFACE, name), "(v)");
    if (!reply)
        return NAN;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(value) ? 1.0 : 0.0;
    return g_variant_get_double(value);
}

void Service::move_head(double pan, double tilt, double fov)
{
    ptz("MoveTo", g_variant_new("(ddd)", pan, tilt, fov));
    // The position is checked as well as Moving, since a head that has not yet set off could also
    // report that it is still.
    bool arrived = vbtest::wait_until(
        [&] {
            return ptz_property("Moving") == 0.0 && fabs(ptz_property("Pan") - pan) < 1e-9 &&
                   fabs(ptz_property("Tilt") - tilt) < 1e-9 &&
                   fabs(ptz_property("Fov") - fov) < 1e-9;
        },
        15000);
    ASSERT_TRUE(arrived) << "head at " << ptz_property("Pan");
}

frame Service::get_frame(int stream)
{
    frame f;
    g_autoptr(GVariant) reply =
        sim_call(SIM_INTERFACE, "GetFrame", g_variant_new("(is)", stream, "rgba"), "(ayii)");
    if (!reply)
        return f;
    g_autoptr(GVariant) data = nullptr;
    g_variant_get(reply, "(@ayii)", &data, &f.width, &f.height);
    gsize length = 0;
    const auto *bytes = static_cast<const uint8_t *>(g_variant_get_fixed_array(data, &length, 1));
    // The bytes belong to `data`, so they are copied before it is released on return.
    f.rgba.assign(bytes, bytes + length);
    EXPECT_EQ(length, (gsize)f.width * f.height * 4);
    return f;
}

// Hides the compass, waits for that redraw, reads the streams and shows it again. The compass is
// left enabled whatever its state was before.
std::map<int, frame> Service::current_scene()
{
    std::map<int, frame> scene;
    json_decref(api_drawn("setCompassState", R"({"enabled":false})"));
    for (const stream_def &s : STREAMS)
        scene[s.id] = get_frame(s.id);
    json_decref(api_drawn("setCompassState", R"({"enabled":true})"));
    return scene;
}

// Samples one column per tick within 25 degrees of the heading, at three heights. For heading 350
// and a = 5, d is 15, left is about 1111.6 and x is 1113; row 1075 must be filled and rows 1056
// and 1046 must not, as 5 is no multiple of 15.
bool Service::shows_ticks_for(double heading)
{
    const frame f = get_frame(FULL_STREAM);
    if (f.width != 1920 || f.height != 1080)
        return false;
    // Strip units of the full-width stream: 96 pixels, the strip in the bottom 96 rows; 190
    // degrees across the 20 units of the ruler.
    const double unit = 96.0;
    const int top = f.height - 96;
    auto row = [&](double y) { return top + (int)(y * unit); };
    for (int a = 0; a < 360; a += 5) {
        double d = a - heading;
        // Folds the difference into -180 to 180 across north: -345 becomes 195, then 15. Adding
        // 540 keeps fmod's argument from going negative for headings up to 360.
        d = fmod(d + 540.0, 360.0) - 180.0;
        if (fabs(d) > 25.0)
            continue;
        const double left = (10.0 + d * 20.0 / 190.0) * unit;
        // Half of 0.04 units is 1.92 pixels, which moves the sample off the tick's left edge.
        const int x = (int)(left + 0.04 * unit / 2);
        if (!is_fill(f.at(x, row(0.95))))
            return false;
        // The needle covers the upper part of the ticks next to the centre.
        if (fabs(d) < 3.0)
            continue;
        // Checked both ways: a tick too tall for its angle fails just as one too short does.
        // Multiples of 15 reach the middle height, multiples of 90 the top one.
        if (is_fill(f.at(x, row(0.75))) != (a % 15 == 0) ||
            is_fill(f.at(x, row(0.65))) != (a % 90 == 0))
            return false;
    }
    return true;
}

} // namespace e2e
