#pragma once

// The migration of the endpoint to another management server: the computer status posted to
// the new server's "/v2/migrate" with the migration's registration token, and the new identity
// it returns handed to the delegate. Nothing is kept here.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "YotClient/OVNYotHttpHelper.h"
#include "platform/foundation/Data.h"

class MigrationBrokerDelegate {
 public:
  virtual ~MigrationBrokerDelegate() = default;
  // "endpoint_id", "device_id", "tenant_id" and "password"; the token; the new server's URL.
  virtual void migrationDidSucceedWithResponse(const std::map<std::string, std::string>& response,
                                               const std::string& token,
                                               const std::string& serverUrl) = 0;
  virtual void migrationDidFailWithError(const std::string& error, const std::string& token) = 0;
};

// The new identity, as the server's JSON reply holds it.
class MigrationResponse {
 public:
  MigrationResponse(std::string endpointId, std::string deviceId, std::string tenantId,
                    std::string password)
      : endpointId_(std::move(endpointId)),
        deviceId_(std::move(deviceId)),
        tenantId_(std::move(tenantId)),
        password_(std::move(password)) {}

  const std::string& endpointId() const { return endpointId_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& tenantId() const { return tenantId_; }
  const std::string& password() const { return password_; }

  // A JSON object whose four members are all strings (other members ignored); nothing otherwise.
  static std::optional<MigrationResponse> decode(const platform::foundation::Data& json);
  // The four members in order.
  platform::foundation::Data encode() const;

 private:
  std::string endpointId_, deviceId_, tenantId_, password_;
};

inline constexpr const char* kMigrationStatusFailure =
    "Migration Failed: Unable to get computer status";
inline constexpr const char* kMigrationSerializingFailure =
    "Error serializing migration response body";
inline constexpr const char* kMigrationNoDataFailure = "Error: No response data available";

class MigrationBroker : public std::enable_shared_from_this<MigrationBroker> {
 public:
  static std::shared_ptr<MigrationBroker> initWithServerUrl(
      const std::string& serverUrl, const std::string& token,
      std::weak_ptr<MigrationBrokerDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> httpHelper = OVNYotHttpHelper::sharedHelper());

  const std::string& serverUrl() const { return serverUrl_; }
  const std::string& registrationToken() const { return registrationToken_; }
  const std::shared_ptr<OVNYotHttpHelper>& httpHelper() const { return httpHelper_; }

  // Starts the request and returns at once; exactly one report per call.
  void performEndpointMigrationWithComputerStatus(const std::string& computerStatus);

 private:
  MigrationBroker() = default;
  void report(const std::optional<std::map<std::string, std::string>>& identity,
              const std::string& error) const;
  void handleReply(const std::shared_ptr<OVNURLResponse>& response,
                   const std::optional<platform::foundation::Data>& data) const;

  std::string serverUrl_;
  std::string registrationToken_;
  std::shared_ptr<OVNYotHttpHelper> httpHelper_;
  std::weak_ptr<MigrationBrokerDelegate> delegate_;
};
