#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"

namespace platform::foundation {

// The whole file; NSCocoaErrorDomain NSFileReadNoSuchFileError (260) when it does not exist,
// NSFileReadUnknownError (256) otherwise, with NSFilePathErrorKey and the POSIX error underneath.
std::optional<Data> readDataFromFile(const std::string& path, Error* error = nullptr);

// What a careful reader accepts. A file that is not a regular file (a FIFO, a device, a folder)
// is refused without blocking on it: NSFileReadUnknownError over EINVAL. A larger file:
// NSFileReadTooLargeError (263) over EFBIG. With `followLinks` off a symbolic link is refused
// (ELOOP underneath).
struct ReadLimits {
  std::size_t maxSize = SIZE_MAX;
  bool followLinks = true;
};
std::optional<Data> readDataFromFile(const std::string& path, const ReadLimits& limits,
                                     Error* error = nullptr);

// The POSIX error number beneath an error of the functions here (0 when there is none).
int posixErrorNumber(const Error& error);

// Writes every byte to a descriptor, going on after short writes and interruptions; false with
// errno set when a write fails.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size);
inline bool writeAll(int fd, const Data& data) { return writeAll(fd, data.data(), data.size()); }

// The one atomic write of the system. The contents go to a temporary file "<path>.tmp.XXXXXX"
// in the same folder, created with mode 0600 (so a write cut short never leaves a readable
// file), flushed to disk, given its final mode and then renamed over path, so readers see the
// old or the new contents, never a part; the folder is flushed too. The final mode is `mode`
// when given, else an existing file's permission bits, else 0666 less the umask. With
// `refuseExisting` the file is linked into place instead, which fails with
// NSFileWriteFileExistsError (516) when the name exists (two creators cannot both win).
// NSFileWriteUnknownError (512) on other failures, with the POSIX error underneath; the
// temporary file is removed on every failure.
struct AtomicWriteOptions {
  std::optional<mode_t> mode;
  bool refuseExisting = false;
};
// `fill` writes the contents to the descriptor; false (errno set) abandons the write.
bool writeFileAtomically(const std::string& path, const std::function<bool(int fd)>& fill,
                         const AtomicWriteOptions& options = {}, Error* error = nullptr);
bool writeDataAtomically(const Data& data, const std::string& path, Error* error = nullptr,
                         std::optional<mode_t> mode = std::nullopt);

// Removes the temporary files of writeFileAtomically for `path` ("<path>.tmp." and six
// characters) that a writer killed midway left behind; answers how many. Call it where no other
// writer of that path can be at work (under the path's lock, or at the start of its only writer).
std::size_t removeStaleTemporaryFiles(const std::string& path);

// Flushes a folder's entries (a rename or link in it) to disk; false when it cannot.
bool syncFolder(const std::string& folder);

}  // namespace platform::foundation
