// The management service's commands document on any bytes, as such and as the body of a product
// command, whose second parse reaches the policy unfolding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "YotClient/OVNYotCommandParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  OVNYotCommandParser::parseCommand(input);
  std::string escaped;
  for (char c : input) {
    if (c == '<')
      escaped += "&lt;";
    else if (c == '&')
      escaped += "&amp;";
    else
      escaped += c;
  }
  OVNYotCommandParser::parseCommand(
      "<commands><command><seq>1</seq><appId>APPSPROXY</appId><body>" + escaped +
      "</body></command></commands>");
  return 0;
}
