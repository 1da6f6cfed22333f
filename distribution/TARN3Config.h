#pragma once

// The pieces that join the facade to the repository library: the sync configuration carried as
// an object and its file, the log callback that routes the native logger's lines to the
// "updater" category, text and set conversions, and the update-cache settings helper.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "distribution/tarn3/Config.h"
#include "foundation/orvlib/Logging.h"
#include "network/OVNRemoteServer.h"
#include "platform/foundation/Value.h"
#include "platform/keychain/Certificate.h"

class VLKKeychain;

// One sync configuration, held by value; every hand-over copies.
class TARN3ConfigWrapper {
 public:
  explicit TARN3ConfigWrapper(tarn3::Config config) : config_(std::move(config)) {}
  static std::shared_ptr<TARN3ConfigWrapper> initWithConfig(const tarn3::Config& config);
  static std::shared_ptr<TARN3ConfigWrapper> fromConfig(const tarn3::Config& config);
  tarn3::Config unwrapConfig() const { return config_; }

  // Absent and empty platform filters differ; sets and thumbprints compare member by member.
  bool isEqual(const TARN3ConfigWrapper* other) const;

  // Nothing when no file is there ("tarn3 config file did not exist at path: ...") or when it
  // cannot be read ("Failed to load previous config at path: ..., reason: ...").
  static std::shared_ptr<TARN3ConfigWrapper> loadConfig(const std::string& path);
  // Never throws: a missing parent folder or a failed write is logged and nothing is written.
  static void saveConfig(const TARN3ConfigWrapper* wrapper, const std::string& path);

 private:
  tarn3::Config config_;
};

// Reads and writes the configuration file; the library's exceptions pass through.
class TARN3ConfigLoader {
 public:
  static TARN3ConfigLoader& defaultLoader();
  std::shared_ptr<TARN3ConfigWrapper> loadConfigAtPath(const std::optional<std::string>& path);
  void saveConfig(const TARN3ConfigWrapper* wrapper, const std::optional<std::string>& path);
};

namespace loggingUtils {
// Logs the message at default level in the "updater" category; the metadata is not used.
void orvlibLoggingCallback(const orvlib::logging::LogMetadata& metadata,
                           const std::string& message);
// Installs the callback on the global native logger at level Debug, replacing any earlier one.
void installOrvlibLoggingCallback();
}  // namespace loggingUtils

// Conversions between the platform's texts and sets and the native ones.
namespace TARN3Conversions {
// The characters up to the first zero byte, read as UTF-8; nothing when they are not valid UTF-8.
std::optional<std::string> stringFromStdString(const std::string& text);
// The UTF-8 form of a platform string value; an empty text for anything else.
std::string stdString(const platform::foundation::Value& string);
// Every member as native text; members must be strings (anything else throws
// std::invalid_argument).
std::set<std::string> stdStringSet(const std::vector<platform::foundation::Value>& set);
}  // namespace TARN3Conversions

// Turns the configuration daemon's update-cache settings into candidate servers and
// certificates. "UpdateCacheLocations": id -> {"LocationHostname", "LocationPriority"};
// "UpdateCacheCertificates": array of dictionaries whose values are subject-information
// dictionaries of certificates in the product's private keychain.
class OVNTARN3UpdateCacheHelper {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;
  using Certificates = std::vector<std::shared_ptr<platform::keychain::Certificate>>;

  // {"UpdateCacheLocations": servers, "UpdateCacheCertificates": certificates}.
  struct Settings {
    OVNRemoteServers updateCacheLocations;
    Certificates updateCacheCertificates;
  };

  static Settings updateCacheSettingsFromConfigD(
      const Dictionary& settings,
      const OVNRemoteServerHelper& helper = OVNRemoteServerHelper::shared(),
      VLKKeychain* keychain = nullptr);
  static OVNRemoteServers updateCacheLocationsFromConfigD(
      const Dictionary& settings,
      const OVNRemoteServerHelper& helper = OVNRemoteServerHelper::shared());
  static OVNRemoteServers sortedUpdateCacheLocationsFromUpdateCacheSettings(
      const Settings& settings,
      const OVNRemoteServerHelper& helper = OVNRemoteServerHelper::shared());
  // keychain: nullptr for the product's private keychain.
  static Certificates updateCacheCertificatesFromConfigD(const Dictionary& settings,
                                                         VLKKeychain* keychain = nullptr);
};
