// The grid: step q of a tape is the heading q / (per_degree * TAPE_PHASES), taken within
// (-180, 180]. An element standing at u degrees (its bearing, a turn less or more) is drawn
// once per phase p at the heading of step TAPE_PHASES * round(u * per_degree) + p, near the
// strip's middle; on a strip at any step q of the same phase it stands the same, moved by a
// whole (q - p) / TAPE_PHASES pixels (against the pan; with it, mirrored). A piece's `x` is
// its column on the strip at step p.
#include "render/tape.h"

#include "draw/drawn_area.h"
#include "render/runs.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace
{

// The turns an element may stand at on a tape: a turn less, as it is, a turn more.
constexpr int TURNS = 3;
// Element copies drawn per build step: a few milliseconds on a camera.
constexpr size_t STEP_COPIES = 6;
// Bytes of pixels a tape keeps at most: the ticks come first, then the letters and names;
// what would go beyond is left to the drawing. Four presets' names on a 1920-pixel strip
// take about a third of it.
constexpr size_t TAPE_BUDGET = 1u << 20;
// Pixels kept between two elements of a layer for both to be put from the tape: closer, they
// may overlap at some phase, and the later one must then be painted over the earlier.
constexpr int APART = 2;

int bytes_per_pixel(cairo_format_t format)
{
    return format == CAIRO_FORMAT_ARGB32 ? 4 : 1;
}

size_t slot_of(int index, int turn, int phase, int form)
{
    return (((size_t)index * TURNS + (size_t)(turn + 1)) * TAPE_PHASES + (size_t)phase) *
               TAPE_FORMS +
           (size_t)form;
}

// An element copy still to draw, and the box it had at phase 0 (for the overlap test).
struct tape_todo {
    int layer, index, turn;
    int x0, y0, x1, y1;
};

// Per tape being drawn; what the finished tape does not need.
struct building {
    const render_tape *tape;
    std::vector<compass_element> elements[COMPASS_LAYERS];
    std::vector<tape_todo> todo;
};
std::vector<building> builds;

building *build_of(const render_tape *tape)
{
    for (building &b : builds)
        if (b.tape == tape)
            return &b;
    return nullptr;
}

void forget_build(const render_tape *tape)
{
    builds.erase(std::remove_if(builds.begin(), builds.end(),
                                [tape](const building &b) { return b.tape == tape; }),
                 builds.end());
}

// The surface elements are drawn on, one strip's size, cleared where the last one drew.
cairo_surface_t *scratch = nullptr;

bool make_scratch(cairo_format_t format, int width, int height)
{
    if (scratch != nullptr && cairo_image_surface_get_format(scratch) == format &&
        cairo_image_surface_get_width(scratch) == width &&
        cairo_image_surface_get_height(scratch) == height)
        return true;
    if (scratch != nullptr)
        cairo_surface_destroy(scratch);
    scratch = cairo_image_surface_create(format, width, height);
    return cairo_surface_status(scratch) == CAIRO_STATUS_SUCCESS;
}

void drop_scratch()
{
    if (scratch != nullptr && builds.empty()) {
        cairo_surface_destroy(scratch);
        scratch = nullptr;
    }
}

// As the render glue sets up a picture's surface.
void prepare(cairo_t *cr, cairo_format_t format)
{
    cairo_set_antialias(cr, format == CAIRO_FORMAT_ARGB32 ? CAIRO_ANTIALIAS_DEFAULT
                                                          : CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

inline bool same_pixel(const unsigned char *a, const unsigned char *b, int bpp)
{
    return bpp == 4 ? memcmp(a, b, 4) == 0 : *a == *b;
}

// Keeps what the scratch surface holds in the box, apart from the background (nothing, or
// for `banded` the band's fill just left of the box), as a piece. Returns its index.
int32_t keep_piece(render_tape *tape, int x0, int y0, int x1, int y1, bool banded, int column)
{
    const unsigned char *data = cairo_image_surface_get_data(scratch);
    const int stride = cairo_image_surface_get_stride(scratch);
    const int bpp = bytes_per_pixel(tape->format);
    static const unsigned char nothing[4] = {0, 0, 0, 0};
    struct row {
        int first, end;
    };
    std::vector<row> rows((size_t)(y1 - y0));
    int left = x1, right = x0, top = y1, bottom = y0;
    for (int y = y0; y < y1; y++) {
        const unsigned char *line = data + (size_t)y * stride;
        const unsigned char *background = banded ? line + (size_t)(x0 - 1) * bpp : nothing;
        int first = x0;
        while (first < x1 && same_pixel(line + (size_t)first * bpp, background, bpp))
            first++;
        int end = x1;
        while (end > first && same_pixel(line + (size_t)(end - 1) * bpp, background, bpp))
            end--;
        rows[(size_t)(y - y0)] = {first, end};
        if (first < end) {
            left = std::min(left, first);
            right = std::max(right, end);
            top = std::min(top, y);
            bottom = y + 1;
        }
    }
    tape_piece piece = {0, 0, 0, 0, (uint32_t)tape->blocks.size(), 0};
    if (top < bottom) {
        piece.x = column + left - x0;
        piece.y = (int16_t)top;
        piece.width = (int16_t)(right - left);
        piece.height = (int16_t)(bottom - top);
    }
    // Every row of the box whole, so that rows that differ lie one after another in `pixels`
    // and go out as one block, and a row that repeats is kept once for all of its rows.
    const size_t bytes = (size_t)(right - left) * bpp;
    const unsigned char *before = nullptr;
    for (int y = top; y < bottom; y++) {
        const unsigned char *line = data + (size_t)y * stride + (size_t)left * bpp;
        const bool repeats = before != nullptr && memcmp(before, line, bytes) == 0;
        before = line;
        tape_block *last = piece.block_count > 0 ? &tape->blocks.back() : nullptr;
        if (repeats && last->repeat) {
            last->rows++;
        } else if (repeats) {
            // The last row of the block goes on as the kept row of a block of repeats.
            const uint32_t offset = last->offset + (uint32_t)((last->rows - 1) * piece.width);
            if (--last->rows == 0)
                tape->blocks.pop_back(), piece.block_count--;
            tape->blocks.push_back({offset, 2, true});
            piece.block_count++;
        } else {
            const uint32_t offset = (uint32_t)(tape->pixels.size() / bpp);
            tape->pixels.insert(tape->pixels.end(), line, line + bytes);
            if (last != nullptr && !last->repeat) {
                last->rows++;
            } else {
                tape->blocks.push_back({offset, 1, false});
                piece.block_count++;
            }
        }
    }
    tape->pieces.push_back(piece);
    return (int32_t)tape->pieces.size() - 1;
}

// Draws one element copy at every phase, in each form; its slots stay -1 where it cannot be
// kept whole.
void draw_copy(render_tape *tape, compass_config *record, building &b, tape_todo &todo)
{
    const compass_element &e = b.elements[todo.layer][(size_t)todo.index];
    const double u = e.degrees + 360.0 * todo.turn;
    const int forms = todo.layer == COMPASS_LAYER_TICKS ? TAPE_FORMS : 1;
    const int sign = tape->mirrored ? -1 : 1;
    const stream_orientation orientation = {0, tape->mirrored};
    int32_t found[TAPE_PHASES][TAPE_FORMS];
    strip_view view;
    compass_view_init(record, &orientation, &view);
    const int64_t whole = llround(u * tape->per_degree);
    for (int phase = 0; phase < TAPE_PHASES; phase++) {
        const int64_t step = whole * TAPE_PHASES + phase;
        const double heading = render_tape_heading(tape, step);
        view.heading = heading < 0.0 ? heading + 360.0 : heading;
        const double x = deg_to_unit(&view, e.degrees);
        if (isnan(x))
            return;
        for (int form = 0; form < forms; form++) {
            cairo_t *cr = cairo_create(scratch);
            prepare(cr, tape->format);
            compass_begin(record, cr);
            drawn_area_begin(scratch);
            // Wide enough that no column of the element sees the fill's ends.
            if (form == TAPE_BANDED)
                compass_fill_band(cr, x - 1.0, x + 1.0);
            const size_t before = drawn_area_unsettled().size();
            compass_draw_element(cr, record, &e, x);
            const std::vector<int> all = drawn_area_end();
            cairo_destroy(cr);
            cairo_surface_flush(scratch);
            int x0 = tape->width, y0 = tape->height, x1 = 0, y1 = 0;
            for (size_t i = before; i + 3 < all.size(); i += 4) {
                x0 = std::min(x0, all[i]);
                y0 = std::min(y0, all[i + 1]);
                x1 = std::max(x1, all[i] + all[i + 2]);
                y1 = std::max(y1, all[i + 1] + all[i + 3]);
            }
            bool whole_box = true;
            int32_t piece = -1;
            if (x0 < x1) {
                // Reaching an edge of the scratch, it may have been cut off there.
                whole_box = x0 > 0 && x1 < tape->width;
                if (whole_box) {
                    const int column = x0 + sign * (int)whole;
                    piece = keep_piece(tape, x0, y0, x1, y1, form == TAPE_BANDED, column);
                }
            } else {
                piece = keep_piece(tape, 0, 0, 0, 0, false, 0);
            }
            // Clear what was drawn for the next one.
            unsigned char *data = cairo_image_surface_get_data(scratch);
            const int stride = cairo_image_surface_get_stride(scratch);
            const int bpp = bytes_per_pixel(tape->format);
            for (size_t i = 0; i + 3 < all.size(); i += 4)
                for (int y = all[i + 1]; y < all[i + 1] + all[i + 3]; y++)
                    memset(data + (size_t)y * stride + (size_t)all[i] * bpp, 0,
                           (size_t)all[i + 2] * bpp);
            cairo_surface_mark_dirty(scratch);
            if (!whole_box)
                return;
            found[phase][form] = piece;
            if (phase == 0 && form == TAPE_PLAIN) {
                const tape_piece &p = tape->pieces[(size_t)piece];
                todo.x0 = p.x;
                todo.y0 = p.y;
                todo.x1 = p.x + p.width;
                todo.y1 = p.y + p.height;
            }
        }
    }
    std::vector<int32_t> &slots = tape->slots[todo.layer];
    for (int phase = 0; phase < TAPE_PHASES; phase++)
        for (int form = 0; form < forms; form++)
            slots[slot_of(todo.index, todo.turn, phase, form)] = found[phase][form];
}

// Elements of a layer standing too close to another are left to the drawing, in every form.
void drop_neighbours(render_tape *tape, const building &b)
{
    for (size_t i = 0; i < b.todo.size(); i++) {
        for (size_t j = i + 1; j < b.todo.size(); j++) {
            const tape_todo &p = b.todo[i], &q = b.todo[j];
            if (p.layer != q.layer || p.x0 >= p.x1 || q.x0 >= q.x1)
                continue;
            if (p.x0 < q.x1 + APART && q.x0 < p.x1 + APART && p.y0 < q.y1 + APART &&
                q.y0 < p.y1 + APART) {
                for (const tape_todo *t : {&p, &q})
                    for (int phase = 0; phase < TAPE_PHASES; phase++)
                        for (int form = 0; form < TAPE_FORMS; form++)
                            tape->slots[t->layer][slot_of(t->index, t->turn, phase, form)] = -1;
            }
        }
    }
}

// An element given as patches: its piece, where it stands, and how much of the drawing's
// report came before it (what comes after must not meet it).
struct candidate {
    const tape_piece *piece;
    int column;
    int layer, index, turn;
    int x0, y0, x1, y1; // its box with a pixel to spare
    size_t unsettled_after, settled_after;
};

// An element to paint in the next pass, not to give as patches.
struct element_key {
    int layer, index, turn;
    bool operator==(const element_key &o) const
    {
        return layer == o.layer && index == o.index && turn == o.turn;
    }
};

// What one strip drawn from a tape needs while the drawing goes on.
struct painting {
    const render_tape *tape;
    int phase;
    int sign;
    int shift;               // columns from a piece's place at its phase's step to this strip's
    double heading;          // within (-180, 180]
    double units_per_degree; // strip units
    unsigned char *pixels;
    int stride;
    int layer;
    // Patches wanted: the elements given as patches, and those to paint instead.
    bool patching;
    std::vector<candidate> candidates;
    const std::vector<element_key> *forced;
    // Where the last strip's other parts stood, and how far they may have moved since.
    const tape_live *hints;
    int margin;
    // The report's boxes written by painting elements: [from, to) of the unsettled ones.
    std::vector<std::pair<size_t, size_t>> painted;
    size_t layer_begin[COMPASS_LAYERS];
};

bool meets(const int *box, int x0, int y0, int x1, int y1)
{
    return box[0] < x1 && x0 < box[0] + box[2] && box[1] < y1 && y0 < box[1] + box[3];
}

bool inside(const int *box, int x0, int y0, int x1, int y1)
{
    return box[0] <= x0 && x1 <= box[0] + box[2] && box[1] <= y0 && y1 <= box[1] + box[3];
}

bool paint_element(void *data, cairo_t *cr, int layer, int index, double x)
{
    painting &w = *static_cast<painting *>(data);
    const render_tape &tape = *w.tape;
    if (layer != w.layer) {
        w.layer = layer;
        w.layer_begin[layer] = drawn_area_unsettled().size();
    }
    if ((size_t)index >= tape.degrees[layer].size())
        return false;
    // Which turn of the element the strip shows.
    const double delta = w.sign * (x - CENTER) / w.units_per_degree;
    const double turns = (w.heading + delta - tape.degrees[layer][(size_t)index]) / 360.0;
    const double turn = nearbyint(turns);
    if (turn < -1.0 || turn > 1.0 || fabs(turns - turn) > 0.25)
        return false;
    const std::vector<int32_t> &slots = tape.slots[layer];
    const int32_t plain = slots[slot_of(index, (int)turn, w.phase, TAPE_PLAIN)];
    if (plain < 0)
        return false;
    const int shift = w.shift;
    const tape_piece *piece = &tape.pieces[(size_t)plain];
    if (piece->height == 0)
        return true;
    // With a pixel to spare around its ink (none beyond the strip's edges), the element must
    // stand over nothing drawn yet, or wholly over the band's middle: its rows are copied whole
    // across its box. Drawn yet includes this layer's elements before it, those the tape lacks
    // among them.
    const int x0 = std::max(piece->x + shift - 1, 0), y0 = std::max(piece->y - 1, 0);
    const int x1 = std::min(piece->x + shift + piece->width + 1, tape.width);
    const int y1 = std::min(piece->y + piece->height + 1, tape.height);
    const std::vector<int> &unsettled = drawn_area_unsettled();
    for (size_t i = 0; i + 3 < unsettled.size(); i += 4)
        if (meets(&unsettled[i], x0, y0, x1, y1))
            return false;
    const std::vector<int> &settled = drawn_area_settled();
    bool over_band = false;
    for (size_t i = 0; i < settled.size(); i += 4) {
        if (!meets(&settled[i], x0, y0, x1, y1))
            continue;
        if (!inside(&settled[i], x0, y0, x1, y1) || layer != COMPASS_LAYER_TICKS)
            return false;
        over_band = true;
    }
    if (over_band) {
        const int32_t banded = slots[slot_of(index, (int)turn, w.phase, TAPE_BANDED)];
        if (banded < 0)
            return false;
        piece = &tape.pieces[(size_t)banded];
        if (piece->height == 0)
            return true;
    }
    const int column = piece->x + shift;
    if (w.patching) {
        const element_key key = {layer, index, (int)turn};
        bool patch = std::find(w.forced->begin(), w.forced->end(), key) == w.forced->end();
        // Kept away from where the last strip's other parts stood, moved as far as they can.
        if (patch && w.hints != nullptr) {
            const std::vector<int> &hints = w.hints->boxes[layer];
            const int m = w.margin;
            for (size_t i = 0; patch && i + 3 < hints.size(); i += 4)
                patch = !meets(&hints[i], x0 - m, y0 - m, x1 + m, y1 + m);
        }
        if (patch) {
            w.candidates.push_back({piece, column, layer, index, (int)turn, x0, y0, x1, y1,
                                    unsettled.size(), settled.size()});
            return true;
        }
    }
    if (w.pixels == nullptr) {
        cairo_surface_t *surface = cairo_get_target(cr);
        cairo_surface_flush(surface);
        w.pixels = cairo_image_surface_get_data(surface);
        w.stride = cairo_image_surface_get_stride(surface);
    }
    const int bpp = bytes_per_pixel(tape.format);
    const int left = std::max(column, 0), right = std::min(column + piece->width, tape.width);
    int y = piece->y;
    for (uint32_t b = 0; b < piece->block_count && left < right; b++) {
        const tape_block &block = tape.blocks[piece->blocks + b];
        const unsigned char *from =
            &tape.pixels[((size_t)block.offset + (size_t)(left - column)) * bpp];
        const size_t step = block.repeat ? 0 : (size_t)piece->width * bpp;
        for (int r = 0; r < block.rows; r++, y++, from += step)
            memcpy(w.pixels + (size_t)y * w.stride + (size_t)left * bpp, from,
                   (size_t)(right - left) * bpp);
    }
    if (left < right) {
        const size_t from = unsettled.size();
        drawn_area_wrote(cairo_get_target(cr), left, piece->y, right - left, piece->height);
        w.painted.push_back({from, drawn_area_unsettled().size()});
    }
    return true;
}

// The elements given as patches that a part drawn after them meets: to be painted under it.
bool find_spoiled(const painting &w, std::vector<element_key> *forced)
{
    const std::vector<int> &unsettled = drawn_area_unsettled();
    const std::vector<int> &settled = drawn_area_settled();
    bool any = false;
    for (const candidate &c : w.candidates) {
        bool spoiled = false;
        for (size_t i = c.unsettled_after; !spoiled && i + 3 < unsettled.size(); i += 4)
            spoiled = meets(&unsettled[i], c.x0, c.y0, c.x1, c.y1);
        for (size_t i = c.settled_after; !spoiled && i + 3 < settled.size(); i += 4)
            spoiled = meets(&settled[i], c.x0, c.y0, c.x1, c.y1);
        if (spoiled) {
            forced->push_back({c.layer, c.index, c.turn});
            any = true;
        }
    }
    return any;
}

// The candidates' blocks of rows as patches.
void list_patches(const painting &w, std::vector<qvoverlay_patch> *patches)
{
    const render_tape &tape = *w.tape;
    for (const candidate &c : w.candidates) {
        const tape_piece &piece = *c.piece;
        const int first = std::max(c.column, 0);
        const int end = std::min(c.column + piece.width, tape.width);
        if (first >= end)
            continue;
        const size_t skip = (size_t)(first - c.column);
        int y = piece.y;
        for (uint32_t b = 0; b < piece.block_count; b++) {
            const tape_block &block = tape.blocks[piece.blocks + b];
            patches->push_back({&tape.pixels[4 * ((size_t)block.offset + skip)],
                                block.repeat ? 0 : 4 * piece.width, y, block.rows, 4 * first,
                                4 * end});
            y += block.rows;
        }
    }
}

// What the strip drew other than the elements, for the next strip's patches to keep away from.
void keep_live(const painting &w, int64_t step, tape_live *live)
{
    const std::vector<int> &unsettled = drawn_area_unsettled();
    live->valid = true;
    live->step = step;
    for (int layer = 0; layer < COMPASS_LAYERS; layer++) {
        std::vector<int> &boxes = live->boxes[layer];
        boxes.clear();
        size_t next_painted = 0;
        for (size_t i = w.layer_begin[layer]; i + 3 < unsettled.size(); i += 4) {
            while (next_painted < w.painted.size() && w.painted[next_painted].second <= i)
                next_painted++;
            if (next_painted < w.painted.size() && w.painted[next_painted].first <= i)
                continue;
            boxes.insert(boxes.end(), &unsettled[i], &unsettled[i] + 4);
        }
    }
}

// Zeroes what the drawing reported so far, for the strip to be drawn again.
void clear_reported(cairo_surface_t *surface)
{
    const std::vector<int> boxes = drawn_area_end();
    cairo_surface_flush(surface);
    unsigned char *data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const int bpp = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32 ? 4 : 1;
    for (size_t i = 0; i + 3 < boxes.size(); i += 4)
        for (int y = boxes[i + 1]; y < boxes[i + 1] + boxes[i + 3]; y++)
            memset(data + (size_t)y * stride + (size_t)boxes[i] * bpp, 0,
                   (size_t)boxes[i + 2] * bpp);
    cairo_surface_mark_dirty(surface);
    drawn_area_begin(surface);
}

// A strip put from the finished tape at a heading of each phase, against the drawing at that
// heading: the same bytes, or the tape is not used.
bool matches_drawing(const render_tape *tape, compass_config *record)
{
    cairo_surface_t *direct = cairo_image_surface_create(tape->format, tape->width, tape->height);
    bool same = cairo_surface_status(direct) == CAIRO_STATUS_SUCCESS;
    const double pan = record->pan;
    const double north = record->north_valid ? record->north : 0.0;
    const size_t bytes = (size_t)cairo_image_surface_get_stride(scratch) * tape->height;
    const stream_orientation orientation = {0, tape->mirrored};
    std::vector<qvoverlay_patch> patches;
    for (int phase = 0; phase < TAPE_PHASES && same; phase++) {
        const int64_t step =
            TAPE_PHASES * llround((37.0 - 71.0 * phase) * tape->per_degree) + phase;
        record->pan = render_tape_heading(tape, step) + north;
        for (cairo_surface_t *surface : {scratch, direct}) {
            cairo_surface_flush(surface);
            memset(cairo_image_surface_get_data(surface), 0, bytes);
            cairo_surface_mark_dirty(surface);
            cairo_t *cr = cairo_create(surface);
            prepare(cr, tape->format);
            drawn_area_begin(surface);
            if (surface == scratch) {
                // As the strip goes out: with its patches over it where the format has them.
                render_tape_draw(tape, record, cr, &patches, nullptr);
                cairo_surface_flush(surface);
                render_apply_patches(cairo_image_surface_get_data(surface),
                                     cairo_image_surface_get_stride(surface), patches);
                cairo_surface_mark_dirty(surface);
            } else {
                compass_draw(record, &orientation, cr);
            }
            drawn_area_end();
            cairo_destroy(cr);
            cairo_surface_flush(surface);
        }
        same = memcmp(cairo_image_surface_get_data(scratch), cairo_image_surface_get_data(direct),
                      bytes) == 0;
    }
    record->pan = pan;
    cairo_surface_destroy(direct);
    // The scratch surface was drawn on whole: clear for the next tape.
    memset(cairo_image_surface_get_data(scratch), 0, bytes);
    cairo_surface_mark_dirty(scratch);
    return same;
}

} // namespace

bool render_tape_start(render_tape *tape, compass_config *record, cairo_format_t format, int width,
                       int height, bool mirrored)
{
    forget_build(tape);
    *tape = render_tape();
    if (record->projection == 1 || !(record->span > 0.0 && record->span < 360.0) ||
        format == CAIRO_FORMAT_A1 || width <= 0 || height <= 0)
        return false;
    tape->format = format;
    tape->width = width;
    tape->height = height;
    tape->mirrored = mirrored;
    tape->per_degree = width / record->span;
    builds.emplace_back();
    building &b = builds.back();
    b.tape = tape;
    const stream_orientation orientation = {0, mirrored};
    strip_view view;
    compass_view_init(record, &orientation, &view);
    const double reach = 180.0 + record->span * 0.5 + 1.0;
    for (int layer = 0; layer < COMPASS_LAYERS; layer++) {
        compass_fixed_elements(record, &view, layer, &b.elements[layer]);
        const std::vector<compass_element> &elements = b.elements[layer];
        tape->slots[layer].assign(elements.size() * TURNS * TAPE_PHASES * TAPE_FORMS, -1);
        for (const compass_element &e : elements)
            tape->degrees[layer].push_back(e.degrees);
        for (size_t i = 0; i < elements.size(); i++)
            for (int turn = -1; turn <= 1; turn++)
                if (fabs(elements[i].degrees + 360.0 * turn) <= reach)
                    b.todo.push_back({layer, (int)i, turn, 0, 0, 0, 0});
    }
    tape->total = b.todo.size();
    return true;
}

bool render_tape_build_step(render_tape *tape, compass_config *record, bool *failed)
{
    *failed = false;
    if (tape->ready)
        return true;
    building *b = build_of(tape);
    if (b == nullptr || !make_scratch(tape->format, tape->width, tape->height)) {
        *failed = true;
        forget_build(tape);
        drop_scratch();
        return false;
    }
    // The names' texts live in the record: the elements are listed again from the one given.
    const stream_orientation orientation = {0, tape->mirrored};
    strip_view view;
    compass_view_init(record, &orientation, &view);
    for (int layer = 0; layer < COMPASS_LAYERS; layer++) {
        const size_t count = b->elements[layer].size();
        compass_fixed_elements(record, &view, layer, &b->elements[layer]);
        if (b->elements[layer].size() != count) {
            *failed = true;
            forget_build(tape);
            drop_scratch();
            return false;
        }
    }
    for (size_t n = 0; n < STEP_COPIES && tape->next < tape->total; n++, tape->next++)
        if (tape->pixels.size() < TAPE_BUDGET)
            draw_copy(tape, record, *b, b->todo[tape->next]);
    if (tape->next < tape->total)
        return false;
    drop_neighbours(tape, *b);
    tape->ready = true;
    if (!matches_drawing(tape, record)) {
        tape->ready = false;
        tape->mismatch = true;
        *failed = true;
        forget_build(tape);
        drop_scratch();
        return false;
    }
    tape->pieces.shrink_to_fit();
    tape->blocks.shrink_to_fit();
    tape->pixels.shrink_to_fit();
    forget_build(tape);
    drop_scratch();
    tape->ready = true;
    return true;
}

void render_tape_stop(render_tape *tape)
{
    forget_build(tape);
    drop_scratch();
}

int64_t render_tape_step(const render_tape *tape, double heading)
{
    return llround(compass_half_turn(heading) * tape->per_degree * TAPE_PHASES);
}

double render_tape_heading(const render_tape *tape, int64_t step)
{
    return (double)step / (tape->per_degree * TAPE_PHASES);
}

int render_tape_draw(const render_tape *tape, compass_config *record, cairo_t *cr,
                     std::vector<qvoverlay_patch> *patches, tape_live *live)
{
    const stream_orientation orientation = {0, tape->mirrored};
    strip_view view;
    compass_view_init(record, &orientation, &view);
    const int64_t step = render_tape_step(tape, view.heading);
    static painting w;
    w.tape = tape;
    w.phase = (int)(((step % TAPE_PHASES) + TAPE_PHASES) % TAPE_PHASES);
    w.sign = tape->mirrored ? -1 : 1;
    w.shift = w.sign * (int)((w.phase - step) / TAPE_PHASES);
    w.heading = render_tape_heading(tape, step);
    w.units_per_degree = STRIP_UNITS / record->span;
    w.patching = patches != nullptr && tape->format == CAIRO_FORMAT_ARGB32;
    static std::vector<element_key> forced;
    forced.clear();
    w.forced = &forced;
    w.hints = nullptr;
    w.margin = 0;
    if (w.patching && live != nullptr && live->valid) {
        const int64_t moved = step > live->step ? step - live->step : live->step - step;
        // Beyond a few columns, hints would keep most elements on the surface anyway.
        if (moved / TAPE_PHASES < tape->width / 8) {
            w.hints = live;
            w.margin = (int)(moved / TAPE_PHASES) + 2;
        }
    }
    const compass_layer_painter painter = {paint_element, &w};
    cairo_surface_t *target = cairo_get_target(cr);
    // The whole strip at the step's heading, in place: the record is a snapshot's, 21 kB.
    const double pan = record->pan;
    record->pan = w.heading + view.north;
    int passes = 0;
    for (;;) {
        passes++;
        w.pixels = nullptr;
        w.stride = 0;
        w.layer = -1;
        w.candidates.clear();
        w.painted.clear();
        for (size_t &begin : w.layer_begin)
            begin = 0;
        cairo_save(cr);
        compass_draw_around(record, &orientation, cr, &painter);
        cairo_restore(cr);
        // An element under a later part is painted under it in another pass; each pass
        // paints more of them, and the third paints all.
        if (!w.patching || !find_spoiled(w, &forced))
            break;
        clear_reported(target);
        if (passes == 2)
            w.patching = false;
    }
    record->pan = pan;
    if (patches != nullptr) {
        patches->clear();
        list_patches(w, patches);
    }
    if (live != nullptr) {
        if (w.patching)
            keep_live(w, step, live);
        else
            live->valid = false;
    }
    // Once for every piece put: the strip's surface is never a source while it is drawn.
    cairo_surface_mark_dirty(target);
    return passes;
}

size_t render_tape_bytes(const render_tape *tape)
{
    size_t bytes = sizeof *tape + tape->pieces.capacity() * sizeof(tape_piece) +
                   tape->blocks.capacity() * sizeof(tape_block) + tape->pixels.capacity();
    for (int layer = 0; layer < COMPASS_LAYERS; layer++)
        bytes += tape->slots[layer].capacity() * sizeof(int32_t) +
                 tape->degrees[layer].capacity() * sizeof(double);
    return bytes;
}
