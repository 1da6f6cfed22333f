#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"

namespace platform::foundation {

// The whole file; NSCocoaErrorDomain NSFileReadNoSuchFileError (260) when it does not exist,
// NSFileReadUnknownError (256) otherwise, with NSFilePathErrorKey and the POSIX error underneath.
std::optional<Data> readDataFromFile(const std::string& path, Error* error = nullptr);

// Writes data to a temporary file in the same folder, flushes it to disk and renames it over
// path, so readers see the old or the new contents, never a part. An existing file's permission
// bits are kept; a new file gets 0666 less the umask. NSFileWriteUnknownError (512) on failure.
bool writeDataAtomically(const Data& data, const std::string& path, Error* error = nullptr);

}  // namespace platform::foundation
