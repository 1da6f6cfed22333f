/*
 * Converts a command result to a JSON object and back, using the same four keys both ways.
 */
#include "foundation/OrvaneKit/ShellCommandRunResult.h"

namespace OrvaneKit {

Value ShellCommandRunResult::toJSON() const {
  return Value(Value::Dictionary{
      {"stdOut", stdOut_}, {"stdErr", stdErr_}, {"exitCode", exitCode_}, {"duration", duration_}});
}

ShellCommandRunResult ShellCommandRunResult::fromJSON(const Value& json) {
  using namespace coding;
  const Value& o = object(json, "ShellCommandRunResult");
  // A missing key is an error, with no default. Constructor arguments have no fixed evaluation
  // order, so which of several bad fields gets reported is unspecified.
  return ShellCommandRunResult(string(required(o, "stdOut"), "String"),
                               string(required(o, "stdErr"), "String"),
                               integer<std::int64_t>(required(o, "exitCode"), "Int"),
                               integer<std::int64_t>(required(o, "duration"), "Int"));
}

}  // namespace OrvaneKit
