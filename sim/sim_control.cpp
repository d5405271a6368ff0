/*
 * Answers D-Bus calls that steer and inspect the simulator from outside. A call enters through
 * control_method, which unpacks and checks its arguments, hands them to the stream, graphics,
 * overlay, fault or scene code, and sends back one reply or error. The parse helpers fill a local
 * object completely before it is applied, so a refused call changes nothing. Changes to the sun or
 * the optics are followed by an invalidation of the streams. sim_control_init puts the object on
 * the bus before it takes the bus name, and the state it leaves in one struct is what
 * sim_control_exit undoes.
 */
#include "sim_control.h"

#include "ptz_head.h"
#include "sim_fault.h"
#include "sim_graphics.h"
#include "sim_overlay.h"
#include "sim_scene.h"
#include "sim_stream.h"

#include <math.h>
#include <string.h>

#include <string>

namespace
{

// The bus name belongs to the whole simulator. The object path is shared with the PTZ head, whose
// interfaces are registered there under names of their own.
const char *const CONTROL_NAME = "org.vistabar.CameraSim";
const char *const CONTROL_PATH = "/org/vistabar/CameraSim";
const char *const CONTROL_INTERFACE = "org.vistabar.CameraSim1";

extern const char CONTROL_XML[];

// The bus, node and registration are filled together at the end of a successful init, so a null
// bus means there is nothing to undo.
struct control_state {
    GDBusConnection *bus = nullptr; // owned
    GDBusNodeInfo *node = nullptr;  // owned
    unsigned registration = 0;
    std::string http_address;
};

control_state control;

// cairo calls this repeatedly with pieces of the PNG, valid only during the call; they are
// appended in order. GLib aborts when memory runs out, so there is no failure to report.
cairo_status_t append_png(void *closure, const unsigned char *data, unsigned int length)
{
    g_byte_array_append(static_cast<GByteArray *>(closure), data, length);
    return CAIRO_STATUS_SUCCESS;
}

// Reads the options of InjectFailure over the defaults in fault. A key that is absent or has
// another type is treated as left out and keeps its default, and unknown keys are ignored, unlike
// in parse_optics.
bool parse_fault(GVariant *options, sim_fault *fault, GError **error)
{
    // g_variant_lookup leaves the variable alone when it finds nothing, so leaving out the mode
    // means "error".
    const char *mode = "error";
    g_variant_lookup(options, "mode", "&s", &mode);
    if (strcmp(mode, "error") == 0)
        fault->mode = sim_fault_mode::error;
    else if (strcmp(mode, "empty") == 0)
        fault->mode = sim_fault_mode::empty;
    else if (strcmp(mode, "text") == 0)
        fault->mode = sim_fault_mode::text;
    else if (strcmp(mode, "close") == 0)
        fault->mode = sim_fault_mode::close;
    else if (strcmp(mode, "silent") == 0)
        fault->mode = sim_fault_mode::silent;
    else {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Unknown mode \"%s\"", mode);
        return false;
    }
    const char *text = nullptr;
    if (g_variant_lookup(options, "name", "&s", &text)) {
        // An error name needs at least two parts joined by a dot: "org.example.Failed" passes,
        // "Failed" does not.
        if (!g_dbus_is_error_name(text)) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "\"%s\" is no error name",
                        text);
            return false;
        }
        fault->error_name = text;
    }
    if (g_variant_lookup(options, "message", "&s", &text))
        fault->message = text;
    if (g_variant_lookup(options, "text", "&s", &text))
        fault->text = text;
    g_variant_lookup(options, "code", "i", &fault->code);
    return true;
}

// Always returns false, so that a check can set its error and leave in one return statement.
bool optics_fail(GError **error, const char *message)
{
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, message);
    return false;
}

// Reads a number in [min, max] for `key`; false with the error for any other value.
bool optics_number(const char *key, GVariant *value, double min, double max, double *out,
                   GError **error)
{
    // Numbers are not converted: an integer 5 is refused where the double 5.0 is taken.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s is a double (d)", key);
        return false;
    }
    *out = g_variant_get_double(value);
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // Both ends belong to the range: for mountTilt 45 passes and 45.1 does not.
    if (!(*out >= min && *out <= max)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s must lie in [%g, %g]", key,
                    min, max);
        return false;
    }
    return true;
}

