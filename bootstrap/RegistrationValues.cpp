/*
 * Gathers what the run has learned so far and answers a request for it with one dictionary. The
 * setters store their pieces under mutex_ in any order, and a request may come before, between or
 * after them. start() hands the helper an export that holds the service weakly and forwards
 * requests while the service lives. registrationValuesDictionary() copies the fields under the
 * lock, then fills the reply keys, with an empty or zero value for whatever has not been set.
 */
#include "bootstrap/RegistrationValues.h"

#include "ipc/OVNXPCServiceHelper.h"

using platform::foundation::Value;

namespace {

// Answers for the run's service while it lives; once it is gone, with the values of none.
class BootstrapServiceExport : public BootstrapServiceProtocol {
 public:
  explicit BootstrapServiceExport(std::weak_ptr<BootstrapService> service)
      : service_(std::move(service)) {}
  void requestRegistrationValues(platform::xpc::Reply<Value> reply) override {
    if (auto service = service_.lock()) {
      service->requestRegistrationValues(std::move(reply));
    } else {
      // The temporary has no values and was never started, so its helper_ is null and its
      // destructor stops nothing.
      reply(Value(BootstrapService().registrationValuesDictionary()));
    }
  }

 private:
  std::weak_ptr<BootstrapService> service_;
};

}  // namespace

BootstrapService::~BootstrapService() {
  if (helper_) helper_->stopService(kBootstrapServiceName);
}

void BootstrapService::start(const std::shared_ptr<BootstrapService>& service,
                             std::shared_ptr<OVNXPCServiceHelperProtocol> helper) {
  if (!helper) helper = OVNXPCServiceHelper::sharedHelper();
  {
    // The lock ends before startService(), so the helper is not called with mutex_ held, which a
    // request needs in registrationValuesDictionary().
    std::lock_guard lock(service->mutex_);
    service->helper_ = helper;
  }
  helper->startService(
      kBootstrapServiceName,
      platform::xpc::ExportedObject::of<BootstrapServiceProtocol>(
          std::make_shared<BootstrapServiceExport>(service)),
      platform::xpc::XPCInterface::interfaceWithProtocol<BootstrapServiceProtocol>());
}

void BootstrapService::requestRegistrationValues(platform::xpc::Reply<Value> reply) {
  reply(Value(registrationValuesDictionary()));
}

Value::Dictionary BootstrapService::registrationValuesDictionary() const {
  std::optional<RegistrationResponse> values;
  std::shared_ptr<BootstrapConfigurating> config;
  std::shared_ptr<PreflightChecking> checker;
  std::optional<std::string> fixedToken;
  {
    // One locked read: a reply never mixes a half-written set of values.
    std::lock_guard lock(mutex_);
    values = registrationValues_;
    // The copied pointers keep both objects alive after the unlock, so their methods run without
    // mutex_ held, even if a setter swaps them meanwhile.
    config = bootstrapConfig_;
    checker = preflightChecker_;
    fixedToken = installedFixedVersionToken_;
  }

  // Stays an empty array when the checker, its config, the broker dictionary or the relays key is
  // missing. A value that is found is passed on as it is, whatever its type.
  Value relays{Value::Array{}};
  if (checker) {
    if (auto preflightConfig = checker->config()) {
      const Value* broker = preflightConfig->find(kUrlBrokerConfigKey);
      if (const auto* brokerConfig = broker ? broker->asDictionary() : nullptr) {
        if (const Value* found = brokerConfig->find(kOVNYotMessageRelaysToUseKey)) relays = *found;
      }
    }
  }

  auto text = [](const std::optional<std::string>& s) { return Value(s.value_or("")); };
  Value::Dictionary overrides;
  if (config) overrides = config->overridableComputerDetails();

  // Keys are set even without data, so absence shows in the value and not in a missing key: with
  // no config the port is 0 and both flags are false.
  Value::Dictionary reply;
  reply[kCredentialsUserNameKey] = Value(values ? values->username : "");
  reply[kCredentialsPasswordKey] = Value(values ? values->password : "");
  reply[kOVNYotServerUrlKey] = Value(values ? values->yotServerUrl : "");
  reply[kInstalledFixedVersionTokenKey] = text(fixedToken);
  reply[kPrimaryServerProxyURLKey] = text(config ? config->proxyAddress() : std::nullopt);
  reply[kPrimaryServerProxyPortKey] =
      Value(static_cast<std::uint64_t>(config ? config->proxyPort() : 0));
  // Reuses the two credential keys one level down, so the proxy's user name and password do not
  // overwrite the registration's.
  reply[kPrimaryProxyKey] = Value(Value::Dictionary{
      {kCredentialsUserNameKey, text(config ? config->proxyUserName() : std::nullopt)},
      {kCredentialsPasswordKey, text(config ? config->proxyPassword() : std::nullopt)}});
  reply[kOVNYotMessageRelaysToUseKey] = relays;
  reply[kOverrideableComputerDetailsKey] = Value(overrides);
  reply[kOVNYotEnableMsgTrailsKey] = Value(config ? config->enableTrailLogging() : false);
  reply[kOVNYotPreferDomainNameKey] = Value(config ? config->enablePreferredDomainName() : false);
  reply[kOVNYotDeviceGroupKey] = text(config ? config->deviceGroup() : std::nullopt);
  return reply;
}

void BootstrapService::setRegistrationValues(std::optional<RegistrationResponse> values) {
  std::lock_guard lock(mutex_);
  registrationValues_ = std::move(values);
}

void BootstrapService::setBootstrapConfig(std::shared_ptr<BootstrapConfigurating> config) {
  std::lock_guard lock(mutex_);
  bootstrapConfig_ = std::move(config);
}

void BootstrapService::setPreflightChecker(std::shared_ptr<PreflightChecking> checker) {
  std::lock_guard lock(mutex_);
  preflightChecker_ = std::move(checker);
}

void BootstrapService::setInstalledFixedVersionToken(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  installedFixedVersionToken_ = std::move(token);
}
