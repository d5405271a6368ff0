/* Overlay client library: puts an application's own drawing, as an overlay, on every video
 * stream of the camera through the graphics service.
 *
 * Call qvoverlay_init() once with the callbacks, describe overlays with
 * qvoverlay_init_overlay_data() and qvoverlay_create_overlay(), and ask for qvoverlay_redraw()
 * whenever the picture changes. Every operation that can fail takes a GError out-parameter
 * last (NULL allowed) in the QVOVERLAY_ERROR domain, or passes the D-Bus layer's error on.
 * The library never aborts and creates no threads; it runs on the thread-default main
 * context of the thread that called qvoverlay_init(). Callbacks run inside a render pass and
 * must not call qvoverlay_redraw, qvoverlay_create_overlay, qvoverlay_destroy_overlay,
 * qvoverlay_reload_streams or qvoverlay_cleanup. */
#pragma once

#include <cairo.h>
#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

typedef enum {
    QVOVERLAY_POSITION_TOPLEFT = 0,
    QVOVERLAY_POSITION_TOPRIGHT = 1,
    QVOVERLAY_POSITION_BOTTOMLEFT = 2,
    QVOVERLAY_POSITION_BOTTOMRIGHT = 3,
    /* x and y normalised, each from -1.0 to 1.0, relative to the stream */
    QVOVERLAY_POSITION_RELATIVE = 4,
    /* x and y in whole pixels (0 or more) of the camera's source image */
    QVOVERLAY_POSITION_SOURCE = 5,
} qvoverlay_position_type;

typedef enum {
    QVOVERLAY_ANCHOR_TOPLEFT = 0,
    QVOVERLAY_ANCHOR_CENTER = 1,
} qvoverlay_anchor_point;

typedef enum {
    QVOVERLAY_COLORSPACE_ARGB32 = 0,
    QVOVERLAY_COLORSPACE_4BIT_PALETTE = 1,
    QVOVERLAY_COLORSPACE_1BIT_PALETTE = 2,
} qvoverlay_colorspace;

typedef enum {
    /* the size an overlay has for a stream at draw time is not positive */
    QVOVERLAY_ERROR_BAD_SIZE = 1000,
    /* a local resource or handle was not obtained */
    QVOVERLAY_ERROR_RESOURCE = 2000,
    /* the graphics service gave no, an unusable or an error reply */
    QVOVERLAY_ERROR_REPLY = 3000,
    /* a caller passed an invalid argument to a public operation */
    QVOVERLAY_ERROR_ARGUMENT = 5000,
    /* the graphics service is not available */
    QVOVERLAY_ERROR_NO_SERVICE = 6000,
} qvoverlay_error_code;

#define QVOVERLAY_ERROR (qvoverlay_error_quark())

/* The stream an overlay is drawn on, as the callbacks see it. A copy: writing into it
 * changes nothing in the library. */
typedef struct {
    int id;
    int camera; /* 0 is the quad view */
    int width;
    int height;
    int rotation; /* degrees */
    int mirrored;
} qvoverlay_stream_data;

/* Draws overlay `id` for `stream`. `cr` belongs to the library and must not be destroyed;
 * it already carries the stream scale, so drawing at the overlay's unscaled size fills the
 * buffer. `width` and `height` are the buffer's size. */
typedef void (*qvoverlay_render_callback)(cairo_t *cr, int id, qvoverlay_stream_data *stream,
                                          int position_type, float x, float y, int width,
                                          int height);
/* May change position and size of overlay `id` for this stream and this redraw only. */
typedef void (*qvoverlay_adjustment_callback)(int id, qvoverlay_stream_data *stream,
                                              int *position_type, float *x, float *y, int *width,
                                              int *height);
/* Non-zero keeps the stream, zero leaves it without overlays. */
typedef int (*qvoverlay_select_callback)(int camera, int width, int height, int rotation,
                                         int mirrored);

typedef struct {
    qvoverlay_render_callback render_callback;         /* required */
    qvoverlay_adjustment_callback adjustment_callback; /* NULL allowed */
    qvoverlay_select_callback select_callback;         /* NULL allowed */
} qvoverlay_settings;

/* Description of an overlay; qvoverlay_init_overlay_data() writes the defaults. */
typedef struct {
    int anchor_point;    /* qvoverlay_anchor_point, default TOPLEFT */
    int position_type;   /* qvoverlay_position_type, default RELATIVE */
    float x;             /* default 0.0 */
    float y;             /* default 0.0 */
    int width;           /* default 256 */
    int height;          /* default 256 */
    int z_index;         /* default 0 */
    int colorspace;      /* qvoverlay_colorspace, default ARGB32 */
    int scale_to_stream; /* default 1: follow the stream's size against the source's */
} qvoverlay_overlay_data;

