// The service connection and the source resolution cache against the camera simulator on a
// private bus. A bus monitor records the calls the library makes, so the tests can check what
// went over the wire (and what did not) rather than what the library believes it sent.
#include "overlay.h"
#include "overlay_iface.h"
#include "qvoverlay_private.h"
#include "stream_resolution.h"

#include "sim_bus.h"
#include "testsupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The properties are kept as a list of pairs and not as a map, so that a comparison also covers
// their order and repeated keys. Both argument fields stay empty for calls with another signature.
struct Call {
    std::string member;
    std::string path;
    Pairs properties;   // a{ss} argument, in the order sent
    std::string object; // (o) argument
};

// Records method calls seen on the bus through a monitor connection.
class BusMonitor
{
  public:
    // Returns void because ASSERT_* leaves the function with a plain return.
    void start(const std::string &address)
    {
        GError *error = nullptr;
        conn_ = vbtest::connect_bus(address, &error);
        ASSERT_NE(conn_, nullptr) << error->message;
        // GIO would otherwise end the test process if the bus closed this connection.
        g_dbus_connection_set_exit_on_close(conn_, FALSE);
        // Installed before the connection becomes a monitor, so the first monitored message
        // already finds the filter.
        filter_ = g_dbus_connection_add_filter(conn_, on_message, this, nullptr);
        // The list ends with a null pointer because the ^as format reads up to it. The last rule
        // names no interface: it lets through the marker calls that take() waits for.
        const char *rules[] = {"type='method_call',interface='" OVERLAY_FACTORY_INTERFACE "'",
                               "type='method_call',interface='" OVERLAY_INTERFACE "'",
                               "type='method_call',interface='" GRAPHICS_INTERFACE "'",
                               "type='method_call',member='ListOverlays'", nullptr};
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
    }

    // Does nothing if no connection was made or it was stopped before, since g_clear_object()
    // leaves the pointer null. The filter goes first, because it holds a pointer to this object.
    void stop()
    {
        if (conn_ != nullptr) {
            g_dbus_connection_remove_filter(conn_, filter_);
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_clear_object(&conn_);
        }
    }

    // The calls recorded since the last take, up to the marker call the test makes now.
    std::vector<Call> take(GDBusConnection *control)
    {
        // Counted before the marker is sent, so that a new one can be told from those already
        // seen. The bus passes messages to the monitor in order, so calls routed before a marker
        // are recorded before it is counted.
        size_t marks = count_marks();
        g_autoptr(GVariant) reply G_GNUC_UNUSED = g_dbus_connection_call_sync(
            control, "org.vistabar.CameraSim", "/org/vistabar/CameraSim", "org.vistabar.CameraSim1",
            "ListOverlays", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // The reply to the marker can arrive before the worker thread has handled the monitor's
        // copy, so having the reply is not enough.
        EXPECT_TRUE(vbtest::wait_until([&] { return count_marks() > marks; }, 5000));
        g_autoptr(GMutexLocker) lock G_GNUC_UNUSED = g_mutex_locker_new(&mutex_);
        std::vector<Call> out;
        for (auto &call : calls_) {
            // Drops the markers, and with them the queries made by overlays(), which use the same
            // method. Tests can therefore look at the simulator without disturbing the record.
            if (call.member != "ListOverlays")
                out.push_back(std::move(call));
        }
        calls_.clear();
        // Reset under the same lock as the list, so the count and the recorded calls stay in step.
        marks_ = 0;
        return out;
    }

  private:
    // Takes the lock itself, and a GMutex is not recursive: calling this with mutex_ held would
    // deadlock.
    size_t count_marks()
    {
        g_autoptr(GMutexLocker) lock G_GNUC_UNUSED = g_mutex_locker_new(&mutex_);
        return marks_;
    }

    // Runs on the connection's worker thread. Method calls are consumed: a monitor must not
    // answer them.
    static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                    gpointer data)
    {
        auto *self = static_cast<BusMonitor *>(data);
        // Passed on untouched: start() waits for the reply to BecomeMonitor on this same
        // connection and would time out if the filter consumed it.
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        Call call;
        // The getters may return null, from which a std::string must not be built.
        call.member = g_dbus_message_get_member(message) ?: "";
        call.path = g_dbus_message_get_path(message) ?: "";
        GVariant *body = g_dbus_message_get_body(message);
        // The type is checked first because unpacking a value with a format that does not match it
        // is a programming error in GLib.
        if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(a{ss})"))) {
            g_autoptr(GVariantIter) iter = nullptr;
            g_variant_get(body, "(a{ss})", &iter);
            const char *key, *value;
            // The &s format borrows the strings from the message body; emplace_back copies them
            // while the message is still alive.
            while (g_variant_iter_next(iter, "{&s&s}", &key, &value))
                call.properties.emplace_back(key, value);
        } else if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
            const char *object = nullptr;
            g_variant_get(body, "(&o)", &object);
            call.object = object;
        }
        // A filter that returns null has taken the message over and must release it. This comes
        // after the copying, since the body goes with it.
        g_object_unref(message);
        // Held just for the members shared with the test thread; the call itself was put together
        // without the lock.
        g_autoptr(GMutexLocker) lock G_GNUC_UNUSED = g_mutex_locker_new(&self->mutex_);
        if (call.member == "ListOverlays")
            self->marks_++;
        self->calls_.push_back(std::move(call));
        return nullptr;
    }

    GDBusConnection *conn_ = nullptr;
    guint filter_ = 0;
    // Has no g_mutex_init() call, which GLib allows for static storage: the one monitor is a
    // static member of the fixture. An instance on the stack or the heap would need the call.
    GMutex mutex_;
    std::vector<Call> calls_;
    // Marker calls seen since the last take(). It rises in the filter and is read by the waiting
    // test, both under mutex_.
    size_t marks_ = 0;
};

