#pragma once

// URL sessions on libcurl.
//
// A session runs data, upload and download tasks through one process-wide worker thread that
// makes every transfer-library call (its multi interface). Each session owns its connections,
// TLS sessions and cookies (a share handle of its own, replaced by a reset) and a serial queue
// on which its delegate and the completion handlers are called. Session calls never wait for the
// worker: they post and return.
//
// Server trust is judged, before any byte of the request leaves, by the delegate's challenge
// answer (a credential for the trust accepts; default handling evaluates the chain against the
// system anchors for the host). HTTP 401 (Basic, Digest) and 407 become challenges: a credential
// retries the request (used for this request only), a refusal of it comes back with failure
// count 1, no credential delivers the 401/407 response, cancel ends the task with -999.
//
// The request's time-out is idle time: no byte in either direction (handshake included) for
// that long ends the task with -1001; a steady transfer may take as long as it needs.

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace platform::net {

// Keys of a connection proxy dictionary (the platform's network-proxy keys).
inline constexpr const char* kCFNetworkProxiesHTTPEnable = "HTTPEnable";
inline constexpr const char* kCFNetworkProxiesHTTPProxy = "HTTPProxy";
inline constexpr const char* kCFNetworkProxiesHTTPPort = "HTTPPort";
inline constexpr const char* kCFNetworkProxiesHTTPSEnable = "HTTPSEnable";
inline constexpr const char* kCFNetworkProxiesHTTPSProxy = "HTTPSProxy";
inline constexpr const char* kCFNetworkProxiesHTTPSPort = "HTTPSPort";
inline constexpr const char* kCFNetworkProxiesExceptionsList = "ExceptionsList";

// TLS protocol versions (the platform's SSLProtocol values).
enum class TLSProtocol : int { TLS1_0 = 4, TLS1_1 = 7, TLS1_2 = 8, TLS1_3 = 10 };

struct URLSessionConfiguration {
  // An ephemeral configuration: nothing is kept beyond the session.
  static URLSessionConfiguration ephemeralSessionConfiguration() { return {}; }

  TLSProtocol TLSMinimumSupportedProtocol = TLSProtocol::TLS1_0;
  URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  bool URLCache = false;  // no cache is kept in any case
  // nullopt: follow the system's proxy settings (read when the session is made); an empty
  // dictionary: direct; otherwise the proxies of the dictionary's keys above.
  std::optional<foundation::Value::Dictionary> connectionProxyDictionary;
  // The time-out of requests that do not set their own (seconds).
  double timeoutIntervalForRequest = 60;
  // The longest a whole transfer may take, connection to last byte (seconds); 0: no bound.
  double timeoutIntervalForResource = 3600;
  HeaderFields HTTPAdditionalHeaders;
};

class URLSession;
class URLSessionTask;
class URLSessionWebSocketTask;
class DownloadFile;
void deliverCompletion(const std::shared_ptr<URLSession>& session,
                       const std::shared_ptr<URLSessionTask>& task,
                       std::optional<foundation::Data> data, std::shared_ptr<DownloadFile> file);

enum class URLSessionResponseDisposition { Cancel = 0, Allow = 1 };

// A session's delegate. Every call runs on the session's delegate queue, one at a time. Tasks
// made with a completion handler report only challenges here.
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;
  using ChallengeCompletion =
      std::function<void(URLSessionAuthChallengeDisposition, std::optional<URLCredential>)>;
  // Default: default handling.
  virtual void didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                   const std::shared_ptr<URLSessionTask>& task,
                                   const URLAuthenticationChallenge& challenge,
                                   ChallengeCompletion completion);
  // Before any piece of the body; default: allow.
  virtual void didReceiveResponse(const std::shared_ptr<URLSession>& session,
                                  const std::shared_ptr<URLSessionTask>& task,
                                  const HTTPURLResponse& response,
                                  std::function<void(URLSessionResponseDisposition)> completion);
  virtual void didReceiveData(const std::shared_ptr<URLSession>&,
                              const std::shared_ptr<URLSessionTask>&, const foundation::Data&) {}
  virtual void didCompleteWithError(const std::shared_ptr<URLSession>&,
                                    const std::shared_ptr<URLSessionTask>&,
                                    const std::optional<foundation::Error>&) {}
  virtual void didBecomeInvalidWithError(const std::shared_ptr<URLSession>&,
                                         const std::optional<foundation::Error>&) {}
  // A web socket's opening handshake succeeded (the server's chosen subprotocol, if any).
  virtual void didOpenWithProtocol(const std::shared_ptr<URLSession>&,
                                   const std::shared_ptr<URLSessionWebSocketTask>&,
                                   const std::optional<std::string>&) {}
  // A web socket's closing handshake ended (either side began it): the server's code and reason.
  virtual void didCloseWithCode(const std::shared_ptr<URLSession>&,
                                const std::shared_ptr<URLSessionWebSocketTask>&, std::int64_t,
                                const std::optional<foundation::Data>&) {}
};

using DataTaskCompletion =
    std::function<void(std::optional<foundation::Data>, std::optional<HTTPURLResponse>,
                       std::optional<foundation::Error>)>;
