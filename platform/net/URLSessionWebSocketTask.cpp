/*
 * Gives web sockets their task type, which turns each send, receive, ping and close into a call on
 * the shared TransferWorker together with the handler to be called. It inherits state, resume()
 * and cancel() from URLSessionTask, and its close code, close reason and size limit are guarded by
 * the mutex inherited from there. The session builds such a task from an ordinary one, so
 * numbering and request defaults are the same for both.
 */
#include "platform/net/URLSessionWebSocketTask.h"

#include "platform/net/TransferWorker.h"
#include "platform/net/WebSocketFrame.h"

#include <cstring>

namespace platform::net {

// Takes an errno value. The text is copied into a string at once because strerror may reuse its
// buffer.
foundation::Error posixError(int code) {
  return foundation::Error(
      NSPOSIXErrorDomain, code,
      {{foundation::NSLocalizedDescriptionKey, std::string(std::strerror(code))}});
}

URLSessionWebSocketTask::URLSessionWebSocketTask(Key, std::uint64_t identifier, URLRequest request,
                                                 std::weak_ptr<URLSession> session)
    : URLSessionTask(URLSessionTask::Key{}, Kind::WebSocket, identifier, std::move(request),
                     std::move(session)) {}

std::shared_ptr<URLSessionWebSocketTask> URLSession::webSocketTaskWithRequest(
    const URLRequest& request) {
  // This first task exists just to draw an identifier and to merge the session's headers and
  // time-out into the request. Both are carried over and it is then dropped without having been
  // resumed, so a socket uses up one number of the session's sequence.
  auto made = makeTask(URLSessionTask::Kind::WebSocket, request);
  return std::make_shared<URLSessionWebSocketTask>(URLSessionTask::Key{}, made->taskIdentifier(),
                                                   made->originalRequest(), weak_from_this());
}

void URLSessionWebSocketTask::sendMessage(const URLSessionWebSocketMessage& message,
                                          SendHandler completion) {
  bool text = message.type == URLSessionWebSocketMessage::Type::String;
  // Text is sent as the string's bytes, without conversion or a check of their encoding.
  foundation::Data payload =
      text ? foundation::Data(message.string.begin(), message.string.end()) : message.data;
  TransferWorker::shared().webSocketSend(
      std::static_pointer_cast<URLSessionWebSocketTask>(shared_from_this()),
      text ? websocket::kText : websocket::kBinary, std::move(payload), std::move(completion));
}

void URLSessionWebSocketTask::receiveMessageWithCompletionHandler(ReceiveHandler completion) {
  TransferWorker::shared().webSocketReceive(
      std::static_pointer_cast<URLSessionWebSocketTask>(shared_from_this()), std::move(completion));
}

void URLSessionWebSocketTask::sendPingWithPongReceiveHandler(SendHandler handler) {
  TransferWorker::shared().webSocketPing(
      std::static_pointer_cast<URLSessionWebSocketTask>(shared_from_this()), std::move(handler));
}

void URLSessionWebSocketTask::cancelWithCloseCode(std::int64_t code,
                                                  const std::optional<foundation::Data>& reason) {
  // Before resume() there is no connection on which to close, so the task ends like any other
  // cancelled one, with NSURLErrorCancelled, and the code and reason are not used.
  if (state() == State::Suspended) {
    cancel();
    return;
  }
  TransferWorker::shared().webSocketClose(
      std::static_pointer_cast<URLSessionWebSocketTask>(shared_from_this()),
      static_cast<std::uint16_t>(code), reason.value_or(foundation::Data()));
}

std::int64_t URLSessionWebSocketTask::closeCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeCode_;
}

std::optional<foundation::Data> URLSessionWebSocketTask::closeReason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeReason_;
}

std::int64_t URLSessionWebSocketTask::maximumMessageSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maximumMessageSize_;
}

void URLSessionWebSocketTask::setMaximumMessageSize(std::int64_t size) {
  // The lock lets the limit be changed while another thread reads it through maximumMessageSize().
  std::lock_guard<std::mutex> lock(mutex_);
  maximumMessageSize_ = size;
}

}  // namespace platform::net
