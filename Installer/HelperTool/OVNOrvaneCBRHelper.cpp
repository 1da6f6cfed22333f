/*
 * Brings the installed broker daemon to the expected version, or removes it, by working on its
 * bundle, its launchd property list link and launchctl. An update asks the running broker for its
 * version; when it does not answer or answers with another version, what is left of the old
 * installation is removed and the bundle is copied, secured, checked for its signature, linked and
 * loaded, in that order. Install and removal report failure as text, and no text means success.
 * Public removal first looks for installer receipts and stops when it finds one. Launchctl's list
 * of disabled services is parsed so that a disabled daemon can be enabled before loading.
 */
#include "Installer/HelperTool/OVNOrvaneCBRHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "Installer/HelperTool/HelperToolConstants.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "foundation/NSArray+Orvane.h"
#include "foundation/NSTask+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Task.h"
#include "platform/sys/Paths.h"
#include "trust/OVNSigningValidator.h"

namespace fs = std::filesystem;
namespace pf = platform::foundation;

namespace files = platform::foundation::files;

namespace {

constexpr const char* kTagDebug = "install debug";
constexpr const char* kTagInfo = "install info";
constexpr const char* kTagWarning = "install warning";
constexpr const char* kTagError = "install error";

std::string launchctl() { return platform::sys::path(kOVNLaunchctlPath); }

// Callers append "/" and a name, so "/a//" becomes "/a". A lone "/" is kept, as an empty string
// would not name the root.
std::string withoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The file manager's error for a failed operation on `path` (NSCocoaErrorDomain, 4 when the
// item is missing), with the POSIX error underneath.
pf::Error fileError(int e, const std::string& path) {
  pf::Value::Dictionary info;
  info.set(pf::NSFilePathErrorKey, path);
  info.set(pf::NSLocalizedDescriptionKey, "\"" + fs::path(path).filename().string() +
                                              "\" couldn't be changed: " + std::strerror(e));
  info.set(pf::NSUnderlyingErrorKey, pf::Value(std::make_shared<pf::Error>(pf::Error::posix(e))));
  std::int64_t code = e == ENOENT                   ? pf::NSFileNoSuchFileError
                      : (e == EACCES || e == EPERM) ? 513
                                                    : pf::NSFileWriteUnknownError;
  return pf::Error(pf::NSCocoaErrorDomain, code, info);
}

bool isNotFound(const pf::Error& error) {
  return error.domain() == pf::NSCocoaErrorDomain &&
         (error.code() == pf::NSFileNoSuchFileError ||
          error.code() == pf::NSFileReadNoSuchFileError);
}

// Something at the path, a link followed: a dangling link counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return files::followedStatus(path, &st);
}

// Deletes a link or file itself (never what a link points at); nothing when it is not there.
std::optional<pf::Error> removeLink(const std::string& path) {
  // On failure errno is read straight after the call, before anything else can overwrite it.
  // Absence counts as success, so removing twice is no error.
  if (files::removeItem(path)) return std::nullopt;
  pf::Error error = fileError(errno, path);
  if (isNotFound(error)) return std::nullopt;
  return error;
}

// Deletes a folder and everything in it; links inside are removed, never followed.
std::optional<pf::Error> removeFolder(const std::string& path) {
  if (files::removeTree(path) || errno == ENOENT) return std::nullopt;
  return fileError(errno, path);
}

void logLaunch(const std::vector<std::string>& arguments) {
  pf::Value::Array shown;
  for (const auto& a : arguments) shown.emplace_back(a);
  OrvaneDiagnostics(kTagInfo, "Launching task %@ with args: %@ uid: %d, euid: %d", launchctl(),
                    NSArray::singleLineDescription(shown), static_cast<int>(::getuid()),
                    static_cast<int>(::geteuid()));
}

bool runLaunchctl(const std::vector<std::string>& arguments, std::string* out = nullptr,
                  std::string* err = nullptr, std::int32_t* status = nullptr) {
  pf::Task task;
  return NSTask::launchTask(task, launchctl(), arguments, out, err, status);
}

