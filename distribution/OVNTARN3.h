#pragma once

// The distribution facade: the one object through which the product drives the package client.
// It asks the update service which suites to install (RuxHandler), syncs the signed repository
// from the content network or an update cache, extracts the selected packages and purges what is
// no longer referenced (TARN3Handler). Every failure of the repository library becomes a false
// result with an error of the domain "com.orvane.quarnel.tarn3" (distribution/TARN3Errors.h),
// made only when the caller passes an out-parameter. Every operation runs on the caller's thread;
// one caller drives a facade at a time.
//
// The update-cache certificate store (the two static members) is kept below the facade, in
// network/utilities (OVNUpdateCacheCerts.h), where the native HTTP client reads it.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/trust/Certificate.h"

class RuxHandler;
class RuxRequestParameters;
class RuxResponseContents;
class TARN3Handler;

// What callers (the bootstrap daemon) use of the facade; tests may stand their own in for it.
class OVNTARN3Protocol {
 public:
  virtual ~OVNTARN3Protocol() = default;

  // Asks the update service for suites and release groups; on success they become the suites to
  // sync and the release-group filter. False with the request's error (6001 to 6004) unchanged,
  // or 3001 ("RUX server did not respond with at least one suite and/or at least one release
  // group" when a reply lacked either; without text when there was no parsable reply).
  virtual bool performRuxRequest(platform::foundation::Error* error) = 0;
  virtual void setJwt(std::optional<std::string> jwt) = 0;
  // Syncs from the content-network URL, then saves the configuration as "tarn3.previousConfig".
  // 1001 "No CDN URL provided" (repository untouched) or 1001 with the failure's text. A
  // supplement whose refresh was refused (damaged, older) is kept as cached and the sync runs to
  // its end, configuration saved; the result is then false too, with 1001 "Supplement <name> was
  // not refreshed: <reason>" (logged at error level). The same holds for syncWithUpdateCache.
  virtual bool sync(platform::foundation::Error* error) = 0;
  // Syncs from an update cache (e.g. "https://" + host + "/v3") trusting the update-cache
  // certificates and sending "X-Verification-Authority"; then saves the configuration. 1002.
  virtual bool syncWithUpdateCache(const std::string& url, platform::foundation::Error* error) = 0;
  // Unpacks the synced packages into the unpacked-bundle folder. 2001.
  virtual bool extractPackages(platform::foundation::Error* error) = 0;
  // Removes repository files neither configuration references, every delta, and whatever else
  // lies directly in the repository folder besides "package", "suite", "supplement", "delta"
  // and "tarn3.previousConfig". 5001.
  virtual bool purge(platform::foundation::Error* error) = 0;
  // The marketing version of the one suite of the current (true) or previous (false)
  // configuration; marketingVersion is set to "" first. 7001 on a library failure.
  virtual bool getMarketingVersionFromSuite(bool current, std::string* marketingVersion,
                                            platform::foundation::Error* error) = 0;
  virtual void setFeatureFilters(std::optional<std::set<std::string>> features) = 0;
  virtual void setNewRuxParameters(const RuxRequestParameters& parameters) = 0;
  // To the update-service handler, then to the sync handler (its user agent).
  virtual void setTenantId(std::optional<std::string> tenantId,
                           std::optional<std::string> deviceId) = 0;
  virtual void setNewCdnUrl(std::optional<std::string> url) = 0;
  virtual void setNewRuxUrl(std::string url) = 0;
  // The update-service request's scheme only.
  virtual void setSslEnabled(bool enabled) = 0;
  virtual std::optional<std::string> getCdnUrl() const = 0;
  // The route of the last reply of any native HTTP request of the process.
  virtual std::string getProxyDescription() const = 0;
};

class OVNTARN3 : public OVNTARN3Protocol {
 public:
  // Keeps both handlers and installs the repository library's log callback (category "updater");
  // installing it again replaces the earlier one, so lines are never doubled.
  static std::shared_ptr<OVNTARN3> initWithRuxHandler(std::shared_ptr<RuxHandler> ruxHandler,
                                                      std::shared_ptr<TARN3Handler> tarn3Handler);

  bool performRuxRequest(platform::foundation::Error* error) override;
  void setJwt(std::optional<std::string> jwt) override;
  bool sync(platform::foundation::Error* error) override;
  bool syncWithUpdateCache(const std::string& url, platform::foundation::Error* error) override;
  bool extractPackages(platform::foundation::Error* error) override;
  bool purge(platform::foundation::Error* error) override;
  bool getMarketingVersionFromSuite(bool current, std::string* marketingVersion,
                                    platform::foundation::Error* error) override;
  void setFeatureFilters(std::optional<std::set<std::string>> features) override;
  void setNewRuxParameters(const RuxRequestParameters& parameters) override;
  void setTenantId(std::optional<std::string> tenantId,
                   std::optional<std::string> deviceId) override;
  void setNewCdnUrl(std::optional<std::string> url) override;
  void setNewRuxUrl(std::string url) override;
  void setSslEnabled(bool enabled) override;
  std::optional<std::string> getCdnUrl() const override;
  std::string getProxyDescription() const override;

  // True when both lists of the reply are non-empty; otherwise 3001 with its text when an
  // out-parameter is given and holds no error yet (an Error whose domain is empty).
  bool sanityCheck(const RuxResponseContents& response, platform::foundation::Error* error);
  // Removes every item directly in the repository folder that is neither one of the repository's
  // four folders nor "tarn3.previousConfig" (an older repository format's leftovers). Symbolic
  // links are removed themselves, never what they point to. Never fails.
  void purgeTARN2Cache();

  const std::shared_ptr<RuxHandler>& ruxHandler() const { return ruxHandler_; }
  const std::shared_ptr<TARN3Handler>& tarn3Handler() const { return tarn3Handler_; }

  // "package", "suite", "supplement", "delta".
  static const std::vector<std::string>& tarn3CacheDirectories();
  // "tarn3.previousConfig".
  static const std::vector<std::string>& tarn3CacheAllowList();

  // The update caches' certificates, kept for the process and replaced whole by every call. The
  // native HTTP client trusts them for the requests of a session whose update-cache store flag is
  // set.
  static void setCurrentUpdateCacheCerts(std::vector<platform::trust::Certificate> certificates);
  // The certificates last set; empty when none were.
  static std::vector<platform::trust::Certificate> getCurrentUpdateCacheCerts();

 private:
  // nullopt: the content network; a URL: that update cache.
  void syncWithPotentialUpdateCache(const std::optional<std::string>& updateCacheUrl);

  std::shared_ptr<RuxHandler> ruxHandler_;
  std::shared_ptr<TARN3Handler> tarn3Handler_;
};
