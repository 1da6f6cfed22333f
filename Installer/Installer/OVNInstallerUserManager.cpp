/*
 * Looks up, creates, changes and deletes local user and group records through the platform
 * directory calls, and keeps name-to-id maps of both. Queries by name or uid end in one record,
 * whose attribute texts are returned as they are or, for ids, turned into 32-bit integers.
 * Creating an account first looks for an existing one, then takes an id above the highest in use,
 * then writes the record. The static operations work on the directory and leave the instance's
 * maps alone, so maps already read need updateUsersAndGroups to show a change. Failures are logged
 * where they are met and handed on through the error argument, where there is one.
 */
#include "Installer/Installer/OVNInstallerUserManager.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "foundation/OrvaneDiagnostics.h"
#include "platform/sys/Paths.h"

namespace od = platform::directory;
using platform::foundation::Error;
using platform::foundation::Value;

namespace {

constexpr const char* kTagError = "install error";
constexpr const char* kTagWarning = "install warning";
constexpr const char* kTagDebug = "install debug";

// Ids at and above this are the system's "nobody" and "nogroup" and never the highest in use.
constexpr std::int64_t kFirstReservedId = 65534;

// The text goes in as an argument and not as the format, so a percent sign in a record name or
// error text is not taken for a format directive.
void logLine(const char* tag, const char* file, int line, const std::string& text) {
  OrvaneDiagnostics(tag, "[%s:%d] %@", orvane_diagnostics_srcbasename(file), line, text);
}
// A macro, so that __FILE__ and __LINE__ name the place of the call and not logLine itself.
#define OVN_LOG(tag, text) logLine(tag, __FILE__, __LINE__, text)

Error managerError(std::int64_t code, const std::string& text) {
  return Error(kOVNInstallerUserManagerErrorDomain, code,
               Value::Dictionary{{platform::foundation::NSLocalizedDescriptionKey, Value(text)}});
}

// Type and name only; the record's attribute values stay out of the log lines and error texts
// built from this.
std::string describe(const od::Record& record) {
  return "{type: " + record.type + ", name: " + record.name + "}";
}

// The integer of a decimal text, as a signed 32-bit integer (leading digits; 0 without any).
std::int32_t integerValue(const std::string& text) {
  // Stays 0 when from_chars finds no digits or a number too large for long long, because
  // from_chars leaves its output alone on failure.
  long long value = 0;
  const char* begin = text.data();
  // from_chars takes a minus sign but no plus sign, so a leading plus is stepped over here.
  if (!text.empty() && text[0] == '+') ++begin;
  std::from_chars(begin, text.data() + text.size(), value);
  // Keeps the low 32 bits: "4294967294" gives -2, "501" gives 501 and "12abc" gives 12.
  return static_cast<std::int32_t>(value);
}

// One more than the highest id below the reserved ones; nothing when the directory could not be
// listed (an id chosen from nothing may belong to an account that exists).
std::optional<std::int32_t> nextId(const char* attribute, const char* recordType, Error* error) {
  // A local error, because the caller may pass null and the log line below still needs the
  // description.
  Error listError("", 0);
  // With false for failOnAttributeError, a record without an id is skipped with a warning instead
  // of ending the whole listing.
  const auto map = OVNInstallerUserManager::allODRecordNamesToAttribute(attribute, recordType,
                                                                        false, &listError);
  if (!map) {
    OVN_LOG(kTagError, std::string("No free id can be chosen for ") + recordType + ". " +
                           listError.description());
    platform::foundation::setError(error, listError);
    return std::nullopt;
  }
  // Starting from 0 makes the answer 1 for an empty listing and also leaves out negative ids, such
  // as 4294967294 read as -2. With ids 0, 501, 1000 and 65534 the highest is 1000 and the answer
  // is 1001.
  std::int32_t highest = 0;
  for (const auto& [name, id] : *map) {
    const std::int32_t value = static_cast<std::int32_t>(id.integerValue());
    if (value < kFirstReservedId) highest = std::max(highest, value);
  }
  return highest + 1;
}

// UID_MIN and UID_MAX of <root>/etc/login.defs.
std::pair<std::int64_t, std::int64_t> nonSystemUserIdRange() {
  // These defaults stand when the file cannot be opened, as the loop then never runs, and for
  // whichever key the file does not set.
  std::pair<std::int64_t, std::int64_t> range{1000, 60000};
  std::ifstream defs(platform::sys::path("/etc/login.defs"));
  std::string line;
  while (std::getline(defs, line)) {
    std::istringstream words(line);
    std::string key;
    std::int64_t value = 0;
    // Skips blank lines, comments and settings whose value does not start with a number. Keys are
    // compared whole, so SYS_UID_MIN does not count as UID_MIN; when a key is repeated, the last
    // line wins.
    if (!(words >> key) || key.starts_with("#") || !(words >> value)) continue;
    if (key == "UID_MIN") range.first = value;
    if (key == "UID_MAX") range.second = value;
  }
  return range;
}

// Shared lookup behind findUser and findGroup. False means that no id was obtained, whether the
// record is absent or the query failed, and `found` is then left untouched.
bool findId(const std::string& name, const char* recordType, const char* attribute,
            const char* what, std::uint32_t* found) {
  Error error("", 0);
  const auto value = OVNInstallerUserManager::ODAttribute(attribute, name, recordType, &error);
  if (!value) {
    // An absent record is an ordinary answer here, so it is not logged as an error. This depends
    // on findStandardODRecordforRecordName reporting that case with exactly this domain and code.
    if (!(error.domain() == kOVNInstallerUserManagerErrorDomain &&
          error.code() == kOVNInstallerUserManagerNoRecordError)) {
      OVN_LOG(kTagError, std::string("Failure during query for ") + what + " " + name + ". " +
                             error.description());
    }
    return false;
  }
  // The way through the signed form loses nothing for 32-bit ids: "4294967294" becomes -2 and then
  // 4294967294 again.
  if (found) *found = static_cast<std::uint32_t>(integerValue(*value));
  return true;
}

}  // namespace