// Appends the checked pairs to table, which must be empty on entry because the first pair is
// compared with whatever is already at its back.
bool optics_table(GVariant *value, std::vector<std::pair<double, double>> *table, GError **error)
{
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE("a(dd)")))
        return optics_fail(error, "fovTable is an array of (reported, true) pairs, a(dd)");
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    double reported = 0.0, truth = 0.0;
    // The pairs are plain doubles with nothing to free, so leaving the loop early leaks nothing.
    while (g_variant_iter_next(&iter, "(dd)", &reported, &truth)) {
        // Negated for the same reason as in optics_number: a NaN in either column fails here.
        if (!(reported > 0.0 && reported < 180.0 && truth > 0.0 && truth <= SIM_MAX_TRUE_FOV)) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "fovTable pair (%g, %g): a reported field of view in (0, 180) and a "
                        "true one in (0, %g]",
                        reported, truth, SIM_MAX_TRUE_FOV);
            return false;
        }
        // Strict growth gives one true value for each reported one and the other way round. (10,
        // 12), (20, 25) passes; (10, 12), (20, 12) is refused at its second pair.
        if (!table->empty() && !(reported > table->back().first && truth > table->back().second))
            return optics_fail(error, "fovTable must grow strictly in both reported and true "
                                      "field of view");
        table->emplace_back(reported, truth);
    }
    // An empty array is an error and not a request for the default table, which is obtained by
    // leaving the key out.
    if (table->empty())
        return optics_fail(error, "fovTable needs at least one pair");
    return true;
}

// The whole truth from SetOptics' dictionary: every key left out takes its default.
bool parse_optics(GVariant *options, sim_optics *optics, GError **error)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, options);
    const char *key = nullptr;
    GVariant *raw = nullptr;
    // Keys are handled in the order they arrive, and the first bad one stops the loop. By then
    // optics may be partly filled, so the caller must discard it on false.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
        // The iterator hands out a new reference for each value. Holding it here releases it at
        // the end of the round and on an early return; key only borrows from options.
        g_autoptr(GVariant) value = raw;
        bool ok = false;
        if (strcmp(key, "fovTable") == 0) {
            // Drops the pairs that the object starts with or that an earlier fovTable entry left,
            // since the new ones would otherwise be appended and compared with them.
            optics->fov_table.clear();
            ok = optics_table(value, &optics->fov_table, error);
        } else if (strcmp(key, "mountTilt") == 0) {
            ok = optics_number(key, value, 0.0, 45.0, &optics->mount_tilt, error);
        } else if (strcmp(key, "mountToward") == 0) {
            ok = optics_number(key, value, -360.0, 360.0, &optics->mount_toward, error);
        } else if (strcmp(key, "tiltOffset") == 0) {
            ok = optics_number(key, value, -45.0, 45.0, &optics->tilt_offset, error);
        } else {
            // This branch sets the error and leaves ok false, so a misspelt key is reported
            // instead of silently falling back to a default.
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "Unknown key \"%s\" (fovTable, mountTilt, mountToward, tiltOffset)", key);
        }
        if (!ok)
            return false;
    }
    return true;
}

// The stream's shape and the head's view now, for projections; false when the stream is
// unknown or has no picture.
bool stream_view(int id, sim_scene_view *view, int *width, int *height, GError **error)
{
    // A negative id counts as unknown and never reaches the lookup. The view combines the head's
    // present position with the stream's rotation and mirroring, so during a move two calls in a
    // row can give different projections.
    const sim_stream *stream = id >= 0 ? sim_stream_find(id) : nullptr;
    if (!stream || stream->width <= 0 || stream->height <= 0) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No picture for stream %d", id);
        return false;
    }
    *view = {sim_ptz_pan(), sim_ptz_tilt(), sim_ptz_fov(), stream->rotation, stream->mirrored};
    *width = stream->width;
    *height = stream->height;
    return true;
}

// Returns a floating dictionary, which the "@a{su}" in the reply takes over.
GVariant *counters_variant(const sim_counters &c)
{
    g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{su}"));
    g_variant_builder_add(&b, "{su}", "creates", c.creates);
    g_variant_builder_add(&b, "{su}", "removes", c.removes);
    g_variant_builder_add(&b, "{su}", "submits", c.submits);
    g_variant_builder_add(&b, "{su}", "property_changes", c.property_changes);
    g_variant_builder_add(&b, "{su}", "get_buffers", c.get_buffers);
    return g_variant_builder_end(&b);
}

