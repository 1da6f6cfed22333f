/*
 * Runs a chat window and carries out what the chat page asks of the desktop. make builds the
 * controller, connects it as delegate of both view models and then loads the page; once the window
 * has loaded, its texts are translated and the web view is put in. Changes of key state go to the
 * chat view model. The controller owns itself through setInstance, and closing drops that
 * reference on a later turn of the main queue.
 */
#include "remotesession/DXUIChat/DXWebChatWindowController.h"

#include "platform/dispatch/Queue.h"
#include "platform/ui/OpenPanel.h"
#include "platform/ui/Resources.h"
#include "remotesession/DXUIChat/DXChatLocalization.h"
#include "standins/remotesession/DXQuickLook/DXQuickLook.h"

using platform::ui::Window;

std::shared_ptr<DXWebChatWindowController> DXWebChatWindowController::make(
    std::shared_ptr<DXWebChatViewModel> viewModel,
    std::shared_ptr<DXWebChatInformUserViewModel> informUserViewModel,
    std::shared_ptr<DXGrabbing> grabbingConfiguration,
    std::shared_ptr<DXInvitationSelectViewControllerFactory> invitationFactory) {
  // These three are used later without null checks, so they are refused here. The invitation
  // factory may be null and is checked where it is used.
  if (!viewModel || !informUserViewModel || !grabbingConfiguration) return nullptr;
  auto source = viewModel->webViewDataSource();
  if (!source) return nullptr;
  auto webViewController = DXWebViewControllerFactory::createWebViewController(source);
  if (!webViewController) return nullptr;
  auto controller = std::make_shared<DXWebChatWindowController>(
      Key{}, std::move(viewModel), std::move(informUserViewModel), std::move(webViewController),
      std::move(grabbingConfiguration), std::move(invitationFactory));
  // Delegates need a shared_ptr to the controller, so they are set after construction, and before
  // load() so that requests made while the page loads find them.
  controller->viewModel_->setDelegate(std::static_pointer_cast<DXWebChatDelegate>(controller));
  controller->informUserViewModel_->setDelegate(
      std::static_pointer_cast<DXWebChatInformUserDelegate>(controller));
  controller->webViewController_->load();
  return controller;
}

DXWebChatWindowController::DXWebChatWindowController(
    Key, std::shared_ptr<DXWebChatViewModel> viewModel,
    std::shared_ptr<DXWebChatInformUserViewModel> informUserViewModel,
    std::shared_ptr<DXWebViewControllerCompatibility> webViewController,
    std::shared_ptr<DXGrabbing> grabbingConfiguration,
    std::shared_ptr<DXInvitationSelectViewControllerFactory> invitation)
    : DXWindowController(nullptr),
      viewModel_(std::move(viewModel)),
      informUserViewModel_(std::move(informUserViewModel)),
      webViewController_(std::move(webViewController)),
      grabbingConfiguration_(std::move(grabbingConfiguration)),
      invitationFactory_(std::move(invitation)) {}

// The weak pointer matters when the window is already gone: then there is no observer left to
// remove. If the window outlives the controller, its observer is taken off here.
DXWebChatWindowController::~DXWebChatWindowController() {
  for (const auto& subscription : cancellables_) {
    if (auto window = subscription.window.lock()) window->removeObserver(subscription.token);
  }
}

std::optional<platform::foundation::Bundle> DXWebChatWindowController::windowNibBundle() const {
  return dxuichat::frameworkBundle();
}

void DXWebChatWindowController::windowDidLoad() {
  DXWindowController::windowDidLoad();
  auto w = window();
  if (!w) return;
  // A text without a translation stays as its key, since localizedString returns the key on a
  // miss.
  translateStringsWithTranslationCallback(
      *w, [](const std::string& key) { return dxuichat::localizedString("Localizable", key); });
  if (auto content = w->contentView()) embedSubview(*content, webViewController_->view());
  // The window's resign-key notifications, for as long as the controller lives.
  std::weak_ptr<DXWindowController> weak = weak_from_this();
  // The window keeps this observer, so it captures the controller weakly; a strong capture would
  // let the window hold its own controller alive.
  const int token = w->addObserver([weak](Window& window, platform::ui::WindowEvent event) {
    if (event != platform::ui::WindowEvent::DidResignKey) return;
    if (auto self = std::static_pointer_cast<DXWebChatWindowController>(weak.lock()))
      self->windowDidResignKey(window);
  });
  cancellables_.push_back({w, token});
}

// The window is shown first and its number read afterwards, so that screen grabs leave it out.
// windowWillClose takes the same number off the list.
void DXWebChatWindowController::showWindow(const void* sender) {
  DXWindowController::showWindow(sender);
  if (auto w = window())
    grabbingConfiguration_->addWindowNumberToExcludeFromGrabList(w->windowNumber());
}

void DXWebChatWindowController::windowDidBecomeKey(Window& /*window*/) {
  viewModel_->windowDidChangeKey(true);
}

void DXWebChatWindowController::windowDidResignKey(Window& /*window*/) {
  viewModel_->windowDidChangeKey(false);
}

