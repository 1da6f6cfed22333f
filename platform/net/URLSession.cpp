/*
 * Creates tasks, tracks the running ones and hands results back on the delegate queue, while the
 * shared TransferWorker does the transfers. A task begins suspended; resume() enters it in the
 * session's running set and passes it to the worker, and deliverCompletion() calls the handler or
 * delegate and then takes it out through taskEnded(). Invalidation waits until that set is empty.
 * Session and task each have a mutex; the code here does not take one while holding the other, and
 * calls handlers and delegates with neither held.
 */
#include "platform/net/URLSession.h"

#include "platform/net/DownloadFile.h"
#include "platform/net/TransferWorker.h"
#include "platform/sys/ProxySettings.h"

#include <unistd.h>

#include <cstdio>

namespace platform::net {

namespace {

std::atomic<std::uint64_t> nextSessionKey{1};

foundation::Value::Dictionary systemProxies() {
  // Host and port are set just for an enabled proxy, while the enable flags and the exceptions
  // list are set in every case. The result is therefore not empty even when the system has no
  // proxy.
  sys::ProxySettings s = sys::readSystemProxySettings();
  foundation::Value::Dictionary d;
  d.set(kCFNetworkProxiesHTTPEnable, static_cast<std::int64_t>(s.httpEnable ? 1 : 0));
  d.set(kCFNetworkProxiesHTTPSEnable, static_cast<std::int64_t>(s.httpsEnable ? 1 : 0));
  if (s.httpEnable) {
    d.set(kCFNetworkProxiesHTTPProxy, s.httpProxy);
    d.set(kCFNetworkProxiesHTTPPort, static_cast<std::int64_t>(s.httpPort));
  }
  if (s.httpsEnable) {
    d.set(kCFNetworkProxiesHTTPSProxy, s.httpsProxy);
    d.set(kCFNetworkProxiesHTTPSPort, static_cast<std::int64_t>(s.httpsPort));
  }
  foundation::Value::Array exceptions;
  for (const auto& e : s.exceptions) {
    exceptions.emplace_back(e);
  }
  d.set(kCFNetworkProxiesExceptionsList, std::move(exceptions));
  return d;
}

}  // namespace

// --- delegate defaults -------------------------------------------------------------------------

void URLSessionDelegate::didReceiveChallenge(const std::shared_ptr<URLSession>&,
                                             const std::shared_ptr<URLSessionTask>&,
                                             const URLAuthenticationChallenge&,
                                             ChallengeCompletion completion) {
  completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}

void URLSessionDelegate::didReceiveResponse(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
    const HTTPURLResponse&, std::function<void(URLSessionResponseDisposition)> completion) {
  completion(URLSessionResponseDisposition::Allow);
}

// --- tasks -------------------------------------------------------------------------------------

URLSessionTask::URLSessionTask(Key, Kind kind, std::uint64_t identifier, URLRequest request,
                               std::weak_ptr<URLSession> session)
    : kind_(kind),
      identifier_(identifier),
      request_(std::move(request)),
      session_(std::move(session)) {}

URLSessionTask::State URLSessionTask::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::optional<HTTPURLResponse> URLSessionTask::response() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_;
}

std::optional<foundation::Error> URLSessionTask::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// The one gate to the Completed state: the first caller gets true and should deliver the outcome,
// and a later caller gets false and changes nothing. This keeps a cancellation racing with a
// normal end from reporting twice. Without a response argument a response stored earlier is kept,
// whereas the error is overwritten even by nullopt.
bool URLSessionTask::complete(std::optional<HTTPURLResponse> response,
                              std::optional<foundation::Error> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::Completed) {
    return false;
  }
  state_ = State::Completed;
  if (response) {
    response_ = std::move(response);
  }
  error_ = std::move(error);
  return true;
}

