// The MQTT client's API methods and the settings in use: getPublishing answers them with the
// client's state, setPublishing checks new ones whole, saves them and starts the client
// afresh. The password is never answered nor logged.
#include "publish/publish.h"
#include "publish/publish_internal.h"
#include "publish/publish_mqtt.h"

#include "api/cgijson.h"

#include "autoptr-jansson.h"

#include <string.h>

#include <initializer_list>

namespace
{

// The settings the client runs with; it borrows them from its start to its stop.
publishing_settings settings;
// Why the settings file's broker cannot be used, until new settings come: without it the
// answer would look as if none were set.
char *settings_problem = nullptr;

gboolean fail(json_t **response, int kind)
{
    *response = create_json_error(kind);
    return FALSE;
}

json_t *string_or_null(const char *text)
{
    return text ? json_string(text) : json_null();
}

// A member that may be a string or null; 0 when usable, else the error kind. `given` tells
// whether it was there at all.
int optional_string(json_t *params, const char *name, bool *given, const char **value)
{
    json_t *member = json_object_get(params, name);
    *given = member != nullptr;
    *value = nullptr;
    if (!member || json_is_null(member))
        return 0;
    if (!json_is_string(member))
        return ERROR_WRONG_TYPE;
    *value = json_string_value(member);
    return 0;
}

} // namespace

void publish_mqtt_init(void)
{
    publish_mqtt_client_init();
    publish_mqtt_settings_load(&settings, &settings_problem);
    publish_mqtt_client_start(&settings);
}

void publish_mqtt_exit(void)
{
    publish_mqtt_client_stop();
    publish_mqtt_settings_clear(&settings);
    g_clear_pointer(&settings_problem, g_free);
    publish_mqtt_client_exit();
}

gboolean publish_api_get_publishing(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    g_autofree char *broker = publish_mqtt_broker_text(settings);
    const char *last_error = publish_mqtt_client_last_error();
    g_autoptr(json_t) data = json_object();
    if (!data || json_object_set_new(data, "broker", string_or_null(broker)) != 0 ||
        json_object_set_new(data, "topic", json_string(publish_mqtt_topic_prefix(settings))) != 0 ||
        json_object_set_new(data, "username", string_or_null(settings.username)) != 0 ||
        json_object_set_new(data, "tls", json_boolean(settings.tls)) != 0 ||
        json_object_set_new(data, "caFile", string_or_null(settings.ca_file)) != 0 ||
        json_object_set_new(data, "connected", json_boolean(publish_mqtt_connected())) != 0 ||
        json_object_set_new(data, "lastError",
                            string_or_null(last_error ? last_error : settings_problem)) != 0)
        return fail(response, ERROR_INTERNAL_ERROR);
    *response = static_cast<json_t *>(g_steal_pointer(&data));
    return TRUE;
}

gboolean publish_api_set_publishing(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_assert(*response == NULL);
    if (!params || json_object_size(params) == 0)
        return fail(response, ERROR_MISSING_PARAM);

    // Checked whole before anything changes.
    json_t *tls = json_object_get(params, "tls");
    if (tls && !json_is_boolean(tls))
        return fail(response, ERROR_WRONG_TYPE);
    const bool use_tls = tls ? json_is_true(tls) : settings.tls;

    bool has_broker, has_topic, has_username, has_password, has_ca_file;
    const char *broker, *topic_text, *username, *password, *ca_file;
    for (int kind : {optional_string(params, "broker", &has_broker, &broker),
                     optional_string(params, "topic", &has_topic, &topic_text),
                     optional_string(params, "username", &has_username, &username),
                     optional_string(params, "password", &has_password, &password),
                     optional_string(params, "caFile", &has_ca_file, &ca_file)}) {
        if (kind != 0)
            return fail(response, kind);
    }

    publishing_settings next;
    next.tls = use_tls;
    next.port = settings.port;
    if (has_broker) {
        if (broker && !publish_mqtt_parse_broker(broker, use_tls, &next.host, &next.port))
            return fail(response, ERROR_INVALID_VALUE);
    } else {
        next.host = g_strdup(settings.host);
    }
    if (has_topic && topic_text && !publish_mqtt_valid_topic(topic_text)) {
        publish_mqtt_settings_clear(&next);
        return fail(response, ERROR_INVALID_VALUE);
    }
    next.topic = g_strdup(has_topic ? topic_text : settings.topic);
    if ((username && !*username) || (ca_file && (!g_path_is_absolute(ca_file) ||
                                                 !g_file_test(ca_file, G_FILE_TEST_IS_REGULAR)))) {
        publish_mqtt_settings_clear(&next);
        return fail(response, ERROR_INVALID_VALUE);
    }
    next.username = g_strdup(has_username ? username : settings.username);
    // A new user name without a password of its own has none.
    next.password = g_strdup(has_password                     ? password
                             : has_username || !next.username ? nullptr
                                                              : settings.password);
    next.ca_file = g_strdup(has_ca_file ? ca_file : settings.ca_file);

    g_autoptr(GError) error = nullptr;
    if (!publish_mqtt_settings_save(next, &error)) {
        g_warning("Failed to save the publishing settings: %s", error->message);
        publish_mqtt_settings_clear(&next);
        return fail(response, ERROR_INTERNAL_ERROR);
    }
    publish_mqtt_client_stop();
    publish_mqtt_settings_clear(&settings);
    settings = next;
    g_clear_pointer(&settings_problem, g_free);
    publish_mqtt_client_start(&settings);
    return TRUE;
}
