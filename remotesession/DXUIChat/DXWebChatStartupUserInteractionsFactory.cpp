/*
 * Listens for chats and opens a window for those that start. The factory gets a startup view
 * model, wraps it in an interaction and starts it before handing it out. When the view model
 * reports a chat, the interaction builds a window controller from the chat's view models and the
 * shared grabbing and invitation objects, then lets that controller keep itself alive.
 */
#include "remotesession/DXUIChat/DXWebChatStartupUserInteractionsFactory.h"

#include "remotesession/DXUIChat/DXWebChatWindowController.h"

namespace {

// One listening for chats: a window for each chat that starts (private to the framework).
class DXWebChatStartupUserInteractions final
    : public DXWebChatStartupDelegate,
      public DXUserInteractions,
      public std::enable_shared_from_this<DXWebChatStartupUserInteractions> {
 public:
  DXWebChatStartupUserInteractions(
      std::shared_ptr<DXWebChatStartupViewModel> viewModel,
      std::shared_ptr<DXGrabbing> grabbingConfiguration,
      std::shared_ptr<DXInvitationSelectViewControllerFactory> invitationFactory)
      : viewModel_(std::move(viewModel)),
        grabbingConfiguration_(std::move(grabbingConfiguration)),
        invitationFactory_(std::move(invitationFactory)) {}

  // Listens from here on (the view model holds the interaction weakly).
  void start() {
    // This cannot move into the constructor, since shared_from_this needs an owning shared_ptr.
    // The delegate is set before registering, so a chat reported during registration already finds
    // it.
    viewModel_->setDelegate(std::static_pointer_cast<DXWebChatStartupDelegate>(shared_from_this()));
    viewModel_->registerChatListener();
  }

  void chatDidStartWithWebChatViewModelInformUserViewModel(
      std::shared_ptr<DXWebChatViewModel> chat,
      std::shared_ptr<DXWebChatInformUserViewModel> informUser) override {
    auto controller = DXWebChatWindowController::make(std::move(chat), std::move(informUser),
                                                      grabbingConfiguration_, invitationFactory_);
    if (!controller) return;
    // The local pointer ends with this method; the self-reference keeps the controller until its
    // window closes or closeChat clears it.
    controller->setInstance(controller);
    auto window = controller->window();
    if (!window) return;
    window->setMinSize({490, 450});
    // Ordering to the back shows a new chat without covering the user's other windows.
    if (!window->isVisible()) window->orderBack();
  }

 private:
  std::shared_ptr<DXWebChatStartupViewModel> viewModel_;
  std::shared_ptr<DXGrabbing> grabbingConfiguration_;
  std::shared_ptr<DXInvitationSelectViewControllerFactory> invitationFactory_;
};

}  // namespace

DXWebChatStartupUserInteractionsFactory::DXWebChatStartupUserInteractionsFactory(
    std::shared_ptr<DXWebChatStartupViewModelFactory> viewModelFactory,
    std::shared_ptr<DXGrabbing> grabbingConfiguration,
    std::shared_ptr<DXInvitationSelectViewControllerFactory> invitationFactory)
    : viewModelFactory_(std::move(viewModelFactory)),
      grabbingConfiguration_(std::move(grabbingConfiguration)),
      invitationFactory_(std::move(invitationFactory)) {}

DXWebChatStartupUserInteractionsFactory::~DXWebChatStartupUserInteractionsFactory() = default;

std::shared_ptr<DXUserInteractions> DXWebChatStartupUserInteractionsFactory::newUserInteraction() {
  if (!viewModelFactory_) return nullptr;
  std::shared_ptr<DXWebChatStartupViewModel> viewModel =
      viewModelFactory_->newWebChatStartupViewModel();
  if (!viewModel) return nullptr;
  auto interaction = std::make_shared<DXWebChatStartupUserInteractions>(
      std::move(viewModel), grabbingConfiguration_, invitationFactory_);
  interaction->start();
  // The caller has to keep this pointer: once the interaction is gone, the weakly held delegate is
  // too.
  return interaction;
}
