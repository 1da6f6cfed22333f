#pragma once

// Log message formats in the unified log's own syntax: printf conversions plus "%@" for texts and
// objects, with the privacy marks "%{public}" and "%{private}". Formats are fixed strings in the
// code; Format<Args...> checks a format against the argument types when the program is compiled.
//
// Privacy: a text or an object (%s, %@) shows as "<private>" unless marked public; a number, a
// character or a pointer shows unless marked private.
//
// "%@" takes std::string, std::string_view, C strings, std::filesystem::path, exceptions (their
// what()), and any type T that can describe itself, looked for in this order:
//   1. a specialisation of platform::log::Describer<T> with `static std::string describe(const T&)`
//      (the way in for types one cannot touch, such as std containers);
//   2. a member `description()`;
//   3. a free function `describe(const T&)` in T's namespace (found by argument-dependent lookup).
// Pointers, std::shared_ptr, std::unique_ptr and std::optional of those work too; null shows as
// "(null)". A description is made only when the message is written and the argument is public.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::log {

template <class T, class = void>
struct Describer {};

enum class Privacy : std::uint8_t { Unmarked, Public, Private };
enum class Length : std::uint8_t { None, hh, h, l, ll, L, z, j, t };

// One parsed conversion ("%-08.3lx", "%{public}@", "%%").
struct Conversion {
  Privacy privacy = Privacy::Unmarked;
  bool minus = false, plus = false, space = false, hash = false, zero = false;
  int width = -1;
  int precision = -1;
  Length length = Length::None;
  char type = 0;
};

enum class FormatError : std::uint8_t {
  None,
  IncompleteConversion,
  UnknownPrivacyMark,
  UnsupportedConversion,
  MoreConversionsThanArguments,
  MoreArgumentsThanConversions,
  ArgumentDoesNotMatchConversion,
  IntegerWiderThanConversion,
};

const char* describeFormatError(FormatError error);

// What an argument can stand for.
namespace caps {
inline constexpr unsigned Signed = 1, Unsigned = 2, Floating = 4, Text = 8, Object = 16,
                          Pointer = 32;
}

struct ArgumentInfo {
  unsigned caps = 0;
  std::size_t size = 0;  // of an integer argument
};

