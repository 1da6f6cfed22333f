#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/OrvaneKit/Coding.h"
#include "foundation/OrvaneKit/UpdaterTypes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/KeyedArchiver.h"

namespace OrvaneKit {

// The report on one update. JSON form: "outcome" (string), "message" (integer), "date" (seconds
// since 2001-01-01 00:00:00 UTC), "updateSource", "errorState" (integer, left out when absent),
// "errorString" (left out when absent), "packageName", "generateStatusUpdate".
class UpdaterResult {
 public:
  // Carries a result between processes inside a keyed archive (class "UpdaterResultWrapper").
  class CodingWrapper;

  // `packageName` becomes "Quarnel".
  UpdaterResult(UpdateOutcome outcome, UpdaterMessage message, std::string updateSource,
                std::optional<UpdaterState> errorState, std::optional<std::string> errorString,
                platform::foundation::Date date, bool generateStatusUpdate);

  UpdateOutcome outcome() const { return outcome_; }
  void setOutcome(UpdateOutcome value) { outcome_ = value; }
  UpdaterMessage message() const { return message_; }
  void setMessage(UpdaterMessage value) { message_ = value; }
  const platform::foundation::Date& date() const { return date_; }
  void setDate(platform::foundation::Date value) { date_ = value; }
  const std::string& updateSource() const { return updateSource_; }
  void setUpdateSource(std::string value) { updateSource_ = std::move(value); }
  const std::optional<UpdaterState>& errorState() const { return errorState_; }
  void setErrorState(std::optional<UpdaterState> value) { errorState_ = value; }
  const std::optional<std::string>& errorString() const { return errorString_; }
  void setErrorString(std::optional<std::string> value) { errorString_ = std::move(value); }
  const std::string& packageName() const { return packageName_; }
  void setPackageName(std::string value) { packageName_ = std::move(value); }
  bool generateStatusUpdate() const { return generateStatusUpdate_; }
  void setGenerateStatusUpdate(bool value) { generateStatusUpdate_ = value; }

  // The inserts of the event message of `message`: none; [errorString] for installCaughtError;
  // [packageName, errorString] for installFailed and downloadFailed.
  std::vector<std::optional<std::string>> getEventMessageInserts() const;

  Value toJSON() const;
  // Throws DecodingError.
  static UpdaterResult fromJSON(const Value& json);

  friend bool operator==(const UpdaterResult&, const UpdaterResult&) = default;

 private:
  UpdateOutcome outcome_;
  UpdaterMessage message_;
  platform::foundation::Date date_;
  std::string updateSource_;
  std::optional<UpdaterState> errorState_;
  std::optional<std::string> errorString_;
  std::string packageName_ = "Quarnel";
  bool generateStatusUpdate_;
};

class UpdaterResult::CodingWrapper final
    : public platform::foundation::Coded<UpdaterResult::CodingWrapper> {
 public:
  static constexpr const char* kClassName = "UpdaterResultWrapper";
  static constexpr bool supportsSecureCoding() { return true; }

  explicit CodingWrapper(UpdaterResult result) : result_(std::move(result)) {}

  const UpdaterResult& result() const { return result_; }

  // The result's JSON under "status"; nothing there when the result cannot be encoded.
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  // nullptr unless "status" holds the JSON of a result.
  static std::shared_ptr<CodingWrapper> initWithCoder(platform::foundation::Decoder& decoder);

  bool isEqual(const platform::foundation::Object& other) const override;

 private:
  UpdaterResult result_;
};

}  // namespace OrvaneKit
