#pragma once

// Does a file, a bundle or a running process satisfy at least one of a list of requirements?
// Immutable after construction; usable from any thread. The process-wide instance holds the
// maker's production requirement.

#include "platform/codesign/Requirement.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"

#include <memory>
#include <string>
#include <vector>

class OVNSigningValidator {
 public:
  // nullptr when a text does not compile (logged with its index).
  static std::shared_ptr<OVNSigningValidator> init(
      const std::vector<std::string>& requirementTexts);

  bool validatePath(const std::string& path) const;
  bool validatePid(std::int32_t pid) const;

  std::uint32_t requirement_count() const {
    return static_cast<std::uint32_t>(requirements_.size());
  }

  static std::shared_ptr<OVNSigningValidator> orvaneRequirements();
  static bool isSignedCodeValid(const std::string& path);
  static bool isSignedProcessValid(std::int32_t pid);
  static platform::foundation::Value::Dictionary calculateSigningForPath(const std::string& path);
  static platform::foundation::Data generateSHA1(const platform::foundation::Data& data);

  explicit OVNSigningValidator(std::vector<platform::codesign::RequirementRef> requirements);

 private:
  std::vector<platform::codesign::RequirementRef> requirements_;
};
