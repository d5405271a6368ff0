/*
 * Keeps the overlays that clients put on top of the simulated streams, from creation to blending
 * onto a frame. Creation parses string properties and reserves a ring of equally spaced buffers in
 * device memory; the client then asks for a buffer offset, draws there and submits it. Submitting
 * copies the pixels into the overlay, and painting reads only that copy, converting it to a cairo
 * surface for each stream. Overlays, ids and counters live in plain globals without locking, so
 * calls have to come from one thread. Changes that can alter the picture end with
 * sim_stream_invalidate().
 */
#include "sim_overlay.h"

#include "sim_device.h"

#include <gio/gio.h>
#include <math.h>
#include <stdarg.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace
{

// Together with MAX_BUFFERS this keeps sizes inside uint32_t: 8192 x 8192 x 4 bytes is 2^28, and
// eight such buffers make 2^31.
const int MAX_SIDE = 8192;
const int MAX_BUFFERS = 8;

// Premultiplied 0xAARRGGBB.
const uint32_t PALETTE_4BIT[16] = {
    0x00000000, 0xff000000, 0xffffffff, 0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffff00, 0xff00ffff,
    0xffff00ff, 0xff808080, 0xff404040, 0xffc0c0c0, 0xffff8000, 0x80000000, 0x80808080, 0x80800000,
};
const uint32_t PALETTE_1BIT[2] = {0x00000000, 0xffffffff};

// Owns the overlays. Iteration runs in ascending id, which painting relies on to order overlays
// with equal ZIndex.
std::map<int32_t, sim_overlay_ptr> overlays;
int32_t next_id = 1;
// Filled only by overlays bound to a stream; those chosen by camera show up in total_counters
// alone.
std::map<int, sim_counters> stream_counters;
sim_counters total_counters;

// Must run while the overlay is still alive, because it reads the stream to pick the second set of
// counters.
template <typename F>
void count(const sim_overlay *overlay, F bump)
{
    bump(total_counters);
    if (overlay->stream >= 0)
        bump(stream_counters[overlay->stream]);
}

// Declared separately because GCC does not accept the format attribute after the declarator of a
// function definition.
bool invalid(GError **error, const char *format, ...) G_GNUC_PRINTF(2, 3);
// The result is false in all cases, so a parser can set the error and fail in one return
// statement.
bool invalid(GError **error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *message = g_strdup_vprintf(format, args);
    va_end(args);
    // The message is already formatted and may quote client text, so it must not be treated as a
    // format string again.
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, message);
    return false;
}

// Accepts a whole decimal number within [min, max]; empty text, trailing characters and
// out-of-range values fail and leave *out alone. The bounds must fit in an int, since the result
// is narrowed to one.
bool parse_int(const std::string &text, int64_t min, int64_t max, int *out)
{
    gint64 value = 0;
    if (!g_ascii_string_to_signed(text.c_str(), 10, min, max, &value, nullptr))
        return false;
    *out = (int)value;
    return true;
}

bool parse_double(const std::string &text, double *out)
{
    // With empty text the end pointer would stand on the terminator and the value would pass as 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    // Reads a dot as the decimal separator whatever the locale. The check below refuses trailing
    // characters, "inf", "nan" and values that overflow to infinity.
    double value = g_ascii_strtod(text.c_str(), &end);
    if (*end != '\0' || !isfinite(value))
        return false;
    *out = value;
    return true;
}

// "640x480" gives 640 and 480. A bad height can leave *width already written, so the caller has to
// discard the target on failure.
bool parse_size(const std::string &text, int *width, int *height)
{
    size_t x = text.find('x');
    return x != std::string::npos && parse_int(text.substr(0, x), 1, MAX_SIDE, width) &&
           parse_int(text.substr(x + 1), 1, MAX_SIDE, height);
}

