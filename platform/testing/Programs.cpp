/*
 * Looks up a program and runs it to its end, collecting what it prints. runProgram takes the path
 * from programOnPath, starts a Task with both output streams on one pipe, reads that pipe to its
 * end and then waits for the exit.
 */
#include "platform/testing/Programs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/foundation/Task.h"

namespace platform::testing {

std::string programOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry, as in "/bin::/usr/bin", is skipped and not taken as the current folder.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int runProgram(const std::vector<std::string>& words, std::string* output) {
  using platform::foundation::Task;
  std::string text;
  const std::string program = words.empty() ? std::string() : programOnPath(words[0]);
  auto pipe = platform::foundation::Pipe::make();
  // Empty `words` also leaves `program` empty and returns here, so begin() + 1 below has an
  // element to step over.
  if (program.empty() || !pipe) {
    if (output) *output = words.empty() ? "nothing to run" : "no program " + words[0];
    return 127;
  }
  Task task;
  task.setLaunchPath(program);
  task.setArguments(std::vector<std::string>(words.begin() + 1, words.end()));
  task.setStandardInput(Task::Stream::nullDevice());
  task.setStandardOutput(Task::Stream::pipe(pipe));
  task.setStandardError(Task::Stream::pipe(pipe));
  platform::foundation::Error error("", 0);
  if (!task.launch(&error)) {
    if (output) *output = program + " did not start: " + error.localizedDescription();
    return 127;
  }
  // The read below sees the end only when no write end is open; with this one still open it would
  // wait for good after the program had ended.
  pipe->closeWriteEnd();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(pipe->readDescriptor(), chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Waiting comes after the reading: a program that fills the pipe would otherwise block and never
  // exit.
  task.waitUntilExit();
  if (output) *output = std::move(text);
  return task.terminationReason() == Task::TerminationReason::Exit ? task.terminationStatus()
                                                                   : 128 + task.terminationStatus();
}

}  // namespace platform::testing
