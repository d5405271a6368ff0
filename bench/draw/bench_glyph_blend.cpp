// Cost of painting label text through the glyph cache with its own blend against the same
// text painted by cairo (the blend switched off): the strip's tag names at label size on a
// 1920-pixel strip, over a translucent band, moving sideways by a fraction of a pixel per
// drawing as they do while the head turns. Each drawing starts from the same background.
#include "draw/glyphcache.h"

#include "autoptr-cairo.h"

#include <benchmark/benchmark.h>

#include <string.h>

namespace
{

const char *const NAMES[] = {"Main gate", "Car park", "Loading dock", "North fence", "Roof"};
const double LABEL_SIZE = 28.8; // device pixels, as on a 1920-pixel strip
const int WIDTH = 1920, HEIGHT = 96;

void BM_Labels(benchmark::State &state)
{
    glyphcache_set_direct(state.range(0) != 0);
    g_autoptr(cairo_surface_t) background =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
    {
        g_autoptr(cairo_t) cr = cairo_create(background);
        cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.35);
        cairo_rectangle(cr, 0, 20, WIDTH, 56);
        cairo_fill(cr);
        cairo_surface_flush(background);
    }
    g_autoptr(cairo_surface_t) canvas =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
    const size_t bytes = (size_t)cairo_image_surface_get_stride(canvas) * HEIGHT;
    double shift = 0.0;
    for (auto _ : state) {
        cairo_surface_flush(canvas);
        memcpy(cairo_image_surface_get_data(canvas), cairo_image_surface_get_data(background),
               bytes);
        cairo_surface_mark_dirty(canvas);
        g_autoptr(cairo_t) cr = cairo_create(canvas);
        for (size_t i = 0; i < G_N_ELEMENTS(NAMES); i++)
            glyphcache_draw_text(cr, NAMES[i], GLYPHCACHE_FONT_PROPORTIONAL, 1,
                                 200.0 + 350.0 * i + shift, 60.4, LABEL_SIZE);
        cairo_surface_flush(canvas);
        shift = shift > 40.0 ? 0.0 : shift + 0.37;
    }
    state.SetLabel(state.range(0) ? "own blend" : "cairo paint");
    glyphcache_set_direct(TRUE);
}

BENCHMARK(BM_Labels)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char **argv)
{
    glyphcache_init();
    const glyph_colors colors = {{1, 1, 1, 1}, {0, 0, 0, 0.8}};
    glyphcache_configure(&colors);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    glyphcache_exit();
    return 0;
}
