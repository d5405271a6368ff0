// Pushing the view and the state to whoever follows them: event-stream clients of the HTTP
// server and an MQTT broker. Both carry the same JSON objects, built once per change.
#pragma once

#include <jansson.h>
#include <qvhttp.h>

// Builds one pushed object afresh (a new reference), or null when it cannot be built. Called
// on the main loop with no lock of the state record held.
typedef json_t *(*publish_build_fn)(void);

// `view` builds the "view" object, `state` the "state" object. `http` may be null (no event
// stream then). Reads the publishing settings and starts the MQTT client when a broker is set.
void publish_init(qv_http_handler *http, publish_build_fn view, publish_build_fn state);
// Says "false" on the broker's online topic and disconnects, closes every event stream.
// Accepts a half-finished init and may run twice.
void publish_exit(void);

// The state record changed; what it means for the pushed objects is worked out at the next
// idle moment, so a burst of changes is looked at once.
void publish_config_changed(void);

// The API methods, with the framework's handler contract (cgijson.h).
gboolean publish_api_get_publishing(json_t *params, json_t **response);
gboolean publish_api_set_publishing(json_t *params, json_t **response);