// The listing's scanner: white space and line ends between tokens are skipped.
class Scanner {
 public:
  // Keeps a reference to the text, not a copy, so the text must outlive the scanner.
  explicit Scanner(const std::string& text) : text_(text) {}
  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Consumes the token only on a match, so after a miss the caller can try another one at the same
  // place. At the end of the text the comparison simply fails.
  bool expect(const std::string& token) {
    skipSpace();
    if (text_.compare(pos_, token.size(), token) != 0) return false;
    pos_ += token.size();
    return true;
  }
  // The text up to the next double quote (not consumed); nothing when none follows.
  std::optional<std::string> upToQuote() {
    auto end = text_.find('"', pos_);
    if (end == std::string::npos) return std::nullopt;
    std::string label = text_.substr(pos_, end - pos_);
    pos_ = end;
    return label;
  }
  std::string parsed() const { return text_.substr(0, pos_); }

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
};

}  // namespace

OVNOrvaneCBRHelper::OVNOrvaneCBRHelper() : broker_(std::make_shared<OVNOrvaneXPCBroker>()) {}

std::shared_ptr<OVNOrvaneCBRHelper> OVNOrvaneCBRHelper::sharedHelper() {
  static const std::shared_ptr<OVNOrvaneCBRHelper>& shared =
      *new std::shared_ptr<OVNOrvaneCBRHelper>(std::make_shared<OVNOrvaneCBRHelper>());
  return shared;
}

std::string OVNOrvaneCBRHelper::installFolder() {
  return withoutTrailingSlash(platform::sys::path(kInstallFolder));
}
std::string OVNOrvaneCBRHelper::installedBundle() { return installFolder() + "/OrvaneCBR.bundle"; }
std::string OVNOrvaneCBRHelper::brokerExecutable() {
  return installedBundle() + "/Contents/MacOS/OrvaneCBR";
}
std::string OVNOrvaneCBRHelper::bundleLaunchdPlist() {
  return installedBundle() + "/Contents/Resources/" + kLabel + ".plist";
}
std::string OVNOrvaneCBRHelper::systemLink() {
  return platform::sys::path(std::string(kLaunchDaemonsFolder) + kLabel + ".plist");
}

// ---------------------------------------------------------------------------------------------
// Update

void OVNOrvaneCBRHelper::updateOrvaneCBRFromBundlePath(const Text& bundlePath, Reply reply) {
  // The answer selects one of three paths: an error means no usable broker, the expected version
  // ends the update without touching a file, and another version leads to removal and
  // reinstallation. The outcome goes to reply from inside this callback.
  sharedHelper()->broker()->versionWithReply([bundlePath, reply](Text version, Text error) {
    auto installAndReply = [&] {
      OrvaneDiagnostics(kTagDebug, "Installing OrvaneCBR");
      Text failure = _installOrvaneCBRFromBundlePath(bundlePath);
      if (failure) {
        OrvaneDiagnostics(kTagError, "[%s:%d] Failed to install OrvaneCBR. %@",
                          orvane_diagnostics_srcbasename(__FILE__), __LINE__, *failure);
      }
      reply(failure);
    };
    auto removeWithWarning = [] {
      // A failed removal is only logged; the installation is tried regardless, and its own result
      // is what the caller gets.
      if (Text removal = _removeOrvaneCBR()) {
        OrvaneDiagnostics(kTagWarning, "Failed to remove previous OrvaneCBR. %@", *removal);
      }
    };
    if (error) {
      OrvaneDiagnostics(kTagDebug, "Checking for XPCBroker service. %@", *error);
      // A broker that does not answer may never have been installed. Removal runs only if
      // something is left on disk, so a first install does not begin with a failed unload and its
      // warning.
      if (exists(systemLink()) || exists(installFolder())) removeWithWarning();
      installAndReply();
      return;
    }
    // The match is exact, so a newer broker is replaced as well as an older one. A reply with
    // neither error nor version also falls through to the update.
    if (version && *version == kExpectedBrokerVersion) {
      OrvaneDiagnostics(
          kTagDebug, "Connected to current XPCBroker version: %@. No update necessary.", *version);
      reply(std::nullopt);
      return;
    }
    OrvaneDiagnostics(kTagDebug,
                      "Connected to XPCBroker version: %@. Updating OrvaneCBR to version: %@",
                      version.value_or("(null)"), std::string(kExpectedBrokerVersion));
    removeWithWarning();
    installAndReply();
  });
}

