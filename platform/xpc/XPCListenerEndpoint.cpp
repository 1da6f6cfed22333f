/*
 * Holds a descriptor of a listener's rendezvous socket and carries it through archives as an
 * attachment. The archive stores only the attachment's index, and decoding checks that the
 * descriptor is a SOCK_SEQPACKET socket. The device and inode read at construction serve as its
 * identity.
 */
#include "platform/xpc/XPCListenerEndpoint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/xpc/Socket.h"

namespace platform::xpc {

using platform::foundation::FileDescriptor;

XPCListenerEndpoint::XPCListenerEndpoint(FileDescriptor rendezvous)
    : rendezvous_(std::move(rendezvous)) {
  // If fstat fails the inode stays 0, and isEqual is then false even against the same object.
  struct stat st {};
  if (rendezvous_ && ::fstat(rendezvous_.get(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

// The caller owns the returned descriptor and must close it.
int XPCListenerEndpoint::duplicateDescriptor() const {
  return rendezvous_ ? ::fcntl(rendezvous_.get(), F_DUPFD_CLOEXEC, 0) : -1;
}

bool XPCListenerEndpoint::isEqual(const platform::foundation::Object& other) const {
  auto* o = dynamic_cast<const XPCListenerEndpoint*>(&other);
  return o && inode_ != 0 && o->device_ == device_ && o->inode_ == inode_;
}

std::string XPCListenerEndpoint::description() const {
  return "<NSXPCListenerEndpoint socket:[" + std::to_string(inode_) + "]>";
}

// Attaches a duplicate, so this endpoint stays usable. A failed duplication is written as -1,
// which initWithCoder rejects as corrupt.
void XPCListenerEndpoint::encodeWithCoder(platform::foundation::Coder& coder) const {
  int fd = duplicateDescriptor();
  if (fd < 0) {
    coder.encodeInt64(-1, "fd");
    return;
  }
  coder.encodeInt64(static_cast<std::int64_t>(coder.addAttachment(FileDescriptor(fd))), "fd");
}

std::shared_ptr<XPCListenerEndpoint> XPCListenerEndpoint::initWithCoder(
    platform::foundation::Decoder& decoder) {
  std::int64_t index = decoder.decodeInt64ForKey("fd");
  // Checked before the cast, which would turn -1 into a huge index.
  if (decoder.failed() || index < 0) {
    decoder.failWithError(platform::foundation::Error(
        platform::foundation::NSCocoaErrorDomain, platform::foundation::NSCoderReadCorruptError));
    return nullptr;
  }
  FileDescriptor fd = decoder.takeAttachment(static_cast<std::size_t>(index));
  if (!fd) return nullptr;
  // Only a rendezvous socket can be an endpoint.
  if (!detail::isSeqPacketSocket(fd.get())) {
    decoder.failWithError(platform::foundation::Error(
        platform::foundation::NSCocoaErrorDomain, platform::foundation::NSCoderReadCorruptError));
    return nullptr;
  }
  return std::make_shared<XPCListenerEndpoint>(std::move(fd));
}

}  // namespace platform::xpc
