/*
 * Builds two view trees once, a single-product page and a three-row page, then for each display
 * picks one by the product bit set, fills it and puts it into the caller's status view.
 * displayIntroduction drives this: showSingleProduct is asked first, and showMultiProduct fills
 * the rows just when the answer is false. The third row and the cross-grade note are hidden or
 * shown through two flags, whose setters announce a key that the views are bound to. Both trees
 * belong to the page object and are reused by later displays.
 */
#include "Installer/Installer/OVNIntroductionPage.h"

#include <pthread.h>

#include "Installer/Installer/OVNThreadName.h"
#include "foundation/OrvaneLogger.h"

using platform::foundation::Value;
using platform::ui::Font;
using platform::ui::ImageView;
using platform::ui::Rect;
using platform::ui::TextField;
using platform::ui::View;

namespace {

constexpr std::uint64_t kDeviceEncryption = 2;
constexpr std::uint64_t kZeroTrust = 32;

// The text is also the key given to localize_, so an edit here needs the same edit in the
// localisation table.
const char* const kXDRSensorSentence =
    "XDR Sensor: Data collection for advanced threat analysis. This app downloads and installs the "
    "latest version.";
const char* const kXDRSensorRow = "XDR Sensor: Data collection for advanced threat analysis.";
const char* const kDeviceEncryptionRow =
    "Device Encryption: Protects your data if your device is lost or stolen.";
const char* const kZeroTrustRow =
    "Zero Trust Network Access: Protect resources with Zero Trust access control.";

std::string threadName() { return OVNCurrentThreadName(); }

// The "DesiredFeatures" value holds "VRX": a text containing it, or an array with such a text.
bool containsVRX(const Value* features) {
  if (!features) return false;
  // A text value is decided here at once by a substring search, so "A,VRX" counts as well.
  if (const std::string* text = features->asString()) return text->find("VRX") != std::string::npos;
  if (const auto* array = features->asArray()) {
    for (const Value& item : *array) {
      if (const std::string* text = item.asString(); text && text->find("VRX") != std::string::npos)
        return true;
    }
  }
  return false;
}

}  // namespace

OVNIntroductionPage::OVNIntroductionPage(OVNProductImages images, Localizer localize)
    : images_(std::move(images)), localize_(std::move(localize)) {
  // An empty std::function would throw when called, so it is replaced by one that returns the
  // English text. This has to come before the cross-grade note below is localised.
  if (!localize_) localize_ = [](const std::string& english) { return english; };
  // The single-product page: a large icon above one sentence.
  singleProductIntroductionView = std::make_shared<View>(Rect::make(0, 0, 560, 266));
  singleProductIntroductionIcon = std::make_shared<ImageView>(Rect::make(216, 16, 128, 128));
  singleProductIntroductionDescription = std::make_shared<TextField>(Rect::make(40, 156, 480, 80));
  singleProductIntroductionDescription->setAlignment(platform::ui::TextLayout::Align::Center);
  singleProductIntroductionView->addSubview(singleProductIntroductionIcon);
  singleProductIntroductionView->addSubview(singleProductIntroductionDescription);
  // The multi-product page: three rows of icon and line, and the cross-grade note.
  introductionView = std::make_shared<View>(Rect::make(0, 0, 560, 266));
  // The lambda takes the member pointers by reference and fills them, so it must run before the
  // bindings below use them. Rows 68 apart with icons 56 high leave a gap of 12. The text starts
  // at 40 + 56 + 16 = 112 and ends at 520, which leaves 40 at the right edge.
  auto row = [this](double y, std::shared_ptr<ImageView>& icon, std::shared_ptr<TextField>& text) {
    icon = std::make_shared<ImageView>(Rect::make(40, y, 56, 56));
    text = std::make_shared<TextField>(Rect::make(112, y + 8, 408, 44));
    introductionView->addSubview(icon);
    introductionView->addSubview(text);
  };
  row(16, firstProductIcon, firstProductDescription);
  row(84, secondProductIcon, secondProductDescription);
  row(152, thirdProductIcon, thirdProductDescription);
  crossGradeWarning = std::make_shared<TextField>(Rect::make(40, 220, 480, 40));
  crossGradeWarning->setFont(Font::system(Font::smallSystemFontSize()));
  crossGradeWarning->setStringValue(localize_(
      "Another security product is installed. It will be replaced by the products below."));
  introductionView->addSubview(crossGradeWarning);
  // The views follow the two flags.
  thirdProductIcon->bind(*this, "shouldHideThirdProductProduct",
                         [this] { thirdProductIcon->setHidden(shouldHideThirdProductProduct_); });
  // Icon and text listen to the same key, so one flag hides the whole row. The key strings must
  // match those in the setters exactly, or the views stop following the flags.
  thirdProductDescription->bind(*this, "shouldHideThirdProductProduct", [this] {
    thirdProductDescription->setHidden(shouldHideThirdProductProduct_);
  });
  crossGradeWarning->bind(*this, "shouldHideCrossGradeWarning",
                          [this] { crossGradeWarning->setHidden(shouldHideCrossGradeWarning_); });
}

