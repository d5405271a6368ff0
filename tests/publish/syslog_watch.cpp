// Preloaded into the service: writes every line it sends to the system log into the file
// named by VBTEST_SYSLOG_LOG instead, one line each, "<priority> <message>", so that a test can
// see what reached the system log and at which level.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

void note(int priority, const char *format, va_list args)
{
    const char *path = getenv("VBTEST_SYSLOG_LOG");
    if (!path)
        return;
    char message[2048];
    vsnprintf(message, sizeof message, format, args);
    char line[2100];
    const int length = snprintf(line, sizeof line, "%d %s\n", LOG_PRI(priority), message);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || length <= 0)
        return;
    const ssize_t written =
        write(fd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    (void)written; // a line lost makes the test that reads the file fail, nothing else
    close(fd);
}

} // namespace

extern "C" void vsyslog(int priority, const char *format, va_list args)
{
    note(priority, format, args);
}

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    note(priority, format, args);
    va_end(args);
}

// The fortified forms that _FORTIFY_SOURCE builds call instead.
extern "C" void __vsyslog_chk(int priority, int, const char *format, va_list args)
{
    note(priority, format, args);
}

extern "C" void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    note(priority, format, args);
    va_end(args);
}
