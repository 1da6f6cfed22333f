#pragma once

// Code requirements: a small language that states what a signature must be to be trusted, e.g.
//   anchor apple generic and certificate leaf[subject.OU] = "9XK2PL4RW6"
//
// Supported: `anchor apple`, `anchor apple generic`, `identifier "x"` (also `identifier = "x"`),
// `cdhash H"..."`, `certificate <slot> = H"<sha1>"`, `certificate <slot>[subject.<attr>] = "v"`,
// `certificate <slot>[field.<oid>]` (the extension exists; the usual `/* exists */` is a comment),
// `and`, `or`, `!`, parentheses, `/* */` and `//` comments. A slot is `leaf`, `root`, `anchor`,
// or an index from the leaf (0 = leaf, 1 = first intermediate; negative counts from the root).
// Anything else is a parse error, never silently accepted.

#include "platform/codesign/OpenSSL.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::codesign {

// What a requirement is evaluated against: the facts of one verified signature.
struct RequirementContext {
  std::optional<std::string> identifier;
  // The verified certificate chain, leaf first, anchor last; empty for ad-hoc code.
  std::vector<Certificate> chain;
  // The chain ends in one of the platform vendor's roots (the anchors setting).
  bool anchoredAtVendorRoot = false;
  std::vector<std::uint8_t> cdHash;
};

class Requirement {
 public:
  struct Node;

  // Parses a requirement text. On failure answers null and, when asked, the reason.
  static std::shared_ptr<const Requirement> compile(const std::string& text,
                                                    std::string* error = nullptr);

  bool evaluate(const RequirementContext& context) const;
  const std::string& text() const { return text_; }

  Requirement(std::string text, std::shared_ptr<const Node> root);

 private:
  std::string text_;
  std::shared_ptr<const Node> root_;
};

using RequirementRef = std::shared_ptr<const Requirement>;

// The certificate extension a developer-program intermediate carries; a chain anchored at the
// vendor's root through one of these is "generic", otherwise it is the vendor's own code.
inline constexpr const char* kDeveloperProgramOIDPrefix = "1.2.840.113635.100.6.2.";

}  // namespace platform::codesign
