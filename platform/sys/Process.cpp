/*
 * Reads process facts from /proc as text and parses them into records. Files are read whole by
 * readProcFile; processRecord and processControl reach them through one open folder descriptor,
 * while the single-file queries go by path. Failures travel as an empty optional, with the errno
 * value stored through the caller's pointer where the function takes one and it is not null.
 * tableRecord works on a finished record and touches no file, and the pidfd functions do not use
 * /proc here.
 */
#include "platform/sys/Process.h"

#include "platform/dispatch/Pidfd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform::sys {
namespace {

void setError(int* error, int value) {
  if (error) *error = value;
}

// Closes a descriptor when the scope ends. (platform/sys sits below platform/foundation and its
// descriptor owner, so it keeps this one-liner.)
struct Closer {
  // A negative descriptor is ignored, so a Closer can be set up before the result of the open is
  // checked.
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// The second number (the effective id) after `key` in /proc/<pid>/status, and the first.
bool ids(const std::string& status, const char* key, std::uint32_t* real,
         std::uint32_t* effective) {
  // The key carries its leading newline, so it matches only at the start of a line. For
  // "\nUid:\t1000\t0\t0\t0" the real id is 1000 and the effective id 0; strtoul skips the tabs.
  const auto at = status.find(key);
  if (at == std::string::npos) return false;
  const char* line = status.c_str() + at + std::char_traits<char>::length(key);
  char* next = nullptr;
  errno = 0;
  const unsigned long first = std::strtoul(line, &next, 10);
  // strtoul leaves the end pointer at its start when it finds no digits, which is how a missing
  // number is told from a real 0.
  if (next == line) return false;
  const char* second = next;
  const unsigned long other = std::strtoul(second, &next, 10);
  if (next == second) return false;
  *real = static_cast<std::uint32_t>(first);
  *effective = static_cast<std::uint32_t>(other);
  return true;
}

// Parses "pid (comm) state ppid ... starttime ..." into the record.
bool parseStat(const std::string& stat, ProcessRecord* record) {
  const auto open = stat.find('(');
  // The command name may itself hold ")" and blanks, so the last ")" ends it. In "42 (a) b) S 1
  // ..." the name is "a) b" and the fields start at "S".
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::vector<std::string_view> fields;  // from the state field (field 3) on
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // The state is field 3 of the file and has index 0 here, so the parent is field 4 at index 1 and
  // the start time field 22 at index 19. The loop above therefore stops after 20 fields, and a
  // shorter line is refused.
  constexpr std::size_t kPpid = 1, kStartTime = 19;  // counted from the state field
  if (fields.size() <= kStartTime) return false;
  record->name = stat.substr(open + 1, close - open - 1);
  record->ppid = static_cast<pid_t>(std::strtol(std::string(fields[kPpid]).c_str(), nullptr, 10));
  record->startTicks = std::strtoull(std::string(fields[kStartTime]).c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::optional<std::string> readProcFile(int dirfd, const char* name, int* error) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  const Closer closer{fd};
  if (fd < 0) {
    setError(error, errno);
    return std::nullopt;
  }
  std::string contents;
  char buffer[4096];
  // Files in /proc report a size of 0, so the length can't be asked beforehand; reading goes on
  // until read returns 0. A signal that interrupts a read just repeats it, and any other error
  // discards what was gathered.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      setError(error, errno);
      return std::nullopt;
    }
    if (n == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

// The folder /proc/<pid>, open; -1 with ESRCH in `error` when there is no such process.
int openProcessFolder(pid_t pid, int* error) {
  if (pid <= 0) {
    setError(error, ESRCH);
    return -1;
  }
  const std::string folder = "/proc/" + std::to_string(pid);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A missing folder means a missing process, so ENOENT is reported as ESRCH; other values, such
  // as EACCES, pass unchanged.
  if (dir < 0) setError(error, errno == ENOENT ? ESRCH : errno);
  return dir;
}

// A file of a process's folder; ESRCH in `error` when the process has gone meanwhile.
std::optional<std::string> readProcessFile(int dir, const char* name, int* error) {
  int failure = 0;
  auto contents = readProcFile(dir, name, &failure);
  if (!contents) setError(error, failure == ENOENT ? ESRCH : failure);
  return contents;
}

}  // namespace

std::optional<ProcessRecord> processRecord(pid_t pid, int* error) {
  const int dir = openProcessFolder(pid, error);
  const Closer closer{dir};
  if (dir < 0) return std::nullopt;
  const auto stat = readProcessFile(dir, "stat", error);
  // Status is read only after stat succeeded, so the error of the first failure is not overwritten
  // by a second one.
  const auto status = stat ? readProcessFile(dir, "status", error) : std::nullopt;
  if (!stat || !status) return std::nullopt;
  ProcessRecord record;
  record.pid = pid;
  if (!parseStat(*stat, &record) || !ids(*status, "\nUid:", &record.uid, &record.euid) ||
      !ids(*status, "\nGid:", &record.gid, &record.egid)) {
    setError(error, EINVAL);
    return std::nullopt;
  }
  return record;
}

std::optional<ProcessControl> processControl(pid_t pid, int* error) {
  const int dir = openProcessFolder(pid, error);
  const Closer closer{dir};
  if (dir < 0) return std::nullopt;
  const auto status = readProcessFile(dir, "status", error);
  if (!status) return std::nullopt;
  ProcessControl control;
  std::uint32_t uid = 0;
  const auto state = status->find("\nState:");
  const auto tracer = status->find("\nTracerPid:");
  if (state == std::string::npos || tracer == std::string::npos ||
      !ids(*status, "\nUid:", &uid, &control.euid)) {
    setError(error, EINVAL);
    return std::nullopt;
  }
  // 7 is the length of "\nState:" and 11, below, that of "\nTracerPid:". The string ends in a NUL,
  // so the skipping of blanks stops even when nothing follows.
  const char* s = status->c_str() + state + 7;
  while (*s == ' ' || *s == '\t') ++s;
  control.stopped = *s == 'T' || *s == 't';
  control.tracer = static_cast<pid_t>(std::strtol(status->c_str() + tracer + 11, nullptr, 10));
  // The owner of a file of the folder (not of the folder itself, which stays its user's),
  // looked up now: the kernel works it out on every stat.
  struct stat st {};
  if (::fstatat(dir, "status", &st, 0) != 0) {
    setError(error, errno);
    return std::nullopt;
  }
  // With effective user 0 the file belongs to root whether or not the process is dumpable, so the
  // owner proves nothing and the answer stays false.
  control.dumpable = control.euid != 0 && st.st_uid == control.euid;
  return control;
}

// Needs just one file, so it opens it by path without holding the process folder. A vanished
// process and a malformed line both give nothing.
std::optional<std::uint64_t> processStartTicks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const auto stat = readProcFile(AT_FDCWD, path.c_str());
  ProcessRecord record;
  if (!stat || !parseStat(*stat, &record)) return std::nullopt;
  return record.startTicks;
}

std::optional<std::vector<pid_t>> processIdentifiers(int* error) {
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    setError(error, errno);
    return std::nullopt;
  }
  std::vector<pid_t> pids;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be 0 before each call, hence the second reset in the loop, as strtol may set it too.
  errno = 0;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // The whole name must be a positive number: "123" is taken, "self" and "12a" are not.
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int failure = errno;
  ::closedir(proc);
  if (failure != 0) {
    setError(error, failure);
    return std::nullopt;
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> executablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target silently and adds no NUL. A result that fills the buffer may be
  // cut, so it is refused: 4095 bytes is the longest path returned.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<std::vector<std::string>> processArguments(pid_t pid, int* error) {
  if (pid <= 0) {
    setError(error, ESRCH);
    return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto area = readProcFile(AT_FDCWD, path.c_str(), error);
  if (!area) return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // "ls\0-l\0" gives "ls" and "-l", and two zeros in a row give an empty argument, which is kept.
  // An empty file, as for a kernel thread, gives an empty list rather than a failure.
  for (std::size_t end; (end = area->find('\0', start)) != std::string::npos; start = end + 1)
    arguments.push_back(area->substr(start, end - start));
  return arguments;
}

std::optional<std::int64_t> bootTime() {
  const auto stat = readProcFile(AT_FDCWD, "/proc/stat");
  if (!stat) return std::nullopt;
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // 7 is the length of "\nbtime ", newline and blank included.
  const char* digits = stat->c_str() + at + 7;
  char* end = nullptr;
  const long long seconds = std::strtoll(digits, &end, 10);
  if (end == digits) return std::nullopt;
  return seconds;
}

double clockTicksPerSecond() {
  // Asked from the system once, on the first call, and kept.
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ticks;
}

kinfo_proc tableRecord(const ProcessRecord& record) {
  kinfo_proc out;
  // Clears the reserved bytes as well. The copy of the name below writes at most 31 of the 32
  // bytes, so the last one stays 0 and a longer name is cut but still terminated.
  std::memset(&out, 0, sizeof out);
  out.p_pid = record.pid;
  out.p_ppid = record.ppid;
  out.p_uid = record.euid;
  out.p_gid = record.egid;
  out.p_starttime = record.startTicks;
  std::strncpy(out.p_comm, record.name.c_str(), sizeof out.p_comm - 1);
  return out;
}

// The qualified name matters: a plain pidfdOpen(pid) here would call this function itself.
int pidfdOpen(pid_t pid) { return platform::dispatch::pidfdOpen(pid); }

bool pidfdExited(int pidfd) {
  // The timeout of 0 makes poll answer at once; a result of 0 means that the pidfd is not readable
  // yet.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace platform::sys
