#include "draw/stamps.h"

#include "draw/drawn_area.h"
#include "draw/vector_unit.h"

#include <glib.h>
#include <string.h>

#include <unordered_map>

namespace
{

// A stamp is one array: the background as runs of rows of one colour [count of runs, then per
// run: rows, colour], then the result as runs of identical rows [count of runs, then per run:
// rows, width pixels].
using stamp = std::vector<uint32_t>;

struct stamp_set {
    uint32_t hash = 0; // of the key
    std::string key;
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

// The sets, in the order they were made, and an index over them by key: open addressing with
// linear probing, at most half full, a power of two long. Every tick of every drawing looks
// its key up; a slot of 8 bytes holds part of the key's hash and where its set is, so the
// index stays small enough to be in the cache, where a node-based map goes from a bucket to
// a node elsewhere.
struct set_slot {
    uint32_t hash;
    uint32_t set; // index in `sets` plus one; 0: a free slot
};
std::vector<stamp_set> sets;
std::vector<set_slot> slots;
const size_t FIRST_INDEX_SIZE = 16;

// A drawing measured over every grey level: per changed pixel of its block, a map of each
// channel's value before to its value after.
struct channel_maps {
    bool usable = false;
    std::vector<uint32_t> at;    // changed pixels: y * block width + x, rising
    std::vector<uint16_t> which; // their maps
    std::vector<uint8_t> maps;   // 1024 bytes per map: alpha, red, green, blue
};
std::unordered_map<std::string, channel_maps> measured;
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

// Four pixels' differences from a colour, gathered in one vector register.
#if DRAW_SSE2
using pixel_differ = __m128i;

inline pixel_differ splat(uint32_t value)
{
    return _mm_set1_epi32((int)value);
}

inline pixel_differ gather(pixel_differ differ, const uint32_t *at, pixel_differ want)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    return _mm_or_si128(differ, _mm_xor_si128(v, want));
}

inline bool none(pixel_differ differ)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
}
#elif DRAW_NEON
using pixel_differ = uint32x4_t;

DRAW_VECTOR_FN inline pixel_differ splat(uint32_t value)
{
    return vdupq_n_u32(value);
}

DRAW_VECTOR_FN inline pixel_differ gather(pixel_differ differ, const uint32_t *at,
                                          pixel_differ want)
{
    return vorrq_u32(differ, veorq_u32(vld1q_u32(at), want));
}

DRAW_VECTOR_FN inline bool none(pixel_differ differ)
{
    uint32x2_t half = vorr_u32(vget_low_u32(differ), vget_high_u32(differ));
    half = vpmax_u32(half, half);
    return vget_lane_u32(half, 0) == 0;
}
#endif

#if DRAW_SSE2 || DRAW_NEON
// A block 4 to 15 pixels wide, four pixels at a time, the differences of all its rows
// gathered before one test.
DRAW_VECTOR_FN bool uniform_rows_vector(const pixels &p, int x, int y, int width, int rows,
                                        uint32_t value)
{
    const pixel_differ want = splat(value);
    pixel_differ differ = splat(0);
    for (int k = 0; k < rows; k++) {
        const uint32_t *row = p.row(x, y + k);
        for (int i = 0; i + 4 < width; i += 4)
            differ = gather(differ, row + i, want);
        // The last four, overlapping the ones before where the width is no multiple of 4.
        differ = gather(differ, row + width - 4, want);
    }
    return none(differ);
}
#endif

