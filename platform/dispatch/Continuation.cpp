#include "platform/dispatch/Continuation.h"

#include <unistd.h>

#include <string_view>

namespace platform::dispatch {

void reportSecondResume() {
  constexpr std::string_view line = "Continuation resumed again; dropped\n";
  // One write, so the line is never torn by another thread's output.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform::dispatch
