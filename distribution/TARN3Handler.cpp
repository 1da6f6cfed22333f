/*
 * Drives sync, extraction and purge by handing one session, one repository and a pair of
 * configurations to the tarn3 library. The setters edit only the current configuration; sync and
 * purge also pass the previous one, so the library receives both states. persistConfig ends such a
 * cycle by making the current configuration the previous one, in memory and on disk, and calling
 * it before a sync would make the pair equal. The session's HTTP settings are shared by all
 * operations and keep the values of the last call that set them.
 */
#include "distribution/TARN3Handler.h"

#include <exception>
#include <regex>
#include <string>

#include "distribution/Rux.h"
#include "distribution/TARN3Config.h"
#include "distribution/tarn3/Extract.h"
#include "distribution/tarn3/Purge.h"
#include "distribution/tarn3/Selection.h"
#include "distribution/tarn3/Sync.h"
#include "foundation/OrvaneLogger.h"

namespace {

const platform::log::Log& updater() { return OrvaneLogger::orvaneupdater(); }

constexpr const char* kPreviousConfigName = "tarn3.previousConfig";

}  // namespace

std::shared_ptr<TARN3Handler> TARN3Handler::initWithCdnUrl(
    std::optional<std::string> cdnUrl, std::optional<std::string> platformFilter,
    const std::string& repoDirectory, const std::string& cidDirectory,
    const std::string& certsDirectory) {
  return initWithCdnUrl(std::move(cdnUrl), std::move(platformFilter), repoDirectory, cidDirectory,
                        certsDirectory, std::nullopt, std::nullopt);
}

std::shared_ptr<TARN3Handler> TARN3Handler::initWithCdnUrl(
    std::optional<std::string> cdnUrl, std::optional<std::string> platformFilter,
    const std::string& repoDirectory, const std::string& cidDirectory,
    const std::string& certsDirectory, std::optional<std::string> tenantId,
    std::optional<std::string> deviceId) {
  // The order below matters: the filter is copied to originalPlatformFilter_ before it is moved
  // away, and oldConfigPath_ must be set before setupConfig reads it.
  loggingUtils::installOrvlibLoggingCallback();
  std::shared_ptr<TARN3Handler> h(new TARN3Handler());
  h->srcUrl_ = std::move(cdnUrl);
  h->cidDirectory_ = cidDirectory;
  h->session_ = std::make_unique<tarn3::Session>(std::filesystem::path(certsDirectory));
  h->session_->http.user_agent = RuxUtils::getUserAgent(tenantId, deviceId);
  // Starting value only: both kinds of sync set this switch again, while extract, purge and the
  // suite queries run with whatever it holds at that moment.
  h->session_->http.use_update_cache_certificates = true;
  h->repo_ = std::make_unique<tarn3::Repo>(repoDirectory);
  h->repoDirPath_ = repoDirectory;
  h->originalPlatformFilter_ = platformFilter;
  h->oldConfigPath_ = std::filesystem::path(repoDirectory) / kPreviousConfigName;
  h->setupConfig(std::move(platformFilter));
  return h;
}

void TARN3Handler::setupConfig(std::optional<std::string> platformFilter) {
  // With a stored configuration the given platform filter is not applied here. It stays in
  // originalPlatformFilter_ and takes effect at the next setSuitesToSync.
  if (auto previous = TARN3ConfigWrapper::loadConfig(oldConfigPath_.string())) {
    config_ = previous->unwrapConfig();
    oldConfig_ = previous->unwrapConfig();
    return;
  }
  // Without a stored configuration the previous one is empty and has no platform filter, so the
  // two differ as soon as a filter was given.
  config_ = tarn3::Config{};
  oldConfig_ = tarn3::Config{};
  config_.platform_filter = std::move(platformFilter);
}

void TARN3Handler::persistConfig() {
  auto wrapper = TARN3ConfigWrapper::fromConfig(config_);
  TARN3ConfigWrapper::saveConfig(wrapper.get(), oldConfigPath_.string());
  // Runs even after a save that failed and was logged. This handler then goes on with the new
  // state, while a handler made later starts from whatever file is on disk.
  oldConfig_ = config_;
}

