// Overlay client behaviour that needs no graphics service: argument checks of the public
// operations and the reading of stream objects. The system bus points at a socket path that
// nothing (or only this test) listens on, so no test here can reach a real service.
#include "factory.h"
#include "qvoverlay.h"
#include "settings.h"
#include "stream.h"

#include "testsupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace
{

// Gives the settings a render callback that is not null, so the checks for a missing one do not
// stand in the way of what a test is really about.
void draw_nothing(cairo_t *, int, qvoverlay_stream_data *, int, float, float, int, int) {}

// Looks at the stream's width alone: 800 is accepted, 799 is refused. Returns nonzero to keep the
// stream.
int wide_streams_only(int, int width, int, int, int)
{
    return width >= 800;
}

// A bus address whose socket exists and listens, so any connection attempt shows up as a
// pending connection instead of failing fast.
class ListeningBus
{
  public:
    explicit ListeningBus(const std::string &path)
    {
        // Non-blocking, so that accept() in was_contacted() returns at once when nobody has
        // connected instead of hanging the test.
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The path has to fit into sun_path with its terminator: address_ is built from the full
        // path, and a shortened copy here would bind a different name.
        g_strlcpy(addr.sun_path, path.c_str(), sizeof addr.sun_path);
        // Each step runs only if the one before it worked. A constructor cannot use ASSERT_*, so
        // the outcome is kept and the test asserts bound() itself.
        bound_ = fd_ >= 0 && bind(fd_, (sockaddr *)&addr, sizeof addr) == 0 && listen(fd_, 4) == 0;
        address_ = "unix:path=" + path;
    }
    ~ListeningBus()
    {
        // The descriptor is closed even when bind() or listen() failed, but the socket file is not
        // unlinked here.
        if (fd_ >= 0)
            close(fd_);
    }
    bool bound() const { return bound_; }
    const std::string &address() const { return address_; }
    // The kernel completes a client's connect() against the listen backlog without waiting for
    // accept(), so an attempt can still be seen after the fact. A call takes one pending
    // connection off the queue, so a second call answers for those not yet taken.
    bool was_contacted()
    {
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0)
            return false;
        close(client);
        return true;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    std::string address_;
};

TEST(OverlayInit, RefusesMissingRenderCallbackWithoutBusTraffic)
{
    vbtest::TempDir dir;
    // Declared after the directory and therefore destroyed before it, which closes the socket
    // first.
    ListeningBus bus(dir.file("bus"));
    ASSERT_TRUE(bus.bound());
    // GIO reads this variable when it looks up the system bus, so it has to be set before the
    // first call into the library.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), TRUE);

    // The select callback is set here to show that another callback does not make up for the
    // missing render callback.
    qvoverlay_settings without_render = {nullptr, nullptr, wide_streams_only};
    qvoverlay_settings *cases[] = {nullptr, &without_render};
    for (qvoverlay_settings *settings : cases) {
        g_autoptr(GError) error = nullptr;
        qvoverlay_init(settings, &error);
        // Asserted rather than expected, because the lines below read through the pointer.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, QVOVERLAY_ERROR);
        EXPECT_EQ(error->code, QVOVERLAY_ERROR_ARGUMENT);
        EXPECT_STREQ(error->message, "Render callback must be provided");
    }
    // The error alone would not tell whether the bus was opened before the settings were checked;
    // the empty backlog does.
    EXPECT_FALSE(bus.was_contacted());
    // A failed init leaves nothing to clean, and cleaning twice is harmless.
    qvoverlay_cleanup();
    qvoverlay_cleanup();
    EXPECT_FALSE(bus.was_contacted());
}

TEST(OverlayData, DefaultsAndNull)
{
    qvoverlay_overlay_data data;
    // Filled with a pattern that is none of the defaults. On zeroed memory a forgotten x, y or
    // z_index would pass unnoticed.
    memset(&data, 0x5a, sizeof data);
    qvoverlay_init_overlay_data(&data);
    EXPECT_EQ(data.anchor_point, QVOVERLAY_ANCHOR_TOPLEFT);
    EXPECT_EQ(data.position_type, QVOVERLAY_POSITION_RELATIVE);
    EXPECT_EQ(data.x, 0.0f);
    EXPECT_EQ(data.y, 0.0f);
    EXPECT_EQ(data.width, 256);
    EXPECT_EQ(data.height, 256);
    EXPECT_EQ(data.z_index, 0);
    EXPECT_EQ(data.colorspace, QVOVERLAY_COLORSPACE_ARGB32);
    EXPECT_EQ(data.scale_to_stream, 1);
    // Nothing to compare: the call passes by returning.
    qvoverlay_init_overlay_data(nullptr);
}

// The registry without the service: argument checks come before anything reaches a stream,
// and with no stream table the redraw after an accepted create draws nothing.
class OverlayArguments : public ::testing::Test
{
  protected:
    // The socket path does not exist, so an attempt to connect fails quickly. The settings are in
    // place before the registry is created.
    void SetUp() override
    {
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistabar-test-bus", TRUE);
        qvoverlay_settings settings = {draw_nothing, nullptr, nullptr};
        settings_set(&settings);
        factory_init();
    }
    // The tests expect ids to start at 0, so the registry of one test must not live on into the
    // next.
    void TearDown() override { factory_cleanup(); }

    // Starts from the library's defaults, so the fields that are not parameters, such as the
    // anchor and the stacking order, hold valid values and cannot cause a refusal.
    static qvoverlay_overlay_data description(int position_type, float x, float y, int width,
                                              int height)
    {
        qvoverlay_overlay_data data;
        qvoverlay_init_overlay_data(&data);
        data.position_type = position_type;
        data.x = x;
        data.y = y;
        data.width = width;
        data.height = height;
        return data;
    }
};

// One row serves both creation and the two setters, so all of them are held to the same limits and
// the same texts.
struct ArgumentCase {
    int position_type;
    float x, y;
    int width, height;
    const char *message; // null: accepted
};

// Relative coordinates may lie from -1 to 1 inclusive, and source coordinates must not be
// negative. The source message prints whole numbers cut towards zero: -0.5 and 3.7 appear as x=0
// y=3, and -2.5 as -2. The corner rows show that coordinates are not checked there. A size of 0x0
// is accepted; a negative side is not.
const ArgumentCase ARGUMENT_CASES[] = {
    {QVOVERLAY_POSITION_RELATIVE, 1.0f, -1.0f, 10, 10, nullptr},
    {QVOVERLAY_POSITION_RELATIVE, 1.5f, 0.0f, 10, 10, "Invalid position x=1.500000 y=0.000000"},
    {QVOVERLAY_POSITION_RELATIVE, 0.0f, -1.25f, 10, 10, "Invalid position x=0.000000 y=-1.250000"},
    {QVOVERLAY_POSITION_SOURCE, -0.5f, 3.7f, 10, 10, "Invalid position x=0 y=3"},
    {QVOVERLAY_POSITION_SOURCE, 10.0f, -2.5f, 10, 10, "Invalid position x=10 y=-2"},
    {QVOVERLAY_POSITION_SOURCE, 1920.0f, 1080.0f, 10, 10, nullptr},
    {QVOVERLAY_POSITION_TOPLEFT, 5.0f, -7.0f, 10, 10, nullptr},
    {QVOVERLAY_POSITION_BOTTOMRIGHT, -3.0f, 9.0f, 10, 10, nullptr},
    {QVOVERLAY_POSITION_RELATIVE, 0.0f, 0.0f, 0, 0, nullptr},
    {QVOVERLAY_POSITION_RELATIVE, 0.0f, 0.0f, -1, 10, "Invalid size width=-1 height=10"},
    {QVOVERLAY_POSITION_RELATIVE, 0.0f, 0.0f, 10, -4, "Invalid size width=10 height=-4"},
    // The position is tested before the size.
    {QVOVERLAY_POSITION_RELATIVE, 2.0f, 0.0f, -1, -1, "Invalid position x=2.000000 y=0.000000"},
};

TEST_F(OverlayArguments, CreateChecksPositionThenSizeAndRefusalsUseNoId)
{
    // Advances on accepted rows alone. The first row gets id 0, four refusals follow, and the
    // source row at 1920, 1080 must then get id 1; a refusal that used up an id would show there.
    int next_id = 0;
    for (const ArgumentCase &c : ARGUMENT_CASES) {
        SCOPED_TRACE(c.message ? c.message : "accepted");
        qvoverlay_overlay_data data = description(c.position_type, c.x, c.y, c.width, c.height);
        g_autoptr(GError) error = nullptr;
        int id = qvoverlay_create_overlay(&data, &error);
        if (c.message == nullptr) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(id, next_id++);
        } else {
            EXPECT_EQ(id, -1);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, QVOVERLAY_ERROR);
            EXPECT_EQ(error->code, QVOVERLAY_ERROR_ARGUMENT);
            EXPECT_STREQ(error->message, c.message);
        }
    }
    // Five rows are accepted, so the registry holds five entries: a refused create leaves none
    // behind.
    EXPECT_EQ(g_hash_table_size(factory_get_overlays()), (guint)next_id);
}

