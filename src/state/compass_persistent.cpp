// Settings file. Every failure here is logged to syslog at LOG_ERR and the service carries on
// with defaults: a damaged file must never keep the compass from starting.
#include "state/compass_persistent.h"

#include "state/calibration.h"
#include "state/config.h"
#include "state/landmarks.h"

#include <errno.h>
#include <glib/gstdio.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr const char *GROUP_GENERAL = "general";
constexpr const char *GROUP_HIDDEN = "hidden_presets";
constexpr const char *GROUP_LANDMARKS = "landmarks";
constexpr const char *GROUP_CALIBRATION = "calibration";
constexpr const char *GROUP_SIGHTINGS = "sightings";

// The key file of the load or write in progress; null between operations, and also when
// the file could not be created (logged once then): the accessors then use the defaults
// without a word, since every access would otherwise repeat the same complaint.
GKeyFile *key_file = nullptr;
// The file's bytes as `key_file` was loaded from them, so a write can tell whether saving
// would change anything without reading the file again; null when nothing was read.
char *key_file_text = nullptr;
gsize key_file_text_length = 0;

// A file that exists but did not load completely (a syntax error, no permission to read it)
// is kept as "<target>.bad" before anything replaces it: the repairs would otherwise save
// only what loaded and lose the rest for good. The reason, null when the file loaded.
char *damage = nullptr;

// How many links a settings path may pass through, as the kernel allows.
constexpr int MAX_LINK_DEPTH = 40;

// The file a save must replace: the path itself, or the end of the chain of symbolic links it
// starts (existing or not). On a read-only root the settings path is a link into writable
// storage; replacing the link would put the file where it cannot be written after a reboot.
char *save_target()
{
    g_autofree char *path = g_strdup(compass_persistent_path());
    for (int depth = 0; depth < MAX_LINK_DEPTH; ++depth) {
        g_autofree char *link = g_file_read_link(path, nullptr);
        if (!link)
            break;
        if (g_path_is_absolute(link)) {
            g_free(path);
            path = static_cast<char *>(g_steal_pointer(&link));
        } else {
            g_autofree char *dir = g_path_get_dirname(path);
            g_free(path);
            path = g_build_filename(dir, link, nullptr);
        }
    }
    return static_cast<char *>(g_steal_pointer(&path));
}

// Keeps the damaged file beside the one about to replace it: a hard link holds its bytes
// without reading them (it may be unreadable to us); where links are refused, the file is
// moved aside. False with the error set when neither worked, so the caller saves nothing.
bool keep_damaged_file(const char *target, GError **error)
{
    g_autofree char *kept = g_strconcat(target, ".bad", nullptr);
    if (g_unlink(kept) != 0 && errno != ENOENT) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                    "Failed to keep the unreadable file as %s: %s", kept, g_strerror(saved));
        return false;
    }
    if (link(target, kept) != 0 && rename(target, kept) != 0) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                    "Failed to keep the unreadable file as %s: %s", kept, g_strerror(saved));
        return false;
    }
    syslog(LOG_ERR, "Kept the unreadable settings file %s as %s: %s", compass_persistent_path(),
           kept, damage);
    g_clear_pointer(&damage, g_free);
    return true;
}

// Every save goes through here: through a link to its target, after keeping a damaged file.
bool save_data(const char *data, gsize length, GError **error)
{
    g_autofree char *target = save_target();
    if (damage && !keep_damaged_file(target, error))
        return false;
    return g_file_set_contents(target, data, static_cast<gssize>(length), error);
}

bool save_key_file(GKeyFile *file, GError **error)
{
    gsize length = 0;
    g_autofree char *data = g_key_file_to_data(file, &length, nullptr);
    return save_data(data, length, error);
}

// A save interrupted by a crash leaves its temporary file ("<name>.XXXXXX", the template of
// g_file_set_contents, six random letters and digits) behind; nothing else removes it. A
// suffix of one case only is left alone: that is how people name their own copies ("backup",
// "202412"), and only a few random names look like that.
bool is_temporary_name(const char *name, const char *base)
{
    const size_t base_length = strlen(base);
    if (strncmp(name, base, base_length) != 0 || name[base_length] != '.')
        return false;
    const char *suffix = name + base_length + 1;
    if (strlen(suffix) != 6)
        return false;
    bool upper = false;
    bool lower = false;
    for (const char *c = suffix; *c; ++c) {
        if (!g_ascii_isalnum(*c))
            return false;
        upper = upper || g_ascii_isupper(*c);
        lower = lower || g_ascii_islower(*c);
    }
    return upper && lower;
}

void remove_stale_temporaries_of(const char *file)
{
    g_autofree char *dir_name = g_path_get_dirname(file);
    g_autofree char *base = g_path_get_basename(file);
    g_autoptr(GDir) dir = g_dir_open(dir_name, 0, nullptr);
    while (const char *name = dir ? g_dir_read_name(dir) : nullptr) {
        if (!is_temporary_name(name, base))
            continue;
        g_autofree char *stale = g_build_filename(dir_name, name, nullptr);
        GStatBuf info;
        if (g_lstat(stale, &info) == 0 && S_ISREG(info.st_mode))
            g_unlink(stale);
    }
}

