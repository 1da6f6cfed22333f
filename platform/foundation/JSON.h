#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform::foundation {

// JSON text to and from Values, as NSJSONSerialization does it. The top level is an array or a
// dictionary unless FragmentsAllowed. Written: strings, finite numbers, booleans, null, arrays
// and dictionaries; anything else (data, dates, objects, NaN or infinite reals) makes the value
// invalid. Read: integers as integers (unsigned above INT64_MAX), other numbers as reals, null as
// the null object. Output is compact, or pretty-printed with two blanks per level and " : ";
// "/" is written "\/" unless WithoutEscapingSlashes. Failures come back as NSCocoaErrorDomain
// errors (3840 reading, NSPropertyListWriteInvalidError writing); nothing throws.
namespace JSONSerialization {

enum Options : unsigned {
  None = 0,
  FragmentsAllowed = 1u << 0,
  PrettyPrinted = 1u << 1,
  SortedKeys = 1u << 2,
  WithoutEscapingSlashes = 1u << 3,
};

bool isValidJSONObject(const Value& value, unsigned options = None);
std::optional<std::string> stringWithJSONObject(const Value& value, unsigned options = None,
                                                Error* error = nullptr);
std::optional<Data> dataWithJSONObject(const Value& value, unsigned options = None,
                                       Error* error = nullptr);
std::optional<Value> JSONObjectWithString(std::string_view text, unsigned options = None,
                                          Error* error = nullptr);
std::optional<Value> JSONObjectWithData(const Data& data, unsigned options = None,
                                        Error* error = nullptr);

}  // namespace JSONSerialization
}  // namespace platform::foundation