void OVNIntroductionPage::setShouldHideThirdProductProduct(bool hide) {
  // The field is stored first, because the bound blocks read it when the key is announced.
  shouldHideThirdProductProduct_ = hide;
  didChangeValueForKey("shouldHideThirdProductProduct");
}

void OVNIntroductionPage::setShouldHideCrossGradeWarning(bool hide) {
  shouldHideCrossGradeWarning_ = hide;
  didChangeValueForKey("shouldHideCrossGradeWarning");
}

void OVNIntroductionPage::updateProductDescription(std::int64_t row,
                                                   std::shared_ptr<platform::ui::Image> icon,
                                                   const std::string& text) {
  std::shared_ptr<ImageView> iconView;
  std::shared_ptr<TextField> textField;
  switch (row) {
    case 1:
      iconView = firstProductIcon, textField = firstProductDescription;
      break;
    case 2:
      iconView = secondProductIcon, textField = secondProductDescription;
      break;
    case 3:
      iconView = thirdProductIcon, textField = thirdProductDescription;
      break;
    // Returning here keeps the two pointers, still null, from being dereferenced below.
    default:
      return;
  }
  iconView->setImage(std::move(icon));
  textField->setStringValue(text);
}

// `p` is compared whole, so just the listed sets match: 21 is 16 + 4 + 1 and gets a page, while 37
// (32 + 4 + 1) matches no branch and returns false with the views untouched. `f` is the same set
// before masking.
bool OVNIntroductionPage::showSingleProduct(std::uint64_t p, std::uint64_t f, bool desiresVRX) {
  std::shared_ptr<platform::ui::Image> icon;
  // Each branch that goes on to the end sets this, so localize_ never gets a std::string made from
  // null.
  const char* text = nullptr;
  if (p == 1) {
    icon = images_.imageEnduserProtection;
    text =
        "Orvane Endpoint Protection protects your Mac from viruses, spyware and more. This app "
        "downloads and "
        "installs the latest version.";
  } else if (p == 2) {
    icon = images_.imageDeviceEncryption;
    text =
        "Orvane Device Encryption protects your data if your Mac is lost or stolen. This app "
        "downloads and "
        "installs the latest version.";
  } else if (p == 4) {
    icon = images_.imageOrvaneSheild;
    text =
        "Orvane Parapet protects your Mac against ransomware and exploits. This app downloads and "
        "installs the "
        "latest version.";
  } else if (p == 5) {
    icon = images_.imageOrvaneSheild;
    text =
        "Orvane Parapet Advanced protects your Mac against malware, exploits, web threats and "
        "ransomware. This "
        "app downloads and installs the latest version.";
  } else if (p == 16) {
    icon = desiresVRX ? images_.imageKTW : images_.imageXDR;
    text = kXDRSensorSentence;
  } else if (p == 21) {
    icon = images_.imageOrvaneSheild;
    text =
        "Orvane Parapet Advanced with XDR protects your Mac against malware, exploits, web threats "
        "and "
        "ransomware, plus advanced threat analysis. This app downloads and installs the latest "
        "version.";
  } else if (p == 29) {
    icon = images_.imageOrvaneSheild;
    text =
        "Orvane Parapet Advanced with XDR and KTW protects your Mac against malware, exploits, web "
        "threats and "
        "ransomware, plus advanced threat analysis and our KTW service. This app downloads and "
        "installs the "
        "latest version.";
  } else if ((f & 47) == 8) {
    // The mask 47 leaves out 16, so 8 and 24 both arrive here (24 & 47 = 8), while 40 keeps its 32
    // and does not.
    icon = images_.imageKTW;
    text = kXDRSensorSentence;
  } else if (p == 32) {
    icon = images_.imageZTNA;
    text =
        "Orvane Zero Trust Network Access protects resources with Zero Trust access control. This "
        "app downloads "
        "and installs the latest version.";
  } else {
    return false;
  }
  singleProductIntroductionIcon->setImage(icon);
  singleProductIntroductionDescription->setStringValue(localize_(text));
  return true;
}