void remove_stale_temporaries()
{
    const char *path = compass_persistent_path();
    g_autofree char *target = save_target();
    remove_stale_temporaries_of(target);
    // Saves before links were followed put theirs beside the link.
    if (strcmp(path, target) != 0)
        remove_stale_temporaries_of(path);
}

// A key written twice (by hand, or by another program) reads as its last line, but removing or
// rewriting it leaves the earlier line behind for the next start to read. Such a file is taken
// as the values it reads as, and kept aside as damaged before the first save.
bool drop_repeated_keys(GKeyFile **file)
{
    bool repeated = false;
    g_auto(GStrv) groups = g_key_file_get_groups(*file, nullptr);
    for (gsize g = 0; groups[g] && !repeated; g++) {
        g_auto(GStrv) keys = g_key_file_get_keys(*file, groups[g], nullptr, nullptr);
        std::set<std::string> seen;
        for (gsize k = 0; keys && keys[k] && !repeated; k++)
            repeated = !seen.insert(keys[k]).second;
    }
    if (!repeated)
        return false;
    g_autoptr(GKeyFile) clean = g_key_file_new();
    for (gsize g = 0; groups[g]; g++) {
        g_auto(GStrv) keys = g_key_file_get_keys(*file, groups[g], nullptr, nullptr);
        for (gsize k = 0; keys && keys[k]; k++) {
            g_autofree char *value = g_key_file_get_value(*file, groups[g], keys[k], nullptr);
            if (value)
                g_key_file_set_value(clean, groups[g], keys[k], value);
        }
    }
    g_key_file_unref(*file);
    *file = static_cast<GKeyFile *>(g_steal_pointer(&clean));
    return true;
}

GKeyFile *load_key_file()
{
    const char *path = compass_persistent_path();
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    g_autofree char *text = nullptr;
    gsize length = 0;
    g_clear_pointer(&damage, g_free);
    if (g_file_get_contents(path, &text, &length, &error)) {
        // Whatever loaded is used and the repairs fill in the rest; the file itself is kept
        // aside before the first save.
        g_autoptr(GError) syntax_error = nullptr;
        if (!g_key_file_load_from_data(file, text, length, G_KEY_FILE_NONE, &syntax_error))
            damage = g_strdup(syntax_error->message);
        // A file that breaks off still leaves what came before the break, repeats included.
        if (drop_repeated_keys(&file) && !damage)
            damage = g_strdup("a key stands twice in its group");
    } else if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        g_autoptr(GError) save_error = nullptr;
        if (!save_key_file(file, &save_error)) {
            syslog(LOG_ERR, "Failed to write configuration to file, path: %s, error: %s", path,
                   save_error->message);
            return nullptr;
        }
    } else {
        // Unreadable: start from an empty object, but keep the file aside before a save.
        damage = g_strdup(error->message);
    }
    g_free(key_file_text);
    key_file_text = static_cast<char *>(g_steal_pointer(&text));
    key_file_text_length = length;
    return static_cast<GKeyFile *>(g_steal_pointer(&file));
}

// A missing key or group is written back with its default at once, so after the first start
// the file always holds the complete general group.
bool repair_needed(const GError *error)
{
    return g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
           g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND);
}

void save_quietly()
{
    save_key_file(key_file, nullptr);
}

// A batch of API calls persists once per call; each save syncs the file to disk. Skipping a
// save whose bytes are already on disk keeps such a batch from stalling the main loop.
bool save_if_changed(GError **error)
{
    gsize length = 0;
    g_autofree char *data = g_key_file_to_data(key_file, &length, nullptr);
    if (key_file_text && key_file_text_length == length && memcmp(key_file_text, data, length) == 0)
        return true;
    return save_data(data, length, error);
}

void log_read_error(const char *message, const GError *error)
{
    syslog(LOG_ERR, "%s %s, error(%d): %s", message, compass_persistent_path(), error->code,
           error->message);
}

bool get_boolean(const char *key, bool def, const char *message)
{
    if (!key_file)
        return def;
    g_autoptr(GError) error = nullptr;
    gboolean value = g_key_file_get_boolean(key_file, GROUP_GENERAL, key, &error);
    if (!error)
        return value;
    if (repair_needed(error)) {
        g_key_file_set_boolean(key_file, GROUP_GENERAL, key, def);
        save_quietly();
    } else {
        log_read_error(message, error);
    }
    return def;
}

