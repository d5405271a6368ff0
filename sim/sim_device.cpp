/*
 * Hands out page-aligned ranges of one shared memfd, first fit, from a map of free ranges. Init
 * creates, seals and maps the file and stores it in the shared state only once all steps have
 * worked. Alloc cuts a range out of the map; free zeroes it and merges it back with its
 * neighbours. Nothing here locks, so calls must not overlap.
 */
#include "sim_device.h"

#include "autoptr-fd.h"

#include <errno.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iterator>
#include <map>

namespace
{

struct device_state {
    int fd = -1;
    uint8_t *data = nullptr;
    uint32_t size = 0;
    // Free ranges, offset -> length, page-aligned, coalesced.
    std::map<uint32_t, uint32_t> free_ranges;
};

device_state device;

uint32_t page_round(uint32_t length)
{
    uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
    return (length + page - 1) / page * page;
}

} // namespace

bool sim_device_init(uint32_t size, GError **error)
{
    size = page_round(size);
    g_auto(VbFd) fd = memfd_create("camera-device", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The size has to be set before the seals, which forbid any later resize. Punching holes stays
    // possible, since no write seal is set.
    if (fd < 0 || ftruncate(fd, size) < 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0) {
        int err = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "camera device: %s",
                    g_strerror(err));
        return false;
    }
    void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        int err = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "camera device map: %s",
                    g_strerror(err));
        return false;
    }
    device.fd = vb_steal_fd(&fd);
    device.data = static_cast<uint8_t *>(data);
    device.size = size;
    device.free_ranges.clear();
    device.free_ranges[0] = size;
    return true;
}

void sim_device_exit(void)
{
    if (device.data)
        munmap(device.data, device.size);
    if (device.fd >= 0)
        close(device.fd);
    device = device_state{};
}

int sim_device_fd(void)
{
    return device.fd;
}

uint8_t *sim_device_data(void)
{
    return device.data;
}

uint32_t sim_device_size(void)
{
    return device.size;
}

bool sim_device_alloc(uint32_t length, uint32_t *offset)
{
    // Tested before rounding: device.size is a whole number of pages, so a length that passes
    // cannot round up past it or wrap.
    if (length == 0 || length > device.size)
        return false;
    length = page_round(length);
    for (auto it = device.free_ranges.begin(); it != device.free_ranges.end(); ++it) {
        if (it->second < length)
            continue;
        uint32_t start = it->first;
        // With 4096-byte pages, a request for 5000 takes 8192; from a range 0 -> 16384 it gets
        // offset 0 and leaves 8192 -> 8192.
        uint32_t rest = it->second - length;
        device.free_ranges.erase(it);
        if (rest > 0)
            device.free_ranges[start + length] = rest;
        *offset = start;
        return true;
    }
    return false;
}

void sim_device_free(uint32_t offset, uint32_t length)
{
    length = page_round(length);
    // Give the pages back to the kernel; they read as zeros afterwards. A client that still
    // maps them sees zeros too, which is what a real device would show for a freed buffer.
    if (fallocate(device.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) < 0)
        memset(device.data + offset, 0, length);
    // Merges with the range behind, then with the one before. With 0 -> 4096 and 8192 -> 4096
    // free, freeing 4096 bytes at 4096 first grows to 8192, then extends the range at 0 to 12288.
    auto next = device.free_ranges.lower_bound(offset);
    if (next != device.free_ranges.end() && offset + length == next->first) {
        length += next->second;
        device.free_ranges.erase(next);
    }
    auto it = device.free_ranges.lower_bound(offset);
    if (it != device.free_ranges.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == offset) {
            prev->second += length;
            return;
        }
    }
    device.free_ranges[offset] = length;
}
