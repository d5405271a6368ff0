// Drawing surfaces and the overlay pixel formats: one cairo surface per overlay context, kept
// from drawing to drawing and cleared at the start of each, whose pixels are copied or
// converted into the service's shared buffer afterwards; or a picture the application hands
// over, written into the shared buffer where it differs from what that buffer last received.
#pragma once

#include "qvoverlay_private.h"

#include <vector>

// What one shared buffer of an overlay holds, as far as the backend wrote it.
struct backend_buffer {
    void *mapping = nullptr; // borrowed from the overlay_context; null marks a free place
    // The buffer holds 0 outside these stretches; meaningless while `known` is false.
    std::vector<qvoverlay_run> runs;
    bool known = false;
    uint64_t tag = 0; // of the picture last written here; 0 while `known` is false or untagged
};

// Drawing state of one overlay_context: the surface lives from the first pre-render to the
// cleanup, cr only between a successful pre-render and the following post-render.
struct backend_state {
    cairo_surface_t *surface = nullptr; // owned
    cairo_t *cr = nullptr;              // owned
    backend_buffer buffers[OVERLAY_SPARE_MAPPINGS + 1];
};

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
// is the context's surface, cleared to transparent.
cairo_t *qvoverlay_backend_pre_render(overlay_context *ctx, GError **error, double scale);
// Moves the pixels to `destination` and ends the drawing (the cairo context goes, the surface
// stays). Null ctx does nothing.
void qvoverlay_backend_post_render(overlay_context *ctx, void *destination);
// The tag of the picture `mapping` holds, 0 when none is known.
uint64_t qvoverlay_backend_held(backend_state *state, void *mapping);
// Writes `picture` (qvoverlay.h) into `destination`, one of the context's shared buffers, in
// the context's pixel order: its changes as they are when it has them and the buffer holds a
// tagged picture, else only the words that differ from what the backend last wrote there, or
// the whole buffer when that is not known. False, writing nothing, when the picture's size is
// not the buffer's or its stretches break the rules.
bool qvoverlay_backend_put_picture(overlay_context *ctx, const qvoverlay_picture *picture,
                                   void *destination);

// Bytes the backends of this process have read and written in drawing surfaces and shared
// buffers while clearing them and moving drawings out, since it started. The drawing itself
// is not in it.
struct qvoverlay_buffer_traffic {
    uint64_t read;
    uint64_t written;
};
qvoverlay_buffer_traffic qvoverlay_backend_traffic(void);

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

// Makes the `words` words of `to` those of `from`, writing only blocks of four words that
// differ somewhere; returns how many words it wrote (convert.cpp).
size_t overlay_write_differing(uint32_t *to, const uint32_t *from, size_t words);
// Like overlay_write_differing, with every word of `from` byte-swapped first (as
// overlay_swap_bytes_for_argb32 turns it).
size_t overlay_write_differing_swapped(uint32_t *to, const uint32_t *from, size_t words);
// Writes `rows` rows of `words` words each from `source` into `destination` converted by
// `convert` (null: copied as they are): the rows of `source` `source_stride` bytes apart (0: one
// row, again and again), those of `destination` `stride` apart. The two must not overlap.
void overlay_convert_rows_from(qvoverlay_convert_func convert, const void *source,
                               size_t source_stride, void *destination, size_t stride, size_t words,
                               size_t rows);
// Zeroes the blocks of `to` that are not all 0; returns how many words it wrote.
size_t overlay_zero_nonzero(uint32_t *to, size_t words);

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
