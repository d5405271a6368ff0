#include "publish_fixture.h"

#include "autoptr-jansson.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace publish
{
namespace
{

bool moving(const event &e)
{
    g_autoptr(json_t) view = e.json();
    return view && json_is_true(json_object_get(view, "moving"));
}

std::vector<event> named(const std::vector<event> &all, const std::string &name)
{
    std::vector<event> some;
    std::copy_if(all.begin(), all.end(), std::back_inserter(some),
                 [&](const event &e) { return e.name == name; });
    return some;
}

std::string topic_of(const char *leaf)
{
    return std::string("vistabar/test/") + leaf;
}

std::string broker_params(const Broker &broker, const std::string &more = "")
{
    return R"({"broker":")" + broker.address() + R"(","topic":"vistabar/test")" + more + "}";
}

} // namespace

// A new client gets the view and the state at once, then each change: a batch of ten
// changes as one state event, a new north as one view event, numbered on.
TEST_F(Publish, StreamStartsWithViewAndStateThenFollowsChanges)
{
    EventClient client;
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.wait_events(2, 5000)) << client.head();
    EXPECT_EQ(client.head().rfind("HTTP/1.1 200 ", 0), 0u) << client.head();
    EXPECT_NE(client.head().find("Content-Type: text/event-stream"), std::string::npos);
    const event &view = client.events()[0], &state = client.events()[1];
    EXPECT_EQ(view.name, "view");
    EXPECT_EQ(state.name, "state");
    {
        g_autoptr(json_t) pushed = view.json();
        g_autoptr(json_t) answered = api_data("getView");
        EXPECT_TRUE(json_equal(pushed, answered)) << view.data;
        g_autoptr(json_t) pushed_state = state.json();
        g_autoptr(json_t) options = api_data("getOptions");
        g_autoptr(json_t) tags = api_data("listTags");
        g_autoptr(json_t) landmarks = api_data("listLandmarks");
        ASSERT_NE(pushed_state, nullptr) << state.data;
        EXPECT_TRUE(json_is_true(json_object_get(pushed_state, "enabled")));
        EXPECT_TRUE(json_equal(json_object_get(pushed_state, "options"), options));
        EXPECT_TRUE(json_equal(json_object_get(pushed_state, "tags"), tags));
        EXPECT_TRUE(json_equal(json_object_get(pushed_state, "landmarks"), landmarks));
    }

    std::string batch = "[";
    for (int i = 0; i < 10; ++i)
        batch += std::string(i ? "," : "") +
                 R"({"apiVersion":"1.0","method":"setOptions","params":{"readout":)" +
                 (i % 2 ? "true" : "false") + "}}";
    batch += "]";
    long status = 0;
    std::string answer;
    ASSERT_TRUE(e2e::api_post(port_, batch, &status, &answer));
    ASSERT_TRUE(client.wait_events(3, 5000));
    vbtest::run_main_context(500);
    client.poll();
    ASSERT_EQ(client.events().size(), 3u) << "one state event for the whole batch";
    {
        g_autoptr(json_t) pushed = client.events()[2].json();
        EXPECT_EQ(client.events()[2].name, "state");
        EXPECT_TRUE(json_is_true(json_object_get(json_object_get(pushed, "options"), "readout")));
    }

    g_autoptr(json_t) north = api_data("setNorth", R"({"bearing":90})");
    ASSERT_TRUE(client.wait_events(4, 5000));
    const event &turned = client.events()[3];
    EXPECT_EQ(turned.name, "view");
    g_autoptr(json_t) pushed = turned.json();
    EXPECT_TRUE(json_is_true(json_object_get(pushed, "northSet"))) << turned.data;
    EXPECT_DOUBLE_EQ(json_number_value(json_object_get(pushed, "bearing")), 90.0);

    // The declination moves the magnetic bearing (a view) and is an option (a state); a new
    // landmark is part of the state.
    g_autoptr(json_t) declined = api_data("setOptions", R"({"declination":3})");
    ASSERT_TRUE(client.wait_events(6, 5000));
    g_autoptr(json_t) added = api_data("addLandmark", R"({"text":"Gate","bearing":10})");
    ASSERT_TRUE(client.wait_events(7, 5000));
    bool view_seen = false, state_seen = false;
    for (size_t i = 4; i < 6; ++i) {
        g_autoptr(json_t) object = client.events()[i].json();
        if (client.events()[i].name == "view") {
            view_seen = true;
            EXPECT_DOUBLE_EQ(json_number_value(json_object_get(object, "magneticBearing")), 87.0);
        } else {
            state_seen = true;
            EXPECT_DOUBLE_EQ(json_number_value(json_object_get(json_object_get(object, "options"),
                                                               "declination")),
                             3.0);
        }
    }
    EXPECT_TRUE(view_seen && state_seen);
    EXPECT_EQ(client.events()[6].name, "state");
    g_autoptr(json_t) with_landmark = client.events()[6].json();
    EXPECT_EQ(json_array_size(json_object_get(with_landmark, "landmarks")), 1u)
        << client.events()[6].data;
    for (size_t i = 1; i < client.events().size(); ++i)
        EXPECT_GT(std::stoull(client.events()[i].id), std::stoull(client.events()[i - 1].id));
}