void TARN3Handler::syncWithSourceUrl(const std::string& url) {
  // The optional holds a value in every case; on a first run that value is an empty configuration,
  // not an absent one.
  const std::optional<tarn3::Config> previous = oldConfig_;
  tarn3::sync(*session_, *repo_, url, config_, previous);
}

void TARN3Handler::sync() {
  // Both switches live in the session and outlast a call, so each kind of sync sets the pair anew.
  // Otherwise a content-network sync after an update-cache sync would inherit the latter's
  // settings.
  session_->http.send_verification_authority = false;
  session_->http.use_update_cache_certificates = false;
  syncWithSourceUrl(srcUrl_.value_or(std::string()));
}

void TARN3Handler::syncWithUpdateCache(const std::string& url) {
  session_->http.send_verification_authority = true;
  session_->http.use_update_cache_certificates = true;
  syncWithSourceUrl(url);
}

// Works on the current configuration alone, so setters called since the last sync already affect
// what is extracted.
void TARN3Handler::extract() { tarn3::extract_to(*session_, *repo_, config_, cidDirectory_); }

void TARN3Handler::purge() {
  const std::optional<tarn3::Config> previous = oldConfig_;
  tarn3::purge(*session_, *repo_, config_, previous);
}

// Compares four version numbers from left to right, and the first one that differs decides.
// "tarn3.Quarnel_2023.9.1.2.abcdefghij.dat" is legacy because 2023 < 2024, 2024.1.0.14 is legacy
// by its last number, and 2024.1.0.15 is not.
bool TARN3Handler::usingLegacySuite() {
  // Groups 2 to 5 hold the compared numbers. Group 6, an optional fifth number, is matched but
  // ignored, so 2024.1.0.15.9 counts as equal to the limit. A match has 7 parts: the whole text
  // and six groups.
  static const std::regex pattern(
      R"(^tarn3\.(Quarnel|MacKinfold)_([0-9]+)\.([0-9]+)\.([0-9]+)\.([0-9]+)(\.[0-9]+|)\..{10}\.dat$)");
  static constexpr int kLegacyBefore[4] = {2024, 1, 0, 15};
  for (const std::string& name : config_.suites) {
    std::smatch match;
    if (!std::regex_search(name, match, pattern) || match.size() != 7) {
      updater().log(
          "TARN3Handler failed to find version in: %{public}s. Assuming suite is non legacy", name);
      continue;
    }
    int version[4];
    try {
      // std::stoi throws for a number too large for int, such as 99999999999. The name is then
      // skipped like one that does not match, and the next suite is tried.
      for (int i = 0; i < 4; ++i) version[i] = std::stoi(match[i + 2].str(), nullptr, 10);
    } catch (const std::exception& e) {
      updater().log(
          "TARN3Handler failed to handle the version from: %{public}s : %{public}s. Assuming "
          "suite is non legacy",
          name, std::string(e.what()));
      continue;
    }
    for (int i = 0; i < 4; ++i) {
      if (version[i] != kLegacyBefore[i]) return version[i] < kLegacyBefore[i];
    }
    // All four numbers are equal, so the suite is not older. Later names are not looked at: with
    // one readable name of each kind, "MacKinfold" sorts before "Quarnel" and decides alone.
    return false;
  }
  return false;
}

void TARN3Handler::setSuitesToSync(std::optional<std::set<std::string>> suites) {
  // Must come before usingLegacySuite, which reads the suites from config_ and would otherwise
  // judge the old set.
  config_.suites = suites.value_or(std::set<std::string>{});
  if (usingLegacySuite()) {
    config_.platform_filter.reset();
  } else {
    // Taken from the filter kept at creation, because an earlier legacy suite may have cleared the
    // one in config_.
    config_.platform_filter = originalPlatformFilter_.value_or(std::string());
  }
}