// ---------------------------------------------------------------------------------------------
// Install

OVNOrvaneCBRHelper::Text OVNOrvaneCBRHelper::_installOrvaneCBRFromBundlePath(
    const Text& bundlePath) {
  pf::Error error(kOVNFilePermissionsErrorDomain, 0);
  auto copies = bundlePath ? OVNFilePermissionsChecker::copyFolders({*bundlePath}, installFolder(),
                                                                    true, &error)
                           : std::nullopt;
  if (!copies) {
    if (!bundlePath) error = pf::Error(pf::NSCocoaErrorDomain, pf::NSFileNoSuchFileError);
    OrvaneDiagnostics(kTagError, "[%s:%d] failed to copy OrvaneCBR. %@",
                      orvane_diagnostics_srcbasename(__FILE__), __LINE__, error.description());
    return error.localizedDescription();
  }
  // Permissions are set before the signature check and before launchd hears of the bundle. 0444
  // has no execute bit, so the broker's executable gets a step of its own next.
  if (!OVNFilePermissionsChecker::secureFolder(installedBundle(), 0444, 0555, &error)) {
    OrvaneDiagnostics(kTagError, "[%s:%d] failed to secure OrvaneCBR. %@",
                      orvane_diagnostics_srcbasename(__FILE__), __LINE__, error.description());
    return error.localizedDescription();
  }
  if (!OVNFilePermissionsChecker::enforceRootExecutablePermissions(brokerExecutable())) {
    const std::string text = "failed to make OrvaneCBR executable. (null)";
    OrvaneDiagnostics(kTagError, "[%s:%d] %@", orvane_diagnostics_srcbasename(__FILE__), __LINE__,
                      text);
    return text;
  }
  // The installed copy is checked rather than the source bundle, since this copy is what launchd
  // will run; a change to the source after the copying does not matter.
  if (!OVNSigningValidator::isSignedCodeValid(installedBundle())) {
    return "Error: OrvaneCBR failed signing validation " + installedBundle() + ".";
  }
  const std::string daemons = withoutTrailingSlash(platform::sys::path(kLaunchDaemonsFolder));
  struct stat st {};
  if (!files::followedStatus(daemons, &st) || !S_ISDIR(st.st_mode)) {
    return "Missing '" + platform::sys::path(kLaunchDaemonsFolder) + "' directory!";
  }
  const std::string link = systemLink();
  // Creating a symbolic link fails if the name is taken, so an old link has to go first. A missing
  // one is no error.
  if (auto removal = removeLink(link)) {
    return "Failed to delete symbolic link " + link + ". " + removal->description() + " ";
  }
  if (!files::makeSymbolicLink(bundleLaunchdPlist(), link)) {
    return "Unable to create the " + link + ". " + fileError(errno, link).description();
  }
  OrvaneDiagnostics(kTagInfo, "making %@ executable", brokerExecutable());
  if (!files::setItemMode(brokerExecutable(), 0544)) {
    return "Unable to make the " + brokerExecutable() + " daemon executable.";
  }
  // A service on the disabled list may be kept from starting, so the label is looked for before
  // loading. Failing to read the list or to enable the service is only logged, and the load is
  // attempted anyway.
  if (auto disabled = disabledServicesForDomain(kDomain)) {
    for (const auto& label : *disabled) {
      if (label != kLabel) continue;
      const bool fixed = enableService(std::string(kLabel), std::string(kDomain));
      OrvaneDiagnostics(kTagInfo, "%@ daemon %@/%@ in the disabled service list.",
                        std::string(fixed ? "Fixed" : "Failed to fix"), std::string(kDomain),
                        std::string(kLabel));
      break;
    }
  }
  const std::vector<std::string> load{"load", "-wF", link};
  logLaunch(load);
  if (!runLaunchctl(load)) {
    const std::string text = "Failed to launch daemon " + std::string(kLabel) + ". ";
    OrvaneDiagnostics(kTagError, "[%s:%d] %@", orvane_diagnostics_srcbasename(__FILE__), __LINE__,
                      text);
    return text;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Removal

OVNOrvaneCBRHelper::Text OVNOrvaneCBRHelper::_removeOrvaneCBR() {
  // Every step runs even if an earlier one failed, so as much as possible is cleared away. Only
  // the last failure is returned: if both the unload and the folder removal fail, the caller gets
  // the folder's text.
  Text result;
  // The order matters: unloading looks for the property list through the link, and exists() counts
  // a dangling link as absent. Were the folder removed first, unloadDaemon would find no property
  // list and take its fallback.
  if (!unloadDaemon(kLabel)) result = "Unable to unload the daemon: " + std::string(kLabel);
  if (auto removal = removeLink(systemLink())) {
    OrvaneDiagnostics(kTagError, "[%s:%d] Unable to remove launch daemon plist: %@. %@",
                      orvane_diagnostics_srcbasename(__FILE__), __LINE__, std::string(kLabel),
                      removal->description());
    result = removal->localizedDescription();
  }
  if (auto removal = removeFolder(installFolder())) {
    OrvaneDiagnostics(kTagError, "[%s:%d] Unable to remove directory: %@. %@",
                      orvane_diagnostics_srcbasename(__FILE__), __LINE__, installFolder(),
                      removal->description());
    result = removal->localizedDescription();
  }
  return result;
}

// The result tells whether a property list was there to unload through, not whether launchctl
// succeeded. Without one the job may still be loaded, so it is removed by its label, and the
// answer is false even then.
bool OVNOrvaneCBRHelper::unloadDaemon(const std::string& label) {
  const std::string plist =
      platform::sys::path(std::string(kLaunchDaemonsFolder) + label + ".plist");
  if (exists(plist)) {
    const std::vector<std::string> unload{"unload", "-F", plist};
    logLaunch(unload);
    runLaunchctl(unload);
    return true;
  }
  std::string out;
  std::int32_t status = -1;
  const std::vector<std::string> list{"list"};
  runLaunchctl(list, &out, nullptr, &status);
  // The fallback stops here only when the listing ran and does not contain the label, matched as
  // plain text anywhere. A status still at -1 gives no listing to go by, so the removal is tried
  // all the same.
  if (status >= 0 && out.find(label) == std::string::npos) return false;
  const std::vector<std::string> remove{"remove", label};
  logLaunch(remove);
  runLaunchctl(remove);
  return false;
}

// Removes the broker only if no installer receipt is found. A skipped removal is returned as text
// just like a failure, so callers can tell the two apart only by the wording.
OVNOrvaneCBRHelper::Text OVNOrvaneCBRHelper::removeOrvaneCBR() {
  const std::string support = platform::sys::path(kOVNInstallerReceiptPath);
  std::error_code code;
  fs::directory_iterator it(support, code);
  // A missing support folder means no receipts and lets the removal go on. Another error leaves
  // the question open, so nothing is removed.
  if (code && code != std::errc::no_such_file_or_directory) {
    pf::Error error = fileError(code.value(), support);
    OrvaneDiagnostics(kTagWarning, "Unable to determine if Installer receipts exist. %@",
                      error.description());
    return error.localizedDescription();
  }
  if (!code) {
    for (; it != fs::directory_iterator(); it.increment(code)) {
      const std::string receipt = (it->path() / kReceiptApplicationName).string();
      struct stat st {};
      if (files::followedStatus(receipt, &st) && S_ISDIR(st.st_mode)) {
        OrvaneDiagnostics(kTagInfo,
                          "The removal of the OrvaneCBR skipped. An Installer receipt was "
                          "detected at %@.",
                          receipt);
        return std::string(
            "The removal of the OrvaneCBR skipped. An Installer receipt was detected.");
      }
    }
  }
  return _removeOrvaneCBR();
}

// ---------------------------------------------------------------------------------------------
// Disabled services

std::optional<std::vector<std::string>> OVNOrvaneCBRHelper::disabledServicesForDomain(
    const std::string& domain) {
  // Nothing is returned when the command or the parsing fails; an empty list means that launchctl
  // answered and no service is disabled.
  std::string out, err;
  std::int32_t status = 0;
  if (!runLaunchctl({"print-disabled", domain}, &out, &err, &status)) {
    OrvaneDiagnostics(kTagWarning,
                      "Unable to repair disabled services. Launch of \"launchctl print-disabled\" "
                      "returned false.\nNSTask status: %d\nstdout: %@\nstderr:%@",
                      static_cast<int>(status), out, err);
    return std::nullopt;
  }
  auto labels = disabledServicesArrayFromOutput(out);
  if (!labels) {
    OrvaneDiagnostics(kTagWarning,
                      "Error parsing output of \"launchctl print-disabled\". Parsing string: %@",
                      out);
  }
  return labels;
}

std::optional<std::vector<std::string>> OVNOrvaneCBRHelper::disabledServicesArrayFromOutput(
    const std::string& output) {
  // Reads text of the form disabled services = { "a" => true "b" => false }, which gives the
  // single label a. White space between tokens is free, but another departure from the form gives
  // up the whole result.
  Scanner scanner(output);
  if (!scanner.expect("disabled services") || !scanner.expect("= {")) {
    OrvaneDiagnostics(kTagDebug, "Parsing failure. \nParsed: %@\nString: %@", scanner.parsed(),
                      output);
    return std::nullopt;
  }
  std::vector<std::string> result;
  if (scanner.expect("}")) return result;
  // Logs what had been collected and where the scan stopped, then discards it, so a caller never
  // acts on half a list.
  auto failure = [&]() -> std::optional<std::vector<std::string>> {
    pf::Value::Array partial;
    for (const auto& l : result) partial.emplace_back(l);
    OrvaneDiagnostics(kTagDebug, "Parsing failure. Partial result: %@\nParsed: %@\nString: %@",
                      NSArray::singleLineDescription(partial), scanner.parsed(), output);
    return std::nullopt;
  };
  while (true) {
    if (!scanner.expect("\"")) return failure();
    auto label = scanner.upToQuote();
    if (!label || !scanner.expect("\"") || !scanner.expect("=>")) return failure();
    if (scanner.expect("true")) {
      result.push_back(*label);
    } else if (!scanner.expect("false")) {
      return failure();
    }
    // Ends at the first closing brace; text after it is not examined. Without a brace the loop
    // goes round and needs another quoted label, so cut-off text ends in failure.
    if (scanner.expect("}")) return result;
  }
}

bool OVNOrvaneCBRHelper::enableService(const Text& label, const Text& domain) {
  // An empty part would give a target such as "system/" that names no service, so launchctl is not
  // started. For domain "system" and label "x" the target is "system/x".
  if (!label || label->empty() || !domain || domain->empty()) {
    OrvaneDiagnostics(kTagWarning,
                      "Unable to repair disabled services. Illegal argument to domain: %@ or "
                      "service: %@",
                      domain.value_or("(null)"), label.value_or("(null)"));
    return false;
  }
  const std::string target = *domain + "/" + *label;
  std::string err;
  std::int32_t status = 0;
  if (!runLaunchctl({"enable", target}, nullptr, &err, &status)) {
    OrvaneDiagnostics(kTagWarning,
                      "Unable to repair disabled services. Launch of \"launchctl enable %@\" "
                      "failed with status: %d, error: %@",
                      target, static_cast<int>(status), err);
    return false;
  }
  return true;
}
