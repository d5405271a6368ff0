/* Preloaded into the host's qemu-arm by armhf-run; built with the host's compiler.
 *
 * When an emulated program dies by a signal, qemu-arm prints "qemu: uncaught target
 * signal ..." on the program's standard error before it kills itself with that signal. A
 * program on the camera prints no such line, and tests that check a fatal path's exact
 * output would see it, so it is dropped here. Everything else passes through unchanged.
 *
 * The emulator hands its own environment to the emulated program, whose ARM loader cannot
 * load this host library: the constructor takes LD_PRELOAD out before qemu-arm copies it.
 * armhf-run passes the program's own LD_PRELOAD on through qemu-arm's -E option. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap);

static const char NOTICE[] = "qemu: uncaught target signal";

static int is_notice(FILE *stream, const char *format)
{
    return stream == stderr && strncmp(format, NOTICE, sizeof NOTICE - 1) == 0;
}

int __fprintf_chk(FILE *stream, int flag, const char *format, ...)
{
    if (is_notice(stream, format))
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = __vfprintf_chk(stream, flag, format, ap);
    va_end(ap);
    return n;
}

int fprintf(FILE *stream, const char *format, ...)
{
    if (is_notice(stream, format))
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stream, format, ap);
    va_end(ap);
    return n;
}

__attribute__((constructor)) static void leave_guest_environment_alone(void)
{
    unsetenv("LD_PRELOAD");
}
