/*
 * Keeps the table of video streams and composes the picture each one shows. Streams arrive from
 * built-in defaults, a key file or an option string; these three build the same a{sv} dictionary
 * and hand it to sim_stream_add, which checks it, reads its fields into a new sim_stream and owns
 * that object until removal or exit. Frames are made on request in two cached layers: the scene,
 * redrawn when the head or scene changes, and the frame, which is the scene with overlays on top.
 * A shared generation number tells a cached frame that something else has changed.
 */
#include "sim_stream.h"

#include "autoptr-cairo.h"
#include "ptz_head.h"
#include "sim_overlay.h"
#include "sim_scene.h"

#include <gio/gio.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Keyed by sim_stream::key, which is the stream id when there is one and a negative number
// otherwise. The map owns the objects it points to.
std::map<int, sim_stream *> streams;
// Source text by camera number, with 0 standing for "quad".
std::map<int, std::string> sources;
// Compared with each stream's frame_generation; a mismatch makes sim_stream_frame compose again.
uint64_t generation = 1;

void stream_free(sim_stream *stream)
{
    if (!stream)
        return;
    // g_clear_pointer skips null, which matters because scene and frame are created only on the
    // first sim_stream_frame call.
    g_clear_pointer(&stream->properties, g_variant_unref);
    g_clear_pointer(&stream->scene, cairo_surface_destroy);
    g_clear_pointer(&stream->frame, cairo_surface_destroy);
    delete stream;
}

// Reads "WxH", such as "1920x1080", with each side from 1 to 16384. The outputs are written only
// on success, so a caller's defaults survive bad text.
bool parse_size(const char *text, int *width, int *height)
{
    char *end = nullptr;
    long w = strtol(text, &end, 10);
    if (end == text || *end != 'x')
        return false;
    const char *rest = end + 1;
    long h = strtol(rest, &end, 10);
    // Trailing characters are refused. A number too large for long comes back from strtol as its
    // limit, so the range check catches that as well.
    if (end == rest || *end != '\0' || w <= 0 || h <= 0 || w > 16384 || h > 16384)
        return false;
    *width = (int)w;
    *height = (int)h;
    return true;
}

// Returns a floating variant whose value types must match the lookups in sim_stream_add:
// MirrorEnabled, for example, is an int32 there and not a boolean, and a lookup with another type
// finds nothing.
GVariant *build_properties(int id, int camera, const char *resolution, int rotation, bool mirrored,
                           bool swap, const char *type)
{
    g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
    g_autofree char *camera_text = camera == 0 ? g_strdup("quad") : g_strdup_printf("%d", camera);
    g_variant_builder_add(&b, "{sv}", "Stream", g_variant_new_int32(id));
    g_variant_builder_add(&b, "{sv}", "Camera", g_variant_new_string(camera_text));
    g_variant_builder_add(&b, "{sv}", "Resolution", g_variant_new_string(resolution));
    g_variant_builder_add(&b, "{sv}", "Rotation", g_variant_new_int32(rotation));
    g_variant_builder_add(&b, "{sv}", "MirrorEnabled", g_variant_new_int32(mirrored ? 1 : 0));
    g_variant_builder_add(&b, "{sv}", "Q5ARGBSwap", g_variant_new_boolean(swap));
    g_variant_builder_add(&b, "{sv}", "Type", g_variant_new_string(type));
    return g_variant_builder_end(&b);
}

bool add_built(GVariant *properties, GError **error)
{
    // Sinking the floating reference here frees the dictionary if the add fails; on success the
    // stream holds a reference of its own.
    g_autoptr(GVariant) owned = g_variant_ref_sink(properties);
    return sim_stream_add(owned, nullptr, error) != nullptr;
}

} // namespace

void sim_stream_init(void)
{
    generation = 1;
}

void sim_stream_exit(void)
{
    for (auto &entry : streams)
        stream_free(entry.second);
    streams.clear();
    sources.clear();
}