// Takes a corner name or a pair such as "-0.5x0.25", which becomes x -0.5 and y 0.25. Whether the
// pair is normalised or in source pixels depends on Reference and is settled in
// sim_overlay_place(), so the two properties can arrive in either order.
bool parse_position(const std::string &text, sim_overlay *o)
{
    static const struct {
        const char *name;
        sim_position_kind kind;
    } CORNERS[] = {
        {"topleft", sim_position_kind::topleft},
        {"topright", sim_position_kind::topright},
        {"bottomleft", sim_position_kind::bottomleft},
        {"bottomright", sim_position_kind::bottomright},
    };
    for (const auto &corner : CORNERS) {
        if (text == corner.name) {
            o->position = corner.kind;
            return true;
        }
    }
    // Split before parsing: "0x0" would otherwise read as one hexadecimal number.
    size_t x = text.find('x');
    // Both numbers go to locals first, so a bad second half leaves the overlay's position
    // unchanged.
    double px = 0, py = 0;
    if (x == std::string::npos || !parse_double(text.substr(0, x), &px) ||
        !parse_double(text.substr(x + 1), &py))
        return false;
    o->position = sim_position_kind::point;
    o->x = px;
    o->y = py;
    return true;
}

// Applies one property to `o`; `creating` allows the keys fixed at creation.
bool apply_property(sim_overlay *o, const std::string &key, const std::string &value, bool creating,
                    GError **error)
{
    if (key == "ZIndex") {
        if (!parse_int(value, G_MININT32, G_MAXINT32, &o->z_index))
            return invalid(error, "Bad ZIndex \"%s\"", value.c_str());
    } else if (key == "Position") {
        if (!parse_position(value, o))
            return invalid(error, "Bad Position \"%s\"", value.c_str());
    } else if (key == "AnchorPoint") {
        if (value != "topleft" && value != "center")
            return invalid(error, "Bad AnchorPoint \"%s\"", value.c_str());
        o->anchor_center = value == "center";
    } else if (key == "Reference") {
        if (value != "channel" && value != "source")
            return invalid(error, "Bad Reference \"%s\"", value.c_str());
        o->source_reference = value == "source";
    } else if (key == "Visible") {
        if (value != "true" && value != "false")
            return invalid(error, "Bad Visible \"%s\"", value.c_str());
        o->visible = value == "true";
    } else if (!creating && (key == "Camera" || key == "Stream" || key == "Size" ||
                             key == "NbrOfBuffers" || key == "OverlayFormat")) {
        // This test has to stand before the branches that parse these keys, as it is what keeps
        // size, format and buffer count in step with the memory reserved at creation.
        return invalid(error, "Property %s cannot be changed", key.c_str());
    } else if (key == "Camera") {
        // "quad" is stored as camera 0, the same as the text "0".
        if (value == "quad")
            o->camera = 0;
        else if (!parse_int(value, 0, G_MAXINT32, &o->camera))
            return invalid(error, "Bad Camera \"%s\"", value.c_str());
    } else if (key == "Stream") {
        if (!parse_int(value, 0, G_MAXINT32, &o->stream))
            return invalid(error, "Bad Stream \"%s\"", value.c_str());
        // The stream has to exist when the overlay is created; a missing one is an error rather
        // than an overlay that waits for it.
        if (!sim_stream_find(o->stream))
            return invalid(error, "No stream %d", o->stream);
    } else if (key == "Size") {
        if (!parse_size(value, &o->width, &o->height))
            return invalid(error, "Bad Size \"%s\"", value.c_str());
    } else if (key == "NbrOfBuffers") {
        if (!parse_int(value, 1, MAX_BUFFERS, &o->n_buffers))
            return invalid(error, "Bad NbrOfBuffers \"%s\"", value.c_str());
    } else if (key == "OverlayFormat") {
        if (value == "palette")
            o->format = sim_overlay_format::palette4;
        else if (value == "palette_1_bit")
            o->format = sim_overlay_format::palette1;
        else if (value == "argb32")
            o->format = sim_overlay_format::argb32;
        else
            return invalid(error, "Bad OverlayFormat \"%s\"", value.c_str());
    } else {
        return invalid(error, "Unknown property %s", key.c_str());
    }
    // Reached only by accepted values, so the map holds the client's own text for what is in
    // force. A repeated key overwrites the earlier one.
    o->properties[key] = value;
    return true;
}

