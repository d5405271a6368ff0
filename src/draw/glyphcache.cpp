// Glyph bitmaps are kept in device pixels. A bitmap holds one glyph with a 2-pixel margin on
// every side, room for the outline stroke (2 pixels wide, centred on the contour); the glyph
// origin sits at (2 - x bearing, 2 - y bearing) inside it, so painting the bitmap at
// (pen x + x bearing - 2, pen y + y bearing - 2) puts that origin on the pen.
#include "draw/glyphcache.h"

#include "autoptr-cairo.h"
#include "base/fatal.h"
#include "draw/drawn_area.h"
#include "draw/glyph_blend.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

namespace
{

const char FONT_PATH[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const int FONT_COUNT = 2;

// The glyph sampled for one pair of weights (see glyph_blend_sample), kept for text that
// stands still, such as the read-out: painted again at the same sub-pixel place it is a copy.
struct glyph_variant {
    int32_t weights = -1; // weight x << 8 | weight y, -1 for none
    glyph_blend_image image;
    uint64_t used = 0;
};
const int VARIANTS = 4;

struct glyph_entry {
    cairo_surface_t *surface = nullptr; // owned
    cairo_text_extents_t extents = {};
    glyph_blend_source blend = {}; // over the surface's pixels; empty for an error surface
    glyph_variant variants[VARIANTS];
    // Weights asked for lately and not sampled: a glyph is sampled the second time it is
    // asked for at the same weights, which text that stands still does again and again and
    // moving text seldom.
    int32_t asked[VARIANTS] = {-1, -1, -1, -1};
    int asked_next = 0;
};
uint64_t variant_paintings;

FT_Library ft_lib;
FT_Face ft_faces[FONT_COUNT];
// One cairo face per FreeType face, made once. cairo finds an existing face for an FT face
// only by its creation options, and emboldening is switched on after creation, so a face
// made per call would never be found again: every call would get a fresh face and scaled
// font and reload every glyph through FreeType, which is the cost this module exists to avoid.
cairo_font_face_t *font_faces[FONT_COUNT];
// glyph_spec* -> glyph_entry*, both owned by the cache and released by glyphcache_clear.
GHashTable *cache;
glyph_colors cache_colors;

// Painting bitmaps ourselves instead of through cairo (see glyph_blend.h): allowed (tests
// switch it off to compare), checked against cairo once per process, and the outcome.
bool direct_allowed = true;
bool direct_checked;
bool direct_works;

bool colors_equal(const glyph_colors &a, const glyph_colors &b)
{
    // Exact comparison on purpose: any change of colour means new bitmaps.
    for (int i = 0; i < 4; i++) {
        if (a.fill[i] != b.fill[i])
            return false;
    }
    for (int i = 0; i < 4; i++) {
        if (a.outline[i] != b.outline[i])
            return false;
    }
    return true;
}

void destroy_cache_entry(gpointer key, gpointer value)
{
    std::unique_ptr<glyph_entry> entry(static_cast<glyph_entry *>(value));
    g_free(key);
    glyph_blend_source_clear(&entry->blend);
    cairo_surface_destroy(entry->surface);
}

glyph_entry *render_glyph(const glyph_spec &spec)
{
    cairo_glyph_t glyph = {spec.index, 0.0, 0.0};
    auto entry = std::make_unique<glyph_entry>();
    {
        g_autoptr(cairo_surface_t) scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 0, 0);
        g_autoptr(cairo_t) measure = cairo_create(scratch);
        apply_font_config(measure, spec.font, spec.size);
        cairo_glyph_extents(measure, &glyph, 1, &entry->extents);
    }

    const cairo_text_extents_t &ext = entry->extents;
    int width = (int)(ext.width + 4.0);
    int height = (int)(ext.height + 4.0);
    glyph.x = 2.0 - ext.x_bearing;
    glyph.y = 2.0 - ext.y_bearing;

    entry->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    g_autoptr(cairo_t) cr = cairo_create(entry->surface);
    apply_font_config(cr, spec.font, spec.size);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_glyph_path(cr, &glyph, 1);

    const double *outline = cache_colors.outline;
    cairo_set_source_rgba(cr, outline[0], outline[1], outline[2], outline[3]);
    cairo_set_line_width(cr, 2.0);
    cairo_stroke_preserve(cr);
    // The fill covers the inner half of the stroke, leaving a 1-pixel outline outside.
    const double *fill = cache_colors.fill;
    cairo_set_source_rgba(cr, fill[0], fill[1], fill[2], fill[3]);
    cairo_fill(cr);
    cairo_surface_flush(entry->surface);
    if (cairo_surface_status(entry->surface) == CAIRO_STATUS_SUCCESS)
        glyph_blend_source_init(&entry->blend, cairo_image_surface_get_data(entry->surface),
                                cairo_image_surface_get_stride(entry->surface), width, height);
    else
        glyph_blend_source_init(&entry->blend, nullptr, 0, 0, 0);
    return entry.release();
}

glyph_entry *lookup_or_render(const glyph_spec &spec)
{
    auto *entry = static_cast<glyph_entry *>(g_hash_table_lookup(cache, &spec));
    if (entry)
        return entry;
    entry = render_glyph(spec);
    g_hash_table_insert(cache, g_memdup2(&spec, sizeof spec), entry);
    return entry;
}

bool has_ink(const glyph_blend_source &source)
{
    for (int32_t row = 0; row <= source.height; row++) {
        if (source.span_first[row] < source.span_end[row])
            return true;
    }
    return false;
}

// A busy premultiplied background: every alpha, colour up to it.
void fill_background(cairo_surface_t *surface)
{
    cairo_surface_flush(surface);
    uint8_t *data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    int width = cairo_image_surface_get_width(surface);
    for (int y = 0; y < cairo_image_surface_get_height(surface); y++) {
        for (int x = 0; x < width; x++) {
            uint32_t alpha = (uint32_t)(x * 37 + y * 91) & 255;
            uint32_t pixel = alpha << 24 | (alpha * 3 / 4) << 16 | (alpha / 3) << 8 | alpha;
            memcpy(data + y * stride + 4 * x, &pixel, sizeof pixel);
        }
    }
    cairo_surface_mark_dirty(surface);
}

// Paints `bitmap` both ways at a few positions on a busy background and compares the bytes:
// next to the steps of the weights (two units inside, in 1/65536 pixel), at whole pixels and
// across the edges. Positions the blend leaves to cairo (a small bitmap across an edge) are
// passed over; false on any difference, or if `all` and one was passed over.
bool blend_matches_cairo(cairo_surface_t *bitmap, glyph_blend_source &source, bool all)
{
    const int width = source.width + 8, height = source.height + 8;
    g_autoptr(cairo_surface_t) ours =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    g_autoptr(cairo_surface_t) theirs =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(ours) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_status(theirs) != CAIRO_STATUS_SUCCESS)
        return false;
    const double u = 1 / 65536.0;
    const double positions[][2] = {
        {4 - 2.3 * u, 4 - 509.3 * u},
        {4 - 32770.3 * u, 3},
        {3, 4},
        {-2 - 300.7 * u, 5 - 13000 * u},
        {5 - 65017.3 * u, -2 - 700.1 * u},
        {width - 5 - 777.7 * u, height - 5 - 1234.5 * u},
    };
    const glyph_blend_target target = {cairo_image_surface_get_data(ours),
                                       cairo_image_surface_get_stride(ours),
                                       0,
                                       0,
                                       width,
                                       height};
    for (const auto &position : positions) {
        fill_background(ours);
        fill_background(theirs);
        glyph_blend_box box;
        cairo_surface_flush(ours);
        bool painted = glyph_blend_over(&target, &source, position[0], position[1], &box);
        cairo_surface_mark_dirty(ours);
        if (!painted) {
            if (all)
                return false;
            continue;
        }
        g_autoptr(cairo_t) cr = cairo_create(theirs);
        cairo_set_source_surface(cr, bitmap, position[0], position[1]);
        cairo_paint(cr);
        cairo_surface_flush(theirs);
        size_t bytes = (size_t)cairo_image_surface_get_stride(ours) * (size_t)height;
        if (memcmp(cairo_image_surface_get_data(ours), cairo_image_surface_get_data(theirs),
                   bytes) != 0)
            return false;
    }
    return true;
}

