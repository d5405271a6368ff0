// The camera's video streams and the source resolution of each camera. A stream's bus
// properties are kept exactly as they were given, so a test can offer odd or broken streams;
// the fields below are what the simulator itself could make of them.
#pragma once

#include <cairo.h>
#include <glib.h>
#include <math.h>
#include <stdint.h>

#include <map>
#include <string>

struct sim_stream {
    int key = 0;                    // table key: `id` when the stream has one, otherwise negative
    int id = -1;                    // its "Stream" property, -1 when missing
    std::string path;               // its object path
    GVariant *properties = nullptr; // a{sv}, owned, sent verbatim
    int camera = -1;                // 0 for "quad"
    int width = 0;                  // 0 when "Resolution" could not be read
    int height = 0;
    int rotation = 0;
    bool mirrored = false;
    bool swap_pixels = false; // overlay buffers come in the service's own byte order
    // The scene alone, redrawn when the head moved, and the composited picture, rebuilt
    // lazily from it when the head moved or an overlay changed.
    cairo_surface_t *scene = nullptr;
    double scene_pan = NAN, scene_tilt = NAN, scene_fov = NAN;
    unsigned scene_generation = 0; // sim_scene_generation() the scene was drawn with
    cairo_surface_t *frame = nullptr;
    uint64_t frame_generation = 0;
};

void sim_stream_init(void);
void sim_stream_exit(void);

// Adds a stream from its bus properties (a{sv}). Without `path` it needs an unused int32
// "Stream" and lives at "/com/orvex/Graphics2/Stream/<Stream>"; with one (below the stream
// manager's path) its properties may be anything.
sim_stream *sim_stream_add(GVariant *properties, const char *path, GError **error);
void sim_stream_remove(sim_stream *stream);
sim_stream *sim_stream_find(int key);
sim_stream *sim_stream_find_path(const char *path);
// By key, so streams with a stream number come in number order.
const std::map<int, sim_stream *> &sim_stream_all(void);

// The built-in camera: camera 1 with a 1920x1080 source and five streams.
void sim_stream_add_defaults(void);
// Streams and sources from a key file (see README); adds to what is there.
bool sim_stream_load_file(const char *path, GError **error);
// One "--stream" option: "ID=WxH[,rotation=R][,mirror][,noswap][,camera=C][,type=T]".
bool sim_stream_add_option(const char *text, GError **error);

// The text GetSourceResolution answers for a camera, or null when the camera is unknown.
void sim_stream_set_source(int camera, const char *text);
const char *sim_stream_source(int camera);
// The source size when its text reads as WxH.
bool sim_stream_source_size(int camera, int *width, int *height);

// Something that shows in frames changed (an overlay, its position, a stream).
void sim_stream_invalidate(void);
// The composited picture of a stream (borrowed, valid until the next call), or null when the
// stream has no usable resolution.
cairo_surface_t *sim_stream_frame(sim_stream *stream);
