#pragma once

// The endpoint of an anonymous listener: a capability that lets its holder connect. It is a file
// descriptor of the listener's rendezvous socket, so it crosses processes inside messages
// (SCM_RIGHTS, through the archiver's attachments), can be copied and handed on, and cannot be
// guessed or squatted. Connecting through it sends the listener one end of a fresh socket pair.

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Object.h"

namespace platform::xpc {

class XPCListenerEndpoint final : public platform::foundation::Coded<XPCListenerEndpoint> {
 public:
  static constexpr const char* kClassName = "NSXPCListenerEndpoint";

  // Takes the rendezvous descriptor (a SOCK_SEQPACKET socket).
  explicit XPCListenerEndpoint(platform::foundation::FileDescriptor rendezvous);

  int descriptor() const { return rendezvous_.get(); }
  // A new descriptor of the same rendezvous, or -1 when it cannot be duplicated.
  int duplicateDescriptor() const;

  // The same rendezvous socket (also when copied through another process).
  bool isEqual(const platform::foundation::Object& other) const override;
  std::string description() const override;

  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<XPCListenerEndpoint> initWithCoder(platform::foundation::Decoder& decoder);

 private:
  platform::foundation::FileDescriptor rendezvous_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace platform::xpc
