#include "api/http_rules.h"

#include <string.h>

namespace
{

// Splits "host[:port]" (an IPv6 host in brackets). The host comes back without brackets and in
// lower case (free with g_free); a missing port is `default_port`. False when malformed.
bool split_authority(const char *text, guint64 default_port, char **host, guint64 *port)
{
    const char *rest;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (!close)
            return false;
        *host = g_ascii_strdown(text + 1, close - text - 1);
        rest = close + 1;
    } else {
        rest = text + strcspn(text, ":");
        *host = g_ascii_strdown(text, rest - text);
    }
    if (**host == '\0')
        return false;
    *port = default_port;
    return *rest == '\0' ||
           (*rest == ':' && g_ascii_string_to_unsigned(rest + 1, 10, 0, 65535, port, nullptr));
}

bool is_loopback_host(const char *host_header)
{
    g_autofree char *host = nullptr;
    guint64 port = 0;
    if (!host_header || !split_authority(host_header, 0, &host, &port))
        return false;
    if (strcmp(host, "localhost") == 0)
        return true;
    g_autoptr(GInetAddress) address = g_inet_address_new_from_string(host);
    return address && g_inet_address_get_is_loopback(address);
}

// A browser sends the origin as "scheme://host[:port]"; it names this server when host and
// port are those the request was sent to, as its "Host" header says.
bool origin_names_host(const char *origin, const char *host_header)
{
    guint64 default_port;
    const char *authority;
    if (g_str_has_prefix(origin, "http://")) {
        default_port = 80;
        authority = origin + strlen("http://");
    } else if (g_str_has_prefix(origin, "https://")) {
        default_port = 443;
        authority = origin + strlen("https://");
    } else {
        return false; // "null" among them: an opaque origin names no host
    }
    g_autofree char *origin_host = nullptr, *host = nullptr;
    guint64 origin_port = 0, port = 0;
    return host_header && split_authority(authority, default_port, &origin_host, &origin_port) &&
           split_authority(host_header, 80, &host, &port) && strcmp(origin_host, host) == 0 &&
           origin_port == port;
}

} // namespace

bool http_rules_request_allowed(const qv_http_request *request)
{
    if (!request)
        return true;
    const char *host = qv_http_request_header(request, "Host");
    const char *origin = qv_http_request_header(request, "Origin");
    if (origin && !origin_names_host(origin, host))
        return false;
    // A request without "Host" (HTTP/1.0 tools) comes from no browser: no page can rebind it.
    return !qv_http_request_on_loopback(request) || !host || is_loopback_host(host);
}

const char *http_rules_api_refusal(const qv_http_request *request)
{
    if (!http_rules_request_allowed(request))
        return HTTP_RULES_REFUSED_ANSWER;
    if (request && strcmp(qv_http_request_url(request), HTTP_RULES_API_PATH) != 0)
        return HTTP_RULES_NOT_FOUND_ANSWER;
    return nullptr;
}
