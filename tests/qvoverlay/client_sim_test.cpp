// The overlay client library as an application uses it, against the camera simulator on a
// private bus. A small application paints every overlay solid red and records what it was
// asked to draw; the simulator's own view (its overlays, counters and composited frames)
// shows what really reached the streams.
#include "qvoverlay.h"
#include "stream.h"

#include "sim_bus.h"
#include "testsupport.h"

#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace
{

const char *const GRAPHICS_NAME = "com.orvex.Graphics2";

struct Draw {
    int overlay;
    int stream;
    int width;
    int height;
    double scale_x;
    double scale_y;
};

// The test application: its three callbacks and what they saw.
struct App {
    std::vector<Draw> draws;
    int zero_width_on_stream = -1;   // the adjustment callback empties the width there
    int bottom_right_on_stream = -1; // and moves the overlay to the bottom right there
    bool wide_streams_only = false;
};
App app;

void render(cairo_t *cr, int id, qvoverlay_stream_data *stream, int, float, float, int width,
            int height)
{
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    app.draws.push_back({id, stream->id, width, height, matrix.xx, matrix.yy});
    cairo_set_source_rgba(cr, 1.0, 0.0, 0.0, 1.0);
    cairo_paint(cr);
}

void adjust(int, qvoverlay_stream_data *stream, int *position_type, float *, float *, int *width,
            int *)
{
    if (stream->id == app.zero_width_on_stream)
        *width = 0;
    if (stream->id == app.bottom_right_on_stream)
        *position_type = QVOVERLAY_POSITION_BOTTOMRIGHT;
}

int select_stream(int, int width, int, int, int)
{
    return !app.wide_streams_only || width >= 800;
}

// Service overlay sizes per stream, as the simulator holds them.
using Sizes = std::map<int, std::vector<std::string>>;

// What every open descriptor points at, so a leak shows which kind it is.
std::vector<std::string> open_descriptors()
{
    std::vector<std::string> targets;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return targets;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir))
            continue;
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[256] = "";
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0)
            target[length] = '\0';
        // GLib's synchronous bus calls make short-lived main contexts whose wakeup
        // descriptors its worker thread releases a moment later; they are not ours.
        if (strcmp(target, "anon_inode:[eventfd]") == 0)
            continue;
        // Socket and memfd inode numbers change as descriptors are made anew.
        std::string kind(target);
        kind = kind.substr(0, kind.find_first_of("[:"));
        targets.push_back(kind.empty() ? target : kind);
    }
    closedir(dir);
    std::sort(targets.begin(), targets.end());
    return targets;
}

// Mappings of the camera device (a memfd in the simulator).
int count_device_mappings()
{
    std::string maps = vbtest::read_file("/proc/self/maps");
    int count = 0;
    for (size_t at = maps.find("memfd:"); at != std::string::npos; at = maps.find("memfd:", at + 1))
        count++;
    return count;
}