TEST_F(OverlayArguments, SetPositionAndSizeCheckLikeCreateAndKeepTheEntryOnRefusal)
{
    qvoverlay_overlay_data data = description(QVOVERLAY_POSITION_RELATIVE, 0.5f, 0.5f, 100, 50);
    int id = qvoverlay_create_overlay(&data, nullptr);
    ASSERT_EQ(id, 0);
    // The pointer is used throughout the loop, so the setters have to change this entry in place
    // rather than replace it.
    factory_overlay *entry = factory_get_overlay(id);

    for (const ArgumentCase &c : ARGUMENT_CASES) {
        SCOPED_TRACE(c.message ? c.message : "accepted");
        // Copied anew in each round, because accepted rows change the entry: the refusals after
        // the first row are compared with 1.0, -1.0 and 10x10, not with the values it was created
        // with.
        factory_overlay before = *entry;
        g_autoptr(GError) position_error = nullptr;
        qvoverlay_set_overlay_position(id, c.position_type, c.x, c.y, &position_error);
        g_autoptr(GError) size_error = nullptr;
        qvoverlay_set_overlay_size(id, c.width, c.height, &size_error);
        // Both setters run for each row. In the last row both fail, and the position error is the
        // one to compare because create reports that one first.
        GError *error = position_error ? position_error : size_error;
        if (c.message == nullptr) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(entry->position_type, c.position_type);
            EXPECT_EQ(entry->x, c.x);
            EXPECT_EQ(entry->y, c.y);
            EXPECT_EQ(entry->width, c.width);
            EXPECT_EQ(entry->height, c.height);
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, QVOVERLAY_ERROR_ARGUMENT);
        EXPECT_STREQ(error->message, c.message);
        // A row refused for its size has still had its position applied, so each half is compared
        // only if its own setter refused.
        if (position_error != nullptr) {
            EXPECT_EQ(entry->position_type, before.position_type);
            EXPECT_EQ(entry->x, before.x);
            EXPECT_EQ(entry->y, before.y);
        }
        if (size_error != nullptr) {
            EXPECT_EQ(entry->width, before.width);
            EXPECT_EQ(entry->height, before.height);
        }
    }
}

