#pragma once

// The sync handler: the repository work of the distribution facade. It owns the repository
// library's session and repository and two sync configurations: the current one and the previous
// one, which is stored in the repository folder as "tarn3.previousConfig" and read back when a
// handler is made. Its operations throw what the library throws; the facade turns that into
// errors.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "distribution/tarn3/Config.h"
#include "distribution/tarn3/Metadata.h"
#include "distribution/tarn3/Repo.h"
#include "distribution/tarn3/Session.h"

class TARN3Handler {
 public:
  // Both forms read "tarn3.previousConfig" of the repository folder and the root certificates
  // (".crt") of the certificate folder; a certificate folder that exists but cannot be read
  // throws. No tenant or device identifier here (the user agent names them "?").
  static std::shared_ptr<TARN3Handler> initWithCdnUrl(std::optional<std::string> cdnUrl,
                                                      std::optional<std::string> platformFilter,
                                                      const std::string& repoDirectory,
                                                      const std::string& cidDirectory,
                                                      const std::string& certsDirectory);
  static std::shared_ptr<TARN3Handler> initWithCdnUrl(std::optional<std::string> cdnUrl,
                                                      std::optional<std::string> platformFilter,
                                                      const std::string& repoDirectory,
                                                      const std::string& cidDirectory,
                                                      const std::string& certsDirectory,
                                                      std::optional<std::string> tenantId,
                                                      std::optional<std::string> deviceId);

  // Loads "tarn3.previousConfig" into both configurations, or starts both empty with the given
  // platform filter on the current one.
  void setupConfig(std::optional<std::string> platformFilter);
  // Saves the current configuration (a failure is only logged) and makes it the previous one.
  void persistConfig();

  // Content-network sync from the CDN URL: both update-cache switches off.
  void sync();
  // Update-cache sync from the given URL: both update-cache switches on.
  void syncWithUpdateCache(const std::string& url);
  void extract();
  void purge();

  // Whether the first suite (in sorted order) whose name carries a version is older than
  // 2024.1.0.15.
  bool usingLegacySuite();

  // The suites of the current configuration, then its platform filter (absent for a legacy suite,
  // else the filter given at creation, "" when none was).
  void setSuitesToSync(std::optional<std::set<std::string>> suites);
  void setReleaseGroupsFilter(std::optional<std::set<std::string>> releaseGroups);
  void setFeatureFilter(std::optional<std::set<std::string>> features);
  std::optional<std::string> getPlatformFilter() const;
  std::set<std::string> getSuitesToSync() const;
  std::set<std::string> getReleaseGroups() const;
  std::set<std::string> getOldSuitesToSync() const;
  std::set<std::string> getOldReleaseGroups() const;

  void setTenantId(std::optional<std::string> tenantId, std::optional<std::string> deviceId);
  void setCdnUrl(std::optional<std::string> url);
  std::optional<std::string> getCdnUrl() const;
  const std::string& getRepoDirPath() const { return repoDirPath_; }

  // tarn3::get_suites on the handler's own session, repository and current configuration (the
  // first three arguments are not used); a failure is logged and gives an empty list.
  std::vector<tarn3::Suite> getSuites(tarn3::Session& session, const tarn3::Repo& repo,
                                      const tarn3::Config& config, int filter);
  // The marketing version of the configuration's one suite; throws what the library throws.
  bool getMarketingVersionFromSuite(bool current, std::string* marketingVersion);

  // For tests and diagnostics: the session (e.g. to install a recording sleep) and the two
  // configurations.
  tarn3::Session& session() { return *session_; }
  const tarn3::Config& config() const { return config_; }
  const tarn3::Config& oldConfig() const { return oldConfig_; }
  const std::filesystem::path& oldConfigPath() const { return oldConfigPath_; }
  const std::filesystem::path& cidDirectory() const { return cidDirectory_; }

 private:
  TARN3Handler() = default;
  void syncWithSourceUrl(const std::string& url);

  std::unique_ptr<tarn3::Session> session_;
  std::unique_ptr<tarn3::Repo> repo_;
  std::string repoDirPath_;
  tarn3::Config config_;
  std::filesystem::path oldConfigPath_;
  tarn3::Config oldConfig_;
  std::filesystem::path cidDirectory_;
  std::optional<std::string> srcUrl_;
  std::optional<std::string> originalPlatformFilter_;
};
