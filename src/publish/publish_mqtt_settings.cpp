// The MQTT settings file, publishing.conf beside the settings file: a key file of one group,
// written whole and renamed over the old one, mode 0600, as it holds the broker's password.
#include "publish/publish_mqtt.h"

#include "state/compass_persistent.h"

#include <gio/gio.h>
#include <string.h>

namespace
{

// Turns the broker's settings into text and back, and keeps them on disk beside the main settings.
// A load reads the key file into a fresh set, puts the broker and the topic through the same
// checks that are open to other callers, and only then replaces the caller's set. A save writes
// the broker in the form the parser reads back, and leaves out strings that are not set. The
// strings in a set are owned by it and released by the clear function, which the load also uses.
constexpr const char SETTINGS_FILE[] = "publishing.conf";
constexpr const char GROUP[] = "publishing";
constexpr size_t MAX_TOPIC_BYTES = 200;
constexpr guint16 DEFAULT_TLS_PORT = 8883;

char *default_topic()
{
    return g_strdup_printf("vistabar/%s", g_get_host_name());
}

char *settings_path()
{
    g_autofree char *folder = g_path_get_dirname(compass_persistent_path());
    return g_build_filename(folder, SETTINGS_FILE, nullptr);
}

} // namespace

// The MQTT client borrows its settings between a start and a stop, so stop it before clearing or
// reloading the set it was given. Afterwards the set is back at its defaults and can be filled or
// cleared again.
void publish_mqtt_settings_clear(publishing_settings *s)
{
    g_free(s->host);
    g_free(s->topic);
    g_free(s->username);
    if (s->password)
        memset(s->password, 0, strlen(s->password));
    g_free(s->password);
    g_free(s->ca_file);
    *s = publishing_settings{};
}

const char *publish_mqtt_topic_prefix(const publishing_settings &s)
{
    // Made at the first need and kept for good. The caller borrows the result in either case and
    // must not free it.
    static char *fallback = nullptr;
    if (s.topic)
        return s.topic;
    if (!fallback)
        fallback = default_topic();
    return fallback;
}

char *publish_mqtt_broker_text(const publishing_settings &s)
{
    if (!s.host)
        return nullptr;
    // A colon in the host means an IPv6 address, whose own colons would hide the port: "::1" with
    // port 1883 becomes "[::1]:1883".
    return strchr(s.host, ':') ? g_strdup_printf("[%s]:%u", s.host, s.port)
                               : g_strdup_printf("%s:%u", s.host, s.port);
}

// A name or address of the usual characters.
bool publish_mqtt_parse_broker(const char *text, bool tls, char **host, guint16 *port)
{
    g_autofree char *name = nullptr;
    const char *rest;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (!close)
            return false;
        name = g_strndup(text + 1, static_cast<gsize>(close - text - 1));
        g_autoptr(GInetAddress) address = g_inet_address_new_from_string(name);
        if (!address)
            return false;
        rest = close + 1;
    } else {
        // An IPv6 address without brackets fails here: "::1" gives an empty name, and "fe80::1"
        // gives the name "fe80" with ":1" as its port, which is no number.
        rest = text + strcspn(text, ":");
        name = g_strndup(text, static_cast<gsize>(rest - text));
        if (!*name || strlen(name) > 253 ||
            strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
                strlen(name))
            return false;
    }
    guint64 value = tls ? DEFAULT_TLS_PORT : MQTT_DEFAULT_PORT;
    if (*rest == ':') {
        // The range keeps out port 0 and lets the value fit a guint16. A colon with nothing after
        // it is refused too.
        if (!g_ascii_string_to_unsigned(rest + 1, 10, 1, 65535, &value, nullptr))
            return false;
    } else if (*rest != '\0') {
        return false;
    }
    *host = g_steal_pointer(&name);
    *port = static_cast<guint16>(value);
    return true;
}

// With room for "/online". Wildcards belong to subscriptions; a leading '$' marks the
// broker's own topics, where it drops what clients publish; control characters are refused
// or dropped by brokers.
bool publish_mqtt_valid_topic(const char *topic)
{
    // The UTF-8 check must come before the loop below, which steps by whole characters and relies
    // on valid text.
    if (!*topic || strlen(topic) > MAX_TOPIC_BYTES || topic[0] == '$' || strpbrk(topic, "+#") ||
        !g_utf8_validate(topic, -1, nullptr))
        return false;
    for (const char *c = topic; *c; c = g_utf8_next_char(c)) {
        // Characters are compared, not bytes: "Ö" is the bytes C3 96, and 96 alone would pass for
        // a control character.
        const gunichar u = g_utf8_get_char(c);
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return false;
    }
    return true;
}

void publish_mqtt_settings_load(publishing_settings *s, char **problem)
{
    g_autofree char *path = settings_path();
    // An interrupted save leaves a copy of older settings, the password among them.
    compass_persistent_remove_stale_temporaries_of(path);
    g_autoptr(GKeyFile) file = g_key_file_new();
    // Without a readable file the caller's settings stay as they were and no problem is reported.
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, nullptr))
        return;
    publishing_settings loaded;
    g_autofree char *broker = g_key_file_get_string(file, GROUP, "broker", nullptr);
    // Read before the broker is parsed, since it picks the port when the broker names none. A
    // missing key counts as false.
    loaded.tls = g_key_file_get_boolean(file, GROUP, "tls", nullptr);
    if (broker && !publish_mqtt_parse_broker(broker, loaded.tls, &loaded.host, &loaded.port)) {
        g_warning("Publishing settings in %s: broker \"%s\" not usable; publishing stays off", path,
                  broker);
        *problem = g_strdup_printf("the broker \"%s\" in %s is not usable; publishing is off",
                                   broker, path);
    }
    loaded.topic = g_key_file_get_string(file, GROUP, "topic", nullptr);
    if (loaded.topic && !publish_mqtt_valid_topic(loaded.topic)) {
        g_warning("Publishing settings in %s: topic \"%s\" not usable; the default is used", path,
                  loaded.topic);
        g_clear_pointer(&loaded.topic, g_free);
    }
    loaded.username = g_key_file_get_string(file, GROUP, "username", nullptr);
    loaded.password = g_key_file_get_string(file, GROUP, "password", nullptr);
    loaded.ca_file = g_key_file_get_string(file, GROUP, "caFile", nullptr);
    // The old strings go first, then the plain copy hands the new ones over, so `loaded` must not
    // be cleared as well.
    publish_mqtt_settings_clear(s);
    *s = loaded;
}

bool publish_mqtt_settings_save(const publishing_settings &s, GError **error)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autofree char *broker = publish_mqtt_broker_text(s);
    if (broker)
        g_key_file_set_string(file, GROUP, "broker", broker);
    if (s.topic)
        g_key_file_set_string(file, GROUP, "topic", s.topic);
    if (s.username)
        g_key_file_set_string(file, GROUP, "username", s.username);
    if (s.password)
        g_key_file_set_string(file, GROUP, "password", s.password);
    g_key_file_set_boolean(file, GROUP, "tls", s.tls);
    if (s.ca_file)
        g_key_file_set_string(file, GROUP, "caFile", s.ca_file);
    gsize length = 0;
    g_autofree char *data = g_key_file_to_data(file, &length, nullptr);
    g_autofree char *path = settings_path();
    const bool ok = g_file_set_contents_full(path, data, static_cast<gssize>(length),
                                             G_FILE_SET_CONTENTS_CONSISTENT, 0600, error);
    memset(data, 0, length);
    return ok;
}
