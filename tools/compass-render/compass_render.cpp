// compass-render: draws the compass strip for a state given on the command line into a PNG,
// to look at the strip without a camera. Not part of the service.
#include "draw/compass_draw.h"
#include "state/config.h"
#include "draw/glyphcache.h"
#include "draw/landmarks_draw.h"
#include "geo/sun.h"
#include "state/landmarks.h"

#include "autoptr-cairo.h"

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const char USAGE[] = "usage: compass-render [OPTION...] OUTPUT.png (see --help)\n";
const int MIN_WIDTH = 16;
const int MAX_WIDTH = 16384;

// GLib's option parser writes straight into these fields through the entry table in main, so each
// field's type has to match its G_OPTION_ARG kind; the flags are gboolean, which is wider than
// bool. A value set here stands when its option is not given. Strings and arrays are allocated by
// GLib and freed at the end of main.
struct options {
    gint width = 1920;
    gdouble pan = 0.0;
    gdouble tilt = 0.0;
    gdouble fov = 60.0;
    // Kept as text so that an absent option stays distinct from an angle of 0; fill_record parses
    // it and sets north_valid only when it was given.
    gchar *north = nullptr;
    gchar *projection = nullptr;
    gdouble span = 190.0;
    gboolean mirrored = FALSE;
    gboolean rotated = FALSE;
    gchar **tags = nullptr;
    gchar **hidden = nullptr;
    gboolean no_cardinals = FALSE;
    gboolean intercardinals = FALSE;
    gboolean no_tags = FALSE;
    gboolean info = FALSE;
    gboolean disabled = FALSE;
    gchar *background = nullptr;
    gchar **landmarks = nullptr;
    gchar **landmarks_at = nullptr;
    gchar *location = nullptr;
    gboolean offscreen = FALSE;
    gboolean sun = FALSE;
    gchar *time = nullptr;
    gchar **rest = nullptr;
};

// The noreturn mark lets callers go on after a failed check without a return of their own. The
// format attribute makes the compiler check the arguments against the format string.
[[noreturn]] void usage_error(const char *format, ...) G_GNUC_PRINTF(1, 2);

void usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("compass-render: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    fputs(USAGE, stderr);
    // Status 2 marks a bad command line, while main returns 1 when the PNG cannot be written.
    // exit() does not unwind the stack, so the callers' g_auto variables are left to the end of
    // the process.
    exit(2);
}

// Accepts a finite number that fills the whole text, and writes `out` only on success. Ranges are
// left to the callers.
bool parse_degrees(const char *text, double *out)
{
    char *end = nullptr;
    // The ASCII variant always takes a point as the decimal separator, whatever locale main has
    // set. "12,5" therefore stops at the comma and is rejected, which also keeps the comma free to
    // separate LAT from LON.
    double value = g_ascii_strtod(text, &end);
    // end == text catches empty or non-numeric input, and isfinite turns away "nan", "inf" and
    // values too large for a double.
    if (end == text || *end != '\0' || !isfinite(value))
        return false;
    *out = value;
    return true;
}

// "#rrggbb" or "rrggbb".
bool parse_color(const char *text, double rgb[3])
{
    if (text[0] == '#')
        text++;
    // The exact length keeps the indexes 0 to 5 used below inside the string.
    if (strlen(text) != 6)
        return false;
    for (int i = 0; i < 3; i++) {
        int hi = g_ascii_xdigit_value(text[2 * i]);
        int lo = g_ascii_xdigit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // Two hex digits make one channel scaled to 0..1: "ff8000" gives 255/255 = 1.0, 128/255 =
        // about 0.502 and 0.0. Channels before a bad digit have already been written when the
        // function returns false.
        rgb[i] = (hi * 16 + lo) / 255.0;
    }
    return true;
}

// GLib's double options accept "nan", and NaN would slip through a test such as fov < 0.0 || fov >
// 360.0 because both comparisons are false. main calls this before its range checks for that
// reason.
void check_finite(const char *name, double value)
{
    if (!isfinite(value))
        usage_error("--%s must be a finite number", name);
}