TEST_F(OverlayArguments, UnknownIdIsReportedBeforeThePositionIsLookedAt)
{
    qvoverlay_overlay_data data = description(QVOVERLAY_POSITION_RELATIVE, 0.0f, 0.0f, 10, 10);
    int id = qvoverlay_create_overlay(&data, nullptr);
    // Leaves an id that was once valid; the loop below sets it beside 42, which was never handed
    // out.
    qvoverlay_destroy_overlay(id, nullptr);
    // Destroying again only redraws.
    g_autoptr(GError) destroy_error = nullptr;
    qvoverlay_destroy_overlay(id, &destroy_error);
    EXPECT_EQ(destroy_error, nullptr);

    for (int missing : {id, 42}) {
        g_autoptr(GError) position_error = nullptr;
        // The position and the size are invalid too. An error that names the id therefore proves
        // that the lookup comes before the value checks.
        qvoverlay_set_overlay_position(missing, QVOVERLAY_POSITION_RELATIVE, 9.0f, 9.0f,
                                       &position_error);
        g_autoptr(GError) size_error = nullptr;
        qvoverlay_set_overlay_size(missing, -1, -1, &size_error);
        std::string expected = "No overlay exists with the id: " + std::to_string(missing);
        // The list holds plain copies of the pointers; the g_autoptr variables still own the
        // errors.
        for (GError *error : {position_error, size_error}) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code, QVOVERLAY_ERROR_ARGUMENT);
            EXPECT_EQ(error->message, expected);
        }
    }
}