double get_double(const char *key, double def, const char *message)
{
    if (!key_file)
        return def;
    g_autoptr(GError) error = nullptr;
    double value = g_key_file_get_double(key_file, GROUP_GENERAL, key, &error);
    // The only double is an angle: one that is not finite or lies beyond a full turn either
    // way blanks every tick and letter of the strip, so it counts as unreadable.
    if (!error && (!isfinite(value) || value < -360.0 || value > 360.0)) {
        g_autofree char *text = g_key_file_get_value(key_file, GROUP_GENERAL, key, nullptr);
        g_set_error(&error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "Value “%s” is not an angle from -360 to 360.", text ? text : "");
    }
    if (!error)
        return value;
    if (repair_needed(error)) {
        g_key_file_set_double(key_file, GROUP_GENERAL, key, def);
        save_quietly();
    } else {
        log_read_error(message, error);
    }
    return def;
}

void set_boolean(const char *key, bool value)
{
    if (!key_file)
        return;
    g_key_file_set_boolean(key_file, GROUP_GENERAL, key, value);
}

void set_double(const char *key, double value)
{
    if (!key_file)
        return;
    g_key_file_set_double(key_file, GROUP_GENERAL, key, value);
}

void set_string(const char *key, const char *value)
{
    if (!key_file)
        return;
    g_key_file_set_string(key_file, GROUP_HIDDEN, key, value);
}

void load_hidden_presets(compass_config *cfg)
{
    if (!key_file || !cfg->tag_overrides)
        return;
    gsize count = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(key_file, GROUP_HIDDEN, &count, nullptr);
    if (!keys)
        return;
    for (gsize i = 0; i < count; ++i) {
        // Read as the write stores them, escapes undone; a value that does not read as a
        // string cannot be a tag id.
        g_autofree char *id = g_key_file_get_string(key_file, GROUP_HIDDEN, keys[i], nullptr);
        if (id)
            g_hash_table_insert(cfg->tag_overrides, strdup(id), GINT_TO_POINTER(1));
    }
}

// The drawing options, the declination and the camera's location are in the file only while
// they differ from their start values (or are set): a file written before they could be changed
// stays byte for byte the same until one is changed, and a missing key is the start value, never
// repaired into the file.
struct option_key {
    const char *key;
    const char *message;
};
const option_key SHOW_INFO = {"show_info", "Failed to read show_info from file"};
const option_key PROJECTION = {"projection", "Failed to read projection from file"};
const option_key SHOW_INTERCARDINALS = {"show_intercardinals",
                                        "Failed to read show_intercardinals from file"};
const option_key DECLINATION = {"declination", "Failed to read declination from file"};
const option_key LATITUDE = {"latitude", "Failed to read latitude from file"};
const option_key LONGITUDE = {"longitude", "Failed to read longitude from file"};
const option_key HEIGHT = {"height", "Failed to read height from file"};
const option_key SHOW_OFFSCREEN = {"show_offscreen", "Failed to read show_offscreen from file"};
const option_key SHOW_SUN = {"show_sun", "Failed to read show_sun from file"};
const option_key MAX_REDRAW_RATE = {"max_redraw_rate", "Failed to read max_redraw_rate from file"};

bool get_option_boolean(const option_key &option, bool start)
{
    if (!key_file)
        return start;
    g_autoptr(GError) error = nullptr;
    gboolean value = g_key_file_get_boolean(key_file, GROUP_GENERAL, option.key, &error);
    if (!error)
        return value;
    if (!repair_needed(error))
        log_read_error(option.message, error);
    return start;
}

// 0 linear, 1 perspective; any other number is logged and read as the start value.
int32_t get_option_projection(int32_t start)
{
    if (!key_file)
        return start;
    g_autoptr(GError) error = nullptr;
    int value = g_key_file_get_integer(key_file, GROUP_GENERAL, PROJECTION.key, &error);
    if (!error && (value == 0 || value == 1))
        return value;
    if (!error)
        g_set_error(&error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "Value %d is neither 0 nor 1", value);
    if (!repair_needed(error))
        log_read_error(PROJECTION.message, error);
    return start;
}

// A number that is in the file only while it is set: true with the value when the key holds a
// finite number in [min, max]; a key that is there but holds anything else is logged and read
// as unset, and left in the file for the next save to replace.
bool get_optional_double(const option_key &option, double min, double max, double *value)
{
    if (!key_file || !g_key_file_has_key(key_file, GROUP_GENERAL, option.key, nullptr))
        return false;
    g_autoptr(GError) error = nullptr;
    double read = g_key_file_get_double(key_file, GROUP_GENERAL, option.key, &error);
    if (!error && !(isfinite(read) && read >= min && read <= max)) {
        g_autofree char *text = g_key_file_get_value(key_file, GROUP_GENERAL, option.key, nullptr);
        g_set_error(&error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "Value “%s” is not a number from %g to %g.", text ? text : "", min, max);
    }
    if (error) {
        log_read_error(option.message, error);
        return false;
    }
    *value = read;
    return true;
}

