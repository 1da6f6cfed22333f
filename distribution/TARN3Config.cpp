/*
 * Connects the update facade to the repository library. Configurations travel as copies inside
 * TARN3ConfigWrapper; its static load and save check the path, call the shared TARN3ConfigLoader
 * and turn exceptions into log lines, whereas the loader itself lets them through. Native log
 * messages are routed to the updater log by a callback that has to be installed first. The cache
 * helper turns settings dictionaries into servers and certificates, passing over parts of the
 * wrong type; ordering the servers is a separate step.
 */
#include "distribution/TARN3Config.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/OrvaneLogger.h"
#include "platform/foundation/UTF8.h"
#include "trust/VLKKeychain.h"

namespace fs = std::filesystem;
using platform::foundation::Value;

// TARN3ConfigWrapper

std::shared_ptr<TARN3ConfigWrapper> TARN3ConfigWrapper::initWithConfig(
    const tarn3::Config& config) {
  return std::make_shared<TARN3ConfigWrapper>(config);
}

std::shared_ptr<TARN3ConfigWrapper> TARN3ConfigWrapper::fromConfig(const tarn3::Config& config) {
  return std::make_shared<TARN3ConfigWrapper>(config);
}

// Null is unequal to any wrapper, and the identity test saves comparing a configuration with
// itself.
bool TARN3ConfigWrapper::isEqual(const TARN3ConfigWrapper* other) const {
  if (other == this) return true;
  if (!other) return false;
  // Member by member: an absent platform filter differs from an empty one; the sets and the
  // thumbprint map are ordered, so equal members are equal in order.
  return config_ == other->config_;
}

// Null covers both a missing file and an unreadable one; only the log line tells them apart.
std::shared_ptr<TARN3ConfigWrapper> TARN3ConfigWrapper::loadConfig(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw on a file system failure. It returns false, so such a
  // path is logged as not existing.
  if (!fs::exists(path, ec)) {
    OrvaneLogger::orvaneupdater().log("tarn3 config file did not exist at path: %{public}@", path);
    return nullptr;
  }
  try {
    return TARN3ConfigLoader::defaultLoader().loadConfigAtPath(path);
  } catch (const std::exception& e) {
    OrvaneLogger::orvaneupdater().log(
        "Failed to load previous config at path: %{public}@, reason: %{public}s", path,
        std::string(e.what()));
    return nullptr;
  }
}

void TARN3ConfigWrapper::saveConfig(const TARN3ConfigWrapper* wrapper, const std::string& path) {
  // A bare file name such as "x.cfg" has an empty parent path, which is not a directory, so the
  // save is refused. Callers need to give a path that includes its folder.
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    OrvaneLogger::orvaneupdater().log(
        "Unable to save config to file to path: %{public}@, reason: parent directory, "
        "%{public}@, does not exist",
        path, parent.string());
    return;
  }
  try {
    TARN3ConfigLoader::defaultLoader().saveConfig(wrapper, path);
  } catch (const std::exception& e) {
    OrvaneLogger::orvaneupdater().log(
        "Failed to save config to file at path: %{public}s, reason: %{public}s", path,
        std::string(e.what()));
  }
}

// TARN3ConfigLoader

TARN3ConfigLoader& TARN3ConfigLoader::defaultLoader() {
  // Allocated once and never destroyed, so the reference stays valid even for code that runs
  // during program exit. Initialisation of a function-local static is thread-safe.
  static TARN3ConfigLoader& loader = *new TARN3ConfigLoader();
  return loader;
}

std::shared_ptr<TARN3ConfigWrapper> TARN3ConfigLoader::loadConfigAtPath(
    const std::optional<std::string>& path) {
  return TARN3ConfigWrapper::fromConfig(tarn3::load_config(path.value_or(std::string())));
}

void TARN3ConfigLoader::saveConfig(const TARN3ConfigWrapper* wrapper,
                                   const std::optional<std::string>& path) {
  // A null wrapper writes a default-constructed configuration; it does not skip the save.
  tarn3::save_config(wrapper ? wrapper->unwrapConfig() : tarn3::Config{},
                     path.value_or(std::string()));
}

// Log callback

namespace loggingUtils {

// Messages are written at the default level whatever their native level was, since the metadata
// that comes with them is ignored.
void orvlibLoggingCallback(const orvlib::logging::LogMetadata& /*metadata*/,
                           const std::string& message) {
  const auto& log = OrvaneLogger::orvaneupdater();
  // The message is passed as an argument and not as the format, so a percent sign in it is printed
  // as it is.
  if (log.isEnabled(platform::log::Level::Default)) log.log("%{public}s", message);
}

void installOrvlibLoggingCallback() {
  // The logger keeps one callback sink: this replaces any earlier one, so a second facade or
  // handler does not double the lines.
  orvlib::logging::GlobalLogger().SetupCallback(orvlibLoggingCallback,
                                                orvlib::logging::LogLevel::Debug);
}

}  // namespace loggingUtils

// Conversions

