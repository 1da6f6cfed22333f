#pragma once

// Stand-in of the sibling chat view-model framework: the chat, inform-user and start-up view
// models, their delegates, the start-up factory and the chat's error codes. Hosts implement the
// view models; the chat framework implements the delegates.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standins/remotesession/DXFoundation/DXFoundation.h"
#include "standins/remotesession/DXUIBaseViewModels/DXUIBaseViewModels.h"

// What the chat service refused (raw values as the service reports them).
enum class DXWebChatInformUserError : std::int64_t {
  CannotChatToMyself = 0,
  EndpointIsOffline = 1,
  MemberLimitReached = 2,
  MemberRemainingTillLimit = 3,
  OneConnectionRequired = 4,
  PartnerListExclusivity = 5,
};

// What the chat page asks of the desktop. File URLs are host paths.
class DX_SIBLING_EXPORT DXWebChatDelegate {
 public:
  using FilesCallback = std::function<void(std::vector<std::string> urls)>;
  using AttachCallback =
      std::function<void(std::string url, std::optional<std::vector<std::uint8_t>> preview)>;
  using AccountsCallback = std::function<void(std::vector<DXAccountID> accounts)>;

  virtual ~DXWebChatDelegate() = default;
  virtual void selectFilesToSendWithResponseCallback(FilesCallback callback) = 0;
  virtual void selectFilesToAttachWithResponseCallback(AttachCallback callback) = 0;
  virtual void inviteContactToChatWithExcludedIdsResponseCallback(
      std::vector<DXAccountID> excludedIds, AccountsCallback callback) = 0;
  virtual void showPopupForAccountID(DXAccountID account) = 0;
  virtual void revealInFinderWithUrl(const std::string& url) = 0;
  virtual void requestUserAttention() = 0;
  virtual void playIncomingMessageReceivedSound() = 0;
  virtual void bringWindowToFront() = 0;
  virtual void navigateToChat() = 0;
  virtual void closeChat() = 0;
};

class DX_SIBLING_EXPORT DXWebChatViewModel {
 public:
  virtual ~DXWebChatViewModel() = default;
  virtual std::shared_ptr<DXWebViewDataSource> webViewDataSource() const = 0;
  virtual void setDelegate(std::weak_ptr<DXWebChatDelegate> delegate) = 0;
  virtual void windowDidChangeKey(bool isKey) = 0;
};

class DX_SIBLING_EXPORT DXWebChatInformUserDelegate {
 public:
  virtual ~DXWebChatInformUserDelegate() = default;
  // `error`: a raw value of DXWebChatInformUserError.
  virtual void handleErrorWithErrorWithNumber(std::int64_t error, std::int64_t number) = 0;
};

class DX_SIBLING_EXPORT DXWebChatInformUserViewModel {
 public:
  virtual ~DXWebChatInformUserViewModel() = default;
  virtual void setDelegate(std::weak_ptr<DXWebChatInformUserDelegate> delegate) = 0;
};

class DX_SIBLING_EXPORT DXWebChatStartupDelegate {
 public:
  virtual ~DXWebChatStartupDelegate() = default;
  virtual void chatDidStartWithWebChatViewModelInformUserViewModel(
      std::shared_ptr<DXWebChatViewModel> chat,
      std::shared_ptr<DXWebChatInformUserViewModel> informUser) = 0;
};

class DX_SIBLING_EXPORT DXWebChatStartupViewModel {
 public:
  virtual ~DXWebChatStartupViewModel() = default;
  virtual void setDelegate(std::weak_ptr<DXWebChatStartupDelegate> delegate) = 0;
  virtual void registerChatListener() = 0;
};

class DX_SIBLING_EXPORT DXWebChatStartupViewModelFactory {
 public:
  virtual ~DXWebChatStartupViewModelFactory() = default;
  virtual std::unique_ptr<DXWebChatStartupViewModel> newWebChatStartupViewModel() = 0;
};
