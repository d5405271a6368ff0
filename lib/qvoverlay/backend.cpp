// Pixel formats of the overlay buffers. The application always draws on a cairo image
// surface in the native layout of this little-endian machine; the service's buffer gets those
// bytes unchanged, or converted word by word when the stream asks for swapped pixels:
//   ARGB32: cairo's memory order B G R A becomes A R G B;
//   4-bit palette: drawn on an A8 surface of half the width, each byte holding two indices,
//     the first pixel ending up in the high nibble;
//   1-bit palette: cairo's A1 keeps the first pixel in the lowest bit, the service wants it in
//     the highest.
// The render pass rounds sizes so surface rows have no slack and the surface memory is exactly
// one buffer; the copy is still bounded by the smaller of the two so a size that was not
// rounded cannot run past either end.
//
// A drawing covers a fraction of its surface, and passes over whole buffers (clear, convert,
// copy) would move several times the bytes the drawing itself touches, every 16 ms on every
// stream while a camera head moves, with memory bandwidth shared with the video encoder. So
// the surface and each shared buffer are followed in tiles of TILE_BYTES x TILE_ROWS bytes:
// after a drawing one read finds the tiles that hold anything; only those move into the shared
// buffer, only tiles that buffer still holds from an earlier drawing are zeroed there, and only
// the surface's own such tiles are cleared before the next drawing. A shared buffer is assumed
// to keep what was last written into it (the service only reads them); one not yet written
// since it was mapped is written whole.
#include "backend.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <vector>