// Whether `rows` rows of `width` pixels from (x, y) all hold `value`. Every tick of every
// drawing checks what lies under its block this way before its stamp is put: with vectors
// where the machine has them (SSE2, NEON), elsewhere pixel by pixel.
bool uniform_rows(const pixels &p, int x, int y, int width, int rows, uint32_t value)
{
#if DRAW_SSE2 || DRAW_NEON
    if (width >= 4 && width < 16 && draw_vector_usable())
        return uniform_rows_vector(p, x, y, width, rows, value);
#endif
    for (int k = 0; k < rows; k++) {
        if (!uniform(p.row(x, y + k), width, value))
            return false;
    }
    return true;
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
// `clear` (or null): per block row, non-zero where nothing is drawn there yet, which needs
// no reading for a background of nothing.
size_t background_matches(const stamp &s, const pixels &p, const stamp_block &b,
                          const uint8_t *clear)
{
    size_t i = 0;
    uint32_t runs = s[i++];
    int y = b.y;
    for (uint32_t r = 0; r < runs; r++) {
        uint32_t rows = s[i++];
        uint32_t colour = s[i++];
        bool known = colour == 0 && clear != nullptr;
        for (uint32_t k = 0; known && k < rows; k++)
            known = clear[y - b.y + (int)k] != 0;
        if (!known && !uniform_rows(p, b.x, y, b.width, (int)rows, colour))
            return 0;
        y += (int)rows;
    }
    return i;
}

size_t cost(const stamp &s)
{
    return s.size() * sizeof(uint32_t) + STAMP_OVERHEAD;
}

uint32_t hash_of(const std::string &key)
{
    return (uint32_t)std::hash<std::string>{}(key);
}

// The slot of `key`, or the free slot where it would go. The index must not be empty.
set_slot &slot_of(const std::string &key, uint32_t hash)
{
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        set_slot &slot = slots[i];
        if (slot.set == 0 || (slot.hash == hash && sets[slot.set - 1].key == key))
            return slot;
    }
}

stamp_set *find_set(const std::string &key)
{
    if (slots.empty() || key.empty())
        return nullptr;
    const set_slot &slot = slot_of(key, hash_of(key));
    return slot.set != 0 ? &sets[slot.set - 1] : nullptr;
}

// Bytes the index grows by when one more set is added; they count against the budget (a set
// itself counts as SET_OVERHEAD).
size_t growth_for_one_more(void)
{
    if ((sets.size() + 1) * 2 <= slots.size())
        return 0;
    return (slots.empty() ? FIRST_INDEX_SIZE : slots.size()) * sizeof(set_slot);
}

// A new empty set for `key`, which has none.
stamp_set *add_set(const std::string &key, int width, int height)
{
    if ((sets.size() + 1) * 2 > slots.size()) {
        slots.assign(slots.empty() ? FIRST_INDEX_SIZE : slots.size() * 2, set_slot{0, 0});
        for (size_t i = 0; i < sets.size(); i++)
            slot_of(sets[i].key, sets[i].hash) = {sets[i].hash, (uint32_t)(i + 1)};
    }
    stamp_set made;
    made.hash = hash_of(key);
    made.key = key;
    made.width = width;
    made.height = height;
    sets.push_back(std::move(made));
    slot_of(key, sets.back().hash) = {sets.back().hash, (uint32_t)sets.size()};
    return &sets.back();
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
    const stamp_set *found = find_set(key);
    if (found == nullptr || found->width != (stretch ? 1 : block.width) ||
        found->height != block.height)
        return false;
    const pixels p = pixels_of(cr);
    // What the strip's drawing reported so far tells where the block holds nothing yet.
    static std::vector<uint8_t> clear;
    clear.resize((size_t)block.height);
    const bool known =
        drawn_area_clear_rows(cairo_get_target(cr), block.x, block.y, block.x + block.width,
                              block.y + block.height, clear.data());
    for (const stamp &s : found->stamps) {
        size_t result = background_matches(s, p, block, known ? clear.data() : nullptr);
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
                draw_fill_words(to, (size_t)block.width, from[0]);
            else
                draw_copy_words(to, from, (size_t)block.width);
        }
    }
    drawn_area_mark(cairo_get_target(cr), block.x, block.y, block.width, block.height);
    stats.replayed++;
}

