/*
 * Builds attributed text as a list of runs and joins or measures them. Both append() overloads go
 * through the same merging step, so neighbouring texts with equal attributes end up in one run.
 */
#include "platform/foundation/AttributedString.h"

namespace platform::foundation {

AttributedString::AttributedString(std::string text, AttributedStringAttributes attributes) {
  // A styled empty text keeps its attributes, so that the styling of a blank label survives.
  runs_.push_back({std::move(text), std::move(attributes)});
}

std::string AttributedString::string() const {
  std::string out;
  for (const auto& run : runs_) out += run.text;
  return out;
}

std::size_t AttributedString::length() const {
  std::size_t n = 0;
  for (const auto& run : runs_) n += run.text.size();
  return n;
}

void AttributedString::append(std::string_view text, const AttributedStringAttributes& attributes) {
  if (text.empty()) return;
  if (!runs_.empty() && runs_.back().attributes == attributes) {
    runs_.back().text += text;
  } else if (!runs_.empty() && runs_.back().text.empty()) {
    // An empty last run gives way to the new one, attributes included: an empty text followed by
    // "a" leaves the single run "a".
    runs_.back() = {std::string(text), attributes};
  } else {
    runs_.push_back({std::string(text), attributes});
  }
}

void AttributedString::append(const AttributedString& other) {
  for (const auto& run : other.runs_) append(run.text, run.attributes);
}

}  // namespace platform::foundation
