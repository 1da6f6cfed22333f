/*
 * Renders lists as text and answers small questions about them: values under a key path, the
 * median, membership. The renderings recurse through nested collections: a list element comes back
 * into the functions here, a dictionary element goes to its NSDictionary counterpart. The flat
 * forms share one joining helper, while the indented form passes a growing level down. No state is
 * kept and the input lists are not changed.
 */
#include "foundation/NSArray+Orvane.h"

#include <algorithm>
#include <vector>

#include "foundation/NSDictionary+Orvane.h"
#include "foundation/NSString+Orvane.h"
#include "platform/foundation/JSON.h"

namespace NSArray {

using platform::foundation::Value;

namespace {

// A negative count must become 0 first: converted to the string's unsigned size, it would ask for
// an enormous text.
std::string blanks(std::int64_t count) { return std::string(count > 0 ? count : 0, ' '); }

std::string flatElementText(const Value& element) {
  if (const auto* a = element.asArray()) return singleLineDescription(*a);
  if (const auto* d = element.asDictionary()) return NSDictionary::singleLineDescription(*d);
  return element.description();
}

// The separator applies to this list alone. A nested list goes through singleLineDescription and
// so comes back here with ", ", even when the outer call is compactDescription.
std::string joined(const Array& array, std::string_view separator) {
  std::string out = "[";
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += separator;
    out += flatElementText(array[i]);
  }
  return out + "]";
}

const Value* valueForKeyPath(const Value& value, std::string_view keyPath) {
  const Value* current = &value;
  while (current) {
    const auto dot = keyPath.find('.');
    // With no dot left, substr(0, npos) takes the whole rest as the last key. For "a.b" the first
    // pass looks up "a" and the second looks up "b" in what was found; a missing key ends the loop
    // with null.
    current = current->objectForKey(keyPath.substr(0, dot));
    if (dot == std::string_view::npos) break;
    keyPath.remove_prefix(dot + 1);
  }
  return current;
}

}  // namespace

bool isNilOrEmpty(const std::optional<Array>& array) { return !array || array->empty(); }

bool hasContent(const std::optional<Array>& array) { return array && !array->empty(); }

Array valueOrEmptyArray(const std::optional<Array>& array) { return array.value_or(Array{}); }

Array objectsForKeyPath(const Array& array, std::string_view keyPath) {
  Array result;
  if (NSString::isNilOrWhiteSpace(std::string(keyPath))) return result;
  result.reserve(array.size());
  for (const Value& element : array) {
    const Value* found = valueForKeyPath(element, keyPath);
    result.push_back(found ? *found : Value(nullptr));
  }
  return result;
}

std::string singleLineDescription(const Array& array) { return joined(array, ", "); }

std::string compactDescription(const Array& array) { return joined(array, ",\n "); }

std::string niceDescription(const Array& array) {
  return array.empty() ? "[]" : niceDescriptionWithIndent(array, 0);
}

std::string niceDescriptionWithIndent(const Array& array, std::int32_t level) {
  // Widened to 64 bits so that 4 * n + 4 cannot overflow for a large level.
  const std::int64_t n = level;
  const std::string padding = blanks(4 * n + 4);
  std::string out = "[";
  for (std::size_t i = 0; i < array.size(); ++i) {
    out += (i == 0 ? "\n" : ",\n") + padding;
    const Value& element = array[i];
    if (const auto* a = element.asArray()) {
      // An empty nested list does not get the short "[]" of niceDescription: its closing bracket
      // lands on the next line.
      out += niceDescriptionWithIndent(*a, level + 1);
    } else if (const auto* d = element.asDictionary()) {
      out += NSDictionary::niceDescriptionWithIndent(*d, level + 1);
    } else {
      out += element.description();
    }
  }
  out += n < 1 ? "\n" : "\n" + blanks(4 * n);
  return out + "]";
}

float medianFromArray(const std::optional<Array>& array) {
  if (!array || array->empty()) return 0;
  std::vector<double> numbers;
  numbers.reserve(array->size());
  for (const Value& v : *array) numbers.push_back(v.doubleValue());
  if (numbers.size() == 1) return static_cast<float>(numbers[0]);
  // For 3, 1, 10, 2 the sorted copy is 1, 2, 3, 10; c / 2 is 2, so indexes 1 and 2 are averaged to
  // 2.5.
  std::sort(numbers.begin(), numbers.end());
  const std::size_t c = numbers.size();
  if (c % 2 == 1) return static_cast<float>(numbers[c / 2]);
  return static_cast<float>((numbers[c / 2 - 1] + numbers[c / 2]) / 2.0);
}

std::optional<std::string> jsonString(const Array& array, platform::foundation::Error* error) {
  namespace json = platform::foundation::JSONSerialization;
  return json::stringWithJSONObject(Value(array), json::PrettyPrinted, error);
}

bool containsObjectFrom(const Array& array, const Array& objects) {
  return std::any_of(objects.begin(), objects.end(), [&](const Value& candidate) {
    return std::find(array.begin(), array.end(), candidate) != array.end();
  });
}

}  // namespace NSArray
