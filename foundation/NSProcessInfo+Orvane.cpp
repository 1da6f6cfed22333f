/*
 * Answers questions about the system version, processes and accounts by reading platform/sys and
 * reshaping the results. The version numbers from osVersion() feed the display name and the kernel
 * major. Reads for a single pid are range-checked and then block on processInfoQueue, while the
 * full list is built there asynchronously and replied to elsewhere. Account names pass through
 * caches that only userInfoQueue touches. Exit monitoring keeps its state on processExitQueue and
 * reads the process table through processInfoQueue, so those two queues must stay separate.
 */
#include "foundation/NSProcessInfo+Orvane.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "foundation/NSString+Orvane.h"
#include "platform/dispatch/Source.h"
#include "platform/foundation/UTF8.h"
#include "platform/sys/Accounts.h"
#include "platform/sys/Process.h"
#include "platform/sys/SystemInfo.h"

namespace NSProcessInfo {
namespace {

using platform::dispatch::Queue;

constexpr const char* kNoProcessInfo = "No process info found";
constexpr const char* kProcessReadFailed = "Failed to read data from sysctl.";

std::int64_t leadingInteger(std::string_view text) {
  return Value(std::string(text)).integerValue();
}

// A pid as the kernel's type; nothing for values no process can have.
std::optional<pid_t> toPid(std::uint64_t pid) {
  // The range is checked before the cast, which could otherwise turn a large value into a negative
  // or unrelated pid.
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

namespace sys = platform::sys;

struct Record {
  std::int32_t ppid = 0;
  std::uint32_t uid = 0;
  std::uint32_t euid = 0;
  std::string name;
  Date startTime;
};

// Start ticks count from boot: at 100 ticks per second, 12345 ticks lie 123.45 seconds after it.
// With an unknown boot time the date counts from the start of 1970 instead.
Date startDate(std::uint64_t startTicks) {
  const double boot = static_cast<double>(sys::bootTime().value_or(0));
  return Date::dateWithTimeIntervalSince1970(boot + static_cast<double>(startTicks) /
                                                        sys::clockTicksPerSecond());
}

// The record of a process, or the error text.
std::optional<Record> readRecord(pid_t pid, std::string* error) {
  // Runs on processInfoQueue in both of its uses, and writes the error text only on failure.
  int failure = 0;
  const auto process = sys::processRecord(pid, &failure);
  if (!process) {
    *error = failure == ESRCH ? kNoProcessInfo : kProcessReadFailed;
    return std::nullopt;
  }
  return Record{static_cast<std::int32_t>(process->ppid), process->uid, process->euid,
                process->name, startDate(process->startTicks)};
}

struct Account {
  std::string posixName;
  std::string fullName;
};

std::optional<Account> lookUpAccount(std::uint64_t uid) {
  // The check also keeps the cast below from wrapping: 4294967296 would become uid 0.
  if (uid > std::numeric_limits<uid_t>::max() - 1) return std::nullopt;  // -1 is no user
  const auto user = sys::userForUid(static_cast<uid_t>(uid));
  if (!user) return std::nullopt;
  // "Build User,Room 4" gives "Build User". Without a comma, find returns npos and substr takes
  // the whole text.
  Account account{user->name, user->gecos.substr(0, user->gecos.find(','))};
  if (account.fullName.empty()) account.fullName = account.posixName;
  return account;
}

// The lambda runs synchronously on userInfoQueue, which is the only guard of both maps. An unknown
// uid is not cached, so an account added later is found on the next call. Each look-up fills just
// the map that was asked for.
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

// This queue and the two below are created on first use and never destroyed, so work still running
// at process exit finds them alive.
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

// "13.4.1" gives 13, 4, 1 and "14" gives 14, 0, 0. Parts after the third are ignored, and negative
// ones become 0.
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
  // Only two parts are passed on because the parser rejects a text with a second dot: 13.4.1 goes
  // in as "13.4" and gives 22.
  return systemMajorNumberForSystemMajorString(std::to_string(v.majorVersion) + "." +
                                               std::to_string(v.minorVersion));
}

std::int64_t systemMajorNumberForSystemMajorString(std::string_view version) {
  // The failure value is the largest integer, so a comparison such as "below 22" is false for an
  // unreadable version.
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
  // Majors outside the table fall back to the generic name: 15.1 becomes "macOS 15.0", and an
  // unknown version "macOS 0.0".
  const auto it = names.find(osVersion().majorVersion);
  if (it != names.end() && !NSString::isNilOrEmpty(std::string(it->second))) return it->second;
  return std::string(kOVNSystemOSNameOther) + " " + systemMajorString();
}

bool isMacOS12Monterey() { return systemMajorNumber() == 21; }
// An unknown version has major 0, which maps to the largest integer, so this test and the one
// above are both false then.
bool isMacOS12MontereyOrBelow() { return systemMajorNumber() < 22; }

std::string machineHardwareName() { return platform::sys::machineName(); }

bool isArchitectureX86_64() { return machineHardwareName() == "x86_64"; }
bool isArchitectureArm64() { return machineHardwareName() == "arm64"; }
bool isTranslatedEnvironment() { return false; }

std::string processorArchitecture() {
  // The || binds tighter than the ?:, so either test gives "arm64". Every other machine name is
  // reported as "x86_64".
  return isArchitectureArm64() || isTranslatedEnvironment() ? "arm64" : "x86_64";
}

bool isARMMachine() { return processorArchitecture() == "arm64"; }

void processInfoForPid(std::uint64_t pid, const ProcessInfoBlock& block) {
  // Set beforehand so that a pid outside the valid range, which is never looked up, reports the
  // same text as a process that does not exist.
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
  // The block is called after the queue's work has finished, so it may itself ask for another
  // process without deadlock.
  block(record->ppid, record->uid, record->euid, record->name, record->startTime, std::nullopt);
}

std::optional<std::string> processPathForPid(std::uint64_t pid) {
  const auto p = toPid(pid);
  if (!p) return std::nullopt;
  return processInfoQueue()->sync([&] { return sys::executablePath(*p); });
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
  // Setup, exit event and recheck all run on this serial queue, so the monitor's fields need no
  // lock. The shared pointer in the closures keeps the monitor alive after this function returns.
  processExitQueue()->async([monitor, pid = *p, recheckDelay] {
    try {
      monitor->source = platform::dispatch::Source::processExit(pid, processExitQueue());
    } catch (const std::exception&) {
      return;
    }
    // Both the exit event and the recheck may get here, and pending lets the first one through
    // alone. Resetting the source breaks the ownership cycle of monitor, source and handler. The
    // caller's block goes to the global queue so that slow work in it cannot delay other monitors.
    auto fire = [monitor] {
      if (!monitor->pending) return;
      monitor->pending = false;
      monitor->source->cancel();
      monitor->source.reset();
      Queue::global()->async(std::move(monitor->block));
    };
    // The handler is attached before resume, so that no event can arrive without one.
    monitor->source->setEventHandler(fire);
    monitor->source->resume();
    // The look-up blocks on processInfoQueue while this runs on processExitQueue; with one shared
    // serial queue it would deadlock. If the exit event came first, fire finds pending false and
    // does nothing.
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
    int failure = 0;
    if (const auto pids = sys::processIdentifiers(&failure)) {
      for (const pid_t pid : *pids) {
        std::string ignored;
        // Called directly because this code already runs on processInfoQueue; going through
        // processInfoForPid would wait on the same serial queue forever.
        const auto record = readRecord(pid, &ignored);
        if (!record || record->name.empty()) continue;  // gone meanwhile, or nameless
        processes.emplace_back(Value::Dictionary{
            {kOVNProcessInfoPIDKey, static_cast<std::int32_t>(pid)},
            {kOVNProcessInfoPPIDKey, record->ppid},
            {kOVNProcessInfoUIDKey, record->uid},
            {kOVNProcessInfoEUIDKey, record->euid},
            {kOVNProcessInfoNameKey, record->name},
            {kOVNProcessInfoPathKey, sys::executablePath(pid).value_or(record->name)},
            {kOVNProcessInfoStartTime, record->startTime},
        });
      }
    } else {
      error = "Failed to count running processes: " + std::to_string(failure) + " " +
              std::strerror(failure);
    }
    if (!reply) return;
    // Replying from the global queue frees processInfoQueue first, so the reply may use the
    // blocking calls. On failure it gets an empty array with the error text.
    Queue::global()->async([reply, processes = std::move(processes), error]() mutable {
      reply(std::move(processes), error);
    });
  });
}

void processArgsForPid(std::uint64_t pid,
                       const std::function<void(std::vector<std::string> arguments,
                                                std::optional<std::string> error)>& block) {
  std::optional<std::vector<std::string>> area;
  if (const auto p = toPid(pid)) {
    area = processInfoQueue()->sync([&] { return sys::processArguments(*p); });
  }
  if (!block) return;
  if (!area) {
    block({}, std::string("Failed to get arguments"));
    return;
  }
  std::vector<std::string> arguments;
  // Arguments that are not valid UTF-8 are left out, so later ones move up and an index need not
  // match the process's own argv.
  for (auto& argument : *area)
    if (platform::foundation::isValidUTF8(argument)) arguments.push_back(std::move(argument));
  block(std::move(arguments), std::nullopt);
}

Date dateWithLastBootTime() {
  // Unlike startDate, which counts from 0 without a boot time, this falls back to the present, and
  // repeated calls then give different dates.
  if (const auto seconds = sys::bootTime())
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(*seconds));
  return Date::now();
}

}  // namespace NSProcessInfo