namespace
{

struct colorspace_format {
    cairo_format_t format;
    int width_divisor;
    cairo_antialias_t antialias;
};

const colorspace_format &format_for(int colorspace)
{
    static const colorspace_format ARGB32 = {CAIRO_FORMAT_ARGB32, 1, CAIRO_ANTIALIAS_DEFAULT};
    static const colorspace_format PALETTE4 = {CAIRO_FORMAT_A8, 2, CAIRO_ANTIALIAS_NONE};
    static const colorspace_format PALETTE1 = {CAIRO_FORMAT_A1, 1, CAIRO_ANTIALIAS_NONE};
    switch (colorspace) {
    case QVOVERLAY_COLORSPACE_4BIT_PALETTE:
        return PALETTE4;
    case QVOVERLAY_COLORSPACE_1BIT_PALETTE:
        return PALETTE1;
    default:
        return ARGB32;
    }
}

// Marks a surface as this backend's; the application may keep references to it longer than
// the backend lives.
const cairo_user_data_key_t OWNER_KEY = {0};

void drop_drawing(backend_state *state)
{
    g_clear_pointer(&state->cr, cairo_destroy);
    if (state->surface != nullptr)
        cairo_surface_set_user_data(state->surface, &OWNER_KEY, nullptr, nullptr);
    g_clear_pointer(&state->surface, cairo_surface_destroy);
}

// A tile row is one cache line only if the surface starts on one: the C library puts a block
// as large as a surface 16 bytes past a page boundary (8 on 32-bit ARM), and every tile row
// cleared, searched or moved would then touch two lines. So the backend allocates the
// surface's pixels itself, on a tile's boundary.
const cairo_user_data_key_t PIXELS_KEY = {0};

cairo_surface_t *create_surface(cairo_format_t format, int width, int height)
{
    const int stride = cairo_format_stride_for_width(format, width);
    void *pixels = nullptr;
    // Sizes cairo refuses get its own error surface.
    if (stride <= 0 || height <= 0 || static_cast<size_t>(height) > SIZE_MAX / stride ||
        posix_memalign(&pixels, OVERLAY_TILE_BYTES, static_cast<size_t>(stride) * height) != 0)
        return cairo_image_surface_create(format, width, height);
    cairo_surface_t *surface = cairo_image_surface_create_for_data(
        static_cast<unsigned char *>(pixels), format, width, height, stride);
    if (cairo_surface_set_user_data(surface, &PIXELS_KEY, pixels, free) != CAIRO_STATUS_SUCCESS) {
        free(pixels); // an error surface, which never held them
        return surface;
    }
    memset(pixels, 0, static_cast<size_t>(stride) * height);
    return surface;
}

// The context's surface is kept from one drawing to the next (a new one every 16 ms would be
// allocated, faulted in and zeroed each time); it is made anew only when its format or size
// no longer fits, or when the last attempt failed.
bool surface_fits(cairo_surface_t *surface, cairo_format_t format, int width, int height)
{
    return surface != nullptr && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
           cairo_image_surface_get_format(surface) == format &&
           cairo_image_surface_get_width(surface) == width &&
           cairo_image_surface_get_height(surface) == height;
}

size_t surface_bytes(cairo_surface_t *surface)
{
    int stride = cairo_image_surface_get_stride(surface);
    int height = cairo_image_surface_get_height(surface);
    if (stride <= 0 || height <= 0)
        return 0;
    return static_cast<size_t>(stride) * static_cast<size_t>(height);
}

// One cache line of a row, eight rows high: narrow enough that the ruler's gaps stay clear,
// big enough that the maps stay small (1440 tiles for a 1920 x 96 ARGB32 surface).
constexpr int TILE_BYTES = OVERLAY_TILE_BYTES;
constexpr int TILE_ROWS = 8;

qvoverlay_buffer_traffic traffic;
bool tiles_enabled = true;

// A drawing that declares where it drew is still searched whole now and then: a drawing that
// drew outside its declaration would otherwise lose those pixels for good, and leave them on
// its surface, never cleared. One found doing so ends the trust in declarations.
unsigned check_every = 64;
unsigned declared_drawings = 0;
bool declarations_trusted = true;
// Flag of a tile the search passes over since the drawing did not declare it.
constexpr uint8_t NOT_DECLARED = 2;

// Stretches of neighbouring tiles in one band that a pass works on, kept between drawings so a
// pass allocates nothing. No pass runs inside another.
struct tile_run {
    size_t from, length;
};
std::vector<tile_run> band_runs;
// Tiles of one band a buffer holds from an earlier drawing that the one under way left empty.
std::vector<uint8_t> stale;

struct tile_grid {
    unsigned char *pixels;
    size_t stride;
    int rows;
    int columns;
    int bands;
};

// The surface's tiles; columns 0 when its memory cannot be followed in tiles.
tile_grid grid_of(cairo_surface_t *surface)
{
    tile_grid grid = {nullptr, 0, 0, 0, 0};
    const int stride = cairo_image_surface_get_stride(surface);
    const int rows = cairo_image_surface_get_height(surface);
    grid.pixels = cairo_image_surface_get_data(surface);
    if (!tiles_enabled || grid.pixels == nullptr || stride <= 0 || rows <= 0 || stride % 4 != 0)
        return grid;
    grid.stride = static_cast<size_t>(stride);
    grid.rows = rows;
    grid.columns = (stride + TILE_BYTES - 1) / TILE_BYTES;
    grid.bands = (rows + TILE_ROWS - 1) / TILE_ROWS;
    return grid;
}

size_t tile_count(const tile_grid &grid)
{
    return static_cast<size_t>(grid.columns) * static_cast<size_t>(grid.bands);
}

bool any_set(const unsigned char *p, size_t n)
{
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, sizeof v);
        any |= v;
    }
    for (; i < n; i++)
        any |= p[i];
    return any != 0;
}

// Tile flags are 0 or 1 (2 for a tile the search passes over); maps of them are combined
// eight flags at a time: out = op(a, b), b taken as all 0 when null.
constexpr uint64_t ONES = 0x0101010101010101ull;

template <typename Op>
void combine_flags(uint8_t *out, const uint8_t *a, const uint8_t *b, size_t n, Op op)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y = 0;
        memcpy(&x, a + i, sizeof x);
        if (b != nullptr)
            memcpy(&y, b + i, sizeof y);
        const uint64_t r = op(x, y);
        memcpy(out + i, &r, sizeof r);
    }
    for (; i < n; i++)
        out[i] = static_cast<uint8_t>(op(a[i], b != nullptr ? b[i] : 0));
}