// Stops at the first bad property, with the earlier ones already applied to `o`. Callers therefore
// pass an object they can throw away: a new overlay or a copy.
bool apply_properties(sim_overlay *o, GVariant *properties, bool creating, GError **error)
{
    GVariantIter iter;
    // The "&s" format lends pointers into `properties`, so nothing is freed here.
    const char *key = nullptr, *value = nullptr;
    g_variant_iter_init(&iter, properties);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
        if (!apply_property(o, key, value, creating, error))
            return false;
    }
    return true;
}

// Pixels are packed with no padding between rows. For 64x2 this gives 64 bytes in palette4, 16 in
// palette1 and 512 in argb32. The divisions are exact because creation refuses widths that end
// inside a byte.
uint32_t buffer_length(const sim_overlay *o)
{
    uint32_t pixels = (uint32_t)o->width * (uint32_t)o->height;
    switch (o->format) {
    case sim_overlay_format::palette4:
        return pixels / 2;
    case sim_overlay_format::palette1:
        return pixels / 8;
    default:
        return pixels * 4;
    }
}

uint32_t clamp_premultiplied(uint32_t a, uint32_t r, uint32_t g, uint32_t b)
{
    // A colour channel above alpha is not a valid premultiplied pixel; keep it in range so
    // the compositor's arithmetic stays defined.
    return a << 24 | std::min(r, a) << 16 | std::min(g, a) << 8 | std::min(b, a);
}

// Turns a submitted buffer into a picture, reading it in the stream's byte order.
cairo_surface_t *convert_buffer(const sim_overlay *o, const uint8_t *src, bool service_order)
{
    // The caller owns the returned surface and must destroy it, also when cairo could not create
    // it and the surface is in an error state.
    cairo_surface_t *shown = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, o->width, o->height);
    uint8_t *data = cairo_image_surface_get_data(shown);
    if (!data)
        return shown;
    // Cairo's rows may be padded while the source rows are not, so the target advances by stride
    // and the source by width.
    int stride = cairo_image_surface_get_stride(shown);
    for (int y = 0; y < o->height; y++) {
        uint32_t *dst = reinterpret_cast<uint32_t *>(data + (size_t)y * stride);
        size_t row = (size_t)y * o->width;
        for (int x = 0; x < o->width; x++) {
            size_t i = row + x;
            switch (o->format) {
            case sim_overlay_format::argb32: {
                const uint8_t *p = src + i * 4;
                // In service order the bytes are A, R, G, B; otherwise they are B, G, R, A.
                dst[x] = service_order ? clamp_premultiplied(p[0], p[1], p[2], p[3])
                                       : clamp_premultiplied(p[3], p[2], p[1], p[0]);
                break;
            }
            case sim_overlay_format::palette4: {
                uint8_t byte = src[i / 2];
                // Two pixels share a byte. For 0x2f, service order shows entry 2 and then 15, and
                // the other order shows 15 and then 2.
                bool high = (i % 2 == 0) == service_order;
                dst[x] = PALETTE_4BIT[high ? byte >> 4 : byte & 0x0f];
                break;
            }
            case sim_overlay_format::palette1: {
                uint8_t byte = src[i / 8];
                // Pixel 0 is the top bit in service order and the bottom bit otherwise.
                unsigned bit = service_order ? 7 - i % 8 : i % 8;
                dst[x] = PALETTE_1BIT[(byte >> bit) & 1];
                break;
            }
            }
        }
    }
    // The pixels were written behind cairo's back, so it has to be told before the surface is used
    // as a source.
    cairo_surface_mark_dirty(shown);
    return shown;
}

// A stream binding wins and the camera is then ignored. Without one, a negative camera matches all
// streams.
bool applies_to(const sim_overlay *o, const sim_stream *stream)
{
    if (o->stream >= 0)
        return o->stream == stream->id;
    return o->camera < 0 || o->camera == stream->camera;
}

} // namespace

