/*
 * Forms the record's view from the head's reported status, through the fitted model when one
 * applies, and edits the sightings in place. Sightings fill the first sighting_count slots without
 * gaps: lookups scan that range, additions take the slot after it, removal closes the hole. Adding
 * and restoring share one id counter in the record.
 */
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
    // The reported fields stay untouched, so a repeated call does not apply the model twice.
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
    // Compared exactly: a north even slightly off the fitted one counts as not measured.
    return calibration_in_force(record) && record->calibration.north_fitted &&
           record->north_valid && record->north == record->calibration.params.north;
}

uint32_t sighting_id_number(const char *id)
{
    return config_id_number(id, ID_PREFIX);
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
    // Ids beyond nine digits would not read back.
    if (record->sighting_count >= COMPASS_MAX_SIGHTINGS ||
        record->next_sighting_number > 999999999u)
        return nullptr;
    calib_sighting *slot = &record->sightings[record->sighting_count++];
    *slot = *sighting;
    // Written after the copy, which would otherwise leave the caller's id in the slot.
    g_snprintf(slot->id, sizeof slot->id, "%s%u", ID_PREFIX, record->next_sighting_number);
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
    // With the counter at 5, restoring sight12 makes it 13; restoring sight3 next leaves it at 13.
    if (number >= record->next_sighting_number)
        record->next_sighting_number = number + 1;
    return slot;
}

bool sighting_remove(compass_config *record, const char *id)
{
    calib_sighting *slot = sighting_lookup(record, id);
    if (!slot)
        return false;
    const int index = (int)(slot - record->sightings);
    // Removing index 1 of 5 moves 3 entries down, so pointers held to later slots no longer match
    // their sightings.
    memmove(slot, slot + 1, sizeof *slot * (size_t)(record->sighting_count - index - 1));
    --record->sighting_count;
    memset(&record->sightings[record->sighting_count], 0, sizeof *slot);
    return true;
}
