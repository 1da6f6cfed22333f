/*
 * Carries one answer from the caller to the server and brings back news only of a failure. The
 * handler checks the text and the server address, copies its broker under the lock and sends
 * through the copy. The broker builds the route and the compressed request, and its reply callback
 * judges the outcome. A failure travels from broker to handler to the outer delegate over weak
 * pointers, so a receiver that is already gone simply misses it.
 */
#include "YotClient/CommandResponse.h"

#include "YotClient/OVNYotMessageTrails.h"
#include "YotClient/YotV2.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/URL.h"

using platform::foundation::Data;

// Reads the sequence length from the lead byte, gathers the code point from the following bytes
// and compares it with the smallest value that needs this length. Empty text is valid.
bool OVNYotIsValidUTF8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // A continuation byte with no lead byte before it, or a lead byte of F8 and above.
      return false;
    }
    // Checked before the following bytes are read: E2 82 at the end of the text has i + 2 equal to
    // n and is refused.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the minimum of 0x80; ED A0 80 decodes to 0xD800, a surrogate;
    // F4 90 80 80 decodes to 0x110000, past the end.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

CommandResponseBroker::CommandResponseBroker() : httpHelper_(nullptr) {}

CommandResponseBroker::CommandResponseBroker(std::weak_ptr<CommandResponseBrokerDelegate> delegate,
                                             std::shared_ptr<OVNYotHttpHelper> httpHelper)
    : delegate_(std::move(delegate)), httpHelper_(std::move(httpHelper)) {}

// A server path ending in "base//" with the query "?x=1" becomes "base/v2/responses/device/..."
// with "?x=1" at the very end. An invalid server gives an empty string.
std::string CommandResponseBroker::responseURL(const std::string& server,
                                               const std::string& deviceId,
                                               const std::string& appId,
                                               const std::string& correlationId) {
  if (!platform::foundation::URL::URLWithString(server)) return {};
  // Components are joined on the base's path, before its query and fragment, one "/" apart.
  const std::size_t tail = server.find_first_of("?#");
  std::string base = server.substr(0, tail);
  const std::string rest = tail == std::string::npos ? std::string() : server.substr(tail);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Each identifier is one component: escaped so that no "/", "?", "#" or dot segment in it can
  // re-route the request.
  auto segment = [](const std::string& component) {
    // Dots are unreserved in a URL and ordinary percent-encoding leaves them alone, so these two
    // components are spelled out by hand.
    if (component == "." || component == "..") {
      return std::string(component.size() == 1 ? "%2E" : "%2E%2E");
    }
    return OVNYotPathSegment(component);
  };
  for (const std::string& component :
       {std::string("v2"), std::string("responses"), std::string("device"), deviceId,
        std::string("app_id"), appId, std::string("correlation_id"), correlationId}) {
    base += "/" + segment(component);
  }
  return base + rest;
}

void CommandResponseBroker::sendCommandResponse(const Data& data, const std::string& deviceId,
                                                const std::string& appId,
                                                const std::string& correlationId,
                                                const std::string& server) {
  // A default-constructed broker has no helper and picks up the shared one at its first send.
  if (!httpHelper_) httpHelper_ = OVNYotHttpHelper::sharedHelper();
  const std::string url = responseURL(server, deviceId, appId, correlationId);
  auto request = OVNYotHttpHelperV2::compressedUpload(*httpHelper_, url, data);
  if (!request) {
    // Called before this method returns, so a caller must not hold a lock that the delegate may
    // need.
    if (auto d = delegate_.lock()) d->commandResponseDidFail(false);
    return;
  }
  request->timeoutInterval = defaultRequestTimeoutInterval_;
  // The broker that sends may be a local of the caller and gone before the reply comes; the copy
  // keeps the helper alive and the delegate weak.
  CommandResponseBroker copy = *this;
  httpHelper_->sessionBroker()->dataWithRequest(
      *request, [copy](std::shared_ptr<OVNURLResponse> response, std::optional<Data> body) {
        // Declared outside the try block so that the catch can read what the check stored before
        // it threw.
        bool needsReregistration = false;
        try {
          OVNYotHttpHelperV2::checkV2Reply(*copy.httpHelper_, response, body, needsReregistration);
          OrvaneLogger::yot().log("CommandResponseBroker: Command response sent successfully");
        } catch (const YotV2Error& e) {
          copy.httpHelper_->resetSession();
          OrvaneLogger::yot().log("CommandResponseBroker: Command response error %{public}@",
                                  e.localizedDescription());
          if (auto d = copy.delegate_.lock()) d->commandResponseDidFail(needsReregistration);
        }
        OVNURLResponseV2::logProxyUsed(response);
      });
}

std::shared_ptr<CommandResponseHandler> CommandResponseHandler::initWithDelegate(
    std::weak_ptr<OVNYotCommandResponseHandlerDelegate> delegate,
    std::shared_ptr<OVNYotHttpHelper> httpHelper) {
  // The broker needs a weak pointer to the handler, so a shared_ptr must own the handler first.
  // Being weak, it makes no ownership cycle with the broker that the handler holds.
  std::shared_ptr<CommandResponseHandler> handler(new CommandResponseHandler());
  handler->delegate_ = std::move(delegate);
  handler->broker_ = CommandResponseBroker(handler, std::move(httpHelper));
  return handler;
}

void CommandResponseHandler::setPreferredServerWithUrl(const std::string& url) {
  std::lock_guard lock(mutex_);
  preferredServer_ = url;
}

std::string CommandResponseHandler::preferredServer() const {
  std::lock_guard lock(mutex_);
  return preferredServer_;
}

// The flag is atomic and therefore needs no lock.
void CommandResponseHandler::enableMessageTrails(bool enable) { persistMessageTrails_ = enable; }

// Unusable text or an unusable server is logged and ends the call; the delegate is not told.
void CommandResponseHandler::sendCommandResponse(const std::string& responseBody,
                                                 const std::string& deviceId,
                                                 const std::string& appId,
                                                 const std::string& correlationId) {
  if (!OVNYotIsValidUTF8(responseBody)) {
    OrvaneLogger::yot().error(
        "CommandResponseHandler: Error converting responseBody string to data");
    return;
  }
  const Data data(responseBody.begin(), responseBody.end());
  const std::string server = preferredServer();
  if (!platform::foundation::URL::URLWithString(server)) {
    OrvaneLogger::yot().error(
        "CommandResponseHandler: PreferredServer string %{public}@ not a valid URL", server);
    return;
  }
  // Only the copy is made under the lock. Sending can call back into the delegate at once, and a
  // delegate that then sets the preferred server would wait for the same mutex forever.
  CommandResponseBroker broker;
  {
    std::lock_guard lock(mutex_);
    broker = broker_;
  }
  broker.sendCommandResponse(data, deviceId, appId, correlationId, server);
  // The trail records what was handed over, whatever the reply will be.
  if (persistMessageTrails_) {
    OVNYotMessageTrails().persistMessage(data, commandResponseDirName, false, ".json");
  }
}

void CommandResponseHandler::commandResponseDidFail(bool needsReregistration) {
  if (auto d = delegate_.lock())
    d->commandResponseDidFailWithNeedsReregistration(needsReregistration);
}