// Fills the state record from the options; tags are "NAME@PAN".
void fill_record(compass_config *record, const options &opt)
{
    record->enabled = !opt.disabled;
    record->pan = opt.pan;
    record->tilt = opt.tilt;
    record->fov = opt.fov;
    record->span = opt.span;
    record->show_cardinals = !opt.no_cardinals;
    record->show_intercardinals = opt.intercardinals;
    record->show_tags = !opt.no_tags;
    record->show_info = opt.info;
    record->projection = 0;
    if (opt.projection) {
        if (strcmp(opt.projection, "perspective") == 0)
            record->projection = 1;
        else if (strcmp(opt.projection, "linear") != 0)
            usage_error("--projection must be linear or perspective, not '%s'", opt.projection);
    }
    // Depends on the projection chosen just above, so it cannot sit with the general 0 to 360
    // check in main. A field of exactly 180 is refused as well.
    if (record->projection == 1 && !(opt.fov < 180.0))
        usage_error("--fov must be below 180 in perspective projection");
    if (opt.north) {
        if (!parse_degrees(opt.north, &record->north))
            usage_error("bad --north value '%s'", opt.north);
        record->north_valid = true;
    }

    guint slot = 0;
    for (gchar **tag = opt.tags; tag && *tag; tag++) {
        // Splitting at the last '@' lets a name contain one: "Gate@2@45" is the name "Gate@2" at
        // pan 45. A tag that starts with its only '@' has no name and is refused.
        const char *at = strrchr(*tag, '@');
        double pan = 0.0;
        if (!at || at == *tag || !parse_degrees(at + 1, &pan))
            usage_error("bad --tag '%s', expected NAME@PAN", *tag);
        // Tested before the slot is used, so exactly COMPASS_MAX_TAGS tags fit and one more ends
        // the run instead of writing past the array.
        if (slot == COMPASS_MAX_TAGS)
            usage_error("at most %d tags", COMPASS_MAX_TAGS);
        compass_tag &t = record->tags[slot++];
        // The record owns its names through the C allocator, hence free and strndup rather than
        // the GLib calls. Any name already in the slot is released first.
        free(t.name);
        t.name = strndup(*tag, at - *tag);
        t.pan = pan;
        t.in_use = true;
    }
    // The loop wrote to the tag array directly, so the index is rebuilt before --hide refers to
    // tags by ID below.
    config_tag_rebuild_index(record);

    if (opt.location) {
        // At most two parts are made, so "59.3,18.0,5" leaves "18.0,5" as the second one, which
        // parse_degrees rejects. The length test comes first in the condition because parts[1] is
        // missing when there is no comma.
        g_auto(GStrv) parts = g_strsplit(opt.location, ",", 2);
        if (g_strv_length(parts) != 2 || !parse_degrees(parts[0], &record->latitude) ||
            !parse_degrees(parts[1], &record->longitude) || fabs(record->latitude) > 90.0 ||
            fabs(record->longitude) > 180.0)
            usage_error("bad --location '%s', expected LAT,LON", opt.location);
        // Set only after both numbers and their ranges have passed; the --landmark-at loop relies
        // on it.
        record->location_valid = true;
    }
    record->show_offscreen = opt.offscreen;
    record->show_sun = opt.sun;
    for (gchar **mark = opt.landmarks; mark && *mark; mark++) {
        const char *at = strrchr(*mark, '@');
        double bearing = 0.0;
        // Null when there is no '@'; the !at test below short-circuits before the null text is
        // used.
        g_autofree char *text = at ? g_strndup(*mark, at - *mark) : nullptr;
        if (!at || !landmark_text_valid(text) || !parse_degrees(at + 1, &bearing) ||
            bearing < 0.0 || bearing >= 360.0)
            usage_error("bad --landmark '%s', expected NAME@BEARING", *mark);
        if (!landmark_add_bearing(record, text, bearing))
            usage_error("at most %d landmarks", COMPASS_MAX_LANDMARKS);
    }
    for (gchar **mark = opt.landmarks_at; mark && *mark; mark++) {
        const char *at = strrchr(*mark, '@');
        g_autofree char *text = at ? g_strndup(*mark, at - *mark) : nullptr;
        g_auto(GStrv) parts = at ? g_strsplit(at + 1, ",", 2) : nullptr;
        double lat = 0.0, lon = 0.0;
        if (!at || !landmark_text_valid(text) || g_strv_length(parts) != 2 ||
            !parse_degrees(parts[0], &lat) || !parse_degrees(parts[1], &lon) || fabs(lat) > 90.0 ||
            fabs(lon) > 180.0)
            usage_error("bad --landmark-at '%s', expected NAME@LAT,LON", *mark);
        // --location has been handled by now, so the order of the two options on the command line
        // does not matter.
        if (!record->location_valid)
            usage_error("--landmark-at needs --location");
        if (!landmark_add_position(record, text, lat, lon))
            usage_error("at most %d landmarks", COMPASS_MAX_LANDMARKS);
    }
    if (opt.time) {
        double seconds = 0.0;
        if (!sun_parse_time(opt.time, &seconds))
            usage_error("bad --time '%s', expected YYYY-MM-DDTHH:MM:SSZ", opt.time);
        landmarks_set_time(seconds);
    }

    // Runs after the tags are stored and indexed. The ID is computed from the raw bytes of the
    // name, so NAME must match the part of --tag before its last '@' byte for byte.
    for (gchar **name = opt.hidden; name && *name; name++) {
        char id[COMPASS_TAG_ID_SIZE];
        hash_string(*name, id);
        if (!config_tag_display_override(record, id, 1, false))
            usage_error("--hide '%s' names no --tag", *name);
    }
}

} // namespace

