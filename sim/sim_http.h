// The preview page: every stream's live picture, head controls and the compass API controls,
// served on the main loop (no threads). Requests to the compass API are forwarded to the
// service, so the page has a single origin.
#pragma once

#include <glib.h>

// `address` is "HOST:PORT" (port 0 picks a free one); `api` is where the service's JSON API
// listens, "HOST:PORT". `web_dir` holds index.html, app.js and style.css.
bool sim_http_init(const char *address, const char *api, const char *web_dir, GError **error);
void sim_http_exit(void);
// "HOST:PORT" actually listened on, or "" when not running.
const char *sim_http_address(void);
