#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace platform::foundation {

// The keyed archiver. An archive is a binary property list:
//   { "$archiver": "OrvaneKeyedArchive", "$version": 1, "$top": { <key>: <item>, ... } }
// An item is a string, number, data or date as itself; an array as an array of items; a
// dictionary as { "$class": "NSDictionary", "NS.entries": { <key>: <item> } }; the null object as
// { "$class": "NSNull" }; an object of the system as { "$class": <class name>, <key>: <item> ... }.
// Keys that begin with "$" are stored with one more "$" in front. A nil object is not stored.
// Open file descriptors do not fit in bytes: an object puts them in the attachments, in order,
// and encodes their index; the transport carries them beside the bytes.
class Coder {
 public:
  Coder() = default;
  Coder(const Coder&) = delete;
  Coder& operator=(const Coder&) = delete;

  void encodeObject(const Value& value, std::string_view key);
  void encodeObject(const std::optional<Value>& value, std::string_view key);  // nullopt: nil
  void encodeObject(const ObjectPtr& object, std::string_view key);            // nullptr: nil
  template <class T>
  requires(std::derived_from<T, Object> &&
           !std::same_as<T, Object>) void encodeObject(const std::shared_ptr<T>& object,
                                                       std::string_view key) {
    encodeObject(ObjectPtr(object), key);
  }
  void encodeBool(bool value, std::string_view key);
  void encodeInt64(std::int64_t value, std::string_view key);
  void encodeInteger(std::int64_t value, std::string_view key) { encodeInt64(value, key); }
  void encodeInt32(std::int32_t value, std::string_view key) { encodeInt64(value, key); }
  void encodeDouble(double value, std::string_view key);

  // Takes a descriptor to send with the archive; answers its index for the object to encode.
  std::size_t addAttachment(FileDescriptor fd);

  // The archive's bytes (binary property list); nullopt with error when a value cannot be
  // written (for example a date outside the property-list range).
  std::optional<Data> encodedData(Error* error = nullptr) const;
  std::vector<FileDescriptor> takeAttachments();

 private:
  Value encodeItem(const Value& value);
  void store(std::string_view key, Value item);
  Value top_ = Value::Dictionary{};  // always a dictionary
  std::vector<Value::Dictionary*> stack_;
  std::vector<FileDescriptor> attachments_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

// The keyed unarchiver, always with secure coding: every object is decoded against the classes
// the caller allows. Any failure (bytes that are not an archive, a class outside the allowed set
// or not known here, a value of the wrong type, too deep a nesting, a bad attachment index) is
// recorded as error() and the decode call answers nil / zero; the archive helpers below then
// answer nil. Nothing throws.
class Decoder {
 public:
  // nullopt (with error) when data is not an archive of this archiver.
  static std::optional<Decoder> forReadingFromData(const Data& data, Error* error = nullptr,
                                                   std::vector<FileDescriptor> attachments = {});

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  bool containsValueForKey(std::string_view key) const;

  // The object under key when its class (and the class of every element of an array or
  // dictionary in it) is allowed; nullopt for nil, absence and failure.
  std::optional<Value> decodeObjectOfClasses(const AllowedClasses& allowed, std::string_view key);
  // A registered class T only (and its subclasses when includeSubclasses).
  template <class T>
  std::shared_ptr<T> decodeObjectOfClass(std::string_view key, bool includeSubclasses = false) {
    AllowedClasses allowed;
    allowed.add<T>(includeSubclasses);
    std::optional<Value> v = decodeObjectOfClasses(allowed, key);
    return v ? v->asObject<T>() : nullptr;
  }
  // Single property-list classes: nullopt when absent; a value of another class is a failure.
  std::optional<std::string> decodeString(std::string_view key);
  std::optional<Data> decodeData(std::string_view key);
  std::optional<Date> decodeDate(std::string_view key);

  // Scalars: 0 / false when absent; a value of another type is a failure.
  bool decodeBoolForKey(std::string_view key);
  std::int64_t decodeInt64ForKey(std::string_view key);
  std::int64_t decodeIntegerForKey(std::string_view key) { return decodeInt64ForKey(key); }
  std::int32_t decodeInt32ForKey(std::string_view key);
  double decodeDoubleForKey(std::string_view key);

  // The descriptor at index, once; an index out of range or taken before is a failure.
  FileDescriptor takeAttachment(std::size_t index);

  void failWithError(Error error);
  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  Decoder() = default;
  const Value* lookup(std::string_view key) const;
  std::optional<Value> decodeItem(const Value& item, const AllowedClasses& allowed);

  Value root_;
  std::vector<const Value::Dictionary*> stack_;
  std::vector<std::optional<FileDescriptor>> attachments_;
  std::optional<Error> error_;
  std::size_t depth_ = 0;
};

// The root object of an archive is stored under this key.
inline constexpr const char* NSKeyedArchiveRootObjectKey = "root";

// Archives root under "root". Descriptors that objects attached go to *attachments (closed
// when attachments is null).
std::optional<Data> archivedDataWithRootObject(const std::optional<Value>& root,
                                               Error* error = nullptr,
                                               std::vector<FileDescriptor>* attachments = nullptr);

// The object under "root" when everything decodes within allowed; nil on any failure.
std::optional<Value> unarchivedObjectOfClasses(const AllowedClasses& allowed, const Data& data,
                                               Error* error = nullptr,
                                               std::vector<FileDescriptor> attachments = {});

template <class T>
std::shared_ptr<T> unarchivedObjectOfClass(const Data& data, Error* error = nullptr,
                                           std::vector<FileDescriptor> attachments = {},
                                           bool includeSubclasses = false) {
  AllowedClasses allowed;
  allowed.add<T>(includeSubclasses);
  std::optional<Value> v = unarchivedObjectOfClasses(allowed, data, error, std::move(attachments));
  return v ? v->asObject<T>() : nullptr;
}

}  // namespace platform::foundation
