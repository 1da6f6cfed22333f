#pragma once

// A check that must run in another process made from this one, with the test's own code and
// memory (as another user, or several processes at once): the child runs a function and ends
// with its answer, its standard output going to a pipe that this object reads. The child is
// killed and reaped when the object goes, if it has not been waited for.

#include <sys/types.h>

#include <functional>
#include <string>

namespace platform::testing {

class ForkedChild {
 public:
  // Forks; the child runs `body` and ends with _exit of its answer (standard output flushed
  // first). Only code that is safe after a fork belongs in `body` of a program with threads: the
  // child has only the forking thread, so work handed to other threads (a dispatch queue, in a
  // destructor too) waits for good. Such a body ends the child itself with fflush(stdout) and
  // _exit before those destructors run.
  explicit ForkedChild(const std::function<int()>& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads the child's output to its end and reaps it: its exit status, 128 + the signal that
  // ended it, or -1 when no child was made (or it was waited for already).
  int wait();
  // What the child wrote to its standard output (complete after wait()).
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fromChild_ = -1;
  std::string output_;
};

}  // namespace platform::testing
