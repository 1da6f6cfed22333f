#pragma once

#include <memory>

#include "remotesession/DXUIChat/DXUIChatExport.h"
#include "standins/remotesession/DXUIBase/DXUIBase.h"
#include "standins/remotesession/DXUIChatViewModels/DXUIChatViewModels.h"

// The host's way in: each interaction it makes listens for chats starting and opens a window for
// each chat.
class DXUICHAT_EXPORT DXWebChatStartupUserInteractionsFactory : public DXUserInteractionsFactory {
 public:
  DXWebChatStartupUserInteractionsFactory(
      std::shared_ptr<DXWebChatStartupViewModelFactory> viewModelFactory,
      std::shared_ptr<DXGrabbing> grabbingConfiguration,
      std::shared_ptr<DXInvitationSelectViewControllerFactory> invitationFactory = nullptr);
  ~DXWebChatStartupUserInteractionsFactory() override;

  std::shared_ptr<DXUserInteractions> newUserInteraction() override;

 private:
  std::shared_ptr<DXWebChatStartupViewModelFactory> viewModelFactory_;
  std::shared_ptr<DXGrabbing> grabbingConfiguration_;
  std::shared_ptr<DXInvitationSelectViewControllerFactory> invitationFactory_;
};
