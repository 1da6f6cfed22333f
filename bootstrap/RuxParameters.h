#pragma once

// The update-service request of one run and the assembly of the distribution facade that the
// download step drives.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/BootstrapperUtilities.h"
#include "distribution/OVNTARN3.h"
#include "platform/foundation/Value.h"
#include "platform/keychain/Certificate.h"

class ALCPolicyManaging;

struct RuxParameters {
  using Dictionary = platform::foundation::Value::Dictionary;

  // Each value with its fallbacks: the given one, else the policy's (locations), else the
  // product's default. useHttps: true when absent; product: "tovel"; subscription: the given id
  // or "Quarnel", tagged "RECOMMENDED"; fixedToken: "".
  RuxParameters(TARN3HandlerDirectories directories, std::optional<bool> useHttps,
                std::optional<std::string> ruxLocation, std::optional<std::string> cdnLocation,
                const ALCPolicyManaging* policyManager, std::optional<std::string> product,
                std::optional<std::string> subscriptionId, std::optional<std::string> fixedToken);

  TARN3HandlerDirectories directories;
  bool useHttps = true;
  std::string ruxLocation;
  std::string cdnLocation;
  std::string product;
  Dictionary subscription;  // subscription id -> {"tag": tag}
  std::string fixedToken;
};

// Makes the facade (and stands in for its class operations the run uses), so that the run can
// be driven with another one.
class TARN3Providing {
 public:
  virtual ~TARN3Providing() = default;
  virtual std::shared_ptr<OVNTARN3Protocol> makeTarn3Wrapper(
      const std::string& product, const std::string& platform,
      const platform::foundation::Value::Dictionary& subscriptions,
      const RuxParameters& ruxParameters) const = 0;
  // OVNTARN3::setCurrentUpdateCacheCerts: process-wide, replaces the previous set.
  virtual void setCurrentUpdateCacheCerts(
      const std::vector<std::shared_ptr<platform::keychain::Certificate>>& certificates) const = 0;
};

struct TARN3Provider : public TARN3Providing {
  // RuxRequestParameters, TARN3Handler, RuxRequester, RuxHandler, then the facade, in that order.
  std::shared_ptr<OVNTARN3Protocol> makeTarn3Wrapper(
      const std::string& product, const std::string& platform,
      const platform::foundation::Value::Dictionary& subscriptions,
      const RuxParameters& ruxParameters) const override;
  void setCurrentUpdateCacheCerts(
      const std::vector<std::shared_ptr<platform::keychain::Certificate>>& certificates)
      const override;
};
