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
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/URL.h"
#include "platform/launchd/EmbeddedPropertyList.h"
#include "platform/sys/Paths.h"
#include "platform/sys/SystemInfo.h"
#include "trust/OVNCodeSignValidator.h"
#include "trust/OVNSigningValidator.h"

namespace pf = platform::foundation;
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

pf::Error makeError(const char* domain, std::int64_t code, const std::string& text) {
  pf::Value::Dictionary info;
  info.set(pf::NSLocalizedDescriptionKey, text);
  return pf::Error(domain, code, info);
}

HelperToolProtocol::ErrorPtr shared(const std::optional<pf::Error>& error) {
  return error ? std::make_shared<pf::Error>(*error) : nullptr;
}

// Length as the platform's strings count it: UTF-16 code units.
std::size_t utf16Length(const std::string& s) {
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

bool isOptionName(const std::string& value) { return value.rfind("--", 0) == 0; }

// Unlinks a file of the helper's own; a failure other than "not there" is a warning only.
void removeOwnFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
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
  return pf::Error(pf::NSCocoaErrorDomain,
                   e == EACCES || e == EPERM ? 513 : pf::NSFileWriteUnknownError, info);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up

OVNInstallerHelperTool::OVNInstallerHelperTool(Key) {}

std::shared_ptr<OVNInstallerHelperTool> OVNInstallerHelperTool::init() {
  auto tool = std::make_shared<OVNInstallerHelperTool>(Key{});
  tool->listener_ = px::XPCListener::initWithMachServiceName(serviceName());
  tool->listener_->setDelegate(tool);
  OrvaneDiagnostics(kTagProcessInfo, "Initialized HelperTool with service name: %@", serviceName());
  return tool;
}

std::optional<std::string> OVNInstallerHelperTool::version() const {
  std::lock_guard lock(m_);
  return version_;
}

bool OVNInstallerHelperTool::start(Error* error) {
  // CFBundleVersion of the information property list embedded in the program file.
  std::optional<std::string> version;
  if (auto info =
          platform::launchd::mainExecutablePropertyList(platform::launchd::kInfoPlistSection)) {
    if (const auto* v = info->objectForKey("CFBundleVersion"); v && v->asString())
      version = *v->asString();
  }
  {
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
  const int pid = static_cast<int>(newConnection->processIdentifier());
  // The maker's signature of the very process that connected (its audit token, never a bare pid
  // that may have been reused), running as root: only root may install this helper.
  const bool signedByMaker =
      OVNCodeSignValidator::isOrvaneSignTypeForConnection(newConnection.get());
  const bool root = newConnection->effectiveUserIdentifier() == 0;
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
  newConnection->setExportedInterface(
      px::XPCInterface::interfaceWithProtocol<HelperToolProtocol>());
  newConnection->setExportedObject<HelperToolProtocol>(shared_from_this());
  std::weak_ptr<OVNInstallerHelperTool> weak = weak_from_this();
  newConnection->setInvalidationHandler([weak] {
    if (auto self = weak.lock()) self->connectionEnded();
  });
  newConnection->resume();
  return true;
}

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
  auto v = version();
  OrvaneDiagnostics(kTagProcessInfo, "%@ %@ returning reply block with value: %@", serviceName(),
                    std::string("getVersionWithReply:"), v.value_or("(null)"));
  reply(v);
}

// ---------------------------------------------------------------------------------------------
// Request 2

OVNInstallerHelperTool::Text OVNInstallerHelperTool::relativePathForExecutable(
    const Text& program) {
  if (!program) return std::nullopt;
  if (*program == kOVNKestrunName) return std::string(kOVNKestrunPath);
  if (*program == kOVNInstallerAppName) return std::string(kOVNInstallerAppPath);
  if (*program == kOVNBootstrapHelperName) return std::string(kOVNBootstrapHelperPath);
  return std::nullopt;
}

bool OVNInstallerHelperTool::areKestrunArgumentsValid(const std::vector<std::string>& arguments) {
  auto has = [&](const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  // The verb decides which options may follow; each may appear once, and a valued option is
  // followed by its value, which is no option name.
  std::set<std::string> flags, valued;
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
    return arguments.empty();
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    const bool isFlag = flags.count(a) != 0;
    const bool isValued = valued.count(a) != 0;
    if (!isFlag && !isValued) return false;
    if (!seen.insert(a).second) return false;
    if (isValued) {
      if (i + 1 >= arguments.size() || isOptionName(arguments[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

bool OVNInstallerHelperTool::isSupportFolderNameValid(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool OVNInstallerHelperTool::validateExecutable(const Text& program, const std::string& bundlePath,
                                                const std::optional<Value>& arguments,
                                                Error* error) {
  if (!relativePathForExecutable(program)) {
    pf::setError(error, makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric,
                                  "Error: unrecognized executable: " + program.value_or("(null)") +
                                      " at bundlePath: " + bundlePath));
    return false;
  }
  const Value::Array* list = arguments ? arguments->asArray() : nullptr;
  if (!list || list->size() > kOVNMaximumArgumentCount) {
    std::string shown = list ? redactedArgumentList(*list) : std::string("(null)");
    pf::setError(error,
                 makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric,
                           "Error: invalid arguments: " + shown + " for executable: " + *program));
    return false;
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string* s = (*list)[i].asString();
    if (!s) {
      pf::setError(error,
                   makeError(pf::NSCocoaErrorDomain, kOVNCocoaValidationError,
                             "Error: argument " + std::to_string(i) + " is not an NSString."));
      return false;
    }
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
  if (*program == kOVNKestrunName) {
    valid = areKestrunArgumentsValid(texts);
  } else if (*program == kOVNBootstrapHelperName) {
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
  if (auto message = OVNFilePermissionsChecker::messageForInsecureFileSystemAndNotify(true)) {
    pf::setError(error, makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric, *message));
    return false;
  }
  // The folder gets owner root, group admin and mode 0755; a link is never followed.
  pf::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return true;
    pf::setError(error, posixFileError(errno, folder));
    return false;
  }
  if (::fchown(fd.get(), 0, platform::sys::adminGroupID()) != 0 || ::fchmod(fd.get(), 0755) != 0) {
    pf::setError(error, posixFileError(errno, folder));
    return false;
  }
  return true;
}

void OVNInstallerHelperTool::removeOwnFiles() {
  removeOwnFile(platform::sys::path(std::string(kOVNHelperToolLaunchdPlistFolder) + serviceName() +
                                    ".plist"));
  removeOwnFile(platform::sys::path(std::string(kOVNHelperToolExecutableFolder) + serviceName()));
}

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
    char buffer[PATH_MAX];
    struct stat st {};
    if (given.empty() || given[0] != '/' || !::realpath(given.c_str(), buffer) ||
        ::stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) {
      failure = makeError(pf::NSCocoaErrorDomain, kOVNCocoaNoSuchFileError,
                          "Error: path to bundle is incorrect. No directory at path " +
                              bundlePath.value_or("(null)") + ".");
    } else {
      resolved = buffer;
      Error e(kOVNInstallerErrorDomain, 0);
      if (!validateExecutable(program, resolved, arguments, &e)) {
        failure = e;
      } else if (!NSString::isNilOrWhiteSpace(supportFolder) &&
                 !isSupportFolderNameValid(*supportFolder)) {
        failure = makeError(pf::NSCocoaErrorDomain, kOVNCocoaValidationError,
                            "Error: invalid support folder: " + *supportFolder + ".");
      } else if (copyMode < OVNSecureCopyAlways || copyMode > OVNSecureCopyNever) {
        failure = makeError(pf::NSCocoaErrorDomain, kOVNCocoaValidationError,
                            "Error: invalid copy mode: " + std::to_string(copyMode) + ".");
      }
    }
  }
  // Whatever the outcome, the helper cannot be started again once this run ends.
  removeOwnFiles();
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
  std::optional<std::string> location;
  if (copyMode != OVNSecureCopyNever) {
    location = platform::sys::path(kOVNInstallerReceiptPath) + "/temp_" +
               std::to_string(static_cast<int>(::getpid()));
  }
  std::vector<std::string> folders{bundle};
  if (!NSString::isNilOrWhiteSpace(supportFolder)) {
    folders.push_back((std::filesystem::path(bundle).parent_path() / *supportFolder).string());
  }
  *succeeded = false;
  *error = makeError(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric,
                     "Error: the folders were not secured.");
  OVNFilePermissionsChecker::secureFolders(
      folders, static_cast<OVNSecureCopyState>(copyMode), location, true,
      [&](std::optional<std::vector<std::string>> secured, std::optional<Error> securingError) {
        if (!secured || secured->empty()) {
          Error e = securingError.value_or(*error);
          OrvaneDiagnostics(kTagError, "failed to secure folders. %@", e.description());
          *error = e;
          return;
        }
        const std::string executable = (*secured)[0] + "/" + *relativePathForExecutable(program);
        OVNFilePermissionsChecker::enforceRootExecutablePermissions(executable);
        OVNInstallerHelperToolClient::pauseForTestingStage("3");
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
        Error launchError(pf::NSPOSIXErrorDomain, 0);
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
        *succeeded = true;
      });
}

// ---------------------------------------------------------------------------------------------
// Request 3

void OVNInstallerHelperTool::updateOrvaneCBRFromBundlePath(Text bundlePath, px::Reply<Text> reply) {
  OrvaneDiagnostics(kTagProcessInfo, "%@ %@", serviceName(),
                    std::string("updateOrvaneCBRFromBundlePath:withReply:"));
  OVNOrvaneCBRHelper::updateOrvaneCBRFromBundlePath(bundlePath, std::move(reply));
}

// ---------------------------------------------------------------------------------------------
// Request 4

OVNInstallerHelperTool::Text OVNInstallerHelperTool::registrationFilePath(const Text& fileURL) {
  if (!fileURL) return std::nullopt;
  auto url = pf::URL::URLWithString(*fileURL);
  if (!url || !url->isFileURL()) return std::nullopt;
  const std::string raw = url->path();
  if (raw.empty() || raw[0] != '/' || raw.find('\0') != std::string::npos) return std::nullopt;
  const std::filesystem::path normal = std::filesystem::path(raw).lexically_normal();
  const std::filesystem::path folder =
      std::filesystem::path(platform::sys::path(kOVNInstallerReceiptPath)).lexically_normal();
  if (normal.extension() != ".plist" || normal.filename() == ".plist") return std::nullopt;
  // Strictly below the support folder, compared by whole components.
  auto f = folder.begin();
  auto n = normal.begin();
  for (; f != folder.end(); ++f, ++n) {
    if (f->empty()) continue;  // a trailing separator
    if (n == normal.end() || *n != *f) return std::nullopt;
  }
  if (n == normal.end()) return std::nullopt;
  return normal.string();
}

bool OVNInstallerHelperTool::writeRegistrationFile(const Value::Dictionary& dictionary,
                                                   const std::string& path, Error* error) {
  const std::filesystem::path target(path);
  const std::filesystem::path root(platform::sys::root());
  const std::filesystem::path relativeFolder = target.parent_path().lexically_relative(root);
  const gid_t admin = platform::sys::adminGroupID();
  // Walk (and make) the folders from the root down, never through a link.
  pf::FileDescriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    pf::setError(error, posixFileError(errno, root.string()));
    return false;
  }
  std::filesystem::path walked = root;
  for (const auto& component : relativeFolder) {
    const std::string name = component.string();
    if (name.empty() || name == ".") continue;
    walked /= component;
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        pf::setError(error, posixFileError(errno, walked.string()));
        return false;
      }
      next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0 && (::fchown(next, 0, admin) != 0 || ::fchmod(next, 0755) != 0)) {
        int e = errno;
        ::close(next);
        pf::setError(error, posixFileError(e, walked.string()));
        return false;
      }
    }
    if (next < 0) {
      pf::setError(error, posixFileError(errno, walked.string()));
      return false;
    }
    dir = pf::FileDescriptor(next);
  }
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
    file = pf::FileDescriptor(::openat(dir.get(), temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) break;
  }
  if (!file) {
    pf::setError(error, posixFileError(errno, path));
    return false;
  }
  auto abandon = [&](int e, bool attributes) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    if (attributes)
      OrvaneDiagnostics(kTagRegistration, "failed to set attributes for registration file");
    pf::setError(error, posixFileError(e, path));
    return false;
  };
  // Owner, group and mode are set before the file takes its name: it is never readable by
  // others than root and the administrators' group, not even for a moment.
  if (::fchown(file.get(), 0, admin) != 0 || ::fchmod(file.get(), 0600) != 0)
    return abandon(errno, true);
  std::size_t written = 0;
  while (written < data->size()) {
    ssize_t n = ::write(file.get(), data->data() + written, data->size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, false);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return abandon(errno, false);
  file.reset();
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0)
    return abandon(errno, false);
  return true;
}

void OVNInstallerHelperTool::writeRegistrationInfoForId(Text customerId, Text token,
                                                        Text registrationURL, Text fileURL,
                                                        SuccessReply reply) {
  OrvaneDiagnostics(
      kTagProcessInfo, "%@ %@", serviceName(),
      std::string("writeRegistrationInfoForId:token:registrationURL:atPath:withReply:"));
  Value::Dictionary dictionary;
  if (customerId) dictionary.set("CustomerId", *customerId);
  if (token) dictionary.set("RegistrationToken", *token);
  if (registrationURL) dictionary.set("RegistrationServerURL", *registrationURL);
  auto path = registrationFilePath(fileURL);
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
