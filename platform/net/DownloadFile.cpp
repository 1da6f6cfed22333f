#include "platform/net/DownloadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

namespace platform::net {
namespace {

constexpr const char* kPrefix = "/URLDownload_";
constexpr const char* kSuffix = ".tmp";

// A name of the mkstemps pattern "URLDownload_XXXXXX.tmp" that is not taken yet.
std::string candidateName(const std::string& directory) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string name = directory + kPrefix;
  for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
  return name + kSuffix;
}

// Copies the whole file of `from` into `to` from the start (pread: the stream's offset stays).
bool copyContents(int from, int to) {
  std::vector<char> buffer(64 * 1024);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
    offset += n;
  }
}

}  // namespace

std::string DownloadFile::temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::unique_ptr<DownloadFile> DownloadFile::create(const std::string& directory) {
  bool anonymous = true;
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files on this file system: a named one whose name goes at once.
    anonymous = false;
    std::string pattern = directory + kPrefix + "XXXXXX" + kSuffix;
    fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "w+b");
  if (!stream) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  return std::unique_ptr<DownloadFile>(new DownloadFile(stream, directory, anonymous));
}

DownloadFile::~DownloadFile() {
  removeName();
  std::fclose(stream_);
}

void DownloadFile::truncate() {
  std::fflush(stream_);
  [[maybe_unused]] int r = ::ftruncate(::fileno(stream_), 0);
  std::rewind(stream_);
}

void DownloadFile::finishWriting() { std::fflush(stream_); }

std::optional<std::string> DownloadFile::name() {
  if (name_) return name_;
  std::fflush(stream_);
  const int fd = ::fileno(stream_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = candidateName(directory_);
    if (anonymous_) {
      // An O_TMPFILE file (opened without O_EXCL) may be linked into a folder once.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = std::move(candidate);
        return name_;
      }
      if (errno == EEXIST) continue;
      // No /proc, or a file system that refuses: a copy under a name of its own from now on.
      anonymous_ = false;
    }
    const int to = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    const bool copied = copyContents(fd, to) && ::fsync(to) == 0;
    if (::close(to) != 0 || !copied) {
      const int saved = errno;
      ::unlink(candidate.c_str());
      errno = saved;
      return std::nullopt;
    }
    name_ = std::move(candidate);
    return name_;
  }
  errno = EEXIST;
  return std::nullopt;
}

void DownloadFile::removeName() {
  if (name_) {
    ::unlink(name_->c_str());
    name_.reset();
  }
}

}  // namespace platform::net
