#pragma once

// The event that tells the old management server how a migration of the endpoint ended, sent
// with the app id "APPSPROXY":
//   <?xml version="1.0" encoding="UTF-8"?><event type="..." ts="..."><errorMessage>...
//   </errorMessage><token>...</token></event>
// on one line, texts escaped by the XML writer; "errorMessage" only for a failure.

#include <optional>
#include <string>

#include "platform/foundation/Date.h"

namespace OVNYotMigrationEvent {

inline constexpr const char* kAppId = "APPSPROXY";
inline constexpr const char* kSucceededType = "orvane.mgt.yot.migrate.succeeded";
inline constexpr const char* kFailedType = "orvane.mgt.yot.migrate.failed";

// The document for the result, stamped `now` (RFC 3339). A failure without an error text still
// carries an (empty) "errorMessage".
std::string xmlString(bool success, const std::string& registrationToken,
                      const std::optional<std::string>& error,
                      const platform::foundation::Date& now);

}  // namespace OVNYotMigrationEvent