// The one-off comparison: `entry`, a real glyph with ink, and a made-up bitmap holding every
// kind of pixel (clear, opaque, translucent, colour at full alpha).
bool direct_self_check(glyph_entry *entry)
{
    const int width = 9, height = 7;
    g_autoptr(cairo_surface_t) made =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(made) != CAIRO_STATUS_SUCCESS)
        return false;
    uint8_t *data = cairo_image_surface_get_data(made);
    int stride = cairo_image_surface_get_stride(made);
    uint32_t seed = 1;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            seed = seed * 1664525u + 1013904223u;
            uint32_t kind = seed >> 30, alpha = kind == 0   ? 0
                                                : kind == 1 ? 255
                                                            : (seed >> 16) & 255;
            uint32_t pixel = alpha << 24 | (alpha * (seed & 255) / 255) << 16 |
                             (alpha * ((seed >> 8) & 255) / 255) << 8 | alpha * (kind & 1);
            memcpy(data + y * stride + 4 * x, &pixel, sizeof pixel);
        }
    }
    cairo_surface_mark_dirty(made);
    glyph_blend_source source;
    glyph_blend_source_init(&source, data, stride, width, height);
    bool same = blend_matches_cairo(made, source, true) &&
                blend_matches_cairo(entry->surface, entry->blend, false);
    glyph_blend_source_clear(&source);
    return same;
}

