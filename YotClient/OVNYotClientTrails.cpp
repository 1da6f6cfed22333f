// The facade's switch for message trails and the purge of old trails.

#include "YotClient/OVNYotClient.h"

#include <filesystem>
#include <system_error>

#include "YotClient/OVNYotMessageTrails.h"
#include "foundation/OrvaneDiagnostics.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/FileDates.h"

namespace fs = std::filesystem;
using platform::foundation::Date;
using platform::foundation::Value;

namespace {

constexpr const char* kTrailsTag = "trails";

}  // namespace

// Message trails

void OVNYotClient::enableMessageTrails(bool enabled, bool showCerts, double maxAge,
                                       double purgeInterval) {
  // Stored first, because the purge started further down reads it in deleteTrailAt.
  msgTrailsMaxAge_ = maxAge;
  registrationHandler_->enableMessageTrails(enabled);
  eventHandler_->enableMessageTrails(enabled);
  pushCommandHandler_->enableMessageTrails(enabled);
  tokenHandler_->enableMessageTrails(enabled);
  commandResponseHandler_->enableMessageTrails(enabled);
  commandHandler_->enableMessageTrails(enabled, showCerts);
  statusHandler_->enableMessageTrails(enabled, showCerts);
  std::shared_ptr<OVNYotTimer> old;
  {
    std::lock_guard lock(mutex_);
    // Every call takes the old timer out, so a call with another interval replaces the timer and
    // does not add a second one. It is invalidated after the lock is released.
    old = std::move(purgeMessageTrailsTimer_);
  }
  if (old) old->invalidate();
  // Switching trails off also ends the purging; trails already on disk stay there.
  if (!enabled) return;
  startCheckMsgTrailsAge();
  // A purge interval that is not above zero purges once: a repeating timer of no period would
  // never pause.
  if (!(purgeInterval > 0)) return;
  // The test above also stops a NaN interval. The timer belongs to the client, so its block holds
  // the client weakly; a strong pointer would make the two keep each other alive.
  auto timer = clock_->scheduleTimer(purgeInterval, true, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startCheckMsgTrailsAge();
  });
  std::lock_guard lock(mutex_);
  purgeMessageTrailsTimer_ = std::move(timer);
}

void OVNYotClient::startCheckMsgTrailsAge() {
  if (checkMessageTrailsAge()) {
    OrvaneDiagnostics(kTrailsTag, "Successfully purged old message trails.");
  }
}

// True only if at least one trail was deleted. A failed listing, an empty folder and trails that
// are all too young give false.
bool OVNYotClient::checkMessageTrailsAge() {
  const std::string root = OVNYotMessageTrails::trailsFolder();
  std::error_code ec;
  std::vector<fs::path> entries;
  // The entries are collected first because the purge removes folders from the very directory
  // being listed. The loop ends at the first error and leaves it in ec for the test below.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // A missing trails folder is no error: it has no entries and is reported as nothing to purge.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    OrvaneDiagnostics(kTrailsTag, "Error retrieving message trails directory folders:\n %@",
                      ec.message());
    return false;
  }
  if (entries.empty()) {
    OrvaneDiagnostics(kTrailsTag, "There are no message trails directories to be purged.");
    return false;
  }
  bool purged = false;
  for (const auto& entry : entries) {
    // Each entry has its own error code, so one that cannot be read is skipped and the others are
    // still purged.
    std::error_code sec;
    // The entry itself: a link is never followed into another folder.
    const auto status = fs::symlink_status(entry, sec);
    if (sec) {
      OrvaneDiagnostics(kTrailsTag, "Error retrieving attributes for item:\n %@", sec.message());
      continue;
    }
    // Only folders are purged; plain files and links directly under the root are left alone.
    if (fs::is_directory(status) && purgeTrailsFolder(entry.string())) purged = true;
  }
  if (!purged) OrvaneDiagnostics(kTrailsTag, "There are no trails to be purged.");
  return purged;
}

bool OVNYotClient::purgeTrailsFolder(const std::string& path) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // An error while listing gives up the folder before anything in it is deleted.
  if (ec) {
    OrvaneDiagnostics(kTrailsTag, "No trails deleted at directory: %@\n%@", path, ec.message());
    return false;
  }
  std::size_t deleted = 0;
  for (const auto& entry : entries) {
    if (deleteTrailAt(entry.string())) ++deleted;
  }
  // With three trails of which two are deleted, the folder stays and the result is true. An empty
  // folder passes as 0 of 0 and is removed, yet the result is false because no trail was deleted.
  if (deleted == entries.size()) {
    // Not recursive: a trail written meanwhile keeps its folder.
    std::error_code rec;
    fs::remove(path, rec);
    if (rec) {
      OrvaneDiagnostics(kTrailsTag, "Error deleting trail directory: %@\nError: %@", path,
                        rec.message());
    }
  }
  return deleted > 0;
}

bool OVNYotClient::deleteTrailAt(const std::string& path) {
  std::error_code ec;
  if (const auto status = fs::symlink_status(path, ec); ec || !fs::exists(status)) {
    // A path that is gone may come without an error code; one is filled in so that the log has a
    // reason to show.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    OrvaneDiagnostics(kTrailsTag,
                      "Error retrieving file attributes of message trail at path: %@\nError: %@",
                      path, ec.message());
    return false;
  }
  const auto created = platform::foundation::fileCreationDate(path);
  if (!created) {
    OrvaneDiagnostics(kTrailsTag, "Creation date of message trail at path: %@ is nil.", path);
    return false;
  }
  // Age counts from the creation date, not the last change. With a limit of 86400 seconds a trail
  // of 90000 goes, and one of exactly 86400 stays.
  if (!(*created < clock_->now() - msgTrailsMaxAge_.load())) return false;
  // A trail may be a file or a folder with contents. For a link, only the link itself is removed.
  fs::remove_all(path, ec);
  // A trail removed only in part counts as not deleted, which keeps its parent folder for a later
  // purge.
  if (ec) {
    OrvaneDiagnostics(kTrailsTag, "Error removing message trail at path: %@\nError: %@", path,
                      ec.message());
    return false;
  }
  return true;
}
