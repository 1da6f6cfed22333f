#pragma once

#include <memory>

#include "foundation/OrvaneKit/CommandRunnerResult.h"
#include "platform/foundation/KeyedArchiver.h"

namespace OrvaneKit {

// Carries a whole run result inside a keyed archive, for example across an XPC connection.
class CommandRunnerResult::CodingWrapper final
    : public platform::foundation::Coded<CommandRunnerResult::CodingWrapper> {
 public:
  static constexpr const char* kClassName = "OVNShellCommandRunResult";
  static constexpr bool supportsSecureCoding() { return true; }

  explicit CodingWrapper(CommandRunnerResult result) : result_(std::move(result)) {}

  const CommandRunnerResult& result() const { return result_; }

  // The result's JSON under "result"; nothing there when the result cannot be encoded.
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  // nullptr unless "result" holds the JSON of a run result.
  static std::shared_ptr<CodingWrapper> initWithCoder(platform::foundation::Decoder& decoder);

  bool isEqual(const platform::foundation::Object& other) const override;

 private:
  CommandRunnerResult result_;
};

}  // namespace OrvaneKit
