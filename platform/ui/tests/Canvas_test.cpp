/*
 * Draws on small in-memory canvases and reads single pixels back, so gradients, strokes and PNG
 * encoding are checked without a display. The text tests compare measured sizes and look at font
 * lookup and markup handling instead. Their results depend on the fonts installed on the machine.
 */
#include "platform/ui/Canvas.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(Canvas, GradientAtNinetyDegreesPutsTheStartColourAtTheBottom) {
  Canvas canvas(20, 100);
  // At 90 degrees the colours run upwards while y grows downwards, so the first colour ends up at
  // y = 99. The sampled rows lie slightly inside the ends of the gradient, hence bounds of 245 and
  // 10 rather than exactly 255 and 0.
  canvas.drawLinearGradient(Path::rect(Rect::make(0, 0, 20, 100)),
                            {Color{1, 0, 0, 1}, Color{0, 0, 1, 1}}, 90);
  const PixelColor bottom = canvas.pixel(10, 99);
  const PixelColor top = canvas.pixel(10, 0);
  EXPECT_GT(bottom.red, 245);
  EXPECT_LT(bottom.blue, 10);
  EXPECT_GT(top.blue, 245);
  EXPECT_LT(top.red, 10);
  // Horizontal rows are even.
  EXPECT_EQ(canvas.pixel(0, 50), canvas.pixel(19, 50));
}

TEST(Canvas, StrokeIsCentredOnThePath) {
  Canvas canvas(10, 10);
  canvas.stroke(Path::rect(Rect::make(0, 0, 10, 10)), Color::black(), 2.0);
  EXPECT_EQ(canvas.pixel(0, 5), (PixelColor{0, 0, 0, 255}));  // the inner half of the line
  EXPECT_EQ(canvas.pixel(1, 5).alpha, 0);                     // nothing beyond it
  EXPECT_EQ(canvas.pixel(5, 5).alpha, 0);
}

TEST(Canvas, PNGRoundTripKeepsSizeAndPixels) {
  Canvas canvas(7, 5);
  canvas.fill(Rect::make(0, 0, 7, 5), Color{0, 0.5, 1, 1});
  const auto image = Image::fromPNGData(canvas.pngData());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), (Size{7, 5}));
  Canvas copy(7, 5);
  copy.drawImage(*image, Rect::make(0, 0, 7, 5));
  // Compared with the source pixel, not a constant, because green 0.5 falls between two 8-bit
  // values.
  EXPECT_EQ(copy.pixel(3, 3), canvas.pixel(3, 3));
  EXPECT_EQ(Image::fromPNGData({1, 2, 3}), nullptr);
}

TEST(Canvas, TextHeightGrowsWithTheLinesItNeeds) {
  const TextLayout one{"Further information", Font::system(11), Color::black(),
                       TextLayout::Align::Left};
  TextLayout two = one;
  two.markup =
      "Further information is available in the knowledge base article of the installer, which "
      "explains this.";
  const double h1 = measureText(one, 288).height;
  const double h2 = measureText(two, 288).height;
  EXPECT_GT(h1, 5);
  // At a width of 288 the longer text wraps to two lines; the tolerance allows for rounding in the
  // line height.
  EXPECT_NEAR(h2, 2 * h1, 1.0);
  EXPECT_LE(measureText(two, 288).width, 288);
}

TEST(Canvas, FontsByNameOnlyWhenInstalled) {
  const auto regular = Font::named("DejaVu Sans", 25);
  ASSERT_TRUE(regular) << "fonts-dejavu-core is not installed";
  EXPECT_EQ(regular->size, 25);
  EXPECT_FALSE(regular->bold);
  const auto bold =
      Font::named("DejaVuSans-Bold", 25);  // no such family: the style split finds none
  EXPECT_FALSE(bold);
  const auto styled = Font::named("DejaVu Sans-Bold", 25);
  ASSERT_TRUE(styled);
  EXPECT_TRUE(styled->bold);
  // The style after the hyphen is split off, leaving the family name alone.
  EXPECT_EQ(styled->family, "DejaVu Sans");
  EXPECT_FALSE(Font::named("No Such Font-UltraLight", 25));
}

TEST(Canvas, MarkupIsEscapedAndInvalidMarkupShowsAsText) {
  EXPECT_EQ(escapeMarkup("a < b & c"), "a &lt; b &amp; c");
  EXPECT_TRUE(isValidMarkup("<b>x</b>"));
  EXPECT_FALSE(isValidMarkup("<b>x"));
  // Drawn as the characters it holds rather than nothing.
  EXPECT_GT(measureText({"<b>x", Font::system(), Color::black(), TextLayout::Align::Left}, 0).width,
            measureText({"x", Font::system(), Color::black(), TextLayout::Align::Left}, 0).width);
}

}  // namespace
}  // namespace platform::ui
