// The update policy of the management service on any bytes: the document, its XPath queries, the
// update-cache dictionary and the candidates built from it (host names resolved to a fixed
// address, so no look-up leaves the process).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "bootstrap/UpdatePolicyParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    ALCPolicyParser parsed(platform::foundation::Data(data, data + size));
    if (parsed.updateCacheDict) {
      UpdateCaches caches(*parsed.updateCacheDict,
                          [](const std::string&) { return std::string("127.0.0.1"); });
    }
  } catch (const ALCPolicyParser::ParsingError&) {
  } catch (const ALCPolicyDocumentError&) {
  }
  return 0;
}