OVNInstallerUserManager& OVNInstallerUserManager::defaultManager() {
  // Allocated once and never deleted, so the manager can still be used while other static objects
  // are destroyed at exit.
  static OVNInstallerUserManager& manager = *new OVNInstallerUserManager();
  return manager;
}

// A failed read answers an empty map but is not kept: the next use reads again.
const OVNInstallerUserManager::Map& OVNInstallerUserManager::users() {
  static const Map& none = *new Map();
  // An unset optional means "not read yet". A successful read that found no accounts is a set,
  // empty map and is not repeated.
  if (!users_) users_ = fetchUsers();
  return users_ ? *users_ : none;
}

const OVNInstallerUserManager::Map& OVNInstallerUserManager::groups() {
  static const Map& none = *new Map();
  if (!groups_) groups_ = fetchGroups();
  return groups_ ? *groups_ : none;
}

// Counts as a finished read: users() answers this map without asking the directory until
// updateUsersAndGroups or another setUsers replaces it.
void OVNInstallerUserManager::setUsers(Map users) { users_ = std::move(users); }
void OVNInstallerUserManager::setGroups(Map groups) { groups_ = std::move(groups); }

void OVNInstallerUserManager::updateUsersAndGroups() {
  // The two reads are independent, so a failure to list users does not stop the groups from being
  // refreshed.
  if (auto users = fetchUsers()) users_ = std::move(users);
  if (auto groups = fetchGroups()) groups_ = std::move(groups);
}

// Works from the user map, so it may start the first read, and it answers an empty list when that
// read fails. The map is keyed by name, so an account with two record names adds its id twice.
std::vector<std::int64_t> OVNInstallerUserManager::nonSystemUserIds() {
  const auto [first, last] = nonSystemUserIdRange();
  std::vector<std::int64_t> ids;
  for (const auto& [name, id] : users()) {
    // Same signed 32-bit view as in nextId: an id above 2147483647 turns negative and so falls
    // below the default range.
    const std::int64_t value = static_cast<std::int32_t>(id.integerValue());
    if (value >= first && value <= last) ids.push_back(value);
  }
  return ids;
}

// Takes no error argument; the reason for a failed listing is found only in the log line written
// by allODRecordNamesToAttribute.
std::optional<OVNInstallerUserManager::Map> OVNInstallerUserManager::fetchUsers() {
  return allODRecordNamesToAttribute(od::kAttributeUniqueID, od::kRecordTypeUsers, false);
}

std::optional<OVNInstallerUserManager::Map> OVNInstallerUserManager::fetchGroups() {
  return allODRecordNamesToAttribute(od::kAttributePrimaryGroupID, od::kRecordTypeGroups, false);
}

std::optional<std::int32_t> OVNInstallerUserManager::getNextUserId(Error* error) {
  return nextId(od::kAttributeUniqueID, od::kRecordTypeUsers, error);
}