void load_location(compass_config *cfg)
{
    double latitude = 0.0, longitude = 0.0, height = 0.0;
    const bool has_latitude = get_optional_double(LATITUDE, -90.0, 90.0, &latitude);
    const bool has_longitude = get_optional_double(LONGITUDE, -180.0, 180.0, &longitude);
    // Half a position is no position.
    cfg->location_valid = has_latitude && has_longitude;
    cfg->latitude = cfg->location_valid ? latitude : 0.0;
    cfg->longitude = cfg->location_valid ? longitude : 0.0;
    cfg->height_valid = cfg->location_valid && get_optional_double(HEIGHT, 0.0, 10000.0, &height);
    cfg->height = cfg->height_valid ? height : 0.0;
}

void load_options(compass_config *cfg)
{
    cfg->show_info = get_option_boolean(SHOW_INFO, false);
    cfg->projection = get_option_projection(0);
    cfg->show_intercardinals = get_option_boolean(SHOW_INTERCARDINALS, false);
    double declination = 0.0;
    cfg->declination =
        get_optional_double(DECLINATION, -90.0, 90.0, &declination) ? declination : 0.0;
    load_location(cfg);
    cfg->show_offscreen = get_option_boolean(SHOW_OFFSCREEN, false);
    cfg->show_sun = get_option_boolean(SHOW_SUN, false);
    double rate = COMPASS_MAX_REDRAW_RATE;
    cfg->max_redraw_rate = get_optional_double(MAX_REDRAW_RATE, COMPASS_MIN_REDRAW_RATE,
                                               COMPASS_MAX_REDRAW_RATE, &rate)
                               ? rate
                               : COMPASS_MAX_REDRAW_RATE;
}

void keep_optional_double(const option_key &option, bool set, double value)
{
    if (set)
        g_key_file_set_double(key_file, GROUP_GENERAL, option.key, value);
    else
        g_key_file_remove_key(key_file, GROUP_GENERAL, option.key, nullptr);
}

void keep_option_boolean(const option_key &option, bool value, bool start)
{
    if (value == start)
        g_key_file_remove_key(key_file, GROUP_GENERAL, option.key, nullptr);
    else
        g_key_file_set_boolean(key_file, GROUP_GENERAL, option.key, value);
}

void write_options(const compass_config *cfg)
{
    if (!key_file)
        return;
    keep_option_boolean(SHOW_INFO, cfg->show_info, false);
    if (cfg->projection == 1)
        g_key_file_set_integer(key_file, GROUP_GENERAL, PROJECTION.key, 1);
    else
        g_key_file_remove_key(key_file, GROUP_GENERAL, PROJECTION.key, nullptr);
    keep_option_boolean(SHOW_INTERCARDINALS, cfg->show_intercardinals, false);
    keep_optional_double(DECLINATION, cfg->declination != 0.0, cfg->declination);
    keep_optional_double(LATITUDE, cfg->location_valid, cfg->latitude);
    keep_optional_double(LONGITUDE, cfg->location_valid, cfg->longitude);
    keep_optional_double(HEIGHT, cfg->location_valid && cfg->height_valid, cfg->height);
    keep_option_boolean(SHOW_OFFSCREEN, cfg->show_offscreen, false);
    keep_option_boolean(SHOW_SUN, cfg->show_sun, false);
    keep_optional_double(MAX_REDRAW_RATE, cfg->max_redraw_rate != COMPASS_MAX_REDRAW_RATE,
                         cfg->max_redraw_rate);
}

// Landmarks: one key per landmark, its id, holding the list "text;display;bearing;lat;lon" with
// the numbers of the other kind left empty. The list form escapes whatever the text holds, so
// any text comes back exactly. The group is there only while there are landmarks.
enum landmark_field { FIELD_TEXT, FIELD_DISPLAY, FIELD_BEARING, FIELD_LAT, FIELD_LON, FIELD_COUNT };

bool parse_number(const char *text, double min, double max, bool max_included, double *value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    *value = g_ascii_strtod(text, &end);
    return *end == '\0' && isfinite(*value) && *value >= min &&
           (max_included ? *value <= max : *value < max);
}

// The landmark stored under `key`, or the reason it cannot be read.
const char *parse_landmark(const char *key, char **fields, gsize count, compass_landmark *out)
{
    memset(out, 0, sizeof *out);
    if (landmark_id_number(key) == 0)
        return "not a landmark id";
    if (count != FIELD_COUNT)
        return "not five fields";
    if (!landmark_text_valid(fields[FIELD_TEXT]))
        return "not a landmark text";
    g_strlcpy(out->id, key, sizeof out->id);
    g_strlcpy(out->text, fields[FIELD_TEXT], sizeof out->text);
    if (strcmp(fields[FIELD_DISPLAY], "true") == 0)
        out->hidden = false;
    else if (strcmp(fields[FIELD_DISPLAY], "false") == 0)
        out->hidden = true;
    else
        return "display is neither true nor false";
    if (*fields[FIELD_BEARING]) {
        if (*fields[FIELD_LAT] || *fields[FIELD_LON])
            return "both a bearing and a position";
        if (!parse_number(fields[FIELD_BEARING], 0.0, 360.0, false, &out->bearing))
            return "bearing not in [0, 360)";
        out->placed = true;
        return nullptr;
    }
    out->by_position = true;
    if (!parse_number(fields[FIELD_LAT], -90.0, 90.0, true, &out->lat) ||
        !parse_number(fields[FIELD_LON], -180.0, 180.0, true, &out->lon))
        return "neither a bearing nor a position";
    return nullptr;
}

