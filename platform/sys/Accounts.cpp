/*
 * Looks up users and groups through the reentrant libc calls and copies each result into a struct
 * that owns its strings. Each public look-up wraps its libc call in a lambda, which user or
 * groupOf hands to lookUp with the matching size hint and converter. No buffer outlives a call and
 * nothing is cached.
 */
#include "platform/sys/Accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace platform::sys {
namespace {

constexpr std::size_t kLargestBuffer = 1u << 20;

// A null field becomes an empty string, because building a std::string from a null pointer is
// undefined.
UserAccount userFrom(const passwd& entry) {
  return UserAccount{entry.pw_uid, entry.pw_gid, entry.pw_name ? entry.pw_name : "",
                     entry.pw_gecos ? entry.pw_gecos : "", entry.pw_dir ? entry.pw_dir : ""};
}

GroupAccount groupFrom(const group& entry) {
  GroupAccount account{entry.gr_gid, entry.gr_name ? entry.gr_name : "", {}};
  for (char** member = entry.gr_mem; member && *member; ++member)
    account.members.emplace_back(*member);
  return account;
}

// Runs a reentrant look-up (getpwuid_r and kin), growing its buffer while the entry does not
// fit, and converts the entry before the buffer goes.
template <typename Entry, typename Lookup, typename Convert>
auto lookUp(int sizeHint, Lookup lookup, Convert convert)
    -> std::optional<decltype(convert(std::declval<const Entry&>()))> {
  const long size = ::sysconf(sizeHint);
  // sysconf answers -1 when it has no figure, and the buffer then starts at 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // From 16384 bytes, six doublings reach the limit of 1048576; an ERANGE at that size ends as
    // nullopt.
    if (rc == ERANGE && buffer.size() < kLargestBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown name gives rc 0 with found null, so callers cannot tell it from a failed look-up.
    if (rc != 0 || !found) return std::nullopt;
    // The strings of the entry point into buffer, so the converter must copy them before this
    // returns.
    return convert(*found);
  }
}

template <typename Lookup>
std::optional<UserAccount> user(Lookup lookup) {
  return lookUp<passwd>(_SC_GETPW_R_SIZE_MAX, lookup, userFrom);
}

template <typename Lookup>
std::optional<GroupAccount> groupOf(Lookup lookup) {
  return lookUp<group>(_SC_GETGR_R_SIZE_MAX, lookup, groupFrom);
}

}  // namespace

std::optional<UserAccount> userForUid(uid_t uid) {
  if (uid == static_cast<uid_t>(-1)) return std::nullopt;
  return user([uid](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwuid_r(uid, e, b, n, f);
  });
}

std::optional<UserAccount> userForName(const std::string& name) {
  return user([&name](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwnam_r(name.c_str(), e, b, n, f);
  });
}

std::optional<GroupAccount> groupForGid(gid_t gid) {
  if (gid == static_cast<gid_t>(-1)) return std::nullopt;
  return groupOf(
      [gid](group* e, char* b, std::size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); });
}

std::optional<GroupAccount> groupForName(const std::string& name) {
  return groupOf([&name](group* e, char* b, std::size_t n, group** f) {
    return ::getgrnam_r(name.c_str(), e, b, n, f);
  });
}

bool isMemberOfGroup(const UserAccount& user, const GroupAccount& group) {
  if (user.gid == group.gid) return true;
  // Listed members are matched by name, since the group entry holds no uids.
  return std::find(group.members.begin(), group.members.end(), user.name) != group.members.end();
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (auto account = userForUid(::geteuid()); account && !account->home.empty())
    return account->home;
  return "/";
}

}  // namespace platform::sys
