// The version 2 reply reading on any bytes: a status from the first two bytes, a Retry-After
// header from the text up to the first new line, the rest as the body; the body also as a
// migration reply, whose identity must come back unchanged when it is written and read again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "YotClient/MigrationBroker.h"
#include "YotClient/YotV2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = (data[0] << 8 | data[1]) % 600;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto newline = rest.find('\n');
  const std::string retryAfter = rest.substr(0, newline);
  const platform::foundation::Data body(
      newline == std::string::npos ? rest.end() : rest.begin() + static_cast<long>(newline) + 1,
      rest.end());

  platform::net::HTTPURLResponse http;
  http.statusCode = status;
  http.allHeaderFields.set("Retry-After", retryAfter);
  auto response = std::make_shared<OVNURLResponse>();
  response->addResultWithProxy({}, http, std::nullopt, std::nullopt);
  try {
    YotV2Error::verifyDataFeedResponse(status, response, body);
  } catch (const YotV2Error& e) {
    if (e.kind() == YotV2Error::Kind::tooManyRequests && !(e.retryAfter() >= 0)) __builtin_trap();
  }
  if (auto identity = MigrationResponse::decode(body)) {
    auto again = MigrationResponse::decode(identity->encode());
    if (!again || again->endpointId() != identity->endpointId() ||
        again->deviceId() != identity->deviceId() || again->tenantId() != identity->tenantId() ||
        again->password() != identity->password()) {
      __builtin_trap();
    }
  }
  return 0;
}
