// Runs once per group of streams and strip: the cost is in reading the reported parts, four
// words at a time (SSE2, or NEON in a build for NEON cores; plain words elsewhere).
#include "render/runs.h"

#include "draw/vector_unit.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace
{

// Words read together where a picture is searched; a stretch found then starts and ends on such
// a block (or at the row's end).
constexpr int BLOCK_WORDS = 4;
// Blocks of 0 a stretch may hold before it is split: each stretch costs the writer more than
// comparing a few words of 0.
constexpr int GAP_BLOCKS = 4;
// Boxes of a row this close (in words) are handed over as one stretch, for the same reason.
constexpr int MERGE_WORDS = 64;

inline bool block_nonzero(const uint32_t *p)
{
#if DRAW_SSE2
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) != 0xFFFF;
#elif DRAW_NEON && defined(__ARM_NEON)
    // Only where the whole file is built for NEON: a call per block to a NEON function would
    // cost what it saves.
    const uint32x4_t x = vld1q_u32(p);
    const uint32x2_t folded = vorr_u32(vget_low_u32(x), vget_high_u32(x));
    return (vget_lane_u32(folded, 0) | vget_lane_u32(folded, 1)) != 0;
#else
    return (p[0] | p[1] | p[2] | p[3]) != 0;
#endif
}

bool words_nonzero(const uint32_t *p, int from, int end)
{
    uint32_t any = 0;
    for (int i = from; i < end; i++)
        any |= p[i];
    return any != 0;
}

// The words of a row a box (x, y, width, height in pixels) touches, clipped to the row.
void box_words(const int *b, int bits_per_pixel, int words, int *first, int *end)
{
    const int64_t first_byte = (int64_t)std::max(b[0], 0) * bits_per_pixel / 8;
    const int64_t end_byte = (((int64_t)b[0] + b[2]) * bits_per_pixel + 7) / 8;
    *first = (int)std::min<int64_t>(first_byte / 4, words);
    *end = (int)std::min<int64_t>((end_byte + 3) / 4, words);
}

// A box in words of a row, kept between drawings.
struct word_box {
    int first, end; // words
    int y0, y1;     // rows
};
std::vector<word_box> sorted;
std::vector<int> edges;
std::vector<std::pair<int, int>> spans;

// Appends the stretches of [first, end) (blocks) of `row` that hold anything.
void read_span(const uint32_t *row, int y, int first, int end, int words,
               std::vector<qvoverlay_run> *runs)
{
    const int whole = std::min(end, words / BLOCK_WORDS);
    int open_from = -1, last_ink = -1;
    for (int j = first; j < end; j++) {
        const bool ink = j < whole ? block_nonzero(row + j * BLOCK_WORDS)
                                   : words_nonzero(row, j * BLOCK_WORDS, words);
        if (!ink)
            continue;
        if (open_from >= 0 && j - last_ink - 1 > GAP_BLOCKS) {
            runs->push_back({y, 4 * open_from * BLOCK_WORDS,
                             4 * std::min(words, (last_ink + 1) * BLOCK_WORDS)});
            open_from = -1;
        }
        if (open_from < 0)
            open_from = j;
        last_ink = j;
    }
    if (open_from >= 0)
        runs->push_back(
            {y, 4 * open_from * BLOCK_WORDS, 4 * std::min(words, (last_ink + 1) * BLOCK_WORDS)});
}

} // namespace