// Eight clients hold their streams beside the request slots: the API answers, the ninth
// client is refused with 503 and a JSON error, and a place freed is taken again.
TEST_F(Publish, EightClientsAtMostAndTheApiKeepsAnswering)
{
    std::vector<std::unique_ptr<EventClient>> clients;
    // Two addresses, each with its half of the slots.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<EventClient>());
        ASSERT_TRUE(clients.back()->connect(port_, 0, "", i % 2 ? "127.0.0.2" : "127.0.0.1"));
        ASSERT_TRUE(clients.back()->wait_events(2, 5000)) << i;
    }
    EventClient ninth;
    ASSERT_TRUE(ninth.connect(port_, 0, "", "127.0.0.3"));
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            ninth.poll();
            return !ninth.head().empty();
        },
        5000));
    EXPECT_EQ(ninth.head().rfind("HTTP/1.1 503 ", 0), 0u) << ninth.head();

    for (int i = 0; i < 10; ++i) {
        double ms = 0;
        g_autoptr(json_t) reply = api("getView", nullptr, &ms);
        EXPECT_NE(json_object_get(reply, "data"), nullptr);
        EXPECT_LT(ms, 2000.0);
    }
    clients.erase(clients.begin());
    EventClient again;
    ASSERT_TRUE(again.connect(port_));
    EXPECT_TRUE(again.wait_events(2, 5000)) << again.head();
}

// The stream keeps the API's rules: another site's page and a user without viewer access
// are refused before anything is sent.
TEST_F(Publish, StreamRefusesOtherSitesAndUsersWithoutAccess)
{
    auto refused_with = [&](const std::string &headers) {
        EventClient client;
        EXPECT_TRUE(client.connect(port_, 0, headers));
        vbtest::wait_until(
            [&] {
                client.poll();
                return !client.head().empty();
            },
            5000);
        EXPECT_TRUE(client.events().empty());
        return client.head().substr(0, 13);
    };
    EXPECT_EQ(refused_with("Origin: http://elsewhere.example\r\n"), "HTTP/1.1 403 ");

    stop_service();
    start_service("nobody");
    EXPECT_EQ(refused_with(""), "HTTP/1.1 403 ");
}

// A client that stops reading is dropped once 64 KiB wait for it; the others and the API
// carry on, and nothing waits on the stalled socket.
TEST_F(Publish, ClientThatStopsReadingIsDropped)
{
    // Long tag names make every state event some 25 KiB: the kernel lets a socket buffer up to
    // a few MiB before the service's own queue starts to fill.
    for (int i = 0; i < 60; ++i) {
        const std::string name = "Preset " + std::to_string(i) + " " + std::string(400, 'x');
        g_autoptr(GVariant) stored = g_dbus_connection_call_sync(
            conn_, "org.vistabar.CameraSim", "/org/vistabar/CameraSim",
            "org.vistabar.CameraSim1.Ptz", "StorePreset", g_variant_new("(s)", name.c_str()),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        ASSERT_NE(stored, nullptr);
    }
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            g_autoptr(json_t) tags = api_data("listTags");
            return json_array_size(tags) >= 60;
        },
        10000));

    EventClient reader, stalled;
    ASSERT_TRUE(reader.connect(port_));
    ASSERT_TRUE(stalled.connect(port_, 1024)); // a receive window of almost nothing
    ASSERT_TRUE(reader.wait_events(2, 5000));
    const char *const dropped = "Event client dropped: more than 64 KiB waiting";
    int changes = 0;
    for (; changes < 600 && service_log().find(dropped) == std::string::npos; ++changes) {
        double ms = 0;
        g_autoptr(json_t) reply =
            api("setOptions", changes % 2 ? R"({"readout":false})" : R"({"readout":true})", &ms);
        EXPECT_LT(ms, 2000.0);
        vbtest::run_main_context(5);
        reader.poll();
    }
    EXPECT_NE(service_log().find(dropped), std::string::npos) << changes << " changes";
    // What the socket holds counts too, and the socket holds little: a few events at most.
    EXPECT_LE(changes, 20);
    // Once it reads again it finds what the socket held, then the end of the stream.
    EXPECT_TRUE(vbtest::wait_until([&] { return !stalled.poll(); }, 5000));
    EXPECT_FALSE(reader.closed());
    EXPECT_TRUE(reader.wait_events((size_t)changes + 2, 10000))
        << "the other client got every change";
}

