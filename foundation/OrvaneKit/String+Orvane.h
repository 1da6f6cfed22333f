#pragma once

#include <optional>
#include <string>

namespace OrvaneKit::String {

// Nothing for a string without characters, else the string itself (blanks are kept).
std::optional<std::string> content(const std::string& string);

}  // namespace OrvaneKit::String
