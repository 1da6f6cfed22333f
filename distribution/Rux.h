#pragma once

// The update-service (Rux) request: which suites and release groups this device is to receive.
// Parameters build the JSON body, the requester posts it through the native HTTP client, the
// handler joins them and parses the reply.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "network/utilities/MacHttpClient.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class RuxRequestParameters {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;

  // subscriptions: identifier -> {"tag": text}, in the order they are to be sent.
  static std::shared_ptr<RuxRequestParameters> initWithProduct(
      std::optional<std::string> product, std::optional<std::string> platform,
      Dictionary subscriptions, std::optional<std::string> fixedVersionToken, bool isServer);

  // Compact JSON with sorted keys; "/" written "\/".
  std::string getRequestBodyForParameters() const;
  bool isEqual(const RuxRequestParameters& other) const;

  std::optional<std::string> product() const;
  void setProduct(std::optional<std::string> value);
  std::optional<std::string> platform() const;
  void setPlatform(std::optional<std::string> value);
  Dictionary subscriptions() const;
  void setSubscriptions(Dictionary value);
  std::optional<std::string> fixedVersionToken() const;
  void setFixedVersionToken(std::optional<std::string> value);
  bool isServer() const;
  void setIsServer(bool value);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> product_, platform_, fixedVersionToken_;
  Dictionary subscriptions_;
  bool isServer_ = false;
};

class RuxResponseContents {
 public:
  static std::shared_ptr<RuxResponseContents> initWithSuites(std::set<std::string> suites,
                                                             std::set<std::string> releaseGroups);
  std::set<std::string> suites() const;
  void setSuites(std::set<std::string> value);
  std::set<std::string> releaseGroups() const;
  void setReleaseGroups(std::set<std::string> value);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> suites_, releaseGroups_;
};

namespace RuxUtils {
// `OrvaneUpdate/TARN/3.0 (t="<tenant>" d="<device>" os="macOS")`, "?" for an absent identifier.
std::string getUserAgent(const std::optional<std::string>& tenantId,
                         const std::optional<std::string>& deviceId);
std::string getFullRuxUrl(const std::string& baseUrl, const std::string& tenantId,
                          const std::string& deviceId);
// Nothing (and a log line) unless the reply is a JSON object with both arrays.
std::shared_ptr<RuxResponseContents> parseRUXResponse(const std::string& reply);
}  // namespace RuxUtils

class RuxRequester {
 public:
  static std::shared_ptr<RuxRequester> initWithRuxUrl(std::string baseRuxUrl, bool sslEnabled);
  static std::shared_ptr<RuxRequester> initWithRuxUrl(std::string baseRuxUrl,
                                                      std::optional<std::string> tenantId,
                                                      std::optional<std::string> deviceId,
                                                      bool sslEnabled);

  void setTenantId(std::optional<std::string> tenantId, std::optional<std::string> deviceId);
  void setRuxUrl(std::string baseRuxUrl);
  void setSslEnabled(bool enabled);
  std::optional<std::string> getProxyDescription() const { return proxyDescription_; }

  // The reply body of a 200, or nothing with an error (6001, 6003, 6004) when one is asked for.
  std::optional<std::string> performRuxRequestWithRequestBody(const std::string& body,
                                                              const std::string& jwtToken,
                                                              platform::foundation::Error* error);

 private:
  RuxRequester() = default;
  std::unique_ptr<utilities::MacHttpClient::Session> httpSession_;
  std::string baseRuxUrl_;
  std::optional<std::string> tenantId_, deviceId_;
  std::optional<std::string> proxyDescription_;
};

class RuxHandler {
 public:
  static std::shared_ptr<RuxHandler> initWithRequestParameters(
      const RuxRequestParameters& parameters, std::shared_ptr<RuxRequester> requester);

  void setRequestParameters(const RuxRequestParameters& parameters);
  void setJwt(std::optional<std::string> jwt);
  void setTenantId(std::optional<std::string> tenantId, std::optional<std::string> deviceId);
  void setRuxUrl(std::string url);
  void setSslEnabled(bool enabled);
  std::optional<std::string> getProxyDescription() const;
  const std::string& requestBody() const { return requestBody_; }

  // Nothing with 6002 (no token, nothing sent), 6001 (empty reply) or the requester's error; a
  // reply that does not parse gives nothing and no error.
  std::shared_ptr<RuxResponseContents> performRuxRequest(platform::foundation::Error* error);

 private:
  RuxHandler() = default;
  std::optional<std::string> jwt_;
  std::string requestBody_;
  std::shared_ptr<RuxRequester> ruxRequester_;
};