// One address holds at most half the slots: a fifth stream from it is refused while another
// address is served; when the address's clients go, their descriptors go with them at once,
// without any further request waking the server.
TEST_F(Publish, OneAddressHoldsHalfTheSlotsAndClosedStreamsLeaveNoDescriptors)
{
    const std::string fds = "/proc/" + std::to_string(service_.pid()) + "/fd";
    auto open_fds = [&] {
        g_autoptr(GDir) dir = g_dir_open(fds.c_str(), 0, nullptr);
        int count = 0;
        while (dir && g_dir_read_name(dir))
            ++count;
        return count;
    };
    // A first client and its end, so that whatever the stream opens once is open already.
    {
        EventClient first;
        ASSERT_TRUE(first.connect(port_));
        ASSERT_TRUE(first.wait_events(2, 5000));
    }
    vbtest::run_main_context(500);
    const int before = open_fds();

    std::vector<std::unique_ptr<EventClient>> clients;
    for (int i = 0; i < 4; ++i) { // half the 8 slots
        clients.push_back(std::make_unique<EventClient>());
        ASSERT_TRUE(clients.back()->connect(port_));
        ASSERT_TRUE(clients.back()->wait_events(2, 5000)) << i;
    }
    EventClient past_share;
    ASSERT_TRUE(past_share.connect(port_));
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            past_share.poll();
            return !past_share.head().empty();
        },
        5000));
    EXPECT_EQ(past_share.head().rfind("HTTP/1.1 503 ", 0), 0u) << past_share.head();
    EventClient elsewhere;
    ASSERT_TRUE(elsewhere.connect(port_, 0, "", "127.0.0.2"));
    EXPECT_TRUE(elsewhere.wait_events(2, 5000)) << elsewhere.head();

    // The refused connection ends first: nothing but the streams' own ends may wake the server.
    past_share.close();
    vbtest::run_main_context(500);
    elsewhere.close();
    for (auto &client : clients)
        client->close();
    EXPECT_TRUE(vbtest::wait_until([&] { return open_fds() <= before; }, 10000))
        << open_fds() << " descriptors open, " << before << " before";
}

// A client that reads nothing while the head sweeps, slowly enough that 64 KiB take long to
// gather, is dropped all the same (its socket never drains); the reader beside it stays.
TEST_F(Publish, StalledClientOfASlowStreamIsDropped)
{
    EventClient reader, stalled;
    ASSERT_TRUE(reader.connect(port_));
    ASSERT_TRUE(stalled.connect(port_, 1024, "", "127.0.0.2"));
    ASSERT_TRUE(reader.wait_events(2, 5000));
    const char *const dropped = "Event client dropped: ";
    int sweeps = 0;
    for (; sweeps < 15 && service_log().find(dropped) == std::string::npos; ++sweeps) {
        ptz_move(sweeps % 2 ? -180.0 : 180.0, 0.0, 60.0);
        vbtest::wait_until(
            [&] {
                reader.poll();
                return service_log().find(dropped) != std::string::npos;
            },
            4500);
    }
    EXPECT_NE(service_log().find(dropped), std::string::npos) << sweeps << " sweeps";
    EXPECT_TRUE(vbtest::wait_until([&] { return !stalled.poll(); }, 5000));
    EXPECT_FALSE(reader.closed());
}

// While the head sweeps, the stream and the broker carry between 2 and 5 views a second, the
// newest each time, and one when it stops, at the target.
TEST_F(Publish, ViewRateWhileTheHeadSweeps)
{
    Broker broker;
    ASSERT_TRUE(broker.start(dir_));
    set_publishing(broker_params(broker));
    ASSERT_TRUE(wait_connected(true, 5000));
    Subscriber sub;
    sub.start(dir_, "views", broker.port(), topic_of("view"));
    ASSERT_TRUE(sub.wait_for(topic_of("view"), "", 5000));

    EventClient client;
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.wait_events(2, 5000));
    ptz_move(-180.0, 0.0, 60.0); // 2 s at 90 degrees a second
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            client.poll();
            const auto views = named(client.events(), "view");
            return views.size() > 2 && !moving(views.back()) && ptz_property("Moving") == 0.0;
        },
        10000));
    vbtest::run_main_context(300);
    client.poll();

    std::vector<event> views = named(client.events(), "view");
    std::vector<gint64> times;
    for (const event &e : views)
        if (moving(e))
            times.push_back(e.at_us);
    ASSERT_GE(times.size(), 4u);
    const double seconds = (double)(times.back() - times.front()) / G_USEC_PER_SEC;
    const double rate = (double)(times.size() - 1) / seconds;
    EXPECT_GE(rate, 2.0);
    EXPECT_LE(rate, 5.0);
    g_autoptr(json_t) last = views.back().json();
    EXPECT_DOUBLE_EQ(json_number_value(json_object_get(last, "pan")), -180.0) << views.back().data;

    std::vector<double> mqtt;
    std::string final_payload;
    for (const Subscriber::message &m : sub.messages()) {
        g_autoptr(json_t) view = json_loads(m.payload.c_str(), 0, nullptr);
        if (json_is_true(json_object_get(view, "moving")))
            mqtt.push_back(m.at);
        final_payload = m.payload;
    }
    ASSERT_GE(mqtt.size(), 4u);
    const double mqtt_rate = (double)(mqtt.size() - 1) / (mqtt.back() - mqtt.front());
    EXPECT_GE(mqtt_rate, 2.0);
    EXPECT_LE(mqtt_rate, 5.0);
    EXPECT_EQ(final_payload, views.back().data);
    sub.stop();
}