// Builds one dictionary per overlay. The nested builders for properties and buffers live inside
// the loop, so each overlay starts with empty ones.
GVariant *overlays_variant(void)
{
    g_auto(GVariantBuilder) list = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("aa{sv}"));
    for (const auto &entry : sim_overlay_all()) {
        const sim_overlay *o = entry.second;
        g_auto(GVariantBuilder) props = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{ss}"));
        for (const auto &p : o->properties)
            g_variant_builder_add(&props, "{ss}", p.first.c_str(), p.second.c_str());
        g_auto(GVariantBuilder) buffers = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("ai"));
        // The buffers lie one spacing apart: offset 4096 and spacing 8192 give 4096, 12288 and
        // 20480 for three buffers. The sum is made unsigned and then narrowed; main caps the
        // device at 2047 MiB, so an offset inside it fits a gint32.
        for (int i = 0; i < o->n_buffers; i++)
            g_variant_builder_add(&buffers, "i",
                                  (gint32)(o->region_offset + (uint32_t)i * o->buffer_spacing));
        g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "Path", g_variant_new_object_path(o->path.c_str()));
        g_variant_builder_add(&b, "{sv}", "OverlayId", g_variant_new_int32(o->id));
        g_variant_builder_add(&b, "{sv}", "Owner", g_variant_new_string(o->owner.c_str()));
        // Ending the inner builder yields a floating array that the entry takes over, so there is
        // nothing to release here.
        g_variant_builder_add(&b, "{sv}", "Properties", g_variant_builder_end(&props));
        g_variant_builder_add(&b, "{sv}", "Width", g_variant_new_int32(o->width));
        g_variant_builder_add(&b, "{sv}", "Height", g_variant_new_int32(o->height));
        g_variant_builder_add(&b, "{sv}", "Buffers", g_variant_builder_end(&buffers));
        g_variant_builder_add(&b, "{sv}", "GetBuffers", g_variant_new_uint32(o->get_buffers));
        g_variant_builder_add(&b, "{sv}", "Submits", g_variant_new_uint32(o->submits));
        g_variant_builder_add(&b, "{sv}", "PropertyChanges",
                              g_variant_new_uint32(o->property_changes));
        g_variant_builder_add(&list, "@a{sv}", g_variant_builder_end(&b));
    }
    return g_variant_builder_end(&list);
}

// GDBus copies what it needs from the error, which stays with the caller's g_autoptr. Returning
// void lets callers write it as a return statement.
void return_error(GDBusMethodInvocation *invocation, GError *error)
{
    g_dbus_method_invocation_return_gerror(invocation, error);
}

