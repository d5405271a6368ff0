// One redraw flows one way: the state record is read once into a snapshot; the overlay
// library asks, stream by stream, for the picture of each buffer; streams whose strips are
// the same (size, pixel format, scale, effective mirroring) share one picture, drawn once from
// the snapshot on a surface of our own, and the library writes it into each stream's buffer.
// Nothing here calls the library from inside its pass, and the library's surfaces are never
// kept.
#include "render/render.h"

#include "base/fatal.h"
#include "draw/compass_draw.h"
#include "draw/drawn_area.h"
#include "draw/glyphcache.h"
#include "draw/landmarks_draw.h"
#include "render/runs.h"
#include "render/snapshot.h"
#include "render/tape.h"
#include "state/config.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

// Streams narrower than this get no compass: the strip's labels would not be legible.
constexpr int MIN_STREAM_WIDTH = 800;

int overlay_id = -1;

// Monotonic time of the last reported redraw failure; 0 before the first one.
gint64 last_redraw_report = 0;

// The source of the redraw asked for and not yet done; 0 when none is pending.
guint redraw_source = 0;
// The pending redraw waits out the redraw rate (a timeout), rather than the next idle moment.
bool redraw_waits = false;
// Monotonic time the last redraw ran; 0 before the first.
gint64 last_redraw = 0;

// While the sun mark moves with time, a redraw at least once a minute keeps it in place with
// the head standing still; 0 while it does not (no wake-ups then).
constexpr guint SUN_REDRAW_SECONDS = 60;
guint sun_source = 0;

} // namespace