std::optional<std::int32_t> OVNInstallerUserManager::getNextGroupId(Error* error) {
  return nextId(od::kAttributePrimaryGroupID, od::kRecordTypeGroups, error);
}

// Builds the name-to-number map behind the cached maps and the choice of free ids. The attribute
// has to hold decimal text, since integerValue turns a text such as a path into 0.
std::optional<OVNInstallerUserManager::Map> OVNInstallerUserManager::allODRecordNamesToAttribute(
    const std::string& attribute, const std::string& recordType, bool failOnAttributeError,
    Error* error) {
  Error listError("", 0);
  const auto records = od::records(recordType, &listError);
  if (!records) {
    OVN_LOG(kTagError,
            "Error during quering Open Directory for all records. " + listError.description());
    platform::foundation::setError(error, listError);
    return std::nullopt;
  }
  Map map;
  for (const od::Record& record : *records) {
    const auto& values = record.values(attribute);
    // An id is taken only when it is unambiguous. A record with several values is skipped whatever
    // failOnAttributeError says; the flag matters only for a record with none.
    if (values.size() != 1) {
      OVN_LOG(kTagWarning, "Unexpected number of " + attribute + " attributes (" +
                               std::to_string(values.size()) +
                               ") in the ODRecord: " + describe(record) + ".");
      if (values.empty() && failOnAttributeError) {
        const Error failure = managerError(
            kOVNInstallerUserManagerMissingAttributeError,
            "No " + attribute + " attribute in the ODRecord: " + describe(record) + ".");
        platform::foundation::setError(error, failure);
        // Gives up the whole listing, including the entries gathered so far, so a caller that sets
        // the flag never gets a partial map.
        return std::nullopt;
      }
      continue;
    }
    const auto& names = record.values(od::kAttributeRecordName);
    if (names.empty()) {
      OVN_LOG(kTagWarning, std::string("Unexpected number of ") + od::kAttributeRecordName +
                               " attributes (0) in the ODRecord: " + describe(record) + ".");
      continue;
    }
    // Every name of the record becomes a key of its own: names "a" and "b" with the id "501" give
    // a = 501 and b = 501.
    for (const std::string& name : names) map.set(name, Value(integerValue(values[0])));
  }
  return map;
}

std::optional<od::Record> OVNInstallerUserManager::findStandardODRecordforRecordName(
    const std::string& name, const std::string& recordType, Error* error) {
  Error queryError("", 0);
  const auto records = od::recordsMatching(recordType, od::kAttributeRecordName, name, &queryError);
  if (!records) {
    OVN_LOG(kTagError, "Error during quering Open Directory for recordName " + name + ". " +
                           queryError.description());
    platform::foundation::setError(error, queryError);
    return std::nullopt;
  }
  // A query that worked but matched nothing is turned into an error with its own code, so callers
  // can tell a missing record from a failed query.
  if (records->empty()) {
    const std::string text = "Query for recordName " + name + " returned no results.";
    OVN_LOG(kTagDebug, text);
    platform::foundation::setError(error,
                                   managerError(kOVNInstallerUserManagerNoRecordError, text));
    return std::nullopt;
  }
  // Several matches are not an error: the first one in the directory's order is used and the count
  // is logged.
  if (records->size() > 1) {
    OVN_LOG(kTagWarning, "Query for recordName " + name +
                             " returned unexpected number of results. Results: " +
                             std::to_string(records->size()));
  }
  return records->front();
}

std::optional<od::Record> OVNInstallerUserManager::findODRecordForUserId(std::int32_t uid,
                                                                         Error* error) {
  Error queryError("", 0);
  // Ids are stored unsigned: a negative id names the same account as its 32-bit unsigned form.
  const std::string id = std::to_string(static_cast<std::uint32_t>(uid));
  // For uid -2 the value searched for is "4294967294", while the messages below show the signed
  // form.
  const auto records =
      od::recordsMatching(od::kRecordTypeUsers, od::kAttributeUniqueID, id, &queryError);
  if (!records) {
    OVN_LOG(kTagError, "Error during quering Open Directory for user id " + std::to_string(uid) +
                           ". " + queryError.description());
    platform::foundation::setError(error, queryError);
    return std::nullopt;
  }
  if (records->empty()) {
    const std::string text = "Query for user id " + std::to_string(uid) + " returned no results.";
    OVN_LOG(kTagDebug, text);
    platform::foundation::setError(error,
                                   managerError(kOVNInstallerUserManagerNoRecordError, text));
    return std::nullopt;
  }
  if (records->size() > 1) {
    OVN_LOG(kTagWarning, "Query for user id " + std::to_string(uid) +
                             " returned unexpected number of results. Results: " +
                             std::to_string(records->size()));
  }
  return records->front();
}

