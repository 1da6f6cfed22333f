/*
 * Checks which icon and text the introduction page picks for a set of product bits, in the layout
 * for one product and in the layout with three rows. Tables pair each set with the expected
 * result, and displayIntroduction() is called once per case. The fixture makes the outcome
 * traceable: pictures are told apart by object, looked-up texts carry a prefix, and untouched
 * fields keep a marker text.
 */
#include "Installer/Installer/OVNIntroductionPage.h"

#include <gtest/gtest.h>

using platform::foundation::Value;
using namespace platform::ui;

namespace {

// Each call gives a new object. The pixel does not matter, as iconName() compares pointers.
std::shared_ptr<Image> pixelImage() {
  Canvas canvas(1, 1);
  return Image::fromCanvas(canvas);
}

// Put into the row texts beforehand; a row that still holds it was not written by the page.
const char* const kNib = "(as the nib has it)";

// Apart from the test class, so that a table test can also make a new one for each case.
struct Fixture {
  Fixture()
      : images{pixelImage(), pixelImage(), pixelImage(), pixelImage(), pixelImage(), pixelImage()},
        // Marks each text as looked up, so a text that skipped the table shows.
        page(images, [](const std::string& english) { return "L:" + english; }) {
    for (const auto& field : {page.firstProductDescription, page.secondProductDescription,
                              page.thirdProductDescription}) {
      field->setStringValue(kNib);
    }
  }
  // "none" is an empty icon; "?" is a picture from outside the set, which matches no expected
  // name.
  std::string iconName(const std::shared_ptr<Image>& image) const {
    if (!image) return "none";
    if (image == images.imageEnduserProtection) return "EP";
    if (image == images.imageDeviceEncryption) return "DE";
    if (image == images.imageOrvaneSheild) return "SH";
    if (image == images.imageXDR) return "XDR";
    if (image == images.imageKTW) return "KTW";
    if (image == images.imageZTNA) return "ZTNA";
    return "?";
  }

