#include "distribution/OVNTARN3.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "distribution/Rux.h"
#include "distribution/TARN3Config.h"
#include "distribution/TARN3Errors.h"
#include "distribution/TARN3Handler.h"
#include "foundation/OrvaneLogger.h"
#include "network/utilities/MacHttpClient.h"
#include "network/utilities/OVNUpdateCacheCerts.h"

using platform::foundation::Error;
using platform::foundation::Value;

namespace {

// An error is made only for a given out-parameter; an Error whose domain is empty is one that
// holds no error yet.
void setError(Error* out, std::int64_t code, std::optional<std::string> description) {
  if (!out) return;
  Value::Dictionary info;
  if (description) info.set(platform::foundation::NSLocalizedDescriptionKey, Value(*description));
  *out = Error(kTARN3ErrorDomain, code, info);
}

bool holdsNoError(const Error* out) { return out && out->domain().empty(); }

// Runs `step`; anything it throws becomes `code` with the exception's text, or "Unknown error"
// for an object that is not a standard exception.
template <class F>
bool guarded(Error* error, std::int64_t code, F&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    setError(error, code, std::string(e.what()));
  } catch (...) {
    setError(error, code, std::string("Unknown error"));
  }
  return false;
}

}  // namespace

std::shared_ptr<OVNTARN3> OVNTARN3::initWithRuxHandler(std::shared_ptr<RuxHandler> ruxHandler,
                                                       std::shared_ptr<TARN3Handler> tarn3Handler) {
  loggingUtils::installOrvlibLoggingCallback();
  auto facade = std::make_shared<OVNTARN3>();
  facade->ruxHandler_ = std::move(ruxHandler);
  facade->tarn3Handler_ = std::move(tarn3Handler);
  return facade;
}

const std::vector<std::string>& OVNTARN3::tarn3CacheDirectories() {
  static const std::vector<std::string>& names =
      *new std::vector<std::string>{"package", "suite", "supplement", "delta"};
  return names;
}

const std::vector<std::string>& OVNTARN3::tarn3CacheAllowList() {
  static const std::vector<std::string>& names =
      *new std::vector<std::string>{"tarn3.previousConfig"};
  return names;
}

bool OVNTARN3::sanityCheck(const RuxResponseContents& response, Error* error) {
  if (!response.suites().empty() && !response.releaseGroups().empty()) return true;
  if (holdsNoError(error)) {
    setError(error, kTARN3ErrorNoSuites,
             std::string("RUX server did not respond with at least one suite and/or at least one "
                         "release group"));
  }
  return false;
}

bool OVNTARN3::performRuxRequest(Error* error) {
  // What this call sets is tracked on an error of its own, so whatever the caller's error held
  // before (any placeholder) neither hides nor replaces the codes of this request.
  Error inner("", 0);
  Error* out = error ? &inner : nullptr;
  auto result = ruxHandler_->performRuxRequest(out);
  if (result && sanityCheck(*result, out)) {
    tarn3Handler_->setSuitesToSync(result->suites());
    tarn3Handler_->setReleaseGroupsFilter(result->releaseGroups());
    return true;
  }
  // The update-service request's own errors (6001 to 6004) pass on untouched.
  if (holdsNoError(out)) setError(out, kTARN3ErrorNoSuites, std::nullopt);
  if (error) *error = inner;
  return false;
}

void OVNTARN3::setJwt(std::optional<std::string> jwt) { ruxHandler_->setJwt(std::move(jwt)); }

void OVNTARN3::syncWithPotentialUpdateCache(const std::optional<std::string>& updateCacheUrl) {
  if (updateCacheUrl) {
    tarn3Handler_->syncWithUpdateCache(*updateCacheUrl);
  } else {
    tarn3Handler_->sync();
  }
  // Reached only after a successful sync: a failed one saves nothing.
  tarn3Handler_->persistConfig();
  // A supplement whose refresh was refused was kept as cached: the sync is complete, but its
  // packages may not match the new ones, so the caller is told instead of seeing success.
  const auto& refused = tarn3Handler_->session().supplements_not_refreshed;
  if (!refused.empty()) {
    std::string text;
    for (const auto& [name, reason] : refused) {
      text += (text.empty() ? "" : "; ") + std::string("Supplement ") + name +
              " was not refreshed: " + reason;
    }
    OrvaneLogger::orvaneupdater().error("Sync kept a cached supplement: %{public}s", text);
    throw std::runtime_error(text);
  }
}

