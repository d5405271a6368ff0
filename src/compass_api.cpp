// Every method runs inside one transaction on the state record. A change that succeeds is
// closed with persist (drawn and saved); a failure is closed with commit, so whatever an
// earlier part of the request already changed is drawn but not saved until the next persist.
#include "compass_api.h"

#include "api_tables.h"
#include "config.h"

#include <stdarg.h>
#include <string.h>

#include "autoptr-jansson.h"

namespace
{

// The stream of the request being answered; set for the length of one request_handler call.
GDataOutputStream *dos = nullptr;

// A tag copied out of the record so that its JSON can be built after the transaction is released.
// Whoever fills it must free the name.
struct tag_snapshot {
    bool in_use;
    char *name; // g_malloc'd copy
    char id[COMPASS_TAG_ID_SIZE];
    bool hidden;
};

json_t *tag_entry(const tag_snapshot &tag)
{
    g_autoptr(json_t) entry = json_object();
    if (!entry)
        return nullptr;
    // Preset names come from the camera and need not be UTF-8; JSON text must be.
    g_autofree char *text = g_utf8_make_valid(tag.name, -1);
    // A null from json_string or json_boolean makes the set fail, so this one condition covers
    // both allocation and insertion.
    if (json_object_set_new(entry, "id", json_string(tag.id)) != 0 ||
        json_object_set_new(entry, "text", json_string(text)) != 0 ||
        json_object_set_new(entry, "display", json_boolean(!tag.hidden)) != 0)
        return nullptr;
    return static_cast<json_t *>(g_steal_pointer(&entry));
}

// Checks and applies the items of "tagList" in order; 0 when all applied, else the error kind
// of the first bad item. Items before a bad one stay applied.
int apply_tag_list(compass_config *c, json_t *params)
{
    json_t *list = params ? json_object_get(params, "tagList") : nullptr;
    if (!list)
        return ERROR_MISSING_PARAM;
    if (!json_is_array(list))
        return ERROR_WRONG_TYPE;
    if (json_array_size(list) == 0)
        return ERROR_INVALID_VALUE;

    size_t index;
    json_t *item;
    json_array_foreach(list, index, item)
    {
        // An item that is not an object is reported as a missing parameter, the same as an object
        // without an "id"; only a present "id" of another type counts as a wrong type.
        json_t *id = json_is_object(item) ? json_object_get(item, "id") : nullptr;
        if (!id)
            return ERROR_MISSING_PARAM;
        if (!json_is_string(id))
            return ERROR_WRONG_TYPE;
        if (!config_tag_lookup(c, json_string_value(id)))
            return ERROR_INVALID_VALUE;
        json_t *display = json_object_get(item, "display");
        if (!display)
            return ERROR_MISSING_PARAM;
        if (!json_is_boolean(display))
            return ERROR_WRONG_TYPE;
        // The flag is stored inverted: "display" false passes hidden as true. The boolean check
        // above matters, because json_is_false would take a null or a number as a request to show
        // the tag.
        if (!config_tag_display_override(c, json_string_value(id), json_is_false(display), false))
            return ERROR_INVALID_VALUE;
    }
    return 0;
}

} // namespace

json_t *create_json_error(int error)
{
    // Just four error kinds have a row here; another kind trips the assertion. Rows are picked by
    // fixed index, so reordering the predefined table would send the wrong code and message.
    const qvcgi_err_msg *row;
    if (error == ERROR_MISSING_PARAM) {
        row = &QVCGI_PREDEF_ERR_MSG[2];
    } else if (error == ERROR_WRONG_TYPE) {
        row = &QVCGI_PREDEF_ERR_MSG[3];
    } else if (error == ERROR_INVALID_VALUE) {
        row = &QVCGI_PREDEF_ERR_MSG[0];
    } else {
        g_assert(error == ERROR_INTERNAL_ERROR);
        row = &QVCGI_PREDEF_ERR_MSG[4];
    }
    return qvcgi_create_error(row->code, row->message);
}

gboolean compass_api_set_north(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    // North is stored as the pan at which the head faces it, and a bearing is pan minus north.
    // With the head at pan 30, north becomes 30, and a later pan of 75 is a bearing of 45.
    c->north = c->pan;
    // Readers refuse to work from north until this flag is set, so both are written in the same
    // transaction.
    c->north_valid = true;
    config_transaction_persist();
    return TRUE;
}

gboolean compass_api_get_compass_state(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    const bool enabled = c->enabled;
    config_transaction_release();

    json_t *data = json_object();
    if (data && json_object_set_new(data, "enabled", json_boolean(enabled)) != 0)
        g_clear_pointer(&data, json_decref);
    *response = data;
    return TRUE;
}

