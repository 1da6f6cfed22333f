#pragma once

// Internal to the URL-session layer: the one worker thread that makes every transfer-library
// call. Everything here runs on that thread except post(), start(), cancel() and forgetSession(),
// which only queue work for it.

#include "platform/net/URLSession.h"
#include "platform/net/URLSessionWebSocketTask.h"

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::net {

struct Transfer;
struct Share;

class TransferWorker {
 public:
  static TransferWorker& shared();
  // The worker when some transfer has made it, else nullptr: what only tidies up (a session that
  // goes) never starts the worker and the transfer library, which may run while the process exits.
  static TransferWorker* existing();

  void start(std::shared_ptr<URLSessionTask> task);
  void cancel(std::shared_ptr<URLSessionTask> task);
  void forgetSession(std::uint64_t key);

  // Runs the job on the worker thread.
  void post(std::function<void()> job);

  // Web sockets (posted to the worker thread).
  void webSocketSend(std::shared_ptr<URLSessionWebSocketTask> task, std::uint8_t opcode,
                     foundation::Data payload, URLSessionWebSocketTask::SendHandler done);
  void webSocketReceive(std::shared_ptr<URLSessionWebSocketTask> task,
                        URLSessionWebSocketTask::ReceiveHandler done);
  void webSocketPing(std::shared_ptr<URLSessionWebSocketTask> task,
                     URLSessionWebSocketTask::SendHandler done);
  void webSocketClose(std::shared_ptr<URLSessionWebSocketTask> task, std::uint16_t code,
                      foundation::Data reason);

  // Internal callbacks (worker thread).
  void finish(Transfer& transfer, std::optional<foundation::Error> error);
  void answerChallenge(URLSessionTask* task, URLSessionAuthChallengeDisposition disposition,
                       std::optional<URLCredential> credential);
  void answerDisposition(URLSessionTask* task, URLSessionResponseDisposition disposition);

 private:
  TransferWorker();
  void run();
  void begin(Transfer& transfer);
  void completed(Transfer& transfer, int result);
  void raiseChallenge(Transfer& transfer);
  // Web sockets (worker thread).
  void webSocketConnected(Transfer& transfer);
  // Moves bytes both ways; false when the transfer has ended (it is gone then).
  bool serviceWebSocket(Transfer& transfer);
  bool takeHandshake(Transfer& transfer);
  bool takeFrames(Transfer& transfer, const std::uint8_t* data, std::size_t size);
  void endWebSocket(Transfer& transfer, std::optional<foundation::Error> error);
  Transfer* find(URLSessionTask* task);
  std::shared_ptr<Share> shareFor(const std::shared_ptr<URLSession>& session);

  // At exit: the worker stops at the top of its loop and is parked there, and the exit waits for
  // that (bounded), so that no transfer-library or TLS call runs while the process's exit
  // handlers free their state.
  static void stopAtExit();

  void* multi_ = nullptr;
  int wakeFd_ = -1;
  pid_t process_ = 0;  // the process whose thread this is (a forked child has none)
  std::thread::id threadId_;
  std::mutex mutex_;
  std::condition_variable stoppedChanged_;
  bool exiting_ = false;
  bool stopped_ = false;
  std::deque<std::function<void()>> jobs_;
  // Worker thread only.
  std::map<URLSessionTask*, std::unique_ptr<Transfer>> transfers_;
  std::map<std::uint64_t, std::shared_ptr<Share>> shares_;
  std::thread thread_;
};

// Delivers a task's end on its session's queue: the completion handler (or the delegate's
// didCompleteWithError), then the session's bookkeeping. A download's file gets its name right
// before the handler runs and loses it when the handler returns; it has none before, so a block
// that never runs (or a process that ends first) leaves nothing behind.
void deliverCompletion(const std::shared_ptr<URLSession>& session,
                       const std::shared_ptr<URLSessionTask>& task,
                       std::optional<foundation::Data> data, std::shared_ptr<DownloadFile> file);

}  // namespace platform::net
