/*
 * Finds HTML anchors in a text and rebuilds the text as runs in which anchor labels carry their
 * address as a link. attributedStringWithHyperLink walks the text from left to right: rangeOfLink
 * locates the next anchor, renderAnchor splits it into start tag and content, hrefOf reads the
 * address and visibleText the label. The scanning is done by hand and covers only this markup, not
 * HTML in general. The two styling functions are separate and put one set of attributes on a whole
 * text.
 */
#include "foundation/NSAttributedString+Orvane.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

#include "foundation/NSString+Orvane.h"

using platform::foundation::AttributedString;
using platform::foundation::AttributedStringAlignment;
using platform::foundation::AttributedStringAttributes;
using platform::foundation::AttributedStringColor;

namespace NSAttributedString {

namespace {

// Only the beginning of the tag is matched. An anchor with another attribute before href, or with
// more than one blank after the "a", is not taken as the start of a link.
constexpr std::string_view kAnchorStart = "<a href";
constexpr std::string_view kAnchorEnd = "</a>";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::size_t findIgnoringCase(std::string_view text, std::string_view what, std::size_t from) {
  // The first test must come before the subtraction, which would wrap around for a start past the
  // end. The result counts from the beginning of text, not from `from`.
  if (from > text.size() || what.size() > text.size() - from) return std::string_view::npos;
  const auto it =
      std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), what.begin(),
                  what.end(), [](char a, char b) { return lower(a) == lower(b); });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

void appendUTF8(std::string& out, std::uint32_t c) {
  // Zero, surrogates and values past the last code point are replaced by U+FFFD. The branches then
  // pick the shortest form: 0xE9 becomes the two bytes 0xC3 0xA9.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Character references: the named ones of plain text and numeric ones; anything else stays.
std::string decodeEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t semi = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    // At most nine characters may stand between "&" and ";", enough for "#x10FFFF", so a distant
    // semicolon does not make a reference out of ordinary text.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += text[i++];
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    bool decoded = false;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        const int d = std::isdigit(static_cast<unsigned char>(c))           ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c)) ? lower(c) - 'a' + 10
                                                                            : -1;
        if (d < 0) ok = false;
        // An oversized number stops at 0x110000, one past the last code point, which appendUTF8
        // turns into U+FFFD.
        value = std::min<std::uint32_t>(
            value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d < 0 ? 0 : d), 0x110000);
      }
      if (ok) {
        appendUTF8(out, value);
        decoded = true;
      }
    } else {
      for (const auto& [entity, replacement] : kNamed) {
        if (name == entity) {
          out += replacement;
          decoded = true;
          break;
        }
      }
    }
    if (decoded) {
      // Decoded output is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
      i = semi + 1;
    } else {
      // Only the "&" is copied, so a reference that begins later but ends at the same semicolon is
      // still found: "&x&lt;" gives "&x<".
      out += text[i++];
    }
  }
  return out;
}

// The visible text of HTML content: tags dropped, white space runs shown as one blank.
std::string visibleText(std::string_view html) {
  std::string raw;
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      const std::size_t close = html.find('>', i);
      // A "<" that is never closed ends the text; what follows it is dropped.
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    raw += html[i];
  }
  std::string out;
  // References are decoded after the tags are gone, so "&lt;b&gt;" shows as "<b>" and is not
  // removed as a tag.
  for (char c : decodeEntities(raw)) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    // Runs shrink to one blank but are not trimmed at the ends, so a label of blanks still counts
    // as text. A no-break space is not treated as white space here and is kept.
    if (space && !out.empty() && out.back() == ' ') continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The href of the start tag "<a ...>"; nullopt when the tag has none.
std::optional<std::string> hrefOf(std::string_view tag) {
  std::size_t i = 2;  // after "<a"
  while (i < tag.size()) {
    while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) || tag[i] == '/'))
      ++i;
    const std::size_t nameStart = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != '>' &&
           !std::isspace(static_cast<unsigned char>(tag[i]))) {
      ++i;
    }
    std::string name(tag.substr(nameStart, i - nameStart));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    std::optional<std::string> value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const char quote = tag[i++];
        const std::size_t end = tag.find(quote, i);
        if (end == std::string_view::npos) return std::nullopt;
        // References in an address are decoded too: "?a=1&amp;b=2" links to "?a=1&b=2".
        value = decodeEntities(tag.substr(i, end - i));
        i = end + 1;
      } else {
        const std::size_t start = i;
        while (i < tag.size() && tag[i] != '>' && !std::isspace(static_cast<unsigned char>(tag[i])))
          ++i;
        value = decodeEntities(tag.substr(start, i - start));
      }
    }
    // The first href decides, and one without a value gives nullopt. Other attributes are read
    // together with their quoted values, so the word href inside such a value is not mistaken for
    // the attribute.
    if (name == "href") return value;
    if (name.empty() && i < tag.size() && tag[i] == '>') break;
    if (name.empty()) ++i;
  }
  return std::nullopt;
}

