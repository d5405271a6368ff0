// Helpers for the drawing tests: a state record of their own with its tag tables, and pixel
// access on ARGB32 surfaces (premultiplied, one uint32 per pixel in native byte order).
#pragma once

#include "draw/compass_draw.h"
#include "state/config.h"
#include "draw/glyphcache.h"

#include "autoptr-cairo.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

namespace drawtest
{

// A record at the service's start values, independent of the process-wide one.
class Record
{
  public:
    Record()
    {
        compass_config start = {};
        start.enabled = true;
        start.projection = 0;
        start.span = 190.0;
        start.show_cardinals = true;
        start.show_tags = true;
        const double fill[4] = {1.0, 1.0, 1.0, 1.0};
        const double outline[4] = {0.0, 0.0, 0.0, 0.8};
        memcpy(start.fill_color, fill, sizeof fill);
        memcpy(start.outline_color, outline, sizeof outline);
        rec = start;
        rec.tag_index = g_hash_table_new_full(g_str_hash, g_str_equal, free, nullptr);
        rec.tag_overrides = g_hash_table_new_full(g_str_hash, g_str_equal, free, nullptr);
    }
    ~Record()
    {
        g_hash_table_destroy(rec.tag_index);
        g_hash_table_destroy(rec.tag_overrides);
        for (compass_tag &tag : rec.tags)
            free(tag.name);
    }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    void add_tag(const char *name, double pan)
    {
        compass_tag &tag = rec.tags[used++];
        tag.in_use = true;
        tag.name = strdup(name);
        tag.pan = pan;
        config_tag_rebuild_index(&rec);
    }
    void hide_tag(const char *name)
    {
        char id[COMPASS_TAG_ID_SIZE];
        hash_string(name, id);
        config_tag_display_override(&rec, id, 1, true);
    }

    compass_config rec;

  private:
    int used = 0;
};

inline cairo_surface_t *new_surface(int width, int height)
{
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
}

// The strip on a fresh surface of `width` x `height` pixels.
inline cairo_surface_t *draw_strip(Record &record, stream_orientation orientation = {0, false},
                                   int width = 1920, int height = 96)
{
    cairo_surface_t *surface = new_surface(width, height);
    g_autoptr(cairo_t) cr = cairo_create(surface);
    compass_draw(&record.rec, &orientation, cr);
    cairo_surface_flush(surface);
    return surface;
}

struct Argb {
    int a, r, g, b;
};

inline Argb pixel(cairo_surface_t *surface, int x, int y)
{
    const unsigned char *row =
        cairo_image_surface_get_data(surface) + (size_t)y * cairo_image_surface_get_stride(surface);
    uint32_t p = reinterpret_cast<const uint32_t *>(row)[x];
    return {int(p >> 24), int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
}

// Pixel under a point given in strip units of a surface `width` pixels wide.
inline Argb pixel_at_units(cairo_surface_t *surface, double ux, double uy)
{
    double unit = cairo_image_surface_get_width(surface) / 20.0;
    return pixel(surface, int(ux * unit), int(uy * unit));
}

// First differing pixel inside [x0, x1) x [y0, y1), as text, or "" when all are equal within
// `tolerance` per channel.
inline std::string region_diff(cairo_surface_t *a, cairo_surface_t *b, int x0, int y0, int x1,
                               int y1, int tolerance = 0)
{
    for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++) {
            Argb pa = pixel(a, x, y), pb = pixel(b, x, y);
            if (abs(pa.a - pb.a) > tolerance || abs(pa.r - pb.r) > tolerance ||
                abs(pa.g - pb.g) > tolerance || abs(pa.b - pb.b) > tolerance) {
                char text[128];
                snprintf(text, sizeof text, "(%d,%d): %02x%02x%02x%02x vs %02x%02x%02x%02x", x, y,
                         pa.a, pa.r, pa.g, pa.b, pb.a, pb.r, pb.g, pb.b);
                return text;
            }
        }
    }
    return "";
}

inline std::string surface_diff(cairo_surface_t *a, cairo_surface_t *b, int tolerance = 0)
{
    return region_diff(a, b, 0, 0, cairo_image_surface_get_width(a),
                       cairo_image_surface_get_height(a), tolerance);
}

// Count of pixels with any coverage inside the region.
inline int inked_pixels(cairo_surface_t *surface, int x0, int y0, int x1, int y1)
{
    int count = 0;
    for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++)
            count += pixel(surface, x, y).a != 0;
    }
    return count;
}

inline int inked_pixels(cairo_surface_t *surface)
{
    return inked_pixels(surface, 0, 0, cairo_image_surface_get_width(surface),
                        cairo_image_surface_get_height(surface));
}

// Loads the label font once for the whole test program.
class GlyphCacheEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { glyphcache_init(); }
    void TearDown() override { glyphcache_exit(); }
};

inline const glyph_colors WHITE_ON_BLACK = {{1.0, 1.0, 1.0, 1.0}, {0.0, 0.0, 0.0, 0.8}};
inline const glyph_colors RED_ON_BLUE = {{1.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 1.0, 1.0}};

enum Background { CLEAR, BAND, BUSY };

// The same background on both surfaces: nothing, a translucent band across the middle, or
// every pixel a different premultiplied value.
inline void paint_background(cairo_surface_t *surface, Background kind, std::mt19937 &random)
{
    g_autoptr(cairo_t) cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_surface_flush(surface);
    if (kind == BAND) {
        cairo_set_source_rgba(cr, 0.2, 0.4, 0.9, 0.45);
        cairo_rectangle(cr, 0, 14.5, cairo_image_surface_get_width(surface), 17);
        cairo_fill(cr);
    } else if (kind == BUSY) {
        unsigned char *data = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < cairo_image_surface_get_height(surface); y++) {
            for (int x = 0; x < cairo_image_surface_get_width(surface); x++) {
                uint32_t alpha = random() % 256, colour = random();
                uint32_t p = alpha << 24 | (alpha * (colour & 255) / 255) << 16 |
                             (alpha * ((colour >> 8) & 255) / 255) << 8 |
                             alpha * ((colour >> 16) & 255) / 255;
                memcpy(data + y * stride + 4 * x, &p, sizeof p);
            }
        }
        cairo_surface_mark_dirty(surface);
    }
    cairo_surface_flush(surface);
}

} // namespace drawtest
