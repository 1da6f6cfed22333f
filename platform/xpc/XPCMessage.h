#pragma once

// The wire form of the layer's messages. A message is a binary property list:
//
//   k           1 call, 2 reply, 3 error, 4 hello
//   id          the call's number (a reply or an error carries the number it answers)
//   sel         selector of a call
//   args        keyed archive of the arguments under "0", "1", ... (calls and replies)
//   wantsReply  whether the caller waits for a reply (calls)
//   code, desc  code and description of an error
//
// File descriptors travel beside the bytes (SCM_RIGHTS); the archive refers to them by index.
// On the socket (SOCK_SEQPACKET) a message is one or more packets of at most kMaximumPacketSize
// bytes; each packet starts with one byte, 1 when more packets of the message follow, else 0.
// A message above kMaximumMessageSize is refused on both sides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"

namespace platform::xpc {

inline constexpr std::size_t kMaximumMessageSize = 16 * 1024 * 1024;
inline constexpr std::size_t kMaximumPacketSize = 64 * 1024;
inline constexpr std::size_t kMaximumDescriptorsPerMessage = 64;

struct Message {
  enum class Kind : std::int64_t { Call = 1, Reply = 2, Error = 3, Hello = 4 };

  Kind kind = Kind::Call;
  std::uint64_t id = 0;
  std::string selector;
  platform::foundation::Data arguments;
  bool wantsReply = false;
  std::int64_t errorCode = 0;
  std::string errorDescription;
};

// nullopt when the message cannot be written or is above the size limit.
// Takes the message (its arguments are moved into the bytes).
std::optional<platform::foundation::Data> encodeMessage(Message message);
// nullopt, with the reason in *why, for bytes that are no well-formed message.
std::optional<Message> decodeMessage(const platform::foundation::Data& bytes,
                                     std::string* why = nullptr);

// Reassembles packets into messages. add() answers false, with the reason, for a packet that
// breaks the framing or the size limit; complete() tells when the last packet of a message came.
class MessageAssembler {
 public:
  bool add(const std::uint8_t* packet, std::size_t length, std::string* why);
  bool complete() const { return complete_; }
  // True when no packet of a message is held (the next packet begins one).
  bool empty() const { return bytes_.empty(); }
  // The message's bytes; the assembler starts over.
  platform::foundation::Data take();

 private:
  platform::foundation::Data bytes_;
  bool complete_ = false;
};

// Splits a message's bytes into packets (with their leading byte).
std::vector<platform::foundation::Data> packetsOfMessage(const platform::foundation::Data& bytes);

}  // namespace platform::xpc