// Every branch must answer the invocation exactly once, which is why a failed check returns at
// once. Strings fetched with "&s" or "&o" point into parameters and are not freed.
void control_method(GDBusConnection *, const char *, const char *, const char *, const char *method,
                    GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    g_autoptr(GError) error = nullptr;
    if (strcmp(method, "AddStream") == 0 || strcmp(method, "AddStreamAt") == 0) {
        // The two calls differ only in a leading path argument. With it the properties are child
        // 1; without it they are child 0 and path stays null.
        bool at = strcmp(method, "AddStreamAt") == 0;
        const char *path = nullptr;
        if (at)
            g_variant_get_child(parameters, 0, "&o", &path);
        g_autoptr(GVariant) properties = g_variant_get_child_value(parameters, at ? 1 : 0);
        sim_stream *stream = sim_stream_add(properties, path, &error);
        if (!stream)
            return return_error(invocation, error);
        // The graphics side is told only about a stream that was really added, and before the
        // caller gets the path, so the announcement is under way when the reply arrives.
        sim_graphics_stream_added(stream);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(o)", stream->path.c_str()));
    } else if (strcmp(method, "RemoveStream") == 0 || strcmp(method, "RemoveStreamAt") == 0) {
        sim_stream *stream = nullptr;
        if (strcmp(method, "RemoveStream") == 0) {
            int id = 0;
            g_variant_get(parameters, "(i)", &id);
            stream = id >= 0 ? sim_stream_find(id) : nullptr;
        } else {
            const char *path = nullptr;
            g_variant_get(parameters, "(&o)", &path);
            stream = sim_stream_find_path(path);
        }
        if (!stream) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, "No such stream");
            return;
        }
        // The graphics side has to be told first, while the stream is still there to be described.
        // After sim_stream_remove the pointer is not used again.
        sim_graphics_stream_removed(stream);
        sim_stream_remove(stream);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "SetSourceResolution") == 0) {
        int camera = 0;
        const char *text = nullptr;
        g_variant_get(parameters, "(i&s)", &camera, &text);
        sim_stream_set_source(camera, text);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "Vanish") == 0 || strcmp(method, "Reappear") == 0) {
        bool ok = strcmp(method, "Vanish") == 0 ? sim_graphics_vanish(&error)
                                                : sim_graphics_reappear(&error);
        if (!ok)
            return return_error(invocation, error);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "InjectFailure") == 0) {
        const char *member = nullptr;
        guint32 count = 0;
        g_autoptr(GVariant) options = nullptr;
        // "@a{sv}" yields a reference of our own, released by g_autoptr, while member only borrows
        // from parameters.
        g_variant_get(parameters, "(&su@a{sv})", &member, &count, &options);
        sim_fault fault;
        // Parsed before sim_fault_set, so bad options leave the failures already set as they were.
        if (!parse_fault(options, &fault, &error))
            return return_error(invocation, error);
        sim_fault_set(member, count, fault);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "ClearFailures") == 0) {
        sim_fault_clear();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "GetFrame") == 0) {
        int id = 0, width = 0, height = 0;
        const char *format = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &format);
        // Checked before the frame is fetched, so a mistyped format is told apart from a missing
        // picture and costs no encoding.
        if (strcmp(format, "png") != 0 && strcmp(format, "rgba") != 0) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS,
                                                  "Format is \"png\" or \"rgba\"");
            return;
        }
        g_autoptr(GBytes) bytes =
            sim_control_frame(id, strcmp(format, "png") == 0, &width, &height);
        if (!bytes) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS,
                                                  "No picture for stream %d", id);
            return;
        }
        // The variant holds its own reference to the bytes, so the picture is not copied here.
        // TRUE skips a validity check that an array of plain bytes cannot fail. Width and height
        // go along because the "rgba" data does not contain them.
        GVariant *data = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@ayii)", data, width, height));
    } else if (strcmp(method, "GetCounters") == 0) {
        int id = 0;
        g_variant_get(parameters, "(i)", &id);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@a{su})", counters_variant(sim_overlay_counters(id))));
    } else if (strcmp(method, "ResetCounters") == 0) {
        sim_overlay_reset_counters();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "SetSun") == 0) {
        gboolean visible = FALSE;
        double azimuth = 0.0, elevation = 0.0;
        g_variant_get(parameters, "(bdd)", &visible, &azimuth, &elevation);
        // The azimuth may be any finite angle, such as 370, but the elevation must lie between
        // straight down and straight up. The negated range refuses NaN.
        if (!isfinite(azimuth) || !(elevation >= -90.0 && elevation <= 90.0)) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                "The sun needs a finite azimuth and an elevation in [-90, 90]");
            return;
        }
        sim_scene_set_sun(visible, azimuth, elevation);
        // Comes after the change, so that what the streams draw next is drawn with the new sun;
        // the other way round a frame could be made from the old one.
        sim_stream_invalidate();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "SetOptics") == 0) {
        g_autoptr(GVariant) options = g_variant_get_child_value(parameters, 0);
        // Starts from the defaults and not from the optics in force. A call with only mountTilt
        // therefore puts the table, mountToward and tiltOffset back to their defaults.
        sim_optics optics;
        if (!parse_optics(options, &optics, &error))
            return return_error(invocation, error);
        sim_scene_set_optics(optics);
        sim_stream_invalidate();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "Project") == 0) {
        int id = 0, width = 0, height = 0;
        double azimuth = 0.0, elevation = 0.0, x = 0.0, y = 0.0;
        g_variant_get(parameters, "(idd)", &id, &azimuth, &elevation);
        sim_scene_view view;
        // The stream is checked before the direction, so a call with both wrong reports the
        // stream.
        if (!stream_view(id, &view, &width, &height, &error))
            return return_error(invocation, error);
        if (!isfinite(azimuth) || !(elevation >= -90.0 && elevation <= 90.0)) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                "A direction needs a finite azimuth and an elevation in [-90, 90]");
            return;
        }
        // The reply carries x and y even when the direction is not visible, so a caller has to
        // look at the flag first.
        const bool visible = sim_scene_project(view, width, height, azimuth, elevation, &x, &y);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(bdd)", visible, x, y));
    } else if (strcmp(method, "Unproject") == 0) {
        int id = 0, width = 0, height = 0;
        double x = 0.0, y = 0.0, azimuth = 0.0, elevation = 0.0;
        g_variant_get(parameters, "(idd)", &id, &x, &y);
        sim_scene_view view;
        if (!stream_view(id, &view, &width, &height, &error))
            return return_error(invocation, error);
        // Points outside the picture, such as x = -50, are let through; only values that are not
        // finite are refused.
        if (!isfinite(x) || !isfinite(y)) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS,
                                                  "A picture point needs finite x and y");
            return;
        }
        sim_scene_unproject(view, width, height, x, y, &azimuth, &elevation);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(dd)", azimuth, elevation));
    } else if (strcmp(method, "ListOverlays") == 0) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@aa{sv})", overlays_variant()));
    } else {
        // GDBus rejects methods that CONTROL_XML does not list, so this is reached only when a
        // method is declared there without a branch above.
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    }
}

