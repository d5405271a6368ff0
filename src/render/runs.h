// Where a finished strip holds anything, as the overlay library takes it: per row, stretches
// of whole 32-bit words, found by reading only where the drawing reported it drew.
#pragma once

#include <qvoverlay.h>

#include <stddef.h>

#include <vector>

// `pixels`: `height` rows of `stride` bytes (a multiple of 4), `bits_per_pixel` 32, 8 or 1.
// `boxes`: `count` rectangles of x, y, width and height in pixels that hold every pixel other
// than 0; null searches the whole picture. Fills `runs` sorted by row and byte; a stretch may
// hold a few words of 0 between others. Without `read` the boxes are taken as they are (in
// whole blocks of four words) and no pixel is read.
void render_find_runs(const unsigned char *pixels, int stride, int height, int bits_per_pixel,
                      const int *boxes, size_t count, bool read, std::vector<qvoverlay_run> *runs);

// One stretch for each row a box touches (boxes of x, y, width, height in pixels), over the
// whole words every box touches: where a picture whose boxes are trusted may hold anything, in
// as few runs as the library can take. It reads them only for a buffer whose picture it does
// not know.
void render_row_runs(const std::vector<int> &boxes, int stride, int height, int bits_per_pixel,
                     std::vector<qvoverlay_run> *runs);

// Zeroes the boxes (bytes of rows, multiples of 4) of `pixels`: the clearing of a picture
// before the next one is drawn, where its drawing reported what it drew.
void render_clear_boxes(unsigned char *pixels, int stride, const std::vector<qvoverlay_box> &boxes);

// Writes `patches` (their rows over a picture of `stride` bytes a row) into `pixels`, as the
// library writes them into a buffer, without conversion.
void render_apply_patches(unsigned char *pixels, int stride,
                          const std::vector<qvoverlay_patch> &patches);

// Puts the band's middle (ARGB32, from column `x`, row `y` on, `width` pixels wide, one value
// per row) back where `boxes` (bytes of rows) meet it, after they were cleared.
void render_restore_middle(unsigned char *pixels, int stride,
                           const std::vector<qvoverlay_box> &boxes, int x, int y, int width,
                           const std::vector<uint32_t> &rows);

// Appends `boxes` (x, y, width, height in pixels) as boxes of the whole words they touch, in
// bytes, as the overlay library takes changes; none is marked to be compared.
void render_word_boxes(const std::vector<int> &boxes, int stride, int height, int bits_per_pixel,
                       std::vector<qvoverlay_box> *out);
// The same, each box's `compare` holding the name given with it (drawn_area_set_name).
void render_named_word_boxes(const std::vector<int> &boxes, const std::vector<uint32_t> &names,
                             int stride, int height, int bits_per_pixel,
                             std::vector<qvoverlay_box> *out);

// Whether every row of each `settled` box (x, y, width, height in pixels of an ARGB32 picture)
// holds one value outside the `others` boxes: the check of a settled part drawn by stretching
// one column.
bool render_settled_rows_uniform(const unsigned char *pixels, int stride, int height,
                                 const std::vector<int> &settled, const std::vector<int> &others);

// Whether a word other than 0 lies outside `runs`: the check of the reported boxes.
bool render_ink_outside(const unsigned char *pixels, int stride, int height,
                        const std::vector<qvoverlay_run> &runs);

// Zeroes `runs` of `pixels` (rows of `stride` bytes, a multiple of 4): the clearing of a
// picture before the next one is drawn.
void render_clear_runs(unsigned char *pixels, int stride, const std::vector<qvoverlay_run> &runs);
