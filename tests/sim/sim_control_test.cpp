// The control interface: streams coming and going, the service vanishing and coming back,
// injected failures, frames, and start-up options.
#include "sim_client.h"

#include "autoptr-fd.h"

#include <string.h>
#include <sys/socket.h>

using simtest::GRAPHICS;
using simtest::OVERLAY;

namespace
{

// Runs the simulator with just the fixture's own arguments, so these tests see its default
// streams.
class Control : public simtest::SimFixture
{
};

// Entries keep the order of arrival, which the test compares as a whole.
struct signal_log {
    std::vector<std::string> entries; // "<member> <path>"
};

// InterfacesAdded and InterfacesRemoved both carry the object path as their first argument, so one
// handler serves both. It runs from the main context of the thread that subscribed, so entries
// grow only while that context is being run.
void on_manager_signal(GDBusConnection *, const char *, const char *, const char *,
                       const char *member, GVariant *parameters, gpointer data)
{
    const char *path = nullptr;
    g_variant_get_child(parameters, 0, "&o", &path);
    static_cast<signal_log *>(data)->entries.push_back(std::string(member) + " " + path);
}

// Adds and removes one numbered stream and one at a free path, with two refused requests in
// between. Since the log is compared exactly, the refusals must not produce signals either.
TEST_F(Control, AddedAndRemovedStreamsAreAnnounced)
{
    signal_log log;
    // The null member lets both signals through. Subscribing has to come before the first
    // AddStream, or its signal would be missed.
    unsigned sub = g_dbus_connection_signal_subscribe(
        bus(), GRAPHICS, "org.freedesktop.DBus.ObjectManager", nullptr,
        "/com/orvex/Graphics2/Stream", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_manager_signal, &log,
        nullptr);
    g_autoptr(GVariant) added = control(
        "AddStream",
        g_variant_new_parsed("({'Stream': <7>, 'Camera': <'quad'>, 'Resolution': <'800x600'>, "
                             "'Rotation': <0>, 'Type': <'jpeg'>},)"),
        "(o)");
    g_autoptr(GError) error = nullptr;
    // Passing an error makes call leave the judgement to the test; without it the expected refusal
    // would itself be recorded as a failure.
    g_autoptr(GVariant) duplicate =
        control("AddStream", g_variant_new_parsed("({'Stream': <7>},)"), "(o)", &error);
    EXPECT_EQ(duplicate, nullptr);
    g_autoptr(GVariant) removed = control("RemoveStream", g_variant_new("(i)", 7));
    // A broken stream object at a path of the test's choosing: no number, no properties.
    g_autoptr(GVariant) odd = control(
        "AddStreamAt",
        g_variant_new_parsed("(@o '/com/orvex/Graphics2/Stream/odd', {'Type': <'h264'>})"), "(o)");
    g_autoptr(GVariant) listing =
        call(GRAPHICS, "/com/orvex/Graphics2/Stream", "org.freedesktop.DBus.ObjectManager",
             "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    // The reply is a tuple, so the dictionary must be taken out of it before a path can be looked
    // up.
    g_autoptr(GVariant) objects = g_variant_get_child_value(listing, 0);
    g_autoptr(GVariant) odd_entry =
        g_variant_lookup_value(objects, "/com/orvex/Graphics2/Stream/odd", nullptr);
    EXPECT_NE(odd_entry, nullptr);
    g_autoptr(GError) outside_error = nullptr;
    // A path outside the stream tree is refused, so AddStreamAt is free only in the last part of
    // the path.
    g_autoptr(GVariant) outside = control(
        "AddStreamAt", g_variant_new_parsed("(@o '/elsewhere', @a{sv} {})"), "(o)", &outside_error);
    EXPECT_EQ(outside, nullptr);
    g_autoptr(GVariant) odd_gone =
        control("RemoveStreamAt", g_variant_new_parsed("(@o '/com/orvex/Graphics2/Stream/odd',)"));
    // Signals may arrive after the method replies, hence the wait. It stops at four or more, and
    // the exact comparison below then catches a wrong order or an extra entry.
    EXPECT_TRUE(vbtest::wait_until([&]() { return log.entries.size() >= 4; }, 5000));
    EXPECT_EQ(log.entries,
              (std::vector<std::string>{"InterfacesAdded /com/orvex/Graphics2/Stream/7",
                                        "InterfacesRemoved /com/orvex/Graphics2/Stream/7",
                                        "InterfacesAdded /com/orvex/Graphics2/Stream/odd",
                                        "InterfacesRemoved /com/orvex/Graphics2/Stream/odd"}));
    // log is a local variable that the handler writes to, so the subscription has to end before
    // the test returns.
    g_dbus_connection_signal_unsubscribe(bus(), sub);
}

// Follows one service through a full outage: an overlay and a channel exist beforehand, both names
// go, and afterwards the default streams are back and new overlays can be made.
TEST_F(Control, VanishDropsNamesChannelsAndOverlaysAndReappearRestores)
{
    create_overlay({{"Size", "16x16"}});
    // Opened before the outage, because the test needs a channel that the simulator drops from its
    // side.
    g_auto(VbFd) channel = fd_call("GetCommandChannel");
    g_autoptr(GVariant) gone = control("Vanish", nullptr);
    EXPECT_TRUE(vbtest::wait_for_bus_name_gone(private_bus_.address(), GRAPHICS, 5000));
    EXPECT_TRUE(vbtest::wait_for_bus_name_gone(private_bus_.address(), OVERLAY, 5000));
    // exchange reports the same text whether the send fails or the read meets the end of the
    // channel. The id does not matter, as no reply can come.
    EXPECT_EQ(exchange(channel, get_buffer_request(1)), "<closed>");
    // The control name keeps answering during the outage, which lets the test see that the overlay
    // made above is gone.
    g_autoptr(GVariant) list = control("ListOverlays", nullptr, "(aa{sv})");
    EXPECT_EQ(g_variant_n_children(g_variant_get_child_value(list, 0)), 0u);

    g_autoptr(GVariant) back = control("Reappear", nullptr);
    EXPECT_TRUE(vbtest::wait_for_bus_name(private_bus_.address(), GRAPHICS, 5000));
    g_autoptr(GVariant) streams =
        call(GRAPHICS, "/com/orvex/Graphics2/Stream", "org.freedesktop.DBus.ObjectManager",
             "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    ASSERT_NE(streams, nullptr);
    // A lower bound, so adding another default stream doesn't break the test.
    EXPECT_GE(g_variant_n_children(g_variant_get_child_value(streams, 0)), 5u);
    EXPECT_FALSE(create_overlay({{"Size", "16x16"}}).empty());
}

// Goes through the kinds of failure on both routes, D-Bus calls and channel requests. Each fault
// is armed with a count and used up by the next calls of that member, so the order of the steps
// matters throughout.
TEST_F(Control, InjectedFailuresHitTheNextCallsOnly)
{
    // With a count of 2, both calls in the loop fail and the third, after it, succeeds.
    inject("CreateOverlay", 2,
           g_variant_new_parsed("{'name': <'com.example.Busy'>, 'message': <'busy'>}"));
    for (int i = 0; i < 2; i++) {
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(create_overlay({{"Size", "16x16"}}, &error), "");
        ASSERT_NE(error, nullptr);
        // Gives the D-Bus name of the error as the service sent it, which the GError's own domain
        // and code would not show for a custom name.
        g_autofree char *remote = g_dbus_error_get_remote_error(error);
        EXPECT_STREQ(remote, "com.example.Busy");
    }
    std::string path = create_overlay({{"Size", "16x16"}});
    ASSERT_FALSE(path.empty());
    // Kept to compare with the value read after the failed Get below.
    int32_t id = overlay_id(path);

    // A reply without arguments where the caller expects some.
    inject("GetSourceResolution", 1, g_variant_new_parsed("{'mode': <'empty'>}"));
    // No reply type is given on purpose: asking for "(s)" would turn the empty reply into an error
    // inside GLib, and its child count could not be checked.
    g_autoptr(GVariant) empty =
        call(GRAPHICS, "/com/orvex/Graphics2", "com.orvex.Graphics2.Overlay", "GetSourceResolution",
             g_variant_new("(i)", 1));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(g_variant_n_children(empty), 0u);

    // Empty options still make the call fail. The fault is spent by the direct call that passes an
    // error, since overlay_id would report it as a test failure; the overlay_id after it shows
    // that one call was hit and the value is unchanged.
    inject("Get", 1, g_variant_new_parsed("@a{sv} {}"));
    g_autoptr(GError) get_error = nullptr;
    g_autoptr(GVariant) get =
        call(OVERLAY, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "com.orvex.Overlay2.Overlay", "OverlayId"), "(v)", &get_error);
    EXPECT_EQ(get, nullptr);
    EXPECT_EQ(overlay_id(path), id);

    // Channel requests: an error object, verbatim text, an empty reply, then a closed channel.
    g_auto(VbFd) channel = fd_call("GetCommandChannel");
    // Faults named after channel methods are answered on the channel and not over D-Bus. The
    // search is for the error object alone, so the rest of the reply may vary.
    inject("getBuffer", 1, g_variant_new_parsed("{'code': <7>, 'message': <'busy'>}"));
    EXPECT_NE(exchange(channel, get_buffer_request(id)).find("{\"code\":7,\"message\":\"busy\"}"),
              std::string::npos);
    inject("getBuffer", 1, g_variant_new_parsed("{'mode': <'text'>, 'text': <'{\"data\": {}}'>}"));
    EXPECT_EQ(exchange(channel, get_buffer_request(id)), "{\"data\": {}}");
    // Both getBuffer faults are spent by now, so this fetches a real handle for the two submits
    // below.
    int64_t handle = get_buffer(channel, id);
    inject("submitBuffer", 1, g_variant_new_parsed("{'mode': <'empty'>}"));
    EXPECT_EQ(exchange(channel, submit_request(id, handle)), "");
    // The request was well formed and its handle real, yet a submit swallowed by a fault is not
    // counted.
    EXPECT_EQ(counters(-1)["submits"], 0u);
    // This has to be the last channel step, since the channel can't be used afterwards.
    inject("submitBuffer", 1, g_variant_new_parsed("{'mode': <'close'>}"));
    EXPECT_EQ(exchange(channel, submit_request(id, handle)), "<closed>");

    // Cleared faults no longer fire.
    inject("CreateOverlay", 5, g_variant_new_parsed("@a{sv} {}"));
    g_autoptr(GVariant) cleared = control("ClearFailures", nullptr);
    EXPECT_FALSE(create_overlay({{"Size", "16x16"}}).empty());
}

TEST_F(Control, FramesComeAsPngAndFollowTheStreamSize)
{
    g_autoptr(GVariant) png = control("GetFrame", g_variant_new("(is)", 2, "png"), "(ayii)");
    ASSERT_NE(png, nullptr);
    g_autoptr(GVariant) data = g_variant_get_child_value(png, 0);
    gsize size = 0;
    const auto *bytes = static_cast<const uint8_t *>(g_variant_get_fixed_array(data, &size, 1));
    ASSERT_GT(size, 8u);
    // A PNG file starts with byte 0x89 and the letters PNG. The hex escape ends by itself at P,
    // which is not a hex digit.
    EXPECT_EQ(memcmp(bytes, "\x89PNG", 4), 0);
    int width = 0, height = 0;
    g_variant_get_child(png, 1, "i", &width);
    g_variant_get_child(png, 2, "i", &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) missing =
        control("GetFrame", g_variant_new("(is)", 42, "png"), "(ayii)", &error);
    EXPECT_EQ(missing, nullptr);
}

// Compares a grid of points with their mirrored or rotated places. In a 1920x1080 frame, (0, 300)
// lies at (1919, 300) when mirrored and at (1919, 779) when rotated by 180 degrees.
TEST_F(Control, MirroredAndRotatedStreamsFlipTheSceneButNotOverlays)
{
    // Streams 1, 4 and 5 show the same 1920x1080 scene: plain, mirrored, rotated.
    simtest::frame plain = get_frame(1), mirrored = get_frame(4), rotated = get_frame(5);
    ASSERT_EQ(plain.width, 1920);
    int same_mirrored = 0, same_rotated = 0;
    for (int y = 300; y < 1000; y += 37) {
        for (int x = 0; x < 1920; x += 41) {
            same_mirrored += plain.at(x, y) == mirrored.at(1919 - x, y);
            same_rotated += plain.at(x, y) == rotated.at(1919 - x, 1079 - y);
        }
    }
    // The loops take 19 rows, 300 to 966, and 47 columns, 0 to 1886, which makes 893 points. Nine
    // tenths is 803 in whole numbers, so at least 804 must match and a few differing pixels are
    // tolerated.
    int samples = 19 * 47;
    EXPECT_GT(same_mirrored, samples * 9 / 10);
    EXPECT_GT(same_rotated, samples * 9 / 10);
}

TEST_F(Control, TheSunStandsWhereARectilinearLensShowsIt)
{
    double x = 0, y = 0;
    EXPECT_FALSE(simtest::sun_centre(get_frame(1), &x, &y)) << "off at the start";

    // Head at pan 0, tilt 0, fov 60: 20 degrees right and 10 up lie at
    // (960 + tan 20° · k, 540 − tan 10° / cos 20° · k) with k = 960 / tan 30°.
    g_autoptr(GVariant) shown = control("SetSun", g_variant_new("(bdd)", TRUE, 20.0, 10.0));
    // Asserted, not just expected: on false, x and y would keep old values and the checks below
    // would test those. Here k is about 1662.77, so x = 960 + 605.198 and y = 540 - 312.007.
    ASSERT_TRUE(simtest::sun_centre(get_frame(1), &x, &y));
    EXPECT_NEAR(x, 1565.198, 0.2);
    EXPECT_NEAR(y, 227.993, 0.2);
    ASSERT_TRUE(simtest::sun_centre(get_frame(4), &x, &y));
    // The mirror image is at 1920 - x and not 1919 - x, because sun_centre measures to pixel
    // centres. The expected value is 354.802.
    EXPECT_NEAR(x, 1920 - 1565.198, 0.2) << "mirrored";
    ASSERT_TRUE(simtest::sun_centre(get_frame(5), &x, &y));
    EXPECT_NEAR(y, 1080 - 227.993, 0.2) << "rotated";

    g_autoptr(GError) error = nullptr;
    // 91 degrees up is past the zenith. The error kind is checked too, so a timeout or a missing
    // method would not pass as a refusal.
    g_autoptr(GVariant) refused =
        control("SetSun", g_variant_new("(bdd)", TRUE, 0.0, 91.0), nullptr, &error);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS));
    // The angles are the valid ones from before, so only the first argument can be what hides the
    // disc.
    g_autoptr(GVariant) hidden = control("SetSun", g_variant_new("(bdd)", FALSE, 20.0, 10.0));
    EXPECT_FALSE(simtest::sun_centre(get_frame(1), &x, &y));
}