void stamp_column(const stamp_hit &hit, int height, std::vector<uint32_t> *rows)
{
    rows->clear();
    const stamp &s = *hit.stamp;
    size_t i = hit.result;
    const uint32_t runs = s[i++];
    for (uint32_t r = 0; r < runs && (int)rows->size() < height; r++) {
        const uint32_t count = s[i++];
        rows->insert(rows->end(), count, s[i++]);
    }
    rows->resize((size_t)height, 0);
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

    if (key.empty())
        return;
    stamp_set *found = find_set(key);
    if (found != nullptr && (found->width != width || found->height != block.height)) {
        // Kept for another block size: this one replaces what it held.
        for (const stamp &old : found->stamps)
            stats.bytes -= cost(old);
        found->stamps.clear();
        found->width = width;
        found->height = block.height;
    }
    if (found != nullptr && found->stamps.size() >= MAX_BACKGROUNDS)
        return;
    size_t more =
        cost(s) + (found == nullptr ? key.size() + SET_OVERHEAD + growth_for_one_more() : 0);
    if (stats.bytes + more > budget) {
        stamp_clear();
        found = nullptr;
        more = cost(s) + key.size() + SET_OVERHEAD + growth_for_one_more();
        if (more > budget)
            return;
    }
    if (found == nullptr)
        found = add_set(key, width, block.height);
    found->stamps.push_back(std::move(s));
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

namespace
{

const size_t MAP_SIZE = 4 * 256;

uint32_t grey(int level)
{
    return (uint32_t)level * 0x01010101u;
}

uint32_t apply_map(const uint8_t *map, uint32_t p)
{
    return (uint32_t)map[p >> 24] << 24 | (uint32_t)map[256 + ((p >> 16) & 255)] << 16 |
           (uint32_t)map[512 + ((p >> 8) & 255)] << 8 | (uint32_t)map[768 + (p & 255)];
}

void apply_maps(const channel_maps &m, const pixels &p, const stamp_block &b)
{
    // The places rise: walked row by row, without a division per pixel (a call on cores
    // without one).
    const uint32_t width = (uint32_t)b.width;
    uint32_t row = 0, row_start = 0;
    for (size_t i = 0; i < m.at.size(); i++) {
        while (m.at[i] >= row_start + width) {
            row_start += width;
            row++;
        }
        uint32_t *pixel = p.row(b.x + (int)(m.at[i] - row_start), b.y + (int)row);
        *pixel = apply_map(&m.maps[(size_t)m.which[i] * MAP_SIZE], *pixel);
    }
}

// The same state as `cr` for what a drawing does not set itself.
cairo_t *scratch_context(cairo_t *cr, cairo_surface_t *scratch)
{
    cairo_t *s = cairo_create(scratch);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_set_matrix(s, &m);
    cairo_set_antialias(s, cairo_get_antialias(cr));
    cairo_set_operator(s, cairo_get_operator(cr));
    cairo_set_tolerance(s, cairo_get_tolerance(cr));
    cairo_set_fill_rule(s, cairo_get_fill_rule(cr));
    cairo_set_line_cap(s, cairo_get_line_cap(cr));
    cairo_set_line_join(s, cairo_get_line_join(cr));
    cairo_set_line_width(s, cairo_get_line_width(cr));
    cairo_set_miter_limit(s, cairo_get_miter_limit(cr));
    return s;
}

// A valid premultiplied pixel of any colour and opacity.
uint32_t noise(GRand *random)
{
    uint32_t a = (uint32_t)g_rand_int_range(random, 0, 256);
    uint32_t colour = a << 24;
    for (int shift = 0; shift < 24; shift += 8)
        colour |= (uint32_t)g_rand_int_range(random, 0, (gint32)a + 1) << shift;
    return colour;
}

// Fills the block with `colour`, or with noise from `random` when given.
void fill_block(const pixels &p, const stamp_block &b, uint32_t colour, GRand *random)
{
    for (int y = 0; y < b.height; y++) {
        uint32_t *row = p.row(b.x, b.y + y);
        for (int x = 0; x < b.width; x++)
            row[x] = random ? noise(random) : colour;
    }
}

void copy_block(const pixels &p, const stamp_block &b, uint32_t *to)
{
    for (int y = 0; y < b.height; y++)
        memcpy(to + (size_t)y * (size_t)b.width, p.row(b.x, b.y + y),
               (size_t)b.width * sizeof(uint32_t));
}

// Fills the block as fill_block does and draws over it.
void draw_over(cairo_t *s, const pixels &p, const stamp_block &b, uint32_t colour, GRand *random,
               void (*draw)(cairo_t *cr, const void *data), const void *data)
{
    cairo_surface_t *scratch = cairo_get_target(s);
    cairo_surface_flush(scratch);
    fill_block(p, b, colour, random);
    cairo_surface_mark_dirty(scratch);
    cairo_new_path(s);
    cairo_save(s);
    draw(s, data);
    cairo_restore(s);
    cairo_surface_flush(scratch);
}

channel_maps measure(cairo_t *cr, const stamp_block &b, void (*draw)(cairo_t *cr, const void *data),
                     const void *data)
{
    channel_maps m;
    cairo_surface_t *target = cairo_get_target(cr);
    cairo_surface_t *scratch =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(target),
                                   cairo_image_surface_get_height(target));
    if (cairo_surface_status(scratch) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(scratch);
        return m;
    }
    cairo_t *s = scratch_context(cr, scratch);
    const pixels p = {cairo_image_surface_get_data(scratch),
                      cairo_image_surface_get_stride(scratch)};
    const size_t count = (size_t)b.width * (size_t)b.height;

    // Two rounds over the grey levels, the first to find the pixels the drawing changes, the
    // second to record only those: a record of every pixel at every level would take megabytes.
    std::vector<uint32_t> after(count);
    std::vector<bool> changed(count, false);
    for (int level = 0; level < 256; level++) {
        draw_over(s, p, b, grey(level), nullptr, draw, data);
        copy_block(p, b, after.data());
        for (size_t i = 0; i < count; i++) {
            if (after[i] != grey(level))
                changed[i] = true;
        }
    }
    for (size_t i = 0; i < count; i++) {
        if (changed[i])
            m.at.push_back((uint32_t)i);
    }
    std::vector<uint8_t> maps(m.at.size() * MAP_SIZE);
    for (int level = 0; level < 256; level++) {
        draw_over(s, p, b, grey(level), nullptr, draw, data);
        copy_block(p, b, after.data());
        for (size_t k = 0; k < m.at.size(); k++) {
            uint32_t o = after[m.at[k]];
            uint8_t *map = &maps[k * MAP_SIZE];
            map[level] = (uint8_t)(o >> 24);
            map[256 + level] = (uint8_t)(o >> 16);
            map[512 + level] = (uint8_t)(o >> 8);
            map[768 + level] = (uint8_t)o;
        }
    }
    std::unordered_map<std::string, uint16_t> known;
    for (size_t k = 0; k < m.at.size() && known.size() <= UINT16_MAX; k++) {
        std::string map(reinterpret_cast<const char *>(&maps[k * MAP_SIZE]), MAP_SIZE);
        auto found = known.find(map);
        if (found == known.end()) {
            found = known.emplace(map, (uint16_t)known.size()).first;
            m.maps.insert(m.maps.end(), map.begin(), map.end());
        }
        m.which.push_back(found->second);
    }

    if (m.which.size() != m.at.size()) {
        cairo_destroy(s);
        cairo_surface_destroy(scratch);
        return channel_maps{};
    }

    // Channel by channel is an assumption about how cairo composites; a background of noise,
    // drawn on and mapped, must agree to the byte, or the maps are not used.
    GRand *random = g_rand_new_with_seed(0x5eed);
    draw_over(s, p, b, 0, random, draw, data);
    std::vector<uint32_t> drawn(count), mapped(count);
    copy_block(p, b, drawn.data());
    g_rand_set_seed(random, 0x5eed);
    fill_block(p, b, 0, random);
    apply_maps(m, p, b);
    copy_block(p, b, mapped.data());
    m.usable = drawn == mapped;
    g_rand_free(random);
    cairo_destroy(s);
    cairo_surface_destroy(scratch);
    if (!m.usable)
        m = channel_maps{};
    return m;
}

} // namespace

