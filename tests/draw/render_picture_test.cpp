// The redraw as the overlay library runs it, without a graphics service: the pictures the
// render glue hands over, written into rotating buffers, against the plain path (the library's
// own cairo surface, drawn by the render callback and moved whole).
#include "drawtest.h"

#include "backend.h"
#include "draw/compass_draw.h"
#include "draw/landmarks_draw.h"
#include "geo/sun.h"
#include "render/render.h"
#include "render/runs.h"
#include "render/tape.h"
#include "state/config.h"
#include "state/landmarks.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

// A stream's overlay context as the render pass would set it up, with three buffers the
// service hands out in turn.
struct StreamCase {
    const char *name;
    int width, height, colorspace;
    double scale;
    int rotation, mirrored;
    bool swap;
};

struct Stream : StreamCase {
    explicit Stream(const StreamCase &c) : StreamCase(c) {}
    overlay_context ctx{};
    Bytes buffers[3];
    overlay_context plain{};
    Bytes plain_buffer;

    void set_up()
    {
        for (overlay_context *c : {&ctx, &plain}) {
            c->colorspace = colorspace;
            c->width = width;
            c->height = height;
            c->swap_pixels = swap;
            c->buffer_length = qvoverlay_backend_buffer_length(colorspace, width, height);
            c->convert = qvoverlay_backend_convert_for(colorspace);
            c->backend = qvoverlay_backend_init();
        }
        for (Bytes &b : buffers)
            b.assign((size_t)ctx.buffer_length, 0xA5);
        plain_buffer.assign((size_t)ctx.buffer_length, 0);
        ctx.mapping = buffers[0].data();
        plain.mapping = plain_buffer.data();
    }
    void tear_down()
    {
        qvoverlay_backend_cleanup(ctx.backend);
        qvoverlay_backend_cleanup(plain.backend);
    }
    qvoverlay_stream_data view() const { return {1, 1, width, height, rotation, mirrored}; }
    // Writes the picture the render glue hands over for `buffer` as the library does; null
    // when there is none or the library refuses it.
    const qvoverlay_picture *write_picture(Bytes &buffer)
    {
        qvoverlay_stream_data v = view();
        const uint64_t held = qvoverlay_backend_held(ctx.backend, buffer.data());
        const qvoverlay_picture *picture =
            qvo_picture_callback(0, &v, width, height, colorspace, scale, held);
        if (picture == nullptr || !qvoverlay_backend_put_picture(&ctx, picture, buffer.data()))
            return nullptr;
        return picture;
    }
    // The plain path for the record as it stands: drawn by the render callback on the
    // library's own surface and moved whole.
    Bytes plain_drawing()
    {
        qvoverlay_stream_data v = view();
        cairo_t *cr = qvoverlay_backend_pre_render(&plain, nullptr, scale);
        EXPECT_NE(cr, nullptr);
        if (cr == nullptr)
            return {};
        qvo_render_callback(cr, 0, &v, 2, 0, 0, width, height);
        qvoverlay_backend_post_render(&plain, plain.mapping);
        return plain_buffer;
    }
};

// Streams of every pixel format and orientation, two of them sharing a picture (mirrored, and
// rotated by 180 degrees), one scaled.
std::vector<Stream> every_stream()
{
    static const StreamCase CASES[] = {
        {"argb", 1920, 96, 0, 1.0, 0, 0, true},
        {"argb mirrored", 1920, 96, 0, 1.0, 0, 1, true},
        {"argb rotated", 1920, 96, 0, 1.0, 180, 0, false},
        {"argb rotated mirrored", 1920, 96, 0, 1.0, 180, 1, true},
        {"argb scaled", 1280, 64, 0, 2.0 / 3.0, 0, 0, true},
        {"4-bit", 1920, 96, 1, 1.0, 0, 0, true},
        {"4-bit rotated", 1920, 96, 1, 1.0, 180, 0, false},
        {"1-bit", 1920, 96, 2, 1.0, 0, 1, true},
        {"1-bit plain order", 1920, 96, 2, 1.0, 0, 0, false},
    };
    std::vector<Stream> streams;
    for (const StreamCase &c : CASES)
        streams.emplace_back(c);
    for (Stream &s : streams)
        s.set_up();
    return streams;
}

// A stretch of a sweep: the head turned by `step` degrees per redraw, `redraws` times.
struct Leg {
    double step;
    int redraws;
    void (*change)(compass_config *record); // before the leg, or null
};

void set_pan(double pan)
{
    compass_config *record = config_transaction_begin();
    record->pan = pan;
    config_transaction_release();
}

