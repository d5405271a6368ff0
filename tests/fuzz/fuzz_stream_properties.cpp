// Arbitrary bytes as one object entry of the graphics service's stream list (path and
// interfaces with their properties), as GetManagedObjects and InterfacesAdded deliver it.
// The input is read as a value in GVariant's text form, and when it is none as a serialised
// value. A stream that is accepted must carry every property the render pass relies on.
#include "qvoverlay_private.h"
#include "settings.h"
#include "stream.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

int selected = 0;

int select_every_stream(int, int, int, int, int)
{
    ++selected;
    return 1;
}

void draw_nothing(cairo_t *, int, qvoverlay_stream_data *, int, float, float, int, int) {}

[[noreturn]] void fail(const char *what, GVariant *value)
{
    g_autofree char *text = g_variant_print(value, TRUE);
    fprintf(stderr, "%s: %s\n", what, text);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // An accepted stream warms the source-resolution cache over the system bus: make that
    // fail at once instead of reaching a real bus.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistabar-fuzz", TRUE);
    qvoverlay_settings settings = {};
    settings.render_callback = draw_nothing;
    settings.select_callback = select_every_stream;
    settings_set(&settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const GVariantType *type = G_VARIANT_TYPE("(oa{sa{sv}})");
    const char *text = reinterpret_cast<const char *>(data);
    g_autoptr(GVariant) entry = g_variant_parse(type, text, text + size, nullptr, nullptr);
    if (!entry) {
        g_autoptr(GBytes) bytes = g_bytes_new(data, size);
        entry = g_variant_ref_sink(g_variant_new_from_bytes(type, bytes, FALSE));
    }

    selected = 0;
    stream_entry *stream = get_stream_values(entry);
    if (stream) {
        if (selected != 1)
            fail("accepted without asking the application", entry);
        if (stream->id == -1 || stream->camera == -1 || stream->width == -1 ||
            stream->height == -1 || stream->rotation == -1 || !stream->overlay_contexts)
            fail("accepted without a property it needs", entry);
        stream_free(stream);
    }
    return 0;
}
