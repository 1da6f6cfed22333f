#pragma once

// Web-socket tasks: an RFC 6455 client on a connection the transfer library opens in
// connect-only mode, so that proxies (a CONNECT tunnel for ws:// too, with the same 407
// challenges) and server trust (the same challenge before any byte leaves) are exactly those of
// every other task of the session. The worker thread then speaks the protocol itself: the
// opening handshake (status 101 and Sec-WebSocket-Accept checked; the answer becomes the task's
// response), masked client frames, fragments reassembled, text checked as UTF-8, pings answered,
// messages over maximumMessageSize refused (close 1009), and the closing handshake.
//
// The delegate hears didOpenWithProtocol once the handshake succeeded, didCloseWithCode when a
// close frame of the server ended the closing handshake (whichever side began it), and
// didCompleteWithError last: no error after a closing handshake, -999 after cancel(), the
// handshake's failure (-1011, the answer kept as the response), or the connection's loss (-1005).
// Receive, send and ping handlers run on the session's queue. Messages received before the socket
// ended stay receivable, in order; handlers still waiting when it ends are answered with an error
// (ENOTCONN in NSPOSIXErrorDomain, EMSGSIZE for a message over the maximum, EPROTO for a protocol
// fault of the server).

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/net/URLSession.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace platform::net {

inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

struct URLSessionWebSocketMessage {
  enum class Type { Data = 0, String = 1 };
  Type type = Type::Data;
  foundation::Data data;  // Data
  std::string string;     // String

  static URLSessionWebSocketMessage withString(std::string s) {
    URLSessionWebSocketMessage m;
    m.type = Type::String;
    m.string = std::move(s);
    return m;
  }
  static URLSessionWebSocketMessage withData(foundation::Data d) {
    URLSessionWebSocketMessage m;
    m.type = Type::Data;
    m.data = std::move(d);
    return m;
  }
};

enum URLSessionWebSocketCloseCode : std::int64_t {
  URLSessionWebSocketCloseCodeInvalid = 0,
  URLSessionWebSocketCloseCodeNormalClosure = 1000,
  URLSessionWebSocketCloseCodeGoingAway = 1001,
  URLSessionWebSocketCloseCodeProtocolError = 1002,
  URLSessionWebSocketCloseCodeUnsupportedData = 1003,
  URLSessionWebSocketCloseCodeNoStatusReceived = 1005,
  URLSessionWebSocketCloseCodeAbnormalClosure = 1006,
  URLSessionWebSocketCloseCodeInvalidFramePayloadData = 1007,
  URLSessionWebSocketCloseCodePolicyViolation = 1008,
  URLSessionWebSocketCloseCodeMessageTooBig = 1009,
  URLSessionWebSocketCloseCodeInternalServerError = 1011,
};

// An error of NSPOSIXErrorDomain with the system's text for `code`.
foundation::Error posixError(int code);

class URLSessionWebSocketTask : public URLSessionTask {
 public:
  using ReceiveHandler = std::function<void(std::optional<URLSessionWebSocketMessage>,
                                            std::optional<foundation::Error>)>;
  using SendHandler = std::function<void(std::optional<foundation::Error>)>;

  // Sends one message; the handler gets nil once its bytes are written, else the error.
  // Messages given before the socket opened are sent once it has.
  void sendMessage(const URLSessionWebSocketMessage& message, SendHandler completion);
  // The next message, in the order they arrived.
  void receiveMessageWithCompletionHandler(ReceiveHandler completion);
  // Sends a ping; the handler gets nil when the pong arrives, else the error.
  void sendPingWithPongReceiveHandler(SendHandler handler);
  // Begins the closing handshake with the code and reason (at most 123 bytes are sent); before
  // the socket opened, the task is cancelled.
  void cancelWithCloseCode(std::int64_t code, const std::optional<foundation::Data>& reason);

  // The code and reason of the server's close frame (Invalid and nil until one arrived).
  std::int64_t closeCode() const;
  std::optional<foundation::Data> closeReason() const;
  // The largest message taken (1 MiB by default); set before resume().
  std::int64_t maximumMessageSize() const;
  void setMaximumMessageSize(std::int64_t size);

  URLSessionWebSocketTask(Key, std::uint64_t identifier, URLRequest request,
                          std::weak_ptr<URLSession> session);

 private:
  friend class TransferWorker;
  std::int64_t closeCode_ = URLSessionWebSocketCloseCodeInvalid;
  std::optional<foundation::Data> closeReason_;
  std::int64_t maximumMessageSize_ = 1024 * 1024;
  // Messages received before the socket ended that nobody had asked for yet.
  std::deque<URLSessionWebSocketMessage> leftover_;
};

}  // namespace platform::net
