/*
 * Creates folders and links with the owner, group and mode that permission rules ask for, copies
 * the installer bundle into the user's caches, and walks folder trees. A rule is found by item
 * type and path, its account names are turned into numeric ids, and those are then set on the
 * item. Creating folders runs this whole chain for each missing one, while creating a link takes
 * its permissions from the caller. The rule table is read by the lookup and not changed by it.
 * Failures come back as false or an empty optional, usually with a text in the caller's Error.
 */
#include "Installer/Installer/OVNInstallerFileManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>

#include "Installer/Installer/OVNInstallerUserManager.h"
#include "foundation/NSDictionary+Orvane.h"
#include "foundation/NSFileManager+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/UUID.h"
#include "platform/sys/Accounts.h"
#include "platform/sys/Paths.h"
#include "platform/sys/SystemInfo.h"

namespace fs = std::filesystem;
using platform::foundation::Error;
using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using namespace NSFileManager;

namespace files = platform::foundation::files;

namespace {

constexpr const char* kTagError = "install error";
constexpr const char* kTagWarning = "install warning";

void logLine(const char* tag, const char* file, int line, const std::string& text) {
  OrvaneDiagnostics(tag, "[%s:%d] %@", orvane_diagnostics_srcbasename(file), line, text);
}
// A macro, because __FILE__ and __LINE__ must be expanded where the message is raised; inside
// logLine they would name logLine itself.
#define OVN_LOG(tag, text) logLine(tag, __FILE__, __LINE__, text)

Error installerError(const std::string& text) {
  return Error(kOVNInstallerErrorDomain, kOVNInstallerErrorGeneric,
               Dictionary{{platform::foundation::NSLocalizedDescriptionKey, Value(text)}});
}

// Returns false so that a bool method can write "return fail(...)"; methods with an optional
// result call it and then return nullopt.
bool fail(Error* error, const std::string& text) {
  platform::foundation::setError(error, installerError(text));
  return false;
}

Error posixError(int errnum, const std::string& path) {
  return Error::posix(errnum, Dictionary{{platform::foundation::NSFilePathErrorKey, Value(path)}});
}

Error fromCode(const std::error_code& code, const std::string& path) {
  return posixError(code.value(), path);
}

// The system path of a host path: the root prefix taken off, without a trailing slash.
std::string systemPath(const std::string& hostPath) {
  std::string path = hostPath;
  const std::string root = platform::sys::root();
  // With the root /mnt/t, /mnt/t/usr/bin becomes /usr/bin, and /mnt/t itself becomes empty and is
  // returned as "/". The slash added for the comparison keeps /mnt/test from being cut.
  if (root != "/" && (path == root || path.starts_with(root + "/")))
    path = path.substr(root.size());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

// Gives /usr for /usr/bin, and "/" for /usr, for "/" and for a name without a slash. Loops that
// climb with it therefore come to rest at "/".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string describe(const Dictionary& dictionary) { return Value(dictionary).description(); }

// Builds a rule that covers what lies below its path. It holds account names and not ids, because
// the ids are looked up later on the system being installed to.
Dictionary rule(const char* group, int mode) {
  return Dictionary{{kManifestIsWildcardPath, Value(true)},
                    {NSFileOwnerAccountName, Value(kOVNUserRoot)},
                    {NSFileGroupOwnerAccountName, Value(group)},
                    {NSFilePosixPermissions, Value(mode)}};
}

// A missing key and a value that is not a number both give nullopt, which the callers treat as
// "not specified".
std::optional<std::int64_t> idIn(const Dictionary& info, const char* key) {
  const Value* value = info.find(key);
  if (!value || !value->isNumber()) return std::nullopt;
  return value->integerValue();
}

std::optional<std::int64_t> idFromMap(const Dictionary& map, const std::string& name) {
  const Value* value = map.find(name);
  if (!value || !value->isNumber()) return std::nullopt;
  return value->integerValue();
}

// directory_iterator promises no order, so the names are sorted to make the walks repeatable. An
// error ends the listing, and the names read so far are returned.
std::vector<std::string> sortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code code;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Depth first: an item goes to the block before its contents are entered. A false from the block
// travels up through all levels and ends the whole walk; true means that it ran to the end.
bool walk(const std::string& root, const std::string& currentPath,
          const std::vector<std::string>& excluded, const OVNInstallerFileManager::Visitor& block) {
  const std::string folder = currentPath.empty() ? root : root + "/" + currentPath;
  for (const std::string& name : sortedEntries(folder)) {
    const std::string path = folder + "/" + name;
    struct stat status {};
    // An item whose attributes cannot be read is logged and passed over, and the walk goes on with
    // the next name.
    if (!files::itemStatus(path, &status)) {
      OVN_LOG(kTagError, "Unable to acquire attributes of " + path + "\n" +
                             posixError(errno, path).description());
      continue;
    }
    // Links are neither reported nor followed, so a link cannot lead the walk out of the root or
    // round in a circle.
    if (S_ISLNK(status.st_mode)) continue;
    const bool isDirectory = S_ISDIR(status.st_mode);
    if (!block(path, isDirectory)) return false;
    if (!isDirectory) continue;
    const std::string relative = currentPath.empty() ? name : currentPath + "/" + name;
    // The block has already seen the excluded folder itself; just its contents are left out. The
    // comparison uses the path relative to the root, so the entries carry no leading slash.
    const bool skip = std::any_of(excluded.begin(), excluded.end(),
                                  [&](const std::string& e) { return relative.starts_with(e); });
    if (!skip && !walk(root, relative, excluded, block)) return false;
  }
  return true;
}

// Sets the numeric owner, group and mode of `attributes` on an item (the link itself for a
// link, which has no mode here).
bool applyAttributes(const std::string& path, const Dictionary& attributes, bool isLink) {
  const auto uid = idIn(attributes, NSFileOwnerAccountID);
  const auto gid = idIn(attributes, NSFileGroupOwnerAccountID);
  // An id that is not given is passed as -1, which chown takes as "leave unchanged". The owner is
  // set before the mode because a change of owner can clear the set-user-ID and set-group-ID bits.
  if ((uid || gid) &&
      !files::setItemOwner(path, uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1),
                           gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1))) {
    return false;
  }
  const auto mode = idIn(attributes, NSFilePosixPermissions);
  // The mask keeps the permission, set-ID and sticky bits and drops file type bits: 0100644
  // becomes 0644. Links are left out, since a mode that follows the link would land on its target.
  if (!isLink && mode && !files::setFollowedMode(path, static_cast<mode_t>(*mode) & 07777)) {
    return false;
  }
  return true;
}

}  // namespace

