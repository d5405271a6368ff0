// Landmarks of the state record: adding, finding, removing, and placing them from the camera's
// location. Every operation expects the caller to be inside a transaction.
#pragma once

#include "state/config.h"

// Landmarks closer to the camera than this have no usable bearing.
#define LANDMARK_MIN_DISTANCE_M 1.0

// Whether a landmark this far from the camera has a bearing: not closer than
// LANDMARK_MIN_DISTANCE_M, and not that close to the camera's antipode either, where every
// great circle leads to it.
bool landmark_distance_has_bearing(double distance_m);

// 1 to 32 characters of valid UTF-8, none of them a control character.
bool landmark_text_valid(const char *text);

// The number of an id ("mark" and a decimal number without leading zeros, at least 1), or 0
// when `id` is not one.
uint32_t landmark_id_number(const char *id);

compass_landmark *landmark_lookup(compass_config *record, const char *id);

// Appends a landmark under the next free id (after the largest readable number, ids start
// again from the lowest free one); null when all slots are taken. By position, the
// bearing and distance follow from the record's location (see landmark_place).
compass_landmark *landmark_add_bearing(compass_config *record, const char *text, double bearing);
compass_landmark *landmark_add_position(compass_config *record, const char *text, double lat,
                                        double lon);
// Appends a landmark read back with its own id (the settings file); null when the slots are
// full or the id is taken. Later ids handed out are above it.
compass_landmark *landmark_restore(compass_config *record, const compass_landmark *landmark);

// False when no landmark has that id. Later landmarks keep their order.
bool landmark_remove(compass_config *record, const char *id);

// Bearing and distance of a landmark given by position, from the record's location: unplaced
// without a location, or when its distance has no bearing.
void landmark_place(const compass_config *record, compass_landmark *landmark);
// The same for every landmark, after the location changed.
void landmarks_relocate(compass_config *record);
