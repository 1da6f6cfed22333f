#include "foundation/OrvaneKit/CommandRunnerResult.h"

#include <array>
#include <utility>

namespace OrvaneKit {

namespace {

using Case = CommandRunnerResult::Result::Case;

constexpr std::array<std::pair<Case, const char*>, 4> caseNames{{
    {Case::success, "success"},
    {Case::timedOut, "timedOut"},
    {Case::commandError, "commandError"},
    {Case::internalError, "internalError"},
}};

const char* nameOf(Case kind) {
  for (const auto& [c, name] : caseNames)
    if (c == kind) return name;
  return "success";
}

}  // namespace

std::optional<std::string> CommandRunnerResult::Result::internalErrorDescription() const {
  if (kind_ != Case::internalError) return std::nullopt;
  return text_;
}

JSON CommandRunnerResult::Result::toJSON() const {
  JSON values = JSON::object();
  if (kind_ == Case::internalError) values["_0"] = text_;
  return JSON{{nameOf(kind_), std::move(values)}};
}

CommandRunnerResult::Result CommandRunnerResult::Result::fromJSON(const JSON& json) {
  using namespace coding;
  const JSON& o = object(json, "Result");
  const std::pair<Case, const char*>* found = nullptr;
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
  const JSON& values = object(o.at(found->second), "a keyed container");
  if (found->first == Case::internalError)
    return internalError(string(required(values, "_0"), "String"));
  return Result(found->first, {});
}

JSON CommandRunnerResult::toJSON() const {
  JSON results = JSON::array();
  for (const auto& r : commandRunResults_) results.push_back(r.toJSON());
  return JSON{{"result", result_.toJSON()}, {"commandRunResults", std::move(results)}};
}

CommandRunnerResult CommandRunnerResult::fromJSON(const JSON& json) {
  using namespace coding;
  const JSON& o = object(json, "CommandRunnerResult");
  Result result = Result::fromJSON(required(o, "result"));
  const JSON& list = required(o, "commandRunResults");
  if (!list.is_array())
    throw DecodingError(
        DecodingError::Kind::typeMismatch,
        std::string("Expected to decode Array but found ") + list.type_name() + " instead.");
  std::vector<ShellCommandRunResult> results;
  results.reserve(list.size());
  for (const auto& item : list) results.push_back(ShellCommandRunResult::fromJSON(item));
  return CommandRunnerResult(std::move(result), std::move(results));
}

}  // namespace OrvaneKit