OVNInstallerFileManager::OVNInstallerFileManager() : permissionRules_(defaultPermissionRules()) {}

// Without rules the defaults apply. An empty dictionary counts as given and leaves the lookup with
// nothing to find.
OVNInstallerFileManager::OVNInstallerFileManager(std::optional<Dictionary> permissionRules)
    : permissionRules_(permissionRules ? std::move(*permissionRules) : defaultPermissionRules()) {}

std::shared_ptr<OVNInstallerFileManager> OVNInstallerFileManager::initWithPermissionRules(
    std::optional<Dictionary> permissionRules) {
  return std::make_shared<OVNInstallerFileManager>(std::move(permissionRules));
}

Dictionary OVNInstallerFileManager::defaultPermissionRules() {
  // Each rule is wrapped in a list of one, because the lookup expects a list of candidates for a
  // path, where a wildcard rule and an exact one may stand side by side.
  auto rules = [](std::initializer_list<std::pair<const char*, Dictionary>> entries) {
    Dictionary byPath;
    for (const auto& [path, r] : entries) byPath.set(path, Value(Value::Array{Value(r)}));
    return Value(std::move(byPath));
  };
  Dictionary executable = rule(kOVNGroupWheel, 0755);
  // With the flag already set, the lookup has no cause to warn about this entry.
  executable.set(kManifestIsExecutable, Value(true));
  return Dictionary{
      {NSFileTypeDirectory, rules({{"/", rule(kOVNGroupWheel, 0755)},
                                   {"/Library/Printers", rule(kOVNGroupAdmin, 0755)},
                                   {"/Library/Widgets", rule(kOVNGroupAdmin, 0755)}})},
      {NSFileTypeRegular, rules({{"/", rule(kOVNGroupWheel, 0644)},
                                 {"/Library/Caches", rule(kOVNGroupAdmin, 0644)},
                                 {"/Library/Logs", rule(kOVNGroupAdmin, 0640)},
                                 {"/Library/Printers", rule(kOVNGroupAdmin, 0644)},
                                 {"/Library/Widgets", rule(kOVNGroupAdmin, 0644)},
                                 {"/usr/bin", rule(kOVNGroupWheel, 0755)},
                                 {"/usr/sbin", rule(kOVNGroupWheel, 0755)}})},
      {NSFileTypeSymbolicLink, rules({{"/", rule(kOVNGroupWheel, 0755)}})},
      {kManifestFileTypeExecutable, rules({{"/", executable}})},
  };
}