// The stretches of neighbouring tiles in one band whose flag in `flags` is set (0 or 1), eight
// flags at a time: the first set or clear one of eight is where the lowest set bit of the word,
// or of the word flipped, lies (flags in memory order on this little-endian machine).
void find_stretches(const tile_grid &grid, const uint8_t *flags, std::vector<tile_run> *out)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "flag words are read little-endian");
    out->clear();
    const int columns = grid.columns;
    auto word = [&](int at) {
        uint64_t w;
        memcpy(&w, flags + at, sizeof w);
        return w;
    };
    for (int c = 0; c < columns;) {
        if (c + 8 <= columns) {
            const uint64_t w = word(c);
            if (w == 0) {
                c += 8;
                continue;
            }
            c += __builtin_ctzll(w) / 8;
        } else if (!flags[c]) {
            c++;
            continue;
        }
        int end = c + 1;
        while (end < columns) {
            if (end + 8 <= columns) {
                const uint64_t clear = word(end) ^ ONES;
                if (clear == 0) {
                    end += 8;
                    continue;
                }
                end += __builtin_ctzll(clear) / 8;
                break;
            }
            if (!flags[end])
                break;
            end++;
        }
        const size_t from = static_cast<size_t>(c) * TILE_BYTES;
        out->push_back({from, std::min(static_cast<size_t>(end) * TILE_BYTES, grid.stride) - from});
        c = end;
    }
}

// Calls `run(row, from, length)` for every row and every stretch of neighbouring tiles whose
// flag in `band_flags(band)` is set.
template <typename Flags, typename Run>
void for_each_run(const tile_grid &grid, Flags band_flags, Run run)
{
    for (int band = 0; band < grid.bands; band++) {
        find_stretches(grid, band_flags(band), &band_runs);
        const int last_row = std::min(grid.rows, (band + 1) * TILE_ROWS);
        for (int row = band * TILE_ROWS; row < last_row; row++)
            for (const tile_run &r : band_runs)
                run(grid.pixels + static_cast<size_t>(row) * grid.stride, r.from, r.length);
    }
}

void clear_surface(backend_state *state, const tile_grid &grid)
{
    if (state->surface_tiles == nullptr) {
        const size_t bytes = grid.stride * static_cast<size_t>(grid.rows);
        memset(grid.pixels, 0, bytes);
        traffic.written += bytes;
        return;
    }
    for_each_run(
        grid,
        [&](int band) { return state->surface_tiles + static_cast<size_t>(band) * grid.columns; },
        [&](unsigned char *line, size_t from, size_t length) {
            memset(line + from, 0, length);
            traffic.written += length;
        });
}

backend_buffer *buffer_at(backend_state *state, void *mapping)
{
    for (backend_buffer &b : state->buffers)
        if (b.mapping == mapping)
            return &b;
    return nullptr;
}

// The record of `mapping`, a new one (contents unknown) when there is none; a full table gives
// up the oldest record, whose buffer is then written whole when it comes round again.
backend_buffer *buffer_for(backend_state *state, void *mapping)
{
    if (backend_buffer *b = buffer_at(state, mapping))
        return b;
    backend_buffer *slot = buffer_at(state, nullptr);
    if (slot == nullptr) {
        slot = &state->buffers[0];
        g_free(slot->tiles);
        memmove(&state->buffers[0], &state->buffers[1],
                sizeof state->buffers - sizeof state->buffers[0]);
        slot = &state->buffers[G_N_ELEMENTS(state->buffers) - 1];
    }
    slot->mapping = mapping;
    slot->tiles = nullptr;
    slot->columns = 0;
    slot->bands = 0;
    return slot;
}

void forget_buffer(backend_buffer *b)
{
    g_clear_pointer(&b->tiles, g_free);
    b->mapping = nullptr;
    b->columns = 0;
    b->bands = 0;
}

