/*
 * Reads a file's creation and modification dates through statx, giving nullopt when the call
 * fails.
 */
#include "platform/foundation/FileDates.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform::foundation {

namespace {

Date fromTimestamp(const struct statx_timestamp& t) {
  return Date::dateWithTimeIntervalSince1970(static_cast<double>(t.tv_sec) +
                                             static_cast<double>(t.tv_nsec) / 1e9);
}

std::optional<struct statx> statOf(const std::string& path, unsigned mask) {
  struct statx st {};
  // A symbolic link is not followed, so the dates are those of the link itself.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

std::optional<Date> fileCreationDate(const std::string& path) {
  auto st = statOf(path, STATX_BTIME | STATX_MTIME);
  if (!st) return std::nullopt;
  // The kernel marks in stx_mask the fields it filled in; where no birth time is available the bit
  // is clear, and the modification date stands in.
  if (st->stx_mask & STATX_BTIME) return fromTimestamp(st->stx_btime);
  return fromTimestamp(st->stx_mtime);
}

std::optional<Date> fileModificationDate(const std::string& path) {
  auto st = statOf(path, STATX_MTIME);
  if (!st) return std::nullopt;
  return fromTimestamp(st->stx_mtime);
}

}  // namespace platform::foundation
