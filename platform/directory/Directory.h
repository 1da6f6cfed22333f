#pragma once

// The local account directory: the records of users and groups, read from and written to the
// account files under the root prefix (platform/sys/Paths.h):
//
//   <root>/etc/passwd   name:x:uid:gid:real name:home:shell
//   <root>/etc/group    name:x:gid:member,member
//   <root>/etc/shadow   name:hash:last change:...
//   <root>/etc/directory-attributes.plist
//                       {"Users" | "Groups": {name: {attribute: [values]}}} for attributes the
//                       account files have no field for
//
// A record is a name and attributes with text values, under the standard attribute names below.
// Writers take the account files' lock (<root>/etc/.pwd.lock, the lock the system's own account
// tools take) and replace every changed file atomically, keeping its owner, group and mode.
// Lines that are not records (comments, lines of other formats) are kept as they stand. The
// password hash never leaves this layer: records show no password attribute.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform::directory {

inline constexpr const char* kRecordTypeUsers = "dsRecTypeStandard:Users";
inline constexpr const char* kRecordTypeGroups = "dsRecTypeStandard:Groups";

inline constexpr const char* kAttributeRecordName = "dsAttrTypeStandard:RecordName";
inline constexpr const char* kAttributeUniqueID = "dsAttrTypeStandard:UniqueID";
inline constexpr const char* kAttributePrimaryGroupID = "dsAttrTypeStandard:PrimaryGroupID";
inline constexpr const char* kAttributeRealName = "dsAttrTypeStandard:RealName";
inline constexpr const char* kAttributeUserShell = "dsAttrTypeStandard:UserShell";
inline constexpr const char* kAttributeHomeDirectory = "dsAttrTypeStandard:NFSHomeDirectory";
inline constexpr const char* kAttributeAuthenticationAuthority =
    "dsAttrTypeStandard:AuthenticationAuthority";
inline constexpr const char* kAttributeGroupMembership = "dsAttrTypeStandard:GroupMembership";

// Errors of this layer; POSIX errors of the files sit under NSUnderlyingErrorKey.
inline constexpr const char* kDirectoryErrorDomain = "com.orvane.platform.directory";
enum DirectoryError : std::int64_t {
  kDirectoryUnknownRecordType = 1,
  kDirectoryRecordNotFound = 2,
  kDirectoryRecordExists = 3,
  kDirectoryInvalidValue = 4,  // a name or value the files cannot hold, a non-numeric id
  kDirectoryReadFailed = 5,
  kDirectoryWriteFailed = 6,
  kDirectoryLockFailed = 7,
  kDirectoryPasswordFailed = 8,
};

using Attributes = std::map<std::string, std::vector<std::string>>;

struct Record {
  std::string type;
  std::string name;
  Attributes attributes;  // RecordName included

  // The values of an attribute; empty when the record has none.
  const std::vector<std::string>& values(const std::string& attribute) const;
};

// Every record of a type, in file order; nothing with an error when an account file cannot be
// read (a missing passwd or group file is an error; a missing attribute list is no attributes).
std::optional<std::vector<Record>> records(const std::string& type,
                                           foundation::Error* error = nullptr);

// Records of a type with a value of the attribute equal to `value`.
std::optional<std::vector<Record>> recordsMatching(const std::string& type,
                                                   const std::string& attribute,
                                                   const std::string& value,
                                                   foundation::Error* error = nullptr);

// Adds a record. Users need UniqueID and PrimaryGroupID, groups PrimaryGroupID, each one
// decimal value; a user gets a shadow entry that no password matches. Fails when a record of
// that name exists or a value would break the files (':' or a line break, more values than a
// field holds).
bool createRecord(const std::string& type, const std::string& name, const Attributes& attributes,
                  foundation::Error* error = nullptr);

// Replaces (or, with no values, removes) an attribute of a record; RecordName cannot change.
bool setValues(const std::string& type, const std::string& name, const std::string& attribute,
               const std::vector<std::string>& values, foundation::Error* error = nullptr);

// Appends a value to an attribute of a record.
bool addValue(const std::string& type, const std::string& name, const std::string& attribute,
              const std::string& value, foundation::Error* error = nullptr);

// Removes a record with its shadow entry and its attributes; a removed group also leaves the
// attribute lists of nothing else (memberships of users are fields of the group itself).
bool deleteRecord(const std::string& type, const std::string& name,
                  foundation::Error* error = nullptr);

// Hashes the password with libcrypt's preferred method and a fresh salt and stores it in the
// user's shadow entry (added when missing).
bool setPassword(const std::string& userName, const std::string& password,
                 foundation::Error* error = nullptr);

// Whether the password matches the user's stored hash (false for a user without one).
bool verifyPassword(const std::string& userName, const std::string& password);

}  // namespace platform::directory
