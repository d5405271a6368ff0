// The redraw as the overlay library runs it, without a graphics service: the pictures the
// render glue hands over, written into rotating buffers, against the plain path (the library's
// own cairo surface, drawn by the render callback and moved whole).
#include "drawtest.h"

#include "backend.h"
#include "draw/compass_draw.h"
#include "draw/landmarks_draw.h"
#include "geo/sun.h"
#include "render/render.h"
#include "state/config.h"
#include "state/landmarks.h"

#include <math.h>
#include <stdio.h>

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
};

void set_pan(double pan)
{
    compass_config *record = config_transaction_begin();
    record->pan = pan;
    config_transaction_release();
}

// Streams of every pixel format and orientation, two of them sharing a picture (mirrored, and
// rotated by 180 degrees), one scaled; the head swept at several speeds with options and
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
    const StreamCase cases[] = {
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
    for (const StreamCase &c : cases)
        streams.emplace_back(c);
    for (Stream &s : streams)
        s.set_up();

    struct Leg {
        double step; // degrees per redraw
        int redraws;
        void (*change)(compass_config *record); // before the leg, or null
    };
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
                qvoverlay_stream_data view = s.view();
                Bytes &buffer = s.buffers[redraw % 3];
                const uint64_t held = qvoverlay_backend_held(s.ctx.backend, buffer.data());
                const qvoverlay_picture *picture =
                    qvo_picture_callback(0, &view, s.width, s.height, s.colorspace, s.scale, held);
                ASSERT_NE(picture, nullptr) << s.name;
                with_changes += picture->changes != nullptr;
                pictures++;
                ASSERT_TRUE(qvoverlay_backend_put_picture(&s.ctx, picture, buffer.data()))
                    << s.name;
            }
            // Then the plain path for the same state (which also takes the next snapshot).
            for (Stream &s : streams) {
                qvoverlay_stream_data view = s.view();
                cairo_t *cr = qvoverlay_backend_pre_render(&s.plain, nullptr, s.scale);
                ASSERT_NE(cr, nullptr);
                qvo_render_callback(cr, 0, &view, 2, 0, 0, s.width, s.height);
                qvoverlay_backend_post_render(&s.plain, s.plain.mapping);
                ASSERT_EQ(s.buffers[redraw % 3], s.plain_buffer)
                    << s.name << ", redraw " << redraw << ", pan " << pan;
            }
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

} // namespace