void DXWebChatWindowController::windowWillClose(Window& window) {
  if (auto w = this->window())
    grabbingConfiguration_->removeWindowNumberFromExcludeFromGrabList(w->windowNumber());
  if (auto source = viewModel_->webViewDataSource()) source->windowWillClose(window);
  std::weak_ptr<DXWindowController> weak = weak_from_this();
  // The self-reference may be the last owner, and clearing it right here could destroy the
  // controller while the close is still running. The weak capture keeps the queued task from
  // extending its life.
  platform::dispatch::Queue::main()->async([weak] {
    if (auto self = weak.lock()) self->setInstance(nullptr);
  });
}

// Lets the user pick one or more files, no folders, and passes them on in a single call. On cancel
// the callback is not called.
void DXWebChatWindowController::selectFilesToSendWithResponseCallback(FilesCallback callback) {
  auto panel = platform::ui::OpenPanel::make();
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(true);
  // The panel is given the handler, so the handler refers back weakly; a strong pointer would form
  // a cycle between the two.
  std::weak_ptr<platform::ui::OpenPanel> weakPanel = panel;
  auto handler = [weakPanel, callback = std::move(callback)](long response) {
    auto p = weakPanel.lock();
    if (response != Window::ModalResponseOK || !p || !callback) return;
    callback(p->URLs());
  };
  // With a window the panel is a sheet on the chat; without one it opens on its own.
  if (auto w = window()) {
    panel->beginSheetModalForWindow(w, std::move(handler));
  } else {
    panel->begin(std::move(handler));
  }
}

// Unlike the send variant, this calls back once per chosen file: three files give three calls, in
// the order in which their thumbnails finish. Cancelling gives none.
void DXWebChatWindowController::selectFilesToAttachWithResponseCallback(AttachCallback callback) {
  auto panel = platform::ui::OpenPanel::make();
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(true);
  std::weak_ptr<platform::ui::OpenPanel> weakPanel = panel;
  panel->begin([weakPanel, callback = std::move(callback)](long response) {
    auto p = weakPanel.lock();
    if (response != Window::ModalResponseOK || !p || !callback) return;
    // Each completion holds the generator, which keeps it alive after this handler returns and
    // until the last thumbnail is delivered.
    auto generator = std::make_shared<DXQLThumbnailGenerator>();
    for (const std::string& url : p->URLs()) {
      generator->requestThumbnailForFile(
          url, {256, 256}, false, platform::dispatch::Queue::main(),
          [generator, url, callback](std::shared_ptr<platform::ui::Image> image) {
            std::optional<std::vector<std::uint8_t>> png;
            // The platform encodes the thumbnail as PNG with no properties.
            if (image) {
              // A missing image or empty data leaves png unset; the file is still reported, just
              // without a thumbnail.
              auto data = image->pngData();
              if (!data.empty()) png = std::move(data);
            }
            callback(url, std::move(png));
          });
    }
  });
}

// Opens a contact picker that leaves out the given ids. Without a factory, picker or container it
// returns and the callback is never called. Of the picker's three result lists only the accounts
// are passed on.
void DXWebChatWindowController::inviteContactToChatWithExcludedIdsResponseCallback(
    std::vector<DXAccountID> excludedIds, AccountsCallback callback) {
  if (!invitationFactory_) return;
  auto picker = invitationFactory_->viewControllerForChatInvitationExcludedIds(
      [callback = std::move(callback)](std::vector<DXAccountID> accounts,
                                       std::vector<DXPLContactID>, std::vector<DXPLComputerID>) {
        if (callback) callback(std::move(accounts));
      },
      std::move(excludedIds));
  if (!picker) return;
  auto container = DXViewContainerWindowController::initWithViewController(std::move(picker));
  if (!container) return;
  // The local pointer ends with this method, so the container must hold itself to stay open.
  container->setInstance(container);
  container->showWindow(this);
}

void DXWebChatWindowController::showPopupForAccountID(DXAccountID /*account*/) {}

void DXWebChatWindowController::revealInFinderWithUrl(const std::string& url) {
  platform::ui::revealInFileManager(url);
}

void DXWebChatWindowController::requestUserAttention() {
  // The informational request: the window system's urgency hint on the chat window.
  if (auto w = window()) w->requestUserAttention();
}

void DXWebChatWindowController::playIncomingMessageReceivedSound() {}

void DXWebChatWindowController::bringWindowToFront() {
  if (auto w = window()) w->orderFront();
}

// Goes through showWindow, so the window number is put on the grab exclusion list as well;
// bringWindowToFront changes the stacking order and nothing else.
void DXWebChatWindowController::navigateToChat() { showWindow(this); }

void DXWebChatWindowController::closeChat() {
  // With a window, closing it leads to windowWillClose, which does the cleanup and clears the
  // self-reference.
  if (window()) {
    close();
    return;
  }
  // Without a window nothing would ever clear the self-reference: let the controller go as a
  // closed window's does.
  std::weak_ptr<DXWindowController> weak = weak_from_this();
  platform::dispatch::Queue::main()->async([weak] {
    if (auto self = weak.lock()) self->setInstance(nullptr);
  });
}

void DXWebChatWindowController::handleErrorWithErrorWithNumber(std::int64_t error,
                                                               std::int64_t number) {
  webChatInformUserErrorHandler_.handleError(error, number);
}
