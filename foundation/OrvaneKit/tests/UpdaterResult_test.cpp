/*
 * Pins the raw values, texts and JSON form of updater results. The first tests cover the enums
 * alone: which numbers and strings are known, which states are logged, and which message belongs
 * to a failed stage. The others start from one failed download, edit its fields and check the
 * event inserts and the JSON. Decoding is strict about required keys and types, while the two
 * error fields may be absent or null.
 */
#include <gtest/gtest.h>

#include "foundation/OrvaneKit/UpdaterResult.h"

using namespace OrvaneKit;
namespace pf = platform::foundation;

namespace {

// A result with both error fields set, as the base for the tests below. The date ends in .5, which
// a double holds exactly, so its JSON text and equality are predictable.
UpdaterResult failedDownload() {
  return UpdaterResult(UpdateOutcome::failure, UpdaterMessage::downloadFailed, "GUI",
                       UpdaterState::downloadPackages, "timeout",
                       pf::Date::dateWithTimeIntervalSinceReferenceDate(726'000'000.5), true);
}

}  // namespace

TEST(UpdaterVocabulary, RawValuesAndTexts) {
  // The message numbers have gaps: 107 is known but 105 is not, so a number has to be looked up
  // and cannot simply be cast.
  EXPECT_EQ(UpdaterMessageFromRawValue(105), std::nullopt);
  EXPECT_EQ(UpdaterMessageFromRawValue(107), UpdaterMessage::downloadFailed);
  EXPECT_EQ(UpdaterStateFromRawValue(12), std::nullopt);
  EXPECT_EQ(UpdaterStateFromRawValue(-1), std::nullopt);
  EXPECT_EQ(UpdateEventResultsFromRawValue(2), std::nullopt);
  EXPECT_EQ(UpdateEventResultsFromRawValue(12), UpdateEventResults::result12);
  EXPECT_EQ(DownloadResultsFromRawValue(3), std::nullopt);
  // The match is case-sensitive: the JSON form uses lower case, as in `failure`.
  EXPECT_EQ(UpdateOutcomeFromRawValue("Success"), std::nullopt);
  EXPECT_EQ(UpdateTriggerSourceFromRawValue(2), UpdateTriggerSource::commandLineTool);
  EXPECT_EQ(loggingDescription(UpdateTriggerSource::commandLineTool), "Command Line Tool");

  // Raw values 0 to 11 must all be known states, since the optional is dereferenced unchecked.
  // Only 4 to 10 count as failures worth logging, so both ends of the range are tested from
  // outside as well.
  for (std::int64_t raw = 0; raw <= 11; ++raw) {
    auto state = *UpdaterStateFromRawValue(raw);
    EXPECT_EQ(shouldLogFailureState(state), raw >= 4 && raw <= 10) << raw;
  }
  EXPECT_EQ(stringValue(UpdaterState::downloadComplete), "downloadComplete");
  EXPECT_EQ(stringValue(UpdaterState::installComplete), "installComplete");
}

TEST(UpdaterVocabulary, MessagesForFailureStages) {
  EXPECT_EQ(getMessageString(UpdaterMessage::downloadFailed, "timeout"),
            "Download failed from server: timeout");
  EXPECT_EQ(getMessageString(UpdaterMessage::downloadFailed, std::nullopt),
            "Download failed from server: ");
  EXPECT_EQ(getMessageString(UpdaterMessage::updateCancelled, "ignored"), "Update Cancelled");
  EXPECT_EQ(getMessageString(UpdaterMessage::installCaughtError, "e"),
            "Installation caught error: e");

  struct Case {
    UpdaterState stage;
    std::optional<UpdaterMessage> message;
  } cases[] = {
      {UpdaterState::downloadConfig, UpdaterMessage::updateSourceMissing},
      {UpdaterState::extract, UpdaterMessage::downloadFailed},
      {UpdaterState::downloadComplete, std::nullopt},
      {UpdaterState::installLaunch, UpdaterMessage::installFailed},
      {UpdaterState::installing, UpdaterMessage::installCaughtError},
      {UpdaterState::idle, std::nullopt},
  };
  // Stages with no failure message, such as `downloadComplete` and `idle`, give nullopt and not a
  // general error.
  for (const auto& c : cases)
    EXPECT_EQ(getUpdaterMessageFromStage(c.stage), c.message) << stringValue(c.stage);
}