void render_find_runs(const unsigned char *pixels, int stride, int height, int bits_per_pixel,
                      const int *boxes, size_t count, bool read, std::vector<qvoverlay_run> *runs)
{
    runs->clear();
    if (stride <= 0 || height <= 0)
        return;
    const int words = stride / 4;
    sorted.clear();
    if (boxes == nullptr) {
        read = true;
        sorted.push_back({0, words, 0, height});
    }
    // Boxes as the words of a row they touch.
    for (size_t i = 0; boxes != nullptr && i < count; i++) {
        const int *b = boxes + 4 * i;
        int first, end;
        box_words(b, bits_per_pixel, words, &first, &end);
        const int y0 = std::max(b[1], 0), y1 = std::min(b[1] + b[3], height);
        if (first < end && y0 < y1)
            sorted.push_back({first, end, y0, y1});
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const word_box &a, const word_box &b) { return a.first < b.first; });
    const int blocks = (words + BLOCK_WORDS - 1) / BLOCK_WORDS;
    auto emit = [&](const uint32_t *row, int y, int first, int end) {
        if (read)
            read_span(row, y, first / BLOCK_WORDS,
                      std::min(blocks, (end + BLOCK_WORDS - 1) / BLOCK_WORDS), words, runs);
        else
            runs->push_back({y, 4 * first, 4 * end});
    };
    // Between two rows where a box starts or ends, every row is covered by the same boxes:
    // their stretches are merged once for the band of rows.
    edges.clear();
    edges.push_back(0);
    edges.push_back(height);
    for (const word_box &b : sorted) {
        edges.push_back(b.y0);
        edges.push_back(b.y1);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    for (size_t e = 0; e + 1 < edges.size(); e++) {
        const int y0 = edges[e], y1 = edges[e + 1];
        spans.clear();
        for (const word_box &b : sorted) {
            if (b.y0 > y0 || b.y1 < y1)
                continue;
            if (!spans.empty() && b.first <= spans.back().second + MERGE_WORDS)
                spans.back().second = std::max(spans.back().second, b.end);
            else
                spans.push_back({b.first, b.end});
        }
        for (int y = y0; y < y1; y++) {
            const auto *row = reinterpret_cast<const uint32_t *>(pixels + (size_t)y * stride);
            for (const auto &span : spans)
                emit(row, y, span.first, span.second);
        }
    }
}

void render_row_runs(const std::vector<int> &boxes, int stride, int height, int bits_per_pixel,
                     std::vector<qvoverlay_run> *runs)
{
    runs->clear();
    if (stride <= 0 || height <= 0)
        return;
    const int words = stride / 4;
    // Rows any box touches, by the count of boxes starting less those ending at each row; the
    // stretch of every such row spans the words all boxes touch.
    static std::vector<int> starts;
    starts.assign((size_t)height + 1, 0);
    int lo = words, hi = 0;
    for (size_t i = 0; i + 3 < boxes.size(); i += 4) {
        int first, end;
        box_words(&boxes[i], bits_per_pixel, words, &first, &end);
        const int y0 = std::max(boxes[i + 1], 0),
                  y1 = std::min(boxes[i + 1] + boxes[i + 3], height);
        if (first >= end || y0 >= y1)
            continue;
        lo = std::min(lo, first);
        hi = std::max(hi, end);
        starts[(size_t)y0]++;
        starts[(size_t)y1]--;
    }
    int open = 0;
    for (int y = 0; y < height; y++) {
        open += starts[(size_t)y];
        if (open > 0)
            runs->push_back({y, 4 * lo, 4 * hi});
    }
}

void render_named_word_boxes(const std::vector<int> &boxes, const std::vector<uint32_t> &names,
                             int stride, int height, int bits_per_pixel,
                             std::vector<qvoverlay_box> *out)
{
    const int words = stride / 4;
    for (size_t i = 0; i + 3 < boxes.size(); i += 4) {
        int first, end;
        box_words(&boxes[i], bits_per_pixel, words, &first, &end);
        const int y0 = std::max(boxes[i + 1], 0),
                  y1 = std::min(boxes[i + 1] + boxes[i + 3], height);
        const uint32_t name = i / 4 < names.size() ? names[i / 4] : 0;
        if (first < end && y0 < y1)
            out->push_back({y0, y1 - y0, 4 * first, 4 * end, (int)name});
    }
}

void render_word_boxes(const std::vector<int> &boxes, int stride, int height, int bits_per_pixel,
                       std::vector<qvoverlay_box> *out)
{
    static const std::vector<uint32_t> none;
    render_named_word_boxes(boxes, none, stride, height, bits_per_pixel, out);
}

bool render_settled_rows_uniform(const unsigned char *pixels, int stride, int height,
                                 const std::vector<int> &settled, const std::vector<int> &others)
{
    const int width = stride / 4;
    std::vector<std::pair<int, int>> covered;
    for (size_t i = 0; i + 3 < settled.size(); i += 4) {
        const int x0 = std::max(settled[i], 0), x1 = std::min(settled[i] + settled[i + 2], width);
        const int y0 = std::max(settled[i + 1], 0);
        const int y1 = std::min(settled[i + 1] + settled[i + 3], height);
        for (int y = y0; y < y1; y++) {
            covered.clear();
            for (size_t k = 0; k + 3 < others.size(); k += 4)
                if (y >= others[k + 1] && y < others[k + 1] + others[k + 3])
                    covered.push_back({others[k], others[k] + others[k + 2]});
            std::sort(covered.begin(), covered.end());
            const auto *row = reinterpret_cast<const uint32_t *>(pixels + (size_t)y * stride);
            bool first = true;
            uint32_t value = 0;
            // The stretches between the covered parts, each against the row's first value.
            int x = x0;
            for (size_t c = 0; x < x1; c++) {
                while (c < covered.size() && covered[c].second <= x)
                    c++;
                const int end =
                    c < covered.size() ? std::min(std::max(covered[c].first, x), x1) : x1;
                if (end > x) {
                    if (first)
                        value = row[x], first = false;
                    if (!draw_all_words(row + x, (size_t)(end - x), value))
                        return false;
                }
                if (c >= covered.size())
                    break;
                x = std::max(x, covered[c].second);
            }
        }
    }
    return true;
}

