// The XPC message decoder as a connection's reader meets it: the message read, written again and
// carried through the packet framing, and a call's arguments decoded against a protocol and
// handed to an object.

#include <cstddef>
#include <cstdint>

#include "platform/xpc/XPC.h"
#include "platform/xpc/XPCMessage.h"

namespace {

using namespace platform::xpc;
using platform::foundation::Data;
using platform::foundation::Value;

class FuzzProtocol {
 public:
  static constexpr const char* kProtocolName = "FuzzProtocol";
  static void describeOperations(ProtocolTable<FuzzProtocol>& t) {
    t.add("text:withReply:", &FuzzProtocol::text)
        .add("values:data:number:", &FuzzProtocol::values)
        .add("endpoints:control:name:withReply:", &FuzzProtocol::endpoints);
  }
  virtual ~FuzzProtocol() = default;
  virtual void text(std::string, Reply<std::optional<std::string>>) = 0;
  virtual void values(Value, std::optional<Data>, std::int64_t) = 0;
  virtual void endpoints(std::shared_ptr<XPCListenerEndpoint>, std::shared_ptr<XPCListenerEndpoint>,
                         std::optional<std::string>, Reply<std::optional<std::string>>) = 0;
};

class Sink : public FuzzProtocol {
 public:
  void text(std::string, Reply<std::optional<std::string>> r) override { r(std::nullopt); }
  void values(Value, std::optional<Data>, std::int64_t) override {}
  void endpoints(std::shared_ptr<XPCListenerEndpoint>, std::shared_ptr<XPCListenerEndpoint>,
                 std::optional<std::string>, Reply<std::optional<std::string>> r) override {
    r("done");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto interface = XPCInterface::interfaceWithProtocol<FuzzProtocol>();
  static Sink sink;

  // The input is the message's bytes as they come off the socket. The framing is checked as a
  // property of what was read (not used to shape the input, which would refuse nearly every
  // mutation before the decoder saw it).
  const Data bytes(data, data + size);
  std::string why;
  auto message = decodeMessage(bytes, &why);
  if (!message) return 0;
  if (auto again = encodeMessage(*message)) {
    if (!decodeMessage(*again, &why)) __builtin_trap();  // what we write we must read
    // Split into packets and put together again, a message comes out whole.
    MessageAssembler assembler;
    for (const auto& packet : packetsOfMessage(*again)) {
      if (!assembler.add(packet.data(), packet.size(), &why)) __builtin_trap();
    }
    if (!assembler.complete() || assembler.take() != *again) __builtin_trap();
  }
  if (message->kind != Message::Kind::Call) return 0;
  const XPCInterface::Operation* op = interface->operation(message->selector);
  if (!op) return 0;
  auto decoder = platform::foundation::Decoder::forReadingFromData(message->arguments);
  if (!decoder) return 0;
  std::shared_ptr<ReplyContext> reply;
  if (message->wantsReply)
    reply = std::make_shared<ReplyContext>(std::weak_ptr<XPCConnection>(), 1, message->selector);
  op->invoke(static_cast<FuzzProtocol*>(&sink), *decoder, *interface, reply);
  return 0;
}