// Where `cr` paints, as a target for glyph_blend_over: a plain ARGB32 image without clip or
// device transformation, painted with OVER. False where only cairo can paint.
bool direct_target(cairo_t *cr, cairo_surface_t **surface, glyph_blend_target *target)
{
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS || cairo_get_operator(cr) != CAIRO_OPERATOR_OVER)
        return false;
    cairo_surface_t *s = cairo_get_group_target(cr);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32)
        return false;
    double offset_x, offset_y, scale_x, scale_y;
    cairo_surface_get_device_offset(s, &offset_x, &offset_y);
    cairo_surface_get_device_scale(s, &scale_x, &scale_y);
    if (offset_x != 0.0 || offset_y != 0.0 || scale_x != 1.0 || scale_y != 1.0)
        return false;
    const int width = cairo_image_surface_get_width(s);
    const int height = cairo_image_surface_get_height(s);
    // Without a clip cairo lists the whole surface as the one rectangle.
    cairo_rectangle_list_t *clip = cairo_copy_clip_rectangle_list(cr);
    bool whole = clip->status == CAIRO_STATUS_SUCCESS && clip->num_rectangles == 1 &&
                 clip->rectangles[0].x <= 0.0 && clip->rectangles[0].y <= 0.0 &&
                 clip->rectangles[0].x + clip->rectangles[0].width >= width &&
                 clip->rectangles[0].y + clip->rectangles[0].height >= height;
    cairo_rectangle_list_destroy(clip);
    if (!whole)
        return false;
    *surface = s;
    *target = glyph_blend_target{
        cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s), 0, 0, width, height};
    return target->data != nullptr;
}

// Paints the glyph from its sampled variant for the weights at (left, top), sampling it when
// asked for them again; false where it is left to glyph_blend_over: the variant would reach
// beyond the target, or cannot be made.
bool paint_variant(const glyph_blend_target *target, glyph_entry *entry, double left, double top,
                   glyph_blend_box *box)
{
    glyph_blend_phase phase;
    if (!glyph_blend_phase_of(left, top, &phase))
        return false;
    const int32_t x = -1 - phase.x, y = -1 - phase.y;
    if (x < target->x0 || y < target->y0 || x + entry->blend.width + 1 > target->x1 ||
        y + entry->blend.height + 1 > target->y1)
        return false;
    const int32_t weights = (int32_t)(phase.weight_x << 8 | phase.weight_y);
    glyph_variant *found = nullptr;
    for (glyph_variant &v : entry->variants) {
        if (v.weights == weights)
            found = &v;
    }
    if (!found) {
        bool asked = false;
        for (int32_t a : entry->asked)
            asked = asked || a == weights;
        if (!asked) {
            entry->asked[entry->asked_next] = weights;
            entry->asked_next = (entry->asked_next + 1) % VARIANTS;
            return false;
        }
        glyph_variant *oldest = &entry->variants[0];
        for (glyph_variant &v : entry->variants) {
            if (v.used < oldest->used)
                oldest = &v;
        }
        if (!glyph_blend_sample(&entry->blend, phase, &oldest->image))
            return false;
        oldest->weights = weights;
        found = oldest;
    }
    found->used = ++variant_paintings;
    glyph_blend_image_over(target, &found->image, x, y, nullptr, box);
    return true;
}

void mark_dirty(cairo_surface_t *surface, glyph_blend_box *dirty)
{
    if (dirty->x0 < dirty->x1)
        drawn_area_mark(surface, dirty->x0, dirty->y0, dirty->x1 - dirty->x0,
                        dirty->y1 - dirty->y0);
    *dirty = glyph_blend_box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
}

} // namespace

void glyphcache_set_direct(gboolean allowed)
{
    direct_allowed = allowed;
}

gboolean glyphcache_direct_active(void)
{
    return direct_allowed && direct_checked && direct_works;
}