// Retained view and state reach a subscriber that comes late; "online" says true.
TEST_F(Publish, LateSubscriberGetsRetainedViewAndState)
{
    Broker broker;
    ASSERT_TRUE(broker.start(dir_));
    set_publishing(broker_params(broker));
    ASSERT_TRUE(wait_connected(true, 5000));
    g_autoptr(json_t) off = api_data("setCompassState", R"({"enabled":false})");
    vbtest::run_main_context(500);

    Subscriber late;
    late.start(dir_, "late", broker.port(), "vistabar/test/+");
    ASSERT_TRUE(late.wait_for(topic_of("online"), "true", 5000))
        << vbtest::read_file(dir_.file("broker.err")) << vbtest::read_file(dir_.file("late.sub"))
        << vbtest::read_file(dir_.file("late.sub.err")) << service_log();
    ASSERT_TRUE(late.wait_for(topic_of("view"), "", 5000));
    ASSERT_TRUE(late.wait_for(topic_of("state"), "", 5000));
    for (const Subscriber::message &m : late.messages()) {
        g_autoptr(json_t) object = json_loads(m.payload.c_str(), 0, nullptr);
        if (m.topic == topic_of("state")) {
            EXPECT_TRUE(json_is_false(json_object_get(object, "enabled"))) << m.payload;
        }
        if (m.topic == topic_of("view")) {
            g_autoptr(json_t) answered = api_data("getView");
            EXPECT_TRUE(json_equal(object, answered)) << m.payload;
        }
    }
    late.stop();
}

// The broker's will says false when the service is killed; the settings survive, the next
// start says true again, and an orderly stop says false itself.
TEST_F(Publish, OnlineFalseAfterKillAndAfterStop)
{
    Broker broker;
    ASSERT_TRUE(broker.start(dir_));
    set_publishing(broker_params(broker));
    ASSERT_TRUE(wait_connected(true, 5000));
    Subscriber sub;
    sub.start(dir_, "online", broker.port(), topic_of("online"));
    ASSERT_TRUE(sub.wait_for(topic_of("online"), "true", 5000));

    service_.signal(SIGKILL);
    service_.wait(5000);
    // The broker notices the dead connection at once (the socket closes with the process).
    EXPECT_TRUE(sub.wait_for(topic_of("online"), "false", 10000));

    start_service();
    ASSERT_TRUE(wait_connected(true, 5000)) << "the settings were kept";
    g_autoptr(json_t) settings = api_data("getPublishing");
    EXPECT_EQ(json_string_value(json_object_get(settings, "topic")), std::string("vistabar/test"));
    Subscriber after;
    after.start(dir_, "online2", broker.port(), topic_of("online"));
    ASSERT_TRUE(after.wait_for(topic_of("online"), "true", 5000));

    const int status = stop_service();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service_log();
    EXPECT_TRUE(after.wait_for(topic_of("online"), "false", 5000));
    sub.stop();
    after.stop();
}

// The broker dies while the head moves: the API answers on, getPublishing tells why, each
// back-off step logs one line, and publishing resumes when the broker is back.
TEST_F(Publish, BrokerRestartMidMovement)
{
    Broker broker;
    ASSERT_TRUE(broker.start(dir_));
    set_publishing(broker_params(broker));
    ASSERT_TRUE(wait_connected(true, 5000));

    ptz_move(-180.0, 0.0, 60.0);
    vbtest::run_main_context(300);
    broker.kill();
    const gint64 until = g_get_monotonic_time() + 4 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < until) {
        double ms = 0;
        g_autoptr(json_t) reply = api("getView", nullptr, &ms);
        EXPECT_NE(json_object_get(reply, "data"), nullptr);
        EXPECT_LT(ms, 2000.0);
        vbtest::run_main_context(100);
    }
    g_autoptr(json_t) down = api_data("getPublishing");
    EXPECT_TRUE(json_is_false(json_object_get(down, "connected")));
    EXPECT_TRUE(json_is_string(json_object_get(down, "lastError")));

    ptz_move(180.0, 0.0, 60.0);
    Broker again;
    ASSERT_TRUE(again.start(dir_, "", "", broker.port()));
    Subscriber sub;
    sub.start(dir_, "resumed", again.port(), "vistabar/test/+");
    // Back-off steps of 1, 2 and 4 s have passed by now: the next try comes within 8 s.
    EXPECT_TRUE(wait_connected(true, 12000));
    EXPECT_TRUE(sub.wait_for(topic_of("view"), "", 5000));
    EXPECT_TRUE(sub.wait_for(topic_of("online"), "true", 5000));
    g_autoptr(json_t) up = api_data("getPublishing");
    EXPECT_TRUE(json_is_null(json_object_get(up, "lastError")));
    const std::string log = service_log();
    EXPECT_NE(log.find("trying again in 1 s"), std::string::npos) << log;
    EXPECT_NE(log.find("trying again in 2 s"), std::string::npos) << log;
    sub.stop();
}

