#pragma once

// The introduction page of the installer window: what will be installed, chosen from the
// products assigned to this installation. One product gets a page of its own (a large icon and
// one sentence); a combination gets up to three rows of icon and short line.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Controls.h"

// The product images of the installer.
struct OVNProductImages {
  std::shared_ptr<platform::ui::Image> imageEnduserProtection;
  std::shared_ptr<platform::ui::Image> imageDeviceEncryption;
  std::shared_ptr<platform::ui::Image> imageOrvaneSheild;
  std::shared_ptr<platform::ui::Image> imageXDR;
  std::shared_ptr<platform::ui::Image> imageKTW;
  std::shared_ptr<platform::ui::Image> imageZTNA;
};

class OVNIntroductionPage : public platform::foundation::KeyValueObservable {
 public:
  // Looks a text up in the application's localisation table (the English text is the key).
  using Localizer = std::function<std::string(const std::string& english)>;

  OVNIntroductionPage(OVNProductImages images, Localizer localize);

  // Fills the page for the assigned-products bit set, the "DesiredFeatures" value of the cloud
  // configuration (null when absent) and the cross-grade fact, and shows its view as the only
  // subview of `statusView`.
  void displayIntroduction(std::uint64_t assignedProducts,
                           const platform::foundation::Value* desiredFeatures,
                           bool isCrossGradeInstalled, platform::ui::View& statusView);
  // Sets the icon and text of row 1, 2 or 3; any other row is ignored.
  void updateProductDescription(std::int64_t row, std::shared_ptr<platform::ui::Image> icon,
                                const std::string& text);

  bool shouldHideThirdProductProduct() const { return shouldHideThirdProductProduct_; }
  void setShouldHideThirdProductProduct(bool hide);
  bool shouldHideCrossGradeWarning() const { return shouldHideCrossGradeWarning_; }
  void setShouldHideCrossGradeWarning(bool hide);

  const OVNProductImages& images() const { return images_; }

  // The page's views (the window's outlets).
  std::shared_ptr<platform::ui::View> singleProductIntroductionView;
  std::shared_ptr<platform::ui::ImageView> singleProductIntroductionIcon;
  std::shared_ptr<platform::ui::TextField> singleProductIntroductionDescription;
  std::shared_ptr<platform::ui::View> introductionView;
  std::shared_ptr<platform::ui::ImageView> firstProductIcon;
  std::shared_ptr<platform::ui::TextField> firstProductDescription;
  std::shared_ptr<platform::ui::ImageView> secondProductIcon;
  std::shared_ptr<platform::ui::TextField> secondProductDescription;
  std::shared_ptr<platform::ui::ImageView> thirdProductIcon;
  std::shared_ptr<platform::ui::TextField> thirdProductDescription;
  std::shared_ptr<platform::ui::TextField> crossGradeWarning;

 private:
  bool showSingleProduct(std::uint64_t p, std::uint64_t f, bool desiresVRX);
  void showMultiProduct(std::uint64_t f);

  OVNProductImages images_;
  Localizer localize_;
  bool shouldHideThirdProductProduct_ = false;
  bool shouldHideCrossGradeWarning_ = false;
};