// Moves the drawing into `destination` band by band and notes in `state->surface_tiles` which
// tiles hold anything. A band is first read row by row to find its drawn tiles (a tile until
// its first byte that is not 0), then its drawn tiles are moved while the band is still in
// the cache. Tiles that hold nothing now are zeroed in `destination` where an earlier drawing
// may have left something.
void move_drawing(overlay_context *ctx, const tile_grid &grid, void *destination)
{
    backend_state *state = ctx->backend;
    backend_buffer *buffer = buffer_for(state, destination);
    const bool known =
        buffer->tiles != nullptr && buffer->columns == grid.columns && buffer->bands == grid.bands;
    qvoverlay_convert_func convert = nullptr;
    if (ctx->swap_pixels)
        convert = ctx->convert ? ctx->convert : qvoverlay_backend_convert_for(ctx->colorspace);
    unsigned char *out = static_cast<unsigned char *>(destination);
    // A copy moves straight from the surface it copies (same size and layout).
    const unsigned char *from = state->copy_source != nullptr
                                    ? cairo_image_surface_get_data(state->copy_source)
                                    : grid.pixels;
    auto move = [&](size_t at, size_t length) {
        if (convert)
            convert(from + at, out + at, static_cast<int>(length));
        else
            memcpy(out + at, from + at, length);
        traffic.read += length;
        traffic.written += length;
    };
    auto zero = [&](size_t at, size_t length) {
        memset(out + at, 0, length);
        traffic.written += length;
    };

    // A copied drawing is known tile by tile already; a declared one is searched only where
    // it said it drew, except when it is checked.
    const bool scan = state->copied_tiles == nullptr;
    const uint8_t *declared = nullptr;
    bool check = false;
    if (scan && state->declared_tiles != nullptr && declarations_trusted) {
        check = declared_drawings++ % check_every == 0;
        if (!check)
            declared = state->declared_tiles;
    }
    if (declared != nullptr) {
        static_assert(NOT_DECLARED == 2,
                      "an undeclared tile's flag is its declared flag flipped, shifted");
        combine_flags(state->surface_tiles, declared, nullptr, tile_count(grid),
                      [](uint64_t d, uint64_t) { return ((d ^ ONES) & ONES) << 1; });
    } else if (scan) {
        memset(state->surface_tiles, 0, tile_count(grid));
    } else {
        memcpy(state->surface_tiles, state->copied_tiles, tile_count(grid));
    }
    const size_t whole_columns = grid.stride / TILE_BYTES;
    const bool narrow_last = static_cast<size_t>(grid.columns) > whole_columns;
    const size_t columns = static_cast<size_t>(grid.columns);
    stale.resize(columns);
    for (int band = 0; band < grid.bands; band++) {
        uint8_t *drawn = state->surface_tiles + static_cast<size_t>(band) * grid.columns;
        const uint8_t *held =
            known ? buffer->tiles + static_cast<size_t>(band) * grid.columns : nullptr;
        const int first_row = band * TILE_ROWS;
        const int end_row = std::min(grid.rows, first_row + TILE_ROWS);
        // First which tiles hold anything, a tile at a time, the ones known already left out.
        size_t looked_at = 0;
        const unsigned char *band_pixels =
            grid.pixels + static_cast<size_t>(first_row) * grid.stride;
        if (scan)
            looked_at += overlay_find_tiles(band_pixels, grid.stride, end_row - first_row, drawn,
                                            whole_columns);
        for (int row = first_row; scan && narrow_last && !drawn[whole_columns] && row < end_row;
             row++) {
            const size_t last = grid.stride - whole_columns * TILE_BYTES;
            looked_at += last;
            drawn[whole_columns] = any_set(grid.pixels + static_cast<size_t>(row) * grid.stride +
                                               whole_columns * TILE_BYTES,
                                           last);
        }
        traffic.read += looked_at;
        if (declared != nullptr)
            combine_flags(drawn, drawn, nullptr, columns,
                          [](uint64_t d, uint64_t) { return d & ONES; });
        // Then the drawn tiles are moved, neighbours in one call, over the band just read, so
        // it comes from the cache.
        find_stretches(grid, drawn, &band_runs);
        for (int row = first_row; row < end_row; row++) {
            const size_t line = static_cast<size_t>(row) * grid.stride;
            for (const tile_run &r : band_runs)
                move(line + r.from, r.length);
        }
        // What an earlier drawing left in tiles this one did not draw (in any of them when the
        // buffer's contents are not known), a stretch at a time.
        if (held != nullptr)
            combine_flags(stale.data(), drawn, held, columns,
                          [](uint64_t d, uint64_t h) { return (d ^ ONES) & h; });
        else
            combine_flags(stale.data(), drawn, nullptr, columns,
                          [](uint64_t d, uint64_t) { return (d ^ ONES) & ONES; });
        find_stretches(grid, stale.data(), &band_runs);
        for (int row = first_row; row < end_row; row++) {
            const size_t line = static_cast<size_t>(row) * grid.stride;
            for (const tile_run &r : band_runs)
                zero(line + r.from, r.length);
        }
    }

    const size_t count = tile_count(grid);
    if (check) {
        for (size_t i = 0; i < count; i++) {
            if (state->surface_tiles[i] && !state->declared_tiles[i]) {
                declarations_trusted = false;
                syslog(LOG_WARNING,
                       "%s(): a drawing left pixels outside the parts it declared; every drawing "
                       "is searched whole from now on",
                       "move_drawing");
                break;
            }
        }
    }
    if (!known) {
        g_free(buffer->tiles);
        buffer->tiles = static_cast<uint8_t *>(g_malloc(count));
        buffer->columns = grid.columns;
        buffer->bands = grid.bands;
    }
    memcpy(buffer->tiles, state->surface_tiles, count);
    if (state->copy_source != nullptr) {
        // Its own surface was left as pre-render cleared it.
        memset(state->surface_tiles, 0, count);
        state->picture_elsewhere = true;
    }
}