// Fails with the error of whichever step failed: finding the record or reading its names. A
// returned list has at least one name.
std::optional<std::vector<std::string>> OVNInstallerUserManager::findUserNamesForUID(
    std::int32_t uid, Error* error) {
  const auto record = findODRecordForUserId(uid, error);
  if (!record) return std::nullopt;
  return stringValuesForAtributeType(od::kAttributeRecordName, *record, error);
}

std::optional<std::vector<std::string>> OVNInstallerUserManager::findHomeDirectoryForUID(
    std::int32_t uid, Error* error) {
  const auto record = findODRecordForUserId(uid, error);
  if (!record) return std::nullopt;
  return stringValuesForAtributeType(od::kAttributeHomeDirectory, *record, error);
}

// A returned list is never empty, because a missing attribute is reported as an error instead.
// ODAttribute relies on this when it takes the first value.
std::optional<std::vector<std::string>> OVNInstallerUserManager::stringValuesForAtributeType(
    const std::string& attribute, const od::Record& record, Error* error) {
  const auto& values = record.values(attribute);
  if (values.empty()) {
    const std::string text =
        "No " + attribute + " attribute in the ODRecord: " + describe(record) + ".";
    OVN_LOG(kTagWarning, text);
    platform::foundation::setError(
        error, managerError(kOVNInstallerUserManagerMissingAttributeError, text));
    return std::nullopt;
  }
  return values;
}

// Finds the record by name, then reads the attribute; the error tells which step failed. With
// several values the first is returned and a warning is logged.
std::optional<std::string> OVNInstallerUserManager::ODAttribute(const std::string& attribute,
                                                                const std::string& recordName,
                                                                const std::string& recordType,
                                                                Error* error) {
  const auto record = findStandardODRecordforRecordName(recordName, recordType, error);
  if (!record) return std::nullopt;
  const auto values = stringValuesForAtributeType(attribute, *record, error);
  if (!values) return std::nullopt;
  if (values->size() > 1) {
    OVN_LOG(kTagWarning, "Unexpected number of " + attribute + " attributes (" +
                             std::to_string(values->size()) +
                             ") in the ODRecord: " + describe(*record) + ".");
  }
  return values->front();
}

bool OVNInstallerUserManager::findUser(const std::string& name, std::uint32_t* foundUID) {
  return findId(name, od::kRecordTypeUsers, od::kAttributeUniqueID, "user", foundUID);
}

bool OVNInstallerUserManager::findGroup(const std::string& name, std::uint32_t* foundGID) {
  return findId(name, od::kRecordTypeGroups, od::kAttributePrimaryGroupID, "group", foundGID);
}

// The group id is written as given, without a check here that such a group exists; createGroup can
// supply it through createdGroup.
bool OVNInstallerUserManager::createUser(const std::string& name, std::uint32_t groupId,
                                         const std::string& /*groupName*/, bool* didFindUser,
                                         std::uint32_t* createdUserID, Error* error) {
  if (didFindUser) *didFindUser = false;
  // For an existing account findUser has already stored its present id in createdUserID. Its
  // shell, home folder and other attributes are not rewritten.
  if (findUser(name, createdUserID)) {
    if (didFindUser) *didFindUser = true;
    Error failure("", 0);
    // findUser answers only yes or no, so the record is looked up again with an error that can be
    // handed to the caller.
    if (!findStandardODRecordforRecordName(name, od::kRecordTypeUsers, &failure)) {
      OVN_LOG(kTagError, "Could not find user " + name + ". " + failure.description());
      platform::foundation::setError(error, failure);
      return false;
    }
    if (!od::setValues(od::kRecordTypeUsers, name, od::kAttributePrimaryGroupID,
                       {std::to_string(groupId)}, &failure)) {
      OVN_LOG(kTagError, "Could not set new primary group membership for user " + name + ". " +
                             failure.description());
      platform::foundation::setError(error, failure);
      return false;
    }
    return true;
  }
  // When no id can be chosen, nextId has already logged the reason and filled in the error, and no
  // record is written.
  const auto uid = getNextUserId(error);
  if (!uid) return false;
  // Set before the record is written, so the id stands for a real account only when the method
  // returns true.
  if (createdUserID) *createdUserID = static_cast<std::uint32_t>(*uid);
  Error failure("", 0);
  if (!od::createRecord(
          od::kRecordTypeUsers, name,
          {{od::kAttributeRealName, {kOVNHiddenAccountRealName}},
           {od::kAttributeUniqueID, {std::to_string(*uid)}},
           {od::kAttributePrimaryGroupID, {std::to_string(groupId)}},
           {od::kAttributeUserShell, {kOVNHiddenUserShell}},
           {od::kAttributeHomeDirectory, {kOVNHiddenUserHome}},
           {od::kAttributeAuthenticationAuthority, {kOVNHiddenUserAuthenticationAuthority}},
           {kOVNAttributeIsHidden, {"1"}}},
          &failure)) {
    OVN_LOG(kTagError, "Error during creating Open Directory record for user " + name + ". " +
                           failure.description());
    platform::foundation::setError(error, failure);
    return false;
  }
  return true;
}

