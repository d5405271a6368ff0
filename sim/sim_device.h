// The camera device: one sealed memfd of fixed size that holds every overlay buffer. Clients
// map buffers out of it at the byte offsets getBuffer hands out, so offsets are page-aligned
// and stay below 2 GiB (they travel as signed 32-bit integers).
#pragma once

#include <glib.h>
#include <stdint.h>

bool sim_device_init(uint32_t size, GError **error);
void sim_device_exit(void);

// Borrowed; a new descriptor for a client is a dup of it.
int sim_device_fd(void);
uint8_t *sim_device_data(void);
uint32_t sim_device_size(void);

// Reserves `length` bytes (rounded up to whole pages), zero-filled. False when there is no room.
bool sim_device_alloc(uint32_t length, uint32_t *offset);
// Returns a reservation; its pages are dropped so the next owner starts from zeros.
void sim_device_free(uint32_t offset, uint32_t length);
