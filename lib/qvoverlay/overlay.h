// One overlay on one stream at the graphics service: creation and moves over D-Bus, the
// buffer exchange over the shared command channel, and release. No locks of its own: the
// render pass calls everything here under the stream lock.
#pragma once

#include "qvoverlay_private.h"

// Brings *slot in line with the requested overlay. Returns 1 when a new context was made
// and stored in *slot (the old one, if any, was released); 0 when *slot holds the caller's
// context (unchanged or updated in place), or null after the old one was released and no new
// one could be made (the error says why). The caller never releases a context this function
// released.
int overlay_setup_overlay(overlay_context **slot, const stream_entry *stream, int anchor_point,
                          int position_type, float x, float y, int width, int height, int z_index,
                          int visible, int colorspace, GError **error);
// Fetches the current buffer and maps it (kept while the service names the same buffer).
void overlay_get_buffer(overlay_context *ctx, GError **error);
cairo_t *overlay_pre_render(overlay_context *ctx, GError **error, double scale);
// Never sets the error.
void overlay_post_render(overlay_context *ctx, GError **error);
// 1 on success, 0 with the error set.
int overlay_submit_buffer(overlay_context *ctx, GError **error);
// Sends `properties` ("(a{ss})", floating reference consumed) with SetProperties. Does
// nothing when ctx or its object path is null.
void overlay_set_property(overlay_context *ctx, GVariant *properties, GError **error);
// Sends a new stacking order; the stored z_index stays as it was.
void overlay_update_zindex(overlay_context *ctx, int z_index, GError **error);
// Removes the overlay at the service and frees the context. Null accepted; never reports.
void overlay_free_overlay_context(overlay_context *ctx);
// Drops the graphics proxy and the command channel shared by all contexts.
void overlay_cleanup(void);
