#pragma once

// Stand-in of the sibling base interface framework: the seam where the host's web view enters,
// the invitation picker's factory, and the user-interaction interfaces a host starts features
// through.

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"
#include "standins/remotesession/DXFoundation/DXFoundation.h"
#include "standins/remotesession/DXUIBaseViewModels/DXUIBaseViewModels.h"

// A view controller showing a web page.
class DX_SIBLING_EXPORT DXWebViewControllerCompatibility : public platform::ui::ViewController {
 public:
  // Starts loading the data source's page.
  virtual void load() = 0;
};

class DX_SIBLING_EXPORT DXWebViewControllerFactory {
 public:
  // The controller showing the data source's page; nullptr without a data source. The stand-in
  // shows the page address in a label (the family's web view is the host's, not ours).
  static std::shared_ptr<DXWebViewControllerCompatibility> createWebViewController(
      std::shared_ptr<DXWebViewDataSource> viewModel);
};

class DX_SIBLING_EXPORT DXInvitationSelectViewControllerFactory {
 public:
  using SelectionCallback =
      std::function<void(std::vector<DXAccountID> accounts, std::vector<DXPLContactID> contacts,
                         std::vector<DXPLComputerID> computers)>;
  virtual ~DXInvitationSelectViewControllerFactory() = default;
  // A picker for inviting to a chat, or nullptr.
  virtual std::shared_ptr<platform::ui::ViewController> viewControllerForChatInvitationExcludedIds(
      SelectionCallback selection, std::vector<DXAccountID> excludedIds) = 0;
};

// A feature's interaction with the user, started by the host.
class DX_SIBLING_EXPORT DXUserInteractions {
 public:
  virtual ~DXUserInteractions() = default;
  // Optional: ends the interaction early. Does nothing unless a feature implements it.
  virtual void teardownUserInteraction() {}
};

class DX_SIBLING_EXPORT DXUserInteractionsFactory {
 public:
  virtual ~DXUserInteractionsFactory() = default;
  // A new, independent interaction; the caller holds the only reference.
  virtual std::shared_ptr<DXUserInteractions> newUserInteraction() = 0;
};