namespace detail {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the conversion that starts at format[pos] == '%'; pos ends after it.
constexpr FormatError parseConversion(std::string_view format, std::size_t& pos, Conversion& c) {
  c = Conversion{};
  ++pos;
  auto at_end = [&] { return pos >= format.size(); };
  if (at_end()) return FormatError::IncompleteConversion;
  if (format[pos] == '{') {
    std::size_t close = format.find('}', pos);
    if (close == std::string_view::npos) return FormatError::IncompleteConversion;
    std::string_view mark = format.substr(pos + 1, close - pos - 1);
    while (!mark.empty() && mark.front() == ' ') mark.remove_prefix(1);
    while (!mark.empty() && mark.back() == ' ') mark.remove_suffix(1);
    if (mark == "public")
      c.privacy = Privacy::Public;
    else if (mark == "private")
      c.privacy = Privacy::Private;
    else
      return FormatError::UnknownPrivacyMark;
    pos = close + 1;
  }
  for (; !at_end(); ++pos) {
    char f = format[pos];
    if (f == '-')
      c.minus = true;
    else if (f == '+')
      c.plus = true;
    else if (f == ' ')
      c.space = true;
    else if (f == '#')
      c.hash = true;
    else if (f == '0')
      c.zero = true;
    else
      break;
  }
  auto number = [&]() {
    int n = 0;
    while (!at_end() && isDigit(format[pos]) && n < 100000) n = n * 10 + (format[pos++] - '0');
    return n;
  };
  if (!at_end() && isDigit(format[pos])) c.width = number();
  if (!at_end() && format[pos] == '.') {
    ++pos;
    c.precision = number();
  }
  if (at_end()) return FormatError::IncompleteConversion;
  if (isDigit(format[pos]) || format[pos] == '*' || format[pos] == '$')
    return FormatError::UnsupportedConversion;
  switch (format[pos]) {
    case 'h':
      ++pos;
      c.length = Length::h;
      if (!at_end() && format[pos] == 'h') c.length = Length::hh, ++pos;
      break;
    case 'l':
      ++pos;
      c.length = Length::l;
      if (!at_end() && format[pos] == 'l') c.length = Length::ll, ++pos;
      break;
    case 'L':
      c.length = Length::L, ++pos;
      break;
    case 'z':
      c.length = Length::z, ++pos;
      break;
    case 'j':
      c.length = Length::j, ++pos;
      break;
    case 't':
      c.length = Length::t, ++pos;
      break;
    default:
      break;
  }
  if (at_end()) return FormatError::IncompleteConversion;
  c.type = format[pos++];
  constexpr std::string_view integers = "diouxX", floats = "fFeEgGaA";
  bool plain = c.privacy == Privacy::Unmarked && !c.minus && !c.plus && !c.space && !c.hash &&
               !c.zero && c.width < 0 && c.precision < 0 && c.length == Length::None;
  if (c.type == '%') return plain ? FormatError::None : FormatError::UnsupportedConversion;
  if (integers.find(c.type) != std::string_view::npos)
    return c.length == Length::L ? FormatError::UnsupportedConversion : FormatError::None;
  if (floats.find(c.type) != std::string_view::npos)
    return (c.length == Length::None || c.length == Length::l || c.length == Length::L)
               ? FormatError::None
               : FormatError::UnsupportedConversion;
  if (c.type == 'c' || c.type == 's' || c.type == '@' || c.type == 'p')
    return c.length == Length::None ? FormatError::None : FormatError::UnsupportedConversion;
  return FormatError::UnsupportedConversion;
}

constexpr std::size_t integerSize(Length length) {
  switch (length) {
    case Length::hh:
      return sizeof(char);
    case Length::h:
      return sizeof(short);
    case Length::l:
      return sizeof(long);
    case Length::ll:
      return sizeof(long long);
    case Length::z:
      return sizeof(std::size_t);
    case Length::j:
      return sizeof(std::intmax_t);
    case Length::t:
      return sizeof(std::ptrdiff_t);
    default:
      return sizeof(int);
  }
}

// Whether an argument fits a conversion.
constexpr FormatError matches(const Conversion& c, const ArgumentInfo& a) {
  constexpr std::string_view integers = "diouxX", floats = "fFeEgGaA";
  if (integers.find(c.type) != std::string_view::npos || c.type == 'c') {
    if (!(a.caps & (caps::Signed | caps::Unsigned)))
      return FormatError::ArgumentDoesNotMatchConversion;
    return a.size > integerSize(c.length) ? FormatError::IntegerWiderThanConversion
                                          : FormatError::None;
  }
  unsigned wanted = floats.find(c.type) != std::string_view::npos ? caps::Floating
                    : c.type == 's'                               ? caps::Text
                    : c.type == '@'                               ? (caps::Text | caps::Object)
                                                                  : caps::Pointer;
  return (a.caps & wanted) ? FormatError::None : FormatError::ArgumentDoesNotMatchConversion;
}

constexpr FormatError checkFormat(std::string_view format, const ArgumentInfo* args,
                                  std::size_t count) {
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < format.size();) {
    if (format[pos] != '%') {
      ++pos;
      continue;
    }
    Conversion c;
    if (FormatError e = parseConversion(format, pos, c); e != FormatError::None) return e;
    if (c.type == '%') continue;
    if (next >= count) return FormatError::MoreConversionsThanArguments;
    if (FormatError e = matches(c, args[next++]); e != FormatError::None) return e;
  }
  return next == count ? FormatError::None : FormatError::MoreArgumentsThanConversions;
}

// Not constexpr on purpose: reaching one during the compile-time check stops the build, and its
// name says why.
void formatEndsInsideAConversion();
void formatHasAnUnknownPrivacyMark();
void formatHasAnUnsupportedConversion();
void formatHasMoreConversionsThanArguments();
void formatHasMoreArgumentsThanConversions();
void formatArgumentDoesNotMatchItsConversion();
void formatIntegerArgumentIsWiderThanItsConversion();