// A refused login and a name that does not resolve: never connected, the reason told, and
// the password neither answered, nor logged, nor readable by others.
TEST_F(Publish, WrongPasswordAndUnresolvableBroker)
{
    Broker broker;
    ASSERT_TRUE(broker.start(dir_, "cam", "right-secret"));
    set_publishing(broker_params(broker, R"(,"username":"cam","password":"wrong-secret")"));
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            g_autoptr(json_t) data = api_data("getPublishing");
            return json_is_string(json_object_get(data, "lastError"));
        },
        5000));
    g_autoptr(json_t) refused = api_data("getPublishing");
    EXPECT_TRUE(json_is_false(json_object_get(refused, "connected")));
    g_autofree char *text = json_dumps(refused, JSON_COMPACT);
    EXPECT_NE(std::string(text).find("authori"), std::string::npos) << text;
    EXPECT_EQ(std::string(text).find("secret"), std::string::npos) << text;
    EXPECT_EQ(json_object_get(refused, "password"), nullptr);

    set_publishing(R"({"password":"right-secret"})");
    EXPECT_TRUE(wait_connected(true, 5000));
    Subscriber sub;
    sub.start(dir_, "login", broker.port(), topic_of("state"), "cam", "right-secret");
    EXPECT_TRUE(sub.wait_for(topic_of("state"), "", 5000));
    sub.stop();

    set_publishing(R"({"broker":"no-such-broker.invalid:1883"})");
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            g_autoptr(json_t) data = api_data("getPublishing");
            const char *error = json_string_value(json_object_get(data, "lastError"));
            return error && strstr(error, "resolve");
        },
        10000));

    struct stat info;
    const std::string file = dir_.file("publishing.conf");
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(vbtest::read_file(dir_.file("wayfinder.conf")).find("secret"), std::string::npos);
    EXPECT_EQ(service_log().find("secret"), std::string::npos) << service_log();

    g_autoptr(json_t) off = api_data("setPublishing", R"({"broker":null})");
    g_autoptr(json_t) after = api_data("getPublishing");
    EXPECT_TRUE(json_is_null(json_object_get(after, "broker")));
    EXPECT_TRUE(json_is_null(json_object_get(after, "lastError")));
}

// Each try at a broker that is down is a line in the system log at warning level; a broker
// in the settings file that cannot be used is said in lastError, not left as no broker.
TEST_F(Publish, RetriesReachTheSystemLogAndAnUnusableBrokerIsSaid)
{
    const std::string syslog = dir_.file("syslog");
    stop_service();
    vbtest::write_file(dir_.file("publishing.conf"), "[publishing]\nbroker=a b:1883\n");
    start_service("admin", SYSLOG_WATCH, {{"VBTEST_SYSLOG_LOG", syslog}});
    g_autoptr(json_t) unusable = api_data("getPublishing");
    EXPECT_TRUE(json_is_null(json_object_get(unusable, "broker")));
    const char *error = json_string_value(json_object_get(unusable, "lastError"));
    EXPECT_TRUE(error && strstr(error, "\"a b:1883\"") && strstr(error, "not usable"))
        << (error ? error : "null");

    // Nothing listens there: every try is refused.
    const std::string broker = "127.0.0.1:" + std::to_string(e2e::free_port());
    set_publishing(R"({"broker":")" + broker + R"("})");
    g_autoptr(json_t) set = api_data("getPublishing");
    EXPECT_FALSE(json_is_string(json_object_get(set, "lastError")) &&
                 strstr(json_string_value(json_object_get(set, "lastError")), "not usable"));
    const std::string first =
        "4 MQTT broker " + broker + ": Connection refused; trying again in 1 s";
    const std::string second =
        "4 MQTT broker " + broker + ": Connection refused; trying again in 2 s";
    EXPECT_TRUE(vbtest::wait_until(
        [&] { return vbtest::read_file(syslog).find(second) != std::string::npos; }, 10000))
        << vbtest::read_file(syslog) << service_log();
    EXPECT_NE(vbtest::read_file(syslog).find(first), std::string::npos);
}

