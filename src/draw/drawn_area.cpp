/*
 * Collects the device-pixel boxes that drawing calls report for one cairo image surface at a time,
 * in file-level state shared by the functions here. drawn_area_begin empties the lists and reads
 * the surface's size; later reports must name that surface, and add_box clips them and files them
 * under the settled flag and name then in force. drawn_area_end stops collecting but keeps the
 * lists, so the references handed out stay readable until the next begin empties them. Nothing is
 * locked, so calls must not overlap between threads.
 */
#include "draw/drawn_area.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace
{

cairo_surface_t *collecting = nullptr;
int surface_width = 0;
int surface_height = 0;
std::vector<int> boxes;
std::vector<int> settled_boxes, unsettled_boxes;
// One entry per four ints of unsettled_boxes, in the same order, so the two must grow together.
std::vector<uint32_t> unsettled_names;
bool settled = false;
uint32_t name = 0;

void add_box(int x0, int y0, int x1, int y1)
{
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, surface_width);
    y1 = std::min(y1, surface_height);
    // A box outside the surface ends up inverted: on a width of 100, x from 120 to 130 becomes 120
    // to 100 and is dropped.
    if (x0 >= x1 || y0 >= y1)
        return;
    boxes.insert(boxes.end(), {x0, y0, x1 - x0, y1 - y0});
    std::vector<int> &kind = settled ? settled_boxes : unsettled_boxes;
    kind.insert(kind.end(), {x0, y0, x1 - x0, y1 - y0});
    if (!settled)
        unsettled_names.push_back(name);
}

// Device pixels holding any part of the user-space rectangle, with one pixel to spare on each
// side for antialiasing and rounding.
void add_user_rect(cairo_t *cr, double x0, double y0, double x1, double y1)
{
    // All four corners are transformed because under a rotation or skew any of them can be the
    // extreme one.
    const double corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    double low_x = INFINITY, low_y = INFINITY, high_x = -INFINITY, high_y = -INFINITY;
    for (const auto &c : corners) {
        double x = c[0], y = c[1];
        cairo_user_to_device(cr, &x, &y);
        low_x = std::min(low_x, x);
        low_y = std::min(low_y, y);
        high_x = std::max(high_x, x);
        high_y = std::max(high_y, y);
    }
    // A box that is not finite or beyond any surface covers the whole surface.
    const double limit = 1e7;
    if (!(low_x > -limit && low_y > -limit && high_x < limit && high_y < limit)) {
        add_box(0, 0, surface_width, surface_height);
        return;
    }
    // For example, 10.2 to 20.5 becomes 9 to 22, the end being exclusive.
    add_box((int)floor(low_x) - 1, (int)floor(low_y) - 1, (int)ceil(high_x) + 1,
            (int)ceil(high_y) + 1);
}

bool collecting_for(cairo_surface_t *surface)
{
    // Without the null test, a null surface would match while nothing is collected.
    return collecting != nullptr && surface == collecting;
}

} // namespace

void drawn_area_begin(cairo_surface_t *target)
{
    boxes.clear();
    settled_boxes.clear();
    unsettled_boxes.clear();
    unsettled_names.clear();
    settled = false;
    name = 0;
    collecting = target;
    surface_width = cairo_image_surface_get_width(target);
    surface_height = cairo_image_surface_get_height(target);
}

const std::vector<int> &drawn_area_end(void)
{
    collecting = nullptr;
    settled = false;
    name = 0;
    return boxes;
}

const std::vector<int> &drawn_area_settled(void)
{
    return settled_boxes;
}

const std::vector<int> &drawn_area_unsettled(void)
{
    return unsettled_boxes;
}

void drawn_area_set_settled(bool value)
{
    settled = value;
}

void drawn_area_set_name(uint32_t value)
{
    name = value;
}

const std::vector<uint32_t> &drawn_area_unsettled_names(void)
{
    return unsettled_names;
}

bool drawn_area_clear_rows(cairo_surface_t *surface, int x0, int y0, int x1, int y1, uint8_t *clear)
{
    // On false, `clear` is left unwritten, so the caller must not read it.
    if (!collecting_for(surface) || y1 <= y0)
        return false;
    memset(clear, 1, (size_t)(y1 - y0));
    for (size_t i = 0; i + 3 < boxes.size(); i += 4) {
        // Ends are exclusive: a box at x 10 of width 5 does not meet a query starting at 15.
        if (!(boxes[i] < x1 && x0 < boxes[i] + boxes[i + 2]))
            continue;
        const int from = std::max(boxes[i + 1], y0);
        const int to = std::min(boxes[i + 1] + boxes[i + 3], y1);
        // Box rows 5 to 10 against a query of 8 to 20 give 8 to 10, zeroing entries 0 and 1.
        if (from < to)
            memset(clear + (from - y0), 0, (size_t)(to - from));
    }
    return true;
}

void drawn_area_mark(cairo_surface_t *surface, int x, int y, int width, int height)
{
    cairo_surface_mark_dirty_rectangle(surface, x, y, width, height);
    drawn_area_wrote(surface, x, y, width, height);
}

void drawn_area_wrote(cairo_surface_t *surface, int x, int y, int width, int height)
{
    if (collecting_for(surface))
        add_box(x, y, x + width, y + height);
}

void drawn_area_path(cairo_t *cr, bool stroke)
{
    if (!collecting_for(cairo_get_target(cr)))
        return;
    double x0, y0, x1, y1;
    // These extents ignore line width and clipping, so the box may exceed what is painted.
    cairo_path_extents(cr, &x0, &y0, &x1, &y1);
    if (stroke) {
        // How far a stroke reaches beyond its path: half the line width, times the miter
        // limit at a mitred corner, times the square root of 2 at a square cap's corner.
        double reach = cairo_get_line_width(cr) * 0.5;
        // A width of 4 with miter limit 10 reaches 20; the maximum keeps square caps covered when
        // the limit is below the square root of 2.
        reach *= cairo_get_line_join(cr) == CAIRO_LINE_JOIN_MITER
                     ? std::max(cairo_get_miter_limit(cr), M_SQRT2)
                     : M_SQRT2;
        x0 -= reach;
        y0 -= reach;
        x1 += reach;
        y1 += reach;
    }
    // The reach is in user units, so it is added before the transform scales it.
    add_user_rect(cr, x0, y0, x1, y1);
}

void drawn_area_rect(cairo_t *cr, double x, double y, double width, double height)
{
    if (collecting_for(cairo_get_target(cr)))
        add_user_rect(cr, x, y, x + width, y + height);
}
