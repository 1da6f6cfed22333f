#pragma once

// Per-thread state of the dispatch layer and small helpers shared by its parts. Not for callers
// outside platform/dispatch.

#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/Qos.h"

namespace platform::dispatch {

class Queue;

namespace detail {

struct Frame {
  const Queue* queue;
  bool exclusive;  // the block holds the whole queue (serial queue or barrier)
};

struct ThreadContext {
  std::vector<Frame> frames;  // queues whose blocks this thread is running, innermost last
  int qos = -1;               // -1: not inside a block; see qos_class_self()
  bool worker = false;        // a thread of the worker pool
  bool blocking = false;      // inside WorkerPool::Blocking
};

ThreadContext& context();

bool isProcessMainThread();

// One line on standard error for programming errors that libdispatch would crash on.
void report(const std::string& message);

// Starts a detached thread with the asynchronous signals blocked, so that signals meant for the
// program (and read by signal sources) never land on a thread of this layer.
void spawnThread(const char* name, std::function<void()> body);

}  // namespace detail
}  // namespace platform::dispatch
