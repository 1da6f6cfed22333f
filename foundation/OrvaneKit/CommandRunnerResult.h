#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/OrvaneKit/Coding.h"
#include "foundation/OrvaneKit/ShellCommandRunResult.h"

namespace OrvaneKit {

// The outcome of one CommandRunner run and the results of the commands that ran to their end,
// in the order the commands were given. Reached as CommandRunner::CommandRunnerResult.
class CommandRunnerResult {
 public:
  // How the run ended.
  class Result {
   public:
    enum class Case { success, timedOut, commandError, internalError };

    static Result success() { return Result(Case::success, {}); }
    static Result timedOut() { return Result(Case::timedOut, {}); }
    static Result commandError() { return Result(Case::commandError, {}); }
    // `description` is the localized description of the error that stopped the run.
    static Result internalError(std::string description) {
      return Result(Case::internalError, std::move(description));
    }

    Case kind() const { return kind_; }
    // The text of internalError; nothing for the other cases.
    std::optional<std::string> internalErrorDescription() const;

    // {"success": {}}, ..., {"internalError": {"_0": text}}
    Value toJSON() const;
    // Exactly one case name must be present; other keys are ignored. Throws DecodingError.
    static Result fromJSON(const Value& json);

    friend bool operator==(const Result&, const Result&) = default;

   private:
    Result(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Case kind_;
    std::string text_;
  };

  // Carries a result inside a keyed archive (archive class "OVNShellCommandRunResult").
  class CodingWrapper;

  CommandRunnerResult(Result result, std::vector<ShellCommandRunResult> commandRunResults)
      : result_(std::move(result)), commandRunResults_(std::move(commandRunResults)) {}

  const Result& result() const { return result_; }
  void setResult(Result result) { result_ = std::move(result); }
  const std::vector<ShellCommandRunResult>& commandRunResults() const { return commandRunResults_; }
  void setCommandRunResults(std::vector<ShellCommandRunResult> results) {
    commandRunResults_ = std::move(results);
  }

  // {"result": <outcome>, "commandRunResults": [...]}
  Value toJSON() const;
  // Throws DecodingError.
  static CommandRunnerResult fromJSON(const Value& json);

  friend bool operator==(const CommandRunnerResult&, const CommandRunnerResult&) = default;

 private:
  Result result_;
  std::vector<ShellCommandRunResult> commandRunResults_;
};

}  // namespace OrvaneKit
