/*
 * Turns values and object graphs into a keyed binary property list and back. While an object's
 * encodeWithCoder runs, the address of its dictionary is the last entry of stack_, so keyed calls
 * land in the innermost open object, or in top_ when none is open. Decoding mirrors this: stack_
 * starts with the "$top" dictionary and lookups read its last entry. Failures surface late: the
 * coder notes excess depth for encodedData() to report, and the decoder keeps its first error for
 * callers to check through failed().
 */
#include "platform/foundation/KeyedArchiver.h"

#include "platform/foundation/BinaryPropertyList.h"

namespace platform::foundation {

namespace {

constexpr const char* kArchiverKey = "$archiver";
constexpr const char* kArchiverName = "OrvaneKeyedArchive";
constexpr const char* kVersionKey = "$version";
constexpr std::int64_t kVersion = 1;
constexpr const char* kTopKey = "$top";
constexpr const char* kClassKey = "$class";
constexpr const char* kEntriesKey = "NS.entries";
// Deeper nesting than this is refused on both sides, so that neither a cyclic object graph nor a
// hostile archive can exhaust the stack.
constexpr std::size_t kMaxDepth = 256;
// The nesting the property-list writer takes (PropertyList.cpp).
constexpr std::size_t kMaxPropertyListDepth = 512;

// Field keys share the object's dictionary with "$class": keys that begin with "$" get one more.
std::string escapeKey(std::string_view key) {
  // "$class" becomes "$$class" and "$$a" becomes "$$$a", so distinct keys stay distinct and no
  // field can overwrite the class name.
  if (!key.empty() && key.front() == '$') return "$" + std::string(key);
  return std::string(key);
}

Error corrupt(std::string why) {
  return Error(NSCocoaErrorDomain, NSCoderReadCorruptError,
               {{NSDebugDescriptionErrorKey, std::move(why)}});
}

const char* plainClassName(const Value& item) {
  switch (item.type()) {
    case Value::Type::String:
      return NSStringClass;
    case Value::Type::Boolean:
    case Value::Type::Integer:
    case Value::Type::Real:
      return NSNumberClass;
    case Value::Type::Data:
      return NSDataClass;
    case Value::Type::Date:
      return NSDateClass;
    case Value::Type::Array:
      return NSArrayClass;
    default:
      return nullptr;
  }
}

}  // namespace

// Coder

void Coder::store(std::string_view key, Value item) {
  Value::Dictionary& target = stack_.empty() ? *top_.asDictionary() : *stack_.back();
  target.set(escapeKey(key), std::move(item));
}

Value Coder::encodeItem(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      // Null gets a dictionary of its own, so that a stored null stays distinct from a key that
      // was not stored.
      return Value::Dictionary{{kClassKey, NSNullClass}};
    case Value::Type::Array: {
      Value::Array out;
      for (const Value& element : *value.asArray()) out.push_back(encodeItem(element));
      return out;
    }
    // The entries sit one level below "$class", so a caller's own key such as "$class" cannot
    // collide with it and needs no escaping.
    case Value::Type::Dictionary: {
      Value::Dictionary entries;
      for (const auto& [key, element] : *value.asDictionary())
        entries.set(key, encodeItem(element));
      return Value::Dictionary{{kClassKey, NSDictionaryClass}, {kEntriesKey, std::move(entries)}};
    }
    case Value::Type::Object: {
      const ObjectPtr& object = *value.asObjectPtr();
      Value::Dictionary frame{{kClassKey, object->className()}};
      // depth_ counts objects open inside one another: the 256th is still encoded, the 257th
      // leaves just its class name. Returning that stub ends the recursion of a cycle, and
      // tooDeep_ stays set so that the stub never reaches an archive.
      if (++depth_ > kMaxDepth) {
        // Too deep or cyclic: the archive is refused in encodedData().
        --depth_;
        tooDeep_ = true;
        return frame;
      }
      // frame is a local, so its address may stay on stack_ only while encodeWithCoder runs.
      // Nested objects push and pop their own frames, leaving this one on top again for the next
      // field.
      stack_.push_back(&frame);
      object->encodeWithCoder(*this);
      stack_.pop_back();
      --depth_;
      return frame;
    }
    default:
      return value;
  }
}