// An overlay as the simulator reports it, to be compared with what the library keeps in its
// context. The buffers are offsets, in the order in which the service hands them out.
struct SimOverlay {
    std::string path;
    int id = 0;
    std::map<std::string, std::string> properties;
    std::vector<int> buffers;
    unsigned submits = 0;
};

// Reduces a record to its method names, so that one comparison catches missing, extra and
// misplaced calls.
std::vector<std::string> members(const std::vector<Call> &calls)
{
    std::vector<std::string> out;
    for (const auto &call : calls)
        out.push_back(call.member);
    return out;
}

// Returns the first match, or null. The pointer leads into the caller's vector: it is valid as
// long as that vector is, and subtracting data() gives the position of the call.
const Call *find_call(const std::vector<Call> &calls, const std::string &member)
{
    for (const auto &call : calls) {
        if (call.member == member)
            return &call;
    }
    return nullptr;
}

stream_entry make_stream(int id, int camera, int width, int height, bool swap)
{
    // The fields not set here are zero or null. Such an entry lives on the test's stack and does
    // not go through stream_free().
    stream_entry stream{};
    stream.id = id;
    stream.camera = camera;
    stream.width = width;
    stream.height = height;
    stream.swap_pixels = swap;
    return stream;
}

// One bus and one simulator for the whole suite: streams 1 (1920x1080, pixels swapped) and
// 2 (960x540, cairo's own order) of camera 1, whose source is 1920x1080.
class Service : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The bus has to run before the simulator and the monitor can connect to it. The monitor
        // comes last, so the simulator's own start is not recorded.
        suite_.start();
        suite_.start_sim(&sim_, {CAMERA_SIM_PATH, "--http=off", "--stream=1=1920x1080",
                                 "--stream=2=960x540,noswap", "--device-size=64"});
        monitor_.start(suite_.address());
    }

    static void TearDownTestSuite()
    {
        // The library lets go while the service can still answer; after that the parts stop in the
        // reverse order of their start.
        overlay_cleanup();
        monitor_.stop();
        sim_.stop();
        suite_.stop();
    }

    void SetUp() override
    {
        // Each test starts with an empty cache, so a resolution learned in an earlier test cannot
        // answer a query in this one.
        stream_resolution_cache_create();
        // Removes an injected failure that a test which ended early never used up.
        command("ClearFailures", nullptr);
        // The cache test changes the source of camera 1, so the size given in the description
        // above is restored here.
        set_source(1, "1920x1080");
        // Throws away what the preceding test and the lines above left in the record.
        monitor_.take(suite_.system());
    }

    void TearDown() override
    {
        // Contexts go before overlay_cleanup(), as their release calls the service to remove the
        // overlay. Slots that a failed setup left null are passed along as well.
        for (auto &ctx : contexts_)
            overlay_free_overlay_context(ctx);
        contexts_.clear();
        overlay_cleanup();
        stream_resolution_cache_destroy();
    }

    // A context slot that is released at the end of the test.
    overlay_context *&slot()
    {
        // The setup call writes through the returned reference, so TearDown() finds the context
        // even if an ASSERT_* ended the test early. A test that frees a slot itself must set it to
        // null, or the context is freed twice.
        contexts_.push_back(nullptr);
        return contexts_.back();
    }

    // The reply belongs to the caller and may be null, as overlays() allows for.
    static GVariant *control(const char *method, GVariant *parameters)
    {
        return suite_.control(method, parameters);
    }

    static void command(const char *method, GVariant *parameters)
    {
        suite_.call(method, parameters);
    }

    // The resolution goes out as plain text without a check, so a test can also hand the service
    // something unusable such as "1080p".
    static void set_source(int camera, const char *resolution)
    {
        command("SetSourceResolution", g_variant_new("(is)", camera, resolution));
    }

    // The tests count on the failure being spent after one call: the fetch that follows a failed
    // one is expected to work. The @ in the format takes over a floating options value, so each
    // value can be injected once.
    static void inject(const char *member, GVariant *options)
    {
        command("InjectFailure", g_variant_new("(su@a{sv})", member, 1u, options));
    }

    // Keyed by object path, the same name a context carries. Without a reply the map is empty, and
    // the comparisons in the tests then fail.
    static std::map<std::string, SimOverlay> overlays()
    {
        std::map<std::string, SimOverlay> out;
        g_autoptr(GVariant) reply = control("ListOverlays", nullptr);
        if (reply == nullptr)
            return out;
        g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); i++) {
            g_autoptr(GVariant) entry = g_variant_get_child_value(list, i);
            SimOverlay o;
            // A lookup leaves its variable alone when the key is absent, hence the starting values
            // here and in SimOverlay. The path is borrowed from the entry and copied before the
            // entry is released at the end of the round.
            const char *path = nullptr;
            g_variant_lookup(entry, "Path", "&o", &path);
            o.path = path ? path : "";
            g_variant_lookup(entry, "OverlayId", "i", &o.id);
            g_variant_lookup(entry, "Submits", "u", &o.submits);
            g_autoptr(GVariantIter) props = nullptr;
            if (g_variant_lookup(entry, "Properties", "a{ss}", &props)) {
                const char *key, *value;
                while (g_variant_iter_next(props, "{&s&s}", &key, &value))
                    o.properties[key] = value;
            }
            g_autoptr(GVariantIter) buffers = nullptr;
            if (g_variant_lookup(entry, "Buffers", "ai", &buffers)) {
                gint32 offset;
                while (g_variant_iter_next(buffers, "i", &offset))
                    o.buffers.push_back(offset);
            }
            out[o.path] = o;
        }
        return out;
    }

    // Also serves as a reset: called for its effect alone, it empties the record so that the next
    // call shows just the step in between.
    std::vector<Call> calls() { return monitor_.take(suite_.system()); }

    // Static, because the suite's processes and connections outlive the fixture object, which
    // GoogleTest creates anew for each test.
    static qvotest::SimBus suite_;
    static vbtest::Process sim_;
    static BusMonitor monitor_;
    std::deque<overlay_context *> contexts_; // references stay valid as it grows
};