gboolean compass_api_set_compass_state(json_t *params, json_t **response)
{
    // The transaction opens before the response pointer is checked, so even the early return has
    // to close it.
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    if (!response) {
        config_transaction_commit();
        return FALSE;
    }
    g_assert(*response == NULL);

    // Three requests are told apart: a boolean "enabled" sets the state, no parameters or an empty
    // object flips it, and other members without "enabled" are an error. A JSON null for "enabled"
    // is present, so it is a wrong type and not a toggle.
    json_t *enabled = params ? json_object_get(params, "enabled") : nullptr;
    int error = 0;
    if (enabled) {
        if (json_is_boolean(enabled))
            c->enabled = json_is_true(enabled);
        else
            error = ERROR_WRONG_TYPE;
    } else if (params && json_object_size(params) > 0) {
        error = ERROR_MISSING_PARAM;
    } else {
        c->enabled = !c->enabled;
    }

    // Neither error path has written c->enabled, so the commit closes the transaction with the
    // flag as it was.
    if (error) {
        *response = create_json_error(error);
        config_transaction_commit();
        return FALSE;
    }
    config_transaction_persist();
    return TRUE;
}

gboolean compass_api_list_tags(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);

    tag_snapshot tags[COMPASS_MAX_TAGS] = {};
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    for (size_t i = 0; i < COMPASS_MAX_TAGS; ++i) {
        const compass_tag &slot = c->tags[i];
        tags[i].in_use = slot.in_use;
        // Names are duplicated because the record's own strings may change once the transaction is
        // released. A null name stays null, as g_strdup passes it through.
        tags[i].name = g_strdup(slot.name);
        memcpy(tags[i].id, slot.id, sizeof tags[i].id);
        tags[i].id[COMPASS_TAG_ID_SIZE - 1] = '\0';
        // A tag counts as hidden when the table holds a non-null value under its id; a table not
        // yet created hides nothing.
        tags[i].hidden =
            c->tag_overrides && g_hash_table_lookup(c->tag_overrides, slot.id) != nullptr;
    }
    config_transaction_release();

    // In-use slots come first, in preset order; the first gap ends the list.
    g_autoptr(json_t) list = json_array();
    // An in-use slot whose name is null ends the list as well, which also keeps a null out of the
    // UTF-8 conversion in tag_entry.
    for (size_t i = 0; list && i < COMPASS_MAX_TAGS && tags[i].in_use && tags[i].name; ++i) {
        json_t *entry = tag_entry(tags[i]);
        if (!entry || json_array_append_new(list, entry) != 0)
            g_clear_pointer(&list, json_decref);
    }
    // Runs over the whole array and not just the listed part, since slots after the gap had their
    // names duplicated too.
    for (tag_snapshot &tag : tags)
        g_free(tag.name);

    *response = static_cast<json_t *>(g_steal_pointer(&list));
    return TRUE;
}

gboolean compass_api_set_tag_state(json_t *params, json_t **response)
{
    compass_config *c = config_transaction_begin();
    g_assert(c != NULL);
    if (!response) {
        config_transaction_commit();
        return FALSE;
    }
    g_assert(*response == NULL);

    const int error = apply_tag_list(c, params);
    if (error) {
        *response = create_json_error(error);
        config_transaction_commit();
        return FALSE;
    }
    config_transaction_persist();
    return TRUE;
}

void response_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *text = g_strdup_vprintf(format, args);
    va_end(args);
    // Needs dos, so this may be called only while request_handler is running. Write errors are not
    // reported to the caller.
    g_data_output_stream_put_string(dos, text, nullptr, nullptr);
}

void request_handler(void *reserved, const char *request_method, const char *body,
                     const char *ignored, GOutputStream *output_stream)
{
    (void)ignored;
    // Set before the framework runs, so that a method called from it can already use
    // response_printf.
    dos = g_data_output_stream_new(output_stream);
    g_autofree char *answer = nullptr;
    qvcgi_handle_request(VERS_DESCR_LIST, METHOD_DESCR_LIST, reserved, request_method, body,
                         &answer);
    // The answer goes through "%s" because its text may contain percent signs, which would
    // otherwise be read as format directives.
    if (answer)
        response_printf("%s", answer);
    // Resets dos to null for the next request. Dropping the last reference closes the wrapper and,
    // by GIO's default, output_stream with it.
    g_clear_object(&dos);
}

void compass_api_cleanup(void) {}
