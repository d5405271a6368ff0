// What one redraw draws from: the state record as the strip sees it, taken once under the
// record's lock and then read without it, and compared by value to tell whether a picture
// drawn earlier still stands.
#pragma once

#include "state/config.h"

#include <stdint.h>

#include <string>
#include <vector>

struct render_snapshot {
    // The record with what the strip does not show cleared: presets it does not display, the
    // unused landmark slots, the movement flag, the id counter, the tables. Tag names are
    // null here and kept in `names`, so that two snapshots compare byte for byte.
    compass_config key;
    std::vector<std::string> names; // per tag slot, empty where the slot is cleared
    double sun_time;                // the second the sun is drawn for; 0 while it is not drawn
    bool moving;                    // the head moves
    // `key` with the names in place, for the drawing: every tag in use is one to display.
    compass_config record;
};

// Takes the snapshot of the locked `record`. The strip's heading and field of view are the
// record's `pan` and `fov` as they stand here.
void render_snapshot_take(compass_config *record, render_snapshot *out);
bool render_snapshot_equal(const render_snapshot &a, const render_snapshot &b);
// Whether the two show the same ruler: equal but for the view (pan, tilt, field of view), the
// movement and the sun's second.
bool render_snapshot_same_ruler(const render_snapshot &a, const render_snapshot &b);
// Releases what the snapshots share (the empty tag table of their records).
void render_snapshot_exit(void);
