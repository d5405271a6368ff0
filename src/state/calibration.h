// The calibration of the state record: the sightings it is fitted to, and the view it forms
// from the head's status. Every operation expects the caller to be inside a transaction.
#pragma once

#include "state/config.h"

// The model in force: the fit while it is held and enabled, else null (the head's own values).
const calib_params *calibration_in_force(const compass_config *record);

// Forms `pan`, `tilt`, `roll` and `fov` from the reported status and the model in force. Every
// writer of the status or the calibration calls it before its transaction ends.
void calibration_view_update(compass_config *record);

// Whether the bearings' accuracy is known: a fit in force whose north is the record's north (a
// north set by hand since is not one the fit measured).
bool calibration_north_measured(const compass_config *record);

// The number of a sighting id ("sight" and a decimal number as config_id_number takes it), or
// 0 when `id` is not one.
uint32_t sighting_id_number(const char *id);

calib_sighting *sighting_lookup(compass_config *record, const char *id);

// Appends `sighting` under the next free id (written into the stored copy); null when all
// slots are taken or the ids are used up.
calib_sighting *sighting_add(compass_config *record, const calib_sighting *sighting);
// Appends a sighting read back with its own id; null when the slots are full or the id is
// taken. Later ids handed out are above it.
calib_sighting *sighting_restore(compass_config *record, const calib_sighting *sighting);

// False when no sighting has that id. Later sightings keep their order.
bool sighting_remove(compass_config *record, const char *id);
