#pragma once

// Texts with HTML anchor elements turned into linked runs, and two fixed label styles.
// Positions and lengths count bytes of the UTF-8 text.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "platform/foundation/AttributedString.h"

namespace NSAttributedString {

struct Range {
  std::size_t location = 0;
  std::size_t length = 0;
  bool operator==(const Range&) const = default;
};
inline constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();
inline constexpr Range kNotFoundRange{kNotFound, 0};

// The first anchor element inside range: from "<a href" (any case) to the end of the next "</a>"
// after it (any case, searched to the end of the text). kNotFoundRange for nil text, a range
// past the end of the text, or either part missing.
Range rangeOfLink(const std::optional<std::string>& text, Range range);

// Every anchor element "<a href=...>label</a>" becomes its label, linked to the address; the
// rest stays plain text. An element that gives no label stays as it was written.
platform::foundation::AttributedString attributedStringWithHyperLink(
    const std::optional<std::string>& text);

// The text in white, centred; a blank text gives the empty text with that styling.
platform::foundation::AttributedString whiteCenterAlignedAttributedStringWithString(
    const std::optional<std::string>& text);
// The text in red 0.332, green 0.593, blue 0.9567, alpha 1, left-aligned; blank as above.
platform::foundation::AttributedString blueLeftAlignedAttributedStringWithString(
    const std::optional<std::string>& text);

}  // namespace NSAttributedString
