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
// Pixel formats of the overlay buffers. The application draws on a cairo image surface in the
// native layout of this little-endian machine, or hands over a picture in that layout; the
// service's buffer gets those bytes unchanged, or converted word by word when the stream asks
// for swapped pixels:
//   ARGB32: cairo's memory order B G R A becomes A R G B;
//   4-bit palette: drawn on an A8 surface of half the width, each byte holding two indices,
//     the first pixel ending up in the high nibble;
//   1-bit palette: cairo's A1 keeps the first pixel in the lowest bit, the service wants it in
//     the highest.
// The render pass rounds sizes so surface rows have no slack and the surface memory is exactly
// one buffer; the copy is still bounded by the smaller of the two so a size that was not
// rounded cannot run past either end.
//
// A handed-over picture lists the stretches of its rows that hold anything. The service's
// buffers rotate and only ever read, so each still holds what was last written into it: the
// backend keeps, per buffer, the stretches it wrote there, and a new picture writes the words
// of its stretches that differ and zeroes those of the old stretches it does not cover. While
// the head moves, consecutive strips differ in a small part of their pixels.
#include "backend.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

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

void drop_drawing(backend_state *state)
{
    g_clear_pointer(&state->cr, cairo_destroy);
    g_clear_pointer(&state->surface, cairo_surface_destroy);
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

qvoverlay_buffer_traffic traffic;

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
        std::rotate(std::begin(state->buffers), std::begin(state->buffers) + 1,
                    std::end(state->buffers));
        slot = &state->buffers[G_N_ELEMENTS(state->buffers) - 1];
    }
    slot->mapping = mapping;
    slot->runs.clear();
    slot->known = false;
    slot->tag = 0;
    return slot;
}

void forget_buffer(backend_buffer *b)
{
    b->mapping = nullptr;
    b->runs.clear();
    b->runs.shrink_to_fit();
    b->known = false;
    b->tag = 0;
}

qvoverlay_convert_func convert_of(const overlay_context *ctx)
{
    if (!ctx->swap_pixels)
        return nullptr;
    return ctx->convert ? ctx->convert : qvoverlay_backend_convert_for(ctx->colorspace);
}

bool boxes_valid(const qvoverlay_picture *p)
{
    if (p->changes == nullptr)
        return true;
    if (p->change_count < 0)
        return false;
    for (int i = 0; i < p->change_count; i++) {
        const qvoverlay_box &b = p->changes[i];
        if (b.row < 0 || b.rows < 0 || b.rows > p->height - b.row || b.first < 0 ||
            b.end > p->stride || b.first > b.end || b.first % 4 != 0 || b.end % 4 != 0)
            return false;
    }
    return true;
}

bool patches_valid(const qvoverlay_picture *p)
{
    if (p->patch_count < 0 || (p->patch_count > 0 && p->patches == nullptr))
        return false;
    for (int i = 0; i < p->patch_count; i++) {
        const qvoverlay_patch &q = p->patches[i];
        if (q.row < 0 || q.rows < 0 || q.rows > p->height - q.row || q.first < 0 ||
            q.end > p->stride || q.first > q.end || q.first % 4 != 0 || q.end % 4 != 0 ||
            q.source_stride < 0 || (q.source == nullptr && q.rows > 0 && q.end > q.first))
            return false;
    }
    return true;
}

bool runs_valid(const qvoverlay_picture *p)
{
    if (p->run_count < 0 || (p->run_count > 0 && p->runs == nullptr))
        return false;
    int row = -1, end = 0;
    for (int i = 0; i < p->run_count; i++) {
        const qvoverlay_run &r = p->runs[i];
        if (r.row < 0 || r.row >= p->height || r.first < 0 || r.end > p->stride ||
            r.first >= r.end || r.first % 4 != 0 || r.end % 4 != 0)
            return false;
        if (r.row < row || (r.row == row && r.first < end))
            return false;
        if (r.row != row)
            row = r.row;
        end = r.end;
    }
    return true;
}

// Stretch scratch for the conversion of one stretch; no pass runs inside another.
std::vector<uint32_t> converted;

