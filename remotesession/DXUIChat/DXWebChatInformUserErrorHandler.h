#pragma once

#include <cstdint>

#include "remotesession/DXUIChat/DXUIChatExport.h"

// Shows what the chat service refused as the application's error alert: a localised title and
// message for each DXWebChatInformUserError. Main thread.
class DXUICHAT_EXPORT DXWebChatInformUserErrorHandler {
 public:
  DXWebChatInformUserErrorHandler() = default;
  // `error`: a raw value of DXWebChatInformUserError; `number` is shown by the two counted
  // errors (2 and 3) only. A raw value outside 0-5 shows nothing and is logged.
  void handleError(std::int64_t error, std::int64_t number);
};
