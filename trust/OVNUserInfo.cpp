#include "trust/OVNUserInfo.h"

#include "platform/sys/SystemInfo.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

bool OVNUserInfo::isMemberOfAdmin() { return isMemberOfAdminForUid(::getuid()); }

bool OVNUserInfo::isMemberOfAdminForUid(std::uint32_t uid) {
  // The administrators' group as the platform layer names it; a system without it has no admins.
  struct group groupEntry {};
  struct group* group = nullptr;
  std::vector<char> groupBuffer(16384);
  if (::getgrgid_r(platform::sys::adminGroupID(), &groupEntry, groupBuffer.data(),
                   groupBuffer.size(), &group) != 0 ||
      !group) {
    return false;
  }
  // A uid without an account has no identity to be a member with.
  struct passwd userEntry {};
  struct passwd* user = nullptr;
  std::vector<char> userBuffer(16384);
  if (::getpwuid_r(uid, &userEntry, userBuffer.data(), userBuffer.size(), &user) != 0 || !user) {
    return false;
  }
  if (user->pw_gid == group->gr_gid) {
    return true;
  }
  for (char** member = group->gr_mem; member && *member; ++member) {
    if (std::strcmp(*member, user->pw_name) == 0) {
      return true;
    }
  }
  return false;
}