// Makes `words` words at `to` those of `from` converted, writing only the blocks that differ;
// the ARGB32 swap is done word by word as the words are compared. Returns the words written.
size_t write_differing(qvoverlay_convert_func convert, const unsigned char *from, unsigned char *to,
                       size_t words)
{
    auto *out = reinterpret_cast<uint32_t *>(to);
    const auto *in = reinterpret_cast<const uint32_t *>(from);
    if (convert == overlay_swap_bytes_for_argb32)
        return overlay_write_differing_swapped(out, in, words);
    if (convert) {
        if (converted.size() < words)
            converted.resize(words);
        convert(from, converted.data(), static_cast<int>(words * 4));
        return overlay_write_differing(out, converted.data(), words);
    }
    return overlay_write_differing(out, in, words);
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
    return new backend_state();
}

void qvoverlay_backend_cleanup(backend_state *state)
{
    if (state == nullptr)
        return;
    drop_drawing(state);
    delete state;
}

void qvoverlay_backend_forget_mapping(backend_state *state, void *mapping)
{
    if (state == nullptr || mapping == nullptr)
        return;
    if (backend_buffer *b = buffer_at(state, mapping))
        forget_buffer(b);
}

uint64_t qvoverlay_backend_held(backend_state *state, void *mapping)
{
    if (state == nullptr || mapping == nullptr)
        return 0;
    const backend_buffer *b = buffer_at(state, mapping);
    return b != nullptr && b->known ? b->tag : 0;
}

qvoverlay_buffer_traffic qvoverlay_backend_traffic(void)
{
    return traffic;
}

cairo_t *qvoverlay_backend_pre_render(overlay_context *ctx, GError **error, double scale)
{
    g_return_val_if_fail(ctx != nullptr && ctx->backend != nullptr, nullptr);
    backend_state *state = ctx->backend;
    const colorspace_format &fmt = format_for(ctx->colorspace);

    // A drawing never finished ends now; its surface is cleared below like any other.
    g_clear_pointer(&state->cr, cairo_destroy);
    const int width = ctx->width / fmt.width_divisor;
    if (!surface_fits(state->surface, fmt.format, width, ctx->height)) {
        drop_drawing(state);
        state->surface = cairo_image_surface_create(fmt.format, width, ctx->height);
    }
    cairo_status_t status = cairo_surface_status(state->surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE,
                    "Failed to init cairo surface: %s", cairo_status_to_string(status));
        return nullptr;
    }
    state->cr = cairo_create(state->surface);

    unsigned char *pixels = cairo_image_surface_get_data(state->surface);
    if (pixels != nullptr) {
        cairo_surface_flush(state->surface);
        memset(pixels, 0, surface_bytes(state->surface));
        traffic.written += surface_bytes(state->surface);
        cairo_surface_mark_dirty(state->surface);
    }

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
        const size_t length =
            MIN(static_cast<size_t>(MAX(ctx->buffer_length, 0)), surface_bytes(state->surface));
        if (pixels != nullptr && length > 0) {
            // The whole buffer is written: a later picture cannot tell what of it holds ink.
            if (backend_buffer *b = buffer_at(state, destination))
                forget_buffer(b);
            if (qvoverlay_convert_func convert = convert_of(ctx))
                convert(pixels, destination, static_cast<int>(length));
            else if (pixels != destination)
                memcpy(destination, pixels, length);
            traffic.read += length;
            traffic.written += length;
        }
    }
    // The surface stays for the next drawing.
    g_clear_pointer(&state->cr, cairo_destroy);
}