// Options are parsed and checked first, then copied into the state record, drawn onto a strip
// surface, laid over the background and written out. Checks that need no record come before
// config_init, the rest are in fill_record.
int main(int argc, char **argv)
{
    // Has to come before parsing, since GLib converts G_OPTION_ARG_STRING values from the locale's
    // character set to UTF-8.
    setlocale(LC_ALL, "");
    options opt;
    // Preset names are taken as raw bytes, as the PTZ library hands them over (UTF-8 on the
    // camera), not converted from the terminal's character set.
    const GOptionEntry entries[] = {
        {"width", 'w', 0, G_OPTION_ARG_INT, &opt.width, "Stream width in pixels (1920)", "PX"},
        {"pan", 0, 0, G_OPTION_ARG_DOUBLE, &opt.pan, "Pan angle of the head (0)", "DEG"},
        {"tilt", 0, 0, G_OPTION_ARG_DOUBLE, &opt.tilt, "Tilt angle of the head (0)", "DEG"},
        {"fov", 0, 0, G_OPTION_ARG_DOUBLE, &opt.fov, "Horizontal field of view (60)", "DEG"},
        {"north", 0, 0, G_OPTION_ARG_STRING, &opt.north, "Pan angle that points north (unset)",
         "DEG"},
        {"projection", 0, 0, G_OPTION_ARG_STRING, &opt.projection,
         "linear (default) or perspective", "KIND"},
        {"span", 0, 0, G_OPTION_ARG_DOUBLE, &opt.span, "Degrees across a linear strip (190)",
         "DEG"},
        {"mirrored", 0, 0, G_OPTION_ARG_NONE, &opt.mirrored, "The stream is mirrored", nullptr},
        {"rotated", 0, 0, G_OPTION_ARG_NONE, &opt.rotated, "The stream is rotated by 180 degrees",
         nullptr},
        {"tag", 't', 0, G_OPTION_ARG_FILENAME_ARRAY, &opt.tags, "A preset at a pan angle (repeat)",
         "NAME@PAN"},
        {"hide", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &opt.hidden, "Hide the preset NAME (repeat)",
         "NAME"},
        {"no-cardinals", 0, 0, G_OPTION_ARG_NONE, &opt.no_cardinals, "Leave out N, E, S, W",
         nullptr},
        {"intercardinals", 0, 0, G_OPTION_ARG_NONE, &opt.intercardinals,
         "Add NE, SE, SW, NW (with --north)", nullptr},
        {"no-tags", 0, 0, G_OPTION_ARG_NONE, &opt.no_tags, "Leave out the preset names", nullptr},
        {"info", 'i', 0, G_OPTION_ARG_NONE, &opt.info, "Show the FOV, TILT, PAN read-out", nullptr},
        {"disabled", 0, 0, G_OPTION_ARG_NONE, &opt.disabled, "Compass switched off", nullptr},
        {"background", 'b', 0, G_OPTION_ARG_STRING, &opt.background,
         "Fill behind the strip, #rrggbb (transparent)", "COLOUR"},
        {"landmark", 0, 0, G_OPTION_ARG_STRING_ARRAY, &opt.landmarks,
         "A landmark at a true bearing (repeat; with --north)", "NAME@BEARING"},
        {"landmark-at", 0, 0, G_OPTION_ARG_STRING_ARRAY, &opt.landmarks_at,
         "A landmark at a position, with its distance (repeat; with --location)", "NAME@LAT,LON"},
        {"location", 0, 0, G_OPTION_ARG_STRING, &opt.location, "Where the camera stands",
         "LAT,LON"},
        {"offscreen", 0, 0, G_OPTION_ARG_NONE, &opt.offscreen,
         "Name the nearest tag or landmark beyond each end", nullptr},
        {"sun", 0, 0, G_OPTION_ARG_NONE, &opt.sun,
         "Mark the sun's azimuth (with --location and --north)", nullptr},
        {"time", 0, 0, G_OPTION_ARG_STRING, &opt.time, "UTC time for --sun (now)",
         "YYYY-MM-DDTHH:MM:SSZ"},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &opt.rest, nullptr, nullptr},
        {},
    };

    g_autoptr(GOptionContext) context = g_option_context_new("OUTPUT.png");
    g_option_context_set_summary(context,
                                 "Draws the compass strip for the given state into a PNG file.");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        usage_error("%s", error->message);
    // rest is null when no plain argument was given, so it is tested before its elements.
    if (!opt.rest || !opt.rest[0] || opt.rest[1])
        usage_error("exactly one output file is needed");
    if (opt.width < MIN_WIDTH || opt.width > MAX_WIDTH)
        usage_error("--width must be from %d to %d", MIN_WIDTH, MAX_WIDTH);
    check_finite("pan", opt.pan);
    check_finite("tilt", opt.tilt);
    check_finite("fov", opt.fov);
    check_finite("span", opt.span);
    if (opt.fov < 0.0 || opt.fov > 360.0)
        usage_error("--fov must be from 0 to 360");
    if (!(opt.span > 0.0) || opt.span > 360.0)
        usage_error("--span must be above 0 and at most 360");
    double background[3] = {0.0, 0.0, 0.0};
    if (opt.background && !parse_color(opt.background, background))
        usage_error("bad --background '%s', expected #rrggbb", opt.background);

    config_init();
    // The record is filled and drawn inside one transaction; the release comes only after
    // compass_draw has finished reading it.
    compass_config *record = config_transaction_begin();
    fill_record(record, opt);

    int width = 0, height = 0;
    compass_select_canvas_dims(opt.width, 0, &width, &height);
    g_autoptr(cairo_surface_t) strip =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    stream_orientation orientation = {opt.rotated ? 1 : 0, opt.mirrored != FALSE};
    glyphcache_init();
    {
        // The inner block destroys the context before the strip is used as a source below.
        g_autoptr(cairo_t) cr = cairo_create(strip);
        compass_draw(record, &orientation, cr);
    }
    config_transaction_release();

    // The strip is drawn on its own transparent surface, as the service does, and only then
    // laid over the background.
    g_autoptr(cairo_surface_t) out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    {
        g_autoptr(cairo_t) cr = cairo_create(out);
        if (opt.background) {
            cairo_set_source_rgb(cr, background[0], background[1], background[2]);
            cairo_paint(cr);
        }
        // Cairo's default operator blends by alpha, so the background shows through where the
        // strip is transparent. Without --background the new surface starts out clear and the PNG
        // keeps the strip's transparency.
        cairo_set_source_surface(cr, strip, 0, 0);
        cairo_paint(cr);
    }
    // Copied because opt.rest is freed before the error message below prints the path.
    g_autofree char *path = g_strdup(opt.rest[0]);
    // The status is held rather than acted on at once, so success and failure share the same
    // cleanup.
    cairo_status_t status = cairo_surface_write_to_png(out, path);

    glyphcache_exit();
    config_exit();
    // g_free and g_strfreev both accept null, so options that were not given need no test.
    g_free(opt.north);
    g_free(opt.projection);
    g_free(opt.background);
    g_free(opt.location);
    g_free(opt.time);
    g_strfreev(opt.landmarks);
    g_strfreev(opt.landmarks_at);
    g_strfreev(opt.tags);
    g_strfreev(opt.hidden);
    g_strfreev(opt.rest);
    if (status != CAIRO_STATUS_SUCCESS) {
        fprintf(stderr, "compass-render: cannot write %s: %s\n", path,
                cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