void Coder::encodeObject(const Value& value, std::string_view key) {
  // encodeItem finishes before store picks its target, and by then the frames it pushed are
  // popped, so the item lands in the object that made this call.
  store(key, encodeItem(value));
}

void Coder::encodeObject(const std::optional<Value>& value, std::string_view key) {
  if (value) encodeObject(*value, key);
}

void Coder::encodeObject(const ObjectPtr& object, std::string_view key) {
  if (object) encodeObject(Value(object), key);
}

void Coder::encodeBool(bool value, std::string_view key) { store(key, value); }
void Coder::encodeInt64(std::int64_t value, std::string_view key) { store(key, value); }
void Coder::encodeDouble(double value, std::string_view key) { store(key, value); }

std::size_t Coder::addAttachment(FileDescriptor fd) {
  attachments_.push_back(std::move(fd));
  return attachments_.size() - 1;
}

std::optional<Data> Coder::encodedData(Error* error) const {
  if (tooDeep_) {
    setError(error,
             Error(NSCocoaErrorDomain, NSCoderInvalidValueError,
                   {{NSDebugDescriptionErrorKey, "object graph nested too deeply (or cyclic)"}}));
    return std::nullopt;
  }
  // Written straight from top_ (a call's arguments are written once per call: no copy of them
  // first); values the direct writer does not take go the general way.
  static const Value& archiverName = *new Value(kArchiverName);
  static const Value& version = *new Value(kVersion);
  // nullopt here is not yet a failure and carries no error: the whole archive is then built as a
  // Value, and toBinaryPlist decides and gets the caller's error.
  if (std::optional<Data> bytes = detail::writeBinaryDictionaryOf(
          {{kArchiverKey, &archiverName}, {kVersionKey, &version}, {kTopKey, &top_}},
          kMaxPropertyListDepth))
    return bytes;
  Value archive = Value::Dictionary{
      {kArchiverKey, kArchiverName},
      {kVersionKey, kVersion},
      {kTopKey, top_},
  };
  return archive.toBinaryPlist(error);
}

std::vector<FileDescriptor> Coder::takeAttachments() { return std::move(attachments_); }

// Decoder

Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::optional<Decoder> Decoder::forReadingFromData(const Data& data, Error* error,
                                                   std::vector<FileDescriptor> attachments) {
  Error readError(NSCocoaErrorDomain, 0);
  std::optional<Value> plist = Value::fromPlist(data, &readError);
  if (!plist) {
    setError(error, corrupt("not a keyed archive: " + readError.localizedDescription()));
    return std::nullopt;
  }
  const Value& archiver = (*plist)[kArchiverKey];
  const Value& version = (*plist)[kVersionKey];
  const Value& top = (*plist)[kTopKey];
  if (archiver.stringValue() != kArchiverName || version.asInt64() != kVersion ||
      !top.isDictionary()) {
    setError(error, corrupt("not a keyed archive of this format"));
    return std::nullopt;
  }
  Decoder decoder;
  decoder.root_ = std::move(*plist);
  // Taken after root_ has received the tree, so that the pointer refers into the tree the decoder
  // keeps, not into the local plist.
  decoder.stack_.push_back(decoder.root_.objectForKey(kTopKey)->asDictionary());
  for (auto& fd : attachments) decoder.attachments_.emplace_back(std::move(fd));
  return decoder;
}

const Value* Decoder::lookup(std::string_view key) const {
  // Escaped as store() does it: asking for "$class" looks up "$$class", so a decoding object
  // cannot reach the class marker by its key. Other keys are searched for without building a
  // string.
  if (!key.empty() && key.front() == '$') return stack_.back()->find(escapeKey(key));
  return stack_.back()->find(key);
}