class OverlayClient : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { suite_.start(); }

    static void TearDownTestSuite() { suite_.stop(); }

    void SetUp() override { app = App(); }

    void TearDown() override
    {
        qvoverlay_cleanup();
        sim_.stop();
        ASSERT_TRUE(vbtest::wait_for_bus_name_gone(suite_.address(), GRAPHICS_NAME, 5000));
    }

    // Streams as "ID=WxH[,options]"; camera 1's source is 1920x1080.
    void start_sim(const std::vector<std::string> &streams)
    {
        std::vector<std::string> argv = {CAMERA_SIM_PATH, "--http=off", "--device-size=64",
                                         "--source=1920x1080"};
        for (const std::string &stream : streams)
            argv.push_back("--stream=" + stream);
        suite_.start_sim(&sim_, argv);
    }

    static void init_library()
    {
        qvoverlay_settings settings = {render, adjust, select_stream};
        g_autoptr(GError) error = nullptr;
        qvoverlay_init(&settings, &error);
        ASSERT_EQ(error, nullptr) << error->message;
    }

    static int create(int width, int height, int colorspace, bool scaled, GError **error)
    {
        qvoverlay_overlay_data data;
        qvoverlay_init_overlay_data(&data);
        data.position_type = QVOVERLAY_POSITION_TOPLEFT;
        data.width = width;
        data.height = height;
        data.colorspace = colorspace;
        data.scale_to_stream = scaled;
        return qvoverlay_create_overlay(&data, error);
    }

    static int create_red_box()
    {
        g_autoptr(GError) error = nullptr;
        int id = create(64, 32, QVOVERLAY_COLORSPACE_ARGB32, false, &error);
        EXPECT_EQ(error, nullptr) << error->message;
        return id;
    }

    static GVariant *control(const char *method, GVariant *parameters)
    {
        return suite_.control(method, parameters);
    }

    static void call(const char *method, GVariant *parameters = nullptr)
    {
        suite_.call(method, parameters);
    }

    static void inject(const char *member, const char *mode)
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "mode", g_variant_new_string(mode));
        call("InjectFailure",
             g_variant_new("(su@a{sv})", member, 1u, g_variant_builder_end(&options)));
    }

    static void add_stream(int id, const char *resolution)
    {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "Stream", g_variant_new_int32(id));
        g_variant_builder_add(&properties, "{sv}", "Camera", g_variant_new_string("1"));
        g_variant_builder_add(&properties, "{sv}", "Resolution", g_variant_new_string(resolution));
        g_variant_builder_add(&properties, "{sv}", "Rotation", g_variant_new_int32(0));
        g_variant_builder_add(&properties, "{sv}", "MirrorEnabled", g_variant_new_int32(0));
        g_variant_builder_add(&properties, "{sv}", "Q5ARGBSwap", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&properties, "{sv}", "Type", g_variant_new_string("h264"));
        call("AddStream", g_variant_new("(@a{sv})", g_variant_builder_end(&properties)));
    }

    // "Size" (or another property) of every overlay at the service, by the stream it was
    // created on.
    static Sizes service_overlays(const char *property = "Size")
    {
        Sizes sizes;
        g_autoptr(GVariant) reply = control("ListOverlays", nullptr);
        if (reply == nullptr)
            return sizes;
        g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
        GVariantIter iter;
        GVariant *overlay = nullptr;
        g_variant_iter_init(&iter, list);
        while ((overlay = g_variant_iter_next_value(&iter)) != nullptr) {
            g_autoptr(GVariant) properties =
                g_variant_lookup_value(overlay, "Properties", G_VARIANT_TYPE("a{ss}"));
            const char *stream = "-1";
            const char *size = "";
            g_variant_lookup(properties, "Stream", "&s", &stream);
            g_variant_lookup(properties, property, "&s", &size);
            sizes[atoi(stream)].push_back(size);
            g_variant_unref(overlay);
        }
        for (auto &entry : sizes)
            std::sort(entry.second.begin(), entry.second.end());
        return sizes;
    }

    static unsigned counter(const char *name)
    {
        g_autoptr(GVariant) reply = control("GetCounters", g_variant_new("(i)", -1));
        guint32 value = 0;
        if (reply != nullptr) {
            g_autoptr(GVariant) counters = g_variant_get_child_value(reply, 0);
            g_variant_lookup(counters, name, "u", &value);
        }
        return value;
    }

    // True when the stream's composited frame shows the red box at its top-left corner.
    static bool red_at_top_left(int stream)
    {
        g_autoptr(GVariant) reply = control("GetFrame", g_variant_new("(is)", stream, "rgba"));
        if (reply == nullptr)
            return false;
        g_autoptr(GVariant) data = nullptr;
        int width = 0, height = 0;
        g_variant_get(reply, "(@ayii)", &data, &width, &height);
        gsize size = 0;
        const guint8 *pixels = (const guint8 *)g_variant_get_fixed_array(data, &size, 1);
        size_t at = ((size_t)8 * width + 8) * 4;
        if (size < at + 4)
            return false;
        return pixels[at] == 255 && pixels[at + 1] == 0 && pixels[at + 2] == 0;
    }

    static bool redraw_works()
    {
        GError *error = nullptr;
        qvoverlay_redraw(&error);
        bool ok = error == nullptr;
        g_clear_error(&error);
        return ok;
    }

    static bool redraw_refused_for_absence()
    {
        GError *error = nullptr;
        qvoverlay_redraw(&error);
        bool refused = g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_NO_SERVICE);
        g_clear_error(&error);
        return refused;
    }

    static bool drawn(int overlay, int stream)
    {
        return std::any_of(app.draws.begin(), app.draws.end(), [&](const Draw &d) {
            return d.overlay == overlay && d.stream == stream;
        });
    }

    static qvotest::SimBus suite_;
    vbtest::Process sim_;
};

qvotest::SimBus OverlayClient::suite_;

