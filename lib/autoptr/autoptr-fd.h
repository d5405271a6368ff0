// Scope-bound file descriptors: g_auto(VbFd) fd = open(...); closes on every exit path.
// Take ownership out with vb_steal_fd().
#pragma once

#include <glib.h>
#include <unistd.h>

typedef int VbFd;

static inline void vb_fd_close(VbFd fd)
{
    if (fd >= 0)
        close(fd);
}
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(VbFd, vb_fd_close, -1)

static inline int vb_steal_fd(VbFd *fd)
{
    int out = *fd;
    *fd = -1;
    return out;
}
