// The objects the service pushes to event clients and brokers.
#pragma once

#include <jansson.h>

// getView's data object; null when it cannot be built.
json_t *compass_api_view_object(void);
// {"enabled": …, "options": getOptions' data, "tags": listTags' data}; null when it cannot
// be built.
json_t *compass_api_state_object(void);
