/*
 * Runs a Mach service that answers four requests: its version, starting one of three known
 * programs from a bundle, an update handed on to OVNOrvaneCBRHelper, and writing a registration
 * property list. Control starts in init, which ties the object to its listener, then passes to
 * run, which resumes the listener and waits in the main run loop. A peer has to pass the signature
 * and root checks before the object is exported to it, and the end of its connection makes the
 * service unregister itself. A launch request is validated first, then its folders are secured,
 * the signature is checked on the secured result, and only then is the program started. Requests
 * share the version text under m_ and the secured copy with its generation number under
 * copyMutex_.
 */
#include "Installer/HelperTool/OVNInstallerHelperTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "Installer/HelperTool/HelperToolConstants.h"
#include "Installer/HelperTool/OVNInstallerHelperToolClient.h"
#include "Installer/HelperTool/OVNOrvaneCBRHelper.h"
#include "Shared/OVNBootstrapConfiguration.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "foundation/NSString+Orvane.h"
#include "foundation/NSTask+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/URL.h"
#include "platform/launchd/EmbeddedPropertyList.h"
#include "platform/sys/Paths.h"
#include "platform/sys/Process.h"
#include "platform/sys/SystemInfo.h"
#include "trust/OVNCodeSignValidator.h"
#include "trust/OVNSigningValidator.h"

namespace pf = platform::foundation;
namespace pff = platform::foundation::files;
namespace px = platform::xpc;

