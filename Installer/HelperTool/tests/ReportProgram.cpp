// A program the helper tool's tests have the helper launch: it writes its real and effective
// user, its working folder and its arguments, one per line, to the FIFO "report.fifo" of the
// test's root folder (ORV_ROOT), then "end".

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("ORV_ROOT");
  if (!root) return 2;
  const std::string report = std::string(root) + "/report.fifo";
  std::string text =
      "uid " + std::to_string(::getuid()) + "\neuid " + std::to_string(::geteuid()) + "\n";
  char cwd[4096];
  text += "cwd " + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (int i = 1; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
  text += "end\n";
  int fd = ::open(report.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 3;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok ? 0 : 4;
}