namespace
{

// The snapshot the pictures are drawn from, and a number that changes when it does. The next
// one is taken into the other slot, so that neither is ever copied.
render_snapshot snapshots[2];
render_snapshot *current = &snapshots[0];
uint64_t snapshot_serial = 0;
// A number that changes when the ruler of the snapshot does (render_snapshot_same_ruler).
uint64_t ruler_serial = 0;
// A state change since the snapshot was taken: the next picture takes a new one.
bool snapshot_stale = true;

const render_snapshot &snapshot_now()
{
    if (!snapshot_stale)
        return *current;
    snapshot_stale = false;
    render_snapshot *next = current == &snapshots[0] ? &snapshots[1] : &snapshots[0];
    compass_config *record = config_transaction_begin();
    render_snapshot_take(record, next);
    config_transaction_release();
    if (snapshot_serial == 0 || !render_snapshot_equal(*next, *current)) {
        if (snapshot_serial == 0 || !render_snapshot_same_ruler(*next, *current))
            ruler_serial++;
        current = next;
        snapshot_serial++;
    }
    return *current;
}

bool effective_mirroring(const qvoverlay_stream_data *stream)
{
    return (stream->mirrored != 0) != (stream->rotation == 180);
}

// Streams that get the same picture.
struct group_key {
    int width, height, colorspace;
    double scale;
    bool mirrored;
    bool operator==(const group_key &o) const
    {
        return width == o.width && height == o.height && colorspace == o.colorspace &&
               scale == o.scale && mirrored == o.mirrored;
    }
};

// What a picture drawn earlier held, by the boxes its drawing reported (drawn_area.h): enough to
// tell where a later picture of the group can differ from it.
struct past_picture {
    uint64_t tag = 0;
    uint64_t ruler = 0; // ruler_serial when it was drawn
    std::vector<int> settled, unsettled;
    // The unsettled boxes as boxes of the words they touch, sorted (box_before).
    std::vector<qvoverlay_box> words;
    // Where its patches went into the buffers, as boxes.
    std::vector<qvoverlay_box> patched;
};

bool box_before(const qvoverlay_box &a, const qvoverlay_box &b)
{
    if (a.row != b.row)
        return a.row < b.row;
    if (a.rows != b.rows)
        return a.rows < b.rows;
    return a.first != b.first ? a.first < b.first : a.end < b.end;
}

// The buffers of a stream rotate, so a buffer holds a picture a few redraws old; a picture
// older than these is written by the library's compare.
constexpr size_t PAST_PICTURES = 8;

// Boxes of the same rows this close (in words) are written as one box of changes: the words
// between cost less than another box.
constexpr int CHANGE_MERGE_WORDS = 4;

// Names every picture drawn in this process; 0 is none.
uint64_t last_tag = 0;

struct group_picture {
    group_key key;
    uint64_t drawn_from = 0; // snapshot serial; 0 before the first drawing
    cairo_surface_t *surface = nullptr;
    int bits_per_pixel = 32;
    std::vector<qvoverlay_run> runs;
    // The last drawing's settled parts as word boxes, to be cleared with its other boxes
    // (`past`) unless the band's middle is kept.
    std::vector<qvoverlay_box> settled_words;
    // The band's middle the last drawing left, kept on the surface for the next one.
    compass_band_middle middle;
    bool middle_kept = false;
    qvoverlay_picture picture = {};
    // The newest last; the current drawing is the last one while its boxes are trusted.
    std::vector<past_picture> past;
    std::vector<qvoverlay_box> changes;
    bool used = false; // asked for in the redraw under way
    // The group's ruler drawn once (tape.h), for the ruler of `tape_ruler`; 0 before one was
    // wanted. It is drawn at idle moments while the head moves.
    render_tape tape;
    uint64_t tape_ruler = 0;
    bool tape_failed = false;
    // The ruler's elements the library puts straight from the tape into each buffer, and
    // where the rest of the last strip from the tape stood.
    std::vector<qvoverlay_patch> patches;
    tape_live live;
    ~group_picture()
    {
        render_tape_stop(&tape);
        if (surface != nullptr)
            cairo_surface_destroy(surface);
    }
};
std::vector<std::unique_ptr<group_picture>> pictures;

// Where a drawing put pixels is known from its boxes (drawn_area.h), and they go to the
// library as they are, in blocks of four words: reading them again for what holds anything
// costs more, once per group, than it saves the library's compare in every stream. One
// drawing in `check_every` is searched whole anyway and compared; one found outside its boxes
// ends the trust in them.
unsigned check_every = 64;
unsigned pictures_drawn = 0;
bool boxes_trusted = true;

bool tapes_enabled = true;
uint64_t tape_strips = 0;
// Strips from tapes drawn more than once (an element given as patches lay under a later part).
uint64_t tape_strips_again = 0;
// The idle source drawing the tapes wanted; 0 while none is.
guint tape_source = 0;

// A group's surface, laid out as the overlay library lays out its own for the same buffer.
struct surface_layout {
    cairo_format_t format;
    int width;
    int bits_per_pixel;
};

surface_layout layout_of(const group_key &k)
{
    if (k.colorspace == QVOVERLAY_COLORSPACE_4BIT_PALETTE)
        return {CAIRO_FORMAT_A8, k.width / 2, 8};
    if (k.colorspace == QVOVERLAY_COLORSPACE_1BIT_PALETTE)
        return {CAIRO_FORMAT_A1, k.width, 1};
    return {CAIRO_FORMAT_ARGB32, k.width, 32};
}

const render_snapshot &snapshot_now();

// One step of the first tape still to draw; false when none is left.
bool build_one_step()
{
    for (auto &p : pictures) {
        if (p->tape_ruler == 0 || p->tape_failed || p->tape.ready)
            continue;
        const render_snapshot &snap = snapshot_now();
        if (p->tape_ruler != ruler_serial) {
            // The ruler changed on the way: the tape starts again when a moving head wants it.
            render_tape_stop(&p->tape);
            p->tape_ruler = 0;
            continue;
        }
        bool failed = false;
        render_tape_build_step(&p->tape, const_cast<compass_config *>(&snap.record), &failed);
        p->tape_failed = failed;
        if (p->tape.mismatch && tapes_enabled) {
            tapes_enabled = false;
            syslog(LOG_WARNING,
                   "%s(): a strip put from the tape of its ruler differed from its drawing; "
                   "every strip is drawn from now on",
                   "build_tapes");
        }
        return true;
    }
    return false;
}

gboolean build_tapes(gpointer)
{
    if (build_one_step())
        return G_SOURCE_CONTINUE;
    tape_source = 0;
    return G_SOURCE_REMOVE;
}

// The head moves: the group's tape is wanted, for the snapshot's ruler.
void want_tape(group_picture *p, const render_snapshot &snap)
{
    if (p->tape_ruler == ruler_serial)
        return;
    const surface_layout layout = layout_of(p->key);
    p->tape_ruler = ruler_serial;
    // A picture's patches point into the tape about to be started again.
    p->patches.clear();
    p->drawn_from = 0;
    p->tape_failed =
        !render_tape_start(&p->tape, const_cast<compass_config *>(&snap.record), layout.format,
                           layout.width, p->key.height, p->key.mirrored);
    // Low priority: after any redraw and poll due.
    if (!p->tape_failed && tape_source == 0)
        tape_source = g_idle_add_full(G_PRIORITY_LOW, build_tapes, nullptr, nullptr);
}

// Draws the group's picture from the snapshot on its own surface, set up as the overlay
// library sets up its own for the same buffer, so that both give the same bytes.
bool draw_picture(group_picture *p, const render_snapshot &snap)
{
    const group_key &k = p->key;
    const surface_layout layout = layout_of(k);
    const cairo_format_t format = layout.format;
    p->bits_per_pixel = layout.bits_per_pixel;
    // The last picture's patches name rows of its tape, which may be gone.
    p->patches.clear();
    if (p->surface == nullptr) {
        p->surface = cairo_image_surface_create(format, layout.width, k.height);
        p->runs.clear();
    }
    if (cairo_surface_status(p->surface) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_stride(p->surface) % 4 != 0)
        return false;
    unsigned char *pixels = cairo_image_surface_get_data(p->surface);
    const int stride = cairo_image_surface_get_stride(p->surface);
    // Only where the last picture held anything; the band's middle stays where it is, put
    // back where other parts were drawn over it.
    cairo_surface_flush(p->surface);
    // The last drawing's boxes are known while they are trusted: else `past` is empty.
    if (!p->past.empty()) {
        const std::vector<qvoverlay_box> &drawn = p->past.back().words;
        render_clear_boxes(pixels, stride, drawn);
        render_clear_boxes(pixels, stride, p->settled_words);
        if (p->middle_kept)
            render_restore_middle(pixels, stride, drawn, p->middle.x, p->middle.y, p->middle.width,
                                  p->middle.rows);
    } else {
        render_clear_runs(pixels, stride, p->runs);
        p->middle_kept = false;
    }
    cairo_surface_mark_dirty(p->surface);

    cairo_t *cr = cairo_create(p->surface);
    if (k.colorspace == QVOVERLAY_COLORSPACE_4BIT_PALETTE)
        cairo_scale(cr, 0.5 * k.scale, k.scale);
    else if (k.scale != 1.0)
        cairo_scale(cr, k.scale, k.scale);
    cairo_set_antialias(cr, format == CAIRO_FORMAT_ARGB32 ? CAIRO_ANTIALIAS_DEFAULT
                                                          : CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    const stream_orientation orientation = {0, k.mirrored};
    landmarks_pin_time(snap.sun_time != 0.0 ? snap.sun_time : NAN);
    drawn_area_begin(p->surface);
    compass_keep_band_middle(p->middle_kept ? &p->middle : nullptr);
    if (snap.moving && tapes_enabled && p->tape.ready && p->tape_ruler == ruler_serial) {
        // Drawn at the heading nearest on the tape's grid, all of it: the ruler from the tape,
        // what lies around it as ever. Patches only while the reported boxes are trusted:
        // the runs of a picture searched whole would not cover them.
        if (render_tape_draw(&p->tape, const_cast<compass_config *>(&snap.record), cr,
                             boxes_trusted ? &p->patches : nullptr, &p->live) > 1)
            tape_strips_again++;
        tape_strips++;
    } else {
        compass_draw(const_cast<compass_config *>(&snap.record), &orientation, cr);
        p->live.valid = false;
    }
    static std::vector<int> boxes;
    boxes = drawn_area_end();
    compass_keep_band_middle(nullptr);
    p->middle_kept = compass_band_middle_of(p->surface, &p->middle);
    landmarks_pin_time(NAN);
    // The oldest record is reused for the new one, its lists keeping their room.
    if (p->past.size() == PAST_PICTURES)
        std::rotate(p->past.begin(), p->past.begin() + 1, p->past.end());
    else
        p->past.emplace_back();
    past_picture &now = p->past.back();
    now.words.clear();
    now.patched.clear();
    now.tag = ++last_tag;
    now.ruler = ruler_serial;
    now.settled = drawn_area_settled();
    now.unsettled = drawn_area_unsettled();
    // Word boxes keep the names of the parts drawn there (drawn_area_set_name) in `compare`.
    render_named_word_boxes(now.unsettled, drawn_area_unsettled_names(),
                            cairo_image_surface_get_stride(p->surface), k.height, p->bits_per_pixel,
                            &now.words);
    // Only an ARGB32 strip's settled rows are checked for the one value each holds.
    if (p->bits_per_pixel != 32) {
        render_word_boxes(now.settled, cairo_image_surface_get_stride(p->surface), k.height,
                          p->bits_per_pixel, &now.words);
        now.unsettled.insert(now.unsettled.end(), now.settled.begin(), now.settled.end());
        now.settled.clear();
    }
    std::sort(now.words.begin(), now.words.end(), box_before);
    // The picture's runs cover its patches too.
    for (const qvoverlay_patch &q : p->patches) {
        now.patched.push_back({q.row, q.rows, q.first, q.end, 0});
        boxes.insert(boxes.end(), {q.first / 4, q.row, (q.end - q.first) / 4, q.rows});
    }
    cairo_destroy(cr);
    cairo_surface_flush(p->surface);

    const bool check = pictures_drawn++ % check_every == 0;
    const int height = k.height;
    p->settled_words.clear();
    if (boxes_trusted) {
        // One stretch a row: the library reads them only for a buffer whose picture it
        // does not know.
        render_row_runs(boxes, stride, height, p->bits_per_pixel, &p->runs);
        // The middle is kept only where it is the one settled part; else it is cleared too.
        const std::vector<int> &settled = now.settled;
        p->middle_kept = p->middle_kept && p->bits_per_pixel == 32 && settled.size() == 4 &&
                         settled[0] == p->middle.x && settled[1] == p->middle.y &&
                         settled[2] == p->middle.width && settled[3] == p->middle.height;
        if (!p->middle_kept)
            render_word_boxes(now.settled, stride, height, p->bits_per_pixel, &p->settled_words);
    } else {
        render_find_runs(pixels, stride, height, p->bits_per_pixel, nullptr, 0, true, &p->runs);
    }
    if (check && boxes_trusted) {
        static std::vector<qvoverlay_run> reported;
        render_find_runs(pixels, stride, height, p->bits_per_pixel, boxes.data(), boxes.size() / 4,
                         false, &reported);
        if (render_ink_outside(pixels, stride, height, reported) ||
            !render_settled_rows_uniform(pixels, stride, height, now.settled, now.unsettled)) {
            boxes_trusted = false;
            p->middle_kept = false;
            syslog(LOG_WARNING,
                   "%s(): a strip left pixels outside the parts it reported; every strip is "
                   "searched whole and compared from now on",
                   "draw_picture");
            // The search finds what the picture holds: its patches go into it.
            render_apply_patches(pixels, stride, p->patches);
            p->patches.clear();
            render_find_runs(pixels, stride, height, p->bits_per_pixel, nullptr, 0, true, &p->runs);
        }
    }
    // Boxes that were not trusted tell nothing of what a buffer holds.
    if (!boxes_trusted)
        p->past.clear();
    p->picture.pixels = pixels;
    p->picture.stride = stride;
    p->picture.height = k.height;
    p->picture.runs = p->runs.data();
    p->picture.run_count = (int)p->runs.size();
    p->picture.tag = p->past.empty() ? 0 : p->past.back().tag;
    return true;
}

// Where the group's picture can differ from the earlier one tagged `held`, as boxes for the
// library: everything either drawing reported outside the settled parts they share. False
// when that picture is not known or the settled parts differ.
bool find_changes(group_picture *p, uint64_t held)
{
    if (held == 0 || p->past.size() < 2)
        return false;
    const past_picture &now = p->past.back();
    const past_picture *then = nullptr;
    for (const past_picture &q : p->past)
        if (q.tag == held)
            then = &q;
    if (then == nullptr || then->settled != now.settled)
        return false;
    // Both lists are sorted: one walk pairs the boxes that stand where they stood (the
    // needle, the read-out, a band edge), which mostly keep their pixels and are compared,
    // and keeps the others, which moved, to be copied. Boxes of the same rows this close
    // become one: a part that moved a little stands in the same rows at both places.
    std::vector<qvoverlay_box> &copied = p->changes;
    static std::vector<qvoverlay_box> compared;
    copied.clear();
    compared.clear();
    auto put = [](std::vector<qvoverlay_box> &list, qvoverlay_box b, int compare) {
        b.compare = compare;
        if (!list.empty()) {
            qvoverlay_box &last = list.back();
            if (b.row == last.row && b.rows == last.rows &&
                b.first <= last.end + 4 * CHANGE_MERGE_WORDS) {
                last.end = std::max(last.end, b.end);
                return;
            }
        }
        list.push_back(b);
    };
    const std::vector<qvoverlay_box> &old_boxes = then->words, &new_boxes = now.words;
    size_t i = 0, j = 0;
    while (i < old_boxes.size() || j < new_boxes.size()) {
        if (j == new_boxes.size() ||
            (i < old_boxes.size() && box_before(old_boxes[i], new_boxes[j]))) {
            put(copied, old_boxes[i++], 0);
        } else if (i == old_boxes.size() || box_before(new_boxes[j], old_boxes[i])) {
            put(copied, new_boxes[j++], 0);
        } else {
            // A named part at the same box under the same name, with the same ruler, differs
            // only where what lies under it does, and that is written for its own boxes.
            const bool same_part = then->ruler == now.ruler && new_boxes[j].compare != 0 &&
                                   new_boxes[j].compare == old_boxes[i].compare;
            if (!same_part)
                put(compared, new_boxes[j], 1);
            i++;
            j++;
        }
    }
    copied.insert(copied.end(), compared.begin(), compared.end());
    // Where the held picture's patches were, the picture is written again.
    copied.insert(copied.end(), then->patched.begin(), then->patched.end());
    return true;
}

// Pictures no stream asked for in the last redraw go.
void drop_unused_pictures()
{
    pictures.erase(std::remove_if(pictures.begin(), pictures.end(),
                                  [](const std::unique_ptr<group_picture> &p) { return !p->used; }),
                   pictures.end());
    for (auto &p : pictures)
        p->used = false;
}

} // namespace

void qvo_render_callback(cairo_t *cr, int, qvoverlay_stream_data *stream, int, float, float, int,
                         int)
{
    stream_orientation orientation;
    orientation.rotated_180 = stream->rotation == 180 ? 1 : 0;
    orientation.mirrored = stream->mirrored != 0;
    // A snapshot of its own: the pictures' one stays as it was compared. Their next one is
    // taken anew, as after any drawing the library ran.
    static render_snapshot plain;
    snapshot_stale = true;
    compass_config *record = config_transaction_begin();
    render_snapshot_take(record, &plain);
    config_transaction_release();
    landmarks_pin_time(plain.sun_time != 0.0 ? plain.sun_time : NAN);
    compass_draw(&plain.record, &orientation, cr);
    landmarks_pin_time(NAN);
}

const qvoverlay_picture *qvo_picture_callback(int, qvoverlay_stream_data *stream, int width,
                                              int height, int colorspace, double scale,
                                              uint64_t held)
{
    if (!compass_fast_paths())
        return nullptr;
    const render_snapshot &snap = snapshot_now();
    const group_key key = {width, height, colorspace, scale, effective_mirroring(stream)};
    group_picture *p = nullptr;
    for (auto &q : pictures) {
        if (q->key == key) {
            p = q.get();
            break;
        }
    }
    if (p == nullptr) {
        pictures.push_back(std::make_unique<group_picture>());
        p = pictures.back().get();
        p->key = key;
    }
    p->used = true;
    if (snap.moving && tapes_enabled && snap.record.enabled)
        want_tape(p, snap);
    if (p->drawn_from != snapshot_serial) {
        p->drawn_from = 0;
        if (!draw_picture(p, snap))
            return nullptr;
        p->drawn_from = snapshot_serial;
    }
    static const qvoverlay_box NOTHING = {0, 0, 0, 0, 0};
    p->picture.patches = p->patches.empty() ? nullptr : p->patches.data();
    p->picture.patch_count = (int)p->patches.size();
    if (held == p->picture.tag && held != 0) {
        // The buffer holds this very picture, its patches too.
        p->picture.changes = &NOTHING;
        p->picture.change_count = 0;
        p->picture.patches = nullptr;
        p->picture.patch_count = 0;
    } else if (find_changes(p, held)) {
        p->picture.changes = p->changes.data();
        p->picture.change_count = (int)p->changes.size();
    } else {
        p->picture.changes = nullptr;
        p->picture.change_count = 0;
    }
    return &p->picture;
}

void render_set_tapes(bool enabled)
{
    tapes_enabled = enabled;
}

bool render_finish_tapes(void)
{
    bool any = false;
    while (build_one_step())
        any = true;
    return any;
}

uint64_t render_tape_strips(void)
{
    return tape_strips;
}

uint64_t render_tape_strips_again(void)
{
    return tape_strips_again;
}

size_t render_tape_memory(void)
{
    size_t bytes = 0;
    for (auto &p : pictures)
        bytes += render_tape_bytes(&p->tape);
    return bytes;
}

uint64_t render_check_strips(unsigned every)
{
    check_every = every > 0 ? every : 1;
    pictures_drawn = 0;
    const uint64_t found = boxes_trusted ? 0 : 1;
    boxes_trusted = true;
    return found;
}

void qvo_adjustment_callback(int, qvoverlay_stream_data *, int *, float *, float *, int *, int *) {}

int qvo_select_callback(int, int width, int, int, int)
{
    return width >= MIN_STREAM_WIDTH ? 1 : 0;
}

void render_init(void)
{
    static const qvoverlay_settings SETTINGS = {qvo_render_callback, qvo_adjustment_callback,
                                                qvo_select_callback};
    qvoverlay_settings settings = SETTINGS;
    GError *error = nullptr;

    glyphcache_init();
    qvoverlay_set_picture_callback(qvo_picture_callback);

    qvoverlay_init(&settings, &error);
    if (error)
        fatal_abort("%s: Failed to initialise qvoverlay: %s\n", __func__, error->message);
    int width = qvoverlay_get_max_resolution_width(1, &error);
    if (error)
        fatal_abort("%s: Failed to get stream width from qvoverlay: %s\n", __func__,
                    error->message);
    int height = qvoverlay_get_max_resolution_height(1, &error);
    if (error)
        fatal_abort("%s: Failed to get stream height from qvoverlay: %s\n", __func__,
                    error->message);

    // Bearings of picture points need the picture's shape; the largest stream is the sensor's.
    if (width > 0 && height > 0) {
        compass_config *record = config_transaction_begin();
        record->picture_aspect = (double)width / height;
        config_transaction_release();
    }

    int canvas_width = 0, canvas_height = 0;
    compass_select_canvas_dims(width, height, &canvas_width, &canvas_height);

    qvoverlay_overlay_data data;
    qvoverlay_init_overlay_data(&data);
    data.anchor_point = QVOVERLAY_ANCHOR_TOPLEFT;
    data.position_type = QVOVERLAY_POSITION_BOTTOMLEFT;
    data.width = canvas_width;
    data.height = canvas_height;
    data.colorspace = QVOVERLAY_COLORSPACE_ARGB32;
    data.scale_to_stream = 1;

    overlay_id = qvoverlay_create_overlay(&data, &error);
    if (error)
        fatal_abort("%s: Failed to create overlay using qvoverlay: %s\n", __func__, error->message);
}

namespace
{

gboolean sun_redraw(gpointer)
{
    render_trigger_redraw();
    return G_SOURCE_CONTINUE;
}

// Starts or stops the minute's redraw to match the record; on the main loop only.
void follow_the_sun()
{
    compass_config *record = config_transaction_begin();
    const bool moves = record->enabled && landmarks_sun_moves(record);
    config_transaction_release();
    if (moves && sun_source == 0)
        sun_source = g_timeout_add_seconds(SUN_REDRAW_SECONDS, sun_redraw, nullptr);
    else if (!moves && sun_source != 0)
        g_clear_handle_id(&sun_source, g_source_remove);
}

gboolean redraw_now(gpointer)
{
    redraw_source = 0;
    redraw_waits = false;
    last_redraw = g_get_monotonic_time();
    follow_the_sun();
    g_autoptr(GError) error = nullptr;
    snapshot_stale = true;
    qvoverlay_redraw(&error);
    drop_unused_pictures();
    if (!error || g_error_matches(error, QVOVERLAY_ERROR, QVOVERLAY_ERROR_NO_SERVICE))
        return G_SOURCE_REMOVE;
    // A redraw runs after every state change, up to 62.5 times a second while the head
    // moves: report a persisting failure once a second, not on every commit.
    gint64 now = g_get_monotonic_time();
    if (last_redraw_report == 0 || now - last_redraw_report >= G_USEC_PER_SEC) {
        last_redraw_report = now;
        fprintf(stderr, "%s: Failed to trigger redraw using qvoverlay: %s\n",
                "render_trigger_redraw", error->message);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

void render_trigger_redraw(void)
{
    // The drawing reads the state record as it is when it runs, so every change made before
    // then is in it: a batch of commits in one request, or a burst of them from the bus,
    // draws once, and other clients are not kept waiting behind one redraw per commit.
    // Default priority, not idle: while the head moves the 16 ms poll is due again as soon as a
    // slow status read returns, and an idle source would then wait out the whole movement.
    snapshot_stale = true;
    compass_config *record = config_transaction_begin();
    const bool moving = record->moving;
    const double rate = record->max_redraw_rate;
    config_transaction_release();
    // While the head moves, at most `rate` redraws a second: a change within the interval is
    // drawn when it ends, from the newest state then. Any other change (the head's stop with
    // its last position among them) is drawn at once.
    gint64 wait = 0;
    if (moving && rate >= COMPASS_MIN_REDRAW_RATE && rate < COMPASS_MAX_REDRAW_RATE &&
        last_redraw != 0) {
        const gint64 due = last_redraw + (gint64)(G_USEC_PER_SEC / rate);
        wait = std::max<gint64>(0, due - g_get_monotonic_time());
    }
    if (wait == 0 && redraw_source != 0 && redraw_waits)
        g_clear_handle_id(&redraw_source, g_source_remove);
    if (redraw_source != 0)
        return;
    redraw_waits = wait > 0;
    if (redraw_waits)
        redraw_source = g_timeout_add_full(G_PRIORITY_DEFAULT, (guint)((wait + 999) / 1000),
                                           redraw_now, nullptr, nullptr);
    else
        redraw_source = g_idle_add_full(G_PRIORITY_DEFAULT, redraw_now, nullptr, nullptr);
}

void render_exit(void)
{
    // A redraw still pending would run against a library already stopped.
    if (redraw_source) {
        g_source_remove(redraw_source);
        redraw_source = 0;
    }
    redraw_waits = false;
    last_redraw = 0;
    g_clear_handle_id(&sun_source, g_source_remove);
    g_clear_handle_id(&tape_source, g_source_remove);
    g_autoptr(GError) error = nullptr;
    qvoverlay_destroy_overlay(overlay_id, &error);
    qvoverlay_cleanup();
    overlay_id = -1;
    if (error)
        fprintf(stderr, "%s: Failed to destroy overlay using qvoverlay: %s\n", __func__,
                error->message);
    qvoverlay_set_picture_callback(nullptr);
    pictures.clear();
    snapshot_serial = 0;
    ruler_serial = 0;
    snapshot_stale = true;
    render_snapshot_exit();
    glyphcache_exit();
}
