#include "bootstrap/BootstrapperUtilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/OrvaneKit/PlatformError.h"
#include "foundation/OrvaneKit/TARN3Constants.h"
#include "platform/dispatch/Continuation.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"
#include "trust/OVNSigningValidator.h"

namespace fs = std::filesystem;
using platform::foundation::Error;
using platform::foundation::Value;

namespace {

[[noreturn]] void throwError(Error error) { throw OrvaneKit::PlatformError(std::move(error)); }

[[noreturn]] void throwPosix(int errnum, const std::string& path) {
  throwError(Error::posix(errnum, {{platform::foundation::NSFilePathErrorKey, Value(path)}}));
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A folder of the run's caches: made root-owned 0755 when missing; an existing one must be a
// real folder that passes the secure-path rule (it and every folder above it owned by root and
// writable by nobody else, sticky folders allowed), since "/Library/Caches" is writable by
// anyone and what lies in it could have been planted.
void makeSecureDirectory(const std::string& path) {
  namespace files = platform::foundation::files;
  if (files::makeFolder(path, 0700)) {
    // Owner and mode set outright, whatever the umask; nobody else could reach the folder while
    // it was 0700.
    if (!files::setItemOwner(path, 0, 0) || !files::setFollowedMode(path, 0755)) {
      const int saved = errno;
      files::removeEmptyFolder(path);
      throwPosix(saved, path);
    }
    return;
  }
  if (errno != EEXIST) throwPosix(errno, path);
  struct stat info {};
  if (!files::itemStatus(path, &info)) throwPosix(errno, path);
  if (!S_ISDIR(info.st_mode)) throwPosix(ENOTDIR, path);
  Error error(platform::foundation::NSCocoaErrorDomain, 513);
  if (!OVNFilePermissionsChecker::arePathsSecure({path}, &error)) throwError(error);
}

}  // namespace

std::string BootstrapperUtilities::yotConfigurationPath() {
  return platform::sys::path(kYotConfigurationPath);
}

BootstrapperUtility::Paths BootstrapperUtilities::secureFolders(
    const Paths& folders, OVNSecureCopyState copyMode, const std::optional<std::string>& securePath,
    bool replacingSecureLocation) const {
  // The checker answers nothing for an empty list; there is nothing to secure then.
  if (folders.empty()) return {};
  using Outcome = std::pair<std::optional<Paths>, std::optional<Error>>;
  auto pending = platform::dispatch::Continuation<Outcome>::make();
  OVNFilePermissionsChecker::secureFolders(
      folders, copyMode, securePath, replacingSecureLocation,
      [pending](std::optional<Paths> paths, std::optional<Error> error) {
        pending->resume(Outcome(std::move(paths), std::move(error)));
      });
  auto [paths, error] = pending->await();
  if (error) throwError(*error);
  return paths.value_or(Paths{});
}

std::int32_t BootstrapperUtilities::launchProcessAndWaitForExit(
    const std::shared_ptr<platform::foundation::Task>& task) const {
  auto pending = platform::dispatch::Continuation<std::int32_t>::make();
  task->setTerminationHandler([pending](int status, platform::foundation::Task::TerminationReason) {
    pending->resume(static_cast<std::int32_t>(status));
  });
  Error error(platform::foundation::NSPOSIXErrorDomain, 0);
  if (!task->launch(&error)) {
    task->setTerminationHandler({});
    throwError(error);
  }
  return pending->await();
}

TARN3HandlerDirectories BootstrapperUtilities::makeTemporaryDirectoriesForTARN3(
    const std::string& mainBundleResourceUrl) const {
  const std::string pex = platform::sys::path(kPexDirectory);
  // The folders above the cache folder are the system's; made only when missing.
  std::error_code ec;
  fs::create_directories(fs::path(pex).parent_path(), ec);
  if (ec) throwPosix(ec.value(), fs::path(pex).parent_path().string());
  // The cache folder is secured before anything inside it is looked at.
  makeSecureDirectory(pex);

  TARN3HandlerDirectories directories;
  directories.repoDirectory = withoutTrailingSlash(OrvaneKit::TARN3Constants::repoDir());
  directories.cidDirectory = withoutTrailingSlash(OrvaneKit::TARN3Constants::cidDir());
  directories.certDirectory = mainBundleResourceUrl;
  const std::string devCid = withoutTrailingSlash(platform::sys::path(kDevCidDirectory));
  if (platform::foundation::files::itemExists(devCid)) {
    directories.cidDirectory = devCid;
    directories.usingDevCid = true;
    // A developer folder is checked before anything is written.
    makeSecureDirectory(devCid);
  }
  makeSecureDirectory(directories.repoDirectory);
  makeSecureDirectory(directories.cidDirectory);
  return directories;
}

bool BootstrapperUtilities::validateBundleSecurity(const std::string& bundlePath) const {
  if (!OVNFilePermissionsChecker::arePathsSecure({bundlePath})) return false;
  if (!OVNFilePermissionsChecker::areDescendentsSecure({bundlePath})) return false;
  return OVNSigningValidator::isSignedCodeValid(bundlePath);
}

void BootstrapperUtilities::writeYotConfiguration(const Dictionary& configuration) const {
  const std::string path = yotConfigurationPath();
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throwPosix(ec.value(), folder.string());

  Error error(platform::foundation::NSCocoaErrorDomain,
              platform::foundation::NSFileWriteUnknownError);
  auto data = platform::foundation::PropertyListSerialization::dataWithPropertyList(
      Value(configuration), platform::foundation::PropertyListFormat::XML, &error);
  if (!data) throwError(error);
  // The temporary file beside the target is 0600 from its creation and owned by root before it
  // is renamed over the target: the registration token is never readable by anybody else, and a
  // failed write leaves the old file as it was.
  platform::foundation::AtomicWriteOptions options;
  options.mode = 0600;
  const bool written = platform::foundation::writeFileAtomically(
      path,
      [&](int fd) {
        return platform::foundation::files::setDescriptorOwner(fd, 0, 0) &&
               platform::foundation::writeAll(fd, *data);
      },
      options, &error);
  if (!written) throwError(error);
}

void BootstrapperUtilities::removeItem(const std::string& path) const {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) {
    throwError(Error(platform::foundation::NSCocoaErrorDomain,
                     platform::foundation::NSFileNoSuchFileError,
                     {{platform::foundation::NSFilePathErrorKey, Value(path)}})
                   .withUnderlyingError(Error::posix(ENOENT)));
  }
  fs::remove_all(path, ec);
  if (ec) throwPosix(ec.value(), path);
}
