#pragma once

// The layer's own threads (connection readers, listeners) and the callbacks it runs on dispatch
// queues, kept so that a process can end while connections and listeners are still live.
//
// Starting threads registers an exit handler (again, now and then, so that it runs before the
// static objects the handlers made). When the process exits (return from main or `exit`), it
// stops the layer: from then on no handler of the layer runs any more (replies, error handlers,
// interruption and invalidation handlers, delegates, exported objects); every thread is woken
// through its wake function and joined, and callbacks of the layer running on dispatch queues are
// waited for. A thread that calls `exit` is not waited for by itself. Handlers already running
// when the process exits run to their end; one that never returns is given up on after a safety
// time-out.

#include <functional>

namespace platform::xpc::detail {

// Starts `body` on a thread of the layer; `wake` makes the body return soon (it may run on any
// thread, at any time while the body runs, and must not block for long). False, without a
// thread, once the process is exiting. Throws std::system_error when no thread can be made.
bool startLayerThread(std::function<void()> body, std::function<void()> wake);

// True once the process is exiting: no handler may run any more.
bool layerExiting();

// Scope of a layer callback run outside the layer's threads (on a dispatch queue). Converts to
// false once the process is exiting: the callback must then do nothing.
class LayerCallbackScope {
 public:
  LayerCallbackScope();
  ~LayerCallbackScope();
  LayerCallbackScope(const LayerCallbackScope&) = delete;
  LayerCallbackScope& operator=(const LayerCallbackScope&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
};

}  // namespace platform::xpc::detail
