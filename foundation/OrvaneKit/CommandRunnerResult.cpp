/*
 * Converts a run's outcome and its command results to and from JSON values. An outcome becomes an
 * object with one key, its case name, whose value is an object that holds text only for
 * internalError. One name table serves both directions, and the methods for the whole result leave
 * each part to that part's own conversion.
 */
#include "foundation/OrvaneKit/CommandRunnerResult.h"

#include <array>
#include <utility>

namespace OrvaneKit {

namespace {

using Case = CommandRunnerResult::Result::Case;

// Both writing and reading go through these names, so changing one alters the stored format and
// makes earlier JSON under the old name unreadable.
constexpr std::array<std::pair<Case, const char*>, 4> caseNames{{
    {Case::success, "success"},
    {Case::timedOut, "timedOut"},
    {Case::commandError, "commandError"},
    {Case::internalError, "internalError"},
}};

const char* nameOf(Case kind) {
  for (const auto& [c, name] : caseNames)
    if (c == kind) return name;
  // The table covers all four enumerators, so this is reached only by a value outside the enum.
  return "success";
}

}  // namespace

std::optional<std::string> CommandRunnerResult::Result::internalErrorDescription() const {
  if (kind_ != Case::internalError) return std::nullopt;
  return text_;
}

Value CommandRunnerResult::Result::toJSON() const {
  Value::Dictionary values;
  if (kind_ == Case::internalError) values.set("_0", text_);
  return Value(Value::Dictionary{{nameOf(kind_), Value(std::move(values))}});
}

CommandRunnerResult::Result CommandRunnerResult::Result::fromJSON(const Value& json) {
  using namespace coding;
  const Value::Dictionary& o = *object(json, "Result").asDictionary();
  const std::pair<Case, const char*>* found = nullptr;
  // Counting, instead of stopping at the first match, makes ambiguity visible: {"success": {},
  // "timedOut": {}} counts 2 and is refused, as is {} with 0, while {"success": {}, "x": 1} counts
  // 1.
  int count = 0;
  for (const auto& entry : caseNames) {
    if (o.contains(entry.second)) {
      found = &entry;
      ++count;
    }
  }
  if (count != 1)
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        "Invalid number of keys found, expected one.");
  const Value& values = object(*o.find(found->second), "a keyed container");
  if (found->first == Case::internalError)
    return internalError(string(required(values, "_0"), "String"));
  return Result(found->first, {});
}

Value CommandRunnerResult::toJSON() const {
  Value::Array results;
  for (const auto& r : commandRunResults_) results.push_back(r.toJSON());
  return Value(
      Value::Dictionary{{"result", result_.toJSON()}, {"commandRunResults", std::move(results)}});
}

CommandRunnerResult CommandRunnerResult::fromJSON(const Value& json) {
  using namespace coding;
  const Value& o = object(json, "CommandRunnerResult");
  Result result = Result::fromJSON(required(o, "result"));
  const Value::Array& list = array(required(o, "commandRunResults"), "Array");
  std::vector<ShellCommandRunResult> results;
  results.reserve(list.size());
  for (const auto& item : list) results.push_back(ShellCommandRunResult::fromJSON(item));
  return CommandRunnerResult(std::move(result), std::move(results));
}

}  // namespace OrvaneKit