// A save of the publishing settings cut short leaves its temporary copy, older credentials
// and all: the next start removes it, and leaves other files beside it alone.
TEST_F(Publish, StartRemovesStaleCopiesOfThePublishingSettings)
{
    stop_service();
    const std::string stale = dir_.file("publishing.conf.Ab3xYz");
    const std::string kept = dir_.file("publishing.conf.backup");
    vbtest::write_file(stale, "[publishing]\nusername=old\npassword=old-secret\n");
    vbtest::write_file(kept, "[publishing]\n");
    start_service();
    EXPECT_FALSE(g_file_test(stale.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(g_file_test(kept.c_str(), G_FILE_TEST_EXISTS));
}

// A broker that takes the login and hangs up at once is tried less and less often, as one
// that is down, instead of again after 1 s at every login: tries at 0, 1, 3 and 7 s.
TEST_F(Publish, BrokerThatHangsUpAfterTheLoginBacksOff)
{
    FakeBroker broker;
    ASSERT_TRUE(broker.start(FakeBroker::behaviour::hang_up));
    const size_t seen = service_log().size();
    set_publishing(R"({"broker":")" + broker.address() + R"("})");
    vbtest::run_main_context(8000);
    EXPECT_GE(broker.logins(), 3);
    EXPECT_LE(broker.logins(), 5) << service_log();
    size_t lines = 0;
    const std::string log = service_log().substr(seen);
    for (size_t at = log.find("trying again in"); at != std::string::npos;
         at = log.find("trying again in", at + 1))
        ++lines;
    EXPECT_LE(lines, (size_t)broker.logins()) << log;
}

// One PUBLISH of 200 MiB from a broker, which the service never asked for, costs a disconnect
// and a log line: the service takes a few MiB of it at most, its memory stays where it was.
TEST_F(Publish, BrokerThatSendsAHugePacketIsLeft)
{
    auto peak_kib = [&] {
        const std::string status =
            vbtest::read_file("/proc/" + std::to_string(service_.pid()) + "/status");
        const size_t at = status.find("VmHWM:");
        return at == std::string::npos ? 0L : std::stol(status.substr(at + 6));
    };
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    struct flood_case {
        const char *name;
        bool tls;
        FakeBroker::behaviour how;
    } cases[] = {
        {"plain", false, FakeBroker::behaviour::flood},
        {"plain, the header in two pieces", false, FakeBroker::behaviour::flood_split},
        {"TLS", true, FakeBroker::behaviour::flood},
        {"TLS, the header across two records", true, FakeBroker::behaviour::flood_split},
    };
    ASSERT_TRUE(Broker::make_certificate(dir_, "IP:127.0.0.1"));
    const std::string line = "the broker sent a packet longer than 32 KiB; trying again in";
    size_t refusals = 0;
    for (const flood_case &c : cases) {
        SCOPED_TRACE(c.name);
        const long before = peak_kib();
        ASSERT_GT(before, 0);
        FakeBroker broker;
        ASSERT_TRUE(broker.start(c.how, c.tls ? &dir_ : nullptr));
        set_publishing(R"({"broker":")" + broker.address() + R"(")" +
                       (c.tls ? R"(,"tls":true,"caFile":")" + dir_.file("ca.pem") + R"(")" : "") +
                       "}");
        ASSERT_TRUE(vbtest::wait_until([&] { return broker.floods_refused() > 0; }, 10000))
            << "flooded " << broker.most_flooded() << " bytes\n"
            << service_log();
        EXPECT_LT(broker.most_flooded(), 16u << 20);
        EXPECT_LT(peak_kib() - before, 32L << 10) << "KiB more at the peak";
        // Answered once the service has done with the connection, log line and all.
        g_autoptr(json_t) data = api_data("getPublishing");
        const char *error = json_string_value(json_object_get(data, "lastError"));
        EXPECT_TRUE(error && strstr(error, "longer than 32 KiB")) << (error ? error : "null");
        EXPECT_GT(count(service_log(), line), refusals) << service_log();
        refusals = count(service_log(), line);
    }
}

// TLS checks the broker's certificate against the name it was given, although the service
// connects to the address it looked up: a certificate for that name connects, a certificate
// for another name, or an address the certificate does not name, is refused.
TEST_F(Publish, TlsChecksTheBrokersName)
{
    struct tls_case {
        const char *alt_names; // what the broker's certificate names
        const char *host;      // what the service is told to connect to
        bool connects;
    } cases[] = {
        {"DNS:localhost", "localhost", true},
        {"DNS:elsewhere.test", "localhost", false},
        {"DNS:localhost", "127.0.0.1", false},
        {"IP:127.0.0.1", "127.0.0.1", true},
    };
    const std::string ca = dir_.file("ca.pem");
    for (const tls_case &c : cases) {
        SCOPED_TRACE(std::string(c.alt_names) + " / " + c.host);
        Broker broker;
        ASSERT_TRUE(broker.start_tls(dir_, c.alt_names))
            << vbtest::read_file(dir_.file("openssl.err"));
        set_publishing(std::string(R"({"broker":")") + c.host + ":" +
                       std::to_string(broker.port()) + R"(","tls":true,"caFile":")" + ca + R"("})");
        ASSERT_TRUE(vbtest::wait_until(
            [&] {
                g_autoptr(json_t) data = api_data("getPublishing");
                return json_is_true(json_object_get(data, "connected")) ||
                       json_is_string(json_object_get(data, "lastError"));
            },
            5000))
            << service_log();
        g_autoptr(json_t) data = api_data("getPublishing");
        EXPECT_EQ(json_is_true(json_object_get(data, "connected")), c.connects) << service_log();
        EXPECT_TRUE(json_is_true(json_object_get(data, "tls")));
        if (!c.connects) {
            const char *error = json_string_value(json_object_get(data, "lastError"));
            EXPECT_TRUE(error && strstr(error, "certificate was refused")) << (error ? error : "");
        }
    }
}

// A name that stands for several addresses: one that refuses the connection is passed over
// for the next at once, with TLS as without, without waiting out a back-off, and the log says
// it was refused.
TEST_F(Publish, NameWithADeadAddressFirstConnectsToTheNext)
{
    vbtest::write_file(dir_.file("hosts"), "127.0.0.2 broker.test\n127.0.0.1 broker.test\n");
    stop_service();
    start_service("admin", "", {{"NSS_WRAPPER_HOSTS", dir_.file("hosts")}});
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Broker broker;
        ASSERT_TRUE(tls ? broker.start_tls(dir_, "DNS:broker.test", "127.0.0.1")
                        : broker.start(dir_));
        const size_t seen = service_log().size();
        set_publishing(R"({"broker":"broker.test:)" + std::to_string(broker.port()) +
                       (tls ? R"(","tls":true,"caFile":")" + dir_.file("ca.pem") : "") + R"("})");
        // Well below the 10 s a silent address is given.
        ASSERT_TRUE(wait_connected(true, 5000)) << service_log();
        const std::string log = service_log().substr(seen);
        EXPECT_NE(log.find("Connection refused at 127.0.0.2; trying 127.0.0.1"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("trying again in"), std::string::npos) << log;
        EXPECT_EQ(log.find("no answer"), std::string::npos) << log;
        g_autoptr(json_t) data = api_data("getPublishing");
        EXPECT_TRUE(json_is_null(json_object_get(data, "lastError")));
        set_publishing(R"({"broker":null})");
        broker.kill();
    }
}