TEST_F(OverlayClient, BufferSizesAreScaledAndRoundedPerStream)
{
    start_sim({"1=1920x1080", "2=960x540", "3=1280x1024,camera=2"});
    call("SetSourceResolution", g_variant_new("(is)", 2, "2560x1440"));
    init_library();

    struct Overlay {
        int width, height, colorspace;
        bool scaled;
    };
    const Overlay overlays[] = {
        {250, 100, QVOVERLAY_COLORSPACE_ARGB32, false},
        {250, 100, QVOVERLAY_COLORSPACE_1BIT_PALETTE, false},
        {256, 256, QVOVERLAY_COLORSPACE_4BIT_PALETTE, false},
        {1, 17, QVOVERLAY_COLORSPACE_ARGB32, false},
        {400, 100, QVOVERLAY_COLORSPACE_ARGB32, true},
        {300, 100, QVOVERLAY_COLORSPACE_ARGB32, true},
    };
    for (const Overlay &o : overlays) {
        g_autoptr(GError) error = nullptr;
        create(o.width, o.height, o.colorspace, o.scaled, &error);
        ASSERT_EQ(error, nullptr) << error->message;
    }

    struct Case {
        int overlay, stream;
        int buffer_width, buffer_height;
        double scale_x, scale_y; // of the context the application draws on
    };
    const double camera2 = 1024.0 / 1440.0; // the larger of the two ratios
    const Case cases[] = {
        {0, 1, 256, 112, 1.0, 1.0},        {1, 1, 256, 128, 1.0, 1.0}, {2, 1, 256, 256, 0.5, 1.0},
        {3, 1, 16, 32, 1.0, 1.0},          {4, 2, 208, 64, 0.5, 0.5},  {4, 1, 400, 112, 1.0, 1.0},
        {5, 3, 224, 80, camera2, camera2},
    };
    app.draws.clear();
    ASSERT_TRUE(redraw_works());
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "overlay " << c.overlay << " on stream " << c.stream);
        auto draw = std::find_if(app.draws.begin(), app.draws.end(), [&](const Draw &d) {
            return d.overlay == c.overlay && d.stream == c.stream;
        });
        ASSERT_NE(draw, app.draws.end());
        EXPECT_EQ(draw->width, c.buffer_width);
        EXPECT_EQ(draw->height, c.buffer_height);
        EXPECT_DOUBLE_EQ(draw->scale_x, c.scale_x);
        EXPECT_DOUBLE_EQ(draw->scale_y, c.scale_y);
        std::string size = std::to_string(c.buffer_width) + "x" + std::to_string(c.buffer_height);
        std::vector<std::string> on_stream = service_overlays()[c.stream];
        EXPECT_NE(std::find(on_stream.begin(), on_stream.end(), size), on_stream.end()) << size;
    }
    // Every overlay once on each stream, nothing left over from the creates.
    Sizes sizes = service_overlays();
    EXPECT_EQ(sizes.size(), 3u);
    for (const auto &entry : sizes)
        EXPECT_EQ(entry.second.size(), G_N_ELEMENTS(overlays)) << "stream " << entry.first;
}

TEST_F(OverlayClient, ZeroWidthOnOneStreamReportsAndTheOthersAreDrawn)
{
    start_sim({"1=800x450", "2=640x360", "3=640x360"});
    init_library();
    app.zero_width_on_stream = 2;

    g_autoptr(GError) error = nullptr;
    int id = create(100, 40, QVOVERLAY_COLORSPACE_ARGB32, false, &error);
    EXPECT_EQ(id, 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, QVOVERLAY_ERROR);
    EXPECT_EQ(error->code, QVOVERLAY_ERROR_BAD_SIZE);
    EXPECT_STREQ(error->message, "Invalid overlay size: 0x40");

    EXPECT_TRUE(drawn(id, 1));
    EXPECT_TRUE(drawn(id, 3));
    EXPECT_FALSE(drawn(id, 2));
    Sizes sizes = service_overlays();
    EXPECT_EQ(sizes[1].size(), 1u);
    EXPECT_EQ(sizes[3].size(), 1u);
    EXPECT_EQ(sizes.count(2), 0u);
    EXPECT_TRUE(red_at_top_left(1));
    EXPECT_FALSE(red_at_top_left(2));
}

TEST_F(OverlayClient, AdjustmentMovesTheOverlayOnItsStreamForOneRedraw)
{
    start_sim({"1=640x360", "2=640x360"});
    init_library();
    app.bottom_right_on_stream = 2;
    create_red_box();
    Sizes positions = service_overlays("Position");
    EXPECT_EQ(positions[1], std::vector<std::string>{"topleft"});
    EXPECT_EQ(positions[2], std::vector<std::string>{"bottomright"});

    app.bottom_right_on_stream = -1;
    ASSERT_TRUE(redraw_works());
    positions = service_overlays("Position");
    EXPECT_EQ(positions[1], std::vector<std::string>{"topleft"});
    EXPECT_EQ(positions[2], std::vector<std::string>{"topleft"});
}