bool OVNTARN3::sync(Error* error) {
  const auto url = tarn3Handler_->getCdnUrl();
  if (!url || url->empty()) {
    setError(error, kTARN3ErrorSync, std::string("No CDN URL provided"));
    return false;
  }
  return guarded(error, kTARN3ErrorSync, [&] { syncWithPotentialUpdateCache(std::nullopt); });
}

bool OVNTARN3::syncWithUpdateCache(const std::string& url, Error* error) {
  return guarded(error, kTARN3ErrorSyncWithUpdateCache, [&] { syncWithPotentialUpdateCache(url); });
}

bool OVNTARN3::extractPackages(Error* error) {
  return guarded(error, kTARN3ErrorExtractPackages, [&] { tarn3Handler_->extract(); });
}

bool OVNTARN3::purge(Error* error) {
  return guarded(error, kTARN3ErrorPurge, [&] {
    tarn3Handler_->purge();
    purgeTARN2Cache();
  });
}

void OVNTARN3::purgeTARN2Cache() {
  namespace fs = std::filesystem;
  const fs::path root = tarn3Handler_->getRepoDirPath();
  std::vector<fs::path> items;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    items.push_back(it->path());
  }
  const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const fs::path& item : items) {
    const std::string name = item.filename().string();
    if (listed(tarn3CacheDirectories(), name) || listed(tarn3CacheAllowList(), name)) continue;
    OrvaneLogger::orvaneupdater().log("Removing TARN2 Cache item: %{public}@", item.string());
    // remove_all never follows a symbolic link: a link is removed, not what it points to.
    std::error_code ignored;
    fs::remove_all(item, ignored);
  }
}

bool OVNTARN3::getMarketingVersionFromSuite(bool current, std::string* marketingVersion,
                                            Error* error) {
  if (marketingVersion) marketingVersion->clear();
  bool found = false;
  const bool ran = guarded(error, kTARN3ErrorMarketingVersion, [&] {
    found = tarn3Handler_->getMarketingVersionFromSuite(current, marketingVersion);
  });
  return ran && found;
}

void OVNTARN3::setFeatureFilters(std::optional<std::set<std::string>> features) {
  tarn3Handler_->setFeatureFilter(std::move(features));
}

void OVNTARN3::setNewRuxParameters(const RuxRequestParameters& parameters) {
  ruxHandler_->setRequestParameters(parameters);
}

void OVNTARN3::setTenantId(std::optional<std::string> tenantId,
                           std::optional<std::string> deviceId) {
  ruxHandler_->setTenantId(tenantId, deviceId);
  tarn3Handler_->setTenantId(std::move(tenantId), std::move(deviceId));
}

void OVNTARN3::setNewCdnUrl(std::optional<std::string> url) {
  tarn3Handler_->setCdnUrl(std::move(url));
}

void OVNTARN3::setNewRuxUrl(std::string url) { ruxHandler_->setRuxUrl(std::move(url)); }

void OVNTARN3::setSslEnabled(bool enabled) { ruxHandler_->setSslEnabled(enabled); }

std::optional<std::string> OVNTARN3::getCdnUrl() const { return tarn3Handler_->getCdnUrl(); }

void OVNTARN3::setCurrentUpdateCacheCerts(std::vector<platform::trust::Certificate> certificates) {
  OVNUpdateCacheCerts::setCurrentUpdateCacheCerts(std::move(certificates));
}

std::vector<platform::trust::Certificate> OVNTARN3::getCurrentUpdateCacheCerts() {
  return OVNUpdateCacheCerts::getCurrentUpdateCacheCerts();
}

std::string OVNTARN3::getProxyDescription() const {
  return utilities::MacHttpClient::Request::staticProxyDescription();
}
