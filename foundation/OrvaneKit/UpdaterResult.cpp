/*
 * Builds the result of an update, converts it to JSON and back, and carries it through a platform
 * coder inside CodingWrapper. Encoding turns the result into JSON text and stores the bytes under
 * "status"; decoding reads those bytes, parses them and runs fromJSON. The package name is not a
 * constructor argument, so it has to be set on the finished object, as fromJSON does.
 */
#include "foundation/OrvaneKit/UpdaterResult.h"

namespace OrvaneKit {

namespace pf = platform::foundation;

UpdaterResult::UpdaterResult(UpdateOutcome outcome, UpdaterMessage message,
                             std::string updateSource, std::optional<UpdaterState> errorState,
                             std::optional<std::string> errorString, pf::Date date,
                             bool generateStatusUpdate)
    : outcome_(outcome),
      message_(message),
      date_(date),
      updateSource_(std::move(updateSource)),
      errorState_(errorState),
      errorString_(std::move(errorString)),
      generateStatusUpdate_(generateStatusUpdate) {}

// The length of the list depends only on the message. An absent error text stays in it as an empty
// optional, so installFailed gives two entries even without an error.
std::vector<std::optional<std::string>> UpdaterResult::getEventMessageInserts() const {
  switch (message_) {
    case UpdaterMessage::installCaughtError:
      return {errorString_};
    case UpdaterMessage::installFailed:
    case UpdaterMessage::downloadFailed:
      return {packageName_, errorString_};
    default:
      return {};
  }
}

Value UpdaterResult::toJSON() const {
  Value::Dictionary json{
      {"outcome", rawValue(outcome_)},
      {"message", static_cast<std::int64_t>(message_)},
      {"date", date_.timeIntervalSinceReferenceDate()},
      {"updateSource", updateSource_},
      {"packageName", packageName_},
      {"generateStatusUpdate", generateStatusUpdate_},
  };
  // Unset optional fields are left out instead of being written as null; fromJSON takes a missing
  // key as unset.
  if (errorState_) json.set("errorState", static_cast<std::int64_t>(*errorState_));
  if (errorString_) json.set("errorString", *errorString_);
  return Value(std::move(json));
}

UpdaterResult UpdaterResult::fromJSON(const Value& json) {
  using namespace coding;
  // Covers values that have the right JSON type but match no known enum case.
  auto corrupted = [](const std::string& what) {
    return DecodingError(DecodingError::Kind::dataCorrupted, what);
  };
  const Value& o = object(json, "UpdaterResult");

  std::string outcomeText = string(required(o, "outcome"), "String");
  auto outcome = UpdateOutcomeFromRawValue(outcomeText);
  // An unknown raw value fails the whole decode; there is no fallback case.
  if (!outcome)
    throw corrupted("Cannot initialize UpdateOutcome from invalid String value " + outcomeText);

  auto messageValue = integer<std::int64_t>(required(o, "message"), "Int");
  auto message = UpdaterMessageFromRawValue(messageValue);
  if (!message)
    throw corrupted("Cannot initialize UpdaterMessage from invalid Int value " +
                    std::to_string(messageValue));

  double date = number(required(o, "date"), "Double");
  std::string updateSource = string(required(o, "updateSource"), "String");
  std::string packageName = string(required(o, "packageName"), "String");
  bool generate = boolean(required(o, "generateStatusUpdate"), "Bool");

  std::optional<UpdaterState> errorState;
  // The key may be absent, but a state that is present must be a known one.
  if (const Value* state = optional(o, "errorState")) {
    auto stateValue = integer<std::int64_t>(*state, "Int");
    errorState = UpdaterStateFromRawValue(stateValue);
    if (!errorState)
      throw corrupted("Cannot initialize UpdaterState from invalid Int value " +
                      std::to_string(stateValue));
  }
  std::optional<std::string> errorString;
  if (const Value* text = optional(o, "errorString")) errorString = string(*text, "String");

  UpdaterResult result(*outcome, *message, std::move(updateSource), errorState,
                       std::move(errorString),
                       pf::Date::dateWithTimeIntervalSinceReferenceDate(date), generate);
  result.setPackageName(std::move(packageName));
  return result;
}

// When the result cannot be encoded, an empty optional goes under the same key, so the
// EncodingError does not reach the coder's caller.
void UpdaterResult::CodingWrapper::encodeWithCoder(pf::Coder& coder) const {
  try {
    std::string text = encodeJSON(result_.toJSON());
    coder.encodeObject(pf::Value(pf::Data(text.begin(), text.end())), "status");
  } catch (const EncodingError&) {
    coder.encodeObject(std::optional<pf::Value>{}, "status");
  }
}

std::shared_ptr<UpdaterResult::CodingWrapper> UpdaterResult::CodingWrapper::initWithCoder(
    pf::Decoder& decoder) {
  std::optional<pf::Data> data = decoder.decodeData("status");
  if (decoder.failed()) return nullptr;
  // Data that is absent without a decoder failure goes on to the parser as empty bytes.
  pf::Data bytes = data.value_or(pf::Data{});
  try {
    // The string view only borrows the bytes, so they must outlive the parse. Its explicit length
    // means that no terminating zero is needed.
    return std::make_shared<CodingWrapper>(UpdaterResult::fromJSON(
        parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))));
  } catch (const DecodingError&) {
    // A DecodingError ends as null, just as a failed decoder does.
    return nullptr;
  }
}

bool UpdaterResult::CodingWrapper::isEqual(const pf::Object& other) const {
  // The pointer form of dynamic_cast gives null for an object of another class, so such a
  // comparison is false and does not throw.
  auto* wrapper = dynamic_cast<const CodingWrapper*>(&other);
  return wrapper != nullptr && wrapper->result_ == result_;
}

}  // namespace OrvaneKit
