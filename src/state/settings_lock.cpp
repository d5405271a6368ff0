#include "state/settings_lock.h"

#include "autoptr-fd.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// Open for the whole run: closing it would drop the lock.
int lock_fd = -1;
char *lock_path = nullptr;

// Where no lock file can be made, no settings can be saved either: the service runs on.
void note_failure(const char *reason)
{
    syslog(LOG_ERR, "Running without the settings lock %s: %s", lock_path, reason);
}

pid_t read_holder(int fd)
{
    char text[24] = {};
    const ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0)
        return 0;
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    return value > 0 && end != text && (*end == '\n' || *end == '\0') ? static_cast<pid_t>(value)
                                                                      : 0;
}

// Only a help for the line a second start prints: the lock is the kernel's, never the text.
void write_holder(int fd)
{
    char text[24];
    const int length = g_snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length)
        syslog(LOG_ERR, "Failed to note the owner in the settings lock %s: %s", lock_path,
               g_strerror(errno));
}

} // namespace

settings_lock_status settings_lock_take(const char *settings_file, pid_t *holder)
{
    g_return_val_if_fail(settings_file != nullptr, SETTINGS_LOCK_NONE);
    settings_lock_release();
    lock_path = g_strconcat(settings_file, ".lock", nullptr);
    *holder = 0;

    // Non-blocking: a FIFO put in its place must not hold the start-up.
    g_auto(VbFd) fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        note_failure(g_strerror(errno));
        return SETTINGS_LOCK_NONE;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        note_failure(g_strerror(errno));
        return SETTINGS_LOCK_NONE;
    }
    if (!S_ISREG(info.st_mode)) {
        note_failure("not a regular file");
        return SETTINGS_LOCK_NONE;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            *holder = read_holder(fd);
            return SETTINGS_LOCK_BUSY;
        }
        note_failure(g_strerror(errno));
        return SETTINGS_LOCK_NONE;
    }
    write_holder(fd);
    lock_fd = vb_steal_fd(&fd);
    return SETTINGS_LOCK_OWNED;
}

const char *settings_lock_path(void)
{
    return lock_path;
}

void settings_lock_release(void)
{
    if (lock_fd >= 0)
        close(lock_fd);
    lock_fd = -1;
    g_clear_pointer(&lock_path, g_free);
}