void stamp_draw_fixed(cairo_t *cr, const std::string &key, const stamp_block &block,
                      void (*draw)(cairo_t *cr, const void *data), const void *data)
{
    if (!stamp_usable(cr, block)) {
        draw(cr, data);
        return;
    }
    auto found = measured.find(key);
    if (found == measured.end()) {
        channel_maps m = measure(cr, block, draw, data);
        size_t more = key.size() + SET_OVERHEAD + m.maps.size() + m.at.size() * 6;
        if (stats.bytes + more > budget)
            stamp_clear();
        if (more > budget) {
            draw(cr, data);
            return;
        }
        stats.bytes += more;
        found = measured.emplace(key, std::move(m)).first;
    }
    if (!found->second.usable) {
        stats.drawn++;
        draw(cr, data);
        return;
    }
    apply_maps(found->second, pixels_of(cr), block);
    // The same maps at the same block: the same function of the pixels under it.
    drawn_area_set_name(hash_of(key) | 1u);
    drawn_area_mark(cairo_get_target(cr), block.x, block.y, block.width, block.height);
    drawn_area_set_name(0);
    stats.replayed++;
}

void stamp_clear(void)
{
    sets.clear();
    sets.shrink_to_fit();
    slots.clear();
    slots.shrink_to_fit();
    measured.clear();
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
