#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace platform::foundation {

// Standard user-info keys.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* NSLocalizedRecoverySuggestionErrorKey =
    "NSLocalizedRecoverySuggestion";
inline constexpr const char* NSLocalizedFailureErrorKey = "NSLocalizedFailure";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";
inline constexpr const char* NSFilePathErrorKey = "NSFilePath";
inline constexpr const char* NSURLErrorKey = "NSURL";
inline constexpr const char* NSDebugDescriptionErrorKey = "NSDebugDescription";
inline constexpr const char* NSHelpAnchorErrorKey = "NSHelpAnchor";
inline constexpr const char* NSStringEncodingErrorKey = "NSStringEncodingErrorKey";

// Standard domains.
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";

// Codes of NSCocoaErrorDomain used by this layer.
inline constexpr std::int64_t NSFileNoSuchFileError = 4;
inline constexpr std::int64_t NSFileReadUnknownError = 256;
inline constexpr std::int64_t NSFileReadNoSuchFileError = 260;
inline constexpr std::int64_t NSFileReadTooLargeError = 263;
inline constexpr std::int64_t NSFileWriteUnknownError = 512;
inline constexpr std::int64_t NSFileWriteFileExistsError = 516;
inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;
inline constexpr std::int64_t NSPropertyListWriteInvalidError = 3852;
inline constexpr std::int64_t NSCoderReadCorruptError = 4864;
inline constexpr std::int64_t NSCoderValueNotFoundError = 4865;
inline constexpr std::int64_t NSCoderInvalidValueError = 4866;

// An error value: domain, code and user information. It is an Object so that it can sit in a
// user-info dictionary (NSUnderlyingErrorKey) and cross processes in keyed archives (class name
// "NSError"; keys "NSDomain", "NSCode", "NSUserInfo").
class Error final : public Coded<Error> {
 public:
  static constexpr const char* kClassName = "NSError";

  Error(std::string domain, std::int64_t code, Value::Dictionary userInfo = {});
  // An NSPOSIXErrorDomain error for errno value errnum.
  static Error posix(int errnum, Value::Dictionary userInfo = {});

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const Value::Dictionary& userInfo() const { return userInfo_; }

  // The NSLocalizedDescriptionKey text; for NSPOSIXErrorDomain the system's text for the
  // code; otherwise "The operation couldn’t be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;
  std::optional<std::string> localizedFailureReason() const;
  std::optional<std::string> localizedRecoverySuggestion() const;
  std::optional<Error> underlyingError() const;

  // A copy with one more user-info entry; an Error as value nests under NSUnderlyingErrorKey.
  Error withUserInfoValue(std::string key, Value value) const;
  Error withUnderlyingError(const Error& underlying) const;

  // Error Domain=<domain> Code=<code> "<description or (null)>" UserInfo={k=v, ...}
  std::string description() const override;
  bool isEqual(const Object& other) const override;
  bool operator==(const Error& other) const { return isEqual(other); }

  void encodeWithCoder(Coder& coder) const override;
  static std::shared_ptr<Error> initWithCoder(Decoder& decoder);

 private:
  std::string domain_;
  std::int64_t code_ = 0;
  Value::Dictionary userInfo_;
};

// Stores error in *out when out is not null (the NSError ** convention).
inline void setError(Error* out, Error error) {
  if (out) *out = std::move(error);
}

}  // namespace platform::foundation
