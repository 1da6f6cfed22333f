/*
 * Converts between Value trees and JSON text. Writing recurses through a Writer that appends to a
 * single string; reading lets nlohmann parse the whole text first and then copies its tree into
 * Values, with object keys in the order the parser kept. The functions on Data are thin layers
 * over those on strings, and the validity check is a trial write. Failure is an empty result, with
 * the reason in the optional Error.
 */
#include "platform/foundation/JSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/foundation/UTF8.h"

namespace platform::foundation::JSONSerialization {

namespace {

// Bounds the recursion of Writer::write and of fromJSON. The top value is level 0 and the test is
// a strict greater-than, so a value 512 levels down passes and one at 513 is refused.
constexpr std::size_t kMaxDepth = 512;

Error writeError(std::string why) {
  return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
               {{NSDebugDescriptionErrorKey, std::move(why)}});
}

Error readError(std::string why) {
  return Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
               {{NSDebugDescriptionErrorKey, std::move(why)}});
}

// Good for one document: text gathers in out_ and take() moves it away. After a failure out_ holds
// a partial text, which stringWithJSONObject drops.
class Writer {
 public:
  explicit Writer(unsigned options) : options_(options) {}

  // level serves both as the nesting depth to be limited and as the indentation of the closing
  // bracket.
  bool write(const Value& v, unsigned level) {
    if (level > kMaxDepth) return fail("JSON nesting too deep");
    switch (v.type()) {
      case Value::Type::Null:
        out_ += "null";
        return true;
      case Value::Type::Boolean:
        out_ += *v.asBool() ? "true" : "false";
        return true;
      case Value::Type::Integer:
        // Values held as unsigned take their own path, so 18446744073709551615, which does not fit
        // int64_t, keeps its digits.
        out_ +=
            v.isUnsignedInteger() ? std::to_string(*v.asUInt64()) : std::to_string(*v.asInt64());
        return true;
      case Value::Type::Real: {
        double d = *v.asDouble();
        // JSON has no notation for NaN or infinity, so the whole write fails.
        if (!std::isfinite(d)) return fail("Invalid number value (NaN or infinity) in JSON write");
        char buf[64];
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double, whatever the locale: 0.1 gives "0.1". A whole number loses its fraction, so 2.0
        // gives "2" and is read back as an integer.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, r.ptr);
        return true;
      }
      case Value::Type::String:
        return writeString(*v.asString());
      case Value::Type::Array: {
        const Value::Array& a = *v.asArray();
        // Handled apart so that pretty printing does not put a line break between the brackets.
        if (a.empty()) {
          out_ += "[]";
          return true;
        }
        out_ += '[';
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (i) out_ += ',';
          // Does nothing unless PrettyPrinted is set. With it, elements of a top-level array are
          // indented by two spaces and the closing bracket by none.
          newline(level + 1);
          if (!write(a[i], level + 1)) return false;
        }
        newline(level);
        out_ += ']';
        return true;
      }
      case Value::Type::Dictionary: {
        const Value::Dictionary& d = *v.asDictionary();
        if (d.empty()) {
          out_ += "{}";
          return true;
        }
        // Sorting moves pointers, not entries, so the dictionary keeps its own order and no value
        // is copied. Without SortedKeys the entries come out in the dictionary's order.
        std::vector<const Value::Dictionary::Entry*> entries;
        for (const auto& e : d) entries.push_back(&e);
        if (options_ & SortedKeys) {
          // Keys compare byte by byte, not by language rules: "Z" comes before "a".
          std::sort(entries.begin(), entries.end(),
                    [](auto* a, auto* b) { return a->first < b->first; });
        }
        out_ += '{';
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i) out_ += ',';
          newline(level + 1);
          if (!writeString(entries[i]->first)) return false;
          out_ += (options_ & PrettyPrinted) ? " : " : ":";
          if (!write(entries[i]->second, level + 1)) return false;
        }
        newline(level);
        out_ += '}';
        return true;
      }
      case Value::Type::Data:
        return fail("Invalid type in JSON write (NSData)");
      case Value::Type::Date:
        return fail("Invalid type in JSON write (NSDate)");
      case Value::Type::Object:
        return fail("Invalid type in JSON write (" + (*v.asObjectPtr())->className() + ")");
    }
    return false;
  }

  std::string take() { return std::move(out_); }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = writeError(std::move(why));
    return false;
  }

  void newline(unsigned level) {
    if (!(options_ & PrettyPrinted)) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  bool writeString(const std::string& s) {
    // Checking the whole string first lets the loop below work on single bytes and copy those of
    // multi-byte characters unchanged.
    if (!isValidUTF8(s)) return fail("Invalid string (not UTF-8) in JSON write");
    out_ += '"';
    for (char ch : s) {
      // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
      // characters below.
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '/':
          // Slashes are escaped unless the option says otherwise: a/b becomes a\/b, which a JSON
          // reader turns back into a/b.
          out_ += (options_ & WithoutEscapingSlashes) ? "/" : "\\/";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out_ += buf;
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
    return true;
  }

  unsigned options_;
  std::string out_;
  std::optional<Error> error_;
};

// An empty result at any depth ends the conversion; the call that failed has already filled in
// error, so the callers just pass it up.
std::optional<Value> fromJSON(const nlohmann::ordered_json& j, std::size_t depth, Error* error) {
  if (depth > kMaxDepth) {
    setError(error, readError("JSON nesting too deep"));
    return std::nullopt;
  }
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
      return Value();
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<std::int64_t>());
    // The parser gives integers without a minus sign as unsigned, so 5 arrives here and -5 in the
    // case above. Integers too large for 64 bits arrive as floating point.
    case T::number_unsigned:
      return Value(j.get<std::uint64_t>());
    case T::number_float:
      return Value(j.get<double>());
    case T::string:
      return Value(j.get_ref<const std::string&>());
    case T::array: {
      Value::Array out;
      out.reserve(j.size());
      for (const auto& element : j) {
        std::optional<Value> v = fromJSON(element, depth + 1, error);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case T::object: {
      Value::Dictionary out;
      for (const auto& [key, element] : j.items()) {
        std::optional<Value> v = fromJSON(element, depth + 1, error);
        if (!v) return std::nullopt;
        out.set(key, std::move(*v));
      }
      return Value(std::move(out));
    }
    // Covers the library's binary and discarded kinds, which a successful parse of text does not
    // produce.
    default:
      setError(error, readError("unsupported JSON value"));
      return std::nullopt;
  }
}

}  // namespace