// Streams of every pixel format and orientation; the head swept at several speeds with options and
// landmarks changing on the way. Every buffer, written only where the picture can differ from
// the one it held three redraws before, holds exactly what the plain path gives.
TEST(RenderPicture, RotatingBuffersHoldThePlainDrawing)
{
    config_init();
    double noon = 0.0;
    ASSERT_TRUE(sun_parse_time("2026-06-21T10:00:00Z", &noon));
    landmarks_set_time(noon);
    {
        compass_config *record = config_transaction_begin();
        record->north_valid = true;
        record->north = 12.0;
        record->fov = 48.0;
        config_transaction_release();
    }
    std::vector<Stream> streams = every_stream();

    const Leg legs[] = {
        {0.3, 12, nullptr},
        {1.7, 12,
         [](compass_config *r) {
             r->show_info = true;
             r->show_intercardinals = true;
         }},
        {5.3, 12,
         [](compass_config *r) {
             landmark_add_bearing(r, "Gate", 40.0);
             landmark_add_bearing(r, "Mast", 200.0);
             r->show_offscreen = true;
         }},
        {-3.1, 12,
         [](compass_config *r) {
             r->location_valid = true;
             r->latitude = 47.0;
             r->longitude = 8.0;
             r->show_sun = true;
         }},
        {0.0, 4, [](compass_config *r) { r->enabled = false; }},
        {2.2, 6, [](compass_config *r) { r->enabled = true; }},
    };
    double pan = 3.0;
    int redraw = 0;
    int pictures = 0, with_changes = 0;
    for (const Leg &leg : legs) {
        if (leg.change) {
            compass_config *record = config_transaction_begin();
            leg.change(record);
            config_transaction_release();
        }
        for (int i = 0; i < leg.redraws; i++, redraw++) {
            pan = fmod(pan + leg.step + 360.0, 360.0);
            set_pan(pan);
            // One redraw: the pictures first, as the library asks for them stream by stream.
            for (Stream &s : streams) {
                const qvoverlay_picture *picture = s.write_picture(s.buffers[redraw % 3]);
                ASSERT_NE(picture, nullptr) << s.name;
                with_changes += picture->changes != nullptr;
                pictures++;
            }
            // Then the plain path for the same state (which also takes the next snapshot).
            for (Stream &s : streams)
                ASSERT_EQ(s.buffers[redraw % 3], s.plain_drawing())
                    << s.name << ", redraw " << redraw << ", pan " << pan;
        }
    }
    EXPECT_EQ(render_check_strips(64), 0u);
    // Once each buffer holds a picture, most are written by their changes alone.
    EXPECT_GE(with_changes, pictures * 3 / 4);
    for (Stream &s : streams)
        s.tear_down();
    landmarks_set_time(NAN);
    config_exit();
}

// The heading a strip of `s` is drawn at from its tape while the head is at `pan`.
double snapped_pan(const Stream &s, double pan)
{
    compass_config *record = config_transaction_begin();
    const double north = record->north_valid ? record->north : 0.0;
    const double span = record->span;
    config_transaction_release();
    render_tape grid;
    const int width = s.colorspace == QVOVERLAY_COLORSPACE_4BIT_PALETTE ? s.width / 2 : s.width;
    grid.per_degree = width / span;
    return render_tape_heading(&grid, render_tape_step(&grid, pan - north)) + north;
}

// Buffers of the plain path for the record as it stands, one per stream.
std::vector<Bytes> plain_buffers(std::vector<Stream> &streams)
{
    std::vector<Bytes> out;
    for (Stream &s : streams)
        out.push_back(s.plain_drawing());
    return out;
}