sim_stream *sim_stream_add(GVariant *properties, const char *path, GError **error)
{
    const char *const PREFIX = "/com/orvex/Graphics2/Stream/";
    // Checked first because the lookups below work only on a dictionary.
    if (!g_variant_is_of_type(properties, G_VARIANT_TYPE_VARDICT)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "Stream properties must be a{sv}");
        return nullptr;
    }
    // An id of -1 means the dictionary has no usable "Stream": missing, not an int32, or negative.
    // Such a stream is accepted only if the caller supplies a path.
    int id = -1;
    g_autoptr(GVariant) id_value =
        g_variant_lookup_value(properties, "Stream", G_VARIANT_TYPE_INT32);
    if (id_value && g_variant_get_int32(id_value) >= 0)
        id = g_variant_get_int32(id_value);
    if (!path && id < 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "A stream needs a non-negative int32 \"Stream\"");
        return nullptr;
    }
    // With id -1 this text is meaningless but also unused, since the check above has then made
    // sure that path is set.
    g_autofree char *default_path = g_strdup_printf("%s%d", PREFIX, id);
    if (!path)
        path = default_path;
    // A valid object path cannot end in a slash, so the bare prefix is refused too and at least
    // one more element must follow it.
    if (!g_variant_is_object_path(path) || !g_str_has_prefix(path, PREFIX)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "A stream's path must lie below %s", PREFIX);
        return nullptr;
    }
    // Ids and paths are both kept unique. This is the last check, and nothing has been stored yet,
    // so a refused stream leaves the table as it was.
    if (sim_stream_find_path(path) || (id >= 0 && streams.count(id))) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "Stream %d or %s exists", id, path);
        return nullptr;
    }
    int key = id;
    // Streams without an id take the highest free negative key: with -1 and -3 in use, the next
    // gets -2. Real ids are never negative, so the two ranges cannot collide.
    if (key < 0) {
        key = -1;
        while (streams.count(key))
            key--;
    }
    auto *stream = new sim_stream();
    stream->key = key;
    stream->id = id;
    stream->path = path;
    stream->properties = g_variant_ref_sink(properties);
    // "&s" borrows the string from the dictionary instead of copying it. A lookup that fails
    // leaves its output alone, so a missing or mistyped property keeps the field's default.
    const char *text = nullptr;
    if (g_variant_lookup(properties, "Resolution", "&s", &text))
        parse_size(text, &stream->width, &stream->height);
    if (g_variant_lookup(properties, "Camera", "&s", &text)) {
        if (strcmp(text, "quad") == 0)
            stream->camera = 0;
        else if (g_ascii_isdigit(text[0]))
            stream->camera = atoi(text);
    }
    g_variant_lookup(properties, "Rotation", "i", &stream->rotation);
    int mirrored = 0;
    if (g_variant_lookup(properties, "MirrorEnabled", "i", &mirrored))
        stream->mirrored = mirrored != 0;
    gboolean swap = FALSE;
    if (g_variant_lookup(properties, "Q5ARGBSwap", "b", &swap))
        stream->swap_pixels = swap;
    streams[key] = stream;
    sim_stream_invalidate();
    return stream;
}

// Frees the stream and both its surfaces, so pointers to it or to its last frame are dead
// afterwards. The erase comes first because it reads the key from the object.
void sim_stream_remove(sim_stream *stream)
{
    streams.erase(stream->key);
    stream_free(stream);
    sim_stream_invalidate();
}

sim_stream *sim_stream_find(int key)
{
    auto it = streams.find(key);
    return it == streams.end() ? nullptr : it->second;
}

sim_stream *sim_stream_find_path(const char *path)
{
    for (const auto &entry : streams) {
        if (entry.second->path == path)
            return entry.second;
    }
    return nullptr;
}

const std::map<int, sim_stream *> &sim_stream_all(void)
{
    return streams;
}

void sim_stream_add_defaults(void)
{
    struct default_stream {
        int id;
        const char *resolution;
        int rotation;
        bool mirrored;
        bool swap;
    };
    static const default_stream DEFAULTS[] = {
        {1, "1920x1080", 0, false, true},    {2, "1280x720", 0, false, true},
        {3, "640x360", 0, false, true},      {4, "1920x1080", 0, true, true},
        {5, "1920x1080", 180, false, false},
    };
    // A source set earlier for camera 1 is kept.
    if (!sim_stream_source(1))
        sim_stream_set_source(1, "1920x1080");
    // Errors are dropped, so a default whose id is already taken is skipped and the existing
    // stream stays.
    for (const auto &d : DEFAULTS)
        add_built(build_properties(d.id, 1, d.resolution, d.rotation, d.mirrored, d.swap, "h264"),
                  nullptr);
}

// Groups are applied in file order, and a failure stops the load without undoing the sources and
// streams already added.
bool sim_stream_load_file(const char *path, GError **error)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, error))
        return false;
    gsize n_groups = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(file, &n_groups);
    for (gsize i = 0; i < n_groups; i++) {
        const char *group = groups[i];
        if (strcmp(group, "source") == 0) {
            g_auto(GStrv) keys = g_key_file_get_keys(file, group, nullptr, nullptr);
            for (char **key = keys; key && *key; key++) {
                g_autofree char *value = g_key_file_get_string(file, group, *key, nullptr);
                int camera = strcmp(*key, "quad") == 0 ? 0 : atoi(*key);
                sim_stream_set_source(camera, value ? value : "");
            }
            continue;
        }
        int id = -1;
        if (sscanf(group, "stream %d", &id) != 1 || id < 0) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND,
                        "%s: unknown group [%s]", path, group);
            return false;
        }
        g_autofree char *resolution = g_key_file_get_string(file, group, "Resolution", error);
        if (!resolution)
            return false;
        g_autofree char *camera = g_key_file_get_string(file, group, "Camera", nullptr);
        g_autofree char *type = g_key_file_get_string(file, group, "Type", nullptr);
        int rotation = g_key_file_get_integer(file, group, "Rotation", nullptr);
        int mirrored = g_key_file_get_integer(file, group, "MirrorEnabled", nullptr);
        // The getter returns FALSE both for a stored false and for a missing or unreadable key.
        // The error tells them apart, so that only an explicit false turns the swap off.
        g_autoptr(GError) swap_error = nullptr;
        gboolean swap = g_key_file_get_boolean(file, group, "Q5ARGBSwap", &swap_error);
        int camera_id = !camera ? 1 : strcmp(camera, "quad") == 0 ? 0 : atoi(camera);
        if (!add_built(build_properties(id, camera_id, resolution, rotation, mirrored != 0,
                                        swap_error ? true : swap != FALSE, type ? type : "h264"),
                       error))
            return false;
    }
    return true;
}