std::optional<std::string> OVNInstallerFileManager::translocatedMainBundleOriginalLocation() {
  return std::nullopt;
}

std::optional<std::string> OVNInstallerFileManager::pathForAccessibleCopyOfBundle(
    const std::string& bundlePath, Error* error) {
  const std::string caches =
      platform::sys::path(platform::sys::homeDirectory() + "/Library/Caches");
  std::error_code code;
  fs::create_directories(caches, code);
  if (code) {
    fail(error, "Unable to find caches directory. " + fromCode(code, caches).description());
    return std::nullopt;
  }
  // The UUID gives each call a folder of its own, so copies made by several runs do not meet.
  const std::string folder =
      caches + "/" + kOVNInstallerCopyFolderPrefix + platform::foundation::UUID().UUIDString();
  fs::create_directories(folder, code);
  if (code) {
    fail(error, "Unable to create temp directory. " + fromCode(code, folder).description());
    return std::nullopt;
  }
  const std::string copy = folder + "/" + kOVNInstallerCopyName;
  // Links inside the bundle are copied as links, not replaced by what they point to.
  const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::copy(bundlePath, copy, options, code);
  if (code) {
    fail(error, "Unable to copy Installer at \"" + bundlePath + "\" to temp directory at \"" +
                    copy + "\". " + fromCode(code, bundlePath).description());
    return std::nullopt;
  }
  // Trailing slashes go first, since parentOf("/a/b/") would give /a/b, the bundle itself, and not
  // the folder that holds it.
  std::string bundle = bundlePath;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  const std::string support = parentOf(bundle) + "/" + kOVNInstallerSupportFolderName;
  // The support folder is optional; without one the copy consists of the bundle alone.
  if (fs::exists(fs::symlink_status(support, code))) {
    const std::string destination = folder + "/" + kOVNInstallerSupportFolderName;
    fs::copy(support, destination, options, code);
    if (code) {
      fail(error, "Unable to copy \"" + support + "\" to temp directory at " + destination + ". " +
                      fromCode(code, support).description());
      return std::nullopt;
    }
  }
  return copy;
}

// A name in the info is taken as it stands, before any id is looked at. Of the ids just 0 has a
// name here; another one is an error, not a guess.
std::optional<std::string> OVNInstallerFileManager::userNameFromFileInfo(const Dictionary& info,
                                                                         Error* error) {
  if (const Value* name = info.find(NSFileOwnerAccountName); name && name->asString()) {
    return *name->asString();
  }
  const std::string path = info.find(kManifestFilePath)
                               ? info.find(kManifestFilePath)->stringValue("(null)")
                               : std::string("(null)");
  if (const auto id = idIn(info, NSFileOwnerAccountID)) {
    if (*id == 0) return std::string(kOVNUserRoot);
    fail(error,
         "Error: unknown user id: " + std::to_string(*id) + " read from manifest for path " + path);
    return std::nullopt;
  }
  fail(error, "Error: no user name or id in manifest for path " + path);
  return std::nullopt;
}

// Works as userNameFromFileInfo does, with two ids that have names: 0 and 80.
std::optional<std::string> OVNInstallerFileManager::groupNameFromFileInfo(const Dictionary& info,
                                                                          Error* error) {
  if (const Value* name = info.find(NSFileGroupOwnerAccountName); name && name->asString()) {
    return *name->asString();
  }
  const std::string path = info.find(kManifestFilePath)
                               ? info.find(kManifestFilePath)->stringValue("(null)")
                               : std::string("(null)");
  if (const auto id = idIn(info, NSFileGroupOwnerAccountID)) {
    if (*id == 0) return std::string(kOVNGroupWheel);
    if (*id == 80) return std::string(kOVNGroupAdmin);
    fail(error, "Error: unknown group id: " + std::to_string(*id) +
                    " read from manifest for path " + path);
    return std::nullopt;
  }
  fail(error, "Error: no group name or id in manifest for path " + path);
  return std::nullopt;
}