void URLSessionTask::resume() {
  auto session = session_.lock();
  {
    // Test and change happen under one lock, so of two simultaneous calls just one goes on to
    // start the task.
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Suspended) {
      return;
    }
    state_ = State::Running;
  }
  bool accepted = false;
  if (session) {
    // Checking invalidating_ and inserting under the same lock means an invalidation either finds
    // this task in running_ or makes it be refused here. With two separate locks the session could
    // become invalid while a task was about to start.
    std::lock_guard<std::mutex> lock(session->mutex_);
    if (!session->invalidating_) {
      session->running_.insert(shared_from_this());
      accepted = true;
    }
  }
  if (!accepted) {
    // A task of an invalidated session never starts.
    if (complete(std::nullopt, urlError(NSURLErrorCancelled, request_.url)) && session) {
      deliverCompletion(session, shared_from_this(), std::nullopt, nullptr);
    }
    return;
  }
  // session_ is weak, so this reference keeps the session alive during the transfer even if the
  // caller drops it. Together with running_ it forms a cycle, which deliverCompletion() breaks.
  keepSession_ = session;
  TransferWorker::shared().start(shared_from_this());
}

void URLSessionTask::cancel() {
  bool neverStarted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Completed || state_ == State::Canceling) {
      return;
    }
    // A suspended task was not handed to the worker, so it is completed and reported from here. A
    // started one is marked Canceling and the worker is asked to end it.
    neverStarted = state_ == State::Suspended;
    if (!neverStarted) {
      state_ = State::Canceling;
    }
  }
  if (neverStarted) {
    auto session = session_.lock();
    if (complete(std::nullopt, urlError(NSURLErrorCancelled, request_.url)) && session) {
      deliverCompletion(session, shared_from_this(), std::nullopt, nullptr);
    }
    return;
  }
  TransferWorker::shared().cancel(shared_from_this());
}

// --- sessions ----------------------------------------------------------------------------------

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
    std::shared_ptr<dispatch::Queue> delegateQueue) {
  return std::make_shared<URLSession>(Key{}, std::move(configuration), std::move(delegate),
                                      std::move(delegateQueue));
}

URLSession::URLSession(Key, URLSessionConfiguration configuration,
                       std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<dispatch::Queue> queue)
    : key_(nextSessionKey.fetch_add(1)),
      configuration_(std::move(configuration)),
      queue_(std::move(queue)),
      delegate_(std::move(delegate)) {
  // The label is a 32-character prefix and 16 hex digits, 49 bytes with the terminator, which fits
  // the buffer. Key 1 gives the ending 0000000000000001.
  if (!queue_) {
    char label[64];
    std::snprintf(label, sizeof label, "com.orvane.platform.net.session.%016lX",
                  static_cast<unsigned long>(key_));
    queue_ = dispatch::Queue::serial(label);
  }
  // Presence decides, not content: an empty dictionary is used as it stands, and the system
  // settings are then not read.
  proxies_ = configuration_.connectionProxyDictionary ? *configuration_.connectionProxyDictionary
                                                      : systemProxies();
}

URLSession::~URLSession() {
  // No worker yet: this session never had a transfer, so the worker holds nothing of it.
  if (auto* worker = TransferWorker::existing()) worker->forgetSession(key_);
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

bool URLSession::isInvalidated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return invalidated_;
}

std::shared_ptr<URLSessionTask> URLSession::makeTask(URLSessionTask::Kind kind,
                                                     const URLRequest& request) {
  std::uint64_t identifier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock gives each task of the session its own number, counting from 1; other sessions
    // count separately.
    identifier = nextTaskIdentifier_++;
  }
  URLRequest effective = request;
  // Zero or a negative value takes the session's time-out; 30 stays 30.
  if (effective.timeoutInterval <= 0) {
    effective.timeoutInterval = configuration_.timeoutIntervalForRequest;
  }
  for (const auto& [name, value] : configuration_.HTTPAdditionalHeaders.all()) {
    // The request's own field wins over the session's, in whatever case it is written. An empty
    // value counts as present, so a request can keep a session header from being filled in.
    if (!effective.headers.value(name)) {
      effective.headers.set(name, value);
    }
  }
  return std::make_shared<URLSessionTask>(URLSessionTask::Key{}, kind, identifier,
                                          std::move(effective), weak_from_this());
}

