/*
 * Runs camera-sim on a private bus for one test at a time and turns D-Bus calls, channel messages
 * and raw frames into plain C++ values. SetUp has to connect bus_ first, because call and fd_call
 * both send through it, and the overlay, frame, counter and failure helpers are built on call.
 * Channel work starts with a descriptor from fd_call, which exchange then uses to send one request
 * and read one reply. TearDown drops the connections before it stops the simulator and expects a
 * clean exit.
 */
#include "sim_client.h"

#include <errno.h>
#include <math.h>
#include <jansson.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include "autoptr-jansson.h"

namespace simtest
{

// Pixels are stored row by row without padding, four bytes each, so x and y must lie inside the
// frame. In a 1920-wide frame, pixel (2, 1) starts at byte (1920 + 2) * 4 = 7688.
uint32_t frame::at(int x, int y) const
{
    const uint8_t *p = &rgba[((size_t)y * width + x) * 4];
    // The casts come before the shifts because a byte of 128 or more, shifted by 24 as an int,
    // would run into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Takes the mean position of all pixels in the disc's colour. The outputs are written only when it
// returns true, so after false they still hold their earlier values.
bool sun_centre(const frame &f, double *x, double *y)
{
    double sum_x = 0, sum_y = 0;
    long count = 0;
    for (int row = 0; row < f.height; ++row) {
        for (int col = 0; col < f.width; ++col) {
            const uint32_t p = f.at(col, row);
            const int blue = (p >> 8) & 0xff;
            // Red and green must be full and blue within 10 of 224; alpha is ignored. 0xffffe0ff
            // passes with blue 224, while white fails with 255. The added 0.5 measures to pixel
            // centres, so a lone pixel in column 10 gives x = 10.5.
            if ((p >> 16) == 0xffff && blue >= 214 && blue <= 234)
                sum_x += col + 0.5, sum_y += row + 0.5, ++count;
        }
    }
    if (count == 0)
        return false;
    *x = sum_x / count;
    *y = sum_y / count;
    return true;
}

// sim_args and sim_env are called here and not in a constructor, so overrides can use dir_ and
// their own members. A failed assertion skips the test body, but TearDown still runs.
void SimFixture::SetUp()
{
    private_bus_.start();
    std::vector<std::string> argv{CAMERA_SIM_PATH, "--http", "off"};
    // These follow "--http off", so a fixture can give --http again with another value, as Page
    // does.
    for (const auto &arg : sim_args())
        argv.push_back(arg);
    sim_.start(argv, sim_env(), "", dir_.file("sim.err"));
    ASSERT_TRUE(vbtest::wait_for_bus_name(private_bus_.address(), CONTROL, 10000))
        << vbtest::read_file(dir_.file("sim.err"));
    bus_ = connect();
    ASSERT_NE(bus_, nullptr);
}

// bus_ came from connect and is also in extra_, so its one reference is dropped by the loop and
// the pointer is merely cleared.
void SimFixture::TearDown()
{
    for (GDBusConnection *c : extra_)
        g_object_unref(c);
    extra_.clear();
    bus_ = nullptr;
    if (sim_.pid() > 0) {
        sim_.signal(SIGTERM);
        int status = sim_.wait(5000);
        // Dying from the signal does not count as an exit here: the simulator has to handle
        // SIGTERM and return 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << "\n"
            << vbtest::read_file(dir_.file("sim.err"));
    }
}

// The reference stays with extra_ until TearDown, so callers must not unref the result.
GDBusConnection *SimFixture::connect()
{
    g_autoptr(GError) error = nullptr;
    GDBusConnection *c = vbtest::connect_bus(private_bus_.address(), &error);
    EXPECT_NE(c, nullptr) << error->message;
    if (c)
        extra_.push_back(c);
    return c;
}

// The caller owns the reply, and a floating args is consumed. A reply that doesn't match
// reply_type counts as an error. Failures come back as null in either case, so callers must check
// before unpacking.
GVariant *SimFixture::call(const char *name, const char *path, const char *interface,
                           const char *method, GVariant *args, const char *reply_type,
                           GError **error)
{
    g_autoptr(GError) local = nullptr;
    GVariant *reply =
        g_dbus_connection_call_sync(bus_, name, path, interface, method, args,
                                    reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error ? error : &local);
    if (!error) {
        EXPECT_NE(reply, nullptr) << method << ": " << (local ? local->message : "");
    }
    return reply;
}

GVariant *SimFixture::control(const char *method, GVariant *args, const char *reply_type,
                              GError **error)
{
    return call(CONTROL, "/org/vistabar/CameraSim", "org.vistabar.CameraSim1", method, args,
                reply_type, error);
}

std::string SimFixture::create_overlay(const std::map<std::string, std::string> &properties,
                                       GError **error)
{
    g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{ss}"));
    for (const auto &p : properties)
        g_variant_builder_add(&b, "{ss}", p.first.c_str(), p.second.c_str());
    g_autoptr(GVariant) reply = call(OVERLAY, "/com/orvex/Overlay2", "com.orvex.Overlay2.Factory",
                                     "CreateOverlay", g_variant_new("(a{ss})", &b), "(o)", error);
    if (!reply)
        return "";
    const char *path = nullptr;
    // The path is borrowed from reply; returning it as a std::string copies it before reply is
    // freed.
    g_variant_get(reply, "(&o)", &path);
    return path;
}

int32_t SimFixture::overlay_id(const std::string &path)
{
    g_autoptr(GVariant) reply =
        call(OVERLAY, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "com.orvex.Overlay2.Overlay", "OverlayId"), "(v)");
    if (!reply)
        return -1;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return g_variant_get_int32(value);
}

int SimFixture::fd_call(const char *method)
{
    g_autoptr(GUnixFDList) fds = nullptr;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, GRAPHICS, "/com/orvex/Graphics2", "com.orvex.Graphics2.Overlay", method, nullptr,
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (!reply)
        return -1;
    int index = -1;
    // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
    // duplicates the entry, so the result outlives the list and the caller must close it.
    g_variant_get(reply, "(h)", &index);
    return g_unix_fd_list_get(fds, index, nullptr);
}

std::string SimFixture::exchange(int channel, const std::string &request)
{
    // MSG_NOSIGNAL turns a write to a closed channel into EPIPE instead of a SIGPIPE that would
    // end the test program.
    if (send(channel, request.c_str(), request.size() + 1, MSG_NOSIGNAL) < 0)
        return errno == EPIPE || errno == ECONNRESET ? "<closed>" : "<send failed>";
    char reply[512];
    ssize_t got = recv(channel, reply, sizeof reply, 0);
    if (got < 0)
        return "<recv failed>";
    if (got == 0) {
        // A zero-length reply and a closed channel both read as 0; a second look tells them
        // apart.
        char probe;
        // On an open channel with nothing waiting this returns -1 at once, which means the reply
        // was empty; on a closed one it returns 0 again.
        ssize_t again = recv(channel, &probe, 1, MSG_DONTWAIT);
        return again == 0 ? "<closed>" : "";
    }
    // Cuts at the first NUL but never reads past what arrived: 13 bytes ending in NUL give 12
    // characters.
    return std::string(reply, strnlen(reply, (size_t)got));
}

std::string SimFixture::get_buffer_request(int32_t id)
{
    g_autofree char *text = g_strdup_printf(
        "{       \"apiVersion\": \"1.1\",       \"method\": \"getBuffer\",       \"context\": "
        "\"1234\",       \"params\":       {         \"overlayId\": %d       }     }",
        id);
    return text;
}

std::string SimFixture::submit_request(int32_t id, int64_t buffer)
{
    g_autofree char *text = g_strdup_printf(
        "{         \"apiVersion\": \"1.1\",         \"method\": \"submitBuffer\",         "
        "\"context\": \"1234\",         \"params\":         {           \"overlayId\": %d,  "
        "         \"buffer\": %d         }       }",
        id, (int)buffer);
    return text;
}

int64_t SimFixture::get_buffer(int channel, int32_t id)
{
    std::string reply = exchange(channel, get_buffer_request(id));
    g_autoptr(json_t) json = json_loads(reply.c_str(), 0, nullptr);
    // Jansson's getters accept null, so malformed text, a missing "data" and a missing "buffer"
    // all end in the same -1, with the raw reply in the failure message.
    json_t *buffer = json_object_get(json_object_get(json, "data"), "buffer");
    EXPECT_TRUE(json_is_integer(buffer)) << reply;
    return json_is_integer(buffer) ? json_integer_value(buffer) : -1;
}

void SimFixture::move_head(double pan, double tilt, double fov)
{
    g_autoptr(GVariant) moved =
        call(CONTROL, "/org/vistabar/CameraSim", "org.vistabar.CameraSim1.Ptz", "MoveTo",
             g_variant_new("(ddd)", pan, tilt, fov));
    auto axis = [this](const char *name) {
        g_autoptr(GVariant) reply =
            call(CONTROL, "/org/vistabar/CameraSim", "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.vistabar.CameraSim1.Ptz", name), "(v)");
        g_autoptr(GVariant) value = nullptr;
        if (reply)
            g_variant_get(reply, "(v)", &value);
        // NAN equals nothing, so a failed read can never pass for having reached the target.
        return value ? g_variant_get_double(value) : NAN;
    };
    EXPECT_TRUE(vbtest::wait_until(
        [&] { return axis("Pan") == pan && axis("Tilt") == tilt && axis("Fov") == fov; }, 10000))
        << "head at " << axis("Pan") << ", " << axis("Tilt") << ", " << axis("Fov");
}