namespace {

constexpr const char* kTagProcessInfo = "xpc processinfo";
constexpr const char* kTagSignature = "xpc signature";
constexpr const char* kTagDebug = "install debug";
constexpr const char* kTagInfo = "install info";
constexpr const char* kTagWarning = "install warning";
constexpr const char* kTagError = "install error";
constexpr const char* kTagRegistration = "install kinfoldreg";

constexpr const char* kLaunchSelector =
    "launch:withArguments:atBundlePath:withSupportFolder:copyToSecure:withReply:";

std::string serviceName() { return kOVNHelperToolServiceName; }

// The text goes under the localized-description key, so localizedDescription() gives it back, as
// the registration request's log line relies on.
pf::Error makeError(const char* domain, std::int64_t code, const std::string& text) {
  pf::Value::Dictionary info;
  info.set(pf::NSLocalizedDescriptionKey, text);
  return pf::Error(domain, code, info);
}

// The replies carry a null pointer where there is no error, so an empty optional becomes null
// here.
HelperToolProtocol::ErrorPtr shared(const std::optional<pf::Error>& error) {
  return error ? std::make_shared<pf::Error>(*error) : nullptr;
}

// Length as the platform's strings count it: UTF-16 code units.
std::size_t utf16Length(const std::string& s) {
  // Counts the lead bytes of UTF-8 and skips continuation bytes (10xxxxxx). A lead byte from 0xF0
  // up starts a four-byte character, which UTF-16 stores as a surrogate pair, hence 2. One ASCII
  // letter, one two-byte letter and one four-byte emoji are 7 bytes and count 1 + 1 + 2 = 4.
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

// The argument list as the problem text shows it, with the passwords replaced.
std::string redactedArgumentList(const pf::Value::Array& arguments) {
  pf::Value::Array shown;
  bool hideNext = false;
  for (const auto& a : arguments) {
    // The element after a password option is replaced without being looked at, so a password that
    // itself reads "--proxypassword" does not hide the element after it.
    if (hideNext) {
      shown.emplace_back(std::string("<password>"));
      hideNext = false;
      continue;
    }
    shown.push_back(a);
    if (const std::string* s = a.asString())
      hideNext = (*s == "--tamper_password" || *s == "--proxypassword");
  }
  return pf::Value(shown).description();
}

// Unlinks a file of the helper's own; a failure other than "not there" is a warning only.
void removeOwnFile(const std::string& path) {
  if (pff::removeItem(path)) return;
  // Saved at once, because building the error below may change errno.
  int e = errno;
  pf::Value::Dictionary info;
  info.set(pf::NSFilePathErrorKey, path);
  info.set(pf::NSUnderlyingErrorKey, pf::Value(std::make_shared<pf::Error>(pf::Error::posix(e))));
  pf::Error error(pf::NSCocoaErrorDomain,
                  e == ENOENT ? pf::NSFileNoSuchFileError : pf::NSFileWriteUnknownError, info);
  OrvaneDiagnostics(kTagWarning, "Failed to remove %@. Continuing. %@", path, error.description());
}

pf::Error posixFileError(int e, const std::string& path) {
  pf::Value::Dictionary info;
  info.set(pf::NSFilePathErrorKey, path);
  info.set(pf::NSLocalizedDescriptionKey,
           "The file \"" + path + "\" could not be written: " + std::strerror(e));
  info.set(pf::NSUnderlyingErrorKey, pf::Value(std::make_shared<pf::Error>(pf::Error::posix(e))));
  // Permission refusals get a code of their own; other errno values share the unknown-write code
  // and are told apart by the underlying POSIX error.
  return pf::Error(pf::NSCocoaErrorDomain,
                   e == EACCES || e == EPERM ? 513 : pf::NSFileWriteUnknownError, info);
}

// Opens the folders from the root prefix down to `folder`, making the missing ones root:admin
// 0755, never through a link (a link in the chain fails). An invalid folder and the error on
// failure.
pff::Folder openOrMakeRootFolders(const std::string& folder, pf::Error* error) {
  // The relative path is worked out from the text alone, so the folder must already lie under the
  // root prefix. With root "/" and folder "/Library/A/B" the components walked are "Library", "A"
  // and "B".
  const std::filesystem::path root(platform::sys::root());
  const std::filesystem::path relativeFolder =
      std::filesystem::path(folder).lexically_relative(root);
  const gid_t admin = platform::sys::adminGroupID();
  pff::Folder dir = pff::Folder::open(root.string(), true);
  if (!dir) {
    pf::setError(error, posixFileError(errno, root.string()));
    return {};
  }
  std::filesystem::path walked = root;
  for (const auto& component : relativeFolder) {
    const std::string name = component.string();
    // A trailing separator yields an empty component, and a folder equal to the root yields ".";
    // neither names anything to open.
    if (name.empty() || name == ".") continue;
    walked /= component;
    // Each component is opened relative to the folder already held open, so the walk does not
    // start again from a path that may have changed in the meantime.
    pff::Folder next = dir.openFolder(name);
    if (!next && errno == ENOENT) {
      // A new folder starts as 0700 and is widened to 0755 only after its owner is set. EEXIST is
      // accepted because another process may have made the folder since the failed open; it is
      // then opened and given the same owner and mode. Folders found at the first open keep
      // theirs.
      if (!dir.makeFolder(name, 0700) && errno != EEXIST) {
        pf::setError(error, posixFileError(errno, walked.string()));
        return {};
      }
      next = dir.openFolder(name);
      if (next && (!next.setOwner(0, admin) || !next.setMode(0755))) {
        pf::setError(error, posixFileError(errno, walked.string()));
        return {};
      }
    }
    // Reached both when the first open failed for a reason other than a missing folder, such as a
    // link, and when opening a folder just made failed. errno still belongs to that open.
    if (!next) {
      pf::setError(error, posixFileError(errno, walked.string()));
      return {};
    }
    dir = std::move(next);
  }
  return dir;
}

// Removes a secured copy, never following a link; a failure is a warning only.
void removeCopy(const std::string& location) {
  // A copy that is already gone counts as removed, so removing it twice does no harm.
  if (pff::removeTree(location) || errno == ENOENT) {
    OrvaneDiagnostics(kTagDebug, "Removed the secured copy %@", location);
    return;
  }
  OrvaneDiagnostics(kTagWarning, "Failed to remove the secured copy %@. %@", location,
                    pf::Error::posix(errno).description());
}

// The name of a secured copy: "temp_" and the helper's pid.
bool isCopyName(const std::string& name) {
  constexpr std::string_view prefix = "temp_";
  // At least one digit must follow the prefix: "temp_42" passes, while "temp_" and "temp_42a" do
  // not. removeStaleCopies deletes only entries that pass this test, so it must keep matching the
  // name that launchWithValidatedRequest builds.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up

OVNInstallerHelperTool::OVNInstallerHelperTool(Key) {}

// The object has to be owned by a shared_ptr before it is used, since shouldAcceptNewConnection
// calls shared_from_this and weak_from_this. That is why the listener is attached here and not in
// the constructor. Nothing is accepted until start resumes the listener.
std::shared_ptr<OVNInstallerHelperTool> OVNInstallerHelperTool::init() {
  auto tool = std::make_shared<OVNInstallerHelperTool>(Key{});
  tool->listener_ = px::XPCListener::initWithMachServiceName(serviceName());
  tool->listener_->setDelegate(tool);
  OrvaneDiagnostics(kTagProcessInfo, "Initialized HelperTool with service name: %@", serviceName());
  return tool;
}

// Returns a copy taken under the lock, because requests are served on the listener's threads.
std::optional<std::string> OVNInstallerHelperTool::version() const {
  std::lock_guard lock(m_);
  return version_;
}

bool OVNInstallerHelperTool::start(Error* error) {
  // CFBundleVersion of the information property list embedded in the program file.
  std::optional<std::string> version;
  // A missing property list, a missing key or a value that is not text leaves the version nil.
  // That does not stop the start; clients then get nil as the version.
  if (auto info =
          platform::launchd::mainExecutablePropertyList(platform::launchd::kInfoPlistSection)) {
    if (const auto* v = info->objectForKey("CFBundleVersion"); v && v->asString())
      version = *v->asString();
  }
  {
    // Stored before the listener is resumed, so the first request already sees it.
    std::lock_guard lock(m_);
    version_ = version;
  }
  OrvaneDiagnostics(kTagProcessInfo, "Resuming the listener service: %@. Version: %@",
                    serviceName(), version.value_or("(null)"));
  Error failure(pf::NSPOSIXErrorDomain, 0);
  if (!listener_->resume(&failure)) {
    OrvaneDiagnostics(kTagError, "Unable to listen on %@. %@", serviceName(),
                      failure.description());
    pf::setError(error, failure);
    return false;
  }
  return true;
}

bool OVNInstallerHelperTool::run() {
  if (!start()) return false;
  OrvaneDiagnostics(kTagProcessInfo, "Entering RunLoop");
  auto& loop = platform::dispatch::RunLoop::main();
  auto port = loop.addPort();  // keeps the loop waiting while the listener works on its threads
  // runUntil may return for other reasons than a stop, so the loop is entered again until the
  // result is Stopped, as happens after connectionEnded calls stop().
  while (loop.runUntil(platform::dispatch::DISPATCH_TIME_FOREVER) !=
         platform::dispatch::RunLoop::Result::Stopped) {
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Peer check and connection end

bool OVNInstallerHelperTool::shouldAcceptNewConnection(
    const std::shared_ptr<px::XPCListener>& listener,
    const std::shared_ptr<px::XPCConnection>& newConnection) {
  OrvaneDiagnostics(kTagProcessInfo, "%@ listener:%@\nshouldAcceptNewConnection: %@", serviceName(),
                    listener ? listener->serviceName() : std::string("(null)"),
                    newConnection->description());
  // Used in the log texts only; the decision below rests on the connection itself.
  const int pid = static_cast<int>(newConnection->processIdentifier());
  // The maker's signature of the very process that connected (its audit token, never a bare pid
  // that may have been reused), running as root: only root may install this helper.
  const bool signedByMaker =
      OVNCodeSignValidator::isOrvaneSignTypeForConnection(newConnection.get());
  const bool root = newConnection->effectiveUserIdentifier() == 0;
  // Both conditions must hold. When both fail, only the signature is reported.
  if (!signedByMaker || !root) {
    if (!signedByMaker) {
      OrvaneDiagnostics(kTagSignature,
                        "Invalid codesign detected for pid '%d', drop the xpc connection.", pid);
    } else {
      OrvaneDiagnostics(kTagSignature,
                        "The process with pid '%d' does not run as root (euid %u), drop the xpc "
                        "connection.",
                        pid, static_cast<unsigned>(newConnection->effectiveUserIdentifier()));
    }
    return false;
  }
  OrvaneDiagnostics(kTagSignature, "Codesign is valid for pid '%d'.", pid);
  // The interface, the object and the invalidation handler are set before resume, since requests
  // may arrive as soon as the connection runs.
  newConnection->setExportedInterface(
      px::XPCInterface::interfaceWithProtocol<HelperToolProtocol>());
  newConnection->setExportedObject<HelperToolProtocol>(shared_from_this());
  // The handler holds a weak reference, so a connection that keeps its handler does not keep the
  // tool alive through it.
  std::weak_ptr<OVNInstallerHelperTool> weak = weak_from_this();
  newConnection->setInvalidationHandler([weak] {
    if (auto self = weak.lock()) self->connectionEnded();
  });
  newConnection->resume();
  return true;
}

// Called when any accepted connection is invalidated, so the service lasts for one client session.
// If launchctl removes the job, ending the process is left to launchd. If it cannot be run or
// exits with another status than 0, stopping the main loop makes run return instead.
void OVNInstallerHelperTool::connectionEnded() {
  OrvaneDiagnostics(kTagDebug, "Exit %@ service.", serviceName());
  pf::Task task;
  std::int32_t status = -1;
  const bool removed = NSTask::launchTask(task, platform::sys::path(kOVNLaunchctlPath),
                                          std::vector<std::string>{"remove", serviceName()},
                                          nullptr, nullptr, &status);
  if (!removed || status != 0) {
    OrvaneDiagnostics(kTagWarning, "Failed to remove service %@. Continuing.", serviceName());
    platform::dispatch::RunLoop::main().stop();
  }
}

// ---------------------------------------------------------------------------------------------
// Request 1

void OVNInstallerHelperTool::getVersionWithReply(px::Reply<Text> reply) {
  // Read once, so the log line and the reply show the same value.
  auto v = version();
  OrvaneDiagnostics(kTagProcessInfo, "%@ %@ returning reply block with value: %@", serviceName(),
                    std::string("getVersionWithReply:"), v.value_or("(null)"));
  reply(v);
}

// ---------------------------------------------------------------------------------------------
// Request 2

OVNInstallerHelperTool::Text OVNInstallerHelperTool::relativePathForExecutable(
    const Text& program) {
  // The names are compared exactly, including case. An empty result means that the program is not
  // one of those that may be started; validateExecutable turns it into an error, which lets the
  // later launch code dereference the result without a test.
  if (!program) return std::nullopt;
  if (*program == kOVNKestrunName) return std::string(kOVNKestrunPath);
  if (*program == kOVNInstallerAppName) return std::string(kOVNInstallerAppPath);
  if (*program == kOVNBootstrapHelperName) return std::string(kOVNBootstrapHelperPath);
  return std::nullopt;
}

bool OVNInstallerHelperTool::areKestrunArgumentsValid(const std::vector<std::string>& arguments) {
  // Which elements are values: each follows a valued option, whatever it begins with, so a
  // password "--install" names no verb.
  static const std::set<std::string> anyValued = {"--tamper_password", "--notificationId",
                                                  "--features"};
  std::vector<bool> isValue(arguments.size(), false);
  // The last element has nothing after it, so the loop stops one short. The extra step in the
  // index keeps a value from being read as an option in turn. In "--tamper_password --install
  // --remove" the element at index 1 is marked as a value, so the verb found is "--remove".
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (anyValued.count(arguments[i])) isValue[++i] = true;
  }
  auto has = [&](const char* option) {
    for (std::size_t i = 0; i < arguments.size(); ++i)
      if (!isValue[i] && arguments[i] == option) return true;
    return false;
  };
  // The verb decides which options may follow; each may appear once, and a valued option takes
  // the next element as its value, whatever it begins with (a password may well be "--x").
  std::set<std::string> flags, valued;
  // The first verb found in this order picks the sets, and the other verbs are in neither set.
  // "--install --remove" therefore takes the install rules and is refused at "--remove".
  if (has("--install")) {
    flags = {"--install", "--ui"};
    valued = {"--tamper_password", "--notificationId", "--features"};
  } else if (has("--remove")) {
    flags = {"--remove", "--ui"};
    valued = {"--tamper_password"};
  } else if (has("--force_remove")) {
    flags = {"--force_remove", "--ui"};
    valued = {"--tamper_password", "--notificationId"};
  } else {
    // Without a verb only an empty list is valid; "--ui" alone is refused.
    return arguments.empty();
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    const bool isFlag = flags.count(a) != 0;
    const bool isValued = valued.count(a) != 0;
    if (!isFlag && !isValued) return false;
    // insert reports false for an option that was seen before, which refuses the repeat. Values
    // are skipped below and never enter the set, so a password equal to an option name does not
    // count as a repeat.
    if (!seen.insert(a).second) return false;
    if (isValued) {
      // A valued option at the end of the list has no value and is refused. Otherwise the value is
      // stepped over unchecked: in "--remove --tamper_password --ui" the last element is the
      // password, not the flag.
      if (i + 1 >= arguments.size()) return false;
      ++i;
    }
  }
  return true;
}

bool OVNInstallerHelperTool::isSupportFolderNameValid(const std::string& name) {
  // The name must be a single path component, because launchWithValidatedRequest appends it to the
  // bundle's parent folder. A separator or ".." would lead out of that folder, and a NUL would cut
  // the path short in C calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool OVNInstallerHelperTool::validateExecutable(const Text& program, const std::string& bundlePath,
                                                const std::optional<Value>& arguments,
                                                Error* error) {
  // This test comes first because the code after it dereferences the program name, which may be
  // nil.
  if (!relativePathForExecutable(program)) {
    pf::setError(error, makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric,
                                  "Error: unrecognized executable: " + program.value_or("(null)") +
                                      " at bundlePath: " + bundlePath));
    return false;
  }
  // A missing list and a value that is not an array are refused in the same way as too many
  // elements. An empty array passes: 29 elements are accepted, 30 are not.
  const Value::Array* list = arguments ? arguments->asArray() : nullptr;
  if (!list || list->size() > kOVNMaximumArgumentCount) {
    // The error text reaches both the log and the client, so the list is shown with its passwords
    // replaced.
    std::string shown = list ? redactedArgumentList(*list) : std::string("(null)");
    pf::setError(error,
                 makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric,
                           "Error: invalid arguments: " + shown + " for executable: " + *program));
    return false;
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // launch later dereferences every element as text without a test and relies on this check.
    const std::string* s = (*list)[i].asString();
    if (!s) {
      pf::setError(error,
                   makeError(pf::NSCocoaErrorDomain, kOVNCocoaValidationError,
                             "Error: argument " + std::to_string(i) + " is not an NSString."));
      return false;
    }
    // The limit counts UTF-16 units, not bytes: 1024 units pass and 1025 are refused.
    const std::size_t length = utf16Length(*s);
    if (length > kOVNMaximumArgumentLength) {
      pf::setError(error, makeError(pf::NSCocoaErrorDomain, kOVNCocoaValidationError,
                                    "Error: argument " + std::to_string(i) + " is too long. (" +
                                        std::to_string(length) + " > " +
                                        std::to_string(kOVNMaximumArgumentLength) + ")"));
      return false;
    }
    texts.push_back(*s);
  }
  bool valid = true;
  // Two of the programs have rules for the content of their arguments. For the installer app, the
  // limits on count, type and length above are what applies.
  if (*program == kOVNKestrunName) {
    valid = areKestrunArgumentsValid(texts);
  } else if (*program == kOVNBootstrapHelperName) {
    // The configuration is built from a vector shaped like argv, with the program name first.
    std::vector<std::string> vector{*program};
    vector.insert(vector.end(), texts.begin(), texts.end());
    auto configuration = OVNBootstrapConfiguration::configurationForArguments(vector, true);
    valid = configuration && configuration->isValid();
  }
  if (!valid) {
    pf::setError(error, makeError(pf::NSCocoaErrorDomain, kOVNCocoaValidationError,
                                  "Error: incorrect arguments for " + *program + "."));
    return false;
  }
  return true;
}

bool OVNInstallerHelperTool::enforceSecureLocation(const std::string& folder, Error* error) {
  // A message means that the file system was found insecure, and it becomes the error text; no
  // message means the check passed.
  if (auto message = OVNFilePermissionsChecker::messageForInsecureFileSystemAndNotify(true)) {
    pf::setError(error, makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric, *message));
    return false;
  }
  // The folder gets owner root, group admin and mode 0755; a link is never followed.
  pff::Folder fd = pff::Folder::open(folder);
  if (!fd) {
    // A folder that does not exist yet has nothing to secure, so this is a success. A launch that
    // needs a copy makes the folder later through openOrMakeRootFolders.
    if (errno == ENOENT) return true;
    pf::setError(error, posixFileError(errno, folder));
    return false;
  }
  if (!fd.setOwner(0, platform::sys::adminGroupID()) || !fd.setMode(0755)) {
    pf::setError(error, posixFileError(errno, folder));
    return false;
  }
  return true;
}

// Unlinking the executable does not disturb the running process, which keeps its file open until
// it ends. The helper can therefore go on serving the request after both files are gone.
void OVNInstallerHelperTool::removeOwnFiles() {
  removeOwnFile(platform::sys::path(std::string(kOVNHelperToolLaunchdPlistFolder) + serviceName() +
                                    ".plist"));
  removeOwnFile(platform::sys::path(std::string(kOVNHelperToolExecutableFolder) + serviceName()));
}

// Every path through this method replies once: either with the first failure found, or after
// launchWithValidatedRequest with its outcome.
void OVNInstallerHelperTool::launch(Text program, std::optional<Value> arguments, Text bundlePath,
                                    Text supportFolder, std::int64_t copyMode, SuccessReply reply) {
  OrvaneDiagnostics(kTagProcessInfo, "%@ %@", serviceName(), std::string(kLaunchSelector));
  std::optional<Error> failure;
  // The bundle path is resolved once; every later step (securing, the signature check, the
  // launch) works on that result, so a link cannot aim the checks at one tree and the launch
  // at another.
  std::string resolved;
  {
    const std::string given = bundlePath.value_or("");
    std::optional<std::string> real;
    struct stat st {};
    // The tests depend on their order. Only an absolute path is resolved, and only a resolved path
    // is looked up and required to be a directory.
    if (given.empty() || given[0] != '/' || !(real = pff::resolvedPath(given)) ||
        !pff::followedStatus(*real, &st) || !S_ISDIR(st.st_mode)) {
      failure = makeError(pf::NSCocoaErrorDomain, kOVNCocoaNoSuchFileError,
                          "Error: path to bundle is incorrect. No directory at path " +
                              bundlePath.value_or("(null)") + ".");
    } else {
      resolved = *real;
      Error e(kOVNInstallerErrorDomain, 0);
      if (!validateExecutable(program, resolved, arguments, &e)) {
        failure = e;
      } else if (!NSString::isNilOrWhiteSpace(supportFolder) &&
                 !isSupportFolderNameValid(*supportFolder)) {
        // Reached only with a name that holds more than white space. A nil or blank name is not an
        // error; it means that there is no support folder.
        failure = makeError(pf::NSCocoaErrorDomain, kOVNCocoaValidationError,
                            "Error: invalid support folder: " + *supportFolder + ".");
      } else if (copyMode < OVNSecureCopyAlways || copyMode > OVNSecureCopyNever) {
        // The number is cast to OVNSecureCopyState later, so a value outside the range from Always
        // to Never must not get past this point.
        failure = makeError(pf::NSCocoaErrorDomain, kOVNCocoaValidationError,
                            "Error: invalid copy mode: " + std::to_string(copyMode) + ".");
      }
    }
  }
  // Whatever the outcome, the helper cannot be started again once this run ends.
  removeOwnFiles();
  // The support folder is touched only for a request that passed validation, so a refused request
  // changes no permissions there.
  if (!failure) {
    Error e(kOVNInstallerErrorDomain, 0);
    if (!enforceSecureLocation(platform::sys::path(kOVNInstallerReceiptPath), &e)) failure = e;
  }
  if (failure) {
    OrvaneDiagnostics(kTagError, "[%s:%d] %@", orvane_diagnostics_srcbasename(__FILE__), __LINE__,
                      failure->description());
    reply(false, shared(failure));
    return;
  }
  std::vector<std::string> texts;
  // The unchecked dereferences hold because validateExecutable accepted the list as an array of
  // texts.
  for (const auto& a : *arguments->asArray()) texts.push_back(*a.asString());
  Error error(kOVNInstallerErrorDomain, 0);
  bool succeeded = false;
  launchWithValidatedRequest(*program, texts, resolved, supportFolder, copyMode, &error,
                             &succeeded);
  reply(succeeded, succeeded ? nullptr : std::make_shared<Error>(error));
}

void OVNInstallerHelperTool::launchWithValidatedRequest(
    const std::string& program, const std::vector<std::string>& args, const std::string& bundle,
    const Text& supportFolder, std::int64_t copyMode, Error* error, bool* succeeded) {
  *succeeded = false;
  *error = makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric,
                     "Error: the folders were not secured.");
  // The copy: made fresh for this launch in a folder only root may enter (the support folder
  // may hold the customer token), and removed when the launch has no use for it any more.
  std::lock_guard copyLock(copyMutex_);
  // Stays empty in the Never mode, in which secureFolders is given no place to copy to.
  std::optional<std::string> location;
  std::uint64_t generation = 0;
  bool launchedFromCopy = false;
  if (copyMode != OVNSecureCopyNever) {
    // Clears copies that earlier helper processes left behind under other pids; the entry with
    // this process's own pid is dealt with below.
    removeStaleCopies();
    const std::string support = platform::sys::path(kOVNInstallerReceiptPath);
    // With pid 812 the name is "temp_812", which has the form that isCopyName recognises.
    const std::string name = "temp_" + std::to_string(static_cast<int>(::getpid()));
    Error e(kOVNInstallerErrorDomain, 0);
    pff::Folder folder = openOrMakeRootFolders(support, &e);
    bool made = false;
    if (folder) {
      // A copy left under the same name is removed first, so that makeFolder below creates an
      // empty folder. ENOENT is the usual case and not a failure.
      if (!folder.removeTree(name) && errno != ENOENT) {
        e = posixFileError(errno, support + "/" + name);
      } else if (!folder.makeFolder(name, 0700)) {
        e = posixFileError(errno, support + "/" + name);
      } else if (pff::Folder copy = folder.openFolder(name);
                 !copy || !copy.setOwner(0, platform::sys::adminGroupID()) || !copy.setMode(0700)) {
        // The error is built before removeTree, which may change errno. The half-prepared folder
        // is then taken away again.
        e = posixFileError(errno, support + "/" + name);
        folder.removeTree(name);
      } else {
        made = true;
      }
    }
    if (!made) {
      OrvaneDiagnostics(kTagError, "failed to secure folders. %@", e.description());
      *error = e;
      return;
    }
    location = support + "/" + name;
    // Launches by one process reuse the same folder name, so the number tells them apart. If one
    // launch got 1 and the next got 2, the end of the first finds 1 != 2 in launchEnded and leaves
    // the second launch's copy alone.
    generation = ++copyGeneration_;
  }
  // The bundle must stay first, because the block below takes element 0 of the secured list as the
  // bundle.
  std::vector<std::string> folders{bundle};
  if (!NSString::isNilOrWhiteSpace(supportFolder)) {
    // The support folder is a sibling of the bundle: "/Volumes/D/A.app" with "Support" gives
    // "/Volumes/D/Support".
    folders.push_back((std::filesystem::path(bundle).parent_path() / *supportFolder).string());
  }
  // The location is fresh, so nothing is replaced in it.
  OVNFilePermissionsChecker::secureFolders(
      folders, static_cast<OVNSecureCopyState>(copyMode), location, false,
      [&](std::optional<std::vector<std::string>> secured, std::optional<Error> securingError) {
        // The block writes to the caller's variables by reference, and launchedFromCopy is read
        // right after the call, so it relies on secureFolders running it before returning. If
        // securing gives no error of its own, the default error set at the top is reported.
        if (!secured || secured->empty()) {
          Error e = securingError.value_or(*error);
          OrvaneDiagnostics(kTagError, "failed to secure folders. %@", e.description());
          *error = e;
          return;
        }
        // Built from the secured bundle and not from the path in the request, so the steps below
        // all act on the secured tree.
        const std::string executable = (*secured)[0] + "/" + *relativePathForExecutable(program);
        OVNFilePermissionsChecker::enforceRootExecutablePermissions(executable);
        OVNInstallerHelperToolClient::pauseForTestingStage("3");
        // Checked after the folders are secured and the permissions set, so the signature is
        // judged on the very tree the program is started from.
        if (!OVNSigningValidator::isSignedCodeValid((*secured)[0])) {
          *error = makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorSignature,
                             "Error: executable failed signing validation " + executable + ".");
          OrvaneDiagnostics(kTagError, "[%s:%d] %@", orvane_diagnostics_srcbasename(__FILE__),
                            __LINE__, error->description());
          return;
        }
        const std::string url = pf::URL::fileURLWithPath(executable).absoluteString();
        OrvaneDiagnostics(kTagDebug, "launching %@ with %d arguments", url,
                          static_cast<int>(args.size()));
        OrvaneDiagnostics(kTagInfo, "Running %@ with uid: %d, euid: %d", url,
                          static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
        // Started through the platform's Task, no shell, in the program's own folder; not waited
        // for.
        pf::Task task;
        task.setLaunchPath(executable);
        task.setArguments(args);
        task.setCurrentDirectoryPath(std::filesystem::path(executable).parent_path().string());
        task.setClosesOtherDescriptors(true);
        // The bundle may have been left in place although a location was offered, so its path
        // decides. The added separator makes the prefix end at a whole component: "temp_81" does
        // not match "temp_812/A.app".
        const bool fromCopy = location && (*secured)[0].rfind(*location + "/", 0) == 0;
        if (fromCopy) {
          // The program may outlive this call, so the handler takes its own copies of the location
          // and generation and only a weak reference to the tool.
          std::weak_ptr<OVNInstallerHelperTool> weak = weak_from_this();
          task.setTerminationHandler([weak, where = *location, generation](int, auto) {
            if (auto self = weak.lock()) self->launchEnded(where, generation);
          });
        }
        Error launchError(pf::NSPOSIXErrorDomain, 0);
        // A launch can fail by returning false or by throwing. Both end as the generic installer
        // error, and since launchedFromCopy is still false the copy is removed below.
        try {
          if (!task.launch(&launchError)) {
            const std::string text = launchError.localizedDescription();
            OrvaneDiagnostics(kTagError, "%@", text);
            *error = makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric, text);
            return;
          }
        } catch (const std::exception& exception) {
          const std::string text = "Error: Failed to run executable " + executable + ". " +
                                   std::string(exception.what());
          OrvaneDiagnostics(kTagError, "%@", text);
          *error = makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric, text);
          return;
        }
        // From here on the copy belongs to the running program, and launchEnded removes it when
        // that program ends.
        launchedFromCopy = fromCopy;
        *succeeded = true;
      });
  // A copy that no program runs from (the folders were secure in place, or the launch failed)
  // goes at once.
  if (location && !launchedFromCopy) removeCopy(*location);
}

