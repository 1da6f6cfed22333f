/*
 * Runs one push stream as a small state machine. Broker callbacks hop to the main queue, where
 * handleChannelEvent reads the reply and collects the bytes in currentData_, handlePushState picks
 * the step for the state, receivedDataFromPush cuts whole events out of the buffer and
 * dispatchCommand hands a command to the delegate. Idle is both the state before a connection and
 * the one after a handed-over command, while the stream stays open. generation_ ties channel
 * events to the broker they came from.
 */
#include "YotClient/OVNYotPushCommandHandler.h"

#include <string_view>

#include "YotClient/OVNYotMessageTrails.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/dispatch/Queue.h"

using platform::foundation::Data;
using platform::foundation::Value;

namespace {

// A missing field and one that is not a string both read as empty.
std::string textOf(const Value* value) {
  return value && value->asString() ? *value->asString() : std::string();
}

// For "\r\nabc\n" first is 2 and last is 4, which gives substr(2, 3), "abc". Text made only of
// line ends gives an empty string.
std::string trimNewLines(std::string text) {
  const auto first = text.find_first_not_of("\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of("\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

OVNYotPushStreamExamination OVNYotExaminePushStream(const std::string& text) {
  OVNYotPushStreamExamination result;
  if (text.empty()) return result;
  if (text.front() == ':') {
    result.kind = OVNYotPushStreamExamination::Kind::Comment;
    return result;
  }
  // rfind with position 0 can match only at the start, so this is a prefix test.
  const bool id = text.rfind("id: ", 0) == 0;
  if (!id && text.rfind("data: ", 0) != 0) {
    // A piece may end inside the field's name: the beginning of "id: " or "data: " waits.
    if (std::string_view("id: ").starts_with(text) ||
        std::string_view("data: ").starts_with(text)) {
      return result;
    }
    result.kind = OVNYotPushStreamExamination::Kind::Invalid;
    return result;
  }
  result.beganWithId = id;
  const auto end = text.find("\n\n");
  // The event examined: up to its empty line when it is complete.
  const std::string event = end == std::string::npos ? text : text.substr(0, end + 2);
  // The last "data: " counts. Cutting the event at its empty line first keeps a following event
  // out: for "data: a\n\ndata: b\n\n" the cut is at 7 + 2 = 9 and the payload is "a".
  if (const auto data = event.rfind("data: "); data != std::string::npos) {
    result.payload = trimNewLines(event.substr(data + 6));
  }
  if (end != std::string::npos) {
    result.kind = OVNYotPushStreamExamination::Kind::Complete;
  } else if (text.find('\n') != std::string::npos) {
    // Without any line end the kind stays Nothing, even though the payload may already hold the
    // beginning of the data.
    result.kind = OVNYotPushStreamExamination::Kind::Incomplete;
  }
  return result;
}

std::shared_ptr<OVNYotPushCommandHandler> OVNYotPushCommandHandler::initWithDelegate(
    std::weak_ptr<OVNYotPushCommandDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper,
    std::shared_ptr<OVNURLSessionHandler> sessionHandler,
    std::shared_ptr<OVNURLBrokerConfiguration> configuration) {
  // The private constructor rules out make_shared. The shared owner must exist before startBroker
  // runs, because weak_from_this is empty until then.
  std::shared_ptr<OVNYotPushCommandHandler> handler(new OVNYotPushCommandHandler());
  handler->delegate_ = std::move(delegate);
  handler->helper_ = std::move(helper);
  handler->sessionHandler_ = std::move(sessionHandler);
  // Smart reset is switched on only for the default configuration; one passed in is used as it is.
  if (!configuration) {
    configuration = OVNURLBrokerConfiguration::defaultConfiguration();
    configuration->setEnableSmartReset(true);
  }
  handler->sessionConfig_ = std::move(configuration);
  handler->setIdleState();
  handler->startBroker();
  return handler;
}

OVNYotPushCommandHandler::~OVNYotPushCommandHandler() {
  if (urlBroker_push_) urlBroker_push_->stop();
}

void OVNYotPushCommandHandler::startBroker() {
  urlBroker_push_ = sessionHandler_ ? std::make_shared<OVNURLBroker>(sessionHandler_)
                                    : std::make_shared<OVNURLBroker>();
  // The handler owns the broker, so a strong reference in the broker's callback could keep both
  // alive for good. Once the handler is gone, or when it yields no credential, the challenge is
  // refused.
  std::weak_ptr<OVNYotPushCommandHandler> weak = weak_from_this();
  urlBroker_push_->startWithConfiguration(
      sessionConfig_, [weak](const platform::net::URLAuthenticationChallenge& challenge,
                             const platform::net::URLRequest&) {
        auto self = weak.lock();
        if (!self) return OVNAuthenticationAnswer::refuse();
        auto credential = self->receivedChallenge(challenge);
        return credential ? OVNAuthenticationAnswer::use(*credential)
                          : OVNAuthenticationAnswer::refuse();
      });
}

bool OVNYotPushCommandHandler::setYotServer(const std::optional<std::string>& server,
                                            const std::optional<std::string>& endpointId,
                                            const std::optional<std::string>& password) {
  // Checked before anything is stored, so a refused call leaves the earlier values in force. The
  // three then change together under the lock, and connectToPushServer copies id and password
  // under it too, so it cannot pair an old id with a new password.
  if (!OVNYotValidateServerCredentials(server, endpointId, password)) return false;
  std::lock_guard lock(credentialsMutex_);
  yotServer_ = server;
  endpointId_ = endpointId;
  password_ = password;
  return true;
}

// Clears the buffers, the status and the pending commands but touches neither the broker nor
// generation_, so this alone does not end an open stream. disconnectFromPushServer and fail drop
// the broker first.
void OVNYotPushCommandHandler::setIdleState() {
  OrvaneDiagnostics("push", "Push Handler now idle");
  currentData_.reset();
  sseData_.reset();
  pushState_ = Idle;
  commandResponseState_ = 0;
  httpStatus_ = 0;
  currentCommand_.reset();
  currentCommands_.clear();
}

std::optional<platform::net::URLCredential> OVNYotPushCommandHandler::receivedChallenge(
    const platform::net::URLAuthenticationChallenge& challenge) {
  return verifyAuthenticationChallenge(challenge, endpointId_.value_or(""), password_.value_or(""));
}

std::optional<platform::net::URLCredential> OVNYotPushCommandHandler::verifyAuthenticationChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
    const std::string& password) {
  // With no delegate left there is no credential, which startBroker's callback turns into a
  // refusal.
  auto d = delegate();
  return d ? d->verifyAuthenticationChallenge(challenge, user, password) : std::nullopt;
}

void OVNYotPushCommandHandler::connectToPushServer(const std::string& server, double timeout) {
  if (pushState_ != Idle) {
    OrvaneDiagnostics("push error",
                      "Cannot attempt to connect since push state is not idle. state: %lu",
                      static_cast<unsigned long>(pushState_.load()));
    return;
  }
  pushState_ = Connecting;
  currentData_.reset();
  std::optional<std::string> endpointId, password;
  {
    std::lock_guard lock(credentialsMutex_);
    endpointId = endpointId_;
    password = password_;
  }
  auto request =
      helper_->makeRequest(server, "/push/endpoint/" + OVNYotPathSegment(endpointId.value_or("")),
                           "GET", endpointId, password);
  if (!request) {
    // Only TLS is pinned: a plain server address fails before any credential is built.
    std::weak_ptr<OVNYotPushCommandHandler> weak = weak_from_this();
    // Queued rather than called directly, so the delegate does not hear of the failure from inside
    // its own connect call. Until the block runs the state stays Connecting and another connect is
    // refused.
    platform::dispatch::Queue::main()->async([weak] {
      if (auto self = weak.lock()) {
        self->pushState_ = Error;
        self->setIdleState();
        if (auto d = self->delegate()) {
          d->pushCommandHandlerDidFail(
              *self,
              platform::foundation::Error("YotConnectionErrorDomain", 0,
                                          {{platform::foundation::NSLocalizedDescriptionKey,
                                            Value("the push server address is not an https URL")}}),
              false);
        }
      }
    });
    return;
  }
  // The network layer's time-out of a request is an idle time-out: a stream that keeps
  // delivering is never cut.
  request->timeoutInterval = timeout;
  connectToPush(*request);
}

void OVNYotPushCommandHandler::connectToPush(const platform::net::URLRequest& request) {
  // A disconnect or a failure leaves no broker behind; the next connection starts its own here.
  if (!urlBroker_push_) startBroker();
  std::weak_ptr<OVNYotPushCommandHandler> weak = weak_from_this();
  // Captured by value as the mark of this connection. If it is 0 here and a disconnect raises the
  // member to 1, an event still queued with 0 is ignored.
  const std::uint64_t generation = generation_;
  urlBroker_push_->connectToPushServer(
      request, [weak, generation](OVNURLBrokerPushEvent event,
                                  std::shared_ptr<OVNURLResponse> record, std::optional<Data> data,
                                  std::optional<platform::foundation::Error> error) {
        platform::dispatch::Queue::main()->async([weak, generation, event, record, data, error] {
          auto self = weak.lock();
          if (!self || self->generation_ != generation) return;  // a dropped broker's channel
          self->handleChannelEvent(event, record, data, error);
        });
      });
}

void OVNYotPushCommandHandler::dropBroker() {
  // Raised before the stop, so events already queued, and those the stop itself may cause, no
  // longer match.
  ++generation_;
  if (urlBroker_push_) urlBroker_push_->stop();
  urlBroker_push_.reset();
}

// The delegate is not called: a disconnect that was asked for is not reported as a failure.
void OVNYotPushCommandHandler::disconnectFromPushServer() {
  OrvaneDiagnostics("push", "Disconnecting from push server.");
  dropBroker();
  setIdleState();
}

// The delegate comes last, when the state is Idle and the old broker is gone, so it may connect
// again from within the callback.
void OVNYotPushCommandHandler::fail(const std::optional<platform::foundation::Error>& error,
                                    bool needsReregistration) {
  // The failed channel's stream may still be open (an invalid piece, a refused route change):
  // the next connection gets a broker of its own, so the old stream never feeds it.
  dropBroker();
  setIdleState();
  if (auto d = delegate()) d->pushCommandHandlerDidFail(*this, error, needsReregistration);
}

void OVNYotPushCommandHandler::handleChannelEvent(
    OVNURLBrokerPushEvent event, const std::shared_ptr<OVNURLResponse>& record,
    const std::optional<Data>& data, const std::optional<platform::foundation::Error>& error) {
  if (event == OVNURLBrokerPushEvent::ConfigurationChanged || !record) {
    // The broker's own notice (the chain was rebuilt): nothing to read of a server.
    if (error) {
      pushState_ = Error;
      fail(error, false);
      OrvaneDiagnostics("push proxy error", "Push Handler encountered connection error: %@",
                        error->localizedDescription());
    }
    return;
  }
  OVNYotReply reply = helper_->readReply(record, "Push handler: set-cookie header found = %@");
  httpStatus_ = static_cast<std::int32_t>(reply.status);
  const std::string errorText = reply.error ? reply.error->localizedDescription() : std::string();
  // The state on entry decides the branches below, which change pushState_ as they go.
  const std::uint64_t before = pushState_;
  if (event == OVNURLBrokerPushEvent::Exhausted && reply.reachedServer) {
    // The last route's stream ended cleanly: the channel is gone, whatever the state says.
    OrvaneDiagnostics("push proxy error", "Push stream ended | proxy: %@", reply.proxyText);
    pushState_ = Error;
    handlePushState(reply.needsReregistration);
    return;
  }
  // The first Established of a connection arrives in the state Connecting, so it does not match
  // here and goes on to the next branch.
  if (event == OVNURLBrokerPushEvent::Established && (before == Idle || before == Receiving)) {
    // A later route took the stream over after the previous route's stream ended: the channel is
    // still up, and the owner heard of it already. What the ended stream left of an event is not
    // continued by the new one.
    OrvaneDiagnostics("push proxy", "Push stream continues via: %@", reply.proxyText);
    currentData_.reset();
    sseData_.reset();
    pushState_ = Receiving;
    return;
  }
  if (event != OVNURLBrokerPushEvent::Exhausted && reply.reachedServer) {
    if (before == Connecting) pushState_ = Connected;
    // dispatchCommand leaves the state Idle while the stream stays open; the next piece brings it
    // back to Receiving.
    if (before == Idle) pushState_ = Receiving;
    if (reply.error) {
      OrvaneDiagnostics("push proxy error", "Broker encountered connection error: %@ | proxy: %@",
                        errorText, reply.proxyText);
      pushState_ = Error;
    } else if (data && !data->empty()) {
      // Pieces are joined until an event is whole. "id: 7\nda" is Incomplete with an empty
      // payload; once "ta: x\n\n" is appended the text is Complete with the payload "x".
      if (!currentData_) currentData_ = Data();
      currentData_->insert(currentData_->end(), data->begin(), data->end());
    }
    OrvaneDiagnostics("push proxy", "Successful connection for push commands proxying via: %@",
                      reply.proxyText);
    handlePushState(reply.needsReregistration);
    return;
  }
  // Left here are replies that did not reach the server. The reply's own error is passed on, since
  // there is no server answer to derive one from.
  pushState_ = Error;
  fail(reply.error, reply.needsReregistration);
  OrvaneDiagnostics("push proxy error", "Push Handler encountered connection error: %@ | proxy: %@",
                    errorText, reply.proxyText);
}

void OVNYotPushCommandHandler::handlePushState(bool needsReregistration) {
  const std::uint64_t state = pushState_;
  if (state == Connected) {
    OrvaneDiagnostics("push", "Push Handler established connection");
    // Set before the parse, which may itself move the state on to CommandReady, Idle or Error;
    // setting it afterwards would overwrite that result.
    pushState_ = Receiving;
    receivedDataFromPush(needsReregistration);
    if (auto d = delegate()) d->pushCommandHandlerEstablishedConnection(*this);
  } else if (state == Receiving) {
    OrvaneDiagnostics("push", "Push handler receiving data");
    receivedDataFromPush(needsReregistration);
  } else if (state == CommandReady) {
    dispatchCommand();
  } else if (state == Error) {
    OrvaneDiagnostics("push error", "Push Handler encountered error");
    // The error is built from httpStatus_ as an argument, before fail resets the status to 0.
    fail(yotConnectionError(httpStatus_), needsReregistration);
  } else {
    OrvaneDiagnostics("push error", "Push handler encountered unexpected state");
    if (auto d = delegate()) {
      d->pushCommandHandlerDidFail(*this, yotConnectionError(httpStatus_), needsReregistration);
    }
    setIdleState();
  }
}

void OVNYotPushCommandHandler::dispatchCommand() {
  if (currentCommands_.empty()) {
    // A complete event whose data held no command: nothing to hand over.
    OrvaneDiagnostics("push error", "Push handler received an event without a command");
    currentData_.reset();
    sseData_.reset();
    pushState_ = Idle;
    return;
  }
  // Only the last parsed command is taken. Any others stay in the vector until the next event's
  // parse replaces it or the state is reset.
  currentCommand_ = std::move(currentCommands_.back());
  currentCommands_.pop_back();
  // Copies, because the delegate may disconnect during the callback, and that resets
  // currentCommand_.
  const std::string appId = textOf(currentCommand_->find("appId"));
  const std::string body = textOf(currentCommand_->find("body"));
  const std::string id = textOf(currentCommand_->find("id"));
  OrvaneDiagnostics("push", "Received action for %@ adapter with correlation id: %@", appId, id);
  // currentData_ holds exactly this event's bytes here, as receivedDataFromPush has cut off what
  // follows, so one trail file holds one event.
  if (persistMsgTrails_ && appId != "VudaVudevero" && currentData_) {
    OVNYotMessageTrails().persistMessage(*currentData_, "commandMessages");
  }
  // Buffers and state are reset before the delegate is called. It may then start a new connection,
  // which is refused unless the state is Idle, and nothing here undoes what it did.
  currentData_.reset();
  sseData_.reset();
  pushState_ = Idle;
  if (auto d = delegate()) d->pushCommandHandlerDidReceiveAction(*this, body, id, appId);
}

// Works through the buffer event by event. Each round returns to wait for more bytes, returns
// after a failure, or hands over one event and goes on with the remainder.
void OVNYotPushCommandHandler::receivedDataFromPush(bool needsReregistration) {
  using Kind = OVNYotPushStreamExamination::Kind;
  while (currentData_ && !currentData_->empty()) {
    const std::string text(currentData_->begin(), currentData_->end());
    const auto found = OVNYotExaminePushStream(text);
    // The buffer is kept, so the next piece is appended to this beginning.
    if (found.kind == Kind::Nothing) return;
    if (found.kind == Kind::Comment) {
      currentData_.reset();
      sseData_.reset();
      return;
    }
    if (found.kind == Kind::Incomplete) {
      // sseData_ only mirrors the payload so far; currentData_ keeps the full text, from which the
      // next examination starts over.
      sseData_ = found.payload;
      return;
    }
    if (found.kind == Kind::Invalid) {
      OrvaneDiagnostics("push sse error", "Error! Invalid format of data. Data: %@", text);
      // The Error state makes handlePushState call fail, which drops the broker and clears the
      // buffers, so the loop must not go on.
      pushState_ = Error;
      handlePushState(needsReregistration);
      return;
    }
    // A complete event, one at a time: what follows its empty line stays for the next
    // examination, so two events in one piece are both handed over.
    const auto end = text.find("\n\n") + 2;
    const std::string rest = text.substr(end);
    currentData_ = Data(text.begin(), text.begin() + static_cast<long>(end));
    sseData_ = found.payload;
    if (found.beganWithId) {
      OrvaneDiagnostics("push sse", "Received data from push server");
    } else {
      OrvaneDiagnostics("push sse", "Received data from push server: %@", found.payload);
    }
    // A payload that does not parse becomes an empty list, which dispatchCommand logs and drops
    // without failing the channel.
    currentCommands_ = OVNYotCommandParser::parseCommand(found.payload)
                           .value_or(std::vector<OVNYotCommandParser::Command>{});
    // Taken before the dispatch, since the delegate's callback runs inside handlePushState and may
    // raise the member.
    const std::uint64_t generation = generation_;
    pushState_ = CommandReady;
    handlePushState(needsReregistration);
    // The delegate may have dropped the channel as it took the action: the rest of the piece
    // belongs to a broker that is gone.
    if (generation_ != generation) return;
    // A state other than Idle means the callback has set the channel to something else, so the
    // rest is not put back.
    if (rest.empty() || pushState_ != Idle) return;
    currentData_ = Data(rest.begin(), rest.end());
    // The rest may be only part of an event. It then stays buffered in this state until the next
    // piece arrives.
    pushState_ = Receiving;
  }
}

void OVNYotPushCommandHandler::uploadWithRequest(const platform::net::URLRequest& request,
                                                 const Data& commandResponse) {
  std::weak_ptr<OVNYotPushCommandHandler> weak = weak_from_this();
  // The upload goes through the helper's session broker, not the push broker, so dropping the push
  // channel does not touch it and generation_ plays no part.
  helper_->sessionBroker()->uploadWithRequest(
      request, commandResponse,
      [weak](std::shared_ptr<OVNURLResponse> record, std::optional<Data>) {
        platform::dispatch::Queue::main()->async([weak, record] {
          auto self = weak.lock();
          if (!self) return;
          OVNYotReply reply =
              self->helper_->readReply(record, "Push handler: set-cookie header found = %@");
          self->httpStatus_ = static_cast<std::int32_t>(reply.status);
          std::string text;
          if (reply.reachedServer && OVNYotHttpStatus::isSuccess(self->httpStatus_)) {
            text = "Successful connection for status";
          } else {
            text = "Broker encountered error state: " +
                   (reply.error ? reply.error->localizedDescription() : std::string());
            self->helper_->resetSession();
            // 2 marks a failed upload for finishCommandResponse. A success leaves the value alone
            // and relies on the 0 from the last setIdleState.
            self->commandResponseState_ = 2;
          }
          OrvaneDiagnostics("commandReponse proxy", "%@ | Proxying via: %@", text, reply.proxyText);
          OrvaneDiagnostics("commandReponse proxy", "Proxy Usage description: %@",
                            reply.compactDescription);
          self->finishCommandResponse(reply.needsReregistration);
        });
      });
}

void OVNYotPushCommandHandler::finishCommandResponse(bool needsReregistration) {
  OrvaneDiagnostics("commandReponse", "Command response finished.");
  // Both values must be read before setIdleState clears them. The delegate hears of a failed
  // upload only when the HTTP status itself maps to an error type.
  if (commandResponseState_ == 2 && OVNYotHttpStatus::errorType(httpStatus_) != 0) {
    if (auto d = delegate()) d->sendCommandResponseDidFail(*this, needsReregistration);
  }
  setIdleState();
}