// The location is a file that is removed once the handler returns.
using DownloadTaskCompletion = std::function<void(
    std::optional<std::string>, std::optional<HTTPURLResponse>, std::optional<foundation::Error>)>;

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class Kind { Data, Upload, Download, WebSocket };
  enum class State { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

  virtual ~URLSessionTask() = default;
  // Starts the task (once; later calls do nothing).
  void resume();
  // Ends the task with NSURLErrorCancelled unless it has completed already.
  void cancel();

  Kind kind() const { return kind_; }
  State state() const;
  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return request_; }
  std::optional<HTTPURLResponse> response() const;
  std::optional<foundation::Error> error() const;
  std::shared_ptr<URLSession> session() const { return session_.lock(); }

  // Internal: made by the session.
  struct Key {};
  URLSessionTask(Key, Kind kind, std::uint64_t identifier, URLRequest request,
                 std::weak_ptr<URLSession> session);

 protected:
  friend class URLSession;
  friend class TransferWorker;
  friend struct Transfer;
  friend void deliverCompletion(const std::shared_ptr<URLSession>&,
                                const std::shared_ptr<URLSessionTask>&,
                                std::optional<foundation::Data>, std::shared_ptr<DownloadFile>);

  // Marks the task completed once; false when it was already.
  bool complete(std::optional<HTTPURLResponse> response, std::optional<foundation::Error> error);

  const Kind kind_;
  const std::uint64_t identifier_;
  const URLRequest request_;
  std::weak_ptr<URLSession> session_;
  std::shared_ptr<URLSession> keepSession_;  // while running
  DataTaskCompletion dataCompletion_;
  DownloadTaskCompletion downloadCompletion_;
  foundation::Data uploadBody_;

  mutable std::mutex mutex_;
  State state_ = State::Suspended;
  std::optional<HTTPURLResponse> response_;
  std::optional<foundation::Error> error_;
};

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // The delegate is held until the session becomes invalid. Without a queue the session makes a
  // serial queue of its own.
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate = nullptr,
      std::shared_ptr<dispatch::Queue> delegateQueue = nullptr);

  std::shared_ptr<URLSessionTask> dataTaskWithRequest(const URLRequest& request,
                                                      DataTaskCompletion completion = nullptr);
  std::shared_ptr<URLSessionTask> uploadTaskWithRequest(const URLRequest& request,
                                                        foundation::Data body,
                                                        DataTaskCompletion completion = nullptr);
  std::shared_ptr<URLSessionTask> downloadTaskWithRequest(
      const URLRequest& request, DownloadTaskCompletion completion = nullptr);
  // A web socket to a ws:// or wss:// URL (URLSessionWebSocketTask.h); it reports to the
  // delegate.
  std::shared_ptr<URLSessionWebSocketTask> webSocketTaskWithRequest(const URLRequest& request);

  // No new task starts; the session becomes invalid once its running tasks have ended.
  void finishTasksAndInvalidate();
  // Cancels every task and invalidates.
  void invalidateAndCancel();
  // Later tasks use new connections, TLS sessions and an empty cookie store; effective before it
  // returns. The handler runs on the delegate queue.
  void resetWithCompletionHandler(std::function<void()> completion);

  // The session's key: unique for the life of the process (logged as %016lX).
  std::uint64_t key() const { return key_; }
  const URLSessionConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<dispatch::Queue>& delegateQueue() const { return queue_; }
  std::shared_ptr<URLSessionDelegate> delegate() const;
  bool isInvalidated() const;

  // The proxies in effect: the configuration's dictionary, or the system's settings as read when
  // the session was made.
  const foundation::Value::Dictionary& effectiveProxies() const { return proxies_; }
  // Bumped by each reset; the worker gives each generation its own share handle.
  std::uint64_t generation() const { return generation_.load(); }

  struct Key {};
  URLSession(Key, URLSessionConfiguration configuration,
             std::shared_ptr<URLSessionDelegate> delegate, std::shared_ptr<dispatch::Queue> queue);
  ~URLSession();

 private:
  friend class URLSessionTask;
  friend class URLSessionWebSocketTask;
  friend class TransferWorker;
  friend void deliverCompletion(const std::shared_ptr<URLSession>&,
                                const std::shared_ptr<URLSessionTask>&,
                                std::optional<foundation::Data>, std::shared_ptr<DownloadFile>);
  std::shared_ptr<URLSessionTask> makeTask(URLSessionTask::Kind kind, const URLRequest& request);
  // Called (any thread) when a task has completed.
  void taskEnded(const std::shared_ptr<URLSessionTask>& task);
  void invalidateIfDoneLocked(std::unique_lock<std::mutex>& lock);

  const std::uint64_t key_;
  const URLSessionConfiguration configuration_;
  std::shared_ptr<dispatch::Queue> queue_;
  foundation::Value::Dictionary proxies_;
  std::atomic<std::uint64_t> generation_{0};

  mutable std::mutex mutex_;
  std::shared_ptr<URLSessionDelegate> delegate_;
  std::uint64_t nextTaskIdentifier_ = 1;
  std::set<std::shared_ptr<URLSessionTask>> running_;
  bool invalidating_ = false;
  bool invalidated_ = false;
};

}  // namespace platform::net
