#pragma once

#include <cstdint>
#include <string>

#include "foundation/OrvaneKit/Coding.h"

namespace OrvaneKit {

// One finished command of a CommandRunner run.
class ShellCommandRunResult {
 public:
  ShellCommandRunResult(std::string stdOut, std::string stdErr, std::int64_t exitCode,
                        std::int64_t duration)
      : stdOut_(std::move(stdOut)),
        stdErr_(std::move(stdErr)),
        exitCode_(exitCode),
        duration_(duration) {}

  // What the command wrote to standard output / standard error, as UTF-8.
  const std::string& stdOut() const { return stdOut_; }
  const std::string& stdErr() const { return stdErr_; }
  // The exit status, or the signal number when a signal ended the command.
  std::int64_t exitCode() const { return exitCode_; }
  // Wall-clock milliseconds, rounded up.
  std::int64_t duration() const { return duration_; }

  // {"stdOut": ..., "stdErr": ..., "exitCode": ..., "duration": ...}
  Value toJSON() const;
  // Throws DecodingError.
  static ShellCommandRunResult fromJSON(const Value& json);

  friend bool operator==(const ShellCommandRunResult&, const ShellCommandRunResult&) = default;

 private:
  std::string stdOut_;
  std::string stdErr_;
  std::int64_t exitCode_;
  std::int64_t duration_;
};

}  // namespace OrvaneKit
