#include "stamps.h"

#include <string.h>
#include <wchar.h>

#include <unordered_map>

namespace
{

// A stamp is one array: the background as runs of rows of one colour [count of runs, then per
// run: rows, colour], then the result as runs of identical rows [count of runs, then per run:
// rows, width pixels].
using stamp = std::vector<uint32_t>;

struct stamp_set {
    int width = 0;
    int height = 0;
    std::vector<stamp> stamps; // one per background met
};

// Backgrounds one drawing meets in practice: clear, or the field-of-view band with or without
// its top edge in the block. More than that are not kept.
const size_t MAX_BACKGROUNDS = 4;
const size_t DEFAULT_BUDGET = 1024 * 1024;
// Bookkeeping per stamp and per key besides the pixels, roughly, for the budget.
const size_t STAMP_OVERHEAD = 48;
const size_t SET_OVERHEAD = 96;

std::unordered_map<std::string, stamp_set> sets;
size_t budget = DEFAULT_BUDGET;
bool enabled = true;
stamp_stats stats;

struct pixels {
    unsigned char *data;
    int stride;

    uint32_t *row(int x, int y) const
    {
        return reinterpret_cast<uint32_t *>(data + (size_t)y * (size_t)stride) + x;
    }
};

pixels pixels_of(cairo_t *cr)
{
    cairo_surface_t *target = cairo_get_target(cr);
    cairo_surface_flush(target);
    return {cairo_image_surface_get_data(target), cairo_image_surface_get_stride(target)};
}

// Rows run from a few pixels (a tick) to most of the strip (the band between its edges);
// the C library's vector routines do the wide ones.
bool uniform(const uint32_t *row, int width, uint32_t value)
{
    if (row[0] != value)
        return false;
    if (width < 16) {
        uint32_t differ = 0;
        for (int x = 1; x < width; x++)
            differ |= row[x] ^ value;
        return differ == 0;
    }
    // Every pixel equals its right neighbour.
    return memcmp(row, row + 1, (size_t)(width - 1) * sizeof *row) == 0;
}

void fill(uint32_t *row, int width, uint32_t value)
{
    static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wide characters are 32 bits here");
    wmemset(reinterpret_cast<wchar_t *>(row), (wchar_t)value, (size_t)width);
}

// Appends the block's background; false when a row holds more than one colour.
bool put_background(const pixels &p, const stamp_block &b, stamp &out)
{
    size_t runs_at = out.size();
    out.push_back(0);
    for (int y = 0; y < b.height; y++) {
        const uint32_t *row = p.row(b.x, b.y + y);
        if (!uniform(row, b.width, row[0]))
            return false;
        if (out[runs_at] != 0 && out.back() == row[0]) {
            out[out.size() - 2]++;
            continue;
        }
        out[runs_at]++;
        out.push_back(1);
        out.push_back(row[0]);
    }
    return true;
}

// Appends the block's rows, `width` pixels of each; false when `width` is 1 for a stretched
// stamp and a row is not one colour.
bool put_result(const pixels &p, const stamp_block &b, bool stretch, stamp &out)
{
    const int width = stretch ? 1 : b.width;
    size_t runs_at = out.size();
    out.push_back(0);
    size_t last = 0;
    for (int y = 0; y < b.height; y++) {
        const uint32_t *row = p.row(b.x, b.y + y);
        if (stretch && !uniform(row, b.width, row[0]))
            return false;
        if (out[runs_at] != 0 && memcmp(&out[last], row, (size_t)width * 4) == 0) {
            out[last - 1]++;
            continue;
        }
        out[runs_at]++;
        out.push_back(1);
        last = out.size();
        out.insert(out.end(), row, row + width);
    }
    return true;
}

// Where the stamp's result starts when `p` holds its background in the block, else 0.
size_t background_matches(const stamp &s, const pixels &p, const stamp_block &b)
{
    size_t i = 0;
    uint32_t runs = s[i++];
    int y = b.y;
    for (uint32_t r = 0; r < runs; r++) {
        uint32_t rows = s[i++];
        uint32_t colour = s[i++];
        for (uint32_t k = 0; k < rows; k++, y++) {
            if (!uniform(p.row(b.x, y), b.width, colour))
                return 0;
        }
    }
    return i;
}

size_t cost(const stamp &s)
{
    return s.size() * sizeof(uint32_t) + STAMP_OVERHEAD;
}

} // namespace

