#pragma once

// Users, groups and home folders from the account databases (getpwuid_r and kin). The one place
// that reads them; every other layer asks here.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::sys {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;  // the primary group
  std::string name;
  std::string gecos;  // the comment field, whole
  std::string home;
};

struct GroupAccount {
  gid_t gid = 0;
  std::string name;
  std::vector<std::string> members;  // listed members (not those whose primary group it is)
};

// Nothing for an unknown id or name (and for uid -1, which names no user).
std::optional<UserAccount> userForUid(uid_t uid);
std::optional<UserAccount> userForName(const std::string& name);
std::optional<GroupAccount> groupForGid(gid_t gid);
std::optional<GroupAccount> groupForName(const std::string& name);

// Whether the user is in the group: as its primary group or as a listed member.
bool isMemberOfGroup(const UserAccount& user, const GroupAccount& group);

// The home folder of this process's user: $HOME when set and not empty, else the account's home
// folder of the effective uid, else "/". A host path (no root prefix).
std::string homeDirectory();

}  // namespace platform::sys