bool Decoder::containsValueForKey(std::string_view key) const { return lookup(key) != nullptr; }

void Decoder::failWithError(Error error) {
  // The first error stands, since it lies nearest the cause; the broader messages added while the
  // recursion unwinds are dropped.
  if (!error_) error_ = std::move(error);
}

std::optional<Value> Decoder::decodeItem(const Value& item, const AllowedClasses& allowed) {
  if (failed()) return std::nullopt;
  // Each nested item counts, arrays and plain values included: the first is entered at depth 0,
  // 256 levels pass and the 257th is refused.
  if (depth_ >= kMaxDepth) {
    failWithError(corrupt("archive nested too deeply"));
    return std::nullopt;
  }
  struct DepthGuard {
    std::size_t& d;
    explicit DepthGuard(std::size_t& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth_);

  auto refuse = [&](std::string_view className) {
    failWithError(corrupt("value of class '" + std::string(className) + "' is not allowed here"));
    return std::nullopt;
  };

  if (const char* plain = plainClassName(item)) {
    // An array must itself be allowed, and its elements are held to the same set: with NSString
    // alone allowed, an array of strings is refused.
    if (!allowed.permits(plain)) return refuse(plain);
    if (!item.isArray()) return item;
    Value::Array out;
    for (const Value& element : *item.asArray()) {
      std::optional<Value> decoded = decodeItem(element, allowed);
      if (!decoded) {
        failWithError(corrupt("array element cannot be decoded"));
        return std::nullopt;
      }
      out.push_back(std::move(*decoded));
    }
    return out;
  }

  const Value::Dictionary* dict = item.asDictionary();
  const std::string* className = dict ? item[kClassKey].asString() : nullptr;
  if (!className) {
    failWithError(corrupt("archived item without a class"));
    return std::nullopt;
  }
  // Checked before the registry is asked, so no decode function of a class outside the allowed set
  // runs.
  if (!allowed.permits(*className)) return refuse(*className);

  // Null comes back as an engaged optional holding a null Value; nullopt from this method goes
  // with a recorded error.
  if (*className == NSNullClass) return Value();
  if (*className == NSDictionaryClass) {
    const Value::Dictionary* entries = item[kEntriesKey].asDictionary();
    if (!entries) {
      failWithError(corrupt("dictionary without entries"));
      return std::nullopt;
    }
    Value::Dictionary out;
    for (const auto& [key, element] : *entries) {
      std::optional<Value> decoded = decodeItem(element, allowed);
      if (!decoded) {
        failWithError(corrupt("dictionary value cannot be decoded"));
        return std::nullopt;
      }
      out.set(key, std::move(*decoded));
    }
    return out;
  }

  const ClassInfo* info = ClassRegistry::find(*className);
  if (!info || !info->decode) {
    failWithError(corrupt("class '" + *className + "' is not known"));
    return std::nullopt;
  }
  // The decode function reads its fields through this same decoder, so the object's dictionary
  // must be on top during the call, and off again before the enclosing object reads its next
  // field.
  stack_.push_back(dict);
  ObjectPtr object = info->decode(*this);
  stack_.pop_back();
  if (!object) {
    failWithError(corrupt("object of class '" + *className + "' cannot be decoded"));
    return std::nullopt;
  }
  // An object may come back although one of its fields failed, for scalars answer 0 or false on
  // failure; such an object is dropped.
  if (failed()) return std::nullopt;
  return Value(std::move(object));
}

std::optional<Value> Decoder::decodeObjectOfClasses(const AllowedClasses& allowed,
                                                    std::string_view key) {
  if (failed()) return std::nullopt;
  const Value* item = lookup(key);
  // Absence is no error. A caller that needs to tell nil from failure asks failed().
  if (!item) return std::nullopt;
  return decodeItem(*item, allowed);
}

std::optional<std::string> Decoder::decodeString(std::string_view key) {
  std::optional<Value> v = decodeObjectOfClasses({NSStringClass}, key);
  return v ? std::optional<std::string>(*v->asString()) : std::nullopt;
}

std::optional<Data> Decoder::decodeData(std::string_view key) {
  std::optional<Value> v = decodeObjectOfClasses({NSDataClass}, key);
  return v ? std::optional<Data>(*v->asData()) : std::nullopt;
}

std::optional<Date> Decoder::decodeDate(std::string_view key) {
  std::optional<Value> v = decodeObjectOfClasses({NSDateClass}, key);
  return v ? v->asDate() : std::nullopt;
}

bool Decoder::decodeBoolForKey(std::string_view key) {
  const Value* item = lookup(key);
  if (!item || failed()) return false;
  if (item->isBoolean() || item->isInteger()) return item->boolValue();
  failWithError(corrupt("value for key '" + std::string(key) + "' is not a boolean"));
  return false;
}

std::int64_t Decoder::decodeInt64ForKey(std::string_view key) {
  const Value* item = lookup(key);
  if (!item || failed()) return 0;
  // Reinterpreted modulo 2^64: 18446744073709551615 comes back as -1.
  if (item->isUnsignedInteger()) return static_cast<std::int64_t>(*item->asUInt64());
  if (item->isNumber()) return item->integerValue();
  failWithError(corrupt("value for key '" + std::string(key) + "' is not an integer"));
  return 0;
}

std::int32_t Decoder::decodeInt32ForKey(std::string_view key) {
  std::int64_t v = decodeInt64ForKey(key);
  // Refused, not cut down: 2147483648 fails. When decodeInt64ForKey has failed, v is 0 and passes,
  // and its error stands.
  if (v < INT32_MIN || v > INT32_MAX) {
    failWithError(corrupt("value for key '" + std::string(key) + "' is out of 32-bit range"));
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

double Decoder::decodeDoubleForKey(std::string_view key) {
  const Value* item = lookup(key);
  if (!item || failed()) return 0;
  if (item->isNumber()) return item->doubleValue();
  failWithError(corrupt("value for key '" + std::string(key) + "' is not a number"));
  return 0;
}

FileDescriptor Decoder::takeAttachment(std::size_t index) {
  if (index >= attachments_.size() || !attachments_[index]) {
    failWithError(corrupt("attachment " + std::to_string(index) + " is missing"));
    return FileDescriptor();
  }
  FileDescriptor fd = std::move(*attachments_[index]);
  // Moving from the descriptor leaves the optional engaged; the reset empties the slot, so a
  // second take of this index fails.
  attachments_[index].reset();
  return fd;
}

// Helpers

std::optional<Data> archivedDataWithRootObject(const std::optional<Value>& root, Error* error,
                                               std::vector<FileDescriptor>* attachments) {
  Coder coder;
  // A nullopt root stores nothing, so the archive has an empty "$top" and unarchiving it gives
  // nullopt without an error.
  coder.encodeObject(root, NSKeyedArchiveRootObjectKey);
  std::optional<Data> data = coder.encodedData(error);
  if (data && attachments) *attachments = coder.takeAttachments();
  return data;
}

std::optional<Value> unarchivedObjectOfClasses(const AllowedClasses& allowed, const Data& data,
                                               Error* error,
                                               std::vector<FileDescriptor> attachments) {
  std::optional<Decoder> decoder = Decoder::forReadingFromData(data, error, std::move(attachments));
  if (!decoder) return std::nullopt;
  std::optional<Value> root = decoder->decodeObjectOfClasses(allowed, NSKeyedArchiveRootObjectKey);
  if (decoder->failed()) {
    setError(error, *decoder->error());
    return std::nullopt;
  }
  return root;
}

}  // namespace platform::foundation
