#include "qvlog.h"

#include <syslog.h>

namespace
{

// Set once, by the first call; the previous default handler keeps writing to standard error.
bool installed = false;
GLogFunc previous_handler = nullptr;
gpointer previous_data = nullptr;

int syslog_priority(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return LOG_CRIT;
    if (level & G_LOG_LEVEL_CRITICAL)
        return LOG_ERR;
    return LOG_WARNING;
}

void forward_to_syslog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    constexpr GLogLevelFlags severe =
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);
    if (level & severe) {
        // The message is data, never a format.
        if (domain && *domain)
            syslog(syslog_priority(level), "%s: %s", domain, message ? message : "");
        else
            syslog(syslog_priority(level), "%s", message ? message : "");
    }
    previous_handler(domain, level, message, previous_data);
}

} // namespace

gboolean qv_log_syslog(void)
{
    if (installed)
        return TRUE;
    previous_handler = g_log_set_default_handler(forward_to_syslog, nullptr);
    previous_data = nullptr; // the default handler takes no data; GLib does not hand it back
    if (!previous_handler)
        previous_handler = g_log_default_handler;
    installed = true;
    return TRUE;
}
