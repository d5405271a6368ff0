// Cost of one strip drawing with a warm glyph cache, beside baselines from the same run: the
// same picture with every label outlined by cairo itself on every drawing (no cache), clearing
// the surface alone, and clearing it and copying it out (what a render pass does besides
// drawing, and what no drawing can beat). The strip is drawn standing still and while the head
// pans, a little further on every drawing as at 62.5 drawings a second, so that parts met at
// new sub-pixel offsets are drawn, not replayed. Every variant starts from a cleared surface,
// as a render pass does. The ratios are printed after the table.
#include "draw/compass_draw.h"
#include "state/config.h"
#include "draw/glyphcache.h"

#include "autoptr-cairo.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace
{

const int WIDTHS[] = {800, 1920, 3840};
const struct {
    const char *name;
    double pan;
} TAGS[] = {
    {"Main gate", 5}, {"Car park", -40}, {"Loading dock", 62}, {"North fence", 95}, {"Roof", -75},
};

compass_config *make_record()
{
    static compass_config record = {};
    record.enabled = true;
    record.projection = 0;
    record.span = 190.0;
    record.show_cardinals = true;
    record.north_valid = true;
    record.north = -15.0;
    record.show_info = true;
    record.show_tags = true;
    const double fill[4] = {1, 1, 1, 1}, outline[4] = {0, 0, 0, 0.8};
    memcpy(record.fill_color, fill, sizeof fill);
    memcpy(record.outline_color, outline, sizeof outline);
    record.pan = 20.0;
    record.tilt = -12.5;
    record.fov = 60.0;
    if (!record.tag_index) {
        record.tag_index = g_hash_table_new_full(g_str_hash, g_str_equal, free, nullptr);
        record.tag_overrides = g_hash_table_new_full(g_str_hash, g_str_equal, free, nullptr);
        for (size_t i = 0; i < G_N_ELEMENTS(TAGS); i++) {
            record.tags[i].in_use = true;
            record.tags[i].name = strdup(TAGS[i].name);
            record.tags[i].pan = TAGS[i].pan;
        }
        config_tag_rebuild_index(&record);
    }
    return &record;
}

struct Canvas {
    cairo_surface_t *surface;
    int width, height;
    explicit Canvas(int w)
    {
        compass_select_canvas_dims(w, 0, &width, &height);
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    ~Canvas() { cairo_surface_destroy(surface); }
};

void clear(cairo_t *cr)
{
    // cairo skips clearing a surface it knows to be clear; the overlay buffer never is.
    cairo_surface_mark_dirty(cairo_get_target(cr));
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
}

// One label outlined by cairo in the strip's user space: 2 device pixels of stroke, then fill.
void outlined_text(cairo_t *cr, const compass_config *record, const char *text, int font,
                   bool centered, double x, double y, double size)
{
    apply_font_config(cr, font, size);
    if (centered) {
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text, &extents);
        x -= 0.5 * extents.width;
    }
    double line = 2.0, unused = 0.0;
    cairo_device_to_user_distance(cr, &line, &unused);
    cairo_move_to(cr, x, y);
    cairo_text_path(cr, text);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, line);
    const double *o = record->outline_color, *f = record->fill_color;
    cairo_set_source_rgba(cr, o[0], o[1], o[2], o[3]);
    cairo_stroke_preserve(cr);
    cairo_set_source_rgba(cr, f[0], f[1], f[2], f[3]);
    cairo_fill(cr);
}

// The same picture as compass_draw, its text outlined anew on every drawing.
void draw_uncached(compass_config *record, cairo_t *cr)
{
    compass_config bare = *record;
    bare.show_cardinals = bare.show_tags = bare.show_info = false;
    stream_orientation plain = {0, false};
    compass_draw(&bare, &plain, cr);

    strip_view view;
    compass_view_init(record, &plain, &view);
    const char *letters[] = {"N", "E", "S", "W"};
    for (int i = 0; i < 4; i++) {
        double x = deg_to_unit(&view, i * 90.0);
        if (!isnan(x))
            outlined_text(cr, record, letters[i], 0, true, x, 0.45, 0.3);
    }
    for (const compass_tag &tag : record->tags) {
        if (!tag.in_use || !config_tag_should_display(record, tag.id))
            continue;
        double bearing = tag.pan - view.north;
        bearing += bearing < 0 ? 360 : bearing >= 360 ? -360 : 0;
        double x = deg_to_unit(&view, bearing);
        if (!isnan(x))
            outlined_text(cr, record, tag.name, 0, true, x, 0.45, 0.3);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr, 0, 0, 1.2, 0.58);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    char line[256];
    snprintf(line, sizeof line, "FOV  %*.1f", 5, view.fov);
    outlined_text(cr, record, line, 1, false, 0.05, 0.55, 0.2);
    snprintf(line, sizeof line, "TILT %*.1f", 5, view.tilt);
    outlined_text(cr, record, line, 1, false, 0.05, 0.35, 0.2);
    snprintf(line, sizeof line, "PAN  %*.1f", 5, view.heading);
    outlined_text(cr, record, line, 1, false, 0.05, 0.15, 0.2);
}

