#pragma once

// The deployment-information request: exchanges the customer token for the account's enrolment
// data (registration token, licensed products, deployment file name). This file holds what the
// request is made of and how its reply is read; sending it over the brokered URL session is
// still to come (see docs/installer-config.md).

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLRequest.h"

inline constexpr const char* kOVNDeploymentInfoPath = "/install/deployment-info/3";
inline constexpr std::size_t kOVNMaximumRegistrationTokenLength = 64;

class OVNDeploymentInfo {
 public:
  using Value = platform::foundation::Value;
  using Dictionary = Value::Dictionary;
  using Array = Value::Array;

  explicit OVNDeploymentInfo(Dictionary config) : config_(std::move(config)) {}

  const Dictionary& config() const { return config_; }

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
};