  // Declared before the page, which is built from it: members are initialised in this order.
  OVNProductImages images;
  OVNIntroductionPage page;
  // Has to precede statusView, which is bound to it.
  std::shared_ptr<View> status = std::make_shared<View>(Rect::make(0, 0, 560, 300));
  View& statusView = *status;
};

class IntroductionPage : public ::testing::Test, protected Fixture {};

// The prefix stands once at the front, so the two sentences may not be joined from two looked-up
// parts.
const std::string kXDRSentence =
    "L:XDR Sensor: Data collection for advanced threat analysis. This app downloads and installs "
    "the latest version.";
const std::string kEP = "L:Endpoint Protection: Protects against viruses, spyware and more.";
const std::string kDE = "L:Device Encryption: Protects your data if your device is lost or stolen.";
const std::string kZT =
    "L:Zero Trust Network Access: Protect resources with Zero Trust access control.";
const std::string kParapetAdvanced =
    "L:Parapet Advanced: Protects against malware, ransomware and exploits.";
const std::string kXDRRow = "L:XDR Sensor: Data collection for advanced threat analysis.";

TEST_F(IntroductionPage, SingleProductPages) {
  // The bits add up: 5 is 1 + 4, 21 is 1 + 4 + 16 and 29 also has 8. For 16 the feature string
  // changes the icon but not the text.
  struct Case {
    std::uint64_t products;
    const char* features;
    const char* icon;
    std::string textStart;
  } cases[] = {
      {1, nullptr, "EP", "L:Orvane Endpoint Protection protects your Mac"},
      {2, nullptr, "DE", "L:Orvane Device Encryption protects"},
      {4, nullptr, "SH", "L:Orvane Parapet protects"},
      {5, nullptr, "SH", "L:Orvane Parapet Advanced protects"},
      {16, nullptr, "XDR", kXDRSentence},
      {16, "EDR,VRX", "KTW", kXDRSentence},
      {16 | 64, nullptr, "XDR", kXDRSentence},  // the consumer bit does not count
      {21, nullptr, "SH", "L:Orvane Parapet Advanced with XDR protects"},
      {29, nullptr, "SH", "L:Orvane Parapet Advanced with XDR and KTW protects"},
      {8, nullptr, "KTW", kXDRSentence},
      {24, nullptr, "KTW", kXDRSentence},  // F masked with 47 is 8
      {8 | 64, nullptr, "KTW", kXDRSentence},
      {32, nullptr, "ZTNA", "L:Orvane Zero Trust Network Access protects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.products);
    // Lives through the call, which takes its address. A case without features passes a null
    // pointer, not an empty value.
    const Value features = c.features ? Value(std::string(c.features)) : Value();
    page.displayIntroduction(c.products, c.features ? &features : nullptr, false, statusView);
    // The view is reused from case to case, so a count of 1 also shows that the earlier
    // introduction was taken out.
    ASSERT_EQ(statusView.subviews().size(), 1u);
    EXPECT_EQ(statusView.subviews()[0], page.singleProductIntroductionView);
    EXPECT_EQ(iconName(page.singleProductIntroductionIcon->image()), c.icon);
    // Searching backwards from position 0 can match only at the front, so this tests how the text
    // starts.
    EXPECT_EQ(page.singleProductIntroductionDescription->stringValue().rfind(c.textStart, 0), 0u)
        << page.singleProductIntroductionDescription->stringValue();
  }
}

TEST_F(IntroductionPage, MultiProductRows) {
  // Rows depend on the combination: 39 is 1 + 2 + 4 + 32 and fills three. In 34 the first row
  // stays empty and ZTNA is third, but in 33, without the bit 2, it moves up to the second and the
  // third is hidden.
  struct Case {
    std::uint64_t products;
    const char *first, *second, *third;  // icons
    std::string firstText, secondText, thirdText;
    bool thirdHidden;
  } cases[] = {
      {3, "EP", "DE", "none", kEP, kDE, kNib, true},
      {39, "SH", "DE", "ZTNA", kParapetAdvanced, kDE, kZT, false},
      {34, "none", "DE", "ZTNA", kNib, kDE, kZT, false},
      {33, "EP", "ZTNA", "none", kEP, kZT, kNib, true},
      {0, "none", "none", "none", kNib, kNib, kNib, true},
      {64, "none", "none", "none", kNib, kNib, kNib, true},
      {18, "XDR", "DE", "none", kXDRRow, kDE, kNib, true},
      {10, "KTW", "DE", "none", kXDRRow, kDE, kNib, true},  // F masked with 13 is 8
      {11, "none", "DE", "none", kNib, kDE, kNib, true},    // M = 9: no first row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.products);
    // A row that is not written keeps its text, so a shared page would show the case before.
    Fixture fresh;  // every case starts from the nib's content
    fresh.page.displayIntroduction(c.products, nullptr, true, fresh.statusView);
    auto& p = fresh.page;
    EXPECT_EQ(fresh.statusView.subviews().at(0), p.introductionView);
    EXPECT_EQ(fresh.iconName(p.firstProductIcon->image()), c.first);
    EXPECT_EQ(fresh.iconName(p.secondProductIcon->image()), c.second);
    EXPECT_EQ(fresh.iconName(p.thirdProductIcon->image()), c.third);
    EXPECT_EQ(p.firstProductDescription->stringValue(), c.firstText);
    EXPECT_EQ(p.secondProductDescription->stringValue(), c.secondText);
    EXPECT_EQ(p.thirdProductDescription->stringValue(), c.thirdText);
    EXPECT_EQ(p.shouldHideThirdProductProduct(), c.thirdHidden);
    // The bound views follow the flags.
    EXPECT_EQ(p.thirdProductDescription->isHidden(), c.thirdHidden);
    // The third argument is true in this test and the note is shown; the next test passes false
    // and it is hidden.
    EXPECT_FALSE(p.shouldHideCrossGradeWarning());
    EXPECT_FALSE(p.crossGradeWarning->isHidden());
  }
}

TEST_F(IntroductionPage, RowUpdatesIgnoreOtherIndexesAndCrossGradeNoteHides) {
  // Rows count from 1 to 3, so 0 and 4 are the nearest indexes outside. The first and third rows
  // are checked, where an index off by one would land.
  page.updateProductDescription(0, images.imageZTNA, "x");
  page.updateProductDescription(4, images.imageZTNA, "x");
  EXPECT_EQ(page.firstProductDescription->stringValue(), kNib);
  EXPECT_EQ(page.thirdProductDescription->stringValue(), kNib);
  page.displayIntroduction(1, nullptr, false, statusView);
  EXPECT_TRUE(page.shouldHideCrossGradeWarning());
  EXPECT_TRUE(page.crossGradeWarning->isHidden());
}

}  // namespace