bool stamp_usable(cairo_t *cr, const stamp_block &block)
{
    cairo_surface_t *target = cairo_get_target(cr);
    return enabled && budget != 0 && cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE &&
           cairo_surface_status(target) == CAIRO_STATUS_SUCCESS &&
           cairo_image_surface_get_format(target) == CAIRO_FORMAT_ARGB32 && block.x >= 0 &&
           block.y >= 0 && block.width > 0 && block.height > 0 &&
           block.x + block.width <= cairo_image_surface_get_width(target) &&
           block.y + block.height <= cairo_image_surface_get_height(target);
}

bool stamp_find(cairo_t *cr, const std::string &key, const stamp_block &block, bool stretch,
                stamp_hit *hit)
{
    auto found = sets.find(key);
    if (found == sets.end() || found->second.width != (stretch ? 1 : block.width) ||
        found->second.height != block.height)
        return false;
    const pixels p = pixels_of(cr);
    for (const stamp &s : found->second.stamps) {
        size_t result = background_matches(s, p, block);
        if (result != 0) {
            *hit = {&s, result};
            return true;
        }
    }
    return false;
}

void stamp_put(cairo_t *cr, const stamp_block &block, bool stretch, const stamp_hit &hit)
{
    const pixels p = pixels_of(cr);
    const stamp &s = *hit.stamp;
    size_t i = hit.result;
    uint32_t runs = s[i++];
    int y = block.y;
    for (uint32_t r = 0; r < runs; r++) {
        uint32_t rows = s[i++];
        const uint32_t *from = &s[i];
        i += stretch ? 1 : (size_t)block.width;
        for (uint32_t k = 0; k < rows; k++, y++) {
            uint32_t *to = p.row(block.x, y);
            if (stretch)
                fill(to, block.width, from[0]);
            else
                memcpy(to, from, (size_t)block.width * sizeof *to);
        }
    }
    cairo_surface_mark_dirty_rectangle(cairo_get_target(cr), block.x, block.y, block.width,
                                       block.height);
    stats.replayed++;
}

stamp_pending stamp_begin(cairo_t *cr, const stamp_block &block)
{
    stamp_pending pending;
    pending.keep = put_background(pixels_of(cr), block, pending.stamp);
    return pending;
}

void stamp_keep(cairo_t *cr, const std::string &key, const stamp_block &block, bool stretch,
                stamp_pending &&pending)
{
    if (!pending.keep)
        return;
    stamp s = std::move(pending.stamp);
    if (!put_result(pixels_of(cr), block, stretch, s))
        return;
    s.shrink_to_fit();
    const int width = stretch ? 1 : block.width;

    auto found = sets.find(key);
    if (found != sets.end() &&
        (found->second.width != width || found->second.height != block.height)) {
        for (const stamp &old : found->second.stamps)
            stats.bytes -= cost(old);
        stats.bytes -= key.size() + SET_OVERHEAD;
        sets.erase(found);
        found = sets.end();
    }
    if (found != sets.end() && found->second.stamps.size() >= MAX_BACKGROUNDS)
        return;
    size_t more = cost(s) + (found == sets.end() ? key.size() + SET_OVERHEAD : 0);
    if (stats.bytes + more > budget) {
        stamp_clear();
        found = sets.end();
        more = cost(s) + key.size() + SET_OVERHEAD;
        if (more > budget)
            return;
    }
    if (found == sets.end())
        found = sets.emplace(key, stamp_set{width, block.height, {}}).first;
    found->second.stamps.push_back(std::move(s));
    stats.bytes += more;
    stats.kept++;
}

void stamp_draw(cairo_t *cr, const std::string &key, const stamp_block &block,
                void (*draw)(cairo_t *cr, const void *data), const void *data)
{
    if (!stamp_usable(cr, block)) {
        draw(cr, data);
        return;
    }
    stamp_hit hit;
    if (stamp_find(cr, key, block, false, &hit)) {
        stamp_put(cr, block, false, hit);
        return;
    }
    stamp_pending pending = stamp_begin(cr, block);
    stats.drawn++;
    draw(cr, data);
    stamp_keep(cr, key, block, false, std::move(pending));
}

void stamp_clear(void)
{
    sets.clear();
    stats.bytes = 0;
}

void stamp_set_budget(size_t bytes)
{
    budget = bytes;
    if (stats.bytes > budget)
        stamp_clear();
}

void stamp_set_enabled(bool on)
{
    enabled = on;
}

stamp_stats stamp_get_stats(void)
{
    return stats;
}
