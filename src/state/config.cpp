#include "state/config.h"

// A loop between the two files of this folder, and an inherent one: persisting is a step of
// closing a transaction, so the record calls the settings file, which reads the record back
// through a transaction of its own to write it.
#include "state/compass_persistent.h"

#include "base/fatal.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The record is exposed to the tests through config_transaction_begin only. Everything that
// holds it runs on the main thread here, HTTP requests too (the development HTTP server calls
// its handler there); a camera's own HTTP library may call the handler on a thread of its
// choosing, and the mutex is what keeps that safe.
namespace
{

compass_config config = {
    /* enabled */ true,
    /* projection */ 0,
    /* span */ 190.0,
    /* show_cardinals */ true,
    /* show_intercardinals */ false,
    /* north_valid */ false,
    /* north */ 0.0,
    /* show_info */ false,
    /* show_tags */ true,
    /* fill_color */ {1.0, 1.0, 1.0, 1.0},
    /* outline_color */ {0.0, 0.0, 0.0, 0.8},
    /* pan */ 0.0,
    /* tilt */ 0.0,
    /* fov */ 0.0,
    /* moving */ false,
    /* location_valid */ false,
    /* latitude */ 0.0,
    /* longitude */ 0.0,
    /* height_valid */ false,
    /* height */ 0.0,
    /* declination */ 0.0,
    /* picture_aspect */ 16.0 / 9.0,
    /* tags */ {},
    /* tag_index */ nullptr,
    /* tag_overrides */ nullptr,
    /* landmarks */ {},
    /* landmark_count */ 0,
    /* next_landmark_number */ 1,
    /* show_offscreen */ false,
    /* show_sun */ false,
    /* max_redraw_rate */ COMPASS_MAX_REDRAW_RATE,
    /* pan_reported */ 0.0,
    /* tilt_reported */ 0.0,
    /* fov_reported */ 0.0,
    /* roll */ 0.0,
    /* status_time */ 0,
    /* calibration_enabled */ true,
    /* calibration */ {},
    /* sightings */ {},
    /* sighting_count */ 0,
    /* next_sighting_number */ 1,
};

GMutex config_mutex; // zero-initialised static GMutex needs no g_mutex_init
config_callback_fn config_callback = nullptr;

} // namespace

void config_init(void)
{
    config.tag_index = g_hash_table_new_full(g_str_hash, g_str_equal, free, nullptr);
    config.tag_overrides = g_hash_table_new_full(g_str_hash, g_str_equal, free, nullptr);
}

void config_exit(void)
{
    g_clear_pointer(&config.tag_index, g_hash_table_destroy);
    g_clear_pointer(&config.tag_overrides, g_hash_table_destroy);
    for (compass_tag &tag : config.tags)
        free(tag.name);
    memset(config.tags, 0, sizeof config.tags);
    memset(config.landmarks, 0, sizeof config.landmarks);
    config.landmark_count = 0;
    config.next_landmark_number = 1;
}

void config_on_update(config_callback_fn callback)
{
    config_callback = callback;
}

compass_config *config_transaction_begin(void)
{
    g_mutex_lock(&config_mutex);
    return &config;
}

void config_transaction_release(void)
{
    g_mutex_unlock(&config_mutex);
}

void config_transaction_commit(void)
{
    // The callback redraws, and drawing opens its own transaction: unlock first.
    g_mutex_unlock(&config_mutex);
    if (config_callback)
        config_callback();
}

void config_transaction_persist(void)
{
    g_mutex_unlock(&config_mutex);
    if (config_callback)
        config_callback();
    compass_persistent_write();
}

compass_tag *config_tag_lookup(compass_config *record, const char *id)
{
    if (!record->tag_index)
        fatal_abort("%s: %s\n", __func__, "Tag index is not initialised");
    return static_cast<compass_tag *>(g_hash_table_lookup(record->tag_index, id));
}

int config_tag_display_override(compass_config *record, const char *id, gintptr hidden, bool force)
{
    if (!record->tag_index || !record->tag_overrides)
        fatal_abort("%s: %s\n", __func__, "Tag index is not initialised");
    bool known = g_hash_table_contains(record->tag_index, id);
    if (!known && !force)
        return 0;
    g_hash_table_insert(record->tag_overrides, strdup(id), GINT_TO_POINTER(hidden));
    return known ? 1 : 0;
}

int config_tag_should_display(compass_config *record, const char *id)
{
    if (!record->tag_overrides)
        fatal_abort("%s: %s\n", __func__, "Tag override table is not initialised");
    return g_hash_table_lookup(record->tag_overrides, id) == nullptr ? 1 : 0;
}

void config_tag_rebuild_index(compass_config *record)
{
    if (record->tag_index)
        g_hash_table_remove_all(record->tag_index);
    for (compass_tag &tag : record->tags) {
        if (!tag.in_use)
            continue;
        hash_string(tag.name ? tag.name : "", tag.id);
        if (record->tag_index)
            g_hash_table_insert(record->tag_index, strdup(tag.id), &tag);
    }
}

void hash_string(const char *name, char *out)
{
    uint64_t value = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        value = value * 33 + *p;
    snprintf(out, COMPASS_TAG_ID_SIZE, "tag%016" PRIx64, value);
}

uint32_t config_id_number(const char *id, const char *prefix)
{
    const size_t length = strlen(prefix);
    if (!id || strncmp(id, prefix, length) != 0)
        return 0;
    const char *digits = id + length;
    if (digits[0] < '1' || digits[0] > '9' || strlen(digits) > 9)
        return 0;
    uint32_t number = 0;
    for (const char *p = digits; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        number = number * 10 + (uint32_t)(*p - '0');
    }
    return number;
}
