/*
 * Checks the JSON form of a command run's result in both directions: exact text on writing,
 * equality after a round trip, and DecodingError for input that does not fit. The outcome is an
 * object whose key names the case and whose value holds the payload, so the decoding tests vary
 * that object as well as the list of commands.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/OrvaneKit/CommandRunner.h"

using namespace OrvaneKit;
using Result = CommandRunner::CommandRunnerResult::Result;

TEST(CommandRunnerResultJSON, WritesThePlatformEncodersForm) {
  CommandRunnerResult empty(Result::success(), {});
  EXPECT_EQ(encodeJSON(empty.toJSON()), R"({"commandRunResults":[],"result":{"success":{}}})");

  CommandRunnerResult failed(Result::internalError("launch path not accessible"),
                             {ShellCommandRunResult("hi\n", "a/b", 2, 7)});
  // Keys come out sorted, not in the constructor's order of stdOut, stdErr, exitCode, duration,
  // and the slash is escaped.
  EXPECT_EQ(encodeJSON(failed.toJSON()),
            R"({"commandRunResults":[{"duration":7,"exitCode":2,"stdErr":"a\/b","stdOut":"hi\n"}],)"
            R"("result":{"internalError":{"_0":"launch path not accessible"}}})");
}

TEST(CommandRunnerResultJSON, EveryOutcomeRoundTrips) {
  // A negative status and empty streams must survive the trip through text, as must the quotes and
  // non-ASCII letters of the error below.
  std::vector<ShellCommandRunResult> commands{ShellCommandRunResult("out", "", 0, 1),
                                              ShellCommandRunResult("", "err", -15, 2000)};
  for (const auto& outcome : {Result::success(), Result::timedOut(), Result::commandError(),
                              Result::internalError("\"quoted\" f\u00fcr \u65e5\u672c")}) {
    CommandRunnerResult value(outcome, commands);
    EXPECT_EQ(CommandRunnerResult::fromJSON(parseJSON(encodeJSON(value.toJSON()))), value);
  }
}

TEST(CommandRunnerResultJSON, OutcomeNeedsExactlyOneCaseName) {
  auto decode = [](const char* outcome) {
    return CommandRunnerResult::fromJSON(
        parseJSON(std::string(R"({"commandRunResults":[],"result":)") + outcome + "}"));
  };
  // Only known case names count, so these hold 2, 0 and 0 of them and fail with the same error.
  for (const char* outcome : {R"({"success":{},"timedOut":{}})", R"({})", R"({"other":{}})"}) {
    try {
      decode(outcome);
      // Without this, a decode that throws nothing would pass unnoticed.
      FAIL() << outcome << " decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << outcome;
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.") << outcome;
    }
  }
  // The unknown key is passed over, which leaves exactly one case name.
  EXPECT_EQ(decode(R"({"success":{},"unknown":1})").result(), Result::success());
  EXPECT_EQ(decode(R"({"commandError":{"extra":true}})").result(), Result::commandError());
}

TEST(CommandRunnerResultJSON, RejectsMissingKeysAndWrongTypes) {
  // Each object departs from a valid result in one place; for example, 0.5 is no integer exitCode,
  // and success needs an object as its payload.
  const char* bad[] = {
      R"({"result":{"success":1},"commandRunResults":[]})",
      R"({"result":{"internalError":{}},"commandRunResults":[]})",
      R"({"result":{"internalError":{"_0":3}},"commandRunResults":[]})",
      R"({"result":{"success":{}}})",
      R"({"commandRunResults":[]})",
      R"({"result":{"success":{}},"commandRunResults":{}})",
      R"({"result":{"success":{}},"commandRunResults":[{"stdOut":"","stdErr":"","exitCode":0}]})",
      R"({"result":{"success":{}},"commandRunResults":[{"stdOut":1,"stdErr":"","exitCode":0,"duration":0}]})",
      R"({"result":{"success":{}},"commandRunResults":[{"stdOut":"","stdErr":"","exitCode":0.5,"duration":0}]})",
      R"([])",
  };
  for (const char* json : bad)
    EXPECT_THROW(CommandRunnerResult::fromJSON(parseJSON(json)), DecodingError) << json;
  // Cut-off text already fails in parseJSON, with the same error type.
  EXPECT_THROW(parseJSON("{\"result\":"), DecodingError);
}