// Writes the copy under way into the context's own surface, for the passes that move whole
// surfaces (the source, of the same size and layout, holds nothing beyond its drawing).
void take_copy(backend_state *state)
{
    if (state->copy_source == nullptr)
        return;
    const size_t bytes = surface_bytes(state->surface);
    cairo_surface_flush(state->surface);
    memcpy(cairo_image_surface_get_data(state->surface),
           cairo_image_surface_get_data(state->copy_source), bytes);
    traffic.read += bytes;
    traffic.written += bytes;
    cairo_surface_mark_dirty(state->surface);
    g_clear_pointer(&state->copy_source, cairo_surface_destroy);
}

} // namespace

int32_t qvoverlay_backend_buffer_length(int colorspace, int width, int height)
{
    int64_t pixels = static_cast<int64_t>(width) * height;
    int64_t length;
    switch (colorspace) {
    case QVOVERLAY_COLORSPACE_4BIT_PALETTE:
        length = pixels / 2;
        break;
    case QVOVERLAY_COLORSPACE_1BIT_PALETTE:
        length = pixels / 8;
        break;
    default:
        length = pixels * 4;
        break;
    }
    // No buffer this large can be mapped on a 32-bit system; 0 makes the mapping fail cleanly.
    if (length < 0 || length > INT32_MAX)
        return 0;
    return static_cast<int32_t>(length);
}

qvoverlay_convert_func qvoverlay_backend_convert_for(int colorspace)
{
    switch (colorspace) {
    case QVOVERLAY_COLORSPACE_4BIT_PALETTE:
        return overlay_reverse_nibbles_for_4bit_palette;
    case QVOVERLAY_COLORSPACE_1BIT_PALETTE:
        return overlay_reverse_bits_for_1bit_palette;
    default:
        return overlay_swap_bytes_for_argb32;
    }
}

void qvoverlay_backend_adjust_overlay_size(int *width, int *height)
{
    g_return_if_fail(width != nullptr && height != nullptr);
    int adjusted = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, *width) / 4;
    if (adjusted != *width)
        *width = adjusted;
}

backend_state *qvoverlay_backend_init(void)
{
    return g_new0(backend_state, 1);
}

void qvoverlay_backend_cleanup(backend_state *state)
{
    if (state == nullptr)
        return;
    drop_drawing(state);
    g_clear_pointer(&state->surface_tiles, g_free);
    g_clear_pointer(&state->copied_tiles, g_free);
    g_clear_pointer(&state->copy_source, cairo_surface_destroy);
    g_clear_pointer(&state->declared_tiles, g_free);
    for (backend_buffer &b : state->buffers)
        forget_buffer(&b);
    g_free(state);
}

void qvoverlay_backend_forget_mapping(backend_state *state, void *mapping)
{
    if (state == nullptr || mapping == nullptr)
        return;
    if (backend_buffer *b = buffer_at(state, mapping))
        forget_buffer(b);
}

qvoverlay_buffer_traffic qvoverlay_backend_traffic(void)
{
    return traffic;
}

void qvoverlay_backend_set_tiles(bool enabled)
{
    tiles_enabled = enabled;
}

uint64_t qvoverlay_backend_check_declarations(unsigned every)
{
    check_every = every > 0 ? every : 1;
    declared_drawings = 0;
    // The first drawing found outside its declaration ends the checks, so there is one at most.
    const uint64_t found = declarations_trusted ? 0 : 1;
    declarations_trusted = true;
    return found;
}

