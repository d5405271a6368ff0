// Arbitrary bytes as the PTZ library's preset list: one preset string per line, through the
// same parsing and table filling as a preset synchronisation. The table must stay within its
// slots, with every slot in use named by a field of its own string.
#include "state/config.h"
#include "ptz/ptz.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

[[noreturn]] void fail(const char *what, const char *detail)
{
    fprintf(stderr, "%s: %s\n", what, detail ? detail : "(none)");
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    config_init();
    atexit(config_exit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        // The library hands out C strings: a NUL ends the preset there.
        lines.push_back(input.substr(start, end - start).c_str());
        start = end + 1;
    }
    std::vector<const char *> presets;
    for (const std::string &line : lines)
        presets.push_back(line.c_str());

    // Each string alone: a name never holds the separators it was cut out by.
    for (const char *preset : presets) {
        char *name = nullptr;
        double pan = 0.0;
        if (parse_preset_string(preset, &name, &pan)) {
            if (!name || strchr(name, ':') || strchr(name, '=') || !strstr(preset, name))
                fail("name not from its own field", preset);
            free(name);
        } else if (name) {
            fail("name set on failure", preset);
        }
    }

    compass_config *record = config_transaction_begin();
    size_t used = ptz_fill_preset_table(record, presets.data(), presets.size());
    if (used > COMPASS_MAX_TAGS)
        fail("more tags than slots", nullptr);
    for (size_t i = 0; i < COMPASS_MAX_TAGS; ++i) {
        const compass_tag &tag = record->tags[i];
        if (tag.in_use != (i < used))
            fail("slot use does not match the count", nullptr);
        if (tag.in_use && !tag.name)
            fail("slot in use without a name", nullptr);
    }
    config_transaction_release();
    return 0;
}
