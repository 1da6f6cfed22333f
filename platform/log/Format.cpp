/*
 * Turns a format and its type-erased arguments into the final message. render copies literal text,
 * parses each conversion, checks it against the next argument and passes the pair to renderOne,
 * which applies the privacy rule before formatting. Numbers and pointers go through snprintf with
 * a rebuilt specification, while texts and descriptions are cut and padded here. Parsing and
 * matching use the same functions as the compile-time check, and a mismatch at run time throws.
 */
#include "platform/log/Format.h"

#include <cstdio>
#include <stdexcept>

namespace platform::log {

const char* describeFormatError(FormatError error) {
  switch (error) {
    case FormatError::None:
      return "no error";
    case FormatError::IncompleteConversion:
      return "the format ends inside a conversion";
    case FormatError::UnknownPrivacyMark:
      return "unknown privacy mark (only {public} and {private})";
    case FormatError::UnsupportedConversion:
      return "unsupported conversion";
    case FormatError::MoreConversionsThanArguments:
      return "more conversions than arguments";
    case FormatError::MoreArgumentsThanConversions:
      return "more arguments than conversions";
    case FormatError::ArgumentDoesNotMatchConversion:
      return "an argument does not match its conversion";
    case FormatError::IntegerWiderThanConversion:
      return "an integer argument is wider than its conversion";
  }
  return "unknown format error";
}

namespace {

[[noreturn]] void fail(FormatError error, std::string_view format) {
  throw std::invalid_argument(std::string("log format \"") + std::string(format) +
                              "\": " + describeFormatError(error));
}

// Rebuilds the specification without privacy mark, length and type, which snprintf must not see or
// the caller supplies: "%-08.3lx" gives "%-08.3". A width or precision of -1 means none was
// written.
std::string specPrefix(const Conversion& c) {
  std::string conversion = "%";
  if (c.minus) conversion += '-';
  if (c.plus) conversion += '+';
  if (c.space) conversion += ' ';
  if (c.hash) conversion += '#';
  if (c.zero) conversion += '0';
  if (c.width >= 0) conversion += std::to_string(c.width);
  if (c.precision >= 0) conversion += '.' + std::to_string(c.precision);
  return conversion;
}

// The type of value must be the one the conversion names, as snprintf cannot check it.
template <class V>
void appendPrintf(std::string& out, const std::string& conversion, V value) {
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, conversion.c_str(), value);
  if (n < 0) return;
  // n excludes the terminating zero, so 127 characters still fit the buffer, while 128 need the
  // second pass.
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  // One extra byte for the terminating zero, which the resize below removes again.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), conversion.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  out += big;
}

// The argument's value as the type the length modifier names, the way printf reads it.
long long asSigned(std::uint64_t bits, Length length) {
  switch (length) {
    case Length::hh:
      return static_cast<signed char>(bits);
    case Length::h:
      return static_cast<short>(bits);
    case Length::l:
      return static_cast<long>(bits);
    case Length::ll:
      return static_cast<long long>(bits);
    case Length::z:
    case Length::t:
      return static_cast<std::ptrdiff_t>(bits);
    case Length::j:
      return static_cast<std::intmax_t>(bits);
    // No length modifier means int, as in printf; matches has already refused wider arguments.
    default:
      return static_cast<int>(bits);
  }
}

// Narrows before widening, so that sign-extended bits do not leak: an int of -1 is stored as 64
// one bits, yet %u shows 4294967295 and %hhu given a signed char of -1 shows 255.
unsigned long long asUnsigned(std::uint64_t bits, Length length) {
  switch (length) {
    case Length::hh:
      return static_cast<unsigned char>(bits);
    case Length::h:
      return static_cast<unsigned short>(bits);
    case Length::l:
      return static_cast<unsigned long>(bits);
    case Length::ll:
      return static_cast<unsigned long long>(bits);
    case Length::z:
    case Length::t:
      return static_cast<std::size_t>(bits);
    case Length::j:
      return static_cast<std::uintmax_t>(bits);
    default:
      return static_cast<unsigned>(bits);
  }
}

// Width and precision count bytes, not characters. With precision 1, a two-byte UTF-8 letter is
// dropped whole: the cut moves from 1 back to 0.
void appendPadded(std::string& out, const Conversion& c, std::string_view text) {
  if (c.precision >= 0 && text.size() > static_cast<std::size_t>(c.precision)) {
    std::size_t cut = static_cast<std::size_t>(c.precision);
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  // Measured after the cut, so "%8.3s" of "abcdef" gets 5 spaces before "abc".
  std::size_t pad = c.width > 0 && text.size() < static_cast<std::size_t>(c.width)
                        ? static_cast<std::size_t>(c.width) - text.size()
                        : 0;
  if (!c.minus) out.append(pad, ' ');
  out += text;
  if (c.minus) out.append(pad, ' ');
}

void renderOne(std::string& out, const Conversion& c, const Argument& a) {
  bool dynamic = c.type == 's' || c.type == '@';
  bool isPrivate = c.privacy == Privacy::Private || (c.privacy == Privacy::Unmarked && dynamic);
  // Decided before anything is formatted, so a private object's describe function is not even
  // called. The placeholder ignores width and precision.
  if (isPrivate) {
    out += "<private>";
    return;
  }
  switch (c.type) {
    case 'd':
    case 'i':
      // The value has been widened to long long, so the written length is replaced: "%5hd" becomes
      // "%5lld".
      appendPrintf(out, specPrefix(c) + "lld", asSigned(a.bits, c.length));
      return;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      appendPrintf(out, specPrefix(c) + "ll" + c.type, asUnsigned(a.bits, c.length));
      return;
    case 'c':
      appendPrintf(out, specPrefix(c) + "c", static_cast<int>(static_cast<unsigned char>(a.bits)));
      return;
    case 'p':
      appendPrintf(out, specPrefix(c) + "p", a.pointer);
      return;
    case 's':
    case '@':
      if (a.isNull)
        appendPadded(out, c, "(null)");
      else if (a.caps & caps::Text)
        appendPadded(out, c, a.text);
      else
        appendPadded(out, c, a.describe(a.pointer));
      return;
    default:
      // The floating types end up here; the argument is held as long double, hence the L: "%.2f"
      // becomes "%.2Lf".
      appendPrintf(out, specPrefix(c) + 'L' + c.type, a.floating);
      return;
  }
}

}  // namespace

std::string render(std::string_view format, std::span<const Argument> arguments) {
  std::string out;
  // Only a guess of 16 bytes per argument; the string grows if that is too little.
  out.reserve(format.size() + 16 * arguments.size());
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < format.size();) {
    std::size_t percent = format.find('%', pos);
    if (percent == std::string_view::npos) percent = format.size();
    out.append(format.substr(pos, percent - pos));
    pos = percent;
    if (pos >= format.size()) break;
    Conversion c;
    // Moves pos past the conversion, which is what advances the loop.
    if (FormatError e = detail::parseConversion(format, pos, c); e != FormatError::None)
      fail(e, format);
    // "%%" takes no argument, so next stays where it is.
    if (c.type == '%') {
      out += '%';
      continue;
    }
    if (next >= arguments.size()) fail(FormatError::MoreConversionsThanArguments, format);
    const Argument& a = arguments[next++];
    // Has to precede renderOne, which reads the field chosen by the type letter without checking
    // that it was filled.
    if (FormatError e = detail::matches(c, ArgumentInfo{a.caps, a.size}); e != FormatError::None)
      fail(e, format);
    renderOne(out, c, a);
  }
  // Surplus arguments show only once the format is used up; the text built so far is then
  // discarded by the throw.
  if (next != arguments.size()) fail(FormatError::MoreArgumentsThanConversions, format);
  return out;
}

}  // namespace platform::log