TEST_F(OverlayClient, DestroyRemovesTheOverlayFromEveryStreamBeforeDrawing)
{
    start_sim({"1=1920x1080", "2=1280x720"});
    init_library();
    int kept = create_red_box();
    int gone = create(32, 32, QVOVERLAY_COLORSPACE_ARGB32, false, nullptr);
    ASSERT_EQ(service_overlays()[1].size(), 2u);
    unsigned removes = counter("removes");

    app.draws.clear();
    g_autoptr(GError) error = nullptr;
    qvoverlay_destroy_overlay(gone, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(counter("removes"), removes + 2);
    EXPECT_FALSE(drawn(gone, 1));
    EXPECT_TRUE(drawn(kept, 1));
    EXPECT_TRUE(drawn(kept, 2));
    Sizes sizes = service_overlays();
    EXPECT_EQ(sizes[1].size(), 1u);
    EXPECT_EQ(sizes[2].size(), 1u);
}

// An unchanged overlay costs one buffer exchange per stream and redraw, nothing on the bus.
TEST_F(OverlayClient, SteadyRedrawsOnlyExchangeBuffers)
{
    start_sim({"1=1920x1080", "2=960x540"});
    init_library();
    create(250, 100, QVOVERLAY_COLORSPACE_ARGB32, true, nullptr);
    create(100, 50, QVOVERLAY_COLORSPACE_1BIT_PALETTE, false, nullptr);
    call("ResetCounters");

    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(redraw_works());
    EXPECT_EQ(counter("creates"), 0u);
    EXPECT_EQ(counter("removes"), 0u);
    EXPECT_EQ(counter("property_changes"), 0u);
    EXPECT_EQ(counter("get_buffers"), 12u);
    EXPECT_EQ(counter("submits"), 12u);
}

TEST_F(OverlayClient, ReloadBuildsEveryOverlayAnewOnce)
{
    start_sim({"1=640x360", "2=480x270"});
    init_library();
    create_red_box();
    create(32, 32, QVOVERLAY_COLORSPACE_ARGB32, false, nullptr);
    unsigned creates = counter("creates");
    unsigned removes = counter("removes");

    g_autoptr(GError) error = nullptr;
    qvoverlay_reload_streams(&error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(counter("removes"), removes + 4);
    EXPECT_EQ(counter("creates"), creates + 4);
    Sizes sizes = service_overlays();
    EXPECT_EQ(sizes[1].size(), 2u);
    EXPECT_EQ(sizes[2].size(), 2u);
    EXPECT_TRUE(red_at_top_left(2));
}

TEST_F(OverlayClient, IdsStartAgainAndServiceOverlaysGoAfterCleanup)
{
    start_sim({"1=640x360"});
    init_library();
    EXPECT_EQ(create_red_box(), 0);
    EXPECT_EQ(create_red_box(), 1);
    qvoverlay_cleanup();
    EXPECT_TRUE(service_overlays().empty());

    init_library();
    EXPECT_EQ(create_red_box(), 0);
    EXPECT_EQ(service_overlays()[1].size(), 1u);
    EXPECT_TRUE(red_at_top_left(1));
}

TEST_F(OverlayClient, InitFailsWithTheServiceErrorWhenTheSourceSizeIsRefused)
{
    start_sim({"1=1920x1080"});
    inject("GetSourceResolution", "error");
    qvoverlay_settings settings = {render, nullptr, nullptr};
    g_autoptr(GError) error = nullptr;
    qvoverlay_init(&settings, &error);
    ASSERT_NE(error, nullptr);
    g_autofree char *remote = g_dbus_error_get_remote_error(error);
    EXPECT_STREQ(remote, "org.vistabar.CameraSim.Error.Injected");
    qvoverlay_cleanup();

    // Not initialised: a later init works as the first would.
    init_library();
    EXPECT_EQ(create_red_box(), 0);
}

// Streams that come and go while overlays exist; the application keeps streams of 800
// pixels and more only.
TEST_F(OverlayClient, OverlaysFollowStreamsAddedAndRemoved)
{
    start_sim({"1=800x450", "2=640x480"});
    app.wide_streams_only = true;
    init_library();
    int id = create_red_box();
    EXPECT_TRUE(red_at_top_left(1));
    EXPECT_FALSE(red_at_top_left(2));
    EXPECT_EQ(service_overlays().count(2), 0u);

    add_stream(3, "832x468");
    add_stream(4, "640x360");
    ASSERT_TRUE(vbtest::wait_until([&] { return service_overlays().count(3) == 1; }, 5000));
    EXPECT_TRUE(drawn(id, 3));
    EXPECT_TRUE(red_at_top_left(3));

    call("RemoveStream", g_variant_new("(i)", 1));
    ASSERT_TRUE(vbtest::wait_until([&] { return service_overlays().count(1) == 0; }, 5000));

    app.draws.clear();
    ASSERT_TRUE(redraw_works());
    EXPECT_FALSE(drawn(id, 1));
    EXPECT_FALSE(drawn(id, 4));
    EXPECT_TRUE(drawn(id, 3));
    EXPECT_EQ(service_overlays().count(4), 0u);
}

// A removal takes away the stream its path announced, whatever the path ends in.
TEST_F(OverlayClient, StreamRemovalFollowsTheAnnouncingPath)
{
    start_sim({"0=1280x720", "1=1280x720", "8=1280x720"});
    init_library();
    int id = create_red_box();
    ASSERT_EQ(service_overlays().size(), 3u);

    auto add_at = [](const char *path, int stream) {
        g_autoptr(GVariant) properties = g_variant_ref_sink(g_variant_new_parsed(
            "{'Stream': <%i>, 'Camera': <'1'>, 'Resolution': <'640x360'>, 'Rotation': <0>}",
            stream));
        call("AddStreamAt", g_variant_new("(o@a{sv})", path, properties));
    };
    auto remove_at = [](const char *path) { call("RemoveStreamAt", g_variant_new("(o)", path)); };
    add_at("/com/orvex/Graphics2/Stream/extra", 5);
    add_at("/com/orvex/Graphics2/Stream/sub/1", 6);
    ASSERT_TRUE(vbtest::wait_until([] { return service_overlays().size() == 5u; }, 5000));

    remove_at("/com/orvex/Graphics2/Stream/extra");
    ASSERT_TRUE(vbtest::wait_until([] { return service_overlays().count(5) == 0; }, 5000));
    remove_at("/com/orvex/Graphics2/Stream/sub/1");
    ASSERT_TRUE(vbtest::wait_until([] { return service_overlays().count(6) == 0; }, 5000));
    Sizes sizes = service_overlays();
    EXPECT_EQ(sizes.count(0), 1u);
    EXPECT_EQ(sizes.count(1), 1u);
    EXPECT_EQ(sizes.count(8), 1u);

    // A path that announced nothing takes nothing away; a stream's own path does.
    auto removed = [](const char *path) {
        g_autoptr(GVariant) parameters =
            g_variant_ref_sink(g_variant_new_parsed("(%o, ['com.orvex.Graphics2.Stream'])", path));
        on_streams_changed(nullptr, nullptr, "InterfacesRemoved", parameters, nullptr);
    };
    removed("/com/orvex/Graphics2/Stream/main");
    removed("/com/orvex/Graphics2/Stream/8");
    sizes = service_overlays();
    EXPECT_EQ(sizes.count(0), 1u);
    EXPECT_EQ(sizes.count(8), 0u);

    app.draws.clear();
    ASSERT_TRUE(redraw_works());
    EXPECT_EQ(app.draws.size(), 2u);
    EXPECT_TRUE(drawn(id, 0));
    EXPECT_TRUE(drawn(id, 1));
}

// A stream announced again replaces the tracked one; any other signal lists all anew.
TEST_F(OverlayClient, StreamAnnouncedAgainIsReplacedAndOtherSignalsRelist)
{
    start_sim({"1=640x360", "2=640x360"});
    init_library();
    int id = create_red_box();
    unsigned creates = counter("creates");
    unsigned removes = counter("removes");

    app.draws.clear();
    g_autoptr(GVariant) added = g_variant_ref_sink(g_variant_new_parsed(
        "(objectpath '/com/orvex/Graphics2/Stream/2', {'com.orvex.Graphics2.Stream': "
        "{'Stream': <2>, 'Camera': <'1'>, 'Resolution': <'480x270'>, 'Rotation': <0>}})"));
    on_streams_changed(nullptr, nullptr, "InterfacesAdded", added, nullptr);
    EXPECT_EQ(counter("removes"), removes + 1);
    EXPECT_EQ(counter("creates"), creates + 1);
    ASSERT_EQ(app.draws.size(), 1u);
    EXPECT_EQ(app.draws[0].stream, 2);
    EXPECT_EQ(service_overlays()[2].size(), 1u);

    g_autoptr(GVariant) nothing = g_variant_ref_sink(g_variant_new("()"));
    on_streams_changed(nullptr, nullptr, "SomethingElse", nothing, nullptr);
    EXPECT_EQ(counter("removes"), removes + 3);
    EXPECT_EQ(counter("creates"), creates + 3);
    Sizes sizes = service_overlays();
    EXPECT_EQ(sizes[1].size(), 1u);
    EXPECT_EQ(sizes[2].size(), 1u);
    EXPECT_TRUE(drawn(id, 1));
}

TEST_F(OverlayClient, FailedListingKeepsTheStreamsAndTheirOverlays)
{
    start_sim({"1=1920x1080", "2=1280x720"});
    init_library();
    int id = create_red_box();
    unsigned creates = counter("creates");

    for (const char *mode : {"error", "empty"}) {
        SCOPED_TRACE(mode);
        inject("GetManagedObjects", mode);
        g_autoptr(GError) error = nullptr;
        stream_list_streams(&error);
        ASSERT_NE(error, nullptr);
        if (strcmp(mode, "empty") == 0) {
            EXPECT_TRUE(g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY));
            EXPECT_STREQ(error->message, "No result returned when getting list of streams");
        } else {
            g_autofree char *remote = g_dbus_error_get_remote_error(error);
            EXPECT_STREQ(remote, "org.vistabar.CameraSim.Error.Injected");
        }
        app.draws.clear();
        ASSERT_TRUE(redraw_works());
        EXPECT_TRUE(drawn(id, 1));
        EXPECT_TRUE(drawn(id, 2));
        EXPECT_EQ(counter("creates"), creates);
        EXPECT_EQ(service_overlays().size(), 2u);
    }
}

// A failure at each step of an overlay's set-up and buffer exchange fails that overlay on
// one stream only, is reported, leaves nothing behind at the service, and the next redraw
// puts the overlay in place.
TEST_F(OverlayClient, InjectedServiceFailuresAreReportedAndRecoveredFrom)
{
    start_sim({"1=640x360", "2=480x270"});
    init_library();

    struct Case {
        const char *member;
        const char *mode;
        int code; // 0: the service's error, passed on as it came
        const char *message;
    };
    const Case cases[] = {
        // The command channel is made once, by the first set-up: this case must come first.
        {"GetCommandChannel", "error", 0, nullptr},
        {"CreateOverlay", "error", 0, nullptr},
        {"CreateOverlay", "empty", QVOVERLAY_ERROR_RESOURCE, "Failed to get overlay handle"},
        {"Get", "error", 0, nullptr},
        {"OpenCameraDevice", "error", 0, nullptr},
        {"getBuffer", "error", QVOVERLAY_ERROR_REPLY,
         "Failed to get buffer handle: Injected failure (code 9000)"},
        {"submitBuffer", "error", QVOVERLAY_ERROR_REPLY,
         "Failed to submit the buffer, error in dbus: Injected failure (code 9000)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.member << " " << c.mode);
        inject(c.member, c.mode);
        app.draws.clear();
        g_autoptr(GError) error = nullptr;
        int id = create(64, 32, QVOVERLAY_COLORSPACE_ARGB32, false, &error);
        EXPECT_GE(id, 0);
        ASSERT_NE(error, nullptr);
        if (c.code == 0) {
            EXPECT_NE(error->domain, QVOVERLAY_ERROR);
            EXPECT_NE(strstr(error->message, "Injected failure"), nullptr) << error->message;
        } else {
            EXPECT_TRUE(g_error_matches(error, QVOVERLAY_ERROR, c.code)) << error->message;
            EXPECT_STREQ(error->message, c.message);
        }
        // The other stream was drawn in the same pass.
        EXPECT_TRUE(drawn(id, 1) || drawn(id, 2));

        ASSERT_TRUE(redraw_works());
        Sizes sizes = service_overlays();
        EXPECT_EQ(sizes[1].size(), 1u);
        EXPECT_EQ(sizes[2].size(), 1u);
        EXPECT_TRUE(red_at_top_left(1));
        EXPECT_TRUE(red_at_top_left(2));

        qvoverlay_destroy_overlay(id, nullptr);
        EXPECT_TRUE(service_overlays().empty());
    }
}

// A command channel that fails (closed, empty reply, no reply at all) and a buffer outside
// the camera device fail one redraw with an error; the next redraw works on a new channel.
TEST_F(OverlayClient, BrokenChannelAndBadBuffersFailOneRedraw)
{
    start_sim({"1=640x360"}); // the camera device is 64 MiB
    init_library();
    create_red_box(); // a 64x32 ARGB buffer: 8 KiB

    struct Case {
        const char *name;
        const char *mode;
        const char *text;
        const char *message; // the start of the error's message, or null
    };
    const Case cases[] = {
        {"closed", "close", nullptr, "Failed to get buffer handle, no response"},
        {"empty reply", "empty", nullptr, "Failed to get buffer handle, no response"},
        {"no reply", "silent", nullptr, nullptr},
        {"at the device's end", "text", "{\"data\":{\"buffer\":67108864}}",
         "Buffer at offset 67108864 (8192 bytes) lies outside the camera device (67108864 "
         "bytes)"},
        {"over the device's end", "text", "{\"data\":{\"buffer\":67104768}}",
         "Buffer at offset 67104768 (8192 bytes) lies outside"},
        {"negative", "text", "{\"data\":{\"buffer\":-4096}}",
         "Failed to get buffer handle: Buffer offset out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "mode", g_variant_new_string(c.mode));
        if (c.text != nullptr)
            g_variant_builder_add(&options, "{sv}", "text", g_variant_new_string(c.text));
        call("InjectFailure",
             g_variant_new("(su@a{sv})", "getBuffer", 1u, g_variant_builder_end(&options)));
        g_autoptr(GError) error = nullptr;
        qvoverlay_redraw(&error);
        ASSERT_NE(error, nullptr);
        if (c.message != nullptr)
            EXPECT_EQ(strncmp(error->message, c.message, strlen(c.message)), 0) << error->message;
        else
            EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
        ASSERT_TRUE(redraw_works());
        EXPECT_TRUE(red_at_top_left(1));
    }
}

// A submit the service never answers (or refuses) fails its redraw; no later reply is taken
// for its answer, and the next redraw draws every stream, each into its own buffers.
TEST_F(OverlayClient, UnansweredSubmitFailsOneRedrawWithoutMixingReplies)
{
    start_sim({"1=640x360", "2=480x270"});
    init_library();
    create_red_box();
    ASSERT_TRUE(redraw_works());

    for (const char *mode : {"silent", "error"}) {
        SCOPED_TRACE(mode);
        inject("submitBuffer", mode);
        g_autoptr(GError) error = nullptr;
        qvoverlay_redraw(&error);
        ASSERT_NE(error, nullptr);
        if (strcmp(mode, "silent") == 0)
            EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
        else
            EXPECT_STREQ(
                error->message,
                "Failed to submit the buffer, error in dbus: Injected failure (code 9000)");
        call("ResetCounters");
        ASSERT_TRUE(redraw_works());
        EXPECT_EQ(counter("get_buffers"), 2u);
        EXPECT_EQ(counter("submits"), 2u);
        EXPECT_TRUE(red_at_top_left(1));
        EXPECT_TRUE(red_at_top_left(2));
    }
}

// Counts the injected error replies the simulator sends to this process, whoever asked.
class InjectedErrorCounter
{
  public:
    explicit InjectedErrorCounter(GDBusConnection *connection) : connection_(connection)
    {
        filter_ = g_dbus_connection_add_filter(connection_, on_message, &count_, nullptr);
    }
    ~InjectedErrorCounter() { g_dbus_connection_remove_filter(connection_, filter_); }
    int count() const { return g_atomic_int_get(&count_); }

  private:
    // Runs on GDBus's worker thread.
    static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                    gpointer count)
    {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR &&
            g_strcmp0(g_dbus_message_get_error_name(message),
                      "org.vistabar.CameraSim.Error.Injected") == 0)
            g_atomic_int_inc((gint *)count);
        return message;
    }
    GDBusConnection *connection_;
    guint filter_ = 0;
    gint count_ = 0;
};

// One failed call while the service returns is tried again by the library itself, on a
// timer, until every overlay is back; nobody asks for a redraw here.
TEST_F(OverlayClient, FailuresWhileTheServiceReturnsAreRetried)
{
    start_sim({"1=800x450", "2=640x360"});
    init_library();
    create_red_box();

    for (const char *member :
         {"GetSourceResolution", "GetManagedObjects", "getBuffer", "submitBuffer"}) {
        SCOPED_TRACE(member);
        call("Vanish");
        ASSERT_TRUE(vbtest::wait_until(redraw_refused_for_absence, 5000));
        inject(member, "error");
        call("Reappear");
        EXPECT_TRUE(
            vbtest::wait_until([] { return red_at_top_left(1) && red_at_top_left(2); }, 5000));
        EXPECT_EQ(service_overlays().size(), 2u);
        EXPECT_TRUE(redraw_works());
    }
}

// A source size that keeps failing is asked for on a back-off, not on every occasion; once
// it reads, the overlays come back by themselves.
TEST_F(OverlayClient, SteadyFailureAtReturnBacksOff)
{
    start_sim({"1=800x450"});
    init_library();
    create_red_box();
    InjectedErrorCounter injected(suite_.system());

    call("Vanish");
    ASSERT_TRUE(vbtest::wait_until(redraw_refused_for_absence, 5000));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    call("InjectFailure", g_variant_new("(su@a{sv})", "GetSourceResolution", 1000u,
                                        g_variant_builder_end(&options)));
    call("Reappear");
    // Tries at about 0, 0.5, 1.5 and 3.5 s; redraws asked for meanwhile are refused at once.
    gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        EXPECT_FALSE(redraw_works());
        vbtest::run_main_context(20);
    }
    EXPECT_GE(injected.count(), 2);
    EXPECT_LE(injected.count(), 8);
    EXPECT_TRUE(service_overlays().empty());

    call("ClearFailures");
    EXPECT_TRUE(vbtest::wait_until([] { return red_at_top_left(1); }, 10000));
}