cairo_t *qvoverlay_backend_pre_render(overlay_context *ctx, GError **error, double scale)
{
    g_return_val_if_fail(ctx != nullptr && ctx->backend != nullptr, nullptr);
    backend_state *state = ctx->backend;
    const colorspace_format &fmt = format_for(ctx->colorspace);

    // A drawing never finished ends now; its surface is cleared below like any other.
    g_clear_pointer(&state->cr, cairo_destroy);
    const int width = ctx->width / fmt.width_divisor;
    bool fresh = false;
    if (!surface_fits(state->surface, fmt.format, width, ctx->height)) {
        drop_drawing(state);
        g_clear_pointer(&state->surface_tiles, g_free);
        state->surface = create_surface(fmt.format, width, ctx->height);
        cairo_surface_set_user_data(state->surface, &OWNER_KEY, state, nullptr);
        fresh = true;
    }
    cairo_status_t status = cairo_surface_status(state->surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE,
                    "Failed to init cairo surface: %s", cairo_status_to_string(status));
        return nullptr;
    }
    state->cr = cairo_create(state->surface);

    // A new surface starts out transparent; a kept one still holds the last drawing, in the
    // tiles found when it was moved out (anywhere, if it never was).
    const tile_grid grid = grid_of(state->surface);
    if (!fresh && grid.columns > 0) {
        cairo_surface_flush(state->surface);
        clear_surface(state, grid);
        cairo_surface_mark_dirty(state->surface);
    } else if (!fresh) {
        unsigned char *pixels = cairo_image_surface_get_data(state->surface);
        if (pixels != nullptr) {
            cairo_surface_flush(state->surface);
            memset(pixels, 0, surface_bytes(state->surface));
            traffic.written += surface_bytes(state->surface);
            cairo_surface_mark_dirty(state->surface);
        }
    }
    // Until this drawing is moved out, anything may be anywhere.
    g_clear_pointer(&state->surface_tiles, g_free);
    g_clear_pointer(&state->copied_tiles, g_free);
    g_clear_pointer(&state->copy_source, cairo_surface_destroy);
    g_clear_pointer(&state->declared_tiles, g_free);
    state->picture_elsewhere = false;

    if (ctx->colorspace == QVOVERLAY_COLORSPACE_4BIT_PALETTE)
        cairo_scale(state->cr, 0.5 * scale, scale);
    else if (scale != 1.0)
        cairo_scale(state->cr, scale, scale);
    cairo_set_antialias(state->cr, fmt.antialias);
    cairo_set_fill_rule(state->cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_operator(state->cr, CAIRO_OPERATOR_OVER);
    return state->cr;
}

void qvoverlay_backend_post_render(overlay_context *ctx, void *destination)
{
    if (ctx == nullptr || ctx->backend == nullptr)
        return;
    backend_state *state = ctx->backend;

    if (ctx->mapping != nullptr && destination != nullptr && state->surface != nullptr) {
        cairo_surface_flush(state->surface);
        unsigned char *pixels = cairo_surface_get_type(state->surface) == CAIRO_SURFACE_TYPE_IMAGE
                                    ? cairo_image_surface_get_data(state->surface)
                                    : nullptr;
        const tile_grid grid = grid_of(state->surface);
        const size_t length =
            MIN(static_cast<size_t>(MAX(ctx->buffer_length, 0)), surface_bytes(state->surface));
        if (pixels != nullptr && pixels != destination && grid.columns > 0 &&
            length == grid.stride * static_cast<size_t>(grid.rows)) {
            g_free(state->surface_tiles);
            state->surface_tiles = static_cast<uint8_t *>(g_malloc(tile_count(grid)));
            move_drawing(ctx, grid, destination);
        } else if (pixels != nullptr && length > 0) {
            // Sizes the render pass did not round: the whole buffer, as it comes.
            take_copy(state);
            if (backend_buffer *b = buffer_at(state, destination))
                forget_buffer(b);
            if (ctx->swap_pixels) {
                qvoverlay_convert_func convert =
                    ctx->convert ? ctx->convert : qvoverlay_backend_convert_for(ctx->colorspace);
                convert(pixels, destination, static_cast<int>(length));
            } else if (pixels != destination) {
                memcpy(destination, pixels, length);
            }
            traffic.read += length;
            traffic.written += length;
        }
    }
    // The surface stays for the next drawing, with these pixels until then.
    g_clear_pointer(&state->cr, cairo_destroy);
    g_clear_pointer(&state->copied_tiles, g_free);
    g_clear_pointer(&state->copy_source, cairo_surface_destroy);
    g_clear_pointer(&state->declared_tiles, g_free);
}

