// Arbitrary bytes as the body of a POST through the service's own method table, run as an
// operator so the methods themselves are reached. Whatever the input, the answer must be a
// framed 200 answer whose JSON parses back.
#include "api/api_tables.h"
#include "api/cgijson.h"
#include "state/compass_persistent.h"
#include "state/config.h"
#include "user_db.h"

#include <glib/gstdio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "autoptr-jansson.h"

namespace
{

char *settings_dir = nullptr;

void remove_settings()
{
    g_autofree char *path = g_build_filename(settings_dir, "wayfinder.conf", nullptr);
    g_unlink(path);
    g_rmdir(settings_dir);
    g_free(settings_dir);
    config_exit();
}

// Three presets, as PTZ tracking would have filled the table.
void seed_tags()
{
    compass_config *c = config_transaction_begin();
    const char *names[] = {"Gate", "Dock", "Pier"};
    for (size_t i = 0; i < G_N_ELEMENTS(names); ++i) {
        c->tags[i].in_use = true;
        c->tags[i].name = strdup(names[i]);
    }
    config_tag_rebuild_index(c);
    config_transaction_release();
}

void drop_message(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

[[noreturn]] void fail(const char *what, const char *answer)
{
    fprintf(stderr, "%s: %s\n", what, answer ? answer : "(none)");
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    vbapi::run_under_user_db(*argv, FUZZ_USER_DB_DIR, {"fuzzer", {{"operator", {"fuzzer"}}}});
    // Every persisting method rewrites the settings file: keep it in memory where possible.
    const char *base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
    g_autofree char *pattern = g_build_filename(base, "vistabar-fuzz-XXXXXX", nullptr);
    settings_dir = g_mkdtemp(static_cast<char *>(g_steal_pointer(&pattern)));
    if (!settings_dir)
        fail("cannot make a settings folder", nullptr);
    g_autofree char *path = g_build_filename(settings_dir, "wayfinder.conf", nullptr);
    g_setenv("VISTABAR_SETTINGS", path, TRUE);
    // Parse failures are the common case here; their warnings would only slow the run down.
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, drop_message, nullptr);
    config_init();
    compass_persistent_load();
    seed_tags();
    atexit(remove_settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_autofree char *body = g_strndup(reinterpret_cast<const char *>(data), size);
    g_autofree char *answer = nullptr;
    qvcgi_handle_request(VERS_DESCR_LIST, METHOD_DESCR_LIST, nullptr, "POST", body, &answer);

    constexpr size_t prefix = sizeof QVCGI_HTTP_OK_PREFIX - 1;
    constexpr size_t suffix = sizeof QVCGI_HTTP_OK_SUFFIX - 1;
    if (!answer || strncmp(answer, QVCGI_HTTP_OK_PREFIX, prefix) != 0)
        fail("not a 200 answer", answer);
    const size_t length = strlen(answer);
    if (length < prefix + suffix || strcmp(answer + length - suffix, QVCGI_HTTP_OK_SUFFIX) != 0)
        fail("answer not framed", answer);
    g_autoptr(json_t) json = json_loadb(answer + prefix, length - prefix - suffix, 0, nullptr);
    if (!json)
        fail("answer is not JSON", answer);
    return 0;
}
