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
#include "backend.h"

#include <string.h>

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
    g_free(state);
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
        state->surface = cairo_image_surface_create(fmt.format, width, ctx->height);
        fresh = true;
    }
    cairo_status_t status = cairo_surface_status(state->surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        g_set_error(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_RESOURCE,
                    "Failed to init cairo surface: %s", cairo_status_to_string(status));
        return nullptr;
    }
    state->cr = cairo_create(state->surface);

    // A new surface starts out transparent; a kept one still holds the last drawing.
    unsigned char *pixels = cairo_image_surface_get_data(state->surface);
    if (!fresh && pixels != nullptr) {
        cairo_surface_flush(state->surface);
        memset(pixels, 0, surface_bytes(state->surface));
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
        if (pixels != nullptr && ctx->buffer_length > 0) {
            size_t length =
                MIN(static_cast<size_t>(ctx->buffer_length), surface_bytes(state->surface));
            if (ctx->swap_pixels) {
                qvoverlay_convert_func convert =
                    ctx->convert ? ctx->convert : qvoverlay_backend_convert_for(ctx->colorspace);
                convert(pixels, destination, static_cast<int>(length));
            } else if (pixels != destination) {
                memcpy(destination, pixels, length);
            }
        }
    }
    // The surface stays for the next drawing, with these pixels until then.
    g_clear_pointer(&state->cr, cairo_destroy);
}
