#include "render/snapshot.h"

#include "draw/landmarks_draw.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace
{

// Every snapshot's tags are the ones to display, so their records share one empty table of
// overrides.
GHashTable *no_overrides = nullptr;

} // namespace

void render_snapshot_take(compass_config *record, render_snapshot *out)
{
    if (no_overrides == nullptr)
        no_overrides = g_hash_table_new(g_str_hash, g_str_equal);
    compass_config &key = out->key;
    // Whole bytes, padding included, so that equal records compare equal.
    memcpy(&key, record, sizeof key);
    key.moving = false;
    key.next_landmark_number = 0;
    key.tag_index = nullptr;
    key.tag_overrides = nullptr;
    // The strip draws the view the calibration formed (pan, tilt, fov); what it was formed from
    // and when the head reported it change nothing on the strip.
    key.pan_reported = key.tilt_reported = key.fov_reported = key.roll = 0.0;
    key.status_time = 0;
    key.calibration_enabled = false;
    memset(&key.calibration, 0, sizeof key.calibration);
    memset(key.sightings, 0, sizeof key.sightings);
    key.sighting_count = 0;
    key.next_sighting_number = 0;
    out->names.resize(COMPASS_MAX_TAGS);
    for (int i = 0; i < COMPASS_MAX_TAGS; i++) {
        compass_tag &tag = key.tags[i];
        const bool shown =
            tag.in_use && tag.name != nullptr && config_tag_should_display(record, tag.id);
        if (shown)
            out->names[i] = tag.name;
        else
            out->names[i].clear();
        if (!shown)
            memset(&tag, 0, sizeof tag);
        tag.name = nullptr;
    }
    if (key.landmark_count < 0)
        key.landmark_count = 0;
    if (key.landmark_count > COMPASS_MAX_LANDMARKS)
        key.landmark_count = COMPASS_MAX_LANDMARKS;
    for (int i = key.landmark_count; i < COMPASS_MAX_LANDMARKS; i++)
        memset(&key.landmarks[i], 0, sizeof key.landmarks[i]);
    out->moving = record->moving;
    out->sun_time = key.enabled && landmarks_sun_moves(&key) ? landmarks_time() : 0.0;

    memcpy(&out->record, &key, sizeof key);
    out->record.tag_overrides = no_overrides;
    for (int i = 0; i < COMPASS_MAX_TAGS; i++)
        out->record.tags[i].name =
            out->record.tags[i].in_use ? const_cast<char *>(out->names[i].c_str()) : nullptr;
}

bool render_snapshot_equal(const render_snapshot &a, const render_snapshot &b)
{
    return a.sun_time == b.sun_time && a.moving == b.moving &&
           memcmp(&a.key, &b.key, sizeof a.key) == 0 && a.names == b.names;
}

bool render_snapshot_same_ruler(const render_snapshot &a, const render_snapshot &b)
{
    // Byte ranges of the record around the view, the redraw rate, and the calibration with its
    // sightings: cleared in every snapshot, they are half the record.
    static_assert(offsetof(compass_config, sightings) ==
                      offsetof(compass_config, calibration) + sizeof(compass_config::calibration),
                  "the sightings follow the calibration");
    static const size_t SKIP[][2] = {
        {offsetof(compass_config, pan), offsetof(compass_config, fov) + sizeof(double)},
        {offsetof(compass_config, max_redraw_rate),
         offsetof(compass_config, max_redraw_rate) + sizeof(double)},
        {offsetof(compass_config, calibration),
         offsetof(compass_config, sightings) + sizeof(compass_config::sightings)},
    };
    const unsigned char *x = reinterpret_cast<const unsigned char *>(&a.key);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(&b.key);
    size_t from = 0;
    for (const auto &skip : SKIP) {
        if (memcmp(x + from, y + from, skip[0] - from) != 0)
            return false;
        from = skip[1];
    }
    return memcmp(x + from, y + from, sizeof a.key - from) == 0 && a.names == b.names;
}

void render_snapshot_exit(void)
{
    g_clear_pointer(&no_overrides, g_hash_table_unref);
}