void glyphcache_init(void)
{
    glyphcache_init_from(FONT_PATH);
}

void glyphcache_init_from(const char *font_path)
{
    g_return_if_fail(font_path != nullptr);
    g_return_if_fail(ft_lib == nullptr);

    FT_Library lib = nullptr;
    FT_Error err = FT_Init_FreeType(&lib);
    if (err)
        fatal_abort("%s: Failed to initialise freetype2, error %d\n", "glyphcache_init", err);

    FT_Face faces[FONT_COUNT] = {};
    err = FT_New_Face(lib, font_path, 0, &faces[0]);
    if (err)
        fatal_abort("%s: Failed to load MicroHei font face (%s), error %d\n", "glyphcache_init",
                    font_path, err);
    err = FT_New_Face(lib, font_path, 1, &faces[1]);
    if (err)
        fatal_abort("%s: Failed to load MicroHei Mono font face (%s), error %d\n",
                    "glyphcache_init", font_path, err);

    ft_lib = lib;
    for (int i = 0; i < FONT_COUNT; i++) {
        ft_faces[i] = faces[i];
        font_faces[i] = cairo_ft_font_face_create_for_ft_face(faces[i], 0);
        cairo_ft_font_face_set_synthesize(font_faces[i], CAIRO_FT_SYNTHESIZE_BOLD);
    }
}

void glyphcache_exit(void)
{
    glyphcache_clear();
    // cairo may keep our font faces alive in its scaled-font cache beyond this point; it never
    // closes or reads an FT face it did not open once nothing draws with it, and nothing can:
    // the only references left are cairo's own.
    for (cairo_font_face_t *&face : font_faces)
        g_clear_pointer(&face, cairo_font_face_destroy);
    for (FT_Face &face : ft_faces) {
        if (face)
            FT_Done_Face(face);
        face = nullptr;
    }
    if (ft_lib)
        FT_Done_FreeType(ft_lib);
    ft_lib = nullptr;
}

void glyphcache_configure(const glyph_colors *colors)
{
    g_return_if_fail(colors != nullptr);
    if (cache && colors_equal(*colors, cache_colors))
        return;
    glyphcache_clear();
    cache = g_hash_table_new(glyph_spec_hash, glyph_specs_equal);
    cache_colors = *colors;
}

void glyphcache_clear(void)
{
    if (cache) {
        GHashTableIter iter;
        gpointer key, value;
        g_hash_table_iter_init(&iter, cache);
        while (g_hash_table_iter_next(&iter, &key, &value))
            destroy_cache_entry(key, value);
        g_hash_table_destroy(cache);
        cache = nullptr;
    }
    cache_colors = glyph_colors{};
}

guint glyphcache_entry_count(void)
{
    return cache ? g_hash_table_size(cache) : 0;
}

