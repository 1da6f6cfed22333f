/*
 * Supplies a web view controller that shows a page's address in a label instead of loading the
 * page; the factory is the one way to obtain it.
 */
#include "standins/remotesession/DXUIBase/DXUIBase.h"

#include "platform/ui/Controls.h"

namespace {

class AddressViewController final : public DXWebViewControllerCompatibility {
 public:
  explicit AddressViewController(std::shared_ptr<DXWebViewDataSource> source)
      : source_(std::move(source)),
        view_(std::make_shared<platform::ui::View>(platform::ui::Rect::make(0, 0, 490, 450))),
        label_(std::make_shared<platform::ui::TextField>(platform::ui::Rect::make(0, 0, 490, 20))) {
    view_->addSubview(label_);
  }
  // The address is read here and not in the constructor, so the label carries no address before
  // load() runs, and calling it again picks up a changed one.
  void load() override { label_->setStringValue(source_->pageAddress()); }
  std::shared_ptr<platform::ui::View> view() const override { return view_; }

 private:
  std::shared_ptr<DXWebViewDataSource> source_;
  std::shared_ptr<platform::ui::View> view_;
  std::shared_ptr<platform::ui::TextField> label_;
};

}  // namespace

std::shared_ptr<DXWebViewControllerCompatibility>
DXWebViewControllerFactory::createWebViewController(
    std::shared_ptr<DXWebViewDataSource> viewModel) {
  // load() uses the source unchecked, so a null one must stop here.
  if (!viewModel) return nullptr;
  return std::make_shared<AddressViewController>(std::move(viewModel));
}