qvotest::SimBus Service::suite_;
vbtest::Process Service::sim_;
BusMonitor Service::monitor_;

TEST_F(Service, CreateSendsThePropertyMapInOrder)
{
    // Relative positions are clamped to -1 and 1 and sent with six decimals, so 1.5 and -3.0
    // become 1.000000x-1.000000. Source pixels are cut to whole numbers, 10.9 and 20.2 giving
    // 10x20, and a corner is sent by name with its coordinates ignored. Camera 0 is sent as quad,
    // while -1 leaves out Camera and Stream. OverlayFormat appears only for the two palette
    // formats.
    struct {
        const char *name;
        int stream, camera, position_type;
        float x, y;
        int anchor, colorspace;
        Pairs expected;
    } const cases[] = {
        {"relative",
         1,
         1,
         4,
         0.25f,
         -1.0f,
         0,
         0,
         {{"Camera", "1"},
          {"Stream", "1"},
          {"ZIndex", "3"},
          {"Position", "0.250000x-1.000000"},
          {"Size", "64x32"},
          {"NbrOfBuffers", "3"},
          {"Reference", "channel"},
          {"AnchorPoint", "topleft"}}},
        {"clamped, quad view, 4-bit",
         2,
         0,
         4,
         1.5f,
         -3.0f,
         1,
         1,
         {{"Camera", "quad"},
          {"Stream", "2"},
          {"ZIndex", "3"},
          {"Position", "1.000000x-1.000000"},
          {"Size", "64x32"},
          {"NbrOfBuffers", "3"},
          {"Reference", "channel"},
          {"AnchorPoint", "center"},
          {"OverlayFormat", "palette"}}},
        {"source pixels, no camera, no stream, 1-bit",
         -1,
         -1,
         5,
         10.9f,
         20.2f,
         0,
         2,
         {{"ZIndex", "3"},
          {"Position", "10x20"},
          {"Size", "64x32"},
          {"NbrOfBuffers", "3"},
          {"Reference", "source"},
          {"AnchorPoint", "topleft"},
          {"OverlayFormat", "palette_1_bit"}}},
        {"corner",
         1,
         1,
         3,
         9.0f,
         9.0f,
         0,
         0,
         {{"Camera", "1"},
          {"Stream", "1"},
          {"ZIndex", "3"},
          {"Position", "bottomright"},
          {"Size", "64x32"},
          {"NbrOfBuffers", "3"},
          {"Reference", "channel"},
          {"AnchorPoint", "topleft"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Width, height and stacking order are the same in each case; what varies is the stream
        // and how the position is expressed.
        stream_entry stream = make_stream(c.stream, c.camera, 1920, 1080, true);
        // A slot of its own for each case: with a context already present, the call would try to
        // move that overlay instead of creating one.
        overlay_context *&ctx = slot();
        g_autoptr(GError) error = nullptr;
        ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, c.anchor, c.position_type, c.x, c.y, 64, 32,
                                        3, 1, c.colorspace, &error),
                  1)
            << error->message;
        ASSERT_NE(ctx, nullptr);
        auto seen = calls();
        const Call *create = find_call(seen, OVERLAY_FACTORY_METHOD_CREATE);
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(create->properties, c.expected);

        auto sim = overlays();
        // Looks the overlay up by the path in the context, which shows that the library kept the
        // path the service gave out.
        ASSERT_EQ(sim.count(ctx->object_path), 1u);
        EXPECT_EQ(ctx->service_overlay_id, sim[ctx->object_path].id);
        EXPECT_GE(ctx->device_fd, 0);
        // Setting up an overlay does not fetch a buffer. The handle stays at -1 and the submit
        // text unset until overlay_get_buffer() is called.
        EXPECT_EQ(ctx->buffer_handle, -1);
        EXPECT_EQ(ctx->submit_buffer_command, nullptr);
    }
}

TEST_F(Service, MovesInPlaceWithOnlyTheChangedKeys)
{
    stream_entry stream = make_stream(1, 1, 1920, 1080, true);
    overlay_context *&ctx = slot();
    // The setup call returns 1 when it has created an overlay. It returns 0 both when an existing
    // one was kept and when creation failed.
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 4, 0.0f, 0.0f, 64, 32, 0, 1, 0, nullptr), 1);
    overlay_context *created = ctx;
    calls();

    // The steps build on one another, each starting from what the one before it left. A y of -7 is
    // clamped to -1, which differs from the 0 in place and is sent; the next step then changes x
    // alone. Position and AnchorPoint travel together when either has changed, and ZIndex joins
    // them in the one step that raises it from 0 to 5.
    struct {
        const char *name;
        int anchor, position_type;
        float x, y;
        int z_index, colorspace;
        Pairs sent; // empty: nothing at all goes out
    } const steps[] = {
        {"unchanged", 0, 4, 0.0f, 0.0f, 0, 0, {}},
        {"colorspace only", 0, 4, 0.0f, 0.0f, 0, 1, {}},
        {"clamped to what is there",
         0,
         4,
         0.0f,
         -7.0f,
         0,
         0,
         {{"Position", "0.000000x-1.000000"}, {"AnchorPoint", "topleft"}}},
        {"moved",
         0,
         4,
         0.5f,
         -1.0f,
         0,
         0,
         {{"Position", "0.500000x-1.000000"}, {"AnchorPoint", "topleft"}}},
        {"restacked and anchored",
         1,
         4,
         0.5f,
         -1.0f,
         5,
         0,
         {{"ZIndex", "5"}, {"Position", "0.500000x-1.000000"}, {"AnchorPoint", "center"}}},
        {"to source pixels, Reference not resent",
         1,
         5,
         100.0f,
         50.0f,
         5,
         0,
         {{"Position", "100x50"}, {"AnchorPoint", "center"}}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        g_autoptr(GError) error = nullptr;
        // The result 0 alone could also mean a failure, so the error and the unchanged pointer are
        // checked with it.
        EXPECT_EQ(overlay_setup_overlay(&ctx, &stream, s.anchor, s.position_type, s.x, s.y, 64, 32,
                                        s.z_index, 1, s.colorspace, &error),
                  0);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(ctx, created);
        auto seen = calls();
        if (s.sent.empty()) {
            // The text after the macro is evaluated only when the expectation fails, and then the
            // record has a first call to name.
            EXPECT_TRUE(seen.empty()) << seen.size() << " calls, first " << seen[0].member;
            continue;
        }
        // Compares the whole list: one SetProperties call and nothing beside it, no removal and no
        // new overlay.
        ASSERT_EQ(members(seen), std::vector<std::string>{OVERLAY_METHOD_SET_PROPERTIES});
        EXPECT_EQ(seen[0].path, ctx->object_path);
        EXPECT_EQ(seen[0].properties, s.sent);
    }
    // Reference was given at creation for position type 4 and is no part of a move, so the
    // simulator still has that value after the change to type 5.
    EXPECT_EQ(overlays()[ctx->object_path].properties["Reference"], "channel");

    // The stacking order alone: sent, but not remembered.
    overlay_update_zindex(ctx, 9, nullptr);
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].properties, (Pairs{{"ZIndex", "9"}}));
    EXPECT_EQ(ctx->z_index, 5);
    // The wish is compared with the context's 5 and not with the 9 the service was last given, so
    // nothing is sent.
    overlay_update_zindex(ctx, 5, nullptr);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Service, ResizeOrRefusedMoveReCreates)
{
    stream_entry stream = make_stream(1, 1, 1920, 1080, true);
    overlay_context *&ctx = slot();
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    // Copied, because the context and its path are replaced by the call below.
    std::string old_path = ctx->object_path;
    calls();

    // Only the height differs, 48 instead of 32. A size cannot be changed in place, so the result
    // is 1 again.
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 0, 0, 0, 64, 48, 0, 1, 0, nullptr), 1);
    auto seen = calls();
    const Call *remove = find_call(seen, OVERLAY_FACTORY_METHOD_REMOVE);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->object, old_path);
    const Call *create = find_call(seen, OVERLAY_FACTORY_METHOD_CREATE);
    ASSERT_NE(create, nullptr);
    // Both pointers lead into the same vector, so the differences are the positions of the two
    // calls in the record.
    EXPECT_LT(remove - seen.data(), create - seen.data()) << "the old one goes first";
    EXPECT_EQ(ctx->height, 48);
    auto sim = overlays();
    EXPECT_EQ(sim.count(old_path), 0u);
    EXPECT_EQ(sim.count(ctx->object_path), 1u);

    // A move the service refuses is not reported: the overlay is made anew instead.
    old_path = ctx->object_path;
    inject(OVERLAY_METHOD_SET_PROPERTIES, g_variant_new_parsed("@a{sv} {}"));
    g_autoptr(GError) error = nullptr;
    // Going from corner 0 to corner 1 with the same size would normally be a move in place with
    // the result 0. The 1 shows that the refused call led to a new overlay.
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 1, 0, 0, 64, 48, 0, 1, 0, &error), 1);
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(ctx->object_path, old_path);
    EXPECT_EQ(overlays()[ctx->object_path].properties["Position"], "topright");
}