// HttpAddress is empty until sim_control_set_http_address is called, which main does only once the
// preview page is up; an empty string thus tells a client that there is no page.
GVariant *control_get_property(GDBusConnection *, const char *, const char *, const char *,
                               const char *property, GError **error, gpointer)
{
    if (strcmp(property, "Present") == 0)
        return g_variant_new_boolean(sim_graphics_present());
    if (strcmp(property, "HttpAddress") == 0)
        return g_variant_new_string(control.http_address.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

} // namespace

// Gives null for a negative or unknown id and for a stream without a frame, and then leaves width
// and height untouched. The caller owns the returned bytes; the surface stays with the stream and
// is not destroyed here.
GBytes *sim_control_frame(int id, bool png, int *width, int *height)
{
    sim_stream *stream = id >= 0 ? sim_stream_find(id) : nullptr;
    cairo_surface_t *frame = stream ? sim_stream_frame(stream) : nullptr;
    if (!frame)
        return nullptr;
    *width = cairo_image_surface_get_width(frame);
    *height = cairo_image_surface_get_height(frame);
    if (png) {
        GByteArray *out = g_byte_array_new();
        cairo_surface_write_to_png_stream(frame, append_png, out);
        // Frees the array's shell and passes its data on to the GBytes without a copy.
        return g_byte_array_free_to_bytes(out);
    }
    const uint8_t *data = cairo_image_surface_get_data(frame);
    int stride = cairo_image_surface_get_stride(frame);
    // The cast comes first so that the whole product is computed in size_t and not in int. A 1920
    // by 1080 frame takes 8294400 bytes.
    size_t size = (size_t)*width * *height * 4;
    auto *out = static_cast<uint8_t *>(g_malloc(size));
    uint8_t *p = out;
    for (int y = 0; y < *height; y++) {
        // Rows are found through cairo's stride, which may exceed width times 4. The output has no
        // padding, so its rows follow each other directly.
        const uint32_t *row = reinterpret_cast<const uint32_t *>(data + (size_t)y * stride);
        // cairo keeps a pixel as one 32-bit word with alpha on top, so shifting gives R, G, B, A
        // whatever the byte order of the machine: 0xFF102030 becomes 10 20 30 FF.
        for (int x = 0; x < *width; x++) {
            // The scene is opaque, so premultiplied and straight colour agree.
            uint32_t v = row[x];
            *p++ = (uint8_t)(v >> 16);
            *p++ = (uint8_t)(v >> 8);
            *p++ = (uint8_t)v;
            *p++ = (uint8_t)(v >> 24);
        }
    }
    // The buffer from g_malloc now belongs to the GBytes, which releases it with g_free.
    return g_bytes_new_take(out, size);
}

// The name is taken last because clients wait for it and then call at once; the object must be
// there by then. On failure error is set and control stays as it was.
bool sim_control_init(GDBusConnection *bus, GError **error)
{
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(CONTROL_XML, error);
    if (!node)
        return false;
    // set_property stays null, which suits the interface: both of its properties are read-only.
    GDBusInterfaceVTable vtable{};
    vtable.method_call = control_method;
    vtable.get_property = control_get_property;
    unsigned registration = g_dbus_connection_register_object(
        bus, CONTROL_PATH, g_dbus_node_info_lookup_interface(node, CONTROL_INTERFACE), &vtable,
        nullptr, nullptr, error);
    if (!registration)
        return false;
    if (!sim_bus_own_name(bus, CONTROL_NAME, error)) {
        // Without the name the object is taken off again, so a failed init leaves no registration
        // that sim_control_exit would not know about.
        g_dbus_connection_unregister_object(bus, registration);
        return false;
    }
    control.bus = G_DBUS_CONNECTION(g_object_ref(bus));
    // Stealing the pointer moves ownership into control; otherwise g_autoptr would release the
    // node on return.
    control.node = static_cast<GDBusNodeInfo *>(g_steal_pointer(&node));
    control.registration = registration;
    return true;
}

// Can be called after a failed init, without one, or twice, as each field is cleared once it is
// released. Unregistering needs the bus, so that reference goes last.
void sim_control_exit(void)
{
    if (control.bus && control.registration)
        g_dbus_connection_unregister_object(control.bus, control.registration);
    control.registration = 0;
    g_clear_pointer(&control.node, g_dbus_node_info_unref);
    g_clear_object(&control.bus);
}

void sim_control_set_http_address(const char *address)
{
    // A std::string cannot be assigned from a null pointer, so null is stored as an empty address.
    control.http_address = address ? address : "";
}

namespace
{

// GDBus checks calls against this text before control_method sees them, so a new method needs an
// entry here as well as a branch there. Argument types and order must match the formats used in
// the code: GetFrame's ay, i, i answers as "(@ayii)".
const char CONTROL_XML[] = R"(
<node>
  <interface name="org.vistabar.CameraSim1">
    <method name="AddStream">
      <arg type="a{sv}" name="properties" direction="in"/>
      <arg type="o" name="path" direction="out"/>
    </method>
    <method name="AddStreamAt">
      <arg type="o" name="path" direction="in"/>
      <arg type="a{sv}" name="properties" direction="in"/>
      <arg type="o" name="path_out" direction="out"/>
    </method>
    <method name="RemoveStream">
      <arg type="i" name="stream" direction="in"/>
    </method>
    <method name="RemoveStreamAt">
      <arg type="o" name="path" direction="in"/>
    </method>
    <method name="SetSourceResolution">
      <arg type="i" name="camera" direction="in"/>
      <arg type="s" name="resolution" direction="in"/>
    </method>
    <method name="Vanish"/>
    <method name="Reappear"/>
    <method name="InjectFailure">
      <arg type="s" name="member" direction="in"/>
      <arg type="u" name="count" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <method name="ClearFailures"/>
    <method name="GetFrame">
      <arg type="i" name="stream" direction="in"/>
      <arg type="s" name="format" direction="in"/>
      <arg type="ay" name="data" direction="out"/>
      <arg type="i" name="width" direction="out"/>
      <arg type="i" name="height" direction="out"/>
    </method>
    <method name="GetCounters">
      <arg type="i" name="stream" direction="in"/>
      <arg type="a{su}" name="counters" direction="out"/>
    </method>
    <method name="ResetCounters"/>
    <method name="SetSun">
      <arg type="b" name="visible" direction="in"/>
      <arg type="d" name="azimuth" direction="in"/>
      <arg type="d" name="elevation" direction="in"/>
    </method>
    <method name="SetOptics">
      <arg type="a{sv}" name="optics" direction="in"/>
    </method>
    <method name="Project">
      <arg type="i" name="stream" direction="in"/>
      <arg type="d" name="azimuth" direction="in"/>
      <arg type="d" name="elevation" direction="in"/>
      <arg type="b" name="visible" direction="out"/>
      <arg type="d" name="x" direction="out"/>
      <arg type="d" name="y" direction="out"/>
    </method>
    <method name="Unproject">
      <arg type="i" name="stream" direction="in"/>
      <arg type="d" name="x" direction="in"/>
      <arg type="d" name="y" direction="in"/>
      <arg type="d" name="azimuth" direction="out"/>
      <arg type="d" name="elevation" direction="out"/>
    </method>
    <method name="ListOverlays">
      <arg type="aa{sv}" name="overlays" direction="out"/>
    </method>
    <property type="b" name="Present" access="read"/>
    <property type="s" name="HttpAddress" access="read"/>
  </interface>
</node>
)";

} // namespace