// Stream objects as the service describes them.
class StreamValues : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Reading a stream object needs no bus, and this address makes an accidental connection
        // fail.
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistabar-test-bus", TRUE);
        // Settings outlast a single test, so a select callback installed by one must not filter
        // the streams of the next.
        set_select(nullptr);
    }
    static void set_select(qvoverlay_select_callback select)
    {
        qvoverlay_settings settings = {draw_nothing, nullptr, select};
        settings_set(&settings);
    }
    // `properties` is the text of one a{sv}; the object is shaped as InterfacesAdded has it.
    static stream_entry *read(const std::string &properties)
    {
        // The type prefix is needed: without it the quoted path would be parsed as a string and
        // not as an object path, and an empty dictionary would have no type.
        std::string text = "@(oa{sa{sv}}) ('/com/orvex/Graphics2/Stream/3', "
                           "{'com.orvex.Graphics2.Stream': " +
                           properties + "})";
        // The text is parsed as a format string, so it must not contain a percent sign, and a
        // syntax error ends the program. The new value is floating; sinking it gives the g_autoptr
        // a reference of its own to release.
        g_autoptr(GVariant) object = g_variant_ref_sink(g_variant_new_parsed(text.c_str()));
        // The entry, if there is one, belongs to the caller, who releases it with stream_free().
        return get_stream_values(object);
    }
};

// In rows that are not kept the four numbers are placeholders and are not compared.
struct StreamCase {
    const char *name;
    const char *properties;
    bool kept;
    int camera, width, height, type;
};

// Camera 'quad' reads as 0, and of '640x480x2' the first two parts count. A missing or unknown
// type still gives a stream, with the type unset, while 'ycbcr' drops the stream altogether. A
// dictionary value may repeat a key, and the second Camera replaces the first.
const StreamCase STREAM_CASES[] = {
    {"quad",
     "{'Stream': <3>, 'Camera': <'quad'>, 'Resolution': <'1920x1080'>, "
     "'Rotation': <180>, 'MirrorEnabled': <0>, 'Type': <'h264'>}",
     true, 0, 1920, 1080, STREAM_TYPE_H264},
    {"numbered_camera",
     "{'Stream': <3>, 'Camera': <'2'>, 'Resolution': <'640x480'>, "
     "'Rotation': <0>}",
     true, 2, 640, 480, STREAM_TYPE_UNSET},
    {"three_part_resolution",
     "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'640x480x2'>, "
     "'Rotation': <0>, 'Type': <'jpeg'>}",
     true, 1, 640, 480, STREAM_TYPE_JPEG},
    {"unknown_type",
     "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'800x600'>, "
     "'Rotation': <90>, 'Type': <'mjpeg'>}",
     true, 1, 800, 600, STREAM_TYPE_UNSET},
    {"unknown_key",
     "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'800x600'>, "
     "'Rotation': <0>, 'Framerate': <30>}",
     true, 1, 800, 600, STREAM_TYPE_UNSET},
    {"later_key_wins",
     "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'800x600'>, "
     "'Rotation': <0>, 'Camera': <'quad'>}",
     true, 0, 800, 600, STREAM_TYPE_UNSET},
    {"ycbcr",
     "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'800x600'>, 'Rotation': <0>, "
     "'Type': <'ycbcr'>}",
     false, 0, 0, 0, 0},
    {"camera_not_a_number",
     "{'Stream': <3>, 'Camera': <'left'>, 'Resolution': <'800x600'>, "
     "'Rotation': <0>}",
     false, 0, 0, 0, 0},
    {"resolution_without_x",
     "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'1920'>, "
     "'Rotation': <0>}",
     false, 0, 0, 0, 0},
    {"missing_rotation", "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'800x600'>}", false, 0, 0,
     0, 0},
    {"wrongly_typed_stream",
     "{'Stream': <'3'>, 'Camera': <'1'>, 'Resolution': <'800x600'>, "
     "'Rotation': <0>}",
     false, 0, 0, 0, 0},
    {"no_properties", "@a{sv} {}", false, 0, 0, 0, 0},
};

