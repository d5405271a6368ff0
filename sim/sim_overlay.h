// Overlays as the graphics service keeps them: the properties a client set, a ring of
// buffers in the camera device, and a copy of the buffer last submitted, which is what
// viewers see until the next submit. Frames are composited from these copies on demand.
//
// Buffer byte order: on a stream whose "Q5ARGBSwap" is true the service reads its own order
// (32-bit pixels as bytes A, R, G, B; 4-bit palette with the first pixel in the high nibble;
// 1-bit palette with the first pixel in the most significant bit). On other streams it reads
// the drawing library's order on a little-endian host (B, G, R, A; low nibble first; least
// significant bit first). A client that converts wrongly therefore shows wrong colours.
#pragma once

#include <cairo.h>
#include <glib.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim_stream.h"

enum class sim_overlay_format { argb32, palette4, palette1 };
enum class sim_position_kind { topleft, topright, bottomleft, bottomright, point };

struct sim_overlay {
    int32_t id = 0;
    std::string path;
    std::string owner; // unique bus name of the creator
    unsigned registration = 0;
    std::map<std::string, std::string> properties; // as the client last sent them

    int stream = -1; // -1: every stream of `camera`
    int camera = -1; // -1: any camera
    int z_index = 0;
    sim_position_kind position = sim_position_kind::topleft;
    double x = 0, y = 0;
    bool source_reference = false;
    bool anchor_center = false;
    bool visible = true;
    int width = 0, height = 0;
    sim_overlay_format format = sim_overlay_format::argb32;
    int n_buffers = 0;

    uint32_t buffer_length = 0; // bytes per buffer
    uint32_t buffer_spacing = 0;
    uint32_t region_offset = 0; // first buffer in the camera device
    int next_buffer = 0;
    int handed_out = -1; // buffer given by getBuffer and not yet submitted
    // Copy of the last submitted buffer; empty before the first submit. Reused from submit to
    // submit, so a steady redraw allocates nothing.
    std::vector<uint8_t> submitted;

    unsigned get_buffers = 0, submits = 0, property_changes = 0;
};

// Gives the overlay's buffers back to the camera device and frees it. (An overlay itself is
// copied as a value, for changes that apply all or nothing, so the release is no destructor.)
struct sim_overlay_release {
    void operator()(sim_overlay *overlay) const;
};
using sim_overlay_ptr = std::unique_ptr<sim_overlay, sim_overlay_release>;

struct sim_counters {
    unsigned creates = 0, removes = 0, submits = 0, property_changes = 0, get_buffers = 0;
};

void sim_overlay_init(void);
// Frees every overlay and its buffers without counting removals.
void sim_overlay_exit(void);

// `properties` is a{ss}. Errors are G_DBUS_ERROR_INVALID_ARGS or G_DBUS_ERROR_LIMITS_EXCEEDED.
sim_overlay *sim_overlay_create(GVariant *properties, const char *owner, GError **error);
// `counted`: a client asked for it (as opposed to the service vanishing or the owner leaving).
void sim_overlay_remove(sim_overlay *overlay, bool counted);
bool sim_overlay_set_properties(sim_overlay *overlay, GVariant *properties, GError **error);
sim_overlay *sim_overlay_find(int32_t id);
sim_overlay *sim_overlay_find_path(const char *path);
const std::map<int32_t, sim_overlay_ptr> &sim_overlay_all(void);

// Channel operations; on failure `code` and `message` say why.
bool sim_overlay_get_buffer(int64_t id, uint32_t *offset, int *code, std::string *message);
bool sim_overlay_submit(int64_t id, int64_t buffer, int *code, std::string *message);

// Where the overlay's top-left corner lands on the stream; false when it is not on it.
bool sim_overlay_place(const sim_overlay *overlay, const sim_stream *stream, int *x, int *y);
// Paints the stream's overlays, lowest ZIndex first, onto its frame.
void sim_overlay_paint(const sim_stream *stream, cairo_t *cr);

// -1 gives the totals over all streams.
sim_counters sim_overlay_counters(int stream);
void sim_overlay_reset_counters(void);

// Channel error codes.
enum {
    SIM_CHANNEL_ERROR_PARSE = 1000,
    SIM_CHANNEL_ERROR_VERSION = 1001,
    SIM_CHANNEL_ERROR_METHOD = 1002,
    SIM_CHANNEL_ERROR_PARAMS = 1003,
    SIM_CHANNEL_ERROR_OVERLAY = 2000,
    SIM_CHANNEL_ERROR_BUFFER = 2001,
};