// A damaged entry is logged and left out; it stays in the file until the next write, which
// writes the landmarks that loaded.
void load_landmarks(compass_config *cfg)
{
    if (!key_file)
        return;
    gsize count = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(key_file, GROUP_LANDMARKS, &count, nullptr);
    for (gsize i = 0; keys && i < count; ++i) {
        g_autoptr(GError) error = nullptr;
        gsize field_count = 0;
        g_auto(GStrv) fields =
            g_key_file_get_string_list(key_file, GROUP_LANDMARKS, keys[i], &field_count, &error);
        compass_landmark landmark;
        const char *reason =
            error ? error->message : parse_landmark(keys[i], fields, field_count, &landmark);
        if (!reason && !landmark_restore(cfg, &landmark))
            reason = cfg->landmark_count >= COMPASS_MAX_LANDMARKS ? "no room" : "id taken";
        if (reason)
            syslog(LOG_ERR, "Skipped landmark %s in %s: %s", keys[i], compass_persistent_path(),
                   reason);
    }
}

// A group of one key per entry, its id, is written over where its keys stand, so a file whose
// entries did not change keeps its bytes. Once any key must go, the group is written anew:
// removing a key that the file holds twice removes only the copy that was read, and the other
// would come back at the next start.
void begin_keyed_group(const char *group, const std::vector<const char *> &ids)
{
    gsize count = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(key_file, group, &count, nullptr);
    bool rewrite = keys && count != ids.size();
    for (gsize i = 0; keys && i < count && !rewrite; ++i)
        rewrite = std::none_of(ids.begin(), ids.end(),
                               [&](const char *id) { return strcmp(id, keys[i]) == 0; });
    if (rewrite)
        g_key_file_remove_group(key_file, group, nullptr);
}

void write_landmarks(const compass_config *cfg)
{
    if (!key_file)
        return;
    std::vector<const char *> ids;
    for (int j = 0; j < cfg->landmark_count; ++j)
        ids.push_back(cfg->landmarks[j].id);
    begin_keyed_group(GROUP_LANDMARKS, ids);
    for (int j = 0; j < cfg->landmark_count; ++j) {
        const compass_landmark &landmark = cfg->landmarks[j];
        char bearing[G_ASCII_DTOSTR_BUF_SIZE] = "";
        char lat[G_ASCII_DTOSTR_BUF_SIZE] = "";
        char lon[G_ASCII_DTOSTR_BUF_SIZE] = "";
        if (landmark.by_position) {
            g_ascii_dtostr(lat, sizeof lat, landmark.lat);
            g_ascii_dtostr(lon, sizeof lon, landmark.lon);
        } else {
            g_ascii_dtostr(bearing, sizeof bearing, landmark.bearing);
        }
        const char *fields[FIELD_COUNT] = {landmark.text, landmark.hidden ? "false" : "true",
                                           bearing, lat, lon};
        g_key_file_set_string_list(key_file, GROUP_LANDMARKS, landmark.id, fields, FIELD_COUNT);
    }
    if (cfg->landmark_count == 0)
        g_key_file_remove_group(key_file, GROUP_LANDMARKS, nullptr);
}

// The calibration: its own group, there only while a fit is held. The numbers are written with
// every digit a double holds, so a restart applies exactly the same model. A group that does
// not read whole is logged and dropped: half a model would give bearings worse than none.
const char *const FIT_PART_NAMES[] = {"north", "level", "tilt"};

bool read_doubles(const char *key, gsize expected, double *out, const char **reason)
{
    g_autoptr(GError) error = nullptr;
    gsize length = 0;
    g_autofree double *values =
        g_key_file_get_double_list(key_file, GROUP_CALIBRATION, key, &length, &error);
    if (error) {
        *reason = key;
        return false;
    }
    if (expected != 0 && length != expected) {
        *reason = key;
        return false;
    }
    for (gsize i = 0; i < length; ++i) {
        if (!isfinite(values[i])) {
            *reason = key;
            return false;
        }
        out[i] = values[i];
    }
    return true;
}

