// Preloaded into a program under test: every system-log line it writes goes, one line each as
// "<priority>message", to the file named by VBTEST_SYSLOG instead of the host's system log.
// Without that variable the lines are dropped, so a test never fills the host's log.
//
// <syslog.h> is left out on purpose: with fortified headers it makes syslog an inline wrapper
// around __syslog_chk, and both must be defined here as the C library exports them.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace
{

void capture(int priority, const char *format, va_list args)
{
    const char *path = getenv("VBTEST_SYSLOG");
    if (!path || !format)
        return;
    char line[2048];
    int length = snprintf(line, sizeof line, "<%d>", priority & 7);
    if (length < 0)
        return;
    const int body =
        vsnprintf(line + length, sizeof line - static_cast<size_t>(length) - 1, format, args);
    if (body < 0)
        return;
    length += body;
    if (static_cast<size_t>(length) > sizeof line - 2)
        length = static_cast<int>(sizeof line - 2);
    line[length++] = '\n';
    // One write per line on an append-only descriptor: lines of several processes stay whole.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line, static_cast<size_t>(length));
    (void)written; // a lost line makes the test reading the file fail, nothing else
    close(fd);
}

} // namespace

extern "C" {

void openlog(const char *, int, int) {}
void closelog(void) {}

void vsyslog(int priority, const char *format, va_list args)
{
    capture(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int, const char *format, va_list args)
{
    capture(priority, format, args);
}

void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}
}
