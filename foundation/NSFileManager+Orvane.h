#pragma once

// File-system chores the product's programs share: tests whether a path belongs to the operating
// system or to one of the product's components, the root:admin ownership and modes of product
// folders and files, deep folder creation, a copy that overwrites, expansion of a per-user path
// to every user, wildcard matching of a path's last component, attribute checks, and a monitor
// for changes of an open file.
//
// Paths are host paths: system locations that the product names ("/Library/...", "/Users") are
// resolved under the root prefix (platform/sys/Paths.h) by the tests and expansions here, so a
// caller passes paths it resolved the same way. Errors of file operations come back in the
// platform's NSCocoaErrorDomain codes with NSFilePathErrorKey and the POSIX error underneath.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Source.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace NSFileManager {

using platform::foundation::Error;
using platform::foundation::Value;

// File-attribute keys and the file types under NSFileType.
inline constexpr const char* NSFileType = "NSFileType";
inline constexpr const char* NSFileSize = "NSFileSize";
inline constexpr const char* NSFileModificationDate = "NSFileModificationDate";
inline constexpr const char* NSFileReferenceCount = "NSFileReferenceCount";
inline constexpr const char* NSFileSystemNumber = "NSFileSystemNumber";
inline constexpr const char* NSFileSystemFileNumber = "NSFileSystemFileNumber";
inline constexpr const char* NSFilePosixPermissions = "NSFilePosixPermissions";
inline constexpr const char* NSFileOwnerAccountID = "NSFileOwnerAccountID";
inline constexpr const char* NSFileGroupOwnerAccountID = "NSFileGroupOwnerAccountID";
inline constexpr const char* NSFileOwnerAccountName = "NSFileOwnerAccountName";
inline constexpr const char* NSFileGroupOwnerAccountName = "NSFileGroupOwnerAccountName";
inline constexpr const char* NSFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* NSFileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* NSFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* NSFileTypeSocket = "NSFileTypeSocket";
inline constexpr const char* NSFileTypeCharacterSpecial = "NSFileTypeCharacterSpecial";
inline constexpr const char* NSFileTypeBlockSpecial = "NSFileTypeBlockSpecial";
inline constexpr const char* NSFileTypeUnknown = "NSFileTypeUnknown";

// Errors of these extensions.
inline constexpr const char* kOVNFileManagerErrorDomain = "com.orvane.extensions";
inline constexpr std::int64_t kOVNFileManagerInvalidArgumentError = 1;

// Operating-system paths: exact paths (case-sensitive) and folder prefixes (any case), each list
// comma-separated.
inline constexpr const char* kSystemApplicationPaths = "/usr/sbin/mDNSResponder";
inline constexpr const char* kSystemApplicationPathPrefixes = "/System/Library/";

// Component folders of the product (compared ignoring case).
inline constexpr const char* kZelPathPrefix = "/Library/Orvane Anti-Virus/";
inline constexpr const char* kEncryptionPathPrefix = "/Library/Orvane Encryption/";
inline constexpr const char* kOSQueryPathPrefix = "/Library/Orvane Live Query/";
inline constexpr const char* kVRXPathPrefix = "/Library/Orvane Managed Detection and Response/";

bool isSystemApplicationPath(std::string_view path);
bool isZelPath(std::string_view path);
bool isEncryptionPath(std::string_view path);
bool isOSQueryPath(std::string_view path);
bool isVRXPath(std::string_view path);

// Owner 0, group the administrators' group (platform/sys adminGroupID), modes 0755 / 0644. Built
// once; the same dictionary for the life of the process.
const Value::Dictionary& rootAdminDirectoryAttributes();
const Value::Dictionary& rootAdminFileAttributes();

// Makes the folder and every missing parent, applying `attributes` (NSFilePosixPermissions,
// NSFileOwnerAccountID, NSFileGroupOwnerAccountID; others are ignored) to the folders it makes.
// An existing folder is success and keeps its attributes.
bool createDeepDirectoryAtPath(const std::string& path,
                               const std::optional<Value::Dictionary>& attributes,
                               Error* error = nullptr);

// Replaces the destination atomically with the source's bytes, then gives it the source's modes,
// owner and modification date. False without an error for a missing or blank path.
bool copyAndOverwriteItemAtPath(const std::optional<std::string>& source,
                                const std::optional<std::string>& destination,
                                Error* error = nullptr);

// "~/x" becomes "<Users>/<entry>/x" for every entry of the users folder ("/Users" under the root
// prefix), in name order; any other path stays as it is; a blank path gives no paths. Nothing,
// with the listing's error, when the users folder cannot be read.
std::optional<std::vector<std::string>> expandPathForAllUsers(
    const std::optional<std::string>& path, Error* error = nullptr);

// Paths that exist and match, after expanding for all users. The last component may hold one
// "*" (a later one is an ordinary character): an entry matches when it starts with the text
// before it and ends with the text after it, ignoring case, and is at least as long as both
// together. Folders that do not exist add nothing; any other listing failure gives nothing, with
// its error.
std::optional<std::vector<std::string>> matchesForWildCardedPath(const std::string& path,
                                                                 Error* error = nullptr);

// True when every expected attribute equals the item's (the link itself for a symbolic link).
// A difference is false with no error; an unreadable item is false with its error; an empty
// dictionary is false with error 1 of kOVNFileManagerErrorDomain.
bool verifyAttribute(const Value::Dictionary& expected, const std::string& path,
                     Error* error = nullptr);

// Watches the open file for the events of `mask` (DISPATCH_VNODE_* bits) and calls `block` with
// the event bits on the default global queue until the caller cancels the returned source. When
// the file cannot be watched, calls `block` at once with 0 and NSPOSIXErrorDomain EINVAL and
// returns nullptr.
std::shared_ptr<platform::dispatch::Source> monitorOpenFile(
    int fileDescriptor, std::uint64_t mask,
    std::function<void(std::uint64_t events, std::optional<Error> error)> block);

}  // namespace NSFileManager
