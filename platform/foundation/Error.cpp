/*
 * Carries a failure as domain, code and user-info dictionary, and derives its texts, equality and
 * archive form from these three. The text accessors check an entry's type before using it, so one
 * of the wrong type counts as absent. Adding an entry works on a copy and leaves the original as
 * it was. An underlying error sits in the dictionary as an object, which lets errors nest.
 */
#include "platform/foundation/Error.h"

#include <cstring>

#include "platform/foundation/KeyedArchiver.h"

namespace platform::foundation {

Error::Error(std::string domain, std::int64_t code, Value::Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::posix(int errnum, Value::Dictionary userInfo) {
  return Error(NSPOSIXErrorDomain, errnum, std::move(userInfo));
}

std::string Error::localizedDescription() const {
  if (const Value* v = userInfo_.find(NSLocalizedDescriptionKey); v && v->isString())
    return *v->asString();
  // The range test keeps zero, negative and very large codes away from the cast to int; those get
  // the general sentence below.
  if (domain_ == NSPOSIXErrorDomain && code_ > 0 && code_ < 4096) {
    char buf[256];
    // Relies on the GNU form of strerror_r, whose returned pointer may lead to a static text and
    // not to buf.
    return strerror_r(static_cast<int>(code_), buf, sizeof buf);
  }
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

std::optional<std::string> Error::localizedFailureReason() const {
  if (const Value* v = userInfo_.find(NSLocalizedFailureReasonErrorKey); v && v->isString())
    return *v->asString();
  return std::nullopt;
}

std::optional<std::string> Error::localizedRecoverySuggestion() const {
  if (const Value* v = userInfo_.find(NSLocalizedRecoverySuggestionErrorKey); v && v->isString()) {
    return *v->asString();
  }
  return std::nullopt;
}

std::optional<Error> Error::underlyingError() const {
  const Value* v = userInfo_.find(NSUnderlyingErrorKey);
  if (!v) return std::nullopt;
  if (auto e = v->asObject<Error>()) return *e;
  return std::nullopt;
}

Error Error::withUserInfoValue(std::string key, Value value) const {
  Error copy = *this;
  copy.userInfo_.set(std::move(key), std::move(value));
  return copy;
}

Error Error::withUnderlyingError(const Error& underlying) const {
  // The entry holds its own shared copy, so it does not depend on the lifetime of the argument.
  return withUserInfoValue(NSUnderlyingErrorKey, std::make_shared<Error>(underlying));
}

std::string Error::description() const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"";
  const Value* desc = userInfo_.find(NSLocalizedDescriptionKey);
  // Without a description entry, an error in the POSIX domain shows the system's text, while one
  // in another domain shows "(null)".
  out += desc && desc->isString()
             ? *desc->asString()
             : (domain_ == NSPOSIXErrorDomain ? localizedDescription() : "(null)");
  out += '"';
  if (!userInfo_.empty()) {
    out += " UserInfo={";
    bool first = true;
    for (const auto& [key, value] : userInfo_) {
      if (!first) out += ", ";
      first = false;
      out += key + "=";
      out += value.isObject() ? "{" + value.description() + "}" : value.description();
    }
    out += '}';
  }
  return out;
}

bool Error::isEqual(const Object& other) const {
  auto o = dynamic_cast<const Error*>(&other);
  return o && o->domain_ == domain_ && o->code_ == code_ && o->userInfo_ == userInfo_;
}

void Error::encodeWithCoder(Coder& coder) const {
  coder.encodeObject(Value(domain_), "NSDomain");
  coder.encodeInt64(code_, "NSCode");
  // An empty dictionary is left out of the archive; decoding then finds no entry and keeps its
  // empty default.
  if (!userInfo_.empty()) coder.encodeObject(Value(userInfo_), "NSUserInfo");
}

std::shared_ptr<Error> Error::initWithCoder(Decoder& decoder) {
  std::optional<std::string> domain = decoder.decodeString("NSDomain");
  if (!domain) {
    decoder.failWithError(Error(NSCocoaErrorDomain, NSCoderValueNotFoundError,
                                {{NSDebugDescriptionErrorKey, "NSError without a domain"}}));
    return nullptr;
  }
  std::int64_t code = decoder.decodeInt64ForKey("NSCode");
  AllowedClasses allowed = AllowedClasses::propertyListClasses();
  // Beyond property-list values, user info may hold null and further errors, as an underlying
  // error does.
  allowed.add(NSNullClass).add<Error>();
  Value::Dictionary userInfo;
  if (std::optional<Value> info = decoder.decodeObjectOfClasses(allowed, "NSUserInfo")) {
    if (!info->isDictionary()) {
      decoder.failWithError(
          Error(NSCocoaErrorDomain, NSCoderReadCorruptError,
                {{NSDebugDescriptionErrorKey, "NSError user info is not a dictionary"}}));
      return nullptr;
    }
    userInfo = *info->asDictionary();
  }
  // Catches a failure the decoder recorded while reading the code or user info, which the decoded
  // values alone need not show.
  if (decoder.failed()) return nullptr;
  return std::make_shared<Error>(std::move(*domain), code, std::move(userInfo));
}

}  // namespace platform::foundation
