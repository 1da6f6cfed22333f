#pragma once

// Questions about the machine and other processes: the operating-system version and its display
// name, the processor architecture, process records, executable paths, arguments, the process
// list, user names, the boot time, and a one-shot notice when a process exits.
//
// The operating-system version is the product's own (platform/sys: SystemVersion.plist under the
// root prefix), never the Linux kernel's; the "system major number" is the kernel major that
// belongs to that version (12.x gives 21). Process data comes from /proc, user names from the
// password database (getpwuid_r), exits from pidfds. Architecture names are "x86_64" and "arm64"
// (Linux's "aarch64"). Failures are English texts handed to the blocks, never exceptions.
//
// Work runs on three serial queues: process-table reads, user look-ups with their caches, and
// exit sources. The blocking calls must not be made from the queue they use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

namespace NSProcessInfo {

using platform::foundation::Date;
using platform::foundation::Value;

inline constexpr const char* kOVNSystemOSNameMonterey = "macOS Monterey 12";
inline constexpr const char* kOVNSystemOSNameVentura = "macOS Ventura 13";
inline constexpr const char* kOVNSystemOSNameSonoma = "macOS Sonoma 14";
inline constexpr const char* kOVNSystemOSNameOther = "macOS";

// Keys of a process dictionary.
inline constexpr const char* kOVNProcessInfoPIDKey = "pid";
inline constexpr const char* kOVNProcessInfoPPIDKey = "ppid";
inline constexpr const char* kOVNProcessInfoUIDKey = "uid";
inline constexpr const char* kOVNProcessInfoEUIDKey = "euid";
inline constexpr const char* kOVNProcessInfoNameKey = "name";
inline constexpr const char* kOVNProcessInfoPathKey = "path";
inline constexpr const char* kOVNProcessInfoStartTime = "startTime";

// "com.orvane.nsprocessinfo_ext.processInfoQueue", "...userInfoQueue", "...processExitQueue".
const std::shared_ptr<platform::dispatch::Queue>& processInfoQueue();
const std::shared_ptr<platform::dispatch::Queue>& userInfoQueue();
const std::shared_ptr<platform::dispatch::Queue>& processExitQueue();

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
  bool operator==(const OperatingSystemVersion&) const = default;
};

// All 0 when the system's version is unknown.
OperatingSystemVersion osVersion();
// "%lu.%lu.%lu" of osVersion().
std::string osVersionString();
// The major version and ".0" ("13.0").
std::string systemMajorString();
// The kernel major of the system's version (see systemMajorNumberForSystemMajorString).
std::int64_t systemMajorNumber();
// "12.0" gives 21, "10.15" 19: the first part (10 or more) plus 9, when the text has exactly two
// non-empty parts and the second is all digits; else the largest signed 64-bit value.
std::int64_t systemMajorNumberForSystemMajorString(std::string_view version);
// "macOS Monterey 12", "macOS Ventura 13", "macOS Sonoma 14", else "macOS <major>.0".
std::string osName();
bool isMacOS12Monterey();
bool isMacOS12MontereyOrBelow();

// The machine of uname, "aarch64" named "arm64".
std::string machineHardwareName();
bool isArchitectureX86_64();
bool isArchitectureArm64();
// Whether this process runs under binary translation; Linux has none to report.
bool isTranslatedEnvironment();
// "arm64" when the machine or the translation says so, else "x86_64".
std::string processorArchitecture();
bool isARMMachine();

// The record of one process. On failure ("No process info found" when no process has the pid,
// "Failed to read data from sysctl." when it cannot be read) the numbers are 0 and name and date
// absent. Runs on processInfoQueue; the block runs on the calling thread.
using ProcessInfoBlock = std::function<void(
    std::int32_t ppid, std::uint32_t uid, std::uint32_t euid, std::optional<std::string> name,
    std::optional<Date> startTime, std::optional<std::string> error)>;
void processInfoForPid(std::uint64_t pid, const ProcessInfoBlock& block);

// The executable of a process, or nothing.
std::optional<std::string> processPathForPid(std::uint64_t pid);

// User names of a uid (full name: the first field of the account's comment, else the POSIX
// name); nothing for an unknown uid. Found names are cached for the life of the process.
std::optional<std::string> posixNameForUid(std::uint64_t uid);
std::optional<std::string> fullNameForUid(std::uint64_t uid);

// Calls `block` once, on the default global queue, when the process ends. The process is held
// by a pidfd, so a later process with the same pid is never taken for it. `recheckDelay` after
// the start the pid is looked up once more, and a process that is gone by then counts as ended.
// pid 0 (and a pid no process can have) does nothing.
void monitorProcessExit(std::uint64_t pid, std::function<void()> block,
                        std::chrono::nanoseconds recheckDelay = std::chrono::milliseconds(500));

// Every process with a name, as dictionaries under the keys above; replies on the default
// global queue.
void allRunningProcessesWithReply(
    std::function<void(Value::Array processes, std::optional<std::string> error)> reply);

// The arguments of a process (its argv, the program name first). Runs on processInfoQueue; the
// block runs on the calling thread.
void processArgsForPid(std::uint64_t pid,
                       const std::function<void(std::vector<std::string> arguments,
                                                std::optional<std::string> error)>& block);

// The last boot, in whole seconds; now when it cannot be read.
Date dateWithLastBootTime();

}  // namespace NSProcessInfo
