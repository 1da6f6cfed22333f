#pragma once

// The answer to the install tool: the run's one BootstrapService holds the registration values
// and builds the reply dictionary of "com.orvane.bootstrap.installer" from them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/BootstrapConfigurating.h"
#include "Shared/BootstrapServiceProtocol.h"
#include "Shared/PreflightChecking.h"
#include "bootstrap/Registration.h"
#include "ipc/OVNXPCServiceHelperProtocol.h"
#include "platform/foundation/Value.h"

// How the run fills the values (the daemon's own protocol).
class BootstrapRegistrationValuesService {
 public:
  virtual ~BootstrapRegistrationValuesService() = default;
  virtual void setRegistrationValues(std::optional<RegistrationResponse> values) = 0;
  virtual void setBootstrapConfig(std::shared_ptr<BootstrapConfigurating> config) = 0;
  virtual void setPreflightChecker(std::shared_ptr<PreflightChecking> checker) = 0;
  virtual void setInstalledFixedVersionToken(std::optional<std::string> token) = 0;
};

// Reply keys.
inline constexpr const char* kCredentialsUserNameKey = "CredentialsUserName";
inline constexpr const char* kCredentialsPasswordKey = "CredentialsPassword";
inline constexpr const char* kOVNYotServerUrlKey = "OVNYotServerUrl";
inline constexpr const char* kInstalledFixedVersionTokenKey = "InstalledFixedVersionToken";
inline constexpr const char* kPrimaryServerProxyURLKey = "PrimaryServerProxyURL";
inline constexpr const char* kPrimaryServerProxyPortKey = "PrimaryServerProxyPort";
inline constexpr const char* kPrimaryProxyKey = "Primary Proxy";
inline constexpr const char* kOVNYotMessageRelaysToUseKey = "OVNYotMessageRelaysToUse";
inline constexpr const char* kOverrideableComputerDetailsKey = "OverrideableComputerDetails";
inline constexpr const char* kOVNYotEnableMsgTrailsKey = "OVNYotEnableMsgTrails";
inline constexpr const char* kOVNYotPreferDomainNameKey = "OVNYotPreferDomainName";
inline constexpr const char* kOVNYotDeviceGroupKey = "OVNYotDeviceGroup";
inline constexpr const char* kUrlBrokerConfigKey = "urlBrokerConfig";

class BootstrapService : public BootstrapServiceProtocol,
                         public BootstrapRegistrationValuesService {
 public:
  BootstrapService() = default;
  // Stops the service when it was started (start()).
  ~BootstrapService() override;

  // Offers the object as "com.orvane.bootstrap.installer" through the service helper (null: the
  // process's). The helper holds the object weakly: releasing it stops the service.
  static void start(const std::shared_ptr<BootstrapService>& service,
                    std::shared_ptr<OVNXPCServiceHelperProtocol> helper = nullptr);

  void requestRegistrationValues(platform::xpc::Reply<platform::foundation::Value> reply) override;
  // The reply dictionary from the current values.
  platform::foundation::Value::Dictionary registrationValuesDictionary() const;

  void setRegistrationValues(std::optional<RegistrationResponse> values) override;
  void setBootstrapConfig(std::shared_ptr<BootstrapConfigurating> config) override;
  void setPreflightChecker(std::shared_ptr<PreflightChecking> checker) override;
  void setInstalledFixedVersionToken(std::optional<std::string> token) override;

 private:
  mutable std::mutex mutex_;
  std::optional<RegistrationResponse> registrationValues_;
  std::shared_ptr<BootstrapConfigurating> bootstrapConfig_;
  std::shared_ptr<PreflightChecking> preflightChecker_;
  std::optional<std::string> installedFixedVersionToken_;
  std::shared_ptr<OVNXPCServiceHelperProtocol> helper_;  // set by start()
};
