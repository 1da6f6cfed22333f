/*
 * Renders the installer's views to a canvas and compares single pixels, then checks how a step
 * drives its box, how the link field takes clicks and how text height is measured. Canvas rows
 * count from the top, so the last row is the bottom edge.
 */
#include "Installer/Installer/OVNInstallerViews.h"

#include <gtest/gtest.h>

#include "Installer/Installer/NSAttributedString+SizeCalculations.h"
#include "platform/ui/Window.h"

using namespace platform::ui;

namespace {

PixelColor rgb(double r, double g, double b) {
  auto c = [](double v) { return static_cast<std::uint8_t>(v * 255 + 0.5); };
  return {c(r), c(g), c(b), 255};
}

// The tolerance is for the colours only; alpha has to match exactly. The trace names the case in a
// failure message.
void expectNear(PixelColor actual, PixelColor expected, int tolerance, const char* where) {
  SCOPED_TRACE(where);
  EXPECT_NEAR(actual.red, expected.red, tolerance);
  EXPECT_NEAR(actual.green, expected.green, tolerance);
  EXPECT_NEAR(actual.blue, expected.blue, tolerance);
  EXPECT_EQ(actual.alpha, expected.alpha);
}

TEST(OVNInstallerViews, GradientViewsPutTheStartColourAtTheBottomEdge) {
  // The banner's components in single precision.
  EXPECT_EQ(OVNBannerView::kGreen, 0.35686275f);
  // These are 91/255 and 200/255, the same fractions the banner case below expects at its bottom
  // edge.
  EXPECT_EQ(OVNBannerView::kStartBlue, 0.78431374f);
  struct Case {
    const char* name;
    std::shared_ptr<View> view;
    PixelColor bottom, top;
  } cases[] = {
      {"banner", std::make_shared<OVNBannerView>(Rect::make(0, 0, 40, 200)),
       rgb(0, 91.0 / 255, 200.0 / 255), rgb(0, 91.0 / 255, 1.0)},
      {"bottom bar", std::make_shared<OVNBottomBarView>(Rect::make(0, 0, 40, 200)),
       rgb(0.65, 0.65, 0.65), rgb(0.9, 0.9, 0.9)},
  };
  for (const Case& c : cases) {
    const auto canvas = c.view->render();
    // A pixel's centre lies half a pixel inside the edge, so its colour is already slightly past
    // the gradient's end colour. The tolerance of 2 covers that and rounding.
    expectNear(canvas->pixel(20, 199), c.bottom, 2, c.name);
    expectNear(canvas->pixel(20, 0), c.top, 2, c.name);
  }
}

TEST(OVNInstallerViews, StatusViewIsWhiteWithAHalfClippedGreyOutline) {
  OVNStatusView status(Rect::make(0, 0, 40, 30));
  const auto canvas = status.render();
  // The 1.0-wide line is centred on the bounds: its inner half covers the edge pixels at half
  // strength over white.
  const PixelColor edge = canvas->pixel(0, 15);
  // Half grey 0.75 and half white average to 0.875, which is about 223.
  EXPECT_NEAR(edge.red, (0.75 + 1.0) / 2 * 255, 2);
  EXPECT_EQ(edge.alpha, 255);
  expectNear(canvas->pixel(20, 29), edge, 1, "bottom edge");
  // The line reaches only half a pixel inward, so the second column must be pure white, with no
  // tolerance.
  expectNear(canvas->pixel(1, 15), rgb(1, 1, 1), 0, "inside");
}

TEST(OVNInstallerViews, BoxBorderIsTwoWideAndRedrawsOnlyOnChange) {
  auto box = std::make_shared<OVNInstallerBoxView>(Rect::make(0, 0, 20, 20));
  EXPECT_EQ(box->render()->pixel(0, 10).alpha, 0);  // no border before the window wakes it
  // A box made in code does not get this call by itself, so the test makes it to turn the border
  // on.
  box->awakeFromNib();
  auto canvas = box->render();
  EXPECT_EQ(canvas->pixel(0, 10), (PixelColor{0, 0, 0, 255}));
  EXPECT_EQ(canvas->pixel(2, 10).alpha, 0);  // the inner half of a 2.0 line is one pixel
  // render() cleared the request; the same value asks for nothing.
  box->setBorderIsVisible(true);
  EXPECT_FALSE(box->needsDisplay());
  box->setBorderIsVisible(false);
  EXPECT_TRUE(box->needsDisplay());
  EXPECT_EQ(box->render()->pixel(0, 10).alpha, 0);
}

TEST(OVNInstallerViews, StepFollowsItsBoxAndIgnoresCallsWithout) {
  OVNInstallerStep step;
  step.setHidden(true);
  step.setFrame(Rect::make(1, 2, 3, 4));
  // Without a box the earlier calls have nothing to act on, and the frame reads as an empty
  // rectangle.
  EXPECT_EQ(step.frame(), Rect{});
  auto box = std::make_shared<View>(Rect::make(5, 5, 10, 10));
  step.setBox(box);
  step.setCurrent(false);
  // A step that is not current is dimmed to half opacity instead of being hidden.
  EXPECT_EQ(box->alphaValue(), 0.5);
  step.setCurrent(true);
  EXPECT_EQ(box->alphaValue(), 1.0);
  step.setFrame(Rect::make(1, 2, 3, 4));
  EXPECT_EQ(box->frame(), Rect::make(1, 2, 3, 4));
  step.setHidden(true);
  EXPECT_TRUE(box->isHidden());
  // This was the only owner of the box, so the step is back to answering as it did before it had
  // one.
  box.reset();  // the outlet is weak
  EXPECT_EQ(step.frame(), Rect{});
}

TEST(OVNInstallerViews, ClickAnywhereOnTheLinkFieldSendsItsAction) {
  auto field = std::make_shared<OVNClickableTextField>(Rect::make(0, 0, 200, 20));
  field->setStringValue("KB");
  int sent = 0;
  field->setAction([&](Control&) { ++sent; });
  auto root = std::make_shared<View>(Rect::make(0, 0, 300, 50));
  root->addSubview(field);
  // Far right of the field, where no text is.
  auto hit = root->hitTest({190, 10});
  ASSERT_EQ(hit, field);
  hit->mouseDown({190, 10});
  EXPECT_EQ(sent, 1);
  // The pointing hand covers the whole bounds, matching the area that takes clicks.
  EXPECT_EQ(field->cursorRects(),
            (std::vector<CursorRect>{{field->bounds(), Cursor::PointingHand}}));
}

TEST(OVNInstallerViews, AccessoryTextInsetAndBackground) {
  OVNAccessoryTextView view(Rect::make(0, 0, 60, 20));
  // The black span makes the text's own area opaque, so the first opaque column shows where the
  // text begins.
  view.setMarkup("<span background=\"black\">MMMMMMMMMM</span>");
  view.setDrawsBackground(false);
  auto canvas = view.render();
  EXPECT_EQ(canvas->pixel(0, 8).alpha, 0);    // the 1.0 inset on the left
  EXPECT_EQ(canvas->pixel(1, 8).alpha, 255);  // then the text's own background
  view.setDrawsBackground(true);
  // With the background on, white fills the whole bounds, including the inset column that was
  // transparent before.
  EXPECT_EQ(view.render()->pixel(0, 8), (PixelColor{255, 255, 255, 255}));
}

TEST(OVNInstallerViews, HeightGrowsWithTheLinesAtTheWidth) {
  const Font small = Font::system(Font::smallSystemFontSize());
  const TextLayout one{"Further information is available in KB 123.", small, Color::black(),
                       TextLayout::Align::Left};
  // Copying the first layout leaves the markup as the only difference, so the height can change
  // only through wrapping.
  TextLayout two = one;
  two.markup =
      "Further information is available in the knowledge base article <u>123456</u> that explains "
      "it.";
  const double h1 = NSAttributedString::heightForDrawingWithMaximumWidth(one, 288);
  const double h2 = NSAttributedString::heightForDrawingWithMaximumWidth(two, 288);
  // At a width of 288 the short text takes one line and the long one two.
  EXPECT_NEAR(h2, 2 * h1, 1.0);
  // Runs with a link measure as their text does.
  platform::foundation::AttributedString runs("Further information is available in ");
  platform::foundation::AttributedStringAttributes link;
  link.link = "https://kb.example.test/kb/en-us/1";
  runs.append("KB 123", link);
  runs.append(".");
  // The three runs join into the same sentence as `one`, so adding a link must not change the
  // measured height.
  EXPECT_NEAR(NSAttributedString::heightForDrawingWithMaximumWidth(runs, small, 288), h1, 0.5);
}

}  // namespace
