// The push command channel's stream on any bytes: the input is the stream, cut into pieces at
// points drawn from the input itself (so the same bytes are tried whole and in several splits),
// each piece handed over as the URL broker hands over a piece of the body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "YotClient/OVNYotPushCommandHandler.h"
#include "platform/log/Sink.h"

namespace {

struct Owner : OVNYotPushCommandDelegate {
  std::size_t actions = 0, failures = 0;
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge&, const std::string&,
      const std::string&) override {
    return std::nullopt;
  }
  bool pushCommandHandlerDidReceiveAction(OVNYotPushCommandHandler&, const std::string&,
                                          const std::string&, const std::string&) override {
    ++actions;
    return true;
  }
  void pushCommandHandlerEstablishedConnection(OVNYotPushCommandHandler&) override {}
  void pushCommandHandlerDidFail(OVNYotPushCommandHandler&,
                                 const std::optional<platform::foundation::Error>&, bool) override {
    ++failures;
  }
  void sendCommandResponseDidFail(OVNYotPushCommandHandler&, bool) override {}
};

// The channel logs every piece: the lines go nowhere, so the target runs at the parser's speed.
struct Discard : platform::log::Sink {
  void write(const platform::log::Record&) override {}
};

struct Harness {
  Discard discard;
  platform::log::SinkScope quiet{discard};
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<OVNYotPushCommandHandler> handler;
  std::shared_ptr<OVNURLResponse> record = std::make_shared<OVNURLResponse>();

  Harness() {
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    options.followSystemProxySettings = false;
    auto sessions = OVNURLSessionHandler::create(options);
    auto helper =
        OVNYotHttpHelper::create(sessions, OVNURLBrokerConfiguration::noProxyConfiguration());
    handler = OVNYotPushCommandHandler::initWithDelegate(
        owner, helper, sessions, OVNURLBrokerConfiguration::noProxyConfiguration());
    platform::net::HTTPURLResponse response;
    response.url = "https://127.0.0.1/push/endpoint/ep";
    response.statusCode = 200;
    record->addResultWithProxy({}, response, std::nullopt, std::nullopt);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness& h = *new Harness();
  // Whole, byte by byte, and in pieces whose lengths come from the bytes themselves.
  for (int split = 0; split < 3; ++split) {
    h.handler->setIdleState();
    std::size_t at = 0;
    while (at < size) {
      std::size_t n = size - at;
      if (split == 1) n = 1;
      if (split == 2) n = std::min<std::size_t>(n, 1 + data[at] % 17);
      h.handler->handleChannelEvent(OVNURLBrokerPushEvent::Data, h.record,
                                    platform::foundation::Data(data + at, data + at + n),
                                    std::nullopt);
      at += n;
      const auto state = h.handler->pushState();
      // Between pieces the channel is idle or receiving, never left half-way.
      if (state != OVNYotPushCommandHandler::Idle && state != OVNYotPushCommandHandler::Receiving) {
        __builtin_trap();
      }
      if (h.handler->sseData() && h.handler->sseData()->size() > size) __builtin_trap();
    }
  }
  return 0;
}
