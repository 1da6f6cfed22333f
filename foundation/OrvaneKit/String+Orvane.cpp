/*
 * Maps an empty string to nothing and passes others through.
 */
#include "foundation/OrvaneKit/String+Orvane.h"

namespace OrvaneKit::String {

std::optional<std::string> content(const std::string& string) {
  if (string.empty()) return std::nullopt;
  return string;
}

}  // namespace OrvaneKit::String
