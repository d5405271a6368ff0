// Outlined text for the compass strip. Every glyph is rendered once per (glyph, device pixel
// size, font) and colour pair into a small ARGB32 bitmap with a 2-pixel margin, then only
// painted. Sizes and positions are given in the caller's user space and converted to device
// pixels, so a cached bitmap is always painted at 1:1.
//
// Process-wide state, not locked: used from the strip drawing only, which the state record's
// lock already serialises.
#pragma once

#include <cairo.h>
#include <glib.h>

// Font indices for glyphcache_draw_text.
#define GLYPHCACHE_FONT_PROPORTIONAL 0
#define GLYPHCACHE_FONT_MONO 1

struct glyph_colors {
    double fill[4];    // red, green, blue, alpha
    double outline[4]; // red, green, blue, alpha
};

// Cache key. `index` is cairo's glyph index type (unsigned long, 32 bits on the target).
struct glyph_spec {
    unsigned long index;
    double size; // device pixels
    int font;
};

// Loads the FreeType library and both faces of the label font. Aborts with one line on
// standard error on failure.
void glyphcache_init(void);
// The same with another font collection; it must hold the proportional face at index 0 and
// the fixed-pitch face at index 1.
void glyphcache_init_from(const char *font_path);
// Safe on a half-finished or repeated set-up.
void glyphcache_exit(void);

// Sets the colours of the next drawings; keeps the cache only if they are exactly the ones
// it was rendered with. Must precede glyphcache_draw_text.
void glyphcache_configure(const glyph_colors *colors);
// `centered` == 1 centres the run's ink on x; (x, y) is the first pen position on the
// baseline. x, y and size are in the user space of `cr`; the state of `cr` is restored.
void glyphcache_draw_text(cairo_t *cr, const char *text, int font, int centered, double x, double y,
                          double size);
// The width of the run's ink as glyphcache_draw_text centres it, in the user space of `cr`.
double glyphcache_text_width(cairo_t *cr, const char *text, int font, double size);
void glyphcache_clear(void);
// Number of rendered glyphs held; 0 without a cache.
guint glyphcache_entry_count(void);

// Glyphs are painted by our own blend where it gives cairo's bytes exactly (checked once per
// process against cairo's paint), by cairo elsewhere. For tests: switching it off paints every
// glyph through cairo; active says the check has run and passed and it is allowed.
void glyphcache_set_direct(gboolean allowed);
gboolean glyphcache_direct_active(void);

guint glyph_spec_hash(gconstpointer spec);
gboolean glyph_specs_equal(gconstpointer a, gconstpointer b);
// Sets face `font` at `size` on `cr` with synthetic emboldening.
void apply_font_config(cairo_t *cr, int font, double size);
