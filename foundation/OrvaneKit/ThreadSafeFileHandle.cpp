/*
 * Reads byte ranges with pread and reports failures as Errno exceptions that carry the number and
 * a readable text.
 */
#include "foundation/OrvaneKit/ThreadSafeFileHandle.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace OrvaneKit {

namespace {

std::string describeErrno(std::int32_t number) {
  const char* text = strerrordesc_np(number);
  if (text == nullptr) return "Errno: " + std::to_string(number);
  return std::string(text) + ". Errno: " + std::to_string(number);
}

}  // namespace

ThreadSafeFileHandle::Errno::Errno(std::int32_t errorNumber)
    : errorNumber_(errorNumber), description_(describeErrno(errorNumber)) {}

std::vector<std::uint8_t> ThreadSafeFileHandle::read(std::int64_t upToCount,
                                                     std::int64_t fromOffset) const {
  // Checked before the cast, which would turn a negative count into a huge unsigned size.
  if (upToCount < 0) throw Errno(EINVAL);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(upToCount));
  ssize_t n = ::pread(fileDescriptor_, buffer.data(), buffer.size(), fromOffset);
  if (n < 0) throw Errno(errno);
  // Drops the unused tail after a short read: asking for 100 bytes at offset 950 of a 1000-byte
  // file leaves 50.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

namespace NSFileHandle {

ThreadSafeFileHandle asThreadSafe(std::FILE* fileHandle) {
  return ThreadSafeFileHandle(fileHandle == nullptr ? -1 : ::fileno(fileHandle));
}

}  // namespace NSFileHandle
}  // namespace OrvaneKit