void OVNIntroductionPage::showMultiProduct(std::uint64_t f) {
  // The mask 29 (16 + 8 + 4 + 1) drops the bits 2 and 32, which get rows of their own below. For
  // 39 it leaves 5, so row 1 shows Parapet Advanced, row 2 Device Encryption and row 3 Zero Trust.
  switch (f & 29) {
    case 1:
      updateProductDescription(
          1, images_.imageEnduserProtection,
          localize_("Endpoint Protection: Protects against viruses, spyware and more."));
      break;
    case 4:
      updateProductDescription(1, images_.imageOrvaneSheild,
                               localize_("Parapet: Protects against ransomware and exploits."));
      break;
    case 5:
      updateProductDescription(
          1, images_.imageOrvaneSheild,
          localize_("Parapet Advanced: Protects against malware, ransomware and exploits."));
      break;
    case 16:
      updateProductDescription(1, images_.imageXDR, localize_(kXDRSensorRow));
      break;
    case 21:
      updateProductDescription(
          1, images_.imageOrvaneSheild,
          localize_(
              "Parapet with XDR: Protects against ransomware, exploits, plus threat analysis."));
      break;
    case 29:
      updateProductDescription(
          1, images_.imageOrvaneSheild,
          localize_(
              "Parapet with XDR and KTW: Protects against ransomware, exploits, plus our KTW."));
      break;
    default:
      // Catches bit 8 without 4 and 1, whether or not 16 is set: 58 & 29 is 24, which has no case,
      // but 58 & 13 is 8.
      if ((f & 13) == 8) updateProductDescription(1, images_.imageKTW, localize_(kXDRSensorRow));
      break;
  }
  // Hidden first, so that a third row shown by an earlier display does not stay when this set
  // needs fewer.
  setShouldHideThirdProductProduct(true);
  if (f & kDeviceEncryption) {
    updateProductDescription(2, images_.imageDeviceEncryption, localize_(kDeviceEncryptionRow));
    if (f & kZeroTrust) {
      setShouldHideThirdProductProduct(false);
      updateProductDescription(3, images_.imageZTNA, localize_(kZeroTrustRow));
    }
  } else if (f & kZeroTrust) {
    // Without Device Encryption this line moves up to row 2, so that no gap is left: 37 fills rows
    // 1 and 2.
    updateProductDescription(2, images_.imageZTNA, localize_(kZeroTrustRow));
  }
}

void OVNIntroductionPage::displayIntroduction(std::uint64_t assignedProducts,
                                              const Value* desiredFeatures,
                                              bool isCrossGradeInstalled, View& statusView) {
  setShouldHideCrossGradeWarning(!isCrossGradeInstalled);
  const std::uint64_t p = assignedProducts & 63;  // the consumer edition's bit does not count
  OrvaneLogger::install().debug(
      "<%@>[OVNOrvaneBootstrapAppDelegate.%@]: -----> assignedProducts: %d", threadName(),
      std::string("displayIntroduction"), static_cast<int>(p));
  std::shared_ptr<View> page;
  // For 69 (64 + 5) `p` is 5 and the single page matches. The unmasked set can be passed along,
  // since the masks 47 and 29 drop 64 as well.
  if (showSingleProduct(p, assignedProducts, containsVRX(desiredFeatures))) {
    page = singleProductIntroductionView;
  } else {
    showMultiProduct(assignedProducts);
    page = introductionView;
  }
  // The loop walks a copy of the list, because removing a view changes the list it stands in. A
  // page shown before is removed too, but lives on through its member pointer.
  for (const auto& sub : std::vector<std::shared_ptr<View>>(statusView.subviews()))
    sub->removeFromSuperview();
  page->setFrame(Rect{{0, 0}, statusView.frame().size});
  statusView.addSubview(page);
}
