#include "foundation/NSProcessInfo+Orvane.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "foundation/NSString+Orvane.h"
#include "platform/dispatch/Source.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/sys/SystemInfo.h"

namespace NSProcessInfo {
namespace {

using platform::dispatch::Queue;
using platform::foundation::FileDescriptor;

constexpr const char* kNoProcessInfo = "No process info found";
constexpr const char* kProcessReadFailed = "Failed to read data from sysctl.";

std::int64_t leadingInteger(std::string_view text) {
  return Value(std::string(text)).integerValue();
}

bool isUTF8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_ZERO_ERROR || status == U_BUFFER_OVERFLOW_ERROR ||
         status == U_STRING_NOT_TERMINATED_WARNING;
}

// A pid as the kernel's type; nothing for values no process can have.
std::optional<pid_t> toPid(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Reads a small file of /proc; an errno value on failure.
std::optional<std::string> readAt(int dirfd, const char* name, int* failure) {
  FileDescriptor fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *failure = errno;
    return std::nullopt;
  }
  std::string contents;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *failure = errno;
      return std::nullopt;
    }
    if (n == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::int64_t> bootSeconds() {
  int failure = 0;
  const auto stat = readAt(AT_FDCWD, "/proc/stat", &failure);
  if (!stat) return std::nullopt;
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return leadingInteger(std::string_view(*stat).substr(at + 7));
}

struct Record {
  std::int32_t ppid = 0;
  std::uint32_t uid = 0;
  std::uint32_t euid = 0;
  std::string name;
  Date startTime;
};

// The record of a process, or the error text. The folder is opened once so that every file read
// belongs to the same process, even if its pid is reused meanwhile.
std::optional<Record> readRecord(pid_t pid, std::string* error) {
  const std::string folder = "/proc/" + std::to_string(pid);
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int failure = 0;
  if (!dir) {
    *error = errno == ENOENT ? kNoProcessInfo : kProcessReadFailed;
    return std::nullopt;
  }
  const auto stat = readAt(dir.get(), "stat", &failure);
  const auto status = stat ? readAt(dir.get(), "status", &failure) : std::nullopt;
  if (!stat || !status) {
    *error = failure == ESRCH || failure == ENOENT ? kNoProcessInfo : kProcessReadFailed;
    return std::nullopt;
  }

  // "pid (comm) state ppid ..."; the name may hold blanks and parentheses.
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    *error = kProcessReadFailed;
    return std::nullopt;
  }
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  constexpr std::size_t kPpid = 1, kStartTime = 19;  // counted from the state field
  const auto uids = status->find("\nUid:");
  if (fields.size() <= kStartTime || uids == std::string::npos) {
    *error = kProcessReadFailed;
    return std::nullopt;
  }

  Record record;
  record.name = stat->substr(open + 1, close - open - 1);
  record.ppid = static_cast<std::int32_t>(leadingInteger(fields[kPpid]));
  char* next = nullptr;
  const char* line = status->c_str() + uids + 5;
  record.uid = static_cast<std::uint32_t>(std::strtoul(line, &next, 10));
  record.euid = static_cast<std::uint32_t>(std::strtoul(next, nullptr, 10));
  const double ticks =
      static_cast<double>(std::strtoull(std::string(fields[kStartTime]).c_str(), nullptr, 10));
  const double boot = static_cast<double>(bootSeconds().value_or(0));
  record.startTime = Date::dateWithTimeIntervalSince1970(
      boot + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  return record;
}

std::optional<std::string> executablePath(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

struct Account {
  std::string posixName;
  std::string fullName;
};

std::optional<Account> lookUpAccount(std::uint64_t uid) {
  if (uid > std::numeric_limits<uid_t>::max() - 1) return std::nullopt;  // -1 is no user
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc =
        ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    Account account{found->pw_name, found->pw_gecos ? found->pw_gecos : ""};
    account.fullName = account.fullName.substr(0, account.fullName.find(','));
    if (account.fullName.empty()) account.fullName = account.posixName;
    return account;
  }
}

std::optional<std::string> cachedName(std::uint64_t uid, bool full) {
  static std::map<std::uint64_t, std::string>& posixNameCache =
      *new std::map<std::uint64_t, std::string>();
  static std::map<std::uint64_t, std::string>& fullNameCache =
      *new std::map<std::uint64_t, std::string>();
  return userInfoQueue()->sync([&]() -> std::optional<std::string> {
    auto& cache = full ? fullNameCache : posixNameCache;
    if (auto it = cache.find(uid); it != cache.end()) return it->second;
    const auto account = lookUpAccount(uid);
    if (!account) return std::nullopt;
    const std::string& name = full ? account->fullName : account->posixName;
    cache.emplace(uid, name);
    return name;
  });
}

}  // namespace

const std::shared_ptr<Queue>& processInfoQueue() {
  static const auto& queue =
      *new auto(Queue::serial("com.orvane.nsprocessinfo_ext.processInfoQueue"));
  return queue;
}

const std::shared_ptr<Queue>& userInfoQueue() {
  static const auto& queue = *new auto(Queue::serial("com.orvane.nsprocessinfo_ext.userInfoQueue"));
  return queue;
}

const std::shared_ptr<Queue>& processExitQueue() {
  static const auto& queue =
      *new auto(Queue::serial("com.orvane.nsprocessinfo_ext.processExitQueue"));
  return queue;
}

OperatingSystemVersion osVersion() {
  const auto text = platform::sys::osVersion();
  if (!text) return {};
  std::int64_t parts[3] = {0, 0, 0};
  std::string_view rest = *text;
  for (auto& part : parts) {
    if (rest.empty()) break;
    const auto dot = rest.find('.');
    part = std::max<std::int64_t>(0, leadingInteger(rest.substr(0, dot)));
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

std::string osVersionString() {
  const auto v = osVersion();
  return std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion) + "." +
         std::to_string(v.patchVersion);
}

std::string systemMajorString() { return std::to_string(osVersion().majorVersion) + ".0"; }

std::int64_t systemMajorNumber() {
  const auto v = osVersion();
  return systemMajorNumberForSystemMajorString(std::to_string(v.majorVersion) + "." +
                                               std::to_string(v.minorVersion));
}

std::int64_t systemMajorNumberForSystemMajorString(std::string_view version) {
  constexpr auto kNone = std::numeric_limits<std::int64_t>::max();
  const auto dot = version.find('.');
  if (dot == std::string_view::npos || version.find('.', dot + 1) != std::string_view::npos)
    return kNone;
  const auto first = version.substr(0, dot);
  const auto second = version.substr(dot + 1);
  if (first.empty() || second.empty() || !NSString::isDecimalDigits(second)) return kNone;
  const std::int64_t major = leadingInteger(first);
  if (major < 10) return kNone;
  return major + 9;
}

std::string osName() {
  static const std::map<std::int64_t, const char*>& names =
      *new std::map<std::int64_t, const char*>{{12, kOVNSystemOSNameMonterey},
                                               {13, kOVNSystemOSNameVentura},
                                               {14, kOVNSystemOSNameSonoma}};
  const auto it = names.find(osVersion().majorVersion);
  if (it != names.end() && !NSString::isNilOrEmpty(std::string(it->second))) return it->second;
  return std::string(kOVNSystemOSNameOther) + " " + systemMajorString();
}

bool isMacOS12Monterey() { return systemMajorNumber() == 21; }
bool isMacOS12MontereyOrBelow() { return systemMajorNumber() < 22; }

std::string machineHardwareName() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  const std::string machine = names.machine;
  return machine == "aarch64" ? "arm64" : machine;
}

bool isArchitectureX86_64() { return machineHardwareName() == "x86_64"; }
bool isArchitectureArm64() { return machineHardwareName() == "arm64"; }
bool isTranslatedEnvironment() { return false; }

std::string processorArchitecture() {
  return isArchitectureArm64() || isTranslatedEnvironment() ? "arm64" : "x86_64";
}

bool isARMMachine() { return processorArchitecture() == "arm64"; }

void processInfoForPid(std::uint64_t pid, const ProcessInfoBlock& block) {
  std::string error = kNoProcessInfo;
  std::optional<Record> record;
  if (const auto p = toPid(pid)) {
    record = processInfoQueue()->sync([&] { return readRecord(*p, &error); });
  }
  if (!block) return;
  if (!record) {
    block(0, 0, 0, std::nullopt, std::nullopt, error);
    return;
  }
  block(record->ppid, record->uid, record->euid, record->name, record->startTime, std::nullopt);
}

std::optional<std::string> processPathForPid(std::uint64_t pid) {
  const auto p = toPid(pid);
  if (!p) return std::nullopt;
  return processInfoQueue()->sync([&] { return executablePath(*p); });
}

std::optional<std::string> posixNameForUid(std::uint64_t uid) { return cachedName(uid, false); }
std::optional<std::string> fullNameForUid(std::uint64_t uid) { return cachedName(uid, true); }

void monitorProcessExit(std::uint64_t pid, std::function<void()> block,
                        std::chrono::nanoseconds recheckDelay) {
  const auto p = toPid(pid);
  if (!p || !block) return;
  // Touched only on processExitQueue.
  struct Monitor {
    bool pending = true;
    std::shared_ptr<platform::dispatch::Source> source;
    std::function<void()> block;
  };
  auto monitor = std::make_shared<Monitor>();
  monitor->block = std::move(block);
  processExitQueue()->async([monitor, pid = *p, recheckDelay] {
    try {
      monitor->source = platform::dispatch::Source::processExit(pid, processExitQueue());
    } catch (const std::exception&) {
      return;
    }
    auto fire = [monitor] {
      if (!monitor->pending) return;
      monitor->pending = false;
      monitor->source->cancel();
      monitor->source.reset();
      Queue::global()->async(std::move(monitor->block));
    };
    monitor->source->setEventHandler(fire);
    monitor->source->resume();
    processExitQueue()->after(recheckDelay, [fire, pid] {
      bool gone = false;
      processInfoForPid(
          static_cast<std::uint64_t>(pid),
          [&](std::int32_t, std::uint32_t, std::uint32_t, std::optional<std::string>,
              std::optional<Date>, std::optional<std::string> error) { gone = error.has_value(); });
      if (gone) fire();
    });
  });
}

void allRunningProcessesWithReply(
    std::function<void(Value::Array processes, std::optional<std::string> error)> reply) {
  processInfoQueue()->async([reply = std::move(reply)] {
    Value::Array processes;
    std::optional<std::string> error;
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
          continue;
        const auto pid = static_cast<pid_t>(leadingInteger(name));
        std::string ignored;
        const auto record = readRecord(pid, &ignored);
        if (!record || record->name.empty()) continue;  // gone meanwhile, or nameless
        processes.emplace_back(Value::Dictionary{
            {kOVNProcessInfoPIDKey, static_cast<std::int32_t>(pid)},
            {kOVNProcessInfoPPIDKey, record->ppid},
            {kOVNProcessInfoUIDKey, record->uid},
            {kOVNProcessInfoEUIDKey, record->euid},
            {kOVNProcessInfoNameKey, record->name},
            {kOVNProcessInfoPathKey, executablePath(pid).value_or(record->name)},
            {kOVNProcessInfoStartTime, record->startTime},
        });
      }
      ::closedir(proc);
    } else {
      const int failure = errno;
      error = "Failed to count running processes: " + std::to_string(failure) + " " +
              std::strerror(failure);
    }
    if (!reply) return;
    Queue::global()->async([reply, processes = std::move(processes), error]() mutable {
      reply(std::move(processes), error);
    });
  });
}

void processArgsForPid(std::uint64_t pid,
                       const std::function<void(std::vector<std::string> arguments,
                                                std::optional<std::string> error)>& block) {
  std::optional<std::string> area;
  if (const auto p = toPid(pid)) {
    area = processInfoQueue()->sync([&]() -> std::optional<std::string> {
      int failure = 0;
      const std::string path = "/proc/" + std::to_string(*p) + "/cmdline";
      return readAt(AT_FDCWD, path.c_str(), &failure);
    });
  }
  if (!block) return;
  if (!area) {
    block({}, std::string("Failed to get arguments"));
    return;
  }
  // Each argument ends in a zero byte; an unterminated last piece is left out.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (std::size_t end; (end = area->find('\0', start)) != std::string::npos; start = end + 1) {
    std::string argument = area->substr(start, end - start);
    if (isUTF8(argument)) arguments.push_back(std::move(argument));
  }
  block(std::move(arguments), std::nullopt);
}

Date dateWithLastBootTime() {
  if (const auto seconds = bootSeconds())
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(*seconds));
  return Date::now();
}

}  // namespace NSProcessInfo
