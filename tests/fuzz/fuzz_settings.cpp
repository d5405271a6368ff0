// Arbitrary bytes as the settings file. Whatever it holds, the load must leave a state the
// strip can be drawn from (north a finite angle), and a write followed by a fresh load must
// give the same state back: nothing the file held may change or grow on the way through.
#include "state/compass_persistent.h"
#include "state/config.h"

#include <glib/gstdio.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace
{

// Both strings are set once in LLVMFuzzerInitialize, owned here, and freed by remove_settings at
// exit.
char *settings_dir = nullptr;
char *settings_path = nullptr;

struct snapshot {
    bool enabled;
    double north;
    bool north_valid;
    // A set, because the hash table's iteration order may change between two loads.
    std::set<std::string> hidden;
    std::vector<std::string> landmarks; // every field of each, as bytes
    std::string calibration;            // every field of the fit, and whether it is applied
    std::vector<std::string> sightings; // every field of each, as bytes

    bool operator==(const snapshot &other) const
    {
        // north is compared as a number, so a NaN would never match. The finite check on the first
        // load runs before any comparison.
        return enabled == other.enabled && north == other.north &&
               north_valid == other.north_valid && hidden == other.hidden &&
               landmarks == other.landmarks && calibration == other.calibration &&
               sightings == other.sightings;
    }
};

// Keeps files left by one input from reaching the next. A folder that cannot be opened counts as
// empty.
void empty_folder()
{
    g_autoptr(GDir) dir = g_dir_open(settings_dir, 0, nullptr);
    while (const char *name = dir ? g_dir_read_name(dir) : nullptr) {
        g_autofree char *path = g_build_filename(settings_dir, name, nullptr);
        g_unlink(path);
    }
}

void remove_settings()
{
    // The files go first, since g_rmdir only removes an empty folder, and the paths are freed
    // after their last use.
    empty_folder();
    g_rmdir(settings_dir);
    g_free(settings_dir);
    g_free(settings_path);
    config_exit();
}

// Needed before each load: without it, a value the file failed to carry would survive in memory
// and the comparison would still pass.
void reset_state()
{
    compass_config *c = config_transaction_begin();
    c->enabled = true;
    c->north = 0.0;
    c->north_valid = false;
    g_hash_table_remove_all(c->tag_overrides);
    memset(c->landmarks, 0, sizeof c->landmarks);
    c->landmark_count = 0;
    c->next_landmark_number = 1;
    c->calibration = {};
    c->calibration_enabled = true;
    memset(c->sightings, 0, sizeof c->sightings);
    c->sighting_count = 0;
    c->next_sighting_number = 1;
    config_transaction_release();
}

void put_numbers(std::string *out, std::initializer_list<double> numbers)
{
    for (double number : numbers)
        out->append(reinterpret_cast<const char *>(&number), sizeof number);
}

// Call it inside a transaction. Only live entries are read: with zoom_count 2 the output is 5 flag
// bytes, 9 numbers, 2 pairs, then a square of CALIB_P_ZOOM0 + 2 numbers a side. Leftovers beyond
// those bounds cannot cause a mismatch.
std::string calibration_bytes(const compass_config *c)
{
    const calib_model &m = c->calibration;
    std::string out;
    for (bool flag :
         {c->calibration_enabled, m.valid, m.north_fitted, m.lean_fitted, m.tilt_fitted})
        out.push_back(flag ? '1' : '0');
    const calib_params &p = m.params;
    put_numbers(&out, {p.north, p.lean_n, p.lean_e, p.tilt_offset, (double)p.zoom_count, m.scatter,
                       m.rms, m.time, (double)m.sighting_count});
    for (int k = 0; k < p.zoom_count; ++k)
        put_numbers(&out, {p.zooms[k].reported, p.zooms[k].actual});
    const int n = CALIB_P_ZOOM0 + p.zoom_count;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            put_numbers(&out, {m.covariance[a][b]});
    return out;
}

// The newlines keep neighbouring strings apart, so "ab" then "c" differs from "a" then "bc".
std::string sighting_bytes(const calib_sighting &s)
{
    std::string out = std::string(s.id) + '\n' + s.landmark + '\n';
    out.push_back((char)('0' + s.target));
    out.push_back(s.has_elevation ? '1' : '0');
    put_numbers(&out, {s.x, s.y, s.head.pan, s.head.tilt, s.head.fov, s.aspect, s.time, s.bearing,
                       s.elevation});
    return out;
}

snapshot take_snapshot()
{
    compass_config *c = config_transaction_begin();
    snapshot s{c->enabled, c->north, c->north_valid, {}, {}, calibration_bytes(c), {}};
    for (int i = 0; i < c->sighting_count; ++i)
        s.sightings.push_back(sighting_bytes(c->sightings[i]));
    GHashTableIter iter;
    gpointer id, hidden;
    g_hash_table_iter_init(&iter, c->tag_overrides);
    while (g_hash_table_iter_next(&iter, &id, &hidden)) {
        // An override with a null value is skipped, so it compares equal to having no entry.
        if (hidden)
            s.hidden.insert(static_cast<const char *>(id));
    }
    for (int i = 0; i < c->landmark_count; ++i) {
        const compass_landmark &l = c->landmarks[i];
        std::string fields = std::string(l.id) + '\n' + l.text + '\n';
        for (double number : {l.lat, l.lon, l.bearing, l.distance})
            fields.append(reinterpret_cast<const char *>(&number), sizeof number);
        for (bool flag : {l.by_position, l.placed, l.hidden})
            fields.push_back(flag ? '1' : '0');
        s.landmarks.push_back(fields);
    }
    config_transaction_release();
    return s;
}

// Prints the file as it is at the failure, which after a persist is the rewritten text and not the
// input. Because abort skips atexit handlers, the folder stays on disk.
[[noreturn]] void fail(const char *what)
{
    g_autofree char *file = nullptr;
    g_file_get_contents(settings_path, &file, nullptr, nullptr);
    fprintf(stderr, "%s; file now:\n%s\n", what, file ? file : "(none)");
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every input is written, read and written again: keep the file in memory where possible.
    const char *base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
    g_autofree char *pattern = g_build_filename(base, "vistabar-fuzz-XXXXXX", nullptr);
    // g_mkdtemp edits the pattern in place and returns the same pointer, so ownership must leave
    // the autofree variable first.
    settings_dir = g_mkdtemp(static_cast<char *>(g_steal_pointer(&pattern)));
    if (!settings_dir) {
        perror("cannot make a settings folder");
        abort();
    }
    settings_path = g_build_filename(settings_dir, "wayfinder.conf", nullptr);
    // Set before config_init and the first load, so no settings code runs without it.
    g_setenv("VISTABAR_SETTINGS", settings_path, TRUE);
    config_init();
    atexit(remove_settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    empty_folder();
    // The explicit length keeps NUL bytes inside the input.
    if (!g_file_set_contents(settings_path, reinterpret_cast<const char *>(data),
                             static_cast<gssize>(size), nullptr))
        fail("cannot write the input");

    reset_state();
    compass_persistent_load();
    const snapshot loaded = take_snapshot();
    if (!isfinite(loaded.north) || loaded.north < -360.0 || loaded.north > 360.0)
        fail("north is no angle");

    // No release follows: persist takes its place, and reset_state begins the next transaction.
    config_transaction_begin();
    config_transaction_persist();
    reset_state();
    compass_persistent_load();
    if (!(take_snapshot() == loaded))
        fail("the state changed on its way through the file");

    // This round starts from a state read out of the program's own output, and is still compared
    // with the first load, so slow drift shows too.
    config_transaction_begin();
    config_transaction_persist();
    reset_state();
    compass_persistent_load();
    if (!(take_snapshot() == loaded))
        fail("the state changed on its second way through the file");
    return 0;
}