// A failed call leaves the frame 0 by 0 with no pixels, in which sun_centre finds nothing.
frame SimFixture::get_frame(int stream)
{
    frame f;
    g_autoptr(GVariant) reply =
        control("GetFrame", g_variant_new("(is)", stream, "rgba"), "(ayii)");
    if (!reply)
        return f;
    g_autoptr(GVariant) data = g_variant_get_child_value(reply, 0);
    g_variant_get_child(reply, 1, "i", &f.width);
    g_variant_get_child(reply, 2, "i", &f.height);
    gsize size = 0;
    const auto *bytes = static_cast<const uint8_t *>(g_variant_get_fixed_array(data, &size, 1));
    f.rgba.assign(bytes, bytes + size);
    // frame::at relies on this size when it computes offsets.
    EXPECT_EQ(size, (gsize)f.width * f.height * 4);
    return f;
}

std::map<std::string, uint32_t> SimFixture::counters(int stream)
{
    std::map<std::string, uint32_t> out;
    g_autoptr(GVariant) reply = control("GetCounters", g_variant_new("(i)", stream), "(a{su})");
    if (!reply)
        return out;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply, "(a{su})", &iter);
    const char *key = nullptr;
    guint32 value = 0;
    // The key is borrowed from the reply; indexing the map copies it.
    while (g_variant_iter_next(iter, "{&su}", &key, &value))
        out[key] = value;
    return out;
}

// options must be a complete a{sv}, since "@" inserts the variant as it is.
void SimFixture::inject(const char *member, unsigned count, GVariant *options)
{
    g_autoptr(GVariant) reply =
        control("InjectFailure", g_variant_new("(su@a{sv})", member, count, options));
}

} // namespace simtest
