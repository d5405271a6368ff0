#include "state/calibration.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr const char *ID_PREFIX = "sight";

} // namespace

const calib_params *calibration_in_force(const compass_config *record)
{
    return record->calibration_enabled && record->calibration.valid ? &record->calibration.params
                                                                    : nullptr;
}

void calibration_view_update(compass_config *record)
{
    const calib_head head = {record->pan_reported, record->tilt_reported, record->fov_reported};
    const calib_view view =
        calib_view_of(calibration_in_force(record), head, record->picture_aspect);
    record->pan = view.pan;
    record->tilt = view.tilt;
    record->roll = view.roll;
    record->fov = view.fov;
}

bool calibration_north_measured(const compass_config *record)
{
    return calibration_in_force(record) && record->calibration.north_fitted &&
           record->north_valid && record->north == record->calibration.params.north;
}

uint32_t sighting_id_number(const char *id)
{
    const size_t prefix = strlen(ID_PREFIX);
    if (!id || strncmp(id, ID_PREFIX, prefix) != 0)
        return 0;
    const char *digits = id + prefix;
    if (digits[0] < '1' || digits[0] > '9' || strlen(digits) > 10)
        return 0;
    guint64 number = 0;
    for (const char *c = digits; *c; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        number = number * 10 + (guint64)(*c - '0');
    }
    return number <= G_MAXUINT32 ? (uint32_t)number : 0;
}

calib_sighting *sighting_lookup(compass_config *record, const char *id)
{
    for (int i = 0; id && i < record->sighting_count; ++i)
        if (strcmp(record->sightings[i].id, id) == 0)
            return &record->sightings[i];
    return nullptr;
}

calib_sighting *sighting_add(compass_config *record, const calib_sighting *sighting)
{
    if (record->sighting_count >= COMPASS_MAX_SIGHTINGS || record->next_sighting_number == 0)
        return nullptr;
    calib_sighting *slot = &record->sightings[record->sighting_count++];
    *slot = *sighting;
    g_snprintf(slot->id, sizeof slot->id, "%s%u", ID_PREFIX, record->next_sighting_number);
    // After the last number there are no more ids to hand out, rather than old ones again.
    ++record->next_sighting_number;
    return slot;
}

calib_sighting *sighting_restore(compass_config *record, const calib_sighting *sighting)
{
    const uint32_t number = sighting_id_number(sighting->id);
    if (number == 0 || record->sighting_count >= COMPASS_MAX_SIGHTINGS ||
        sighting_lookup(record, sighting->id))
        return nullptr;
    calib_sighting *slot = &record->sightings[record->sighting_count++];
    *slot = *sighting;
    if (number >= record->next_sighting_number)
        record->next_sighting_number = number == G_MAXUINT32 ? 0 : number + 1;
    return slot;
}

bool sighting_remove(compass_config *record, const char *id)
{
    calib_sighting *slot = sighting_lookup(record, id);
    if (!slot)
        return false;
    const int index = (int)(slot - record->sightings);
    memmove(slot, slot + 1, sizeof *slot * (size_t)(record->sighting_count - index - 1));
    --record->sighting_count;
    memset(&record->sightings[record->sighting_count], 0, sizeof *slot);
    return true;
}