std::optional<Dictionary> OVNInstallerFileManager::ensureOwnerIdsAndPermissionsSpecified(
    const Dictionary& info, Error* error) {
  const auto mode = idIn(info, NSFilePosixPermissions);
  if (!mode) {
    fail(error, "Posix permissions missing from info: " + describe(info) + "\n");
    return std::nullopt;
  }
  auto uid = idIn(info, NSFileOwnerAccountID);
  auto gid = idIn(info, NSFileGroupOwnerAccountID);
  // Complete info goes back unchanged with all its keys. Otherwise the result is a new dictionary
  // that holds just the two ids and the mode.
  if (uid && gid) return info;

  auto& manager = OVNInstallerUserManager::defaultManager();
  Error nameError("", 0);
  bool named = true;
  if (!uid) {
    const auto name = userNameFromFileInfo(info, &nameError);
    named = named && name;
    if (name) uid = idFromMap(manager.users(), *name);
  }
  if (!gid) {
    // After a failed user name a null error is passed, so that nameError keeps the first failure
    // for the message below.
    const auto name = groupNameFromFileInfo(info, named ? &nameError : nullptr);
    named = named && name;
    if (name) {
      gid = idFromMap(manager.groups(), *name);
      // This system may have no "wheel" or "admin" group: root's group and the administrators'.
      if (!gid && *name == kOVNGroupWheel) gid = 0;
      if (!gid && *name == kOVNGroupAdmin) gid = platform::sys::adminGroupID();
    }
  }
  if (uid && gid) {
    return Dictionary{{NSFileOwnerAccountID, Value(*uid)},
                      {NSFileGroupOwnerAccountID, Value(*gid)},
                      {NSFilePosixPermissions, Value(*mode)}};
  }
  // Reached when a name is missing or when a name has no id on this system. In the second case
  // named is still true, the error reads "(null)", and the listed groups and users show what was
  // searched.
  fail(error, "Cannot resolve user id or group id from info: " + describe(info) +
                  "\n\tusing groups: " + describe(manager.groups()) +
                  "\n\tand users: " + describe(manager.users()) +
                  "\n\terror:" + (named ? std::string("(null)") : nameError.description()));
  return std::nullopt;
}

std::optional<Dictionary> OVNInstallerFileManager::permissionsOfItemAtPath(
    const std::string& path, const std::string& type) const {
  const Value* typeRules = permissionRules_.find(type);
  const Dictionary* byPath = typeRules ? typeRules->asDictionary() : nullptr;
  // Picks the first candidate for the path whose wildcard flag equals the one asked for. An
  // unknown item type has no table, so every lookup for it comes back empty.
  auto fitting = [&](const std::string& key, bool wildcard) -> std::optional<Dictionary> {
    const Value* entry = byPath ? byPath->find(key) : nullptr;
    if (!entry || !entry->asArray()) return std::nullopt;
    for (const Value& candidate : *entry->asArray()) {
      const Dictionary* r = candidate.asDictionary();
      if (r && NSDictionary::boolValueForKey(*r, kManifestIsWildcardPath) == wildcard) return *r;
    }
    return std::nullopt;
  };
  // An exact rule for the path itself comes first, then the wildcard rules of its parents, nearest
  // first. With the default rules, the regular file /usr/bin/tool finds 0755 at /usr/bin, while
  // /usr/lib/x climbs through /usr/lib and /usr to "/" and gets 0644.
  std::string current = systemPath(path);
  auto found = fitting(current, false);
  while (!found && current.size() > 1) {
    current = parentOf(current);
    found = fitting(current, true);
  }
  if (!found) {
    OVN_LOG(kTagError, "permission rules do not have an entry for item type:" + type +
                           ". Permissions rules for " + type + ": " +
                           (typeRules ? typeRules->description() : std::string("(null)")));
    return std::nullopt;
  }
  if (type == kManifestFileTypeExecutable &&
      !NSDictionary::boolValueForKey(*found, kManifestIsExecutable)) {
    OVN_LOG(kTagWarning, std::string("Ownership and permissions plist files should have ") +
                             kManifestIsExecutable + " = YES for " + kManifestFileTypeExecutable +
                             " entries.");
    // This changes the copy that is returned; the rule table keeps its entry as it was.
    found->set(kManifestIsExecutable, Value(true));
  }
  return found;
}