// The model stored in the group, or the name of the key that does not read.
const char *parse_calibration(calib_model *model, bool *enabled)
{
    memset(model, 0, sizeof *model);
    const char *reason = nullptr;
    g_autoptr(GError) error = nullptr;
    *enabled = true;
    if (g_key_file_has_key(key_file, GROUP_CALIBRATION, "enabled", nullptr)) {
        *enabled = g_key_file_get_boolean(key_file, GROUP_CALIBRATION, "enabled", &error);
        if (error)
            return "enabled";
    }
    gsize part_count = 0;
    g_auto(GStrv) parts =
        g_key_file_get_string_list(key_file, GROUP_CALIBRATION, "fitted", &part_count, nullptr);
    for (gsize i = 0; parts && i < part_count; ++i) {
        if (strcmp(parts[i], FIT_PART_NAMES[0]) == 0)
            model->north_fitted = true;
        else if (strcmp(parts[i], FIT_PART_NAMES[1]) == 0)
            model->lean_fitted = true;
        else if (strcmp(parts[i], FIT_PART_NAMES[2]) == 0)
            model->tilt_fitted = true;
        else
            return "fitted";
    }
    calib_params &p = model->params;
    double lean[2] = {0.0, 0.0}, one[1] = {0.0};
    if (!read_doubles("north", 1, &p.north, &reason) || !read_doubles("lean", 2, lean, &reason) ||
        !read_doubles("tilt_offset", 1, &p.tilt_offset, &reason))
        return reason;
    p.lean_n = lean[0];
    p.lean_e = lean[1];
    if (!(p.north >= -180.0 && p.north <= 180.0))
        return "north";
    if (!(hypot(p.lean_n, p.lean_e) <= 10.0))
        return "lean";
    if (!(fabs(p.tilt_offset) <= 30.0))
        return "tilt_offset";
    double zooms[2 * CALIB_MAX_ZOOMS] = {};
    gsize zoom_values = 0;
    if (g_key_file_has_key(key_file, GROUP_CALIBRATION, "zooms", nullptr)) {
        g_autofree double *values =
            g_key_file_get_double_list(key_file, GROUP_CALIBRATION, "zooms", &zoom_values, nullptr);
        if (!values || zoom_values % 2 != 0 || zoom_values > G_N_ELEMENTS(zooms))
            return "zooms";
        memcpy(zooms, values, zoom_values * sizeof *values);
    }
    p.zoom_count = (int)(zoom_values / 2);
    for (int k = 0; k < p.zoom_count; ++k) {
        p.zooms[k] = {zooms[2 * k], zooms[2 * k + 1]};
        if (!(p.zooms[k].reported > 0.0 && p.zooms[k].reported < 360.0 && p.zooms[k].actual > 0.0 &&
              p.zooms[k].actual < 180.0) ||
            (k > 0 && !(p.zooms[k].reported > p.zooms[k - 1].reported)))
            return "zooms";
    }
    const int n = CALIB_P_ZOOM0 + p.zoom_count;
    double covariance[CALIB_PARAM_COUNT * CALIB_PARAM_COUNT];
    if (!read_doubles("covariance", (gsize)(n * n), covariance, &reason))
        return reason;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            model->covariance[a][b] = covariance[a * n + b];
    if (!read_doubles("scatter", 1, &model->scatter, &reason) || !(model->scatter > 0.0))
        return "scatter";
    if (!read_doubles("rms", 1, &model->rms, &reason) || !(model->rms >= 0.0))
        return "rms";
    if (!read_doubles("time", 1, &model->time, &reason))
        return reason;
    if (!read_doubles("sightings", 1, one, &reason) || !(one[0] >= 1.0 && one[0] <= 64.0))
        return "sightings";
    model->sighting_count = (int)one[0];
    model->valid = true;
    return nullptr;
}

void load_calibration(compass_config *cfg)
{
    cfg->calibration = {};
    cfg->calibration_enabled = true;
    if (!key_file || !g_key_file_has_group(key_file, GROUP_CALIBRATION))
        return;
    calib_model model;
    bool enabled = true;
    const char *reason = parse_calibration(&model, &enabled);
    if (reason) {
        syslog(LOG_ERR, "Dropped the calibration in %s: %s does not read",
               compass_persistent_path(), reason);
        return;
    }
    cfg->calibration = model;
    cfg->calibration_enabled = enabled;
}

