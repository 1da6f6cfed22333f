#include "foundation/OrvaneKit/Coding.h"

namespace OrvaneKit {

std::string encodeJSON(const JSON& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw EncodingError(e.what());
  }
  // The platform encoder escapes forward slashes; a slash only ever occurs inside strings.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

JSON parseJSON(std::string_view text) {
  try {
    return JSON::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        std::string("The given data was not valid JSON. ") + e.what());
  }
}

namespace coding {

namespace {

DecodingError mismatch(const JSON& value, const char* what) {
  return DecodingError(
      DecodingError::Kind::typeMismatch,
      std::string("Expected to decode ") + what + " but found " + value.type_name() + " instead.");
}

}  // namespace

const JSON& required(const JSON& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end())
    throw DecodingError(DecodingError::Kind::keyNotFound,
                        std::string("No value associated with key \"") + key + "\".");
  if (it->is_null())
    throw DecodingError(
        DecodingError::Kind::valueNotFound,
        std::string("Expected a value for key \"") + key + "\" but found null instead.");
  return *it;
}

const JSON& object(const JSON& value, const char* what) {
  if (!value.is_object()) throw mismatch(value, what);
  return value;
}

std::string string(const JSON& value, const char* what) {
  if (!value.is_string()) throw mismatch(value, what);
  return value.get<std::string>();
}

bool boolean(const JSON& value, const char* what) {
  if (!value.is_boolean()) throw mismatch(value, what);
  return value.get<bool>();
}

double number(const JSON& value, const char* what) {
  if (!value.is_number()) throw mismatch(value, what);
  return value.get<double>();
}

}  // namespace coding
}  // namespace OrvaneKit
