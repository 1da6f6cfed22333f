#pragma once

// The platform's short texts for HTTP status codes (the HTTP URL response class's
// localizedStringForStatusCode): one table for the whole product.

#include <cstdint>
#include <string>

namespace platform::net {

// "no error" for 200, "not found" for 404, ...; a code without a text of its own by its class:
// "informational" (1xx), "success" (2xx), "redirected" (3xx), "client error" (4xx) and
// "server error" for the rest (5xx, and codes outside 100 to 599 such as 0).
std::string localizedStringForStatusCode(std::int64_t statusCode);

}  // namespace platform::net
