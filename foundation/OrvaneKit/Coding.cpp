/*
 * Converts Value trees to JSON text and back, and supplies the checks with which records read
 * their fields. Writing goes through toLibrary, the library's dump and a pass that escapes
 * slashes; parsing goes through the library and then fromLibrary. Library exceptions are caught
 * here and become EncodingError or DecodingError, so callers need not know the library. The coding
 * helpers test a value's type before they unwrap it and report failures as a DecodingError whose
 * kind tells the cases apart.
 */
#include "foundation/OrvaneKit/Coding.h"

// nlohmann::json is this file's own: the library's headers speak Value.
#include <nlohmann/json.hpp>

namespace OrvaneKit {

namespace {

using JSON = nlohmann::json;

// A Value as the JSON library holds it. Throws EncodingError for what JSON has no form for.
JSON toLibrary(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Boolean:
      return *value.asBool();
    case Value::Type::Integer:
      // Tested before the signed form, because a number above INT64_MAX has no int64 value.
      if (value.isUnsignedInteger()) return *value.asUInt64();
      return *value.asInt64();
    case Value::Type::Real:
      return *value.asDouble();
    case Value::Type::String:
      return *value.asString();
    case Value::Type::Array: {
      // Starts as an explicit array, since a default JSON object is null and an empty list would
      // be written as null instead of []. The dictionary case does the same for {}.
      JSON array = JSON::array();
      for (const auto& item : *value.asArray()) array.push_back(toLibrary(item));
      return array;
    }
    case Value::Type::Dictionary: {
      JSON object = JSON::object();
      // The library's object type keeps its keys sorted, so the order of the text does not depend
      // on the dictionary's own order.
      for (const auto& [key, item] : *value.asDictionary()) object[key] = toLibrary(item);
      return object;
    }
    default:
      // This is not a library exception, so it passes through the handler in encodeJSON with its
      // text unchanged.
      throw EncodingError(std::string("JSON has no form for a value of type ") +
                          coding::typeName(value) + ".");
  }
}

Value fromLibrary(const JSON& json) {
  switch (json.type()) {
    case JSON::value_t::boolean:
      return Value(json.get<bool>());
    case JSON::value_t::number_integer:
      return Value(json.get<std::int64_t>());
    // The parser gives non-negative integers this type and negative ones number_integer, so 5
    // arrives here and -5 above.
    case JSON::value_t::number_unsigned:
      return Value(json.get<std::uint64_t>());
    case JSON::value_t::number_float:
      return Value(json.get<double>());
    case JSON::value_t::string:
      return Value(json.get<std::string>());
    case JSON::value_t::array: {
      Value::Array array;
      array.reserve(json.size());
      for (const auto& item : json) array.push_back(fromLibrary(item));
      return Value(std::move(array));
    }
    case JSON::value_t::object: {
      Value::Dictionary dictionary;
      for (const auto& [key, item] : json.items()) dictionary.set(key, fromLibrary(item));
      return Value(std::move(dictionary));
    }
    // A JSON null ends here.
    default:
      return Value(nullptr);
  }
}

// The library's compact text (no slash escaping), for error texts.
std::string dump(const Value& value) {
  try {
    return toLibrary(value).dump();
  } catch (const std::exception&) {
    // The text goes into another error, so a value that cannot be encoded falls back to its
    // description and does not replace that error with its own.
    return value.description();
  }
}

}  // namespace

std::string encodeJSON(const Value& value) {
  std::string text;
  try {
    // The library throws during dump when a string is not valid UTF-8, so the conversion and the
    // dump both belong inside the try.
    text = toLibrary(value).dump();
  } catch (const nlohmann::json::exception& e) {
    throw EncodingError(e.what());
  }
  // The platform encoder escapes forward slashes; a slash only ever occurs inside strings.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Keys and values are treated alike: {"a/b":1} becomes {"a\/b":1}. Parsers read the escaped
    // slash as a plain one.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

Value parseJSON(std::string_view text) {
  try {
    // The whole text must be one JSON value; anything but white space after it is an error.
    return fromLibrary(JSON::parse(text));
  } catch (const nlohmann::json::exception& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        std::string("The given data was not valid JSON. ") + e.what());
  }
}

namespace coding {

const char* typeName(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Boolean:
      return "boolean";
    case Value::Type::Integer:
    // Integers and reals share a name because JSON has only one number type.
    case Value::Type::Real:
      return "number";
    case Value::Type::String:
      return "string";
    case Value::Type::Array:
      return "array";
    case Value::Type::Dictionary:
      return "object";
    case Value::Type::Data:
      return "data";
    case Value::Type::Date:
      return "date";
    default:
      return "an object of the system";
  }
}

void throwMismatch(const Value& value, const char* what) {
  throw DecodingError(
      DecodingError::Kind::typeMismatch,
      std::string("Expected to decode ") + what + " but found " + typeName(value) + " instead.");
}

void throwOverflow(const Value& value, const char* what) {
  // An 8-bit field decoded from 300 through decodeValue reports "Number 300 does not fit in an
  // integer."
  throw DecodingError(DecodingError::Kind::dataCorrupted,
                      "Number " + dump(value) + " does not fit in " + what + ".");
}

const Value& required(const Value& object, const char* key) {
  const Value* found = object.objectForKey(key);
  // The missing key is tested before the null, both to avoid using a null pointer and to give each
  // case its own error kind.
  if (found == nullptr)
    throw DecodingError(DecodingError::Kind::keyNotFound,
                        std::string("No value associated with key \"") + key + "\".");
  if (found->isNull())
    throw DecodingError(
        DecodingError::Kind::valueNotFound,
        std::string("Expected a value for key \"") + key + "\" but found null instead.");
  return *found;
}

const Value* optional(const Value& object, const char* key) {
  const Value* found = object.objectForKey(key);
  return found != nullptr && !found->isNull() ? found : nullptr;
}

const Value& object(const Value& value, const char* what) {
  // throwMismatch does not return, so the code after such a check may rely on the type. The result
  // is the argument itself and must not outlive it.
  if (!value.isDictionary()) throwMismatch(value, what);
  return value;
}

const Value::Array& array(const Value& value, const char* what) {
  if (!value.isArray()) throwMismatch(value, what);
  return *value.asArray();
}

std::string string(const Value& value, const char* what) {
  if (!value.isString()) throwMismatch(value, what);
  return *value.asString();
}

bool boolean(const Value& value, const char* what) {
  // Numbers do not count as booleans, so 0 and 1 are rejected.
  if (!value.isBoolean()) throwMismatch(value, what);
  return *value.asBool();
}

double number(const Value& value, const char* what) {
  // Integers are accepted because a whole real may be written without a fraction, such as 3 for
  // 3.0. Beyond 2^53 a double cannot hold every integer: 9007199254740993 has no exact form.
  if (!value.isInteger() && !value.isReal()) throwMismatch(value, what);
  return *value.asDouble();
}

}  // namespace coding
}  // namespace OrvaneKit