bool OVNInstallerFileManager::createDirectoryWithIntermediatesAtPath(const std::string& path,
                                                                     Error* error) const {
  std::deque<std::string> missing;
  std::string current = path;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  struct stat status {};
  while (!files::itemStatus(current, &status)) {
    // Just ENOENT means "not there yet". Another error, such as a refused access, ends the climb,
    // because it does not show that the folder is missing.
    if (errno != ENOENT) {
      platform::foundation::setError(error, posixError(errno, current));
      return false;
    }
    // Put in front, so that outer folders come first. If /a alone exists, /a/b/c leads to the list
    // /a/b, /a/b/c, and each folder finds its parent already made.
    missing.push_front(current);
    current = parentOf(current);
  }
  if (!S_ISDIR(status.st_mode)) return false;
  // If the path was there already, the list is empty and the method succeeds without touching the
  // folder's owner or mode.
  for (const std::string& folder : missing) {
    std::optional<Dictionary> attributes;
    // A folder that no rule fits is still created, without attributes. A rule whose ids cannot be
    // resolved stops the work before the folder is made.
    if (const auto fit = permissionsOfItemAtPath(folder, NSFileTypeDirectory)) {
      attributes = ensureOwnerIdsAndPermissionsSpecified(*fit, error);
      if (!attributes) return false;
    }
    // A folder with a rule starts as 0700, closed to other users until its owner and final mode
    // are set. The error below is built from errno, so nothing may come between these calls and
    // it.
    if (!files::makeFolder(folder, attributes ? 0700 : 0777) ||
        (attributes && !applyAttributes(folder, *attributes, false))) {
      platform::foundation::setError(error, posixError(errno, folder));
      return false;
    }
  }
  return true;
}

bool OVNInstallerFileManager::createSymbolicLinkAtPath(const std::string& path,
                                                       const std::string& destination,
                                                       const Dictionary& permissions,
                                                       bool replaceExisting, Error* error) const {
  // The ids are resolved before anything on the disk changes, so unusable permissions leave an
  // existing link in place.
  const auto attributes = ensureOwnerIdsAndPermissionsSpecified(permissions, error);
  if (!attributes) return false;
  std::error_code code;
  // symlink_status looks at the link itself, so a link whose target is gone is found as well; the
  // removal then takes the link and not its target.
  if (replaceExisting && fs::exists(fs::symlink_status(path, code))) {
    fs::remove(path, code);
    if (code) {
      return fail(error, "Failed to delete symbolic link " + path + ". " +
                             fromCode(code, path).description() + " ");
    }
  }
  const std::string parent = parentOf(path);
  if (!fs::exists(fs::symlink_status(parent, code)) &&
      !createDirectoryWithIntermediatesAtPath(parent, error)) {
    return false;
  }
  if (!files::makeSymbolicLink(destination, path)) {
    platform::foundation::setError(error, posixError(errno, path));
    return false;
  }
  if (!applyAttributes(path, *attributes, true)) {
    // errno is saved at once, because the logging that follows may change it before the text is
    // built.
    const int errnum = errno;
    OVN_LOG(kTagError, "Unable to set attributes on symbolic file: " + path);
    return fail(error, "Unable to set attributes on symbolic file: " + path + " (system errno " +
                           std::to_string(errnum) + " error: " + std::strerror(errnum) + ")");
  }
  return true;
}

bool OVNInstallerFileManager::walkDirectory(const std::string& root, const std::string& currentPath,
                                            const std::optional<std::string>& excludedPath,
                                            const Visitor& block) {
  std::vector<std::string> excluded;
  if (excludedPath) excluded.push_back(*excludedPath);
  return walk(root, currentPath, excluded, block);
}

bool OVNInstallerFileManager::walkDirectory(
    const std::string& root, const std::string& currentPath,
    const std::optional<std::vector<std::string>>& excludedPaths, const Visitor& block) {
  // A missing list means that nothing is excluded.
  return walk(root, currentPath, excludedPaths.value_or(std::vector<std::string>{}), block);
}

// The block's answer has the opposite sense to that in walkDirectory: true means "found" and ends
// the search with true. False is the result when the queue runs empty.
bool OVNInstallerFileManager::breadthFirstSearchOfDirectory(
    const std::string& directory, const std::function<bool(const std::string&)>& filter,
    const Visitor& block) {
  std::deque<std::string> queue{directory};
  while (!queue.empty()) {
    const std::string folder = queue.front();
    // Folders are taken from the front and added at the back, so all items of one depth are seen
    // before deeper ones.
    queue.pop_front();
    for (const std::string& name : sortedEntries(folder)) {
      const std::string path = folder + "/" + name;
      struct stat status {};
      if (!files::itemStatus(path, &status) || S_ISLNK(status.st_mode)) continue;
      const bool isDirectory = S_ISDIR(status.st_mode);
      if (block(path, isDirectory)) return true;
      // The filter decides whether a folder's contents are searched; the folder itself has already
      // gone to the block. The starting directory passes through neither.
      if (isDirectory && filter(path)) queue.push_back(path);
    }
  }
  return false;
}