TEST_F(Service, FailedCreationLeavesNothingBehind)
{
    // The last column follows from the order of the steps. Once the service has created the
    // overlay, a failure to read its property or to open the camera device must take it back. When
    // creation itself fails there is nothing to remove, and the same holds for the command
    // channel, which is obtained before the overlay is created.
    struct {
        const char *member;
        const char *options;
        GQuark domain;
        int code;
        const char *message; // null: the D-Bus layer's own
        bool was_created;    // so RemoveOverlay must follow
    } const cases[] = {
        {OVERLAY_FACTORY_METHOD_CREATE, "@a{sv} {}", 0, 0, nullptr, false},
        {OVERLAY_FACTORY_METHOD_CREATE, "{'mode': <'empty'>}", QVOVERLAY_ERROR,
         QVOVERLAY_ERROR_RESOURCE, "Failed to get overlay handle", false},
        {PROPERTIES_METHOD_GET, "@a{sv} {}", 0, 0, nullptr, true},
        {GRAPHICS_METHOD_OPEN_CAMERA_DEVICE, "@a{sv} {}", 0, 0, nullptr, true},
        {GRAPHICS_METHOD_GET_COMMAND_CHANNEL, "@a{sv} {}", 0, 0, nullptr, false},
    };
    stream_entry stream = make_stream(1, 1, 1920, 1080, true);
    // Counted before the first failure, so that a leftover from one row also shows in the rows
    // after it.
    size_t before = overlays().size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        overlay_cleanup(); // so the channel is asked for again
        // The options are parsed from their text in each round, since injecting a value uses it
        // up.
        inject(c.member, g_variant_new_parsed(c.options));
        // Empties the record, so that the search for a removal below sees nothing older than this
        // row's attempt.
        calls();
        overlay_context *&ctx = slot();
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 0, 0, 0, 64, 32, 0, 1, 0, &error), 0);
        // The slot must stay null, so that TearDown() has no half-built context to release.
        EXPECT_EQ(ctx, nullptr);
        ASSERT_NE(error, nullptr);
        if (c.message != nullptr) {
            EXPECT_TRUE(g_error_matches(error, c.domain, c.code)) << error->message;
            EXPECT_STREQ(error->message, c.message);
        } else {
            // The D-Bus layer's error, passed on as it came.
            EXPECT_NE(error->domain, QVOVERLAY_ERROR);
            EXPECT_NE(strstr(error->message, "Injected failure"), nullptr) << error->message;
        }
        // The record answers whether a removal was asked for, and the count below whether it took
        // effect. An overlay left behind with no removal would pass the first check in some rows
        // but not the second.
        EXPECT_EQ(find_call(calls(), OVERLAY_FACTORY_METHOD_REMOVE) != nullptr, c.was_created);
        EXPECT_EQ(overlays().size(), before);
    }
}

