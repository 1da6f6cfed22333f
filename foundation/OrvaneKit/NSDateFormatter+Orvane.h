#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace OrvaneKit {

// Components of a date; only the fields that an operation fills are set.
struct DateComponents {
  std::optional<std::int64_t> hour;
  std::optional<std::int64_t> minute;
  std::optional<std::int64_t> second;

  friend bool operator==(const DateComponents&, const DateComponents&) = default;
};

namespace NSDateFormatter {

// The hour, minute and second of `fromDate` parsed with the pattern `withFormat` (default locale,
// system time zone), in the Gregorian calendar of the system time zone; nothing when the whole
// text does not parse.
std::optional<DateComponents> getDateComponents(const std::string& fromDate,
                                                const std::string& withFormat);

}  // namespace NSDateFormatter
}  // namespace OrvaneKit
