#pragma once

// The deployment-information request: exchanges the customer token for the account's enrolment
// data (registration token, licensed products, deployment file name) over the object's own URL
// broker. Only the DER anchors of the installer bundle (and of a secure extra bundle) are
// trusted for the server, its host name checked; the platform's roots play no part.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/OVNBootstrapPreflight.h"
#include "network/OVNURLBroker.h"

#include "YotClient/OVNYotComputerStatus.h"
#include "YotClient/OVNYotComputerStatusHelper.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/trust/Certificate.h"

inline constexpr const char* kOVNDeploymentInfoPath = "/install/deployment-info/3";
inline constexpr std::size_t kOVNMaximumRegistrationTokenLength = 64;
// The optional extra bundle of anchors, under the root prefix.
inline constexpr const char* kOVNYotCaBundlePath =
    "/Library/Application Support/OrvaneYotCa.bundle";

class OVNDeploymentInfo {
 public:
  using Value = platform::foundation::Value;
  using Dictionary = Value::Dictionary;
  using Array = Value::Array;

  using Reply =
      std::function<void(std::optional<Dictionary> result, std::optional<std::string> errorText)>;
  using HelperFactory = std::function<std::unique_ptr<ComputerStatusHelping>()>;

  // Keeps both and starts its own broker, whose server-trust challenges come to receiveChallenge.
  explicit OVNDeploymentInfo(Dictionary config,
                             std::optional<platform::foundation::Bundle> mainBundle = std::nullopt);
  // Stops the broker.
  ~OVNDeploymentInfo();
  OVNDeploymentInfo(const OVNDeploymentInfo&) = delete;
  OVNDeploymentInfo& operator=(const OVNDeploymentInfo&) = delete;

  // Sends the request and returns after `reply` has been called, exactly once, with a result
  // and no error text or with nothing and an error text.
  void sendDeploymentRequestWithReply(const Reply& reply);
  // The collector of host facts of each send (default: the management client's, on the
  // configuration daemon's settings).
  void setComputerStatusHelperFactory(HelperFactory factory) {
    helperFactory_ = std::move(factory);
  }

  // A server-trust challenge evaluated against the anchors alone: a credential for the trust,
  // or a refusal (as for every other challenge).
  OVNAuthenticationAnswer receiveChallenge(const platform::net::URLAuthenticationChallenge& c);

  const Dictionary& config() const { return config_; }

  // The computer status of the request from the collected host facts, the configuration's
  // overrides and device group, and the product's OS version and name.
  OVNYotComputerStatus generateComputerStatus(const ComputerStatusHelping& helper) const;

  // The trust anchors: the DER certificates of "certificates" in the resources of the installer
  // bundle, then of the extra bundle when it is secure (owned by root, writable by nobody else,
  // itself and everything in it) and signed by the maker. The platform's roots play no part.
  std::vector<platform::trust::Certificate> loadCertificates() const;
  // The DER certificates of <folder>/certificates; nothing when it cannot be listed.
  static std::optional<std::vector<platform::trust::Certificate>> loadCertificatesFrom(
      const std::string& folder);

  // The configuration's "Products" split at ","; ["all"] when one part is exactly "all".
  std::vector<std::string> validateProducts() const;

  // The POST request to "RegistrationServerURL" + "/install/deployment-info/3" with the body.
  // The customer token travels in the Authorization header, so a server that is not https is
  // refused before anything is sent: nothing, with the reason in `errorText`.
  std::optional<platform::net::URLRequest> deploymentRequest(const std::string& body,
                                                             std::string* errorText) const;

  // The reply read into "DciFileName", "RegistrationToken", "LicensedProducts", and "error"
  // when anything was wrong (the last failure wins).
  static Dictionary parseDeploymentInfo(const platform::foundation::Data& data);
  // 1 to 64 alphanumeric characters. Logged masked.
  static bool tokenIsValid(const std::optional<std::string>& token);
  // The codes of the products whose "supported" is true, in reply order; nothing when the list
  // is not a non-empty array of objects each with a string "product" and a boolean "supported".
  static std::optional<std::vector<std::string>> fetchLicensedProducts(const Value& products);

 private:
  Dictionary config_;
  std::optional<platform::foundation::Bundle> mainBundle_;
  HelperFactory helperFactory_;
  OVNURLBroker urlBroker_;
};

// The preflight's way to the request: one OVNDeploymentInfo per request, made from the working
// configuration and the installer bundle.
class OVNDeploymentInfoRequester : public OVNDeploymentRequesting {
 public:
  explicit OVNDeploymentInfoRequester(OVNDeploymentInfo::HelperFactory factory = nullptr)
      : factory_(std::move(factory)) {}
  void sendDeploymentRequest(const Dictionary& config, const std::string& bundlePath,
                             const Reply& reply) override;

 private:
  OVNDeploymentInfo::HelperFactory factory_;
};