TEST_F(Service, ReleaseRemovesTheOverlay)
{
    stream_entry stream = make_stream(1, 1, 1920, 1080, true);
    // A plain variable and not a slot, because the test releases the context itself and TearDown()
    // must not do it again.
    overlay_context *ctx = nullptr;
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    // Fetching a buffer first gives the context a mapping and a submit text, so the release has
    // more to undo than after a bare setup.
    overlay_get_buffer(ctx, nullptr);
    // The path is freed with the context, so a copy is taken for the checks afterwards.
    std::string path = ctx->object_path;
    calls();
    overlay_free_overlay_context(ctx);
    auto seen = calls();
    ASSERT_EQ(members(seen), std::vector<std::string>{OVERLAY_FACTORY_METHOD_REMOVE});
    EXPECT_EQ(seen[0].object, path);
    EXPECT_EQ(overlays().count(path), 0u);
    overlay_free_overlay_context(nullptr);
}

// Descriptor 0 is a descriptor like any other: a device that came to be number 0 is closed
// with its context too. (Standard input is of no use to these tests.)
TEST_F(Service, ReleaseClosesTheCameraDeviceEvenAtDescriptorZero)
{
    stream_entry stream = make_stream(1, 1, 1920, 1080, true);
    overlay_context *ctx = nullptr;
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    // The device is remembered by its device and inode numbers, since a descriptor number can be
    // reused for another file.
    struct stat device;
    ASSERT_EQ(fstat(ctx->device_fd, &device), 0);
    // Descriptor 0 becomes a second name for the open device. Closing the original number and
    // storing 0 in the context leaves the context owning the device through descriptor 0 alone.
    ASSERT_EQ(dup2(ctx->device_fd, 0), 0);
    close(ctx->device_fd);
    ctx->device_fd = 0;
    overlay_free_overlay_context(ctx);
    // The release makes bus calls, whose short-lived descriptors may take number 0 for a
    // moment: what counts is that it no longer names the device.
    struct stat now;
    // Holds if number 0 is closed or names some other file. It fails only when both identity
    // numbers still match the device.
    EXPECT_FALSE(fstat(0, &now) == 0 && now.st_dev == device.st_dev && now.st_ino == device.st_ino)
        << "the camera device is still open";
}