bool qvoverlay_backend_put_picture(overlay_context *ctx, const qvoverlay_picture *picture,
                                   void *destination)
{
    g_return_val_if_fail(ctx != nullptr && ctx->backend != nullptr && picture != nullptr, false);
    const colorspace_format &fmt = format_for(ctx->colorspace);
    const int stride = cairo_format_stride_for_width(fmt.format, ctx->width / fmt.width_divisor);
    const int64_t length = static_cast<int64_t>(stride) * ctx->height;
    if (picture->pixels == nullptr || picture->stride != stride || picture->height != ctx->height ||
        length != ctx->buffer_length || length <= 0 || stride % 4 != 0 || !runs_valid(picture) ||
        !boxes_valid(picture) || !patches_valid(picture))
        return false;
    if (destination == nullptr)
        return true;

    backend_buffer *buffer = buffer_for(ctx->backend, destination);
    const qvoverlay_convert_func convert = convert_of(ctx);
    auto *out = static_cast<unsigned char *>(destination);
    if (buffer->known && buffer->tag != 0 && picture->changes != nullptr) {
        // The application knows what this buffer holds and where the new picture differs.
        uint64_t read = 0, written = 0;
        for (int i = 0; i < picture->change_count; i++) {
            const qvoverlay_box &b = picture->changes[i];
            const int n = b.end - b.first;
            const size_t words = static_cast<size_t>(n) / 4;
            size_t at = static_cast<size_t>(b.row) * stride + b.first;
            if (b.compare == 0) {
                overlay_convert_rows_from(
                    convert, picture->pixels + at, static_cast<size_t>(stride), out + at,
                    static_cast<size_t>(stride), words, static_cast<size_t>(b.rows));
                written += 4 * static_cast<uint64_t>(words) * b.rows;
                read += 4 * static_cast<uint64_t>(words) * b.rows;
                continue;
            }
            for (int k = 0; k < b.rows; k++, at += stride)
                written += 4 * write_differing(convert, picture->pixels + at, out + at, words);
            read += 2 * static_cast<uint64_t>(n) * b.rows;
        }
        traffic.read += read;
        traffic.written += written;
    } else if (!buffer->known) {
        if (convert)
            convert(picture->pixels, destination, static_cast<int>(length));
        else
            memcpy(destination, picture->pixels, static_cast<size_t>(length));
        traffic.read += static_cast<uint64_t>(length);
        traffic.written += static_cast<uint64_t>(length);
    } else {
        size_t words_read = 0, words_written = 0;
        auto word_at = [&](int row, int byte) {
            return reinterpret_cast<uint32_t *>(out + static_cast<size_t>(row) * stride + byte);
        };
        // The old stretches of a row minus the new ones are zeroed.
        const qvoverlay_run *old_run = buffer->runs.data();
        const qvoverlay_run *old_end = old_run + buffer->runs.size();
        const qvoverlay_run *new_run = picture->runs;
        const qvoverlay_run *new_end = new_run + picture->run_count;
        for (int row = 0; row < ctx->height; row++) {
            const qvoverlay_run *row_new = new_run;
            while (new_run < new_end && new_run->row == row) {
                const size_t words = static_cast<size_t>(new_run->end - new_run->first) / 4;
                const unsigned char *from =
                    picture->pixels + static_cast<size_t>(row) * stride + new_run->first;
                words_written += write_differing(
                    convert, from, reinterpret_cast<unsigned char *>(word_at(row, new_run->first)),
                    words);
                words_read += 2 * words;
                new_run++;
            }
            // Both lists are sorted, so the new stretches that end before an old one starts
            // are passed once for the whole row.
            const qvoverlay_run *first_new = row_new;
            for (; old_run < old_end && old_run->row == row; old_run++) {
                int at = old_run->first;
                while (first_new < new_run && first_new->end <= at)
                    first_new++;
                for (const qvoverlay_run *n = first_new; n < new_run && at < old_run->end; n++) {
                    if (n->end <= at)
                        continue;
                    if (n->first >= old_run->end)
                        break;
                    if (n->first > at) {
                        const size_t words = static_cast<size_t>(n->first - at) / 4;
                        words_written += overlay_zero_nonzero(word_at(row, at), words);
                        words_read += words;
                    }
                    at = n->end;
                }
                if (at < old_run->end) {
                    const size_t words = static_cast<size_t>(old_run->end - at) / 4;
                    words_written += overlay_zero_nonzero(word_at(row, at), words);
                    words_read += words;
                }
            }
        }
        traffic.read += 4 * static_cast<uint64_t>(words_read);
        traffic.written += 4 * static_cast<uint64_t>(words_written);
    }
    uint64_t patched = 0;
    for (int i = 0; i < picture->patch_count; i++) {
        const qvoverlay_patch &q = picture->patches[i];
        const size_t words = static_cast<size_t>(q.end - q.first) / 4;
        overlay_convert_rows_from(convert, q.source, static_cast<size_t>(q.source_stride),
                                  out + static_cast<size_t>(q.row) * stride + q.first,
                                  static_cast<size_t>(stride), words, static_cast<size_t>(q.rows));
        patched += 4 * static_cast<uint64_t>(words) * q.rows;
    }
    traffic.read += patched;
    traffic.written += patched;
    buffer->runs.assign(picture->runs, picture->runs + picture->run_count);
    buffer->known = true;
    buffer->tag = picture->tag;
    return true;
}