// With TLS the broker's name is looked up once, off the main loop, as without: libmosquitto,
// which would look it up again on the main thread and block, is given the address. The name
// comes from nss_wrapper's hosts file (the resolver answers "localhost" by itself).
TEST_F(Publish, TlsLooksUpTheNameOffTheMainLoop)
{
    Broker broker;
    ASSERT_TRUE(broker.start_tls(dir_, "DNS:broker.test"))
        << vbtest::read_file(dir_.file("openssl.err"));
    const std::string lookups = dir_.file("lookups");
    vbtest::write_file(dir_.file("hosts"), "127.0.0.1 broker.test\n");
    stop_service();
    start_service("admin", LOOKUP_WATCH,
                  {{"VBTEST_LOOKUP_LOG", lookups}, {"NSS_WRAPPER_HOSTS", dir_.file("hosts")}});
    set_publishing(R"({"broker":"broker.test:)" + std::to_string(broker.port()) +
                   R"(","tls":true,"caFile":")" + dir_.file("ca.pem") + R"("})");
    ASSERT_TRUE(wait_connected(true, 5000)) << service_log();
    const std::string seen = vbtest::read_file(lookups);
    // The watch is in effect: it saw the resolver's own look-up.
    EXPECT_NE(seen.find("other broker.test\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("main broker.test\n"), std::string::npos) << seen;
}

// The TLS greeting names the broker by its name, so that a server with several certificates
// can pick the right one, and never by an address.
TEST_F(Publish, TlsGreetingNamesTheBroker)
{
    Broker server;
    ASSERT_TRUE(server.start_tls_server(dir_)) << vbtest::read_file(dir_.file("tls_server.err"));
    const std::string log = dir_.file("tls_server.out");
    const std::string tail = ":" + std::to_string(server.port()) + R"(","tls":true,"caFile":")" +
                             dir_.file("ca.pem") + R"("})";

    set_publishing(R"({"broker":"127.0.0.1)" + tail);
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            g_autoptr(json_t) data = api_data("getPublishing");
            const char *error = json_string_value(json_object_get(data, "lastError"));
            return error && strstr(error, "certificate");
        },
        5000))
        << service_log();
    EXPECT_EQ(vbtest::read_file(log).find("\"server name\""), std::string::npos);

    set_publishing(R"({"broker":"localhost)" + tail);
    ASSERT_TRUE(vbtest::wait_until(
        [&] { return vbtest::read_file(log).find("\"server name\"") != std::string::npos; }, 5000))
        << service_log();
    const std::string greeting = vbtest::read_file(log);
    const size_t line = greeting.find('\n', greeting.find("\"server name\""));
    EXPECT_NE(greeting.find("localhost", line), std::string::npos) << greeting;
}

