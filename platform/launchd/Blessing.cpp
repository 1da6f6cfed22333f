// The job blessing, supervisor side (ServiceManagement.h says what is checked).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/codesign/Code.h"
#include "platform/codesign/Requirement.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/PropertyList.h"
#include "platform/launchd/EmbeddedPropertyList.h"
#include "platform/launchd/Launchd.h"
#include "platform/launchd/ServiceManagement.h"
#include "platform/log/Log.h"
#include "platform/sys/Paths.h"

namespace platform::launchd {

namespace cs = platform::codesign;
using platform::foundation::Value;

namespace {

const platform::log::Log& blessLog() {
  static const platform::log::Log& log =
      platform::log::Log::create("com.orvane.platform", "launchd");
  return log;
}

// 256u << 20 is 268,435,456 bytes (256 MiB). The helper is held in memory whole, so this also
// bounds what one blessing allocates for it.
constexpr std::size_t kMaximumHelperSize = 256u << 20;

// A folder of the system that the blessing writes into: made root-owned 0755 when missing,
// and trusted (not a link, root's, writable by no one else, from the prefix down).
bool systemFolder(const std::string& host, std::string* why) {
  // The error code is not looked at: whatever creation did, the lstat below decides. lstat does
  // not follow a link, so a link to a folder fails S_ISDIR and is refused.
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = host + " is not a folder";
    return false;
  }
  // A folder reached through a link higher up is refused too: its resolved path differs from
  // `host`, and isTrustedFile then accepts nothing but a regular file.
  return isTrustedFile(host, why);
}

// Removes the temporary copy on every path that does not rename it into place.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() {
    // An empty path means there is nothing to remove, either because no file was created yet or
    // because the rename took it.
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Runs in three stages: it finds the caller's bundle from its running image, checks bundle and
// helper against each other, then installs the helper and loads its job. The checks go both ways:
// the bundle's Info.plist holds a requirement the helper must meet, and the helper's embedded list
// holds requirements the caller must meet. Nothing is renamed into place until both have passed.
// The result is a code and a text; code 0 with an empty text means success.
std::pair<std::int64_t, std::string> Launchd::bless(const std::string& label,
                                                    const cs::AuditToken& caller) {
  // Allocated once and never freed, so the lock stays valid during static destruction. It is held
  // until the job is loaded, which keeps two blessings of one label from mixing their rename,
  // property list and load.
  static std::mutex& blessing = *new std::mutex();
  std::lock_guard one(blessing);
  auto refuse = [&](std::int64_t code, const std::string& text) {
    blessLog().error("launchd: refused to bless %{public}@ for pid %d: %{public}@", label,
                     static_cast<int>(caller.pid), text);
    return std::pair<std::int64_t, std::string>{code, text};
  };
  if (caller.uid != 0)
    return refuse(kSMErrorAuthorizationFailure, "the caller does not run as root");
  // The label becomes a file name in the bundle, the tools folder and the daemons folder. Without
  // slashes, "." and "..", each of those paths stays directly inside its folder.
  if (!isValidJobName(label)) return refuse(kSMErrorToolNotValid, "invalid label");

  // The caller's own bundle, from the image its process runs.
  std::shared_ptr<cs::Code> code;
  if (cs::Code::copyGuestWithAuditToken(caller, &code) != cs::kStatusSuccess || !code)
    return refuse(kSMErrorInternalFailure, "the caller is gone");
  int imageFd = -1;
  std::string image, why;
  // Just the path of the image is needed from here on, so the descriptor is closed at once.
  if (code->openImage(&imageFd, &image, &why) != cs::kStatusSuccess)
    return refuse(kSMErrorInternalFailure, "the caller's program cannot be read: " + why);
  ::close(imageFd);
  // For an image /Applications/A.app/Contents/MacOS/A, `macos` ends in Contents/MacOS, `contents`
  // in Contents, and the bundle is /Applications/A.app.
  const std::filesystem::path macos = std::filesystem::path(image).parent_path();
  const std::filesystem::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents")
    return refuse(kSMErrorToolNotValid, "the caller " + image + " runs from no bundle");
  const std::string bundle = contents.parent_path().string();

  // The bundle's signature vouches for its Info.plist and the helper it carries.
  std::shared_ptr<cs::StaticCode> bundleCode;
  if (cs::StaticCode::createWithPath(bundle, &bundleCode) != cs::kStatusSuccess ||
      cs::checkValidity(*bundleCode, 0, nullptr, &why) != cs::kStatusSuccess)
    return refuse(kSMErrorInvalidSignature, "the caller's bundle is not validly signed: " + why);
  auto info = platform::foundation::readPropertyListFile((contents / "Info.plist").string());
  // A missing Info.plist, a missing dictionary and a missing label all become a null pointer here
  // and end in the same refusal.
  const Value* privileged = info ? info->objectForKey(kSMPrivilegedExecutablesKey) : nullptr;
  const Value* helperRequirementText = privileged ? privileged->objectForKey(label) : nullptr;
  if (!helperRequirementText || !helperRequirementText->isString())
    return refuse(kSMErrorToolNotValid,
                  "the bundle names no requirement for " + label + " in SMPrivilegedExecutables");
  auto helperRequirement = cs::Requirement::compile(*helperRequirementText->asString(), &why);
  if (!helperRequirement)
    return refuse(kSMErrorToolNotValid,
                  "the bundle's requirement for " + label + " does not compile: " + why);

  platform::foundation::ReadLimits limits;
  limits.maxSize = kMaximumHelperSize;
  // A helper that is a link is not followed, so the bytes come from the entry in the bundle
  // itself.
  limits.followLinks = false;
  const std::string source = (contents / "Library" / "LaunchServices" / label).string();
  auto bytes = platform::foundation::readDataFromFile(source, limits);
  if (!bytes) return refuse(kSMErrorToolNotValid, "the bundle carries no helper " + label);

  // Every check below judges the copy that will be installed, never the bundle's file again.
  const std::string tools = platform::sys::path(kPrivilegedHelperToolsPath);
  if (!systemFolder(tools, &why)) return refuse(kSMErrorInternalFailure, why);
  TemporaryFile temporary;
  // mkstemp writes the final name into `pattern`. The copy lies in the same folder as its
  // destination, so the later rename stays within one file system. With a label of at most 99
  // characters the name has at most 107.
  std::string pattern = tools + "/." + label + ".XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return refuse(kSMErrorInternalFailure, "cannot write into " + tools);
  // Set only after mkstemp succeeded, so that the destructor unlinks a file created here and
  // nothing else.
  temporary.path = pattern;
  platform::foundation::FileDescriptor file(fd);
  if (!platform::foundation::writeAll(fd, *bytes) || ::fsync(fd) != 0)
    return refuse(kSMErrorInternalFailure, "cannot write into " + tools);

  std::shared_ptr<cs::StaticCode> helperCode;
  // The bundle's requirement is applied to the temporary copy. That file has mode 0600 from
  // mkstemp until the checks are over.
  if (cs::StaticCode::createWithPath(temporary.path, &helperCode) != cs::kStatusSuccess ||
      cs::checkValidity(*helperCode, 0, helperRequirement.get(), &why) != cs::kStatusSuccess)
    return refuse(kSMErrorInvalidSignature,
                  "the helper " + label + " does not meet its requirement: " + why);
  // Both lists are parsed from the bytes that were written to the copy. A returned list is a
  // dictionary, so the lookups below need no type check. Both must carry the label, which ties the
  // signed program to the name it is installed under.
  auto helperInfo = embeddedPropertyListInImage(bytes->data(), bytes->size(), kInfoPlistSection);
  auto helperJob = embeddedPropertyListInImage(bytes->data(), bytes->size(), kLaunchdPlistSection);
  if (!helperInfo || !helperJob || (*helperInfo)["CFBundleIdentifier"].stringValue() != label ||
      (*helperJob)["Label"].stringValue() != label)
    return refuse(kSMErrorInvalidPlist,
                  "the helper's embedded property lists do not name " + label);
  const Value* clients = helperInfo->objectForKey(kSMAuthorizedClientsKey);
  bool authorised = false;
  if (clients && clients->asArray()) {
    // One matching requirement is enough. Entries that are not strings or do not compile are
    // skipped, and a missing or empty list authorises nobody. The check is made on `code`, the
    // running caller, not on its bundle on disk.
    for (const auto& text : *clients->asArray()) {
      if (!text.isString()) continue;
      auto requirement = cs::Requirement::compile(*text.asString());
      if (requirement && cs::checkValidity(*code, 0, requirement.get()) == cs::kStatusSuccess) {
        authorised = true;
        break;
      }
    }
  }
  if (!authorised)
    return refuse(kSMErrorAuthorizationFailure,
                  "the caller is none of the authorised clients of " + label);

  // Install: the copy (root, 0544) and its job.
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0544) != 0 || ::fsync(fd) != 0)
    return refuse(kSMErrorInternalFailure, "cannot set the helper's owner and mode");
  const std::string installed = tools + "/" + label;
  // Owner and mode are already set, so the installed name never shows a half-prepared file. The
  // rename replaces an earlier helper in one step, and a process still running that one keeps its
  // old file.
  if (::rename(temporary.path.c_str(), installed.c_str()) != 0)
    return refuse(kSMErrorInternalFailure, "cannot install " + installed);
  temporary.path.clear();

  // The job is built anew instead of copying the helper's own list: Label, Program and
  // MachServices are written, and other keys the helper declares do not reach the job.
  Value::Dictionary job;
  job.set("Label", Value(label));
  // Unlike `installed`, this path has not gone through platform::sys::path; hostPathForCommandPath
  // does that mapping for a path of this form.
  job.set("Program", Value(std::string(kPrivilegedHelperToolsPath) + "/" + label));
  Value::Dictionary services;
  if (const auto* declared = helperJob->objectForKey("MachServices");
      declared && declared->asDictionary()) {
    for (const auto& [name, value] : *declared->asDictionary()) {
      // An invalid name is dropped here because readJobPropertyList refuses the whole property
      // list over a single one.
      if (isValidJobName(name)) services.set(name, Value(true));
    }
  }
  job.set("MachServices", Value(std::move(services)));
  const std::string daemons = platform::sys::path(kLaunchDaemonsPath);
  if (!systemFolder(daemons, &why)) return refuse(kSMErrorInternalFailure, why);
  const std::string plistPath = daemons + "/" + label + ".plist";
  auto data = Value(std::move(job)).toXMLPlist();
  // Mode 0644 has no write bit for group or others, which isTrustedFile demands of a job's
  // property list.
  if (!data || !platform::foundation::writeDataAtomically(*data, plistPath, nullptr, 0644))
    return refuse(kSMErrorInternalFailure, "cannot write " + plistPath);

  std::string loadError;
  bool loaded = false;
  // The lambda writes to locals by reference and `loaded` is read right afterwards, so it must
  // have finished when onSupervisor returns. endJob comes first because a label blessed before may
  // still have a job.
  onSupervisor([&] {
    endJob(label);
    loaded = loadJob(plistPath, false, false, &loadError);
  });
  if (!loaded) return refuse(kSMErrorInternalFailure, "cannot load " + label + ": " + loadError);
  blessLog().info("launchd: blessed %{public}@ for pid %d.", label, static_cast<int>(caller.pid));
  return {0, ""};
}

}  // namespace platform::launchd
