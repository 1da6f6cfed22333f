#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"

namespace platform::foundation {

// The whole file; NSCocoaErrorDomain NSFileReadNoSuchFileError (260) when it does not exist,
// NSFileReadUnknownError (256) otherwise, with NSFilePathErrorKey and the POSIX error underneath.
std::optional<Data> readDataFromFile(const std::string& path, Error* error = nullptr);

// Writes every byte to a descriptor, going on after short writes and interruptions; false with
// errno set when a write fails.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size);
inline bool writeAll(int fd, const Data& data) { return writeAll(fd, data.data(), data.size()); }

// Writes data to a temporary file in the same folder, flushes it to disk and renames it over
// path, so readers see the old or the new contents, never a part. The file gets mode when given
// (set before any byte is written, so a private file is never readable by others), else an
// existing file's permission bits, else 0666 less the umask. NSFileWriteUnknownError (512) on
// failure.
bool writeDataAtomically(const Data& data, const std::string& path, Error* error = nullptr,
                         std::optional<mode_t> mode = std::nullopt);

}  // namespace platform::foundation