// The exact texts on the command channel; the service reads them byte for byte.
TEST_F(Service, BufferExchangeKeepsTheMappingWhileTheHandleStays)
{
    stream_entry stream = make_stream(1, 1, 1920, 1080, true);
    overlay_context *&ctx = slot();
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    int id = ctx->service_overlay_id;
    // The runs of spaces are part of the expected text. Tidying them up here would break the
    // comparison.
    g_autofree char *get_text = g_strdup_printf(
        "{       \"apiVersion\": \"1.1\",       \"method\": \"getBuffer\",       \"context\": "
        "\"1234\",       \"params\":       {         \"overlayId\": %d       }     }",
        id);
    EXPECT_STREQ(ctx->get_buffer_command, get_text);

    g_autoptr(GError) error = nullptr;
    overlay_get_buffer(ctx, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(ctx->mapping, nullptr);
    std::vector<int> buffers = overlays()[ctx->object_path].buffers;
    // As many as the NbrOfBuffers value sent at creation. The first fetch is expected to name the
    // first of them.
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(ctx->buffer_handle, buffers[0]);
    g_autofree char *submit_text = g_strdup_printf(
        "{         \"apiVersion\": \"1.1\",         \"method\": \"submitBuffer\",         "
        "\"context\": \"1234\",         \"params\":         {           \"overlayId\": %d,     "
        "      \"buffer\": %d         }       }",
        id, buffers[0]);
    EXPECT_STREQ(ctx->submit_buffer_command, submit_text);

    // Not submitted: the service names the same buffer, nothing is remapped or rebuilt.
    void *mapping = ctx->mapping;
    char *submit = ctx->submit_buffer_command;
    // Marks the buffer through the mapping. The last of these 16 bytes is read back below, to show
    // that a repeated fetch does not clear what was drawn.
    memset(mapping, 0x5A, 16);
    overlay_get_buffer(ctx, &error);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(ctx->mapping, mapping);
    // The same pointer, not just an equal text: the command is rebuilt only when the handle
    // changes.
    EXPECT_EQ(ctx->submit_buffer_command, submit);
    EXPECT_EQ(static_cast<unsigned char *>(ctx->mapping)[15], 0x5A);

    // Submitting is what makes the service move on. The next fetch names the second buffer, so the
    // submit text has to be built again with the new offset.
    EXPECT_EQ(overlay_submit_buffer(ctx, &error), 1);
    ASSERT_EQ(error, nullptr);
    overlay_get_buffer(ctx, &error);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(ctx->buffer_handle, buffers[1]);
    EXPECT_NE(ctx->submit_buffer_command, nullptr);
    EXPECT_NE(strstr(ctx->submit_buffer_command, std::to_string(buffers[1]).c_str()), nullptr);
    // Three fetches and one submit: fetching alone does not count as delivering a frame.
    EXPECT_EQ(overlays()[ctx->object_path].submits, 1u);
}

TEST_F(Service, ChannelErrorsAreReportedWithTheServiceMessage)
{
    // With the JSON around it, a message of 600 characters makes the reply longer than the 512
    // bytes that are read.
    std::string long_message(600, 'a');
    std::string long_reply = "{\"error\":{\"code\":7,\"message\":\"" + long_message + "\"}}";
    // The code is appended only if the reply carries a message; without one the text is just
    // "Unknown error". An empty reply is reported with its length, whereas a reply that does not
    // hold the expected node names the node that was looked for.
    struct {
        const char *name;
        const char *member;
        // Floating values, each taken over by the inject() call of its row, so a row cannot be run
        // twice.
        GVariant *options;
        const char *message;
    } const cases[] = {
        {"error reply", "getBuffer", g_variant_new_parsed("{'code': <7>, 'message': <'busy'>}"),
         "Failed to get buffer handle: busy (code 7)"},
        {"error without message", "getBuffer",
         g_variant_new_parsed("{'mode': <'text'>, 'text': <'{\"error\":{\"code\":7}}'>}"),
         "Failed to get buffer handle: Unknown error"},
        {"no data", "getBuffer", g_variant_new_parsed("{'mode': <'text'>, 'text': <'{}'>}"),
         "Failed to get buffer handle: No data node in response"},
        {"no buffer", "getBuffer",
         g_variant_new_parsed("{'mode': <'text'>, 'text': <'{\"data\":{}}'>}"),
         "Failed to get buffer handle: No buffer node in response"},
        // Cut at 512 bytes, the error reply no longer parses.
        {"long reply", "getBuffer",
         g_variant_new_parsed("{'mode': <'text'>, 'text': <%s>}", long_reply.c_str()),
         "Failed to get buffer handle: No data node in response"},
        {"empty reply", "getBuffer", g_variant_new_parsed("{'mode': <'empty'>}"),
         "Failed to get buffer handle, no response from dbus (read 0 bytes)"},
        {"submit refused", "submitBuffer",
         g_variant_new_parsed("{'code': <7>, 'message': <'busy'>}"),
         "Failed to submit the buffer, error in dbus: busy (code 7)"},
        {"submit unanswered", "submitBuffer", g_variant_new_parsed("{'mode': <'empty'>}"),
         "Failed to submit the buffer, no response from dbus (read 0 bytes)"},
    };
    stream_entry stream = make_stream(1, 1, 1920, 1080, true);
    // One overlay serves all the rows, so each row after the first also shows that the failure
    // before it did no lasting harm.
    overlay_context *&ctx = slot();
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        inject(c.member, c.options);
        g_autoptr(GError) error = nullptr;
        // A getBuffer row fails in the fetch itself. A submitBuffer row first needs a fetch that
        // works, because that is what builds the submit command.
        if (strcmp(c.member, "getBuffer") == 0) {
            overlay_get_buffer(ctx, &error);
        } else {
            overlay_get_buffer(ctx, nullptr);
            EXPECT_EQ(overlay_submit_buffer(ctx, &error), 0);
        }
        ASSERT_NE(error, nullptr);
        // The domain and code are the same in all rows, so the message is what tells the causes
        // apart.
        EXPECT_TRUE(g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY));
        EXPECT_STREQ(error->message, c.message);
    }
    // The channel still works afterwards.
    g_autoptr(GError) error = nullptr;
    overlay_get_buffer(ctx, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(overlay_submit_buffer(ctx, &error), 1);
}