bool sim_stream_add_option(const char *text, GError **error)
{
    int id = -1;
    char resolution[32] = "";
    int used = 0;
    // %n records where the size ended and does not count toward the result of 2. For
    // "7=640x360,mirror" used becomes 9, leaving ",mirror" for the options. The width of 31 leaves
    // room for the terminator in resolution.
    if (sscanf(text, "%d=%31[0-9x]%n", &id, resolution, &used) != 2 || id < 0) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "bad stream \"%s\", expected ID=WxH[,options]", text);
        return false;
    }
    int rotation = 0, camera = 1;
    bool mirrored = false, swap = true;
    g_autofree char *type = g_strdup("h264");
    g_auto(GStrv) options = g_strsplit(text + used, ",", -1);
    for (char **option = options; *option; option++) {
        const char *o = *option;
        // The comma that follows the size makes the first piece empty.
        if (*o == '\0')
            continue;
        if (g_str_has_prefix(o, "rotation="))
            rotation = atoi(o + 9);
        else if (strcmp(o, "mirror") == 0)
            mirrored = true;
        else if (strcmp(o, "noswap") == 0)
            swap = false;
        else if (g_str_has_prefix(o, "camera="))
            camera = strcmp(o + 7, "quad") == 0 ? 0 : atoi(o + 7);
        else if (g_str_has_prefix(o, "type=")) {
            g_free(type);
            type = g_strdup(o + 5);
        } else {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                        "bad stream option \"%s\" in \"%s\"", o, text);
            return false;
        }
    }
    return add_built(build_properties(id, camera, resolution, rotation, mirrored, swap, type),
                     error);
}

void sim_stream_set_source(int camera, const char *text)
{
    sources[camera] = text;
    sim_stream_invalidate();
}

// The pointer belongs to the table and holds only until this camera's source is set again or the
// table is cleared.
const char *sim_stream_source(int camera)
{
    auto it = sources.find(camera);
    return it == sources.end() ? nullptr : it->second.c_str();
}

bool sim_stream_source_size(int camera, int *width, int *height)
{
    const char *text = sim_stream_source(camera);
    return text && parse_size(text, width, height);
}

void sim_stream_invalidate(void)
{
    generation++;
}

// Returns a surface the stream owns and later calls repaint in place; null when the stream has no
// valid size.
cairo_surface_t *sim_stream_frame(sim_stream *stream)
{
    if (stream->width <= 0 || stream->height <= 0)
        return nullptr;
    double pan = sim_ptz_pan(), tilt = sim_ptz_tilt(), fov = sim_ptz_fov();
    // Head movement and scene changes do not touch the stream generation, so they are compared
    // separately. A move also forces a new frame, because the early return below needs moved to be
    // false.
    bool moved = pan != stream->scene_pan || tilt != stream->scene_tilt ||
                 fov != stream->scene_fov || stream->scene_generation != sim_scene_generation() ||
                 !stream->scene;
    if (!moved && stream->frame && stream->frame_generation == generation)
        return stream->frame;
    if (moved) {
        if (!stream->scene)
            stream->scene =
                cairo_image_surface_create(CAIRO_FORMAT_ARGB32, stream->width, stream->height);
        g_autoptr(cairo_t) cr = cairo_create(stream->scene);
        sim_scene_view view{pan, tilt, fov, stream->rotation, stream->mirrored};
        g_autofree char *label =
            g_strdup_printf("stream %d  %dx%d", stream->id, stream->width, stream->height);
        sim_scene_draw(cr, stream->width, stream->height, view, label);
        stream->scene_pan = pan;
        stream->scene_tilt = tilt;
        stream->scene_fov = fov;
        stream->scene_generation = sim_scene_generation();
    }
    if (!stream->frame)
        stream->frame =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, stream->width, stream->height);
    g_autoptr(cairo_t) cr = cairo_create(stream->frame);
    cairo_set_source_surface(cr, stream->scene, 0, 0);
    // SOURCE replaces the old pixels outright, which wipes overlays left from the previous
    // composition; OVER then lets the new ones blend with the scene.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    sim_overlay_paint(stream, cr);
    // Finishes pending drawing so that code reading the surface's pixels directly sees the
    // complete picture.
    cairo_surface_flush(stream->frame);
    stream->frame_generation = generation;
    return stream->frame;
}
