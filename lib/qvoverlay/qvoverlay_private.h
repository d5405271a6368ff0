// Records shared by the overlay library's modules. Library-internal: applications use
// qvoverlay.h only.
#pragma once

#include "qvoverlay.h"

#include <cairo.h>
#include <gio/gio.h>
#include <glib.h>
#include <stdint.h>

// One overlay of the registry; owned by the registry table.
struct factory_overlay {
    int id;
    int anchor_point;
    int position_type;
    float x;
    float y;
    int width;
    int height;
    int z_index;
    int scale_to_stream;
    int colorspace;
};

enum stream_type {
    STREAM_TYPE_UNSET = 0,
    STREAM_TYPE_JPEG = 1,
    STREAM_TYPE_H264 = 2,
    STREAM_TYPE_H265 = 3,
    STREAM_TYPE_YCBCR = 4,
    STREAM_TYPE_VOUT = 5,
    STREAM_TYPE_OTHER = 6,
};

// One tracked stream; owned by the stream table, guarded by streams_mutex.
struct stream_entry {
    int id;
    int camera; // 0 is the quad view
    int width;
    int height;
    int rotation;
    int type; // stream_type
    int mirrored;
    int swap_pixels; // the service wants overlay pixels converted
    // overlay id (GINT_TO_POINTER) -> overlay_context, owned; value-destroy
    // overlay_free_overlay_context, so dropping an entry removes the overlay at the service.
    GHashTable *overlay_contexts;
};

// How many mappings of an overlay's other buffers stay in place besides the current one.
#define OVERLAY_SPARE_MAPPINGS 4

// Drawing state of one overlay_context (backend.cpp).
struct backend_state;

// Moves `length` bytes of finished pixels a 32-bit word at a time; a tail of 1 to 3 bytes
// is left alone.
typedef void (*qvoverlay_convert_func)(const void *source, void *destination, int length);

// One overlay on one stream at the graphics service.

struct overlay_context {
    GDBusProxy *factory_proxy;   // owned, may be null
    char *get_buffer_command;    // owned
    char *submit_buffer_command; // owned; null until the first buffer is mapped
    char *object_path;           // owned; null until the service created the overlay
    int32_t camera;              // -1 none, 0 quad view
    int32_t stream;              // -1 none
    int32_t swap_pixels;
    int32_t anchor_point;
    int32_t position_type;
    float x; // as last sent
    float y;
    int32_t width; // after the backend's width adjustment
    int32_t height;
    int32_t z_index;            // as last sent
    int32_t service_overlay_id; // -1 until read
    int32_t device_fd;          // owned; -1 none
    int32_t buffer_handle;      // byte offset in the camera device; -1 none
    void *mapping;              // buffer_length bytes, shared; null when none
    int32_t colorspace;
    int32_t buffer_length;
    qvoverlay_convert_func convert;
    backend_state *backend; // owned
    // Mappings of the service's other buffers of this overlay, kept for when their handles
    // come round again; handle -1 marks a free place. Owned; same length as `mapping`.
    struct {
        int32_t handle;
        void *mapping;
    } spare[OVERLAY_SPARE_MAPPINGS];
};

// Readers of the graphics service's replies, shared with the fuzz tests.
// overlay.cpp, on a command-channel reply as parsed (null when it is no JSON): the message of
// an error reply, or null when it is none; the "buffer" of a getBuffer reply, or false with
// the reason in *problem.
struct json_t;
char *parse_error_response(const json_t *root);
bool parse_buffer_handle(const json_t *root, int32_t *handle, const char **problem);
// stream_resolution.cpp: a GetSourceResolution text "<width>x<height>".
bool parse_resolution(const char *text, int *width, int *height);
