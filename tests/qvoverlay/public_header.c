/* The public header as a C program sees it: it must compile as C and its operations must
 * link with C names. */
#include "qvoverlay.h"

static void render(cairo_t *cr, int id, qvoverlay_stream_data *stream, int position_type, float x,
                   float y, int width, int height)
{
    (void)cr, (void)id, (void)stream, (void)position_type, (void)x, (void)y, (void)width,
        (void)height;
}

int public_header_default_width(void)
{
    qvoverlay_settings settings = {render, NULL, NULL};
    qvoverlay_overlay_data data;
    qvoverlay_init_overlay_data(&data);
    if (settings.render_callback == NULL || QVOVERLAY_ERROR != qvoverlay_error_quark())
        return -1;
    return data.width;
}
