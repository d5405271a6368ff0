// The service's request handler behind a real HTTP server, asked by a real client (the curl
// program), for the tests that go through the whole HTTP path.
#pragma once

#include "api_fixture.h"

#include "api/http_rules.h"
#include "curl_client.h"
#include "qvhttp.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vbapi
{

using vbtest::http_result;

// vbtest::curl, against the API's path unless told otherwise.
http_result curl(uint16_t port, std::vector<std::string> args,
                 const std::string &path = HTTP_RULES_API_PATH,
                 const std::function<void()> &meanwhile = {}, int timeout_s = 10);

// The service's own handler behind a server on a free loopback port.
class HttpApi : public CompassState
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // POSTs `body` and returns the answer's body without the trailing line end; "" (and a
    // test failure) unless the status is 200.
    std::string post(const std::string &body);

    qv_http_handler *server_ = nullptr;
    uint16_t port_ = 0;
};

} // namespace vbapi