TEST_F(Service, FailedMappingIsRetriedAtTheNextFetch)
{
    stream_entry stream = make_stream(1, 1, 1920, 1080, true);
    overlay_context *&ctx = slot();
    ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    g_autoptr(GError) error = nullptr;
    // A fetch that works comes first, so that the failure below has an existing mapping to take
    // away.
    overlay_get_buffer(ctx, &error);
    ASSERT_EQ(error, nullptr);

    // An offset that is no page boundary cannot be mapped.
    inject("getBuffer",
           g_variant_new_parsed("{'mode': <'text'>, 'text': <'{\"data\":{\"buffer\":5}}'>}"));
    // The new offset 5 differs from the handle in use, so the old mapping is given up before the
    // new one is tried. mmap() refuses it with EINVAL, which is 22 on Linux.
    overlay_get_buffer(ctx, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE));
    EXPECT_STREQ(error->message, "Failed to mmap the overlay buffer: 22");
    EXPECT_EQ(ctx->mapping, nullptr);
    // The retry depends on this value. No buffer offset equals -1, so the next reply counts as a
    // change and is mapped, even if it names the buffer that was in use before.
    EXPECT_EQ(ctx->buffer_handle, -1);
    // A GError has to be null again before it is passed to another call.
    g_clear_error(&error);

    // The injected reply is spent, so the service names its real buffer and the context recovers
    // without a new setup.
    overlay_get_buffer(ctx, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(ctx->mapping, nullptr);
    EXPECT_EQ(overlay_submit_buffer(ctx, &error), 1);

    // A page boundary beyond the camera device's end would map, and the first write there
    // would raise SIGBUS: it is refused before mapping, in the same way.
    inject("getBuffer", g_variant_new_parsed(
                            "{'mode': <'text'>, 'text': <'{\"data\":{\"buffer\":1073741824}}'>}"));
    // The offset is 2 to the power of 30, a multiple of the page size, so alignment cannot be the
    // reason for the refusal. The 8192 bytes in the message are 64 x 32 pixels of 4 bytes.
    overlay_get_buffer(ctx, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the bracket is left out of the comparison.
    EXPECT_EQ(std::string(error->message)
                  .rfind("Buffer at offset 1073741824 (8192 bytes) lies "
                         "outside the camera device (",
                         0),
              0u)
        << error->message;
    EXPECT_EQ(ctx->mapping, nullptr);
    EXPECT_EQ(ctx->buffer_handle, -1);
    g_clear_error(&error);
    overlay_get_buffer(ctx, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(overlay_submit_buffer(ctx, &error), 1);
}

TEST_F(Service, OverlaysShareOneCommandChannel)
{
    stream_entry one = make_stream(1, 1, 1920, 1080, true);
    stream_entry two = make_stream(2, 1, 960, 540, false);
    // The three references are held side by side, which needs a container whose elements stay
    // where they are as it grows.
    overlay_context *&a = slot();
    overlay_context *&b = slot();
    overlay_context *&c = slot();
    ASSERT_EQ(overlay_setup_overlay(&a, &one, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    ASSERT_EQ(overlay_setup_overlay(&b, &one, 0, 3, 0, 0, 32, 32, 1, 1, 0, nullptr), 1);
    ASSERT_EQ(overlay_setup_overlay(&c, &two, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    auto seen = calls();
    int channels = 0;
    // Adds 1 for each matching call, as the comparison yields a bool.
    for (const auto &call : seen)
        channels += call.member == GRAPHICS_METHOD_GET_COMMAND_CHANNEL;
    // Three overlays on two streams, yet one request: the channel belongs to the library and not
    // to an overlay or a stream.
    EXPECT_EQ(channels, 1);
    // All three are set up before the first exchange, so a reply meant for one overlay and read by
    // another would show as a failure here.
    for (overlay_context *ctx : {a, b, c}) {
        g_autoptr(GError) error = nullptr;
        overlay_get_buffer(ctx, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        EXPECT_EQ(overlay_submit_buffer(ctx, &error), 1);
    }

    // After a cleanup the next setup asks for a new channel.
    overlay_free_overlay_context(c);
    // The slot is still in the list that TearDown() frees, and the setup below would take a stale
    // pointer for an overlay to move.
    c = nullptr;
    overlay_cleanup();
    calls();
    ASSERT_EQ(overlay_setup_overlay(&c, &two, 0, 0, 0, 0, 64, 32, 0, 1, 0, nullptr), 1);
    EXPECT_NE(find_call(calls(), GRAPHICS_METHOD_GET_COMMAND_CHANNEL), nullptr);
}

// RGBA bytes of one pixel of a stream's composited frame.
std::vector<unsigned char> frame_pixel(GVariant *frame, int x, int y)
{
    // The first part of the reply holds the pixel bytes and the second the width of the frame,
    // which is needed to step from row to row.
    g_autoptr(GVariant) data = g_variant_get_child_value(frame, 0);
    gint32 width = 0;
    g_variant_get_child(frame, 1, "i", &width);
    gsize length = 0;
    auto *bytes = static_cast<const unsigned char *>(g_variant_get_fixed_array(data, &length, 1));
    // Rows follow one another without padding, 4 bytes to a pixel. For x 1856 and y 1048 in a
    // frame 1920 wide this gives (1048 x 1920 + 1856) x 4 = 8056064.
    size_t at = (static_cast<size_t>(y) * width + x) * 4;
    // A pixel outside the data gives an empty result, which equals none of the expected colours,
    // instead of a read past the end.
    if (at + 4 > length)
        return {};
    // Copies the four bytes, because the array belongs to the value that is released on return.
    return {bytes + at, bytes + at + 4};
}

TEST_F(Service, DrawnPixelsArriveInPlaceAndInTheStreamsByteOrder)
{
    // Stream 1 wants swapped pixels, stream 2 cairo's own: both must show the same colours.
    for (auto stream : {make_stream(1, 1, 1920, 1080, true), make_stream(2, 1, 960, 540, false)}) {
        SCOPED_TRACE(stream.id);
        overlay_context *&ctx = slot();
        // Position type 3 is the bottom right corner, so the expected place follows from the
        // stream's size: 1856, 1048 on stream 1 and 896, 508 on stream 2.
        ASSERT_EQ(overlay_setup_overlay(&ctx, &stream, 0, 3, 0, 0, 64, 32, 10, 1, 0, nullptr), 1);
        g_autoptr(GError) error = nullptr;
        overlay_get_buffer(ctx, &error);
        ASSERT_EQ(error, nullptr);
        // Drawing has to happen between overlay_pre_render() and overlay_post_render(), and the
        // buffer is submitted after both.
        cairo_t *cr = overlay_pre_render(ctx, &error, 1.0);
        ASSERT_NE(cr, nullptr);
        // Red on the left half and blue on the right. These are the two channels that change
        // places in the swapped order, so a missing or needless swap would show the halves in each
        // other's colour.
        cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
        cairo_rectangle(cr, 0, 0, 32, 32);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.0, 0.0, 1.0);
        cairo_rectangle(cr, 32, 0, 32, 32);
        cairo_fill(cr);
        overlay_post_render(ctx, &error);
        ASSERT_EQ(overlay_submit_buffer(ctx, &error), 1);

        g_autoptr(GVariant) frame = control("GetFrame", g_variant_new("(is)", stream.id, "rgba"));
        ASSERT_NE(frame, nullptr);
        // Bottom-right corner of the stream.
        int left = stream.width - 64, top = stream.height - 32;
        using Px = std::vector<unsigned char>;
        EXPECT_EQ(frame_pixel(frame, left, top), (Px{255, 0, 0, 255}));
        // The last red pixel; the next one to the right is the first blue one. Together the two
        // pin the border between the halves to the exact column.
        EXPECT_EQ(frame_pixel(frame, left + 31, top + 31), (Px{255, 0, 0, 255}));
        EXPECT_EQ(frame_pixel(frame, left + 32, top), (Px{0, 0, 255, 255}));
        EXPECT_EQ(frame_pixel(frame, stream.width - 1, stream.height - 1), (Px{0, 0, 255, 255}));
        // The neighbours just outside the corner must not be red, or the overlay would lie too far
        // to the left or too high.
        EXPECT_NE(frame_pixel(frame, left - 1, top), (Px{255, 0, 0, 255}));
        EXPECT_NE(frame_pixel(frame, left, top - 1), (Px{255, 0, 0, 255}));
    }
}

TEST_F(Service, SourceResolutionIsCachedOnlyWhenUsable)
{
    g_autoptr(GError) error = nullptr;
    // The first query asks the service and fills the cache. The height on the next line comes from
    // the same answer.
    EXPECT_EQ(stream_get_max_resolution_width(1, &error), 1920);
    EXPECT_EQ(stream_get_max_resolution_height(1, &error), 1080);
    ASSERT_EQ(error, nullptr);
    // Cached: the service's new answer is not asked for.
    set_source(1, "640x480");
    EXPECT_EQ(stream_get_max_resolution_width(1, nullptr), 1920);

    // Camera 3 has not been queried yet, so its cache entry is still empty when the unusable
    // answer arrives.
    set_source(3, "1080p");
    EXPECT_EQ(stream_get_max_resolution_width(3, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_REPLY));
    EXPECT_STREQ(error->message, "Could not parse the source resolution: \"1080p\"");
    g_clear_error(&error);
    // Has the right form, but a source without size is turned down with the same kind of error as
    // text that cannot be read.
    set_source(3, "0x0");
    EXPECT_EQ(stream_get_max_resolution_height(3, &error), -1);
    // Guards against a null error, so that a missing one shows up as a failed comparison and not
    // as a crash.
    EXPECT_STREQ(error ? error->message : "", "Could not parse the source resolution: \"0x0\"");
    g_clear_error(&error);
    set_source(3, "2560x1440");
    // Had one of the two failures been stored for camera 3, this query would return it and never
    // see the new resolution.
    EXPECT_EQ(stream_get_max_resolution_width(3, &error), 2560) << "nothing was cached";

    // No source is set for camera 7. The service's own error comes through with its D-Bus domain
    // instead of being wrapped in one of the library's.
    EXPECT_EQ(stream_get_max_resolution_width(7, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) << error->message;
    g_clear_error(&error);

    // Without a cache every query goes to the service.
    stream_resolution_cache_destroy();
    // Now the 640x480 set near the start becomes visible, which the cached 1920 had covered until
    // here. TearDown() destroys the cache a second time, so that has to be allowed.
    EXPECT_EQ(stream_get_max_resolution_width(1, nullptr), 640);
    set_source(1, "800x600");
    EXPECT_EQ(stream_get_max_resolution_width(1, nullptr), 800);
}

TEST_F(Service, StreamScale)
{
    // Camera 1 has its 1920x1080 from SetUp(); camera 8, used in the last case, is given no source
    // at all.
    set_source(4, "2560x1440");
    // The scale is the larger of the two ratios between stream and source. For 1280x1024 out of
    // 2560x1440 the width gives 0.5 and the height about 0.711, and the height decides. If the
    // source is unknown the scale is 1.0 and the error is set, so the caller still has a usable
    // factor.
    struct {
        stream_entry stream;
        double scale;
        bool fails;
    } const cases[] = {
        {make_stream(2, 1, 960, 540, false), 0.5, false},
        {make_stream(1, 1, 1920, 1080, false), 1.0, false},
        {make_stream(9, 4, 1280, 1024, false), 1024.0 / 1440.0, false},
        {make_stream(9, 8, 1280, 1024, false), 1.0, true},
    };
    for (const auto &c : cases) {
        g_autoptr(GError) error = nullptr;
        EXPECT_DOUBLE_EQ(stream_get_scale(&c.stream, &error), c.scale) << c.stream.camera;
        // A scale of 1.0 is also a normal result, so the error is the only sign that the source
        // could not be found out.
        EXPECT_EQ(error != nullptr, c.fails);
    }
}

} // namespace
