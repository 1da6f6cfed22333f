// The XPC message decoder as a connection's reader meets it: packets split and reassembled, the
// message read, and a call's arguments decoded against a protocol and handed to an object.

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

  // The first byte chooses where the input is cut into packets.
  MessageAssembler assembler;
  std::string why;
  Data bytes;
  if (size > 0) {
    std::size_t cut = 1 + (size > 1 ? data[0] % (size - 1) : 0);
    if (!assembler.add(data + 1, cut - 1 > size - 1 ? size - 1 : cut - 1, &why)) return 0;
    if (!assembler.complete() && cut < size && !assembler.add(data + cut, size - cut, &why))
      return 0;
    if (!assembler.complete()) return 0;
    bytes = assembler.take();
  }
  auto message = decodeMessage(bytes, &why);
  if (!message) return 0;
  if (auto again = encodeMessage(*message)) {
    if (!decodeMessage(*again, &why)) __builtin_trap();  // what we write we must read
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