TEST(UpdaterResult, EventMessageInserts) {
  auto result = failedDownload();
  using Inserts = std::vector<std::optional<std::string>>;
  // The package name was not passed to the constructor, so this is the value it gets by default.
  EXPECT_EQ(result.packageName(), "Quarnel");
  // The message picks the inserts: a failed download gives package and error text, a caught
  // install error the error text alone, and a success none.
  EXPECT_EQ(result.getEventMessageInserts(), (Inserts{"Quarnel", "timeout"}));
  result.setMessage(UpdaterMessage::installCaughtError);
  result.setErrorString(std::nullopt);
  // A missing error text still takes up its place as a null entry, so the list has one element and
  // is not empty.
  EXPECT_EQ(result.getEventMessageInserts(), (Inserts{std::nullopt}));
  result.setMessage(UpdaterMessage::updatedSuccessfully);
  EXPECT_EQ(result.getEventMessageInserts(), Inserts{});
}

TEST(UpdaterResult, JSONFormAndRoundTrip) {
  auto result = failedDownload();
  // Keys come out in alphabetical order, and enums as raw values: `errorState` 6 is
  // `downloadPackages`. The date is the plain count of seconds since the reference date.
  EXPECT_EQ(encodeJSON(result.toJSON()),
            R"({"date":726000000.5,"errorState":6,"errorString":"timeout",)"
            R"("generateStatusUpdate":true,"message":107,"outcome":"failure",)"
            R"("packageName":"Quarnel","updateSource":"GUI"})");
  EXPECT_EQ(UpdaterResult::fromJSON(parseJSON(encodeJSON(result.toJSON()))), result);

  result.setErrorState(std::nullopt);
  result.setErrorString(std::nullopt);
  auto json = result.toJSON();
  // An unset optional is left out when encoding, not written as null.
  EXPECT_FALSE(json.objectForKey("errorState"));
  EXPECT_FALSE(json.objectForKey("errorString"));
  EXPECT_EQ(UpdaterResult::fromJSON(json), result);
}

TEST(UpdaterResult, DecodingNeedsEveryRequiredKeyAndKnownValues) {
  const Value valid = failedDownload().toJSON();
  // `valid` with `key` set to `value` (removed when nullopt).
  auto with = [&](const char* key, std::optional<Value> value) {
    // Each case starts again from `valid`, so exactly one key differs and the decoding error can
    // only come from that key.
    Value json = valid;
    if (value) {
      json.asDictionary()->set(key, *value);
    } else {
      json.asDictionary()->remove(key);
    }
    return json;
  };
  for (const char* key :
       {"outcome", "message", "date", "updateSource", "packageName", "generateStatusUpdate"}) {
    EXPECT_THROW(UpdaterResult::fromJSON(with(key, std::nullopt)), DecodingError) << key;
    // For a required key, null is refused just like absence.
    EXPECT_THROW(UpdaterResult::fromJSON(with(key, Value(nullptr))), DecodingError) << key;
  }
  // Each value is either unknown or of the wrong type: 105 and 12 are numbers without an enum
  // case, and the number 1 does not pass for the boolean true.
  struct Case {
    const char* key;
    Value value;
  } bad[] = {{"outcome", "succeeded"},
             {"message", 105},
             {"errorState", 12},
             {"date", "yesterday"},
             {"generateStatusUpdate", 1}};
  for (const auto& c : bad) {
    EXPECT_THROW(UpdaterResult::fromJSON(with(c.key, c.value)), DecodingError) << c.key;
  }
  // For the two optional keys null is accepted and reads as unset, so input from a writer that
  // spells out nulls still decodes.
  Value nulls = with("errorState", Value(nullptr));
  nulls.asDictionary()->set("errorString", Value(nullptr));
  auto decoded = UpdaterResult::fromJSON(nulls);
  EXPECT_EQ(decoded.errorState(), std::nullopt);
  EXPECT_EQ(decoded.errorString(), std::nullopt);
}
