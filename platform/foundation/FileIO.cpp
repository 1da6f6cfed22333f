#include "platform/foundation/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/FileDescriptor.h"

namespace platform::foundation {

namespace {

Error fileError(std::int64_t code, const std::string& path, int errnum) {
  return Error(NSCocoaErrorDomain, code, {{NSFilePathErrorKey, path}})
      .withUnderlyingError(Error::posix(errnum));
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The process's umask, read without changing it (setting and restoring it would race with
// other threads creating files).
mode_t currentUmask() {
  std::optional<Data> status = readDataFromFile("/proc/self/status");
  if (status) {
    std::string_view text(reinterpret_cast<const char*>(status->data()), status->size());
    auto pos = text.find("\nUmask:");
    if (pos != std::string_view::npos) {
      return static_cast<mode_t>(
          std::strtoul(std::string(text.substr(pos + 7, 12)).c_str(), nullptr, 8));
    }
  }
  return 022;
}

}  // namespace

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Data> readDataFromFile(const std::string& path, Error* error) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    setError(error,
             fileError(e == ENOENT ? NSFileReadNoSuchFileError : NSFileReadUnknownError, path, e));
    return std::nullopt;
  }
  Data out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, fileError(NSFileReadUnknownError, path, errno));
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

bool writeDataAtomically(const Data& data, const std::string& path, Error* error,
                         std::optional<mode_t> mode) {
  std::string temp = path + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    setError(error, fileError(NSFileWriteUnknownError, path, errno));
    return false;
  }
  auto fail = [&](int e) {
    ::unlink(temp.c_str());
    setError(error, fileError(NSFileWriteUnknownError, path, e));
    return false;
  };
  if (!mode) {
    struct stat existing {};
    mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                : (0666 & ~currentUmask());
  }
  if (::fchmod(fd.get(), *mode) != 0) return fail(errno);
  if (!writeAll(fd.get(), data)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  FileDescriptor dir(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

}  // namespace platform::foundation
