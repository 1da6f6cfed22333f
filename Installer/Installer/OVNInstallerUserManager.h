#pragma once

// The installer programs' questions about local users and groups, and the hidden service
// accounts that installed components run under, on the local account directory
// (platform/directory: the account files under the root prefix).
//
// Ids are taken as signed 32-bit integers. The next free ids leave out 65534 and above (the
// system's "nobody" and "nogroup" sit there), and cannot be computed when the directory cannot be
// listed, in which case nothing is created. The users that are not system accounts are those
// from UID_MIN to UID_MAX of <root>/etc/login.defs (1000 and 60000 when it does not say).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory/Directory.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kOVNInstallerUserManagerErrorDomain =
    "com.orvane.installer.user.manager";
enum OVNInstallerUserManagerError : std::int64_t {
  kOVNInstallerUserManagerUnexpectedTypeError = 1,
  kOVNInstallerUserManagerNoRecordError = 2,
  kOVNInstallerUserManagerMissingAttributeError = 3,
};

// The hidden service accounts' fixed values.
inline constexpr const char* kOVNHiddenAccountRealName = "OrvaneEndpoint";
inline constexpr const char* kOVNHiddenUserShell = "/usr/bin/false";
inline constexpr const char* kOVNHiddenUserHome = "/dev/null";
inline constexpr const char* kOVNHiddenUserAuthenticationAuthority = ";DisabledTags;SecureToken";
inline constexpr const char* kOVNAttributeIsHidden = "dsAttrTypeNative:IsHidden";

class OVNInstallerUserManager {
 public:
  using Error = platform::foundation::Error;
  using Map = platform::foundation::Value::Dictionary;  // name -> id (number)
  using ODRecord = platform::directory::Record;

  static OVNInstallerUserManager& defaultManager();
  // The product uses the shared instance; a manager of its own starts with nothing read.
  OVNInstallerUserManager() = default;

  // Read on first use and kept; a failed read answers an empty map and is read again next time.
  const Map& users();
  const Map& groups();
  void setUsers(Map users);
  void setGroups(Map groups);
  // Reads both again; a map whose read fails is kept.
  void updateUsersAndGroups();
  // Ids of the users that are no system accounts, in the order of the user map.
  std::vector<std::int64_t> nonSystemUserIds();

  static std::optional<Map> fetchUsers();
  static std::optional<Map> fetchGroups();
  // One more than the highest id below 65534 (1 when there is none); nothing, with the error,
  // when the directory cannot be listed.
  static std::optional<std::int32_t> getNextUserId(Error* error = nullptr);
  static std::optional<std::int32_t> getNextGroupId(Error* error = nullptr);

  static bool findUser(const std::string& name, std::uint32_t* foundUID = nullptr);
  static bool findGroup(const std::string& name, std::uint32_t* foundGID = nullptr);

  // `groupName` is not used. An existing user only gets the primary group.
  static bool createUser(const std::string& name, std::uint32_t groupId,
                         const std::string& groupName, bool* didFindUser = nullptr,
                         std::uint32_t* createdUserID = nullptr, Error* error = nullptr);
  static bool createGroup(const std::string& name, bool* didFindGroup = nullptr,
                          std::uint32_t* createdGroup = nullptr, Error* error = nullptr);

  static bool setPassword(const std::string& password, const std::string& user,
                          Error* error = nullptr);
  static bool addValue(const std::string& value, const std::string& attribute,
                       const std::string& user, Error* error = nullptr);
  static bool deleteUser(const std::string& name, Error* error = nullptr);
  static bool deleteGroup(const std::string& name, Error* error = nullptr);

  static std::optional<ODRecord> findStandardODRecordforRecordName(const std::string& name,
                                                                   const std::string& recordType,
                                                                   Error* error = nullptr);
  static std::optional<ODRecord> findODRecordForUserId(std::int32_t uid, Error* error = nullptr);
  static std::optional<std::vector<std::string>> findUserNamesForUID(std::int32_t uid,
                                                                     Error* error = nullptr);
  static std::optional<std::vector<std::string>> findHomeDirectoryForUID(std::int32_t uid,
                                                                         Error* error = nullptr);
  static std::optional<std::string> ODAttribute(const std::string& attribute,
                                                const std::string& recordName,
                                                const std::string& recordType,
                                                Error* error = nullptr);
  static std::optional<std::vector<std::string>> stringValuesForAtributeType(
      const std::string& attribute, const ODRecord& record, Error* error = nullptr);
  static std::optional<Map> allODRecordNamesToAttribute(const std::string& attribute,
                                                        const std::string& recordType,
                                                        bool failOnAttributeError,
                                                        Error* error = nullptr);

 private:
  std::optional<Map> users_;
  std::optional<Map> groups_;
};
