#pragma once

// What the facade's source files share: log tags and the small tests of its values.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace OVNYotClientDetail {

inline constexpr const char* kYot = "yot";
inline constexpr const char* kPushTag = "yot push";

// Seconds for the trigger: nothing for a missing, non-finite or non-positive value.
inline std::optional<std::uint64_t> triggerSeconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 1) return std::nullopt;
  if (*seconds >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*seconds);
}

inline bool hasContent(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace OVNYotClientDetail