void glyphcache_draw_text(cairo_t *cr, const char *text, int font, int centered, double x, double y,
                          double size)
{
    g_return_if_fail(cr != nullptr);
    g_return_if_fail(text != nullptr);
    g_return_if_fail(font >= 0 && font < FONT_COUNT);
    g_return_if_fail(ft_faces[font] != nullptr);
    g_return_if_fail(cache != nullptr);

    if (text[0] == '\0')
        return;

    cairo_save(cr);
    double dx = 0.0, device_size = size;
    cairo_user_to_device_distance(cr, &dx, &device_size);
    cairo_user_to_device(cr, &x, &y);
    cairo_identity_matrix(cr);

    // A flipped or degenerate transformation would need mirrored bitmaps (and a negative size
    // has no place in the key); such text is left out.
    if (!(device_size > 0.0) || !isfinite(device_size) || !isfinite(x) || !isfinite(y)) {
        cairo_restore(cr);
        return;
    }

    apply_font_config(cr, font, device_size);
    cairo_scaled_font_t *scaled = cairo_get_scaled_font(cr);
    cairo_glyph_t *glyphs = nullptr;
    int count = 0;
    cairo_status_t status = cairo_scaled_font_text_to_glyphs(scaled, x, y, text, -1, &glyphs,
                                                             &count, nullptr, nullptr, nullptr);
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_restore(cr);
        return;
    }

    if (centered == 1) {
        cairo_text_extents_t run;
        cairo_scaled_font_glyph_extents(scaled, glyphs, count, &run);
        x -= 0.5 * run.width;
    }

    cairo_surface_t *target_surface = nullptr;
    glyph_blend_target target;
    bool direct = direct_allowed && (!direct_checked || direct_works) &&
                  direct_target(cr, &target_surface, &target);
    // cairo must hand the target's bytes over before we write them, and hear of what we wrote
    // before it draws again.
    bool flushed = false;
    glyph_blend_box dirty = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int i = 0; i < count; i++) {
        glyph_spec spec = {glyphs[i].index, device_size, font};
        glyph_entry *entry = lookup_or_render(spec);
        // An error surface as source would put `cr` itself into an error state and end the
        // whole drawing; skip the glyph instead.
        if (cairo_surface_status(entry->surface) == CAIRO_STATUS_SUCCESS) {
            double left = x + entry->extents.x_bearing - 2.0;
            double top = y + entry->extents.y_bearing - 2.0;
            if (direct && !direct_checked && has_ink(entry->blend)) {
                direct_works = direct_self_check(entry);
                direct_checked = true;
                direct = direct_works;
            }
            bool painted = false;
            if (direct) {
                if (!flushed)
                    cairo_surface_flush(target_surface);
                flushed = true;
                glyph_blend_box box;
                painted = paint_variant(&target, entry, left, top, &box) ||
                          glyph_blend_over(&target, &entry->blend, left, top, &box);
                if (box.x0 < box.x1) {
                    dirty.x0 = MIN(dirty.x0, box.x0);
                    dirty.y0 = MIN(dirty.y0, box.y0);
                    dirty.x1 = MAX(dirty.x1, box.x1);
                    dirty.y1 = MAX(dirty.y1, box.y1);
                }
            }
            if (!painted) {
                if (flushed)
                    mark_dirty(target_surface, &dirty);
                flushed = false;
                cairo_set_source_surface(cr, entry->surface, left, top);
                drawn_area_rect(cr, left, top, cairo_image_surface_get_width(entry->surface),
                                cairo_image_surface_get_height(entry->surface));
                cairo_paint(cr);
            }
        }
        x += entry->extents.x_advance;
    }
    if (flushed)
        mark_dirty(target_surface, &dirty);

    cairo_glyph_free(glyphs);
    cairo_restore(cr);
}

guint glyph_spec_hash(gconstpointer spec)
{
    const auto *s = static_cast<const glyph_spec *>(spec);
    // Sizes are positive in practice; the guard keeps the conversion defined for any double.
    guint32 size = (s->size > 0.0 && s->size < 4294967296.0) ? (guint32)s->size : 0u;
    return (guint32)s->index * 7u + (guint32)s->font + size * 16777619u;
}

gboolean glyph_specs_equal(gconstpointer a, gconstpointer b)
{
    const auto *sa = static_cast<const glyph_spec *>(a);
    const auto *sb = static_cast<const glyph_spec *>(b);
    return sa->index == sb->index && sa->size == sb->size && sa->font == sb->font;
}

void apply_font_config(cairo_t *cr, int font, double size)
{
    g_return_if_fail(font >= 0 && font < FONT_COUNT);
    g_return_if_fail(font_faces[font] != nullptr);
    cairo_set_font_face(cr, font_faces[font]);
    cairo_set_font_size(cr, size);
}

double glyphcache_text_width(cairo_t *cr, const char *text, int font, double size)
{
    g_return_val_if_fail(cr != nullptr, 0.0);
    g_return_val_if_fail(text != nullptr, 0.0);
    g_return_val_if_fail(font >= 0 && font < FONT_COUNT, 0.0);
    g_return_val_if_fail(font_faces[font] != nullptr, 0.0);
    if (text[0] == '\0')
        return 0.0;
    // Measured at the device size the text is painted at, so hinting agrees with the paint.
    double dx = 0.0, device_size = size;
    cairo_user_to_device_distance(cr, &dx, &device_size);
    if (!(device_size > 0.0) || !isfinite(device_size))
        return 0.0;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    apply_font_config(cr, font, device_size);
    cairo_scaled_font_t *scaled = cairo_get_scaled_font(cr);
    cairo_glyph_t *glyphs = nullptr;
    int count = 0;
    double width = 0.0;
    if (cairo_scaled_font_text_to_glyphs(scaled, 0.0, 0.0, text, -1, &glyphs, &count, nullptr,
                                         nullptr, nullptr) == CAIRO_STATUS_SUCCESS) {
        cairo_text_extents_t run;
        cairo_scaled_font_glyph_extents(scaled, glyphs, count, &run);
        width = run.width * size / device_size;
        cairo_glyph_free(glyphs);
    }
    cairo_restore(cr);
    return width;
}