void write_calibration(const compass_config *cfg)
{
    if (!key_file)
        return;
    const calib_model &model = cfg->calibration;
    if (!model.valid) {
        g_key_file_remove_group(key_file, GROUP_CALIBRATION, nullptr);
        return;
    }
    const char *parts[3];
    gsize part_count = 0;
    if (model.north_fitted)
        parts[part_count++] = FIT_PART_NAMES[0];
    if (model.lean_fitted)
        parts[part_count++] = FIT_PART_NAMES[1];
    if (model.tilt_fitted)
        parts[part_count++] = FIT_PART_NAMES[2];
    const calib_params &p = model.params;
    g_key_file_set_boolean(key_file, GROUP_CALIBRATION, "enabled", cfg->calibration_enabled);
    g_key_file_set_string_list(key_file, GROUP_CALIBRATION, "fitted", parts, part_count);
    g_key_file_set_double(key_file, GROUP_CALIBRATION, "north", p.north);
    double lean[2] = {p.lean_n, p.lean_e};
    g_key_file_set_double_list(key_file, GROUP_CALIBRATION, "lean", lean, 2);
    g_key_file_set_double(key_file, GROUP_CALIBRATION, "tilt_offset", p.tilt_offset);
    double zooms[2 * CALIB_MAX_ZOOMS];
    for (int k = 0; k < p.zoom_count; ++k) {
        zooms[2 * k] = p.zooms[k].reported;
        zooms[2 * k + 1] = p.zooms[k].actual;
    }
    if (p.zoom_count > 0)
        g_key_file_set_double_list(key_file, GROUP_CALIBRATION, "zooms", zooms,
                                   (gsize)(2 * p.zoom_count));
    else
        g_key_file_remove_key(key_file, GROUP_CALIBRATION, "zooms", nullptr);
    const int n = CALIB_P_ZOOM0 + p.zoom_count;
    double covariance[CALIB_PARAM_COUNT * CALIB_PARAM_COUNT];
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            covariance[a * n + b] = model.covariance[a][b];
    g_key_file_set_double_list(key_file, GROUP_CALIBRATION, "covariance", covariance,
                               (gsize)(n * n));
    g_key_file_set_double(key_file, GROUP_CALIBRATION, "scatter", model.scatter);
    g_key_file_set_double(key_file, GROUP_CALIBRATION, "rms", model.rms);
    g_key_file_set_double(key_file, GROUP_CALIBRATION, "time", model.time);
    g_key_file_set_integer(key_file, GROUP_CALIBRATION, "sightings", model.sighting_count);
}

// Sightings: one key per sighting, its id, holding the list
// "x;y;pan;tilt;fov;aspect;time;target;landmark;bearing;elevation" (the landmark's id and the
// elevation empty where there are none). The group is there only while there are sightings.
enum sighting_field {
    SF_X,
    SF_Y,
    SF_PAN,
    SF_TILT,
    SF_FOV,
    SF_ASPECT,
    SF_TIME,
    SF_TARGET,
    SF_LANDMARK,
    SF_BEARING,
    SF_ELEVATION,
    SF_COUNT
};
const char *const TARGET_NAMES[] = {"bearing", "landmark", "sun"};

const char *parse_sighting(const char *key, char **fields, gsize count, calib_sighting *out)
{
    memset(out, 0, sizeof *out);
    if (sighting_id_number(key) == 0)
        return "not a sighting id";
    if (count != SF_COUNT)
        return "not eleven fields";
    g_strlcpy(out->id, key, sizeof out->id);
    if (!parse_number(fields[SF_X], -1.0, 1.0, true, &out->x) ||
        !parse_number(fields[SF_Y], -1.0, 1.0, true, &out->y))
        return "point not in the picture";
    if (!parse_number(fields[SF_PAN], -360.0, 360.0, true, &out->head.pan) ||
        !parse_number(fields[SF_TILT], -180.0, 180.0, true, &out->head.tilt) ||
        !parse_number(fields[SF_FOV], 0.0, 360.0, true, &out->head.fov) || !(out->head.fov > 0.0))
        return "not a head's status";
    if (!parse_number(fields[SF_ASPECT], 0.01, 100.0, true, &out->aspect) ||
        !parse_number(fields[SF_TIME], 0.0, 1e11, true, &out->time))
        return "aspect or time out of range";
    int target = -1;
    for (int i = 0; i < 3; ++i)
        if (strcmp(fields[SF_TARGET], TARGET_NAMES[i]) == 0)
            target = i;
    if (target < 0)
        return "not a target";
    out->target = (calib_target)target;
    if (out->target == CALIB_TARGET_LANDMARK) {
        if (landmark_id_number(fields[SF_LANDMARK]) == 0)
            return "not a landmark id";
        g_strlcpy(out->landmark, fields[SF_LANDMARK], sizeof out->landmark);
    } else if (*fields[SF_LANDMARK]) {
        return "a landmark for another target";
    }
    if (!parse_number(fields[SF_BEARING], 0.0, 360.0, false, &out->bearing))
        return "bearing not in [0, 360)";
    out->has_elevation = *fields[SF_ELEVATION] != '\0';
    if (out->has_elevation &&
        !parse_number(fields[SF_ELEVATION], -90.0, 90.0, true, &out->elevation))
        return "elevation not in [-90, 90]";
    return nullptr;
}