std::shared_ptr<URLSessionTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                DataTaskCompletion completion) {
  auto task = makeTask(URLSessionTask::Kind::Data, request);
  task->dataCompletion_ = std::move(completion);
  // The body is put in uploadBody_, the same member that upload tasks fill. Without a completion
  // handler the outcome goes to the delegate instead.
  if (request.httpBody) {
    task->uploadBody_ = *request.httpBody;
  }
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                                  foundation::Data body,
                                                                  DataTaskCompletion completion) {
  auto task = makeTask(URLSessionTask::Kind::Upload, request);
  task->dataCompletion_ = std::move(completion);
  // The body argument is what fills uploadBody_; an httpBody in the request is not copied there.
  task->uploadBody_ = std::move(body);
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::downloadTaskWithRequest(
    const URLRequest& request, DownloadTaskCompletion completion) {
  auto task = makeTask(URLSessionTask::Kind::Download, request);
  task->downloadCompletion_ = std::move(completion);
  return task;
}

// Must be called with the lock held. It returns with the lock released when it invalidates the
// session and still held otherwise, so callers must not touch guarded members afterwards. With two
// tasks running, finishTasksAndInvalidate() leaves here early, the first taskEnded() does too, and
// the second one invalidates.
void URLSession::invalidateIfDoneLocked(std::unique_lock<std::mutex>& lock) {
  if (!invalidating_ || invalidated_ || !running_.empty()) {
    return;
  }
  invalidated_ = true;
  // Moving the delegate out ends the session's hold on it; the queued block keeps it alive until
  // it has been notified. As invalidated_ is already set, the notice is queued just once.
  auto delegate = std::move(delegate_);
  delegate_.reset();
  lock.unlock();
  auto self = shared_from_this();
  queue_->async([self, delegate] {
    if (delegate) {
      delegate->didBecomeInvalidWithError(self, std::nullopt);
    }
  });
}

void URLSession::finishTasksAndInvalidate() {
  std::unique_lock<std::mutex> lock(mutex_);
  invalidating_ = true;
  invalidateIfDoneLocked(lock);
}

void URLSession::invalidateAndCancel() {
  std::set<std::shared_ptr<URLSessionTask>> running;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    invalidating_ = true;
    // The set is copied because cancel() must run without the session lock, and tasks that end
    // meanwhile erase themselves from running_. Suspended tasks are not in the set; resume()
    // refuses them from now on.
    running = running_;
    invalidateIfDoneLocked(lock);
  }
  for (const auto& task : running) {
    task->cancel();
  }
}

void URLSession::resetWithCompletionHandler(std::function<void()> completion) {
  // The new generation is in place before the handler is queued. Running tasks are not cancelled.
  generation_.fetch_add(1);
  if (completion) {
    queue_->async(std::move(completion));
  }
}

void URLSession::taskEnded(const std::shared_ptr<URLSessionTask>& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A task that was refused or cancelled before its start is not in the set, and erasing it then
  // does nothing.
  running_.erase(task);
  invalidateIfDoneLocked(lock);
}

// --- completion --------------------------------------------------------------------------------

void deliverCompletion(const std::shared_ptr<URLSession>& session,
                       const std::shared_ptr<URLSessionTask>& task,
                       std::optional<foundation::Data> data, std::shared_ptr<DownloadFile> file) {
  // The block reads the response and error from the task when it runs, so complete() has to come
  // before this call. It holds session and task strongly, which keeps both alive until the last
  // line of the block.
  session->delegateQueue()->async([session, task, data = std::move(data), file] {
    auto response = task->response();
    auto error = task->error();
    if (task->kind() == URLSessionTask::Kind::Download && task->downloadCompletion_) {
      std::optional<std::string> path;
      // The file is asked for its name just when the transfer succeeded, so a failed download
      // passes no path.
      if (!error && file) {
        path = file->name();
        if (!path) {
          // The download could not be given a name for the handler.
          error = urlError(NSURLErrorCannotCreateFile, task->originalRequest().url);
        }
      }
      task->downloadCompletion_(path, response, error);
    } else if (task->kind() != URLSessionTask::Kind::Download && task->dataCompletion_) {
      // Data is withheld when there is an error, even if part of the body was passed in.
      task->dataCompletion_(error ? std::nullopt : data, response, error);
    } else if (auto delegate = session->delegate()) {
      delegate->didCompleteWithError(session, task, error);
    }
    if (file) {
      // The name goes away as soon as the handler has returned, so a handler must move, copy or
      // open the file before returning.
      file->removeName();
    }
    // Handlers may hold the task; drop them so nothing keeps a cycle alive.
    task->dataCompletion_ = nullptr;
    task->downloadCompletion_ = nullptr;
    task->keepSession_.reset();
    // Comes last so that an invalidation triggered by this task is queued after its completion has
    // been reported. The captured session keeps the object alive although keepSession_ was just
    // reset.
    session->taskEnded(task);
  });
}

}  // namespace platform::net
