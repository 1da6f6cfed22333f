/*
 * Declares the controller that joins one chat's view models, web view and window. It is the
 * delegate of both view models: the chat one sends it desktop requests such as file picking, the
 * other sends errors, which go to the error handler. Instances come from make, and whoever
 * receives one must call setInstance on it or hold the pointer, or the controller ends.
 */
#pragma once

// The chat window: the host's web view in a window of its own, and what the chat page asks of the
// desktop (private to the framework). Main thread.

#include <memory>
#include <vector>

#include "remotesession/DXUIChat/DXWebChatInformUserErrorHandler.h"
#include "standins/remotesession/DXCoreUI/DXCoreUI.h"
#include "standins/remotesession/DXUIBase/DXUIBase.h"
#include "standins/remotesession/DXUIChatViewModels/DXUIChatViewModels.h"

class DXWebChatWindowController final : public DXWindowController,
                                        public DXWebChatInformUserDelegate,
                                        public DXWebChatDelegate {
  // Being private, this type cannot be named by outside code. It lets make_shared use the public
  // constructor while creation stays with make, which checks the parts, sets the delegates and
  // loads the page.
  struct Key {};

 public:
  // nullptr when the chat has no web-view data source (no window then).
  static std::shared_ptr<DXWebChatWindowController> make(
      std::shared_ptr<DXWebChatViewModel> viewModel,
      std::shared_ptr<DXWebChatInformUserViewModel> informUserViewModel,
      std::shared_ptr<DXGrabbing> grabbingConfiguration,
      std::shared_ptr<DXInvitationSelectViewControllerFactory> invitationFactory);
  DXWebChatWindowController(Key, std::shared_ptr<DXWebChatViewModel> viewModel,
                            std::shared_ptr<DXWebChatInformUserViewModel> informUserViewModel,
                            std::shared_ptr<DXWebViewControllerCompatibility> webViewController,
                            std::shared_ptr<DXGrabbing> grabbingConfiguration,
                            std::shared_ptr<DXInvitationSelectViewControllerFactory> invitation);
  ~DXWebChatWindowController() override;

  // The accessors return references to members, so copy the pointer if it has to outlive the
  // controller.
  const std::shared_ptr<DXWebChatViewModel>& viewModel() const { return viewModel_; }
  const std::shared_ptr<DXWebChatInformUserViewModel>& informUserViewModel() const {
    return informUserViewModel_;
  }
  const std::shared_ptr<DXWebViewControllerCompatibility>& webViewController() const {
    return webViewController_;
  }

  std::string windowNibName() const override { return "DXWebChatWindow"; }
  // The nib comes from the framework's own bundle, not from that of the host application.
  std::optional<platform::foundation::Bundle> windowNibBundle() const override;
  void windowDidLoad() override;
  void showWindow(const void* sender) override;
  void windowDidBecomeKey(platform::ui::Window& window) override;
  void windowDidResignKey(platform::ui::Window& window) override;
  void windowWillClose(platform::ui::Window& window) override;

  // DXWebChatDelegate
  void selectFilesToSendWithResponseCallback(FilesCallback callback) override;
  // The callback runs once for each chosen file, with PNG data when a thumbnail could be made.
  void selectFilesToAttachWithResponseCallback(AttachCallback callback) override;
  void inviteContactToChatWithExcludedIdsResponseCallback(std::vector<DXAccountID> excludedIds,
                                                          AccountsCallback callback) override;
  void showPopupForAccountID(DXAccountID account) override;
  void revealInFinderWithUrl(const std::string& url) override;
  void requestUserAttention() override;
  void playIncomingMessageReceivedSound() override;
  void bringWindowToFront() override;
  void navigateToChat() override;
  void closeChat() override;
  // DXWebChatInformUserDelegate
  void handleErrorWithErrorWithNumber(std::int64_t error, std::int64_t number) override;

 private:
  // A notification subscription, ended with the controller.
  struct Subscription {
    // Weak, so that a subscription does not keep a closed window alive.
    std::weak_ptr<platform::ui::Window> window;
    // What addObserver returned; it has meaning only for the window stored beside it.
    int token = 0;
  };

  // make refuses to build a controller without the view models, the web view controller or the
  // grabbing object, so the methods use these without checks.
  std::shared_ptr<DXWebChatViewModel> viewModel_;
  std::shared_ptr<DXWebChatInformUserViewModel> informUserViewModel_;
  std::shared_ptr<DXWebViewControllerCompatibility> webViewController_;
  std::shared_ptr<DXGrabbing> grabbingConfiguration_;
  // May be null; invitations then do nothing.
  std::shared_ptr<DXInvitationSelectViewControllerFactory> invitationFactory_;
  DXWebChatInformUserErrorHandler webChatInformUserErrorHandler_;
  // Filled by windowDidLoad and worked off by the destructor.
  std::vector<Subscription> cancellables_;
};
