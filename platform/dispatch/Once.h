#pragma once

// One-time initialisation: the function runs once per flag, other callers wait for it; when it
// throws, the next caller runs it again.

#include <mutex>
#include <utility>

namespace platform::dispatch {

using OnceFlag = std::once_flag;

template <class F>
void callOnce(OnceFlag& flag, F&& f) {
  std::call_once(flag, std::forward<F>(f));
}

}  // namespace platform::dispatch