namespace TARN3Conversions {

std::optional<std::string> stringFromStdString(const std::string& text) {
  // c_str() ends the view at the first zero byte: "ab", a zero byte and "cd" give "ab". Bytes
  // after the zero are not validated either. The view points into text, hence the copy on return.
  const std::string_view upToZero(text.c_str());
  if (!platform::foundation::isValidUTF8(upToZero)) return std::nullopt;
  return std::string(upToZero);
}

std::string stdString(const Value& string) {
  const std::string* s = string.asString();
  // A value of another type and an empty string give the same result, so callers that must tell
  // them apart have to check the type first.
  return s ? *s : std::string();
}

std::set<std::string> stdStringSet(const std::vector<Value>& set) {
  std::set<std::string> result;
  for (const Value& member : set) {
    const std::string* s = member.asString();
    // One wrong member fails the whole conversion and no partial set is returned. Duplicates are
    // no error: "a", "b", "a" give {"a", "b"}.
    if (!s) throw std::invalid_argument("stdStringSet: a member is not a string");
    result.insert(*s);
  }
  return result;
}

}  // namespace TARN3Conversions

// OVNTARN3UpdateCacheHelper

OVNTARN3UpdateCacheHelper::Settings OVNTARN3UpdateCacheHelper::updateCacheSettingsFromConfigD(
    const Dictionary& settings, const OVNRemoteServerHelper& helper, VLKKeychain* keychain) {
  return Settings{updateCacheLocationsFromConfigD(settings, helper),
                  updateCacheCertificatesFromConfigD(settings, keychain)};
}

// A missing key or a value that is not a dictionary gives an empty list, with no error. Servers
// come out in the dictionary's iteration order, not by priority.
OVNRemoteServers OVNTARN3UpdateCacheHelper::updateCacheLocationsFromConfigD(
    const Dictionary& settings, const OVNRemoteServerHelper& helper) {
  OVNRemoteServers servers;
  const Value* locations = settings.find("UpdateCacheLocations");
  const Dictionary* entries = locations ? locations->asDictionary() : nullptr;
  if (!entries) return servers;
  // Each entry yields a server, even when its value is not a dictionary: the priority is then 0
  // and the hostname lookup gets no text.
  for (const auto& [endpointId, value] : *entries) {
    const Dictionary* location = value.asDictionary();
    std::optional<std::string> hostnameText;
    std::uint64_t priority = 0;
    if (location) {
      if (const Value* h = location->find("LocationHostname"); h && h->asString()) {
        hostnameText = *h->asString();
      }
      if (const Value* p = location->find("LocationPriority")) {
        priority = p->unsignedIntegerValue();
      }
    }
    // The configured text goes through the helper, which may give nothing; the server is then
    // built with an empty hostname and still added.
    const std::string hostname =
        OVNRemoteServerHelper::obtainRemoteServerHostname(hostnameText).value_or(std::string());
    const std::string ip = helper.ipAddressForLocation(hostname);
    servers.push_back(
        OVNRemoteServer::initRemoteServerWithEndpointId(endpointId, priority, hostname, ip));
  }
  return servers;
}

OVNRemoteServers OVNTARN3UpdateCacheHelper::sortedUpdateCacheLocationsFromUpdateCacheSettings(
    const Settings& settings, const OVNRemoteServerHelper& helper) {
  // Returns a sorted list and leaves the settings as they are, so callers must use the result.
  return helper.sortRemoteServerLocations(settings.updateCacheLocations);
}

// Looks up one certificate for each subject dictionary found in the array. The result may be
// shorter than the configuration, because entries of the wrong type and failed lookups are dropped
// without a log line.
OVNTARN3UpdateCacheHelper::Certificates
OVNTARN3UpdateCacheHelper::updateCacheCertificatesFromConfigD(const Dictionary& settings,
                                                              VLKKeychain* keychain) {
  Certificates certificates;
  const Value* list = settings.find("UpdateCacheCertificates");
  const Value::Array* entries = list ? list->asArray() : nullptr;
  if (!entries) return certificates;
  VLKKeychain& chain = keychain ? *keychain : VLKKeychain::shared();
  for (const Value& entry : *entries) {
    const Dictionary* subjects = entry.asDictionary();
    if (!subjects) continue;
    // Only the values matter; the keys are not read. One array entry can therefore contribute
    // several certificates.
    for (const auto& [key, subject] : *subjects) {
      const Dictionary* subjectInfo = subject.asDictionary();
      if (!subjectInfo) continue;
      // Created anew for each lookup, so that one failure does not cause the certificates after it
      // to be rejected.
      platform::foundation::Error error("", 0);
      auto certificate = chain.findCertificateWithSubjectInfo(*subjectInfo, &error);
      // Needs both a certificate and an error whose domain is still empty. Nothing removes
      // duplicates: two subjects that match the same certificate add it twice.
      if (certificate && error.domain().empty()) certificates.push_back(std::move(certificate));
    }
  }
  return certificates;
}