// The element "<a href=...>label</a>" as a linked label; empty when it gives no text.
AttributedString renderAnchor(std::string_view element) {
  // The start tag ends at the first ">" outside quotes.
  char quote = 0;
  std::size_t tagEnd = std::string_view::npos;
  for (std::size_t i = 0; i < element.size(); ++i) {
    const char c = element[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      tagEnd = i;
      break;
    }
  }
  // rangeOfLink ends the element with "</a>", so innerEnd is the index of that tag's "<". In <a
  // href="x">Go</a> tagEnd is 11 and innerEnd is 14, and the label is the 2 characters from index
  // 12.
  const std::size_t innerEnd = element.size() - kAnchorEnd.size();
  // In "<a href</a>" the first ">" belongs to the closing tag. There is no label then, and the
  // empty result makes the caller keep the element as written.
  if (tagEnd == std::string_view::npos || tagEnd >= innerEnd + 1) return {};
  const std::string label = visibleText(element.substr(tagEnd + 1, innerEnd - tagEnd - 1));
  AttributedString out;
  if (label.empty()) return out;
  AttributedStringAttributes attributes;
  // A tag such as "<a hreflang=...>" without an href also gets here; its label is shown without a
  // link.
  attributes.link = hrefOf(element.substr(0, tagEnd));
  out.append(label, attributes);
  return out;
}

AttributedString styled(const std::optional<std::string>& text, AttributedStringColor color,
                        AttributedStringAlignment alignment) {
  AttributedStringAttributes attributes;
  attributes.color = color;
  attributes.alignment = alignment;
  return AttributedString(NSString::isNilOrWhiteSpace(text) ? std::string() : *text, attributes);
}

}  // namespace

Range rangeOfLink(const std::optional<std::string>& text, Range range) {
  if (!text || range.location > text->size() || range.length > text->size() - range.location) {
    return kNotFoundRange;
  }
  const std::string_view whole(*text);
  // Cutting the text at the end of the range, not at its start, keeps positions counted from the
  // beginning of the text.
  const std::size_t start = findIgnoringCase(whole.substr(0, range.location + range.length),
                                             kAnchorStart, range.location);
  if (start == std::string_view::npos) return kNotFoundRange;
  const std::size_t end = findIgnoringCase(whole, kAnchorEnd, start + kAnchorStart.size());
  if (end == std::string_view::npos) return kNotFoundRange;
  return {start, end + kAnchorEnd.size() - start};
}

AttributedString attributedStringWithHyperLink(const std::optional<std::string>& text) {
  AttributedString result;
  if (!text) return result;
  const std::string_view whole(*text);
  std::size_t position = 0;
  while (position < whole.size()) {
    const Range link = rangeOfLink(text, {position, whole.size() - position});
    if (link == kNotFoundRange) {
      result.append(whole.substr(position));
      break;
    }
    result.append(whole.substr(position, link.location - position));
    const std::string_view element = whole.substr(link.location, link.length);
    const AttributedString rendered = renderAnchor(element);
    if (rendered.length() > 0) {
      result.append(rendered);
    } else {
      result.append(element);
    }
    // A link is at least as long as its two fixed parts, 11 bytes together, so position always
    // advances and the loop ends.
    position = link.location + link.length;
  }
  return result;
}

AttributedString whiteCenterAlignedAttributedStringWithString(
    const std::optional<std::string>& text) {
  return styled(text, AttributedStringColor::white(), AttributedStringAlignment::Center);
}

AttributedString blueLeftAlignedAttributedStringWithString(const std::optional<std::string>& text) {
  return styled(text, {0.332, 0.593, 0.9567, 1.0}, AttributedStringAlignment::Left);
}

}  // namespace NSAttributedString