void sim_overlay_release::operator()(sim_overlay *overlay) const
{
    // Testing the spacing as well means a region that starts at offset 0 is still given back. The
    // size must equal the one requested in sim_overlay_create().
    if (overlay->region_offset || overlay->buffer_spacing)
        sim_device_free(overlay->region_offset,
                        overlay->buffer_spacing * (uint32_t)overlay->n_buffers);
    delete overlay;
}

void sim_overlay_init(void)
{
    next_id = 1;
    sim_overlay_reset_counters();
}

void sim_overlay_exit(void)
{
    // Erasing runs sim_overlay_release, which calls into the device, so this belongs before the
    // device is shut down.
    overlays.clear();
}

// The overlay stays in a local owner until all checks and the allocation succeed, so an early
// return leaves nothing registered. The returned pointer is borrowed from the map and ends with
// sim_overlay_remove().
sim_overlay *sim_overlay_create(GVariant *properties, const char *owner, GError **error)
{
    sim_overlay_ptr o(new sim_overlay());
    // Set before the properties are applied, so NbrOfBuffers can override it.
    o->n_buffers = 2;
    if (!apply_properties(o.get(), properties, true, error))
        return nullptr;
    // parse_size() accepts nothing below 1, so a zero width means Size was not given.
    if (o->width == 0) {
        invalid(error, "Size is required");
        return nullptr;
    }
    // Rows follow each other without padding, so such a width would make the next row start in the
    // middle of a byte.
    if ((o->format == sim_overlay_format::palette4 && o->width % 2) ||
        (o->format == sim_overlay_format::palette1 && o->width % 8)) {
        invalid(error, "Width %d does not fill whole bytes in this format", o->width);
        return nullptr;
    }
    o->buffer_length = buffer_length(o.get());
    uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: 100x100 in argb32 needs 40000 bytes, which with 4096-byte pages
    // becomes 40960.
    o->buffer_spacing = (o->buffer_length + page - 1) / page * page;
    if (!sim_device_alloc(o->buffer_spacing * (uint32_t)o->n_buffers, &o->region_offset)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                    "No room for %d buffers of %u bytes in the camera device", o->n_buffers,
                    o->buffer_length);
        // The deleter runs on this return and must not compute a size for memory that was not
        // obtained.
        o->buffer_spacing = 0;
        return nullptr;
    }
    // Wraps before the increment can overflow; the loop below then skips ids still in use.
    if (next_id == G_MAXINT32)
        next_id = 1;
    while (overlays.count(next_id))
        next_id++;
    o->id = next_id++;
    o->path = "/com/orvex/Overlay2/Overlay/" + std::to_string(o->id);
    // Building a std::string from a null pointer is undefined, so a missing owner becomes an empty
    // string.
    o->owner = owner ? owner : "";
    // Taken before the move, which leaves `o` empty.
    sim_overlay *created = o.get();
    overlays[created->id] = std::move(o);
    count(created, [](sim_counters &c) { c.creates++; });
    sim_stream_invalidate();
    return created;
}

// The caller's pointer is dangling afterwards. Passing false for `counted` removes the overlay
// without touching the counters.
void sim_overlay_remove(sim_overlay *overlay, bool counted)
{
    if (counted)
        count(overlay, [](sim_counters &c) { c.removes++; });
    const int32_t id = overlay->id; // the key must outlive the overlay it names
    overlays.erase(id);
    sim_stream_invalidate();
}