void BM_Cached(benchmark::State &state)
{
    compass_config *record = make_record();
    Canvas canvas(int(state.range(0)));
    stream_orientation plain = {0, false};
    {
        // Warm the cache at this size.
        g_autoptr(cairo_t) cr = cairo_create(canvas.surface);
        compass_draw(record, &plain, cr);
    }
    for (auto _ : state) {
        g_autoptr(cairo_t) cr = cairo_create(canvas.surface);
        clear(cr);
        compass_draw(record, &plain, cr);
        cairo_surface_flush(canvas.surface);
    }
}

// The head at about 20 degrees a second, drawn 62.5 times a second.
const double PAN_STEP = 0.3217;

void BM_Panning(benchmark::State &state)
{
    compass_config *record = make_record();
    Canvas canvas(int(state.range(0)));
    stream_orientation plain = {0, false};
    const double start = record->pan;
    for (auto _ : state) {
        record->pan += PAN_STEP;
        if (record->pan >= 180.0)
            record->pan -= 360.0;
        g_autoptr(cairo_t) cr = cairo_create(canvas.surface);
        clear(cr);
        compass_draw(record, &plain, cr);
        cairo_surface_flush(canvas.surface);
    }
    record->pan = start;
}

void BM_Uncached(benchmark::State &state)
{
    compass_config *record = make_record();
    Canvas canvas(int(state.range(0)));
    for (auto _ : state) {
        g_autoptr(cairo_t) cr = cairo_create(canvas.surface);
        clear(cr);
        draw_uncached(record, cr);
        cairo_surface_flush(canvas.surface);
    }
}

void BM_ClearOnly(benchmark::State &state)
{
    Canvas canvas(int(state.range(0)));
    for (auto _ : state) {
        g_autoptr(cairo_t) cr = cairo_create(canvas.surface);
        clear(cr);
        cairo_surface_flush(canvas.surface);
    }
}

void BM_ClearCopy(benchmark::State &state)
{
    Canvas canvas(int(state.range(0)));
    const size_t bytes =
        (size_t)cairo_image_surface_get_stride(canvas.surface) * (size_t)canvas.height;
    std::vector<unsigned char> out(bytes);
    for (auto _ : state) {
        g_autoptr(cairo_t) cr = cairo_create(canvas.surface);
        clear(cr);
        cairo_surface_flush(canvas.surface);
        memcpy(out.data(), cairo_image_surface_get_data(canvas.surface), bytes);
        benchmark::DoNotOptimize(out.data());
    }
}

// Keeps the CPU time per iteration of every run, by name, for the ratio table. Drawing is
// single-threaded, and CPU time stays meaningful on a shared, busy machine.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char **argv)
{
    glyphcache_init();
    for (const auto &[name, fn] :
         {std::pair{"strip/cached", BM_Cached}, std::pair{"strip/panning", BM_Panning},
          std::pair{"strip/uncached", BM_Uncached}, std::pair{"strip/clear-only", BM_ClearOnly},
          std::pair{"strip/clear+copy", BM_ClearCopy}}) {
        auto *bench = benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond);
        for (int width : WIDTHS)
            bench->Arg(width);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nCPU time per drawing, microseconds:\n%-6s %10s %10s %10s %10s %12s %16s %16s "
           "%20s\n",
           "width", "cached", "panning", "uncached", "clear", "clear+copy", "uncached/cached",
           "cached/clear", "panning/clear+copy");
    for (int width : WIDTHS) {
        std::string suffix = "/" + std::to_string(width);
        auto find = [&](const char *name) {
            auto it = reporter.times.find(name + suffix);
            return it == reporter.times.end() ? NAN : it->second;
        };
        double cached = find("strip/cached"), panning = find("strip/panning"),
               uncached = find("strip/uncached"), cleared = find("strip/clear-only"),
               floor = find("strip/clear+copy");
        printf("%-6d %10.1f %10.1f %10.1f %10.1f %12.1f %16.2f %16.2f %20.2f\n", width, cached,
               panning, uncached, cleared, floor, uncached / cached, cached / cleared,
               panning / floor);
    }
    glyphcache_exit();
    return 0;
}
