// What the parts of the MQTT client tell each other: the settings file
// (publish_mqtt_settings.cpp), the TLS context (publish_mqtt_tls.cpp), the connection with its
// state (publish_mqtt_client.cpp) and the API methods with the settings in use
// (publish_mqtt_api.cpp). The rest of the publishing group sees only publish_internal.h.
#pragma once

#include <glib.h>
#include <openssl/ssl.h>

G_DEFINE_AUTOPTR_CLEANUP_FUNC(SSL_CTX, SSL_CTX_free)

constexpr guint16 MQTT_DEFAULT_PORT = 1883;

// Heap strings, g_free'd by publish_mqtt_settings_clear; the password's bytes are overwritten
// first. They live in publishing.conf, readable by the service alone.
struct publishing_settings {
    char *host = nullptr; // null: publishing is off
    guint16 port = MQTT_DEFAULT_PORT;
    char *topic = nullptr; // null: the default
    char *username = nullptr;
    char *password = nullptr;
    bool tls = false;
    char *ca_file = nullptr;
};

// ---- the settings file (publish_mqtt_settings.cpp) ----------------------------------------

void publish_mqtt_settings_clear(publishing_settings *s);
// Reads publishing.conf, beside the settings file, into `s` (as made, or cleared), after
// removing what interrupted saves left there. A missing file leaves `s` as it is. A broker
// that cannot be used leaves publishing off; `problem` then gets why, for lastError.
void publish_mqtt_settings_load(publishing_settings *s, char **problem);
// Writes `s` whole and renames it over the old file, mode 0600 from the start.
bool publish_mqtt_settings_save(const publishing_settings &s, GError **error);
// "host", "host:port", "[v6]" or "[v6]:port", the port by default 1883, or 8883 with TLS.
bool publish_mqtt_parse_broker(const char *text, bool tls, char **host, guint16 *port);
// A prefix of topics that a broker will take to publish on.
bool publish_mqtt_valid_topic(const char *topic);
// The broker as "host:port" ("[v6]:port"), newly allocated; null when none is set.
char *publish_mqtt_broker_text(const publishing_settings &s);
// The topic of `s`, or the default one ("vistabar/<hostname>").
const char *publish_mqtt_topic_prefix(const publishing_settings &s);

// ---- TLS (publish_mqtt_tls.cpp) -----------------------------------------------------------

// A context that accepts only a certificate that a trusted CA (of `ca_file`, or else of the
// system's store) signed for `host`, a name or an address. Null when it cannot be made;
// `reason` then says why.
SSL_CTX *publish_mqtt_tls_context(const char *host, const char *ca_file, char **reason);

// What OpenSSL may still take from a socket: while `limited`, each read lowers `left`, and a
// read with nothing left fails as the end of the stream and sets `spent`.
struct publish_read_budget {
    bool limited = false;
    guint64 left = 0;
    bool spent = false;
};
// Puts `budget` (which must outlive `ssl`) between `ssl` and the socket it reads. False when
// `ssl` reads no socket or the filter cannot be made.
bool publish_mqtt_tls_limit_reads(SSL *ssl, publish_read_budget *budget);

// ---- the connection (publish_mqtt_client.cpp) ---------------------------------------------

void publish_mqtt_client_init(void);
void publish_mqtt_client_exit(void);
// Connects to the broker of `settings` and keeps doing so; nothing when none is set.
// `settings` stay the caller's and must not change until the next stop.
void publish_mqtt_client_start(const publishing_settings *settings);
// Says "false" on the online topic, disconnects and forgets why the last try failed.
// May run twice.
void publish_mqtt_client_stop(void);
// Why the last try failed; null while connected, before the first failure and after a stop.
const char *publish_mqtt_client_last_error(void);