void load_sightings(compass_config *cfg)
{
    cfg->sighting_count = 0;
    if (!key_file)
        return;
    gsize count = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(key_file, GROUP_SIGHTINGS, &count, nullptr);
    for (gsize i = 0; keys && i < count; ++i) {
        g_autoptr(GError) error = nullptr;
        gsize field_count = 0;
        g_auto(GStrv) fields =
            g_key_file_get_string_list(key_file, GROUP_SIGHTINGS, keys[i], &field_count, &error);
        calib_sighting sighting;
        const char *reason =
            error ? error->message : parse_sighting(keys[i], fields, field_count, &sighting);
        if (!reason && !sighting_restore(cfg, &sighting))
            reason = cfg->sighting_count >= COMPASS_MAX_SIGHTINGS ? "no room" : "id taken";
        if (reason)
            syslog(LOG_ERR, "Skipped sighting %s in %s: %s", keys[i], compass_persistent_path(),
                   reason);
    }
}

void write_sightings(const compass_config *cfg)
{
    if (!key_file)
        return;
    std::vector<const char *> ids;
    for (int j = 0; j < cfg->sighting_count; ++j)
        ids.push_back(cfg->sightings[j].id);
    begin_keyed_group(GROUP_SIGHTINGS, ids);
    for (int j = 0; j < cfg->sighting_count; ++j) {
        const calib_sighting &s = cfg->sightings[j];
        const double numbers[] = {s.x, s.y, s.head.pan, s.head.tilt, s.head.fov, s.aspect, s.time};
        char text[SF_COUNT][G_ASCII_DTOSTR_BUF_SIZE] = {};
        for (size_t k = 0; k < G_N_ELEMENTS(numbers); ++k)
            g_ascii_dtostr(text[k], sizeof text[k], numbers[k]);
        g_ascii_dtostr(text[SF_BEARING], sizeof text[SF_BEARING], s.bearing);
        if (s.has_elevation)
            g_ascii_dtostr(text[SF_ELEVATION], sizeof text[SF_ELEVATION], s.elevation);
        const char *fields[SF_COUNT];
        for (int k = 0; k < SF_COUNT; ++k)
            fields[k] = text[k];
        fields[SF_TARGET] = TARGET_NAMES[s.target];
        fields[SF_LANDMARK] = s.target == CALIB_TARGET_LANDMARK ? s.landmark : "";
        g_key_file_set_string_list(key_file, GROUP_SIGHTINGS, s.id, fields, SF_COUNT);
    }
    if (cfg->sighting_count == 0)
        g_key_file_remove_group(key_file, GROUP_SIGHTINGS, nullptr);
}

} // namespace

const char *compass_persistent_path(void)
{
    const char *path = g_getenv("VISTABAR_SETTINGS");
    return path && *path ? path : COMPASS_PERSISTENT_PATH;
}

char *compass_persistent_target(void)
{
    return save_target();
}

void compass_persistent_remove_stale_temporaries_of(const char *file)
{
    remove_stale_temporaries_of(file);
}

void compass_persistent_setup(void)
{
    if (!key_file)
        key_file = load_key_file();
}

void compass_persistent_load(void)
{
    compass_config *cfg = config_transaction_begin();
    remove_stale_temporaries();
    compass_persistent_setup();
    cfg->enabled = get_boolean("compass_state", true, "Failed to read compass state from file");
    cfg->north = get_double("north", 0.0, "Failed to read north from file");
    cfg->north_valid = get_boolean("north_valid", false, "Failed to read north_valid from file");
    load_options(cfg);
    load_hidden_presets(cfg);
    load_landmarks(cfg);
    load_calibration(cfg);
    load_sightings(cfg);
    calibration_view_update(cfg);
    config_transaction_commit();
    compass_persistent_cleanup();
}

void compass_persistent_write(void)
{
    compass_config *cfg = config_transaction_begin();
    compass_persistent_setup();
    set_double("north", cfg->north);
    set_boolean("north_valid", cfg->north_valid);
    set_boolean("compass_state", cfg->enabled);
    write_options(cfg);
    write_landmarks(cfg);
    write_calibration(cfg);
    write_sightings(cfg);
    if (cfg->tag_overrides && key_file) {
        if (g_key_file_has_group(key_file, GROUP_HIDDEN))
            g_key_file_remove_group(key_file, GROUP_HIDDEN, nullptr);
        GHashTableIter iter;
        gpointer id, hidden;
        int number = 0;
        g_hash_table_iter_init(&iter, cfg->tag_overrides);
        while (g_hash_table_iter_next(&iter, &id, &hidden)) {
            if (!hidden)
                continue;
            char key[32];
            g_snprintf(key, sizeof key, "id_preset_%d", number++);
            set_string(key, static_cast<const char *>(id));
        }
    }
    config_transaction_release();

    if (key_file) {
        g_autoptr(GError) error = nullptr;
        if (!save_if_changed(&error))
            syslog(LOG_ERR, "error: %s", error->message);
    }
    compass_persistent_cleanup();
}

void compass_persistent_cleanup(void)
{
    g_clear_pointer(&key_file, g_key_file_free);
    g_clear_pointer(&key_file_text, g_free);
    key_file_text_length = 0;
    g_clear_pointer(&damage, g_free);
}