// A CA file that has become a FIFO costs a clear error, never a hang: the service starts,
// answers, says why it cannot connect and stops when told to.
TEST_F(Publish, CaFileThatBecameAFifoIsAnErrorNotAHang)
{
    Broker broker;
    ASSERT_TRUE(broker.start_tls(dir_)) << vbtest::read_file(dir_.file("openssl.err"));
    const std::string ca = dir_.file("ca.pem");
    set_publishing(R"({"broker":"localhost:)" + std::to_string(broker.port()) +
                   R"(","tls":true,"caFile":")" + ca + R"("})");
    ASSERT_TRUE(wait_connected(true, 5000)) << service_log();

    stop_service();
    ASSERT_EQ(unlink(ca.c_str()), 0);
    ASSERT_EQ(mkfifo(ca.c_str(), 0600), 0);
    start_service();
    ASSERT_TRUE(vbtest::wait_until(
        [&] {
            g_autoptr(json_t) data = api_data("getPublishing");
            const char *error = json_string_value(json_object_get(data, "lastError"));
            return error && strstr(error, "is not a regular file");
        },
        5000))
        << service_log();
    g_autoptr(json_t) data = api_data("getPublishing");
    EXPECT_TRUE(json_is_false(json_object_get(data, "connected")));
}

TEST_F(Publish, SettingsNeedAdminAndSaneValues)
{
    struct bad_case {
        const char *params;
        int code;
    } cases[] = {
        {R"({"broker":5})", 4002},
        {R"({"broker":"host:0"})", 1000},
        {R"({"broker":"a b:1883"})", 1000},
        {R"({"topic":"cams/#"})", 1000},
        {R"({"topic":"a\u0001b"})", 1000},
        {R"({"topic":"a\u007fb"})", 1000},
        {R"({"topic":"a\u0085b"})", 1000},
        {R"({"topic":"$SYS/cam"})", 1000},
        {R"({"tls":"yes"})", 4002},
        {R"({"caFile":"relative.pem"})", 1000},
        {"{}", 4001},
    };
    for (const bad_case &c : cases) {
        g_autoptr(json_t) reply = api("setPublishing", c.params);
        EXPECT_EQ(json_integer_value(json_object_get(json_object_get(reply, "error"), "code")),
                  c.code)
            << c.params;
    }

    stop_service();
    start_service("operator");
    for (const char *method : {"getPublishing", "setPublishing"}) {
        g_autoptr(json_t) reply = api(method, R"({"broker":null})");
        EXPECT_EQ(json_integer_value(json_object_get(json_object_get(reply, "error"), "code")),
                  2001)
            << method;
    }
}

// With an event client connected and publishing on, a standing head costs no wake-ups
// beyond the keep-alives.
TEST_F(Publish, IdleServiceSleepsWhileFollowed)
{
    Broker broker;
    ASSERT_TRUE(broker.start(dir_));
    set_publishing(broker_params(broker));
    ASSERT_TRUE(wait_connected(true, 5000));
    EventClient client;
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.wait_events(2, 5000));
    vbtest::run_main_context(300);

    e2e::process_usage before, after;
    ASSERT_TRUE(e2e::read_process_usage(service_.pid(), &before));
    const gint64 start = g_get_monotonic_time();
    g_usleep(3 * G_USEC_PER_SEC);
    ASSERT_TRUE(e2e::read_process_usage(service_.pid(), &after));
    const double seconds = (double)(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    const double switches = (double)(after.context_switches - before.context_switches) / seconds;
    const double cpu = (double)(after.cpu_ticks - before.cpu_ticks) / (double)sysconf(_SC_CLK_TCK);
    EXPECT_LT(switches, 50.0) << "context switches a second";
    EXPECT_LT(cpu, 0.1 * seconds);

    // What does wake it: the comment line that keeps proxies from closing the stream.
    EXPECT_TRUE(vbtest::wait_until(
        [&] {
            client.poll();
            return client.comments() > 0;
        },
        17000));
    EXPECT_FALSE(client.closed());
}

} // namespace publish
