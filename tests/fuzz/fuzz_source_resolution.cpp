// Arbitrary bytes as the graphics service's answer to GetSourceResolution. A size that is
// read must be positive: every stream's scale is divided by it.
#include "qvoverlay_private.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A D-Bus string ends at its first NUL.
    g_autofree char *text = g_strndup(reinterpret_cast<const char *>(data), size);
    int width = -7;
    int height = -7;
    if (parse_resolution(text, &width, &height)) {
        if (width <= 0 || height <= 0) {
            fprintf(stderr, "not a size: %s gave %dx%d\n", text, width, height);
            abort();
        }
    } else if (width != -7 || height != -7) {
        fprintf(stderr, "refused but written: %s\n", text);
        abort();
    }
    return 0;
}
