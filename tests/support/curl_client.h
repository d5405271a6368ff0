// A real HTTP client (the curl program) against a server of this process on the loopback
// address, for the tests that go through a whole HTTP exchange.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vbtest
{

struct http_result {
    int status = -1; // -1 when the client gave no status
    std::string headers;
    std::string body;
};

// Runs curl with `args` against `path` on the loopback `port`, iterating the default main
// context (where the server runs) until it is done; `meanwhile` runs every few milliseconds
// while the client is under way.
http_result curl(uint16_t port, const std::vector<std::string> &args, const std::string &path,
                 const std::function<void()> &meanwhile = {}, int timeout_s = 10);

} // namespace vbtest
