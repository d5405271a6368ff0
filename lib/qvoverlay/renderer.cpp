// Sizes are in buffer pixels: the registry holds the size the application asked for, the
// stream's scale factor turns it into the size on this stream, and rounding up to whole
// blocks of 16 (32 for the 1-bit palette) gives the size of the service's buffer, whose
// rows then have no slack. The application always draws in unscaled overlay units; the
// cairo context it gets carries the scale.
#include "renderer.h"

#include "backend.h"
#include "factory.h"
#include "overlay.h"
#include "stream_resolution.h"
#include "settings.h"

#include <limits.h>
#include <stdint.h>

namespace
{

qvoverlay_picture_callback picture_callback = nullptr;

// A pass reports its first error only; later ones would hide the cause behind a symptom.
void keep_first_error(GError **dest, GError *src)
{
    if (src == nullptr)
        return;
    if (dest != nullptr && *dest == nullptr)
        *dest = src;
    else
        g_error_free(src);
}

int scale_size(int size, double scale)
{
    // Out-of-range double to int conversion is undefined; such a size fails later anyway.
    double scaled = size * scale;
    if (!(scaled < (double)INT_MAX))
        return scaled > 0 ? INT_MAX : 0;
    if (scaled < (double)INT_MIN)
        return INT_MIN;
    return (int)scaled;
}

// Smallest multiple of `block` (a power of two) not below `size`; 0 stays 0. Done in
// unsigned arithmetic so the wrap at the top of the range is defined.
int round_up(int size, int block)
{
    uint32_t mask = (uint32_t)block - 1u;
    return (int)((((uint32_t)size - 1u) & ~mask) + (uint32_t)block);
}

gboolean overlay_is_gone(gpointer key, gpointer, gpointer registry)
{
    return registry == nullptr || !g_hash_table_contains((GHashTable *)registry, key);
}

// Releasing a context removes its overlay at the service (the table's value-destroy).
void remove_stale_contexts(GHashTable *contexts)
{
    g_hash_table_foreach_remove(contexts, overlay_is_gone, factory_get_overlays());
}

void draw_overlay(stream_entry *stream, const factory_overlay *overlay, GError **error)
{
    const qvoverlay_settings *settings = settings_get();
    GError *local = nullptr;

    qvoverlay_stream_data view = {};
    view.id = stream->id;
    view.camera = stream->camera;
    view.width = stream->width;
    view.height = stream->height;
    view.rotation = stream->rotation;
    view.mirrored = stream->mirrored;

    int position_type = overlay->position_type;
    float x = overlay->x;
    float y = overlay->y;
    int width = overlay->width;
    int height = overlay->height;

    if (settings->adjustment_callback != nullptr)
        settings->adjustment_callback(overlay->id, &view, &position_type, &x, &y, &width, &height);

    if (width <= 0 || height <= 0) {
        keep_first_error(error, g_error_new(qvoverlay_error_quark(), QVOVERLAY_ERROR_BAD_SIZE,
                                            "Invalid overlay size: %dx%d", width, height));
        return;
    }

    double scale = 1.0;
    if (overlay->scale_to_stream) {
        scale = stream_get_scale(stream, &local);
        if (local != nullptr) {
            keep_first_error(error, local);
            return;
        }
        width = scale_size(width, scale);
        height = scale_size(height, scale);
    }

    int block = overlay->colorspace == QVOVERLAY_COLORSPACE_1BIT_PALETTE ? 32 : 16;
    width = round_up(width, block);
    height = round_up(height, block);

    gpointer key = GINT_TO_POINTER(overlay->id);
    overlay_context *slot = (overlay_context *)g_hash_table_lookup(stream->overlay_contexts, key);
    int created =
        overlay_setup_overlay(&slot, stream, overlay->anchor_point, position_type, x, y, width,
                              height, overlay->z_index, 1, overlay->colorspace, &local);
    // The setup has already released any context it replaced: take the old one out of the
    // table without running the value-destroy function a second time.
    if (created == 1) {
        g_hash_table_steal(stream->overlay_contexts, key);
        g_hash_table_insert(stream->overlay_contexts, key, slot);
    } else if (slot == nullptr) {
        g_hash_table_steal(stream->overlay_contexts, key);
    }
    if (local != nullptr) {
        keep_first_error(error, local);
        return;
    }

    overlay_context *ctx = slot;
    overlay_get_buffer(ctx, &local);
    if (local != nullptr) {
        keep_first_error(error, local);
        return;
    }
    // A picture the application has ready goes into the buffer as it is.
    if (picture_callback != nullptr) {
        const qvoverlay_picture *picture =
            picture_callback(overlay->id, &view, width, height, overlay->colorspace, scale,
                             qvoverlay_backend_held(ctx->backend, ctx->mapping));
        if (picture != nullptr && qvoverlay_backend_put_picture(ctx, picture, ctx->mapping)) {
            overlay_submit_buffer(ctx, &local);
            keep_first_error(error, local);
            return;
        }
    }
    cairo_t *cr = overlay_pre_render(ctx, &local, scale);
    if (local != nullptr || cr == nullptr) {
        keep_first_error(error, local);
        return;
    }
    settings->render_callback(cr, overlay->id, &view, position_type, x, y, width, height);
    overlay_post_render(ctx, &local);
    if (local == nullptr)
        overlay_submit_buffer(ctx, &local);
    keep_first_error(error, local);
}

} // namespace

void qvoverlay_set_picture_callback(qvoverlay_picture_callback callback)
{
    picture_callback = callback;
}

void renderer_redraw_stream(stream_entry *stream, GError **error)
{
    g_return_if_fail(stream != nullptr);

    remove_stale_contexts(stream->overlay_contexts);

    GHashTable *registry = factory_get_overlays();
    if (registry == nullptr)
        return;
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, registry);
    while (g_hash_table_iter_next(&iter, nullptr, &value))
        draw_overlay(stream, (const factory_overlay *)value, error);
}

void renderer_redraw_streams(GHashTable *streams, GError **error)
{
    if (streams == nullptr)
        return;
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, streams);
    while (g_hash_table_iter_next(&iter, nullptr, &value))
        renderer_redraw_stream((stream_entry *)value, error);
}

void renderer_redraw_all(GHashTable *streams, GError **error)
{
    renderer_redraw_streams(streams, error);
}