bool sim_overlay_set_properties(sim_overlay *overlay, GVariant *properties, GError **error)
{
    // All or nothing: work on a copy of the placement fields.
    std::vector<uint8_t> picture = std::move(overlay->submitted);
    // The picture was moved out first, so this copy does not duplicate what may be hundreds of
    // megabytes of pixels. The device region is freed by sim_overlay_release and not by the copy
    // going out of scope.
    sim_overlay copy = *overlay;
    bool ok = apply_properties(&copy, properties, false, error);
    if (ok)
        *overlay = std::move(copy);
    // Has to follow the assignment above, which brings in the copy's empty picture. It runs on
    // failure too, so a refused change does not blank the overlay.
    overlay->submitted = std::move(picture);
    if (!ok)
        return false;
    // Counts successful calls, not single properties.
    overlay->property_changes++;
    count(overlay, [](sim_counters &c) { c.property_changes++; });
    sim_stream_invalidate();
    return true;
}

sim_overlay *sim_overlay_find(int32_t id)
{
    auto it = overlays.find(id);
    return it == overlays.end() ? nullptr : it->second.get();
}

sim_overlay *sim_overlay_find_path(const char *path)
{
    const char *prefix = "/com/orvex/Overlay2/Overlay/";
    if (!g_str_has_prefix(path, prefix))
        return nullptr;
    gint64 id = 0;
    // The rest of the path must be one number, so ".../7" finds overlay 7 while ".../7/x" finds
    // nothing.
    if (!g_ascii_string_to_signed(path + strlen(prefix), 10, 1, G_MAXINT32, &id, nullptr))
        return nullptr;
    return sim_overlay_find((int32_t)id);
}

const std::map<int32_t, sim_overlay_ptr> &sim_overlay_all(void)
{
    return overlays;
}

bool sim_overlay_get_buffer(int64_t id, uint32_t *offset, int *code, std::string *message)
{
    // The range is checked before narrowing; otherwise 4294967297 could wrap to id 1.
    sim_overlay *o = id > 0 && id <= G_MAXINT32 ? sim_overlay_find((int32_t)id) : nullptr;
    if (!o) {
        *code = SIM_CHANNEL_ERROR_OVERLAY;
        *message = "Unknown overlay " + std::to_string(id);
        return false;
    }
    // A buffer handed out and never submitted is handed out again.
    if (o->handed_out < 0) {
        // Buffers go round in turn. With two of them, alternating get and submit hands out 0, 1, 0
        // and so on.
        o->handed_out = o->next_buffer;
        o->next_buffer = (o->next_buffer + 1) % o->n_buffers;
    }
    *offset = o->region_offset + (uint32_t)o->handed_out * o->buffer_spacing;
    // Repeated requests count too, even when they return the same buffer.
    o->get_buffers++;
    count(o, [](sim_counters &c) { c.get_buffers++; });
    return true;
}

bool sim_overlay_submit(int64_t id, int64_t buffer, int *code, std::string *message)
{
    sim_overlay *o = id > 0 && id <= G_MAXINT32 ? sim_overlay_find((int32_t)id) : nullptr;
    if (!o) {
        *code = SIM_CHANNEL_ERROR_OVERLAY;
        *message = "Unknown overlay " + std::to_string(id);
        return false;
    }
    int index = -1;
    for (int i = 0; i < o->n_buffers; i++) {
        // The client names a buffer by the offset that sim_overlay_get_buffer() returned, and only
        // the exact start matches. The 64-bit sum lets negative or huge values compare correctly.
        if (buffer == (int64_t)o->region_offset + (int64_t)i * o->buffer_spacing)
            index = i;
    }
    if (index < 0) {
        *code = SIM_CHANNEL_ERROR_BUFFER;
        *message = "Buffer " + std::to_string(buffer) + " is not one of overlay " +
                   std::to_string(id) + "'s";
        return false;
    }
    // The client may draw into its other buffers from now on; viewers keep seeing this one.
    const uint8_t *start = sim_device_data() + (size_t)buffer;
    // The match above guarantees that this range lies inside the overlay's region. Only the pixels
    // are copied, not the padding up to the next page.
    o->submitted.assign(start, start + o->buffer_length);
    // Submitting another of the overlay's buffers is accepted but leaves the outstanding one
    // handed out, so the next request returns it again.
    if (index == o->handed_out)
        o->handed_out = -1;
    o->submits++;
    count(o, [](sim_counters &c) { c.submits++; });
    sim_stream_invalidate();
    return true;
}