bool render_ink_outside(const unsigned char *pixels, int stride, int height,
                        const std::vector<qvoverlay_run> &runs)
{
    const int words = stride / 4;
    size_t k = 0;
    for (int y = 0; y < height; y++) {
        const auto *row = reinterpret_cast<const uint32_t *>(pixels + (size_t)y * stride);
        int w = 0;
        for (; k < runs.size() && runs[k].row == y; k++) {
            const int first = runs[k].first / 4;
            if (first > w && draw_any_word(row + w, (size_t)(first - w)))
                return true;
            w = runs[k].end / 4;
        }
        if (words > w && draw_any_word(row + w, (size_t)(words - w)))
            return true;
    }
    return false;
}

#if DRAW_NEON
namespace
{

// The whole walk in one NEON function: a picture has hundreds of stretches.
DRAW_VECTOR_FN void clear_runs_neon(unsigned char *pixels, int stride,
                                    const std::vector<qvoverlay_run> &runs)
{
    for (const qvoverlay_run &r : runs)
        draw_fill_words_neon(
            reinterpret_cast<uint32_t *>(pixels + (size_t)r.row * stride + r.first),
            (size_t)(r.end - r.first) / 4, 0);
}

} // namespace
#endif

#if DRAW_NEON
namespace
{

DRAW_VECTOR_FN void clear_boxes_neon(unsigned char *pixels, int stride,
                                     const std::vector<qvoverlay_box> &boxes)
{
    for (const qvoverlay_box &b : boxes)
        for (int y = b.row; y < b.row + b.rows; y++)
            draw_fill_words_neon(
                reinterpret_cast<uint32_t *>(pixels + (size_t)y * stride + b.first),
                (size_t)(b.end - b.first) / 4, 0);
}

} // namespace
#endif

void render_clear_boxes(unsigned char *pixels, int stride, const std::vector<qvoverlay_box> &boxes)
{
#if DRAW_NEON
    if (draw_vector_usable()) {
        clear_boxes_neon(pixels, stride, boxes);
        return;
    }
#endif
    for (const qvoverlay_box &b : boxes)
        for (int y = b.row; y < b.row + b.rows; y++)
            memset(pixels + (size_t)y * stride + b.first, 0, (size_t)(b.end - b.first));
}

void render_apply_patches(unsigned char *pixels, int stride,
                          const std::vector<qvoverlay_patch> &patches)
{
    for (const qvoverlay_patch &q : patches)
        for (int r = 0; r < q.rows; r++)
            memcpy(pixels + (size_t)(q.row + r) * stride + q.first,
                   q.source + (size_t)r * q.source_stride, (size_t)(q.end - q.first));
}

void render_restore_middle(unsigned char *pixels, int stride,
                           const std::vector<qvoverlay_box> &boxes, int x, int y, int width,
                           const std::vector<uint32_t> &rows)
{
    const int height = (int)rows.size();
    for (const qvoverlay_box &b : boxes) {
        const int first = std::max(b.first / 4, x), end = std::min(b.end / 4, x + width);
        const int y0 = std::max(b.row, y), y1 = std::min(b.row + b.rows, y + height);
        for (int r = y0; r < y1 && first < end; r++)
            draw_fill_words(reinterpret_cast<uint32_t *>(pixels + (size_t)r * stride) + first,
                            (size_t)(end - first), rows[(size_t)(r - y)]);
    }
}

void render_clear_runs(unsigned char *pixels, int stride, const std::vector<qvoverlay_run> &runs)
{
#if DRAW_NEON
    if (draw_vector_usable()) {
        clear_runs_neon(pixels, stride, runs);
        return;
    }
#endif
    for (const qvoverlay_run &r : runs)
        memset(pixels + (size_t)r.row * stride + r.first, 0, (size_t)(r.end - r.first));
}
