// What the parts of the publishing group tell each other.
#pragma once

#include <glib.h>
#include <jansson.h>
#include <qvhttp.h>

enum publish_kind { PUBLISH_VIEW = 0, PUBLISH_STATE = 1 };

// The event's name on the wire: "view" or "state".
const char *publish_kind_name(publish_kind kind);

// Event core (publish_events.cpp).
// Brings the last sent objects up to date now, sending whatever changed to everyone already
// listening; afterwards publish_events_latest() holds the current ones.
void publish_events_refresh(void);
// The last sent object of `kind` as one line of JSON and its sequence number; null before the
// first.
const char *publish_events_latest(publish_kind kind, guint64 *sequence);

// Event-stream clients (publish_sse.cpp).
void publish_sse_init(qv_http_handler *http);
void publish_sse_exit(void);
guint publish_sse_client_count(void);
void publish_sse_send(publish_kind kind, guint64 sequence, const char *json_text);

// MQTT client (publish_mqtt_*.cpp, their own parts in publish_mqtt.h).
void publish_mqtt_init(void);
void publish_mqtt_exit(void);
bool publish_mqtt_connected(void);
void publish_mqtt_send(publish_kind kind, const char *json_text);