bool isValidJSONObject(const Value& value, unsigned options) {
  // Layout has no bearing on validity, so pretty printing is dropped to spare the extra text. The
  // check costs a full write; to get the text as well, call stringWithJSONObject once and test its
  // result.
  return stringWithJSONObject(value, options & ~PrettyPrinted).has_value();
}

std::optional<std::string> stringWithJSONObject(const Value& value, unsigned options,
                                                Error* error) {
  // Tested before anything is written: a lone string or number needs FragmentsAllowed.
  if (!(options & FragmentsAllowed) && !value.isArray() && !value.isDictionary()) {
    setError(error, writeError("Invalid top-level type in JSON write"));
    return std::nullopt;
  }
  Writer writer(options);
  if (!writer.write(value, 0)) {
    setError(error, *writer.error());
    return std::nullopt;
  }
  return writer.take();
}

std::optional<Data> dataWithJSONObject(const Value& value, unsigned options, Error* error) {
  std::optional<std::string> text = stringWithJSONObject(value, options, error);
  if (!text) return std::nullopt;
  return Data(text->begin(), text->end());
}

std::optional<Value> JSONObjectWithString(std::string_view text, unsigned options, Error* error) {
  nlohmann::ordered_json j;
  try {
    // parse reports malformed text by throwing; the handler turns that into an Error, so the
    // library's exceptions do not reach callers.
    j = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    setError(error, readError(e.what()));
    return std::nullopt;
  }
  // Comes after the parse, so malformed text gets the parser's message, while a well-formed 42 is
  // refused here for its type.
  if (!(options & FragmentsAllowed) && !j.is_array() && !j.is_object()) {
    setError(
        error,
        readError(
            "JSON text did not start with array or object and option to allow fragments not set."));
    return std::nullopt;
  }
  return fromJSON(j, 0, error);
}

std::optional<Value> JSONObjectWithData(const Data& data, unsigned options, Error* error) {
  // The view borrows the bytes of data without copying them, and is needed only during this call.
  return JSONObjectWithString(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), options, error);
}

}  // namespace platform::foundation::JSONSerialization
