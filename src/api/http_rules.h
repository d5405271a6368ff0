// The product's own rules for what reaches it over HTTP: where the API and the event stream
// live, and which requests a browser may make. The HTTP server in front of the service (the
// camera's, or the development stand-in) carries requests and keeps its transport limits; it
// hands each request's path and headers over, and these rules decide on them.
#pragma once

#include <qvhttp.h>

#define HTTP_RULES_API_PATH "/vistabar/api.cgi"
#define HTTP_RULES_EVENTS_PATH "/vistabar/events"

// A request that carries an "Origin" header not naming the host it was sent to (the "Host"
// header), or, while the server listens on a loopback address, a "Host" that is no loopback
// name or address ("localhost", 127.x.x.x, [::1], each with or without a port), is refused
// with 403 and this JSON body before anything runs: a page of another site, or one that
// rebound its own name to this address, must not reach the service through a browser.
#define HTTP_RULES_REFUSED_CODE 2005
#define HTTP_RULES_REFUSED_MESSAGE "Request origin or host not allowed."
#define HTTP_RULES_REFUSED_BODY                                                                    \
    "{\"error\": {\"code\": 2005, \"message\": \"" HTTP_RULES_REFUSED_MESSAGE "\"}}\r\n"
// The refusal as a CGI-style answer.
#define HTTP_RULES_REFUSED_ANSWER                                                                  \
    "Status: 403 Forbidden\r\nContent-Type: application/json\r\n\r\n" HTTP_RULES_REFUSED_BODY
#define HTTP_RULES_NOT_FOUND_ANSWER                                                                \
    "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nNot found\n"

// Whether a browser may make this request (the origin and host rules above). A server that
// hands over nothing of the request (null) is taken to have checked it itself.
bool http_rules_request_allowed(const qv_http_request *request);

// The CGI-style answer that refuses a request to the API, or null when the API answers it:
// the origin and host rules first, then the path.
const char *http_rules_api_refusal(const qv_http_request *request);