// While the head moves, strips come from their groups' tapes, most of the ruler written into
// the buffers as patches: every buffer holds exactly the plain drawing at the heading the
// tape's grid snaps to, at every speed, orientation and pixel format with a tape, over
// presets, letters, landmarks, the band and the read-out, strips drawn again included. Against the
// plain drawing at the true heading only antialiased edges differ, by what the snap moves them.
// A change of what the ruler shows is drawn directly until the new tape is ready; the head's
// stop is drawn directly.
TEST(RenderPicture, StripsFromTapesAreTheDrawingAtTheSnappedHeading)
{
    config_init();
    {
        compass_config *record = config_transaction_begin();
        record->north_valid = true;
        record->north = 12.0;
        record->fov = 48.0;
        record->moving = true;
        record->show_info = record->show_intercardinals = false;
        record->show_offscreen = record->show_sun = false;
        record->landmark_count = 0;
        const char *names[] = {"Gate", "Quay", "Ridge", "Tower"};
        for (int i = 0; i < 4; i++) {
            compass_tag &tag = record->tags[i];
            snprintf(tag.id, sizeof tag.id, "%d", i + 1);
            tag.name = strdup(names[i]);
            tag.pan = -60.0 + 47.0 * i;
            tag.in_use = true;
        }
        config_tag_rebuild_index(record);
        config_transaction_release();
    }
    std::vector<Stream> streams = every_stream();

    const Leg legs[] = {
        {0.07, 10, nullptr},
        {1.3, 12, [](compass_config *r) { r->show_info = true; }},
        {-4.9, 12, [](compass_config *r) { r->show_intercardinals = true; }},
        {11.0, 12,
         [](compass_config *r) {
             landmark_add_bearing(r, "Mast", 200.0);
             r->show_offscreen = true;
         }},
        // Wider than the strip: the band runs to both ends, over every tick.
        {-0.6, 8, [](compass_config *r) { r->fov = 300.0; }},
        // More names than a tape keeps: those beyond its budget are drawn.
        {2.9, 8,
         [](compass_config *r) {
             r->fov = 48.0;
             r->landmark_count = 0; // the presets' names alone on the label line
             for (int i = 4; i < COMPASS_MAX_TAGS; i++) {
                 compass_tag &tag = r->tags[i];
                 snprintf(tag.id, sizeof tag.id, "%d", i + 1);
                 char name[32];
                 snprintf(name, sizeof name, "Preset number %d", i + 1);
                 tag.name = strdup(name);
                 tag.pan = 5.5 * i;
                 tag.in_use = true;
             }
             config_tag_rebuild_index(r);
         }},
    };
    const size_t ruler_kept = 4; // the leg whose change keeps the ruler as it is
    double pan = 171.0;
    int redraw = 0;
    uint64_t from_tapes = 0, strips_again = 0;
    size_t edge_pixels = 0, far_pixels = 0, drawn_pixels = 0;
    // The first redraw while moving wants the tapes, as does each change.
    bool tapes_due = true;
    for (const Leg &leg : legs) {
        if (leg.change) {
            compass_config *record = config_transaction_begin();
            leg.change(record);
            config_transaction_release();
            tapes_due = tapes_due || (size_t)(&leg - legs) != ruler_kept;
        }
        const uint64_t again_before = render_tape_strips_again();
        for (int i = 0; i < leg.redraws; i++, redraw++) {
            pan = fmod(pan + leg.step + 360.0, 360.0);
            set_pan(pan);
            const uint64_t strips_before = render_tape_strips();
            for (Stream &s : streams)
                ASSERT_NE(s.write_picture(s.buffers[redraw % 3]), nullptr) << s.name;
            const bool tapes = render_tape_strips() > strips_before;
            // Right after a change the new tapes are not drawn yet: the strips come directly.
            EXPECT_EQ(tapes, !tapes_due) << "redraw " << redraw;
            from_tapes += render_tape_strips() - strips_before;
            // The tapes wanted are drawn before the next redraw, as the idle moments between
            // two polls of a moving head would draw them.
            if (tapes_due) {
                EXPECT_TRUE(render_finish_tapes());
            }
            tapes_due = false;
            const std::vector<Bytes> exact = plain_buffers(streams);
            std::vector<Bytes> snapped;
            for (Stream &s : streams) {
                set_pan(snapped_pan(s, pan));
                snapped.push_back(s.plain_drawing());
            }
            set_pan(pan);
            for (size_t k = 0; k < streams.size(); k++) {
                const Stream &s = streams[k];
                const Bytes &buffer = s.buffers[redraw % 3];
                const bool from_tape = tapes && s.colorspace != QVOVERLAY_COLORSPACE_1BIT_PALETTE;
                ASSERT_EQ(buffer, from_tape ? snapped[k] : exact[k])
                    << s.name << ", redraw " << redraw << ", pan " << pan;
                if (!from_tape || s.colorspace != QVOVERLAY_COLORSPACE_ARGB32)
                    continue;
                for (size_t b = 0; b < buffer.size(); b += 4) {
                    int most = 0;
                    for (int c = 0; c < 4; c++)
                        most = std::max(most, abs(buffer[b + c] - exact[k][b + c]));
                    drawn_pixels += buffer[b] != 0 || buffer[b + 3] != 0;
                    edge_pixels += most != 0;
                    far_pixels += most > 32;
                }
            }
        }
        // A strip is drawn again where an element given as patches met a later part: the
        // first strip of a group after a change knows nothing of where the live parts stand,
        // and later ones only where the heading jumped by more than their margin. The strips
        // drawn again are among those compared above.
        const uint64_t again = render_tape_strips_again() - again_before;
        EXPECT_LE(again, 8u) << "leg " << (&leg - legs);
        strips_again += again;
    }
    EXPECT_GT(strips_again, 0u);
    EXPECT_GT(from_tapes, 0u);
    // The snap moves edges by at most an eighth of a pixel: a few of the drawn pixels change.
    EXPECT_LT(edge_pixels, drawn_pixels / 3) << edge_pixels << " of " << drawn_pixels;
    // Beyond an eighth of a channel's range only where a glyph or a read-out digit lands a
    // pixel over.
    EXPECT_LT(far_pixels, drawn_pixels / 100) << far_pixels << " of " << drawn_pixels;
    // The head stops: the strip is the plain drawing at the true heading again.
    {
        compass_config *record = config_transaction_begin();
        record->moving = false;
        config_transaction_release();
    }
    const std::vector<Bytes> exact = plain_buffers(streams);
    for (size_t k = 0; k < streams.size(); k++) {
        Stream &s = streams[k];
        ASSERT_NE(s.write_picture(s.buffers[0]), nullptr) << s.name;
        EXPECT_EQ(s.buffers[0], exact[k]) << s.name;
    }
    // Five groups with tapes, each within its budget.
    EXPECT_LE(render_tape_memory(), (size_t)6 << 20) << render_tape_memory();
    EXPECT_EQ(render_check_strips(64), 0u);
    for (Stream &s : streams)
        s.tear_down();
    config_exit();
}

} // namespace