// An existing group is left unchanged and counts as success, with its present id in createdGroup;
// didFindGroup tells the two successes apart.
bool OVNInstallerUserManager::createGroup(const std::string& name, bool* didFindGroup,
                                          std::uint32_t* createdGroup, Error* error) {
  if (didFindGroup) *didFindGroup = false;
  if (findGroup(name, createdGroup)) {
    if (didFindGroup) *didFindGroup = true;
    return true;
  }
  const auto gid = getNextGroupId(error);
  if (!gid) return false;
  // As in createUser, this id is meaningful only when the method returns true.
  if (createdGroup) *createdGroup = static_cast<std::uint32_t>(*gid);
  Error failure("", 0);
  if (!od::createRecord(od::kRecordTypeGroups, name,
                        {{od::kAttributePrimaryGroupID, {std::to_string(*gid)}},
                         {od::kAttributeRealName, {kOVNHiddenAccountRealName}},
                         {kOVNAttributeIsHidden, {"1"}}},
                        &failure)) {
    OVN_LOG(kTagError, "Error during creating Open Directory record for group " + name + ". " +
                           failure.description());
    platform::foundation::setError(error, failure);
    return false;
  }
  return true;
}

namespace {

// Finds the record, then makes the change; the error of the failed step.
template <class Change>
bool changeRecord(const std::string& name, const char* recordType, Error* error, Change change) {
  // A missing record ends the operation with the "no record" error before the change is tried. The
  // lookup writes straight to the caller's error, so nothing has to be copied here.
  if (!OVNInstallerUserManager::findStandardODRecordforRecordName(name, recordType, error)) {
    return false;
  }
  Error failure("", 0);
  // The change gets a local error, so its description can be logged even when the caller passed
  // null. It runs before this function returns, which is why the lambdas below may capture their
  // arguments by reference.
  if (!change(&failure)) {
    OVN_LOG(kTagError, "Could not change the record " + name + ". " + failure.description());
    platform::foundation::setError(error, failure);
    return false;
  }
  return true;
}

}  // namespace

// The log text for a failure is put together from the user name and the directory's error
// description; the password is handed only to the directory call.
bool OVNInstallerUserManager::setPassword(const std::string& password, const std::string& user,
                                          Error* error) {
  return changeRecord(user, od::kRecordTypeUsers, error,
                      [&](Error* failure) { return od::setPassword(user, password, failure); });
}

bool OVNInstallerUserManager::addValue(const std::string& value, const std::string& attribute,
                                       const std::string& user, Error* error) {
  return changeRecord(user, od::kRecordTypeUsers, error, [&](Error* failure) {
    return od::addValue(od::kRecordTypeUsers, user, attribute, value, failure);
  });
}

// Deleting a user that does not exist returns false with kOVNInstallerUserManagerNoRecordError, so
// a caller that is content with "already gone" has to check for that code. A user map read earlier
// still lists the name afterwards.
bool OVNInstallerUserManager::deleteUser(const std::string& name, Error* error) {
  return changeRecord(name, od::kRecordTypeUsers, error, [&](Error* failure) {
    return od::deleteRecord(od::kRecordTypeUsers, name, failure);
  });
}

// Reports a missing group in the same way as deleteUser reports a missing user.
bool OVNInstallerUserManager::deleteGroup(const std::string& name, Error* error) {
  return changeRecord(name, od::kRecordTypeGroups, error, [&](Error* failure) {
    return od::deleteRecord(od::kRecordTypeGroups, name, failure);
  });
}
