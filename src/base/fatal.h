// The end of the process after a failure the service cannot go on with: one line on standard
// error, then abort(). Nothing is undone first; the line is all that is left to read.
#pragma once

// Prints `format` and its arguments to standard error as they stand (the caller writes the
// line's end) and aborts.
[[noreturn]] void fatal_abort(const char *format, ...) __attribute__((format(printf, 1, 2)));