// The checks of a picture against what its drawing reported, on a small ARGB32 picture: ink
// outside the reported stretches is found wherever it lies, and the band's middle is uniform
// row by row outside the parts drawn over it. One stretch per row covers every box of the row,
// and the middle comes back under cleared boxes.
TEST(RenderPicture, ChecksFindInkAndBandsOutsideTheReport)
{
    const int width = 40, height = 6, stride = 4 * width;
    std::vector<uint32_t> pixels((size_t)width * height, 0);
    auto bytes = [&]() { return reinterpret_cast<unsigned char *>(pixels.data()); };
    // Boxes of x, y, width, height: a mark, and a band's middle over rows 2 to 5.
    const std::vector<int> mark = {3, 1, 4, 2};
    const std::vector<int> middle = {10, 2, 25, 4};
    for (int y = 2; y < 6; y++)
        for (int x = 10; x < 35; x++)
            pixels[(size_t)y * width + x] = 0x80000000u + (uint32_t)y;
    pixels[(size_t)1 * width + 4] = 0xFF112233u;
    std::vector<qvoverlay_run> runs;
    std::vector<int> boxes = mark;
    boxes.insert(boxes.end(), middle.begin(), middle.end());
    render_row_runs(boxes, stride, height, 32, &runs);
    ASSERT_EQ(runs.size(), 5u); // rows 1 to 5
    EXPECT_EQ(runs[0].row, 1);
    EXPECT_EQ(runs[0].first, 4 * 3);
    EXPECT_EQ(runs[0].end, 4 * 35);
    EXPECT_FALSE(render_ink_outside(bytes(), stride, height, runs));
    EXPECT_TRUE(render_settled_rows_uniform(bytes(), stride, height, middle, mark));

    struct {
        const char *what;
        int x, y;
        bool outside, uniform;
    } const cases[] = {
        {"ink left of every stretch", 0, 3, true, true},
        {"ink in a row with none", 20, 0, true, true},
        {"ink right of the stretches", 38, 5, true, true},
        {"a middle row broken", 21, 4, false, false},
        {"a middle row broken at its last pixel", 34, 2, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t &p = pixels[(size_t)c.y * width + c.x];
        const uint32_t held = p;
        p = 0xFF0000FFu;
        EXPECT_EQ(render_ink_outside(bytes(), stride, height, runs), c.outside);
        EXPECT_EQ(render_settled_rows_uniform(bytes(), stride, height, middle, mark), c.uniform);
        p = held;
    }
    // A part drawn over the middle is not held against it.
    const std::vector<int> over = {20, 3, 3, 2};
    pixels[(size_t)4 * width + 21] = 0xFF0000FFu;
    EXPECT_TRUE(render_settled_rows_uniform(bytes(), stride, height, middle, over));

    // Cleared boxes, with the middle put back where they meet it.
    const std::vector<qvoverlay_box> drawn = {{1, 2, 4 * 3, 4 * 7, 0}, {3, 2, 4 * 18, 4 * 24, 0}};
    render_clear_boxes(bytes(), stride, drawn);
    EXPECT_EQ(pixels[(size_t)1 * width + 4], 0u);
    EXPECT_EQ(pixels[(size_t)4 * width + 21], 0u);
    const std::vector<uint32_t> rows = {0x80000002u, 0x80000003u, 0x80000004u, 0x80000005u};
    render_restore_middle(bytes(), stride, drawn, 10, 2, 25, rows);
    EXPECT_TRUE(render_settled_rows_uniform(bytes(), stride, height, middle, {}));
    EXPECT_EQ(pixels[(size_t)1 * width + 4], 0u); // outside the middle: stays cleared
    EXPECT_EQ(pixels[(size_t)4 * width + 18], 0x80000004u);
}
