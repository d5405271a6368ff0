// Glyph bitmaps are kept in device pixels. A bitmap holds one glyph with a 2-pixel margin on
// every side, room for the outline stroke (2 pixels wide, centred on the contour); the glyph
// origin sits at (2 - x bearing, 2 - y bearing) inside it, so painting the bitmap at
// (pen x + x bearing - 2, pen y + y bearing - 2) puts that origin on the pen.
#include "glyphcache.h"

#include "autoptr-cairo.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

const char FONT_PATH[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const int FONT_COUNT = 2;

struct glyph_entry {
    cairo_surface_t *surface; // owned
    cairo_text_extents_t extents;
};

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

[[noreturn]] void fatal_init(const char *format, ...) G_GNUC_PRINTF(1, 2);

void fatal_init(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    abort();
}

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
    auto *entry = static_cast<glyph_entry *>(value);
    g_free(key);
    cairo_surface_destroy(entry->surface);
    g_free(entry);
}

glyph_entry *render_glyph(const glyph_spec &spec)
{
    cairo_glyph_t glyph = {spec.index, 0.0, 0.0};
    auto *entry = g_new0(glyph_entry, 1);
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
    return entry;
}

const glyph_entry *lookup_or_render(const glyph_spec &spec)
{
    auto *entry = static_cast<glyph_entry *>(g_hash_table_lookup(cache, &spec));
    if (entry)
        return entry;
    entry = render_glyph(spec);
    g_hash_table_insert(cache, g_memdup2(&spec, sizeof spec), entry);
    return entry;
}

} // namespace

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
        fatal_init("%s: Failed to initialise freetype2, error %d\n", "glyphcache_init", err);

    FT_Face faces[FONT_COUNT] = {};
    err = FT_New_Face(lib, font_path, 0, &faces[0]);
    if (err)
        fatal_init("%s: Failed to load MicroHei font face (%s), error %d\n", "glyphcache_init",
                   font_path, err);
    err = FT_New_Face(lib, font_path, 1, &faces[1]);
    if (err)
        fatal_init("%s: Failed to load MicroHei Mono font face (%s), error %d\n", "glyphcache_init",
                   font_path, err);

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

    for (int i = 0; i < count; i++) {
        glyph_spec spec = {glyphs[i].index, device_size, font};
        const glyph_entry *entry = lookup_or_render(spec);
        // An error surface as source would put `cr` itself into an error state and end the
        // whole drawing; skip the glyph instead.
        if (cairo_surface_status(entry->surface) == CAIRO_STATUS_SUCCESS) {
            cairo_set_source_surface(cr, entry->surface, x + entry->extents.x_bearing - 2.0,
                                     y + entry->extents.y_bearing - 2.0);
            cairo_paint(cr);
        }
        x += entry->extents.x_advance;
    }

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
