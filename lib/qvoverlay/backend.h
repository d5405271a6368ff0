// Drawing surfaces and the overlay pixel formats: one cairo surface per overlay context, kept
// from drawing to drawing and cleared at the start of each, whose pixels are copied or
// converted into the service's shared buffer afterwards.
#pragma once

#include "qvoverlay_private.h"

// Makes the width one whose ARGB32 rows have no slack (0 when cairo cannot handle it).
// The height is never changed.
void qvoverlay_backend_adjust_overlay_size(int *width, int *height);
backend_state *qvoverlay_backend_init(void);
// Null accepted. Destroys the context's surface (and a drawing left unfinished).
void qvoverlay_backend_cleanup(backend_state *state);
// Must be called before a shared buffer of the context is unmapped: what the backend knows of
// its contents would otherwise be taken for those of a buffer mapped at the same address.
void qvoverlay_backend_forget_mapping(backend_state *state, void *mapping);
// The cairo context to draw on (owned by the backend), or null with the error set. Its target
// is the context's surface, cleared to transparent; the surface is written nowhere else, so
// it holds the finished pixels of a drawing until the next pre-render of the same context
// (none for a drawing that was a copy: that moves out from the surface it copies).
cairo_t *qvoverlay_backend_pre_render(overlay_context *ctx, GError **error, double scale);
// Moves the pixels to `destination` and ends the drawing (the cairo context goes, the surface
// stays). Null ctx does nothing.
void qvoverlay_backend_post_render(overlay_context *ctx, void *destination);

// Bytes the backends of this process have read and written in drawing surfaces and shared
// buffers while clearing them and moving drawings out, since it started. The drawing itself
// is not in it.
struct qvoverlay_buffer_traffic {
    uint64_t read;
    uint64_t written;
};
qvoverlay_buffer_traffic qvoverlay_backend_traffic(void);
// Off: every clear and every move passes over the whole buffer; for comparisons.
void qvoverlay_backend_set_tiles(bool enabled);
// Drawings declared with qvoverlay_declare_drawn are searched whole, and what they drew
// compared with what they declared, once in `every` (1: each one); also trusts declarations
// again. Returns how many drawings were found to have drawn outside their declaration since
// the last call: 0 or 1, since the first one found ends the checks.
uint64_t qvoverlay_backend_check_declarations(unsigned every);

// Buffer length in bytes and conversion routine of a colorspace; unknown values act as ARGB32.
int32_t qvoverlay_backend_buffer_length(int colorspace, int width, int height);
qvoverlay_convert_func qvoverlay_backend_convert_for(int colorspace);

// The conversions (convert.cpp): `length` / 4 whole words, word i of the source to word i of
// the destination, which may be the same buffer; a tail of 1 to 3 bytes stays untouched.
// Byte b0 b1 b2 b3 -> b3 b2 b1 b0 in every word.
void overlay_swap_bytes_for_argb32(const void *source, void *destination, int length);
// Exchanges the two nibbles of every byte.
void overlay_reverse_nibbles_for_4bit_palette(const void *source, void *destination, int length);
// Reverses the eight bits of every byte, bytes staying in place.
void overlay_reverse_bits_for_1bit_palette(const void *source, void *destination, int length);

// Bytes across one tile of the backend's tile maps (backend.cpp).
#define OVERLAY_TILE_BYTES 64
// Sets known[k] to 1 for each of the `columns` tiles of one band that `known` does not mark
// (known[k] 0) and that holds a byte other than 0, and leaves it 0 for one that does not. Tile
// k is `rows` rows of OVERLAY_TILE_BYTES bytes from band + k * OVERLAY_TILE_BYTES on, `stride`
// bytes apart, each on a 4-byte boundary. Returns the bytes it read (convert.cpp).
size_t overlay_find_tiles(const unsigned char *band, size_t stride, int rows, uint8_t *known,
                          size_t columns);

// One implementation of the three conversions. Every one gives the same bytes; a build has
// one or two (x86-64: AVX2 where the processor has it, and the portable one).
struct overlay_convert_path {
    const char *name;
    qvoverlay_convert_func swap_bytes;
    qvoverlay_convert_func reverse_nibbles;
    qvoverlay_convert_func reverse_bits;
};
// The implementations this processor can run, for tests and benchmarks; the routines above
// use the first.
const overlay_convert_path *overlay_convert_paths(size_t *count);