// Gives the top left corner in stream pixels, which may be negative or partly outside the picture.
// Returns false, with *x and *y untouched, if the overlay is not for this stream or the stream has
// no size yet.
bool sim_overlay_place(const sim_overlay *o, const sim_stream *stream, int *x, int *y)
{
    if (!applies_to(o, stream) || stream->width <= 0 || stream->height <= 0)
        return false;
    int w = stream->width, h = stream->height;
    double px = 0, py = 0;
    switch (o->position) {
    case sim_position_kind::topleft:
        break;
    case sim_position_kind::topright:
        px = w - o->width;
        break;
    case sim_position_kind::bottomleft:
        py = h - o->height;
        break;
    case sim_position_kind::bottomright:
        px = w - o->width;
        py = h - o->height;
        break;
    case sim_position_kind::point: {
        int sw = 0, sh = 0;
        if (o->source_reference) {
            if (sim_stream_source_size(stream->camera, &sw, &sh)) {
                // Scales source pixels to the stream: x 960 in a 3840 wide source lands at 480 in
                // a 1920 wide stream.
                px = o->x * w / sw;
                py = o->y * h / sh;
            } else {
                // Without a known source size the coordinates are taken as stream pixels.
                px = o->x;
                py = o->y;
            }
        } else {
            // Maps -1..1 onto the stream, so 0 is the middle: 960 for a width of 1920. Values
            // beyond that range are not clamped.
            px = (o->x + 1.0) / 2.0 * w;
            py = (o->y + 1.0) / 2.0 * h;
        }
        // The anchor matters only for point positions; a 200 wide overlay centred on 960 starts at
        // 860. Corner positions ignore it.
        if (o->anchor_center) {
            px -= o->width / 2.0;
            py -= o->height / 2.0;
        }
        break;
    }
    }
    *x = (int)floor(px);
    *y = (int)floor(py);
    return true;
}

void sim_overlay_paint(const sim_stream *stream, cairo_t *cr)
{
    std::vector<const sim_overlay *> shown;
    for (const auto &entry : overlays) {
        const sim_overlay *o = entry.second.get();
        // An overlay without a submitted picture is skipped, as convert_buffer() would have no
        // bytes to read.
        if (o->visible && !o->submitted.empty() && applies_to(o, stream))
            shown.push_back(o);
    }
    // Higher ZIndex is painted later and ends on top. Being stable, the sort keeps id order for
    // ties, so the higher id covers the lower.
    std::stable_sort(shown.begin(), shown.end(), [](const sim_overlay *a, const sim_overlay *b) {
        return a->z_index < b->z_index;
    });
    for (const sim_overlay *o : shown) {
        int x = 0, y = 0;
        if (!sim_overlay_place(o, stream, &x, &y))
            continue;
        // Converted per stream because the same bytes are read in a different order depending on
        // swap_pixels.
        cairo_surface_t *picture = convert_buffer(o, o->submitted.data(), stream->swap_pixels);
        cairo_set_source_surface(cr, picture, x, y);
        cairo_paint(cr);
        // Replacing the source drops the context's reference to the picture, so the destroy below
        // can release it now instead of at the next source change.
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_surface_destroy(picture);
    }
}

sim_counters sim_overlay_counters(int stream)
{
    if (stream < 0)
        return total_counters;
    auto it = stream_counters.find(stream);
    // Looks up without inserting, so asking about a stream with no activity returns zeros and adds
    // no entry.
    return it == stream_counters.end() ? sim_counters{} : it->second;
}

void sim_overlay_reset_counters(void)
{
    stream_counters.clear();
    total_counters = sim_counters{};
    // The overlays themselves stay, along with their buffers; only their own tallies restart, in
    // step with the totals.
    for (auto &entry : overlays) {
        entry.second->get_buffers = 0;
        entry.second->submits = 0;
        entry.second->property_changes = 0;
    }
}
