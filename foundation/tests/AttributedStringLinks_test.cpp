/*
 * Checks how anchor tags in plain text are located and turned into attributed runs, and how two
 * label helpers style their text. Ranges are a byte offset plus a length.
 */
#include <gtest/gtest.h>

#include "foundation/NSAttributedString+Orvane.h"

using platform::foundation::AttributedString;
using platform::foundation::AttributedStringAlignment;
using platform::foundation::AttributedStringAttributes;
using platform::foundation::AttributedStringColor;
using platform::foundation::AttributedStringRun;

namespace {

using NSAttributedString::kNotFoundRange;
using NSAttributedString::Range;

// Only the link is set, so comparing with these attributes also fails if the converter changes any
// other one.
AttributedStringAttributes linkTo(std::string address) {
  AttributedStringAttributes a;
  a.link = std::move(address);
  return a;
}

TEST(AttributedStringLinks, FindsTheFirstAnchorInARange) {
  // The first anchor starts at 4, after "See ", and takes 12 + 4 + 4 = 20 bytes. Five bytes of "
  // and " follow, so the second starts at 29.
  const std::string text = "See <A HREF=\"x\">here</A> and <a href='y'>there</a>.";
  struct Case {
    std::optional<std::string> text;
    Range range;
    Range expected;
  } cases[] = {
      {text, {0, text.size()}, {4, 20}},
      {text, {5, text.size() - 5}, {29, 21}},
      {text, {0, 11}, {4, 20}},         // the end is searched past the range
      {text, {0, 10}, kNotFoundRange},  // "<a href" must lie inside it
      {text, {0, text.size() + 1}, kNotFoundRange},
      {text, {text.size() + 1, 0}, kNotFoundRange},
      {std::nullopt, {0, 0}, kNotFoundRange},
      {std::string("<a href=\"x\">open"), {0, 16}, kNotFoundRange},
  };
  // A start at 5 lies past the first "<", so the second anchor is found. "<A HREF" covers bytes 4
  // to 10, which a length of 11 includes and 10 cuts. A range reaching one byte past the text is
  // refused, not shortened.
  for (const auto& c : cases) {
    const Range r = NSAttributedString::rangeOfLink(c.text, c.range);
    EXPECT_EQ(r, c.expected) << c.range.location << "+" << c.range.length << " -> " << r.location
                             << "+" << r.length;
  }
}

TEST(AttributedStringLinks, ConvertsAnchorsToLinkedRuns) {
  // Quoted and bare addresses are both taken. "&amp;" is decoded in the address as well as in the
  // label, and the inner bold tags are dropped from the label.
  const AttributedString converted = NSAttributedString::attributedStringWithHyperLink(
      "Read <a href=\"https://example.com/a?x=1&amp;y=2\">the <b>terms</b></a> or "
      "<A HREF=https://example.com/b>Help &amp; support</A>!");
  const std::vector<AttributedStringRun> expected = {
      {"Read ", {}}, {"the terms", linkTo("https://example.com/a?x=1&y=2")},
      {" or ", {}},  {"Help & support", linkTo("https://example.com/b")},
      {"!", {}},
  };
  EXPECT_EQ(converted.runs(), expected);
}

TEST(AttributedStringLinks, LeavesTextWithoutCompleteAnchorsPlain) {
  const char* texts[] = {
      "No links here.",
      "An <a href=\"x\">unfinished anchor",
      "Empty label <a href=\"x\"></a> stays",
      "",
  };
  for (const char* text : texts) {
    const AttributedString converted = NSAttributedString::attributedStringWithHyperLink(text);
    // Equality with a string built by append also covers the attributes; comparing string() alone
    // would miss a stray link.
    AttributedString plain;
    plain.append(text);
    EXPECT_EQ(converted, plain) << text;
    EXPECT_EQ(converted.string(), text);
  }
  EXPECT_EQ(NSAttributedString::attributedStringWithHyperLink(std::nullopt).length(), 0u);
}

TEST(AttributedStringLinks, LabelStyles) {
  const AttributedString white =
      NSAttributedString::whiteCenterAlignedAttributedStringWithString("Done");
  ASSERT_EQ(white.runs().size(), 1u);
  EXPECT_EQ(white.string(), "Done");
  EXPECT_EQ(white.runs()[0].attributes.color, AttributedStringColor::white());
  EXPECT_EQ(white.runs()[0].attributes.alignment, AttributedStringAlignment::Center);

  // A label of nothing but blanks still has to produce one run that carries colour and alignment.
  const AttributedString blue =
      NSAttributedString::blueLeftAlignedAttributedStringWithString("  \n");
  ASSERT_EQ(blue.runs().size(), 1u);
  EXPECT_EQ(blue.string(), "");
  EXPECT_EQ(blue.runs()[0].attributes.color, (AttributedStringColor{0.332, 0.593, 0.9567, 1.0}));
  EXPECT_EQ(blue.runs()[0].attributes.alignment, AttributedStringAlignment::Left);
}

}  // namespace
