/*
 * Checks that command and updater results survive keyed archiving inside their coding wrappers,
 * and that bad archives give no object instead of a damaged one. `roundTrip` takes the normal
 * path: wrapper to archive data and back through the allowed-class check. `handMadeArchive` skips
 * the encoder and builds the property list directly, so a test can put in contents that a wrapper
 * would not write. Both wrappers keep their record as JSON bytes under a single key, `result` or
 * `status`.
 */
#include <gtest/gtest.h>

#include "foundation/OrvaneKit/CommandRunnerResultCodingWrapper.h"
#include "foundation/OrvaneKit/UpdaterResult.h"
#include "platform/foundation/PropertyList.h"

using namespace OrvaneKit;
namespace pf = platform::foundation;
using RunWrapper = CommandRunnerResult::CodingWrapper;
using UpdaterWrapper = UpdaterResult::CodingWrapper;

namespace {

// Gives null both when no archive is made and when decoding yields no object. The EXPECT reports
// the first case, so a null without that failure means the decoder found nothing usable.
template <class Wrapper>
std::shared_ptr<Wrapper> roundTrip(const Wrapper& wrapper) {
  auto data = pf::archivedDataWithRootObject(pf::Value(std::make_shared<Wrapper>(wrapper)));
  EXPECT_TRUE(data);
  return data ? pf::unarchivedObjectOfClass<Wrapper>(*data) : nullptr;
}

// An archive whose root object claims `className` and holds `fields` as they stand.
pf::Data handMadeArchive(const char* className, pf::Value::Dictionary fields) {
  // `fields` is taken by value, so adding the class name does not touch the caller's table.
  // Setting `$class` last also means that it replaces any entry of that name in `fields`.
  fields.set("$class", className);
  pf::Value::Dictionary top{{"root", pf::Value(std::move(fields))}};
  pf::Value archive(pf::Value::Dictionary{
      {"$archiver", "OrvaneKeyedArchive"}, {"$version", 1}, {"$top", pf::Value(std::move(top))}});
  // The result is dereferenced unchecked, so `fields` may hold only values that a binary property
  // list can store.
  return *pf::PropertyListSerialization::dataWithPropertyList(archive,
                                                              pf::PropertyListFormat::Binary);
}

pf::Data bytes(const std::string& text) { return pf::Data(text.begin(), text.end()); }

}  // namespace

TEST(RecordArchives, RunResultsTravelWhole) {
  using Result = CommandRunnerResult::Result;
  for (const auto& outcome : {Result::success(), Result::timedOut(), Result::commandError(),
                              Result::internalError("\"zsh\" f\u00e4llt \u2014 \u65e5\u672c")}) {
    // The second run has empty output and a zero status, so empty strings have to come back as
    // empty strings and not as missing ones.
    CommandRunnerResult result(
        outcome, {ShellCommandRunResult("a\n", "b/c", 3, 12), ShellCommandRunResult("", "", 0, 1)});
    auto back = roundTrip(RunWrapper(result));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result(), result);
  }
  EXPECT_TRUE(RunWrapper::supportsSecureCoding());
}

TEST(RecordArchives, UpdaterResultsTravelWhole) {
  // Every optional field is set here and none in `sparse`. The fraction .125 is a power of two, so
  // the date is exact as a double and can be compared for equality.
  UpdaterResult full(UpdateOutcome::cancelled, UpdaterMessage::updateCancelled, "Conclave",
                     UpdaterState::installing, "stopped by \"user\"",
                     pf::Date::dateWithTimeIntervalSinceReferenceDate(700'000'000.125), false);
  UpdaterResult sparse(UpdateOutcome::success, UpdaterMessage::updatedSuccessfully, "GUI",
                       std::nullopt, std::nullopt, pf::Date::now(), true);
  for (const auto& result : {full, sparse}) {
    auto back = roundTrip(UpdaterWrapper(result));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result(), result);
  }
  EXPECT_TRUE(UpdaterWrapper::supportsSecureCoding());
}

TEST(RecordArchives, AResultThatCannotBeWrittenTravelsAsNothingAndReadsAsNoObject) {
  // Output that is not UTF-8 cannot be JSON: the wrapper stores nothing under its key.
  CommandRunnerResult result(CommandRunnerResult::Result::success(),
                             {ShellCommandRunResult("\xff\xfe", "", 0, 1)});
  // Archiving itself still succeeds, as `roundTrip` expects data; the null comes from decoding a
  // wrapper that has no entry.
  EXPECT_EQ(roundTrip(RunWrapper(result)), nullptr);

  // The byte C3 opens a two-byte UTF-8 sequence that never ends, so this string cannot be written
  // as JSON either.
  UpdaterResult updater(UpdateOutcome::failure, UpdaterMessage::installFailed, "\xc3", std::nullopt,
                        std::nullopt, pf::Date::now(), false);
  EXPECT_EQ(roundTrip(UpdaterWrapper(updater)), nullptr);
}

TEST(RecordArchives, UnreadableContentsGiveNoObject) {
  struct Case {
    const char* what;
    const char* className;
    pf::Value::Dictionary fields;
  } cases[] = {
      {"no entry", "OVNShellCommandRunResult", {}},
      {"a string instead of data",
       "OVNShellCommandRunResult",
       {{"result", pf::Value("{\"result\":{\"success\":{}},\"commandRunResults\":[]}")}}},
      {"data that is no JSON", "OVNShellCommandRunResult", {{"result", bytes("{")}}},
      {"JSON of another shape",
       "OVNShellCommandRunResult",
       {{"result", bytes(R"({"result":{"success":{},"timedOut":{}},"commandRunResults":[]})")}}},
      {"no status", "UpdaterResultWrapper", {}},
      {"empty status", "UpdaterResultWrapper", {{"status", pf::Data{}}}},
      {"status without a date",
       "UpdaterResultWrapper",
       {{"status", bytes(R"({"outcome":"success","message":0,"updateSource":"GUI",)"
                         R"("packageName":"Quarnel","generateStatusUpdate":true})")}}},
  };
  for (const auto& c : cases) {
    pf::Data archive = handMadeArchive(c.className, c.fields);
    // Both wrappers are allowed in every case, so a refusal cannot come from the class list.
    pf::AllowedClasses allowed;
    allowed.add<RunWrapper>().add<UpdaterWrapper>();
    EXPECT_EQ(pf::unarchivedObjectOfClasses(allowed, archive), std::nullopt) << c.what;
  }

  // The same hand-made form with good contents does decode, so the cases above fail for
  // their contents alone.
  pf::Data good =
      handMadeArchive("OVNShellCommandRunResult",
                      {{"result", bytes(R"({"result":{"success":{}},"commandRunResults":[]})")}});
  // This decodes through the single-class call, which returns a pointer, while the cases above use
  // the multi-class call, which returns an optional.
  auto wrapper = pf::unarchivedObjectOfClass<RunWrapper>(good);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->result(), CommandRunnerResult(CommandRunnerResult::Result::success(), {}));
}

TEST(RecordArchives, AWrapperOutsideTheAllowedClassesIsRefused) {
  UpdaterResult result(UpdateOutcome::success, UpdaterMessage::updatedSuccessfully, "GUI",
                       std::nullopt, std::nullopt, pf::Date::now(), false);
  auto data = pf::archivedDataWithRootObject(pf::Value(std::make_shared<UpdaterWrapper>(result)));
  ASSERT_TRUE(data);
  // The archive is well formed and would decode as `UpdaterWrapper`; the class asked for is what
  // makes it fail.
  EXPECT_EQ(pf::unarchivedObjectOfClass<RunWrapper>(*data), nullptr);
}