// Starts the simulator with a streams file and a stream option together, to see how the two
// combine.
class Options : public simtest::SimFixture
{
  protected:
    std::vector<std::string> sim_args() override
    {
        // SetUp calls this before it starts the simulator, so the file is complete by the time it
        // is read.
        vbtest::write_file(dir_.file("streams.conf"), "[source]\n"
                                                      "1=2560x1440\n"
                                                      "[stream 9]\n"
                                                      "Resolution=1280x1024\n"
                                                      "Rotation=180\n"
                                                      "Q5ARGBSwap=false\n");
        return {"--streams", dir_.file("streams.conf"), "--stream", "3=640x480,mirror,camera=2"};
    }
};

TEST_F(Options, StreamsFileAndOptionsReplaceTheDefaults)
{
    g_autoptr(GVariant) reply =
        call(GRAPHICS, "/com/orvex/Graphics2/Stream", "org.freedesktop.DBus.ObjectManager",
             "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    ASSERT_NE(reply, nullptr);
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    // Stream 9 comes from the file and stream 3 from the command line; a count of exactly two
    // shows that none of the default streams remain.
    ASSERT_EQ(g_variant_n_children(objects), 2u);
    g_autoptr(GVariant) nine =
        g_variant_lookup_value(objects, "/com/orvex/Graphics2/Stream/9", nullptr);
    ASSERT_NE(nine, nullptr);
    g_autoptr(GVariant) props =
        g_variant_lookup_value(nine, "com.orvex.Graphics2.Stream", G_VARIANT_TYPE_VARDICT);
    // Both start at values the test does not expect, so a lookup that finds nothing cannot pass by
    // luck.
    int rotation = 0;
    gboolean swap = TRUE;
    EXPECT_TRUE(g_variant_lookup(props, "Rotation", "i", &rotation));
    EXPECT_TRUE(g_variant_lookup(props, "Q5ARGBSwap", "b", &swap));
    EXPECT_EQ(rotation, 180);
    EXPECT_FALSE(swap);
    g_autoptr(GVariant) source =
        call(GRAPHICS, "/com/orvex/Graphics2", "com.orvex.Graphics2.Overlay", "GetSourceResolution",
             g_variant_new("(i)", 1), "(s)");
    // Borrowed from source, so it is valid only as long as source is.
    const char *text = nullptr;
    g_variant_get(source, "(&s)", &text);
    EXPECT_STREQ(text, "2560x1440");
}

// Does not use SimFixture, whose SetUp waits for the control name: here the simulator has to give
// up by itself. Each case pairs an option with a bad value, and that value labels a failure.
TEST(CameraSimStart, BadOptionsEndWithAMessage)
{
    vbtest::PrivateBus bus;
    bus.start();
    vbtest::TempDir dir;
    const std::vector<std::string> CASES[] = {
        {"--stream", "1=wide"},
        {"--stream", "1=640x480,sideways"},
        {"--streams", "/nonexistent/streams.conf"},
        {"--device-size", "0"},
    };
    for (const auto &args : CASES) {
        std::vector<std::string> argv{CAMERA_SIM_PATH, "--http", "off"};
        argv.insert(argv.end(), args.begin(), args.end());
        vbtest::Process sim;
        sim.start(argv, {}, "", dir.file("err"));
        int status = sim.wait(5000);
        // A crash or a timeout would not give status 1, so this accepts only a deliberate refusal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << args[1];
        EXPECT_TRUE(g_str_has_prefix(vbtest::read_file(dir.file("err")).c_str(), "camera-sim"))
            << args[1];
    }
}

} // namespace
