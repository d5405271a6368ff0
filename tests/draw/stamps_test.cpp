#include "drawtest.h"
#include "draw/stamps.h"

#include <vector>

using drawtest::surface_diff;

namespace
{

struct Shape {
    double x;
    double color[4];
};

// A mitred hollow triangle at x, stroked and filled: non-rectilinear, so cairo tessellates it.
void draw_shape(cairo_t *cr, const void *data)
{
    const auto *shape = static_cast<const Shape *>(data);
    cairo_move_to(cr, shape->x, 40.5);
    cairo_line_to(cr, shape->x + 12.3, 10.2);
    cairo_line_to(cr, shape->x + 24.7, 40.5);
    cairo_line_to(cr, shape->x + 20.1, 40.5);
    cairo_line_to(cr, shape->x + 12.3, 17.9);
    cairo_close_path(cr);
    cairo_set_line_width(cr, 1.7);
    cairo_set_source_rgba(cr, 0.1, 0.2, 0.9, 0.7);
    cairo_stroke_preserve(cr);
    cairo_set_source_rgba(cr, shape->color[0], shape->color[1], shape->color[2], shape->color[3]);
    cairo_fill(cr);
}

void fill_noise(cairo_surface_t *surface, GRand *rand)
{
    cairo_surface_flush(surface);
    unsigned char *data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < cairo_image_surface_get_height(surface); y++) {
        auto *row =
            reinterpret_cast<uint32_t *>(data + y * cairo_image_surface_get_stride(surface));
        for (int x = 0; x < cairo_image_surface_get_width(surface); x++) {
            uint32_t a = (uint32_t)g_rand_int_range(rand, 0, 256);
            uint32_t p = a << 24;
            for (int shift = 0; shift < 24; shift += 8)
                p |= (uint32_t)g_rand_int_range(rand, 0, (gint32)a + 1) << shift;
            row[x] = p;
        }
    }
    cairo_surface_mark_dirty(surface);
}

class StampsTest : public ::testing::Test
{
  protected:
    void SetUp() override { stamp_clear(); }
    void TearDown() override
    {
        stamp_set_budget(1024 * 1024);
        stamp_clear();
    }
};

} // namespace

// A drawing that never moves, applied from its measured channel maps, leaves the same bytes as
// cairo over any background, for an opaque and a translucent fill.
TEST_F(StampsTest, FixedDrawingMatchesCairoOverAnyBackground)
{
    GRand *rand = g_rand_new_with_seed(7);
    const stamp_block block = {20, 4, 36, 42};
    for (const Shape shape :
         {Shape{25.3, {1.0, 1.0, 1.0, 1.0}}, Shape{25.3, {0.9, 0.5, 0.1, 0.4}}}) {
        stamp_clear();
        for (int round = 0; round < 6; round++) {
            g_autoptr(cairo_surface_t) mapped = drawtest::new_surface(80, 50);
            g_autoptr(cairo_surface_t) drawn = drawtest::new_surface(80, 50);
            fill_noise(mapped, rand);
            g_autoptr(cairo_t) copy = cairo_create(drawn);
            cairo_set_source_surface(copy, mapped, 0, 0);
            cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
            cairo_paint(copy);
            cairo_surface_flush(drawn);

            const uint64_t replayed = stamp_get_stats().replayed;
            g_autoptr(cairo_t) a = cairo_create(mapped);
            stamp_draw_fixed(a, "shape", block, draw_shape, &shape);
            cairo_surface_flush(mapped);
            g_autoptr(cairo_t) b = cairo_create(drawn);
            draw_shape(b, &shape);
            cairo_surface_flush(drawn);
            EXPECT_EQ(surface_diff(mapped, drawn), "") << "round " << round;
            EXPECT_EQ(stamp_get_stats().replayed, replayed + 1) << "the maps were not used";
        }
    }
    g_rand_free(rand);
}

