// The graphics service as the overlay library meets it: names and members, streams, overlays,
// the command channel, buffers in the camera device and what ends up in the frames.
#include "sim_client.h"

#include "autoptr-fd.h"
#include "autoptr-jansson.h"

#include <jansson.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <set>

using simtest::frame;
using simtest::GRAPHICS;
using simtest::OVERLAY;

namespace
{

// Adds nothing to the base fixture. It only gives the tests that need no helpers of their own a
// suite name, while Placement and Stacking below derive from the same base.
class Graphics : public simtest::SimFixture
{
};

// Asks the object at path for its introspection XML and returns the members of one interface as
// strings such as "method CreateOverlay". The kind is part of the string, so a property that
// turned into a method would not compare equal. Callers compare whole sets, which makes an extra
// member fail just as a missing one does.
std::set<std::string> members_of(GDBusConnection *bus, const char *name, const char *path,
                                 const char *interface)
{
    std::set<std::string> out;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Failures end in an empty set rather than an assertion, and the caller's comparison then
    // reports every expected member as missing.
    if (!reply)
        return out;
    // The "&s" format lends a pointer into reply, so xml must not be used after reply is released.
    const char *xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The lookup covers the interfaces of this node only, not those of child nodes. The result
    // belongs to node, which is why the names are copied into strings before returning.
    GDBusInterfaceInfo *info = node ? g_dbus_node_info_lookup_interface(node, interface) : nullptr;
    if (!info)
        return out;
    // GLib ends these arrays with a null pointer and may leave the array itself null when there
    // are no entries, so both are checked.
    for (GDBusMethodInfo **m = info->methods; m && *m; m++)
        out.insert(std::string("method ") + (*m)->name);
    for (GDBusSignalInfo **s = info->signals; s && *s; s++)
        out.insert(std::string("signal ") + (*s)->name);
    for (GDBusPropertyInfo **p = info->properties; p && *p; p++)
        out.insert(std::string("property ") + (*p)->name);
    return out;
}

// Returns a new reference that the caller has to release, or null when the text is not valid JSON.
json_t *parse(const std::string &text)
{
    return json_loads(text.c_str(), 0, nullptr);
}

// Reads error.code from a channel reply, so {"error": {"code": 2001}} gives 2001. A reply without
// an integer code gives -1, and so does text that does not parse, so -1 alone does not prove
// success.
int64_t error_code(const std::string &reply)
{
    g_autoptr(json_t) json = parse(reply);
    // Jansson's getters accept null and return null, so a failed parse or a missing "error" object
    // falls through to the type check below.
    json_t *code = json_object_get(json_object_get(json, "error"), "code");
    return json_is_integer(code) ? json_integer_value(code) : -1;
}

TEST_F(Graphics, IntrospectionShowsEveryMember)
{
    using set = std::set<std::string>;
    EXPECT_EQ(
        members_of(bus(), GRAPHICS, "/com/orvex/Graphics2/Stream",
                   "org.freedesktop.DBus.ObjectManager"),
        (set{"method GetManagedObjects", "signal InterfacesAdded", "signal InterfacesRemoved"}));
    EXPECT_EQ(
        members_of(bus(), GRAPHICS, "/com/orvex/Graphics2", "com.orvex.Graphics2.Overlay"),
        (set{"method GetSourceResolution", "method GetCommandChannel", "method OpenCameraDevice"}));
    EXPECT_EQ(members_of(bus(), OVERLAY, "/com/orvex/Overlay2", "com.orvex.Overlay2.Factory"),
              (set{"method CreateOverlay", "method RemoveOverlay"}));
    // The Overlay interface sits on a per-overlay object, so one has to be created before there is
    // a path to introspect.
    std::string path = create_overlay({{"Size", "32x32"}});
    EXPECT_EQ(members_of(bus(), OVERLAY, path.c_str(), "com.orvex.Overlay2.Overlay"),
              (set{"method SetProperties", "property OverlayId"}));
}

TEST_F(Graphics, ListsTheDefaultStreamsWithTheirProperties)
{
    g_autoptr(GVariant) reply =
        call(GRAPHICS, "/com/orvex/Graphics2/Stream", "org.freedesktop.DBus.ObjectManager",
             "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    ASSERT_NE(reply, nullptr);
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    // Keyed by stream id, so two objects reporting the same id would collapse into one entry and
    // lower the count checked after the loop.
    std::map<int, std::string> resolutions;
    bool mirrored_seen = false, rotated_seen = false;
    for (gsize i = 0; i < g_variant_n_children(objects); i++) {
        g_autoptr(GVariant) entry = g_variant_get_child_value(objects, i);
        const char *path = nullptr;
        g_variant_get_child(entry, 0, "&o", &path);
        g_autoptr(GVariant) interfaces = g_variant_get_child_value(entry, 1);
        // Each entry pairs an object path with a map from interface to properties. Only the first
        // interface is looked at, and its child 1 is the property map.
        g_autoptr(GVariant) first = g_variant_get_child_value(interfaces, 0);
        g_autoptr(GVariant) props = g_variant_get_child_value(first, 1);
        int id = -1, rotation = -1, mirror = -1;
        const char *resolution = nullptr, *camera = nullptr, *type = nullptr;
        // The "b" format writes a gboolean, which is as wide as an int, so a C++ bool must not be
        // passed here.
        gboolean swap = FALSE;
        // The lookup fails on a wrong type as well as on a missing key, so these lines also pin
        // the type of each property. Rotation and MirrorEnabled are integers, for instance, while
        // Resolution is a string.
        ASSERT_TRUE(g_variant_lookup(props, "Stream", "i", &id));
        ASSERT_TRUE(g_variant_lookup(props, "Resolution", "&s", &resolution));
        ASSERT_TRUE(g_variant_lookup(props, "Rotation", "i", &rotation));
        ASSERT_TRUE(g_variant_lookup(props, "MirrorEnabled", "i", &mirror));
        ASSERT_TRUE(g_variant_lookup(props, "Camera", "&s", &camera));
        ASSERT_TRUE(g_variant_lookup(props, "Type", "&s", &type));
        ASSERT_TRUE(g_variant_lookup(props, "Q5ARGBSwap", "b", &swap));
        // The slash is part of the suffix so that id 1 does not match a path ending in "/11".
        EXPECT_TRUE(g_str_has_suffix(path, ("/" + std::to_string(id)).c_str())) << path;
        // The map stores a copy, because resolution points into variants that are released at the
        // end of this iteration.
        resolutions[id] = resolution;
        mirrored_seen |= mirror != 0;
        rotated_seen |= rotation == 180;
    }
    EXPECT_GE(resolutions.size(), 5u);
    // A multiset keeps repeats, which lets the checks say "at least one" for 1920x1080 and
    // "exactly one" for the two smaller sizes.
    std::multiset<std::string> sizes;
    for (const auto &r : resolutions)
        sizes.insert(r.second);
    EXPECT_GE(sizes.count("1920x1080"), 1u);
    EXPECT_EQ(sizes.count("1280x720"), 1u);
    EXPECT_EQ(sizes.count("640x360"), 1u);
    EXPECT_TRUE(mirrored_seen);
    EXPECT_TRUE(rotated_seen);

    g_autoptr(GVariant) source =
        call(GRAPHICS, "/com/orvex/Graphics2", "com.orvex.Graphics2.Overlay", "GetSourceResolution",
             g_variant_new("(i)", 1), "(s)");
    ASSERT_NE(source, nullptr);
    const char *text = nullptr;
    g_variant_get(source, "(&s)", &text);
    EXPECT_STREQ(text, "1920x1080");
    g_autoptr(GError) error = nullptr;
    // An id that the service does not know has to give a D-Bus error, not an empty or default
    // string.
    g_autoptr(GVariant) unknown =
        call(GRAPHICS, "/com/orvex/Graphics2", "com.orvex.Graphics2.Overlay", "GetSourceResolution",
             g_variant_new("(i)", 7), "(s)", &error);
    EXPECT_EQ(unknown, nullptr);
}

TEST_F(Graphics, CreateSetRemoveAreCountedPerStream)
{
    std::string a = create_overlay({{"Stream", "1"}, {"Size", "64x32"}, {"ZIndex", "1"}});
    std::string b = create_overlay({{"Stream", "2"}, {"Size", "64x32"}});
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    int32_t id = overlay_id(a);
    EXPECT_GT(id, 0);
    EXPECT_NE(id, overlay_id(b));

    // The reply is not examined here. The property_changes count below shows whether the call was
    // accepted.
    g_autoptr(GVariant) set1 =
        call(OVERLAY, a.c_str(), "com.orvex.Overlay2.Overlay", "SetProperties",
             g_variant_new_parsed("({'Position': '0.5x-0.5', 'AnchorPoint': 'center'},)"));
    g_autoptr(GVariant) removed = call(OVERLAY, "/com/orvex/Overlay2", "com.orvex.Overlay2.Factory",
                                       "RemoveOverlay", g_variant_new("(o)", a.c_str()));

    // Passing -1 asks for the total over the streams: one create on stream 1 and one on stream 2
    // must give 2.
    auto s1 = counters(1), s2 = counters(2), all = counters(-1);
    EXPECT_EQ(s1["creates"], 1u);
    EXPECT_EQ(s1["property_changes"], 1u);
    EXPECT_EQ(s1["removes"], 1u);
    EXPECT_EQ(s2["creates"], 1u);
    EXPECT_EQ(s2["removes"], 0u);
    EXPECT_EQ(all["creates"], 2u);

    // The removed overlay's object is gone; removing it again is an error.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) again =
        call(OVERLAY, "/com/orvex/Overlay2", "com.orvex.Overlay2.Factory", "RemoveOverlay",
             g_variant_new("(o)", a.c_str()), nullptr, &error);
    EXPECT_EQ(again, nullptr);
}

TEST_F(Graphics, RefusesBadOverlayProperties)
{
    // Each entry has one fault, so a refusal can be put down to it. In the 1-bit case a row of 12
    // pixels would need one and a half bytes. In the last case 8192 x 8192 x 4 bytes is 256 MiB
    // per buffer and 2 GiB for eight, a total that no longer fits in a signed 32-bit integer.
    const std::map<std::string, std::string> CASES[] = {
        {},                                                      // no size
        {{"Size", "0x16"}},                                      // empty
        {{"Size", "16"}},                                        // no height
        {{"Size", "16x16"}, {"Stream", "99"}},                   // unknown stream
        {{"Size", "12x16"}, {"OverlayFormat", "palette_1_bit"}}, // not whole bytes
        {{"Size", "16x16"}, {"OverlayFormat", "yuv"}},
        {{"Size", "16x16"}, {"Position", "leftish"}},
        {{"Size", "16x16"}, {"Position", "1x"}},
        {{"Size", "16x16"}, {"NbrOfBuffers", "0"}},
        {{"Size", "16x16"}, {"AnchorPoint", "middle"}},
        {{"Size", "16x16"}, {"Colour", "red"}},
        {{"Size", "8192x8192"}, {"NbrOfBuffers", "8"}}, // more than the device holds
    };
    for (const auto &properties : CASES) {
        // Declared inside the loop so that every case starts with a null error, as GLib requires
        // of an error passed in.
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(create_overlay(properties, &error), "");
        ASSERT_NE(error, nullptr);
    }
    // Refused requests must leave the create counter alone.
    EXPECT_EQ(counters(-1)["creates"], 0u);

    std::string path = create_overlay({{"Size", "16x16"}});
    g_autoptr(GError) error = nullptr;
    // ZIndex may be changed but Size may not, and the two are sent together on purpose: one bad
    // key has to fail the whole call, and nothing is counted as a change.
    g_autoptr(GVariant) reply =
        call(OVERLAY, path.c_str(), "com.orvex.Overlay2.Overlay", "SetProperties",
             g_variant_new_parsed("({'ZIndex': '3', 'Size': '32x32'},)"), nullptr, &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(counters(-1)["property_changes"], 0u);
}

TEST_F(Graphics, DeviceSpaceComesBackWhenAnOverlayGoes)
{
    // Two 128 MiB buffers fill the default 256 MiB device.
    const std::map<std::string, std::string> huge{{"Size", "8192x4096"}, {"NbrOfBuffers", "2"}};
    std::string first = create_overlay(huge);
    ASSERT_FALSE(first.empty());
    g_autoptr(GError) full = nullptr;
    // With the device exactly full, even a 16x16 overlay has to be refused.
    EXPECT_EQ(create_overlay({{"Size", "16x16"}}, &full), "");
    EXPECT_NE(full, nullptr);
    g_autoptr(GVariant) removed = call(OVERLAY, "/com/orvex/Overlay2", "com.orvex.Overlay2.Factory",
                                       "RemoveOverlay", g_variant_new("(o)", first.c_str()));
    std::string small = create_overlay({{"Size", "16x16"}});
    EXPECT_FALSE(small.empty());
    // The small overlay must go too before the huge one is tried again. The huge one needs the
    // entire device, so space kept back from either removal would make the last create fail.
    g_autoptr(GVariant) removed_small =
        call(OVERLAY, "/com/orvex/Overlay2", "com.orvex.Overlay2.Factory", "RemoveOverlay",
             g_variant_new("(o)", small.c_str()));
    EXPECT_FALSE(create_overlay(huge).empty());
}

// One buffer exchange per case: the test writes a 32 x 16 block in the byte order that the
// stream expects, and looks for it in the frame where it should land.
struct placement_case {
    // Also becomes the test's name through the generator at the end of the suite, so it must be
    // unique and hold only characters that GoogleTest accepts in names.
    const char *name;
    int stream;
    // Stream, Size and NbrOfBuffers are filled in by the test body and would overwrite entries
    // given here.
    std::map<std::string, std::string> properties;
    int x, y;               // expected top-left corner in the frame
    // A second value of 0 marks the 1-bit cases, whose neighbouring pixel is transparent and has
    // no fixed colour to expect.
    uint32_t first, second; // expected 0xRRGGBBAA of the first and second pixel of row 0
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// placement_case. It makes failure messages show the case name.
void PrintTo(const placement_case &c, std::ostream *os)
{
    *os << c.name;
}

class Placement : public simtest::SimFixture, public ::testing::WithParamInterface<placement_case>
{
};

// Writes the same picture in each format, laid out as the target stream reads it. The buffer must
// hold width x height pixels of the chosen format, and the width must be a multiple of 8 for the
// 1-bit pattern to start afresh on each row.
void fill(uint8_t *buffer, const placement_case &c, int width, int height)
{
    const std::string format =
        c.properties.count("OverlayFormat") ? c.properties.at("OverlayFormat") : "argb32";
    bool swap = c.stream != 5; // the rotated default stream takes the drawing library's order
    for (int i = 0; i < width * height; i++) {
        // Two pixels share a byte, so each byte is written twice with the same value. The two
        // orders differ in which half of the byte comes first, hence the exchanged digits.
        if (format == "palette")
            buffer[i / 2] = swap ? 0x32 : 0x23; // red, then white
        else if (format == "palette_1_bit")
            buffer[i / 8] = swap ? 0x80 : 0x01; // white, then seven transparent
        else {
            // Opaque red for the first pixel of each pair, opaque blue for the second.
            uint8_t r = i % 2 == 0 ? 0xff : 0, b = i % 2 == 0 ? 0 : 0xff;
            uint8_t *p = buffer + i * 4;
            if (swap) {
                // Byte order A, R, G, B: a red pixel is ff ff 00 00 in memory.
                p[0] = 0xff, p[1] = r, p[2] = 0, p[3] = b;
            } else {
                // Byte order B, G, R, A, the reverse of the above: a red pixel is 00 00 ff ff.
                p[0] = b, p[1] = 0, p[2] = r, p[3] = 0xff;
            }
        }
    }
}

TEST_P(Placement, PixelsLandWhereAndHowTheStreamShowsThem)
{
    const placement_case &c = GetParam();
    // The parameter is const and shared, so the common properties are added to a copy.
    auto properties = c.properties;
    properties["Stream"] = std::to_string(c.stream);
    properties["Size"] = "32x16";
    properties["NbrOfBuffers"] = "3";
    std::string path = create_overlay(properties);
    ASSERT_FALSE(path.empty());
    int32_t id = overlay_id(path);
    g_auto(VbFd) channel = fd_call("GetCommandChannel");
    g_auto(VbFd) device = fd_call("OpenCameraDevice");
    ASSERT_GE(channel, 0);
    ASSERT_GE(device, 0);

    // The handle does double duty: it is the offset of the buffer in the camera device for mmap
    // and the name of the buffer when it is submitted.
    int64_t handle = get_buffer(channel, id);
    ASSERT_GE(handle, 0);
    // mmap rejects an offset that is not a multiple of the page size.
    EXPECT_EQ(handle % sysconf(_SC_PAGESIZE), 0);
    // Sized for argb32, 2048 bytes. The palette formats fill only the first 256 or 64 of them.
    const size_t length = 32 * 16 * 4;
    // The mapping has to be shared. With a private one the pixels would stay in this process and
    // never reach the device.
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, device, handle);
    ASSERT_NE(map, MAP_FAILED);
    fill(static_cast<uint8_t *>(map), c, 32, 16);
    munmap(map, length);
    // Waiting for the reply before fetching a frame keeps the order fixed: pixels written, buffer
    // submitted, frame read.
    std::string reply = exchange(channel, submit_request(id, handle));
    EXPECT_EQ(error_code(reply), -1) << reply;

    frame f = get_frame(c.stream);
    ASSERT_GT(f.width, 0);
    EXPECT_EQ(f.at(c.x, c.y), c.first);
    // The 1-bit pattern sets one pixel in eight, so pixel 7 is transparent in both bit orders and
    // must not show the set colour.
    if (c.second) {
        EXPECT_EQ(f.at(c.x + 1, c.y), c.second);
    } else { // 1-bit: only the first pixel of each byte is set
        EXPECT_NE(f.at(c.x + 7, c.y), c.first);
    }
    // Checks the last row. Column 16 is even and a multiple of 8, so it carries the first colour
    // in all three formats, and a wrong row stride would show up here.
    EXPECT_EQ(f.at(c.x + 16, c.y + 15), c.first);
    // Just outside the block the scene shows through.
    if (c.x > 0) {
        EXPECT_NE(f.at(c.x - 1, c.y), c.second);
    }
    // Skipped for blocks that touch the right edge: at x = 1280 - 32 the next column would be
    // 1280, outside the frame.
    if (c.x + 32 < f.width) {
        EXPECT_NE(f.at(c.x + 32, c.y + 15), c.second);
    }
}

const uint32_t RED = 0xff0000ff, BLUE = 0x0000ffff, WHITE = 0xffffffff;

// Relative positions run from -1 to 1 across the frame. On a 1920 wide stream 0.5 gives (0.5 + 1)
// / 2 x 1920 = 1440. A centre anchor then takes off half the block, so 0 on a 1280 wide stream
// gives 640 - 16. Source positions are scaled from the 1920x1080 source to the stream: 960 x 1280
// / 1920 = 640. Cases without a Position expect the top-left corner.
INSTANTIATE_TEST_SUITE_P(
    Sim, Placement,
    ::testing::Values(
        placement_case{"TopLeftServiceOrder", 1, {{"Position", "topleft"}}, 0, 0, RED, BLUE},
        placement_case{
            "BottomRight", 2, {{"Position", "bottomright"}}, 1280 - 32, 720 - 16, RED, BLUE},
        placement_case{
            "TopRightLibraryOrder", 5, {{"Position", "topright"}}, 1920 - 32, 0, RED, BLUE},
        placement_case{"RelativeCentreAnchored",
                       2,
                       {{"Position", "0.000000x0.000000"}, {"AnchorPoint", "center"}},
                       640 - 16,
                       360 - 8,
                       RED,
                       BLUE},
        placement_case{"RelativeTopLeftAnchored",
                       1,
                       {{"Position", "0.500000x-1.000000"}, {"AnchorPoint", "topleft"}},
                       1440,
                       0,
                       RED,
                       BLUE},
        placement_case{"SourcePixelsScaled",
                       2,
                       {{"Position", "960x540"}, {"Reference", "source"}},
                       640,
                       360,
                       RED,
                       BLUE},
        placement_case{"Palette4", 1, {{"OverlayFormat", "palette"}}, 0, 0, RED, WHITE},
        placement_case{"Palette4LibraryOrder", 5, {{"OverlayFormat", "palette"}}, 0, 0, RED, WHITE},
        placement_case{
            "Palette1",
            1,
            {{"OverlayFormat", "palette_1_bit"}, {"Position", "0x0"}, {"Reference", "source"}},
            0,
            0,
            WHITE,
            0},
        placement_case{
            "Palette1LibraryOrder", 5, {{"OverlayFormat", "palette_1_bit"}}, 0, 0, WHITE, 0}),
    [](const ::testing::TestParamInfo<placement_case> &info) { return info.param.name; });

// Holds the helpers for painting an overlay and changing its properties, so the test below can
// read as a sequence of steps.
class Stacking : public simtest::SimFixture
{
  protected:
    // Fills the next buffer of a 16x16 argb32 overlay with one opaque colour, in the byte
    // order stream 2 reads (A, R, G, B), and submits it.
    void solid(int channel, int device, int32_t id, uint8_t r, uint8_t g, uint8_t b)
    {
        int64_t handle = get_buffer(channel, id);
        // A fatal assertion returns from this helper only, not from the calling test, which goes
        // on and fails at its frame check.
        ASSERT_GE(handle, 0);
        const size_t length = 16 * 16 * 4;
        auto *p = static_cast<uint8_t *>(
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, device, handle));
        ASSERT_NE(p, MAP_FAILED);
        for (size_t i = 0; i < length; i += 4) {
            p[i] = 0xff, p[i + 1] = r, p[i + 2] = g, p[i + 3] = b;
        }
        munmap(p, length);
        // The reply is dropped, since a refused buffer shows up as a wrong colour in the next
        // frame.
        exchange(channel, submit_request(id, handle));
    }
    void set(const std::string &path, GVariant *properties)
    {
        // The "@" format puts the given variant into the tuple as it is and takes over its
        // floating reference, so callers can pass a freshly parsed value without releasing it. A
        // refused change is not reported here.
        g_autoptr(GVariant) reply = call(OVERLAY, path.c_str(), "com.orvex.Overlay2.Overlay",
                                         "SetProperties", g_variant_new("(@a{ss})", properties));
    }
};

TEST_F(Stacking, MovesHidesAndStacksAsPropertiesSay)
{
    const uint32_t RED = 0xff0000ff, GREEN = 0x00ff00ff;
    // Both overlays have the same size and default position, so they cover each other fully and
    // only ZIndex decides which colour is seen at (8, 8).
    std::string low = create_overlay({{"Stream", "2"}, {"Size", "16x16"}, {"ZIndex", "1"}});
    std::string high = create_overlay({{"Stream", "2"}, {"Size", "16x16"}, {"ZIndex", "2"}});
    g_auto(VbFd) channel = fd_call("GetCommandChannel");
    g_auto(VbFd) device = fd_call("OpenCameraDevice");
    solid(channel, device, overlay_id(low), 0xff, 0, 0);
    solid(channel, device, overlay_id(high), 0, 0xff, 0);
    EXPECT_EQ(get_frame(2).at(8, 8), GREEN);

    set(high, g_variant_new_parsed("{'ZIndex': '0'}"));
    EXPECT_EQ(get_frame(2).at(8, 8), RED);

    set(low, g_variant_new_parsed("{'Position': 'bottomright'}"));
    // Nothing is submitted after the first two buffers, so each overlay must keep its picture
    // across property changes. Moving the red one uncovers the green one underneath, and (1279,
    // 719) is the last pixel of the 1280x720 stream.
    simtest::frame moved = get_frame(2);
    EXPECT_EQ(moved.at(8, 8), GREEN);
    EXPECT_EQ(moved.at(1279, 719), RED);

    set(low, g_variant_new_parsed("{'Visible': 'false'}"));
    EXPECT_NE(get_frame(2).at(1279, 719), RED);
    // Other streams never show an overlay made for stream 2.
    EXPECT_NE(get_frame(1).at(8, 8), GREEN);
}

TEST_F(Graphics, BuffersRotateAndAnUnsubmittedOneIsHandedOutAgain)
{
    int32_t id = overlay_id(create_overlay({{"Size", "16x16"}, {"NbrOfBuffers", "3"}}));
    g_auto(VbFd) channel = fd_call("GetCommandChannel");
    // Asking again without submitting must return the same buffer, so a client that retries does
    // not use up the three it has.
    int64_t first = get_buffer(channel, id);
    EXPECT_EQ(get_buffer(channel, id), first);
    std::set<int64_t> seen;
    int64_t handle = first;
    // Each handle is recorded before it is submitted. After three rounds the set must hold three
    // different buffers, and the fourth handle, which is not recorded, must be the first one
    // again.
    for (int i = 0; i < 3; i++) {
        seen.insert(handle);
        exchange(channel, submit_request(id, handle));
        handle = get_buffer(channel, id);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(handle, first);
    EXPECT_EQ(counters(-1)["submits"], 3u);
}

TEST_F(Graphics, MalformedChannelInputGetsErrorReplies)
{
    int32_t id = overlay_id(create_overlay({{"Size", "16x16"}}));
    g_auto(VbFd) channel = fd_call("GetCommandChannel");
    // Kept to compare with at the end: the refused submit of handle + 1 must not use up the buffer
    // that is still out.
    int64_t handle = get_buffer(channel, id);
    // The codes follow how far a request gets: 1000 for text that is not a JSON object, even if it
    // is valid JSON like [1, 2], 1001 for another apiVersion, 1002 for a missing or unknown
    // method, 1003 for missing or mistyped parameters, 2000 for an overlay that does not exist and
    // 2001 for a handle that was not given out.
    const struct {
        std::string request;
        int64_t code;
    } CASES[] = {
        {"not json", 1000},
        {"[1, 2]", 1000},
        {"{\"apiVersion\": \"1.1\"}", 1002},
        {"{\"apiVersion\": \"1.1\", \"method\": \"reboot\"}", 1002},
        {"{\"apiVersion\": \"2.0\", \"method\": \"getBuffer\", \"params\": {\"overlayId\": 1}}",
         1001},
        {"{\"apiVersion\": \"1.1\", \"method\": \"getBuffer\"}", 1003},
        {"{\"apiVersion\": \"1.1\", \"method\": \"getBuffer\", \"params\": {\"overlayId\": "
         "\"1\"}}",
         1003},
        {get_buffer_request(id + 1000), 2000},
        {get_buffer_request(-5), 2000},
        {submit_request(id, handle + 1), 2001},
        {"{\"apiVersion\": \"1.1\", \"method\": \"submitBuffer\", \"params\": {\"overlayId\": " +
             std::to_string(id) + "}}",
         1003},
        {std::string(20000, '{'), 1000},
    };
    for (const auto &c : CASES) {
        // All cases share one channel, so each also shows that the bad input before it, including
        // the 20000 byte one, did not close the connection or leave bytes behind that upset the
        // next request.
        std::string reply = exchange(channel, c.request);
        EXPECT_EQ(error_code(reply), c.code) << c.request.substr(0, 80) << " -> " << reply;
        EXPECT_LT(reply.size(), 512u);
    }
    // The channel still serves good requests afterwards.
    EXPECT_EQ(get_buffer(channel, id), handle);
    // A long context is not echoed into a reply the client would cut.
    std::string request = get_buffer_request(id);
    // Relies on get_buffer_request putting "1234" in its text. If that changes, find returns npos
    // and replace throws.
    request.replace(request.find("1234"), 4, std::string(600, 'c'));
    std::string reply = exchange(channel, request);
    EXPECT_LT(reply.size(), 512u);
    g_autoptr(json_t) json = parse(reply);
    // The request itself is valid, so it must still be answered with data and not with an error.
    EXPECT_TRUE(json_is_object(json_object_get(json, "data"))) << reply;
}

TEST_F(Graphics, OverlaysGoWithTheClientThatMadeThem)
{
    // A second connection counts as a separate client on the bus, so it can go away while the
    // fixture's own connection stays.
    GDBusConnection *other = connect();
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        other, OVERLAY, "/com/orvex/Overlay2", "com.orvex.Overlay2.Factory", "CreateOverlay",
        g_variant_new_parsed("({'Size': '16x16'},)"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    create_overlay({{"Size", "16x16"}});
    // Counts the overlays of all clients: 2 while both are connected, and 1 once the other has
    // gone.
    auto listed = [this]() {
        g_autoptr(GVariant) r = control("ListOverlays", nullptr, "(aa{sv})");
        g_autoptr(GVariant) list = g_variant_get_child_value(r, 0);
        return g_variant_n_children(list);
    };
    EXPECT_EQ(listed(), 2u);
    g_dbus_connection_close_sync(other, nullptr, nullptr);
    // The service learns of the closed connection through the bus, some time after the close
    // returns, so the count is polled instead of read once.
    EXPECT_TRUE(vbtest::wait_until([&]() { return listed() == 1u; }, 5000));
}

} // namespace