// --- describing objects -------------------------------------------------------------------------

void describe();  // keeps lookup below to argument-dependent lookup of the caller's own describe()

template <class T>
concept HasDescriber = requires(const T& t) {
  { Describer<T>::describe(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDescriptionMember = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFreeDescribe = requires(const T& t) {
  { describe(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept Describable = HasDescriber<T> || HasDescriptionMember<T> || HasFreeDescribe<T> ||
    std::derived_from<T, std::exception>;

template <class T>
std::string describeObject(const void* object) {
  const T& t = *static_cast<const T*>(object);
  if constexpr (HasDescriber<T>)
    return std::string(Describer<T>::describe(t));
  else if constexpr (HasDescriptionMember<T>)
    return std::string(t.description());
  else if constexpr (HasFreeDescribe<T>)
    return std::string(describe(t));
  else
    return std::string(t.what());
}

template <class T>
inline constexpr bool isCharacter =
    std::is_same_v<std::remove_cv_t<T>, char> || std::is_same_v<std::remove_cv_t<T>, signed char> ||
    std::is_same_v<std::remove_cv_t<T>, unsigned char>;

template <class T>
inline constexpr bool isTextValue =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, std::filesystem::path>;

template <class T>
struct Pointee {
  using type = void;
};
template <class T>
struct Pointee<T*> {
  using type = T;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = T;
};
template <class T, class D>
struct Pointee<std::unique_ptr<T, D>> {
  using type = T;
};

template <class T>
struct OptionalValue {
  using type = void;
};
template <class T>
struct OptionalValue<std::optional<T>> {
  using type = T;
};

template <class T>
constexpr ArgumentInfo argumentInfo() {
  ArgumentInfo info;
  if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    info.caps |= std::is_signed_v<U> ? caps::Signed : caps::Unsigned;
    info.size = sizeof(U);
  } else if constexpr (std::is_integral_v<T>) {
    info.caps |= std::is_signed_v<T> ? caps::Signed : caps::Unsigned;
    info.size = sizeof(T);
  } else if constexpr (std::is_floating_point_v<T>) {
    info.caps |= caps::Floating;
  } else if constexpr (std::is_null_pointer_v<T>) {
    info.caps |= caps::Text | caps::Object | caps::Pointer;
  } else if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_pointer_t<T>;
    info.caps |= caps::Pointer;
    if constexpr (isCharacter<P>)
      info.caps |= caps::Text;
    else if constexpr (!std::is_void_v<P> && Describable<std::remove_cv_t<P>>)
      info.caps |= caps::Object;
  } else if constexpr (isTextValue<T>) {
    info.caps |= caps::Text;
  } else if constexpr (!std::is_void_v<typename Pointee<T>::type>) {
    if constexpr (Describable<std::remove_cv_t<typename Pointee<T>::type>>)
      info.caps |= caps::Object;
  } else if constexpr (!std::is_void_v<typename OptionalValue<T>::type>) {
    using V = typename OptionalValue<T>::type;
    if constexpr (isTextValue<V>)
      info.caps |= caps::Text;
    else if constexpr (Describable<V>)
      info.caps |= caps::Object;
  }
  if constexpr (std::is_class_v<T> && Describable<T>) info.caps |= caps::Object;
  if constexpr (std::is_enum_v<T> && Describable<T>) info.caps |= caps::Object;
  return info;
}

}  // namespace detail

// A format checked against the argument types Args... when the program is compiled.
template <class... Args>
class BasicFormat {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormat(const S& text) : text_(text) {  // NOLINT: implicit on purpose
    constexpr std::array<ArgumentInfo, sizeof...(Args)> infos{
        detail::argumentInfo<std::remove_cv_t<std::decay_t<Args>>>()...};
    switch (detail::checkFormat(text_, infos.data(), infos.size())) {
      case FormatError::None:
        break;
      case FormatError::IncompleteConversion:
        detail::formatEndsInsideAConversion();
        break;
      case FormatError::UnknownPrivacyMark:
        detail::formatHasAnUnknownPrivacyMark();
        break;
      case FormatError::UnsupportedConversion:
        detail::formatHasAnUnsupportedConversion();
        break;
      case FormatError::MoreConversionsThanArguments:
        detail::formatHasMoreConversionsThanArguments();
        break;
      case FormatError::MoreArgumentsThanConversions:
        detail::formatHasMoreArgumentsThanConversions();
        break;
      case FormatError::ArgumentDoesNotMatchConversion:
        detail::formatArgumentDoesNotMatchItsConversion();
        break;
      case FormatError::IntegerWiderThanConversion:
        detail::formatIntegerArgumentIsWiderThanItsConversion();
        break;
    }
  }
  constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

template <class... Args>
using Format = BasicFormat<std::type_identity_t<Args>...>;

// An argument with its type erased, as the renderer sees it. It refers to the caller's value,
// so it lives only as long as the call that made it.
struct Argument {
  unsigned caps = 0;
  std::size_t size = 0;
  bool isNull = false;
  std::uint64_t bits = 0;  // integers, as their two's complement
  long double floating = 0;
  std::string_view text;
  const void* pointer = nullptr;
  std::string (*describe)(const void*) = nullptr;
};

template <class T>
Argument makeArgument(const T& value) {
  using V = std::remove_cv_t<std::decay_t<const T&>>;
  constexpr ArgumentInfo info = detail::argumentInfo<V>();
  static_assert(info.caps != 0, "this type cannot be a log argument; give it a description()");
  Argument a;
  a.caps = info.caps;
  a.size = info.size;
  const V& v = value;
  if constexpr (std::is_enum_v<V>) {
    a.bits = static_cast<std::uint64_t>(static_cast<std::underlying_type_t<V>>(v));
  } else if constexpr (std::is_integral_v<V>) {
    a.bits = static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    a.floating = v;
  } else if constexpr (std::is_null_pointer_v<V>) {
    a.isNull = true;
  } else if constexpr (std::is_pointer_v<V>) {
    a.pointer = static_cast<const void*>(v);
    a.isNull = v == nullptr;
    using P = std::remove_cv_t<std::remove_pointer_t<V>>;
    if constexpr (detail::isCharacter<P>) {
      if (v) a.text = reinterpret_cast<const char*>(v);
    } else if constexpr (info.caps & caps::Object) {
      a.describe = &detail::describeObject<P>;
    }
  } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
    a.text = v.native();
  } else if constexpr (detail::isTextValue<V>) {
    a.text = v;
  } else if constexpr (!std::is_void_v<typename detail::Pointee<V>::type>) {
    a.pointer = v.get();
    a.isNull = !v;
    a.describe = &detail::describeObject<std::remove_cv_t<typename detail::Pointee<V>::type>>;
  } else if constexpr (!std::is_void_v<typename detail::OptionalValue<V>::type>) {
    using O = typename detail::OptionalValue<V>::type;
    a.isNull = !v.has_value();
    if (v) {
      if constexpr (detail::isTextValue<O>) {
        if constexpr (std::is_same_v<O, std::filesystem::path>)
          a.text = v->native();
        else
          a.text = *v;
      } else {
        a.pointer = &*v;
        a.describe = &detail::describeObject<O>;
      }
    }
  } else if constexpr ((info.caps & caps::Object) != 0) {  // an object that describes itself
    a.pointer = &v;
    a.describe = &detail::describeObject<V>;
  }
  if constexpr (std::is_enum_v<V> && (info.caps & caps::Object)) {
    a.pointer = &v;
    a.describe = &detail::describeObject<V>;
  }
  return a;
}

// Renders a format with its arguments, applying the privacy rule. Throws std::invalid_argument
// when the format is malformed or does not fit the arguments (the typed entry points of Log have
// ruled that out when the program was compiled).
std::string render(std::string_view format, std::span<const Argument> arguments);

}  // namespace platform::log