// What a drawing over a background of more than one colour per row leaves is not kept; a block
// reaching off the surface is just drawn; a full budget drops the stamps and keeps going.
TEST_F(StampsTest, KeepsOnlyWhatItCanReplay)
{
    const Shape shape = {5.0, {1.0, 1.0, 1.0, 1.0}};
    const stamp_block block = {0, 4, 36, 42};
    g_autoptr(cairo_surface_t) surface = drawtest::new_surface(80, 50);
    g_autoptr(cairo_t) cr = cairo_create(surface);

    GRand *rand = g_rand_new_with_seed(3);
    fill_noise(surface, rand);
    g_rand_free(rand);
    stamp_draw(cr, "noisy", block, draw_shape, &shape);
    EXPECT_EQ(stamp_get_stats().bytes, 0u);

    const stamp_block off = {60, 4, 36, 42};
    const uint64_t drawn = stamp_get_stats().drawn;
    stamp_draw(cr, "off", off, draw_shape, &shape);
    EXPECT_EQ(stamp_get_stats().drawn, drawn) << "a block off the surface went through stamps";

    stamp_set_budget(20000);
    for (int i = 0; i < 20; i++) {
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        std::string key = "k" + std::to_string(i);
        stamp_draw(cr, key, block, draw_shape, &shape);
        EXPECT_LE(stamp_get_stats().bytes, 20000u);
    }
    EXPECT_GT(stamp_get_stats().kept, 0u);
}

// A sweep of the head meets well over a thousand keys, each with a small stamp. What indexes
// them counts against the budget too, and must not crowd the stamps out of it: all of them are
// still there to be replayed.
TEST_F(StampsTest, ManySmallStampsStayWithinTheBudget)
{
    g_autoptr(cairo_surface_t) surface = drawtest::new_surface(16, 12);
    g_autoptr(cairo_t) cr = cairo_create(surface);
    const stamp_block block = {0, 0, 4, 12};
    auto tick = [](cairo_t *c, const void *) {
        cairo_rectangle(c, 1.25, 2.0, 1.5, 9.0);
        cairo_set_source_rgba(c, 1.0, 1.0, 1.0, 0.9);
        cairo_fill(c);
    };
    const int keys = 3500;
    const uint64_t replayed_before = stamp_get_stats().replayed;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < keys; i++) {
            cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
            cairo_paint(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            stamp_draw(cr, "tick" + std::to_string(i), block, tick, nullptr);
        }
    }
    const stamp_stats stats = stamp_get_stats();
    EXPECT_LE(stats.bytes, 1024u * 1024u);
    EXPECT_EQ(stats.replayed - replayed_before, (uint64_t)keys);
}

// A stamp is put only where every pixel under its block is what it was made over: one pixel of
// another colour anywhere in the block is found, in blocks of every width the check treats in
// its own way (narrower than four, four to fifteen with or without a remainder, wider).
TEST_F(StampsTest, OnePixelOfAnotherBackgroundIsFoundAnywhereInTheBlock)
{
    auto dot = [](cairo_t *c, const void *) {
        cairo_rectangle(c, 2.0, 1.0, 1.0, 1.0);
        cairo_set_source_rgba(c, 1.0, 1.0, 1.0, 1.0);
        cairo_fill(c);
    };
    for (int width : {1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 21}) {
        g_autoptr(cairo_surface_t) surface = drawtest::new_surface(32, 12);
        g_autoptr(cairo_t) cr = cairo_create(surface);
        const stamp_block block = {2, 1, width, 10};
        const std::string key = "w" + std::to_string(width);
        stamp_draw(cr, key, block, dot, nullptr); // kept, made over a clear block

        unsigned char *data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        auto clear = [&] {
            cairo_surface_flush(surface);
            memset(data, 0, (size_t)stride * 12);
            cairo_surface_mark_dirty(surface);
        };
        stamp_hit hit;
        for (int y = 0; y < block.height; y++) {
            for (int x = 0; x < block.width; x++) {
                clear();
                reinterpret_cast<uint32_t *>(data + (block.y + y) * stride)[block.x + x] =
                    0xFF102030;
                EXPECT_FALSE(stamp_find(cr, key, block, false, &hit))
                    << "width " << width << ", pixel " << x << "," << y;
            }
        }
        clear();
        EXPECT_TRUE(stamp_find(cr, key, block, false, &hit)) << "width " << width;
    }
}
