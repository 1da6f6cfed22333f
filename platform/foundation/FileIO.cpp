/*
 * Reads whole files into memory under limits, and replaces files by filling a temporary sibling
 * that is then renamed or linked into place. Reading tests type and size on the open descriptor,
 * not on the path, so the tests apply to the very file whose bytes follow. Writing depends on its
 * order: create, fill, flush, set the mode, close, publish, flush the folder. Errors carry a Cocoa
 * code outside and the errno inside, which posixErrorNumber takes out again.
 */
#include "platform/foundation/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/foundation/FileDescriptor.h"

namespace platform::foundation {

namespace {

// The writer and removeStaleTemporaryFiles both build names from this; leftovers made with another
// infix would not be found.
constexpr const char* kTemporaryInfix = ".tmp.";

Error fileError(std::int64_t code, const std::string& path, int errnum) {
  return Error(NSCocoaErrorDomain, code, {{NSFilePathErrorKey, path}})
      .withUnderlyingError(Error::posix(errnum));
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The process's umask, read without changing it (setting and restoring it would race with
// other threads creating files).
mode_t currentUmask() {
  // Files in /proc report a size of 0; the read still works because readDataFromFile goes on to
  // end of file and takes the size only as a hint and an early check.
  std::optional<Data> status = readDataFromFile("/proc/self/status");
  if (status) {
    std::string_view text(reinterpret_cast<const char*>(status->data()), status->size());
    auto pos = text.find("\nUmask:");
    if (pos != std::string_view::npos) {
      // The 7 skips "\nUmask:" itself; strtoul passes over the blank that follows and reads octal,
      // so "0022" becomes 022.
      return static_cast<mode_t>(
          std::strtoul(std::string(text.substr(pos + 7, 12)).c_str(), nullptr, 8));
    }
  }
  // Used when the status file or its Umask line is not there; it turns 0666 into 0644.
  return 022;
}

}  // namespace

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      // An interrupted write has written nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Data> readDataFromFile(const std::string& path, Error* error) {
  return readDataFromFile(path, ReadLimits{}, error);
}

std::optional<Data> readDataFromFile(const std::string& path, const ReadLimits& limits,
                                     Error* error) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the reader in open().
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (limits.followLinks ? 0 : O_NOFOLLOW);
  FileDescriptor fd(::open(path.c_str(), flags));
  if (!fd) {
    int e = errno;
    setError(error,
             fileError(e == ENOENT ? NSFileReadNoSuchFileError : NSFileReadUnknownError, path, e));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    setError(error, fileError(NSFileReadUnknownError, path, errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    setError(error, fileError(NSFileReadUnknownError, path, EINVAL));
    return std::nullopt;
  }
  // Refuses a large file before any memory is reserved for it; the loop below checks again, since
  // the size can change after this.
  if (static_cast<std::uint64_t>(st.st_size) > limits.maxSize) {
    setError(error, fileError(NSFileReadTooLargeError, path, EFBIG));
    return std::nullopt;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  Data out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, fileError(NSFileReadUnknownError, path, errno));
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested before the bytes are added, so out never exceeds the limit: with maxSize 10 and 8
    // bytes held, a read of 3 is refused.
    if (out.size() + static_cast<std::size_t>(n) > limits.maxSize) {  // grew while read
      setError(error, fileError(NSFileReadTooLargeError, path, EFBIG));
      return std::nullopt;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Looks at the error itself and then one level down, no deeper.
int posixErrorNumber(const Error& error) {
  if (error.domain() == NSPOSIXErrorDomain) return static_cast<int>(error.code());
  const auto underlying = error.underlyingError();
  return underlying && underlying->domain() == NSPOSIXErrorDomain
             ? static_cast<int>(underlying->code())
             : 0;
}

bool syncFolder(const std::string& folder) {
  FileDescriptor dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fsync(dir.get()) == 0;
}

bool writeFileAtomically(const std::string& path, const std::function<bool(int fd)>& fill,
                         const AtomicWriteOptions& options, Error* error) {
  // mkostemp overwrites the six X in place, so temp holds the real name from then on. Being in the
  // same folder keeps the later rename or link within one file system.
  std::string temp = path + kTemporaryInfix + "XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) {
    setError(error, fileError(NSFileWriteUnknownError, path, errno));
    return false;
  }
  // The errno comes in as an argument because the unlink here may change it. The descriptor, if
  // still held, is closed by its owner on return.
  auto fail = [&](int e, std::int64_t code = NSFileWriteUnknownError) {
    ::unlink(temp.c_str());
    setError(error, fileError(code, path, e));
    return false;
  };
  std::optional<mode_t> mode = options.mode;
  if (!mode) {
    struct stat existing {};
    // The 07777 mask keeps the set-id and sticky bits along with the permissions.
    mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                : (0666 & ~currentUmask());
  }
  // A fill that returns false without setting errno is thus reported as EIO, not as some earlier
  // call's error.
  errno = EIO;
  if (!fill(fd.get())) return fail(errno ? errno : EIO);
  // The contents must reach the disk before the name does, or a crash could leave path naming an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // fchmod is not subject to the umask, so the mode is set exactly; until here the file stays at
  // 0600.
  if (::fchmod(fd.get(), *mode) != 0) return fail(errno);
  // release() comes first so that the destructor cannot close the same number again, even when
  // this close fails.
  if (::close(fd.release()) != 0) return fail(errno);
  // A successful link leaves the file with two names, so the temporary one is dropped afterwards;
  // rename moves the single name and needs no such step.
  if (options.refuseExisting) {
    // link() refuses an existing name.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      const int e = errno;
      return fail(e, e == EEXIST ? NSFileWriteFileExistsError : NSFileWriteUnknownError);
    }
    ::unlink(temp.c_str());
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(errno);
  }
  // Make the rename itself durable.
  syncFolder(folderOf(path));
  // The folder flush does not affect the answer: the new contents are already in place under path.
  return true;
}

bool writeDataAtomically(const Data& data, const std::string& path, Error* error,
                         std::optional<mode_t> mode) {
  return writeFileAtomically(
      path, [&data](int fd) { return writeAll(fd, data); }, AtomicWriteOptions{mode, false}, error);
}

std::size_t removeStaleTemporaryFiles(const std::string& path) {
  const std::string folder = folderOf(path);
  const auto slash = path.find_last_of('/');
  // For "/etc/app.conf" the prefix is "app.conf.tmp.".
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + kTemporaryInfix;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  // Names are gathered first and removed after closedir, so the folder does not change while it is
  // being read.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The length must match exactly: "app.conf.tmp.bak" has three characters after the prefix, not
    // six, and is kept.
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    // mkostemp's six characters: letters and digits.
    const auto suffix = name.substr(prefix.size());
    if (std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(c) != 0; }))
      stale.emplace_back(name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : stale) {
    const std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    struct stat st {};
    // Only regular files: nothing else is ours.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace platform::foundation
