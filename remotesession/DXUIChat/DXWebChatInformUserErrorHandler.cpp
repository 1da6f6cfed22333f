/*
 * Turns a chat error number into an alert with a localised title and message. handleError maps the
 * raw number to an internal error, picks the two texts by that error and presents them as a
 * platform error. Fixed texts are cached per process, while the counted messages are looked up
 * anew for each error. An unknown number is logged and ends there.
 */
#include "remotesession/DXUIChat/DXWebChatInformUserErrorHandler.h"

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/log/Log.h"
#include "platform/ui/Alert.h"
#include "remotesession/DXUIChat/DXChatLocalization.h"

namespace {

// The chat errors in their declared order; the raw values of DXWebChatInformUserError map onto
// them by the table in errorForRawValue.
enum class DXWebChatInformUserErrorInternal {
  // The position here becomes the code of the presented error, so reordering the enumerators
  // changes those codes.
  memberLimitReached,
  memberRemainingTillLimit,
  cannotChatToMyself,
  endpointIsOffline,
  oneConnectionRequired,
  partnerListExclusivity,
};

constexpr const char* kTable = "Localizable";
constexpr const char* kDomain = "DXUIChat.DXWebChatInformUserErrorInternal";

// Looked up once per process, on first use (thread-safe), and kept until the process ends.
#define DX_CACHED_TEXT(name, key)                                                             \
  const std::string& name() {                                                                 \
    static const std::string* text = new std::string(dxuichat::localizedString(kTable, key)); \
    return *text;                                                                             \
  }
// A cached text keeps the language of its first use, even if the preferred languages change later.
// The pointer is never deleted, so the text also stays valid while static objects are destroyed at
// exit.
DX_CACHED_TEXT(errorTitle, "IDS_ERROR")
DX_CACHED_TEXT(chatTitle, "IDS_BUDDY_CHAT_TITLE")
DX_CACHED_TEXT(offlineTitle, "IDS_BUDDY_CHAT_CANT_CHAT_OFFLINE_MACHINE_TITLE")
DX_CACHED_TEXT(ownAccountMessage, "IDS_BUDDY_CHAT_CANT_CHAT_WHILE_OWN_ACCOUNT")
DX_CACHED_TEXT(offlineMessage, "IDS_BUDDY_CHAT_CANT_CHAT_OFFLINE_MACHINE")
DX_CACHED_TEXT(oneConnectionMessage, "IDS_BUDDY_CHAT_CANT_CHAT_LEAST_ONE_CON_REQUIRED")
DX_CACHED_TEXT(partnerListMessage, "IDS_BUDDY_CHAT_PARTNERLIST_ONLY")
#undef DX_CACHED_TEXT

std::optional<DXWebChatInformUserErrorInternal> errorForRawValue(std::int64_t raw) {
  using E = DXWebChatInformUserErrorInternal;
  // The raw order differs from the enum's, so a plain cast would pick the wrong error: raw 0 is
  // cannotChatToMyself, whose enum value is 2.
  switch (raw) {
    case 0:
      return E::cannotChatToMyself;
    case 1:
      return E::endpointIsOffline;
    case 2:
      return E::memberLimitReached;
    case 3:
      return E::memberRemainingTillLimit;
    case 4:
      return E::oneConnectionRequired;
    case 5:
      return E::partnerListExclusivity;
    default:
      return std::nullopt;
  }
}

std::string title(DXWebChatInformUserErrorInternal error) {
  using E = DXWebChatInformUserErrorInternal;
  // With no default case, compilers can warn when a new enumerator is left out; the return below
  // the switch covers values outside the enum.
  switch (error) {
    case E::cannotChatToMyself:
    case E::oneConnectionRequired:
      return errorTitle();
    case E::endpointIsOffline:
      return offlineTitle();
    case E::memberLimitReached:
    case E::memberRemainingTillLimit:
    case E::partnerListExclusivity:
      return chatTitle();
  }
  return errorTitle();
}

std::string message(DXWebChatInformUserErrorInternal error, std::int64_t number) {
  using E = DXWebChatInformUserErrorInternal;
  switch (error) {
    case E::cannotChatToMyself:
      return ownAccountMessage();
    case E::endpointIsOffline:
      return offlineMessage();
    // The number is part of the text, so this is not cached: 5 is passed as the argument "5" and
    // fills the first placeholder.
    case E::memberLimitReached:
      return dxuichat::localizedString(kTable, "IDS_CHAT_MEMBER_LIMIT_REACHED_P1",
                                       {std::to_string(number)});
    case E::memberRemainingTillLimit:
      return dxuichat::localizedString(kTable, "IDS_CHAT_MEMBER_REMAINING_TILL_LIMIT",
                                       {std::to_string(number)});
    case E::oneConnectionRequired:
      return oneConnectionMessage();
    case E::partnerListExclusivity:
      return partnerListMessage();
  }
  return {};
}

}  // namespace

void DXWebChatInformUserErrorHandler::handleError(std::int64_t error, std::int64_t number) {
  const auto mapped = errorForRawValue(error);
  if (!mapped) {
    static const auto& log = platform::log::Log::create("com.orvane.DXUIChat", "error");
    log.error("Chat error with unknown raw value %lld ignored", static_cast<long long>(error));
    return;
  }
  platform::foundation::Value::Dictionary info;
  info["NSLocalizedDescription"] = title(*mapped);
  info["NSLocalizedRecoverySuggestion"] = message(*mapped, number);
  // The code sent along is the enum's value, not the raw one: raw 2 is presented with code 0.
  platform::ui::Alert::presentError(
      platform::foundation::Error(kDomain, static_cast<std::int64_t>(*mapped), std::move(info)));
}
