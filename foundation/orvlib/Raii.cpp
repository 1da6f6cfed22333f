/*
 * Closes descriptors and streams for the owner template, and adds one throwing close for callers
 * that must learn of a failed close.
 */
#include "foundation/orvlib/Raii.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "foundation/orvlib/StringUtils.h"

namespace orvlib::raii {

bool FileDescriptor_::Traits::Close(int fd) noexcept { return ::close(fd) == 0; }

int FileStream_::Traits::Close(std::FILE* stream) noexcept { return std::fclose(stream); }

void Close(FileHandle& handle) {
  if (!handle.IsValid()) {
    throw std::invalid_argument("Close(FileHandle) called on an invalid handle");
  }
  // Released before close(), so the handle's destructor cannot close the same number again after a
  // throw.
  int fd = handle.Release();
  if (::close(fd) != 0) {
    orvlib::string::ThrowSystemError(errno, "Close(FileHandle) failed");
  }
}

}  // namespace orvlib::raii