int qvoverlay_copy_drawing(cairo_t *cr, cairo_surface_t *from)
{
    g_return_val_if_fail(cr != nullptr && from != nullptr, 0);
    cairo_surface_t *target = cairo_get_target(cr);
    auto *to = static_cast<backend_state *>(cairo_surface_get_user_data(target, &OWNER_KEY));
    auto *source = static_cast<backend_state *>(cairo_surface_get_user_data(from, &OWNER_KEY));
    // The source's drawing must have been moved out since it was drawn (a drawing under way has
    // no tiles yet), so its tiles are known, and be on its own surface; the target must be the
    // one a render callback is drawing on, still untouched.
    if (to == nullptr || source == nullptr || to == source || to->cr != cr ||
        to->copied_tiles != nullptr || to->declared_tiles != nullptr ||
        source->surface_tiles == nullptr || source->picture_elsewhere ||
        cairo_image_surface_get_format(target) != cairo_image_surface_get_format(from) ||
        cairo_image_surface_get_width(target) != cairo_image_surface_get_width(from) ||
        cairo_image_surface_get_height(target) != cairo_image_surface_get_height(from) ||
        cairo_image_surface_get_stride(target) != cairo_image_surface_get_stride(from))
        return 0;
    const tile_grid grid = grid_of(target);
    const tile_grid source_grid = grid_of(from);
    if (grid.columns == 0 || source_grid.columns == 0)
        return 0;

    // Read from the source when the drawing moves out, straight into the shared buffer.
    to->copy_source = cairo_surface_reference(from);
    to->copied_tiles = static_cast<uint8_t *>(g_memdup2(source->surface_tiles, tile_count(grid)));
    return 1;
}

int qvoverlay_declare_drawn(cairo_t *cr, const int *boxes, int count)
{
    g_return_val_if_fail(cr != nullptr && (boxes != nullptr || count == 0) && count >= 0, 0);
    cairo_surface_t *target = cairo_get_target(cr);
    auto *state = static_cast<backend_state *>(cairo_surface_get_user_data(target, &OWNER_KEY));
    if (state == nullptr || state->cr != cr || state->copied_tiles != nullptr)
        return 0;
    const tile_grid grid = grid_of(target);
    if (grid.columns == 0)
        return 0;
    // Pixels to bytes of a row: 32, 8 or 1 bits each.
    int bits;
    switch (cairo_image_surface_get_format(target)) {
    case CAIRO_FORMAT_ARGB32:
        bits = 32;
        break;
    case CAIRO_FORMAT_A8:
        bits = 8;
        break;
    case CAIRO_FORMAT_A1:
        bits = 1;
        break;
    default:
        return 0;
    }
    const int64_t width = cairo_image_surface_get_width(target);
    if (state->declared_tiles == nullptr)
        state->declared_tiles = static_cast<uint8_t *>(g_malloc0(tile_count(grid)));
    for (int i = 0; i < count; i++) {
        const int *b = boxes + 4 * static_cast<size_t>(i);
        const int64_t x0 = std::max<int64_t>(b[0], 0);
        const int64_t y0 = std::max<int64_t>(b[1], 0);
        const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(b[0]) + b[2], width);
        const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(b[1]) + b[3], grid.rows);
        if (x0 >= x1 || y0 >= y1)
            continue;
        const int64_t first_byte = x0 * bits / 8;
        const int64_t last_byte = (x1 * bits + 7) / 8 - 1;
        const int64_t first_column = first_byte / TILE_BYTES;
        const int64_t last_column = std::min<int64_t>(last_byte / TILE_BYTES, grid.columns - 1);
        for (int64_t band = y0 / TILE_ROWS; band <= (y1 - 1) / TILE_ROWS; band++)
            memset(state->declared_tiles + band * grid.columns + first_column, 1,
                   static_cast<size_t>(last_column - first_column + 1));
    }
    return 1;
}