TEST_F(StreamValues, PropertyTable)
{
    for (const StreamCase &c : STREAM_CASES) {
        SCOPED_TRACE(c.name);
        stream_entry *entry = read(c.properties);
        if (!c.kept) {
            EXPECT_EQ(entry, nullptr);
            // Null when the row passes, so stream_free() has to accept null. If the expectation
            // failed, this releases the unexpected entry.
            stream_free(entry);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->id, 3);
        EXPECT_EQ(entry->camera, c.camera);
        EXPECT_EQ(entry->width, c.width);
        EXPECT_EQ(entry->height, c.height);
        EXPECT_EQ(entry->type, c.type);
        ASSERT_NE(entry->overlay_contexts, nullptr);
        // The table has to exist from the start, even though no overlay is attached yet.
        EXPECT_EQ(g_hash_table_size(entry->overlay_contexts), 0u);
        stream_free(entry);
    }
}

TEST_F(StreamValues, RotationMirrorAndSwapAreCarried)
{
    // Shaped as a dictionary entry where read() builds a tuple, and under another interface name:
    // neither the kind of container nor the name may matter to the reader.
    g_autoptr(GVariant) listed = g_variant_ref_sink(g_variant_new_parsed(
        "@{oa{sa{sv}}} {'/com/orvex/Graphics2/Stream/5', {'any.Interface': {'Stream': <5>, "
        "'Camera': <'1'>, 'Resolution': <'1280x720'>, 'Rotation': <270>, "
        "'MirrorEnabled': <1>, 'Q5ARGBSwap': <true>}}}"));
    stream_entry *entry = get_stream_values(listed);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->id, 5);
    EXPECT_EQ(entry->rotation, 270);
    EXPECT_EQ(entry->mirrored, 1);
    EXPECT_EQ(entry->swap_pixels, 1);
    stream_free(entry);
}

// With an empty interface dictionary there are no properties to read, and the result is null
// rather than an entry with defaults.
TEST_F(StreamValues, ObjectWithoutInterfacesIsNoStream)
{
    g_autoptr(GVariant) bare = g_variant_ref_sink(
        g_variant_new_parsed("@(oa{sa{sv}}) ('/com/orvex/Graphics2/Stream/1', {})"));
    EXPECT_EQ(get_stream_values(bare), nullptr);
}

TEST_F(StreamValues, SelectCallbackRefusesNarrowStreams)
{
    set_select(wide_streams_only);
    const char *narrow = "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'640x480'>, "
                         "'Rotation': <0>}";
    // Exactly at the limit of 800, and lower than the narrow stream, so the height cannot be what
    // decides.
    const char *wide = "{'Stream': <3>, 'Camera': <'1'>, 'Resolution': <'800x450'>, "
                       "'Rotation': <0>}";
    EXPECT_EQ(read(narrow), nullptr);
    stream_entry *entry = read(wide);
    EXPECT_NE(entry, nullptr);
    stream_free(entry);
}

} // namespace
