/*
 * Writes new content under a temporary name and renames it over the target. The writer owns the
 * open descriptor and a committer; the committer owns both paths and the flag that says whether
 * the temporary file still needs care. The writer commits in the order flush, close, rename, so
 * fsync() has succeeded before the content appears under the target's name. Both destructors go
 * through Abort(), which removes what was not committed.
 */
#include "foundation/orvlib/SafeFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/orvlib/StringUtils.h"
#include "foundation/orvlib/TimeConvert.h"

namespace orvlib::file {
namespace {

std::atomic<std::uint64_t> tempCounter{0};

constexpr int kCommitTries = 5;
constexpr std::chrono::milliseconds kCommitPause{100};

// The process-wide counter keeps names apart even when one thread writes the same target twice:
// the second name made by the process, for "a.txt", is "~a.txt~<thread id>~2.tmp".
std::filesystem::path TempNameFor(const std::filesystem::path& target) {
  std::string name = "~";
  name += target.filename().native();
  name += '~';
  name += std::to_string(static_cast<std::uint64_t>(::pthread_self()));
  name += '~';
  name += std::to_string(tempCounter.fetch_add(1) + 1);
  name += ".tmp";
  return target.parent_path() / name;
}

std::string ErrorNumberText(int error) { return std::to_string(error); }

}  // namespace

SafeFileCommitter::SafeFileCommitter(const std::filesystem::path& target)
    : target_(target), temp_(TempNameFor(target)) {}

// The source counts as committed from here on, so its destructor does not unlink the file that now
// belongs to this object.
SafeFileCommitter::SafeFileCommitter(SafeFileCommitter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      committed_(std::exchange(other.committed_, true)) {}

SafeFileCommitter& SafeFileCommitter::operator=(SafeFileCommitter&& other) noexcept {
  if (this != &other) {
    // The file held so far must go first, because its path is lost with the assignments below.
    Abort();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    committed_ = std::exchange(other.committed_, true);
  }
  return *this;
}

SafeFileCommitter::~SafeFileCommitter() { Abort(); }

void SafeFileCommitter::Commit() {
  if (committed_) {
    return;
  }
  int error = 0;
  for (int attempt = 1; attempt <= kCommitTries; ++attempt) {
    if (::rename(temp_.c_str(), target_.c_str()) == 0) {
      committed_ = true;
      // A rename onto a hard link of the same file does nothing and keeps both names (POSIX):
      // the temporary name is removed here, the target keeps the content.
      struct stat tempStatus {};
      struct stat targetStatus {};
      if (::lstat(temp_.c_str(), &tempStatus) == 0 &&
          ::lstat(target_.c_str(), &targetStatus) == 0 &&
          tempStatus.st_dev == targetStatus.st_dev && tempStatus.st_ino == targetStatus.st_ino) {
        ::unlink(temp_.c_str());
      }
      return;
    }
    // Kept before the sleep, which may change errno.
    error = errno;
    // No pause follows the last try, so five tries wait 4 x 100 ms in all.
    if (attempt < kCommitTries) {
      orvlib::time::SleepFor(kCommitPause);
    }
  }
  orvlib::string::ThrowSystemError(error, "Failed to commit " + orvlib::string::PathToUtf8(temp_) +
                                              " to " + orvlib::string::PathToUtf8(target_));
}

// The result of unlink() is ignored because the file may not exist, as when the writer's open()
// failed.
void SafeFileCommitter::Abort() noexcept {
  if (committed_) {
    return;
  }
  ::unlink(temp_.c_str());
}

SafeFileWriter::SafeFileWriter(const std::filesystem::path& target) : committer_(target) {
  int fd = ::open(committer_.GetTempFile().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Building the message allocates and may change errno, so the number is kept first.
    int error = errno;
    throw std::runtime_error("Cannot create temp file " +
                             orvlib::string::PathToUtf8(committer_.GetTempFile()) + ": " +
                             ErrorNumberText(error));
  }
  file_.Reset(fd);
}

// For a moved-from writer both steps of Abort() find nothing to do: the handle is empty and the
// committer counts as committed.
SafeFileWriter::~SafeFileWriter() { Abort(); }

std::size_t SafeFileWriter::Write(const void* data, std::size_t length) {
  ssize_t written;
  // A signal can interrupt write() before it transfers a byte; the call is then made again with
  // the same arguments.
  do {
    written = ::write(file_.Get(), data, length);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    int error = errno;
    throw std::runtime_error("Failure writing to temp file " +
                             orvlib::string::PathToUtf8(committer_.GetTempFile()) + ": " +
                             ErrorNumberText(error));
  }
  return static_cast<std::size_t>(written);
}

void SafeFileWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // With 10 bytes left and a write of 4, the view drops 4 and the loop goes on with 6.
    bytes.remove_prefix(Write(bytes.data(), bytes.size()));
  }
}

void SafeFileWriter::Write(const std::vector<std::uint8_t>& bytes) {
  Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SafeFileWriter::Flush() {
  if (::fsync(file_.Get()) != 0) {
    int error = errno;
    throw std::runtime_error("Error flushing temp file " +
                             orvlib::string::PathToUtf8(committer_.GetTempFile()) + ": " +
                             ErrorNumberText(error));
  }
}

void SafeFileWriter::Commit() {
  if (committer_.IsCommitted()) {
    return;
  }
  // The handle is empty when an earlier call closed the file and only the rename failed; this call
  // then tries the rename alone.
  if (file_.IsValid()) {
    Flush();
    raii::Close(file_);
  }
  committer_.Commit();
}

void SafeFileWriter::Abort() noexcept {
  // Closed before the name is removed. After a commit the handle is already empty and the
  // committer returns at once.
  file_.Reset();
  committer_.Abort();
}

}  // namespace orvlib::file