// Runs when a program started from a copy has ended. Taking the same lock as the launch makes it
// wait until a launch in progress has finished with the folder.
void OVNInstallerHelperTool::launchEnded(const std::string& location, std::uint64_t generation) {
  std::lock_guard copyLock(copyMutex_);
  if (generation != copyGeneration_) return;  // a later launch has made the copy again
  removeCopy(location);
}

// Returns the paths it removed; a support folder that is absent or cannot be listed gives an empty
// list. launchWithValidatedRequest calls this while it holds copyMutex_ and does not use the list.
std::vector<std::string> OVNInstallerHelperTool::removeStaleCopies() {
  std::vector<std::string> removed;
  const std::string support = platform::sys::path(kOVNInstallerReceiptPath);
  pff::Folder folder = pff::Folder::open(support);
  if (!folder) return removed;
  const auto names = folder.entries();
  if (!names) return removed;
  // A copy is in use while a program runs from it.
  std::vector<std::string> executables;
  if (const auto pids = platform::sys::processIdentifiers()) {
    for (pid_t pid : *pids) {
      if (auto executable = platform::sys::executablePath(pid))
        executables.push_back(std::move(*executable));
    }
  }
  // Links in the support path are resolved so that it can be compared with the executable paths of
  // the processes. If that fails, the path is used as it stands.
  const std::string real = pff::resolvedPath(support).value_or(support);
  for (const std::string& name : *names) {
    if (!isCopyName(name)) continue;
    // The closing separator keeps a program running from "temp_123" from marking "temp_12" as in
    // use.
    const std::string inside = real + "/" + name + "/";
    if (std::any_of(executables.begin(), executables.end(),
                    [&](const std::string& e) { return e.rfind(inside, 0) == 0; })) {
      continue;
    }
    if (folder.removeTree(name) || errno == ENOENT) {
      OrvaneDiagnostics(kTagDebug, "Removed the stale secured copy %@", support + "/" + name);
      removed.push_back(support + "/" + name);
    } else {
      OrvaneDiagnostics(kTagWarning, "Failed to remove the stale secured copy %@. %@",
                        support + "/" + name, pf::Error::posix(errno).description());
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Request 3

void OVNInstallerHelperTool::updateOrvaneCBRFromBundlePath(Text bundlePath, px::Reply<Text> reply) {
  OrvaneDiagnostics(kTagProcessInfo, "%@ %@", serviceName(),
                    std::string("updateOrvaneCBRFromBundlePath:withReply:"));
  // The reply moves on together with the request, so nothing may be answered here after this call.
  OVNOrvaneCBRHelper::updateOrvaneCBRFromBundlePath(bundlePath, std::move(reply));
}

// ---------------------------------------------------------------------------------------------
// Request 4

OVNInstallerHelperTool::Text OVNInstallerHelperTool::registrationFilePath(const Text& fileURL) {
  if (!fileURL) return std::nullopt;
  auto url = pf::URL::URLWithString(*fileURL);
  if (!url || !url->isFileURL()) return std::nullopt;
  const std::string raw = url->path();
  // An escaped NUL in the URL would cut the path short in C calls, so that what is checked would
  // differ from what is opened.
  if (raw.empty() || raw[0] != '/' || raw.find('\0') != std::string::npos) return std::nullopt;
  // Normalising folds ".." before the comparison. With a support folder "/S", the path
  // "/S/../x.plist" becomes "/x.plist" and is refused. This works on text alone; links are dealt
  // with by the folder walk in writeRegistrationFile.
  const std::filesystem::path normal = std::filesystem::path(raw).lexically_normal();
  const std::filesystem::path folder =
      std::filesystem::path(platform::sys::path(kOVNInstallerReceiptPath)).lexically_normal();
  // The extension must be exactly ".plist" with a name in front of it.
  if (normal.extension() != ".plist" || normal.filename() == ".plist") return std::nullopt;
  // Strictly below the support folder, compared by whole components.
  auto f = folder.begin();
  auto n = normal.begin();
  for (; f != folder.end(); ++f, ++n) {
    if (f->empty()) continue;  // a trailing separator
    // Running out of components here means that the path lies above the support folder.
    if (n == normal.end() || *n != *f) return std::nullopt;
  }
  // All of the folder's components matched and nothing is left, so the path is the folder itself
  // and not a file below it.
  if (n == normal.end()) return std::nullopt;
  return normal.string();
}

// Writes a temporary file beside the target and renames it into place, so a reader finds either
// the old file or the complete new one. The caller is expected to pass a path from
// registrationFilePath, which lies below the support folder.
bool OVNInstallerHelperTool::writeRegistrationFile(const Value::Dictionary& dictionary,
                                                   const std::string& path, Error* error) {
  const std::filesystem::path target(path);
  const gid_t admin = platform::sys::adminGroupID();
  // Walk (and make) the folders from the root down, never through a link.
  pff::Folder dir = openOrMakeRootFolders(target.parent_path().string(), error);
  if (!dir) return false;
  // Serialised before the temporary file is made, so a failure here leaves no file to clean up.
  auto data = pf::PropertyListSerialization::dataWithPropertyList(pf::Value(dictionary),
                                                                  pf::PropertyListFormat::XML);
  if (!data) {
    pf::setError(error, pf::Error(pf::NSCocoaErrorDomain, pf::NSPropertyListWriteInvalidError));
    return false;
  }
  const std::string name = target.filename().string();
  std::string temporary;
  pf::FileDescriptor file;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temporary = "." + name + ".tmp." + std::to_string(random());
    // O_EXCL refuses a name that already exists, links included, so the file is known to be new. A
    // clash draws another random number, up to 16 tries, while any other error ends the loop at
    // once with its errno intact for the report below.
    file = dir.openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file && errno != EEXIST) break;
  }
  if (!file) {
    pf::setError(error, posixFileError(errno, path));
    return false;
  }
  // The error number comes in as an argument, so it is read before removing the temporary file can
  // change errno.
  auto abandon = [&](int e, bool attributes) {
    dir.remove(temporary);
    if (attributes)
      OrvaneDiagnostics(kTagRegistration, "failed to set attributes for registration file");
    pf::setError(error, posixFileError(e, path));
    return false;
  };
  // Owner, group and mode are set before the file takes its name: it is never readable by
  // others than root and the administrators' group, not even for a moment.
  if (!pff::setDescriptorOwner(file.get(), 0, admin) || !pff::setDescriptorMode(file.get(), 0600))
    return abandon(errno, true);
  if (!pf::writeAll(file.get(), *data)) return abandon(errno, false);
  // The content is flushed before the rename, so that the final name is not given to data still
  // waiting to be written.
  if (::fsync(file.get()) != 0) return abandon(errno, false);
  file.reset();
  // Both names are in the same open folder, so the rename is a single step that replaces an
  // earlier registration file.
  if (!dir.rename(temporary, dir, name)) return abandon(errno, false);
  return true;
}

void OVNInstallerHelperTool::writeRegistrationInfoForId(Text customerId, Text token,
                                                        Text registrationURL, Text fileURL,
                                                        SuccessReply reply) {
  OrvaneDiagnostics(
      kTagProcessInfo, "%@ %@", serviceName(),
      std::string("writeRegistrationInfoForId:token:registrationURL:atPath:withReply:"));
  Value::Dictionary dictionary;
  // A nil text leaves its key out instead of storing an empty value, so a request with only a
  // token writes a dictionary with one key.
  if (customerId) dictionary.set("CustomerId", *customerId);
  if (token) dictionary.set("RegistrationToken", *token);
  if (registrationURL) dictionary.set("RegistrationServerURL", *registrationURL);
  auto path = registrationFilePath(fileURL);
  // The path is checked before anything touches the disk, so a refused request creates neither
  // folders nor files.
  if (!path) {
    Error e = makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric,
                        "Error: the registration file must be a .plist file below " +
                            std::string(kOVNInstallerReceiptPath) + ".");
    OrvaneDiagnostics(kTagRegistration, "%@ %@", e.localizedDescription(),
                      fileURL.value_or("(null)"));
    reply(false, std::make_shared<Error>(e));
    return;
  }
  Error error(kOVNInstallerErrorDomain, 0);
  if (!writeRegistrationFile(dictionary, *path, &error)) {
    OrvaneDiagnostics(kTagRegistration, "failed to write the registration file %@. %@", *path,
                      error.description());
    reply(false, std::make_shared<Error>(error));
    return;
  }
  reply(true, nullptr);
}
