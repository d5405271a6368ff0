// The one shared state record of the service. Every reader and writer goes through a
// transaction; tag operations expect the caller to be inside one.
#pragma once

#include "calib/calib_fit.h"

#include <glib.h>
#include <stdint.h>

#define COMPASS_MAX_TAGS 64
// "tag" + 16 hex digits + NUL
#define COMPASS_TAG_ID_SIZE 20

#define COMPASS_MAX_LANDMARKS 32
// "mark" + up to 10 decimal digits + NUL
#define COMPASS_LANDMARK_ID_SIZE 16
// 32 characters of UTF-8 at up to 4 bytes each + NUL
#define COMPASS_LANDMARK_TEXT_SIZE 129
#define COMPASS_MIN_REDRAW_RATE 1.0
#define COMPASS_MAX_REDRAW_RATE 62.5

#define COMPASS_MAX_SIGHTINGS CALIB_MAX_SIGHTINGS

// A named direction the strip shows beside the presets: given by its true bearing, or by its
// position, from which the bearing and distance follow once the camera's location is known.
struct compass_landmark {
    char id[COMPASS_LANDMARK_ID_SIZE];
    char text[COMPASS_LANDMARK_TEXT_SIZE];
    bool by_position;
    double lat; // by position only
    double lon;
    bool placed;     // bearing known: always by bearing, by position while the location is set
    double bearing;  // degrees, true
    double distance; // metres; by position and placed only
    bool hidden;
};

struct compass_tag {
    bool in_use;
    char *name; // owned, malloc'd; may linger in a slot that is no longer in use
    char id[COMPASS_TAG_ID_SIZE];
    double pan;
};

// The strip is drawn from a byte-for-byte snapshot of this record (render/snapshot.cpp): a
// field the drawing does not read, and that changes often, belongs cleared there.
struct compass_config {
    bool enabled;
    int32_t projection; // 1: perspective, anything else: linear over `span`
    double span;
    bool show_cardinals;
    bool show_intercardinals; // NE, SE, SW, NW beside the cardinal letters
    bool north_valid;
    double north;
    bool show_info;
    bool show_tags;
    double fill_color[4];    // red, green, blue, alpha
    double outline_color[4]; // red, green, blue, alpha
    double pan;
    double tilt;
    double fov;
    bool moving; // between the head's start and end of movement signals
    // Where the camera stands (WGS84 degrees) and its lens's height above the ground (metres).
    bool location_valid;
    double latitude;
    double longitude;
    bool height_valid;
    double height;
    // Magnetic declination, degrees east of true north: a magnetic bearing is the true one
    // minus this. The strip always shows true bearings.
    double declination;
    // Width over height of the camera's largest stream, as the overlay library reports it: the
    // lens's vertical field of view follows from it. 16:9 until the streams are known.
    double picture_aspect;
    compass_tag tags[COMPASS_MAX_TAGS];
    GHashTable *tag_index;     // id -> compass_tag* (slot not owned)
    GHashTable *tag_overrides; // id -> GINT_TO_POINTER(1 hidden / 0 shown)
    // Landmarks in the order they were added, the first `landmark_count` slots in use.
    compass_landmark landmarks[COMPASS_MAX_LANDMARKS];
    int landmark_count;
    uint32_t next_landmark_number; // the number of the next id handed out
    bool show_offscreen;           // name the nearest tag or landmark beyond each end of the strip
    bool show_sun;                 // mark the sun's azimuth on the ruler
    // Redraws a second at most while the head moves, COMPASS_MIN_REDRAW_RATE to
    // COMPASS_MAX_REDRAW_RATE; the largest is every poll of the head.
    double max_redraw_rate;
    // The head's status as it reports itself. `pan`, `tilt` and `fov` above are the view the
    // calibration forms from it (calibration_view_update): the level-frame azimuth of the
    // picture's centre in pan units, its true elevation and the true horizontal field of view,
    // with `roll` the picture's turn about its centre (positive: its right-hand side up). With
    // no calibration in force they are the reported values and `roll` is 0.
    double pan_reported;
    double tilt_reported;
    double fov_reported;
    double roll;
    int64_t status_time; // when the status was read: UTC microseconds since 1970, 0 before
    // The fit of the camera model to the sightings, applied while `calibration_enabled`.
    bool calibration_enabled;
    calib_model calibration;
    // Sightings in the order they were added, the first `sighting_count` slots in use.
    calib_sighting sightings[COMPASS_MAX_SIGHTINGS];
    int sighting_count;
    uint32_t next_sighting_number; // the number of the next id handed out
};

typedef void (*config_callback_fn)(void);

void config_init(void);
void config_exit(void);
void config_on_update(config_callback_fn callback);

compass_config *config_transaction_begin(void);
void config_transaction_release(void);
void config_transaction_commit(void);
void config_transaction_persist(void);

compass_tag *config_tag_lookup(compass_config *record, const char *id);
int config_tag_display_override(compass_config *record, const char *id, gintptr hidden, bool force);
int config_tag_should_display(compass_config *record, const char *id);
void config_tag_rebuild_index(compass_config *record);

void hash_string(const char *name, char *out);

// The number of an id made of `prefix` and a decimal number without leading zeros, from 1 to
// 999999999 (landmarks' "mark1", sightings' "sight1"); 0 when `id` is not one.
uint32_t config_id_number(const char *id, const char *prefix);
