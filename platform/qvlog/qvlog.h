// Logging library of the camera platform, as the service uses it.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// From the first call on, every GLib message at warning level or more severe (any log domain)
// also goes to the system log, in addition to where GLib writes it anyway. Later calls change
// nothing. Returns TRUE once the forwarding is in place.
gboolean qv_log_syslog(void);

G_END_DECLS