GQuark qvoverlay_error_quark(void);

void qvoverlay_init(qvoverlay_settings *settings, GError **error);
void qvoverlay_cleanup(void);
void qvoverlay_init_overlay_data(qvoverlay_overlay_data *data);
/* Returns the new overlay's id, or -1 when refused. */
int qvoverlay_create_overlay(qvoverlay_overlay_data *data, GError **error);
void qvoverlay_destroy_overlay(int id, GError **error);
void qvoverlay_set_overlay_position(int id, int position_type, float x, float y, GError **error);
void qvoverlay_set_overlay_size(int id, int width, int height, GError **error);
void qvoverlay_redraw(GError **error);
void qvoverlay_reload_streams(GError **error);
/* A finished picture an application hands over instead of drawing on a cairo context: the
 * library writes it into the stream's buffer in that stream's pixel order, and writes only the
 * parts that differ from what that buffer (the service's buffers rotate) last received.
 *
 * `pixels` holds `height` rows of `stride` bytes laid out as the target of the render
 * callback's context would be for the same call: CAIRO_FORMAT_ARGB32 `width` pixels wide for
 * QVOVERLAY_COLORSPACE_ARGB32, CAIRO_FORMAT_A8 `width` / 2 wide for the 4-bit palette (each byte
 * two pixels), CAIRO_FORMAT_A1 `width` wide for the 1-bit palette, rows without slack. `runs`
 * lists `run_count` stretches of a row, sorted by row and then by `first`, not overlapping, in
 * bytes that are multiples of 4; every byte outside them is 0. */
typedef struct {
    int row;
    int first; /* first byte of the stretch in the row */
    int end;   /* one past its last byte */
} qvoverlay_run;

/* `rows` rows from `row` on, bytes `first` to `end` of each (multiples of 4). With `compare`
 * not 0, the box is likely to hold much of what the buffer holds: it is compared, and only
 * the words that differ are written. */
typedef struct {
    int row;
    int rows;
    int first;
    int end;
    int compare;
} qvoverlay_box;

/* Rows the library writes over the picture, from memory of the application's laid out as the
 * picture's rows are: `rows` rows from `row` on, bytes `first` to `end` of each (multiples of
 * 4), the first taken from `source` and each next one `source_stride` bytes after the one
 * before (0: the same row again and again). What the picture itself holds there is not seen. */
typedef struct {
    const unsigned char *source;
    int source_stride;
    int row;
    int rows;
    int first;
    int end;
} qvoverlay_patch;

typedef struct {
    const unsigned char *pixels;
    int stride;
    int height;
    const qvoverlay_run *runs;
    int run_count;
    /* Optional (0 and NULL for none). `tag` names this picture: the library keeps it with each
     * buffer the picture goes into and hands it back as `held` when it next asks for that
     * buffer. `changes` lists `change_count` boxes inside the picture, in any order and
     * overlapping or not, outside which this picture is the same as the one named `held`; the
     * library then writes them as they are, reading nothing else. Without `changes`, or with
     * `held` 0, it compares as above. */
    uint64_t tag;
    const qvoverlay_box *changes;
    int change_count;
    /* Optional (NULL and 0 for none): `patch_count` patches, written in that order after the
     * picture, in every buffer the picture goes into. The buffer then holds the picture with
     * the patches over it, and that is what `tag` names. `runs` cover the patches too, and a
     * later picture's `changes` cover where these patches were, as they cover the rest. */
    const qvoverlay_patch *patches;
    int patch_count;
} qvoverlay_picture;

/* Asked for before the render callback, with the stream, the buffer's size and colorspace, the
 * scale the render callback's context would carry, and the tag of the picture that buffer
 * holds (0 when it holds none the library knows of). Returns the picture for this buffer,
 * which the library has written before it calls anything of the application again, or NULL
 * to have the render callback draw instead; a picture that does not fit the buffer, or whose
 * stretches break the rules above, is drawn by the render callback too. */
typedef const qvoverlay_picture *(*qvoverlay_picture_callback)(int id,
                                                               qvoverlay_stream_data *stream,
                                                               int width, int height,
                                                               int colorspace, double scale,
                                                               uint64_t held);
/* NULL (the start) draws every buffer through the render callback. Not from a callback. */
void qvoverlay_set_picture_callback(qvoverlay_picture_callback callback);

/* Source size of `camera` in pixels, or -1 with the error set. */
int qvoverlay_get_max_resolution_width(int camera, GError **error);
int qvoverlay_get_max_resolution_height(int camera, GError **error);

G_END_DECLS