void TARN3Handler::setReleaseGroupsFilter(std::optional<std::set<std::string>> releaseGroups) {
  // An absent set clears the filter, just as an empty one does. The platform filter depends on the
  // suites only and is left alone.
  config_.release_groups = releaseGroups.value_or(std::set<std::string>{});
}

void TARN3Handler::setFeatureFilter(std::optional<std::set<std::string>> features) {
  config_.features = features.value_or(std::set<std::string>{});
}

std::optional<std::string> TARN3Handler::getPlatformFilter() const {
  return config_.platform_filter;
}
std::set<std::string> TARN3Handler::getSuitesToSync() const { return config_.suites; }
std::set<std::string> TARN3Handler::getReleaseGroups() const { return config_.release_groups; }
std::set<std::string> TARN3Handler::getOldSuitesToSync() const { return oldConfig_.suites; }
std::set<std::string> TARN3Handler::getOldReleaseGroups() const {
  return oldConfig_.release_groups;
}

void TARN3Handler::setTenantId(std::optional<std::string> tenantId,
                               std::optional<std::string> deviceId) {
  // Only the user agent changes; the session, its certificates and both configurations stay, so no
  // new handler is needed for another tenant.
  session_->http.user_agent = RuxUtils::getUserAgent(tenantId, deviceId);
}

void TARN3Handler::setCdnUrl(std::optional<std::string> url) { srcUrl_ = std::move(url); }
std::optional<std::string> TARN3Handler::getCdnUrl() const { return srcUrl_; }

std::vector<tarn3::Suite> TARN3Handler::getSuites(tarn3::Session& /*session*/,
                                                  const tarn3::Repo& /*repo*/,
                                                  const tarn3::Config& /*config*/, int filter) {
  try {
    return tarn3::get_suites(*session_, *repo_, config_, filter);
  } catch (const std::exception& e) {
    updater().log("TARN3Handler caught exception retrieving tarn3::Suite; reason: %{public}s",
                  std::string(e.what()));
    return {};
  } catch (...) {
    // Reached for exceptions not derived from std::exception, which carry no text to log.
    updater().log("TARN3Handler caught exception retrieving tarn3::Suite; reason: %{public}s",
                  std::string("Unknown error"));
    return {};
  }
}

bool TARN3Handler::getMarketingVersionFromSuite(bool current, std::string* marketingVersion) {
  if (current) {
    updater().log("TARN3Handler getting suite(s) from current tarn3::Config");
  } else {
    updater().log("TARN3Handler getting suite(s) from previous tarn3::Config");
  }
  // Calls the library directly instead of getSuites, which would use the current configuration in
  // every case and turn a failure into an empty list, here indistinguishable from having no suite.
  const std::vector<tarn3::Suite> suites =
      tarn3::get_suites(*session_, *repo_, current ? config_ : oldConfig_,
                        tarn3::FilterPackagesBy(tarn3::PackageFilter::WithDecodePath,
                                                tarn3::PackageFilter::FromSuite));
  if (suites.empty()) {
    // One text for both configurations.
    updater().log("TARN3Handler: current tarn3::Config contains no suite(s)");
    return false;
  }
  if (suites.size() > 1) {
    updater().log(
        "TARN3Handler retrieved %{public}zu suites (expected 1); unable to extract the marketing "
        "version",
        suites.size());
    return false;
  }
  // Exactly one suite is left at this point, so front() is valid. The reference points into the
  // local list and must not outlive it.
  const std::string& version = suites.front().marketing_version;
  if (version.empty()) {
    updater().log("TARN3Handler retrieved blank marketing version from the tarn3::Suite struct");
    return false;
  }
  // The pointer may be null when only the result matters. On each false return the caller's string
  // is left untouched.
  if (marketingVersion) *marketingVersion = version;
  updater().log(
      "TARN3Handler successfully retrieved suite data from config - marketing verison = "
      "%{public}@",
      version);
  return true;
}