// The service dies and comes back, again and again: while it is gone redraws and creates are
// refused; after each return every overlay is back on every accepted stream; nothing leaks.
TEST_F(OverlayClient, ServiceVanishingAndReappearingRepeatedly)
{
    start_sim({"1=1920x1080", "2=800x450", "3=640x360"});
    app.wide_streams_only = true;
    init_library();
    int first = create_red_box();
    int second = create(32, 32, QVOVERLAY_COLORSPACE_1BIT_PALETTE, true, nullptr);
    ASSERT_EQ(second, first + 1);
    qvoverlay_set_overlay_position(second, QVOVERLAY_POSITION_BOTTOMRIGHT, 0.0f, 0.0f, nullptr);
    ASSERT_TRUE(redraw_works());
    std::vector<std::string> descriptors = open_descriptors();
    int mappings = count_device_mappings();
    EXPECT_GT(mappings, 0);

    for (int cycle = 0; cycle < 25; cycle++) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        call("Vanish");
        ASSERT_TRUE(vbtest::wait_until(redraw_refused_for_absence, 5000));
        g_autoptr(GError) error = nullptr;
        qvoverlay_overlay_data invalid;
        qvoverlay_init_overlay_data(&invalid);
        invalid.width = -1;
        EXPECT_EQ(qvoverlay_create_overlay(&invalid, &error), -1);
        EXPECT_TRUE(g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_NO_SERVICE));
        EXPECT_STREQ(error->message, "Overlay service is not available");
        g_autoptr(GError) reload_error = nullptr;
        qvoverlay_reload_streams(&reload_error);
        EXPECT_TRUE(g_error_matches(reload_error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_NO_SERVICE));
        EXPECT_EQ(count_device_mappings(), 0);

        call("ResetCounters");
        call("Reappear");
        ASSERT_TRUE(vbtest::wait_until(redraw_works, 5000));
        Sizes sizes = service_overlays();
        EXPECT_EQ(sizes.size(), 2u);
        EXPECT_EQ(sizes[1].size(), 2u);
        EXPECT_EQ(sizes[2].size(), 2u);
        // Both overlays drawn on both streams by the return and once more by the redraw.
        EXPECT_EQ(counter("submits"), 8u);
    }
    // Descriptors GLib's worker thread is still closing may linger a moment (long under
    // emulation); a leak stays for good.
    EXPECT_TRUE(vbtest::wait_until([&] { return open_descriptors() == descriptors; }, 3000));
    EXPECT_EQ(open_descriptors(), descriptors);
    // Each overlay keeps the mappings of the buffers the service has handed out so far (three
    // in turn), so the count depends on where the rotation stands, never more than that.
    EXPECT_GE(count_device_mappings(), mappings / 2);
    EXPECT_LE(count_device_mappings(), 4 * 3);
    EXPECT_TRUE(red_at_top_left(1));
    EXPECT_TRUE(red_at_top_left(2));
    EXPECT_FALSE(red_at_top_left(3));
}

} // namespace
