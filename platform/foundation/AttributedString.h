#pragma once

// A small attributed-text model: UTF-8 text in runs, each with its own attributes (a link, a
// colour, a paragraph alignment). Appending merges a run into the last one when their
// attributes are equal, so equal texts with equal styling compare equal however they were built.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

struct AttributedStringColor {
  // Device-independent components, 0 to 1.
  double red = 0, green = 0, blue = 0, alpha = 1;
  static AttributedStringColor white() { return {1, 1, 1, 1}; }
  bool operator==(const AttributedStringColor&) const = default;
};

enum class AttributedStringAlignment { Left, Right, Center, Justified, Natural };

struct AttributedStringAttributes {
  std::optional<std::string> link;
  std::optional<AttributedStringColor> color;
  std::optional<AttributedStringAlignment> alignment;
  bool empty() const { return !link && !color && !alignment; }
  bool operator==(const AttributedStringAttributes&) const = default;
};

struct AttributedStringRun {
  std::string text;
  AttributedStringAttributes attributes;
  bool operator==(const AttributedStringRun&) const = default;
};

class AttributedString {
 public:
  AttributedString() = default;
  explicit AttributedString(std::string text, AttributedStringAttributes attributes = {});

  // The text of all runs.
  std::string string() const;
  std::size_t length() const;  // bytes of string()
  const std::vector<AttributedStringRun>& runs() const { return runs_; }

  void append(std::string_view text, const AttributedStringAttributes& attributes = {});
  void append(const AttributedString& other);

  bool operator==(const AttributedString&) const = default;

 private:
  std::vector<AttributedStringRun> runs_;
};

}  // namespace platform::foundation
