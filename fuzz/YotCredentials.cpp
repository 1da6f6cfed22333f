// The registration's credentials reply on any bytes: two texts or nothing, and two texts that
// encode again to the same reply.

#include <cstddef>
#include <cstdint>
#include <string>

#include "YotClient/OVNYotHttpHelper.h"
#include "foundation/NSData+Orvane.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::foundation::Data input(data, data + size);
  auto credentials = OVNYotAuthentication::credentialsFromData(input);
  if (credentials) {
    const std::string text = credentials->first + ":" + credentials->second;
    const std::string again = NSData::base64EncodedStringWithoutLineBreaks(
        platform::foundation::Data(text.begin(), text.end()));
    auto decoded = OVNYotAuthentication::credentialsFromData(
        platform::foundation::Data(again.begin(), again.end()));
    if (!decoded || *decoded != *credentials) __builtin_trap();
  }
  return 0;
}
