#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Date.h"

namespace platform::foundation {

class Error;
class Object;
using ObjectPtr = std::shared_ptr<Object>;

namespace detail {
// A deep-copying owner, so that Value can hold its own containers. A moved-from Box reads as an
// empty container, so a moved-from Value stays usable.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;
  T& operator*() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  const T& operator*() const {
    if (!p_) {
      static const T empty;
      return empty;
    }
    return *p_;
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

 private:
  std::unique_ptr<T> p_;
};
}  // namespace detail

// A Foundation object tree: the property-list values (booleans, integers, reals, strings, data,
// dates, arrays, dictionaries with string keys in insertion order), the null object (NSNull) and
// objects of the system's own classes (see Object.h).
//
// Equality: values of the same type compare by content. Integers compare by numeric value
// whether stored signed or unsigned; an integer never equals a real or a boolean (1, 1.0 and
// true are three different values). Dictionaries compare as sets of entries, ignoring order.
// Objects compare with Object::isEqual.
//
// Reading never throws: the as...() accessors answer nullopt / nullptr on another type, the
// ...Value() conversions answer a default.
class Value {
 public:
  enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary, Object };

  using Array = std::vector<Value>;
  class Dictionary;

  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b);
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      storage_ = static_cast<std::int64_t>(v);
    } else if (static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(INT64_MAX)) {
      storage_ = static_cast<std::int64_t>(v);
    } else {
      storage_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(foundation::Data d);
  Value(foundation::Date d);
  Value(Array a);
  Value(Dictionary d);
  Value(ObjectPtr o);
  template <class T>
  requires(std::derived_from<T, Object> && !std::same_as<T, Object>) Value(std::shared_ptr<T> o)
      : Value(ObjectPtr(std::move(o))) {}

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Type type() const;
  bool isNull() const { return type() == Type::Null; }
  bool isBoolean() const { return type() == Type::Boolean; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isBoolean() || isInteger() || isReal(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isObject() const { return type() == Type::Object; }
  // An integer held unsigned because it is above INT64_MAX.
  bool isUnsignedInteger() const;

  // Strict accessors: the value only when it is of that type.
  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInt64() const;    // integers within int64 range
  std::optional<std::uint64_t> asUInt64() const;  // non-negative integers
  std::optional<double> asDouble() const;         // reals and integers
  const std::string* asString() const;
  const foundation::Data* asData() const;
  std::optional<foundation::Date> asDate() const;
  const Array* asArray() const;
  Array* asArray();
  const Dictionary* asDictionary() const;
  Dictionary* asDictionary();
  const ObjectPtr* asObjectPtr() const;
  template <class T>
  std::shared_ptr<T> asObject() const {
    const ObjectPtr* p = asObjectPtr();
    return p ? std::dynamic_pointer_cast<T>(*p) : nullptr;
  }

  // NSNumber-style conversions. Numbers convert among themselves (reals truncate toward zero,
  // saturating); strings read as NSString does (boolValue: after blanks, an optional sign and
  // zeros, one of Y y T t or a digit 1-9; integerValue/doubleValue: the leading number); any
  // other value gives the default.
  bool boolValue() const;
  std::int64_t integerValue() const;
  std::uint64_t unsignedIntegerValue() const;
  double doubleValue() const;
  std::string stringValue(std::string_view fallback = {}) const;

  // Collection helpers. On a value that is not a dictionary / array these find nothing.
  const Value* objectForKey(std::string_view key) const;
  const Value& operator[](std::string_view key) const;  // the null value when absent
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  const Value& operator[](std::size_t) const = delete;  // use objectAtIndex
  const Value* objectAtIndex(std::size_t index) const;
  std::size_t count() const;  // elements of an array, entries of a dictionary, else 0

  // The Foundation description text: the string itself for strings, numbers plainly (booleans
  // 1 and 0, reals in their shortest form), {length = n, bytes = 0x...} for data,
  // "2001-01-01 00:00:00 +0000" for dates, "<null>" for null, and the old-style
  // description of arrays and dictionaries, indented by four blanks per level.
  std::string description() const;
  std::string descriptionWithIndent(unsigned level) const;

  bool operator==(const Value& other) const;

  // Property lists (through libplist): fromPlist reads either form; the rules are those of
  // PropertyListSerialization (PropertyList.h).
  static std::optional<Value> fromPlist(const foundation::Data& data, Error* error = nullptr);
  std::optional<foundation::Data> toXMLPlist(Error* error = nullptr) const;
  std::optional<foundation::Data> toBinaryPlist(Error* error = nullptr) const;

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, foundation::Data, foundation::Date, detail::Box<Array>,
                               detail::Box<Dictionary>, ObjectPtr>;
  Storage storage_;
};

// A dictionary with string keys that keeps the order in which keys were first inserted.
class Value::Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value of an existing key in place, else appends.
  void set(std::string key, Value value);
  bool remove(std::string_view key);
  // The value of key, inserted as null when absent.
  Value& operator[](std::string_view key);
  std::vector<std::string> keys() const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool operator==(const Dictionary& other) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Small dictionaries (most of them: messages, archives, settings) are searched in order; the
  // index of keys is made once a dictionary grows past kIndexedFrom entries, and is then kept
  // complete. Empty while the dictionary is small.
  static constexpr std::size_t kIndexedFrom = 12;
  std::size_t position(std::string_view key) const;  // entries_.size() when absent
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

}  // namespace platform::foundation
