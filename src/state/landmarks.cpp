/*
 * Keeps the record's landmarks packed in the first `landmark_count` slots and works out where
 * those given by position lie as seen from the camera. New landmarks take their id from a running
 * number, while restored ones bring their own and push that number past it. A landmark by position
 * is placed on entry, and the caller has to run landmarks_relocate after changing the location.
 * Returned pointers lead into the record's array, so a removal can leave them on a different
 * landmark.
 */
#include "state/landmarks.h"

#include "geo/geodesy.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Counts code points, not bytes: 32 of them at 4 bytes each plus the NUL just fill
// COMPASS_LANDMARK_TEXT_SIZE.
const size_t LANDMARK_MAX_CHARS = 32;
const char ID_PREFIX[] = "mark";
// The largest number an id may carry: nine digits, as landmark_id_number reads them.
const uint32_t MAX_ID_NUMBER = 999999999;

bool number_taken(const compass_config *record, uint32_t number)
{
    for (int i = 0; i < record->landmark_count; ++i) {
        if (landmark_id_number(record->landmarks[i].id) == number)
            return true;
    }
    return false;
}

// The next number from next_landmark_number on that no landmark holds, going round to 1
// past the largest; with fewer landmarks than numbers one is always free.
uint32_t take_number(compass_config *record)
{
    uint32_t number = record->next_landmark_number;
    for (;;) {
        // With mark1 and mark2 held and the next number at 1000000000, this goes to 1, then the
        // loop steps to 3.
        if (number < 1 || number > MAX_ID_NUMBER)
            number = 1;
        if (!number_taken(record, number))
            break;
        ++number;
    }
    record->next_landmark_number = number + 1;
    return number;
}

compass_landmark *append(compass_config *record, const char *text)
{
    // Checked before a number is taken, so a full list leaves the numbering unchanged.
    if (record->landmark_count >= COMPASS_MAX_LANDMARKS)
        return nullptr;
    const uint32_t number = take_number(record);
    compass_landmark *landmark = &record->landmarks[record->landmark_count++];
    // Callers set only the fields of their own kind; the rest must start as zero, such as `hidden`
    // and `distance`.
    memset(landmark, 0, sizeof *landmark);
    g_strlcpy(landmark->text, text, sizeof landmark->text);
    snprintf(landmark->id, sizeof landmark->id, "%s%u", ID_PREFIX, (unsigned)number);
    return landmark;
}

} // namespace

bool landmark_distance_has_bearing(double distance_m)
{
    // Half the circumference, the greatest distance on a sphere. A NaN distance fails both
    // comparisons and has no bearing.
    const double antipode_m = M_PI * GEO_EARTH_RADIUS_M;
    return distance_m >= LANDMARK_MIN_DISTANCE_M &&
           distance_m <= antipode_m - LANDMARK_MIN_DISTANCE_M;
}

bool landmark_text_valid(const char *text)
{
    // Validation comes first because the GLib calls below assume well-formed UTF-8.
    if (!text || !g_utf8_validate(text, -1, nullptr))
        return false;
    const size_t length = (size_t)g_utf8_strlen(text, -1);
    if (length < 1 || length > LANDMARK_MAX_CHARS)
        return false;
    for (const char *p = text; *p; p = g_utf8_next_char(p)) {
        if (g_unichar_iscntrl(g_utf8_get_char(p)))
            return false;
    }
    return true;
}

uint32_t landmark_id_number(const char *id)
{
    return config_id_number(id, ID_PREFIX);
}

compass_landmark *landmark_lookup(compass_config *record, const char *id)
{
    for (int i = 0; i < record->landmark_count; ++i) {
        if (strcmp(record->landmarks[i].id, id) == 0)
            return &record->landmarks[i];
    }
    return nullptr;
}

compass_landmark *landmark_add_bearing(compass_config *record, const char *text, double bearing)
{
    compass_landmark *landmark = append(record, text);
    if (landmark) {
        // A bearing needs no location, so the landmark is placed at once and landmark_place leaves
        // it alone.
        landmark->placed = true;
        landmark->bearing = bearing;
    }
    return landmark;
}

compass_landmark *landmark_add_position(compass_config *record, const char *text, double lat,
                                        double lon)
{
    compass_landmark *landmark = append(record, text);
    if (landmark) {
        landmark->by_position = true;
        landmark->lat = lat;
        landmark->lon = lon;
        landmark_place(record, landmark);
    }
    return landmark;
}

compass_landmark *landmark_restore(compass_config *record, const compass_landmark *landmark)
{
    const uint32_t number = landmark_id_number(landmark->id);
    if (number == 0 || landmark_lookup(record, landmark->id) ||
        record->landmark_count >= COMPASS_MAX_LANDMARKS)
        return nullptr;
    compass_landmark *slot = &record->landmarks[record->landmark_count++];
    *slot = *landmark;
    // With the next number at 3, restoring mark7 raises it to 8, while restoring mark2 leaves it
    // at 3.
    if (number >= record->next_landmark_number)
        record->next_landmark_number = number + 1;
    if (slot->by_position)
        landmark_place(record, slot);
    return slot;
}

bool landmark_remove(compass_config *record, const char *id)
{
    compass_landmark *landmark = landmark_lookup(record, id);
    if (!landmark)
        return false;
    compass_landmark *end = record->landmarks + record->landmark_count;
    // Removing the second of five moves three landmarks down; the ranges overlap, hence memmove.
    memmove(landmark, landmark + 1, (size_t)(end - landmark - 1) * sizeof *landmark);
    record->landmark_count--;
    memset(&record->landmarks[record->landmark_count], 0, sizeof *landmark);
    return true;
}

void landmark_place(const compass_config *record, compass_landmark *landmark)
{
    if (!landmark->by_position)
        return;
    // Cleared before the early returns, so a lost location leaves no stale bearing behind.
    landmark->placed = false;
    landmark->bearing = 0.0;
    landmark->distance = 0.0;
    if (!record->location_valid)
        return;
    const geo_point camera = {record->latitude, record->longitude};
    const geo_point target = {landmark->lat, landmark->lon};
    const double distance = geo_distance(camera, target);
    if (!landmark_distance_has_bearing(distance))
        return;
    landmark->placed = true;
    landmark->bearing = geo_initial_bearing(camera, target);
    landmark->distance = distance;
}

void landmarks_relocate(compass_config *record)
{
    for (int i = 0; i < record->landmark_count; ++i)
        landmark_place(record, &record->landmarks[i]);
}
