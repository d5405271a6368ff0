// Arbitrary bytes as a reply on the graphics service's command channel, read the way a
// getBuffer or submitBuffer answer is read. A buffer handle, when one is read, must be the
// number the reply holds: any other would map some other part of the camera device.
#include "qvoverlay_private.h"

#include <autoptr-jansson.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

[[noreturn]] void fail(const char *what, const char *reply)
{
    fprintf(stderr, "%s: %s\n", what, reply);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The channel's reply is read as text up to its first NUL.
    g_autofree char *reply = g_strndup(reinterpret_cast<const char *>(data), size);

    // Read as the buffer exchange reads it: parsed once, then asked for an error and a handle.
    g_autoptr(json_t) root = json_loads(reply, 0, nullptr);
    g_autofree char *message = parse_error_response(root);
    if (message && !g_utf8_validate(message, -1, nullptr))
        fail("error message is not text", reply);

    int32_t handle = -1;
    const char *problem = nullptr;
    if (parse_buffer_handle(root, &handle, &problem)) {
        json_t *buffer = json_object_get(json_object_get(root, "data"), "buffer");
        if (!json_is_integer(buffer) || json_integer_value(buffer) != handle)
            fail("handle is not the reply's number", reply);
        if (handle < 0)
            fail("negative handle", reply);
    } else if (!problem) {
        fail("refused without a reason", reply);
    }
    return 0;
}
