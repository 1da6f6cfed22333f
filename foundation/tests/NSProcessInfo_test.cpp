/*
 * Checks the NSProcessInfo helpers for system version, architecture, process records, user names
 * and exit monitoring. Version data comes from a property list written below the temporary root,
 * while the process data is read from live processes: the test program itself and children started
 * with Task. Results arrive through callbacks, which small helpers turn into return values where
 * the reply comes before the call returns, and which promises wait for elsewhere. Children are
 * held alive by an open pipe, so closing its write end is what lets them finish.
 */
#include "foundation/NSProcessInfo+Orvane.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/foundation/Task.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Pipe;
using platform::foundation::Task;
namespace pi = NSProcessInfo;

class ProcessInfo : public platform::testing::TempRootTest {
 protected:
  // Replaces the version file. A test may call this several times, and the next version query has
  // to see the new text, so the helpers must not keep an earlier answer.
  void setVersion(const std::string& version) {
    tempRoot().writeFile("/System/Library/CoreServices/SystemVersion.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<plist version=\"1.0\"><dict>"
                         "<key>ProductName</key><string>macOS</string>"
                         "<key>ProductVersion</key><string>" +
                             version +
                             "</string>"
                             "</dict></plist>\n");
  }
};

// The ppid starts at -1 because a failed lookup replies with 0; a callback that never ran can thus
// be told from one that reported failure.
struct Info {
  std::int32_t ppid = -1;
  std::uint32_t uid = 0, euid = 0;
  std::optional<std::string> name;
  std::optional<platform::foundation::Date> start;
  std::optional<std::string> error;
};

// The reply writes to a local variable that is returned right after the call, so this works only
// because processInfoForPid calls back before it returns.
Info infoFor(std::uint64_t pid) {
  Info info;
  pi::processInfoForPid(
      pid,
      [&](std::int32_t ppid, std::uint32_t uid, std::uint32_t euid, std::optional<std::string> name,
          std::optional<platform::foundation::Date> start, std::optional<std::string> error) {
        info = {ppid, uid, euid, std::move(name), start, std::move(error)};
      });
  return info;
}

// Depends on an immediate reply in the same way as infoFor. The pair holds the arguments first and
// the error text second.
std::pair<std::vector<std::string>, std::optional<std::string>> argsFor(std::uint64_t pid) {
  std::pair<std::vector<std::string>, std::optional<std::string>> result;
  pi::processArgsForPid(pid, [&](std::vector<std::string> args, std::optional<std::string> error) {
    result = {std::move(args), std::move(error)};
  });
  return result;
}

// A pid above the kernel's limit, which no process can have.
std::uint64_t unusedPid() {
  // If the file cannot be opened, the extraction leaves max at its starting value, so the function
  // still returns a number.
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint64_t max = 4194304;
  in >> max;
  return max + 1;
}

TEST_F(ProcessInfo, VersionsAndNamesComeFromTheSystemVersionFile) {
  // From 11 on the kernel major is the system major plus 9 (13 gives 22); for 10.x it is the minor
  // plus 4 (10.15 gives 19). Versions 12, 13 and 14 have a marketing name, and the others here
  // fall back to the major with ".0", so 10.15.7 becomes "macOS 10.0". An absent third number
  // counts as 0.
  struct Case {
    const char* version;
    pi::OperatingSystemVersion parsed;
    const char* name;
    std::int64_t kernelMajor;
    bool monterey, montereyOrBelow;
  } cases[] = {
      {"13.4", {13, 4, 0}, "macOS Ventura 13", 22, false, false},
      {"12.6.1", {12, 6, 1}, "macOS Monterey 12", 21, true, true},
      {"14.2.1", {14, 2, 1}, "macOS Sonoma 14", 23, false, false},
      {"15.1", {15, 1, 0}, "macOS 15.0", 24, false, false},
      {"11.7.10", {11, 7, 10}, "macOS 11.0", 20, false, true},
      {"10.15.7", {10, 15, 7}, "macOS 10.0", 19, false, true},
  };
  for (const auto& c : cases) {
    setVersion(c.version);
    EXPECT_EQ(pi::osVersion(), c.parsed) << c.version;
    EXPECT_EQ(pi::osName(), c.name) << c.version;
    EXPECT_EQ(pi::systemMajorNumber(), c.kernelMajor) << c.version;
    EXPECT_EQ(pi::isMacOS12Monterey(), c.monterey) << c.version;
    EXPECT_EQ(pi::isMacOS12MontereyOrBelow(), c.montereyOrBelow) << c.version;
  }
  setVersion("12.6.1");
  EXPECT_EQ(pi::osVersionString(), "12.6.1");
  // Only the major survives in this form: 12.6.1 becomes "12.0", the two-part text that
  // systemMajorNumberForSystemMajorString accepts.
  EXPECT_EQ(pi::systemMajorString(), "12.0");

  // Without the version file the helpers answer with zeros and do not fail, so callers cannot rely
  // on the major being a real one.
  std::filesystem::remove(tempRoot().path("/System/Library/CoreServices/SystemVersion.plist"));
  EXPECT_EQ(pi::osVersion(), pi::OperatingSystemVersion{});
  EXPECT_EQ(pi::osVersionString(), "0.0.0");
}

TEST(SystemMajorNumber, MapsVersionTextsToKernelMajors) {
  // The largest 64-bit value stands for "no kernel major known". It compares greater than any real
  // major, which matters to code that tests for a minimum.
  constexpr auto kNone = std::numeric_limits<std::int64_t>::max();
  // The text must be exactly two numbers joined by one dot, so "12", "12." and "12.0.1" all fail.
  // "9.0" has the right form but no mapping.
  struct Case {
    const char* text;
    std::int64_t major;
  } cases[] = {{"12.0", 21},    {"10.15", 19},  {"14.2", 23},  {"9.0", kNone},    {"12", kNone},
               {"12.x", kNone}, {"12.", kNone}, {".0", kNone}, {"12.0.1", kNone}, {"", kNone}};
  for (const auto& c : cases)
    EXPECT_EQ(pi::systemMajorNumberForSystemMajorString(c.text), c.major) << c.text;
}

TEST(Architecture, UsesTheNamesTheProductExpects) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const std::string machine = names.machine;
  // Linux calls this machine type aarch64 while the helpers report arm64; other names pass through
  // unchanged.
  const std::string expected = machine == "aarch64" ? "arm64" : machine;
  EXPECT_EQ(pi::machineHardwareName(), expected);
  EXPECT_EQ(pi::isArchitectureArm64(), expected == "arm64");
  EXPECT_EQ(pi::isArchitectureX86_64(), expected == "x86_64");
  EXPECT_FALSE(pi::isTranslatedEnvironment());
  // This helper has just two answers, so a machine that is not arm64 is reported as x86_64.
  EXPECT_EQ(pi::processorArchitecture(), expected == "arm64" ? "arm64" : "x86_64");
  EXPECT_EQ(pi::isARMMachine(), expected == "arm64");
}

TEST_F(ProcessInfo, RecordOfThisProcess) {
  const auto info = infoFor(static_cast<std::uint64_t>(::getpid()));
  ASSERT_FALSE(info.error) << *info.error;
  EXPECT_EQ(info.ppid, ::getppid());
  EXPECT_EQ(info.uid, ::getuid());
  EXPECT_EQ(info.euid, ::geteuid());
  ASSERT_TRUE(info.name);
  // This test program's own file name (the kernel keeps the first 15 bytes as the process name).
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  // Tests that the reported name is the beginning of the file name, not equal to it, since a long
  // name arrives cut to 15 bytes.
  EXPECT_EQ(self.rfind(*info.name, 0), 0u) << *info.name;
  ASSERT_TRUE(info.start);
  // The extra second leaves room for a start time that rounds to slightly after the true one.
  EXPECT_LE(*info.start, platform::foundation::Date::now() + 1);
  EXPECT_GE(*info.start, pi::dateWithLastBootTime());
  EXPECT_LE(pi::dateWithLastBootTime(), platform::foundation::Date::now());

  const auto path = pi::processPathForPid(static_cast<std::uint64_t>(::getpid()));
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).filename(), self);
  const auto [args, error] = argsFor(static_cast<std::uint64_t>(::getpid()));
  EXPECT_FALSE(error);
  ASSERT_FALSE(args.empty());
  // The first argument may include a directory, depending on how the program was started, so only
  // the last component is compared.
  EXPECT_EQ(std::filesystem::path(args[0]).filename(), self);
}

TEST_F(ProcessInfo, RecordPathAndArgumentsOfAChild) {
  auto in = Pipe::make();
  auto out = Pipe::make();
  Task child;
  child.setLaunchPath("/bin/sh");
  // Both commands are shell builtins, so the process stays sh, and read keeps it waiting for input
  // while it is examined. The two further arguments do not affect the script; they show that
  // spaces and UTF-8 bytes come back intact.
  child.setArguments({"-c", "echo ready; read line", "two words", "\xC3\xA4rg"});
  child.setStandardInput(Task::Stream::pipe(in));
  child.setStandardOutput(Task::Stream::pipe(out));
  ASSERT_TRUE(child.launch());
  const auto pid = static_cast<std::uint64_t>(child.processIdentifier());
  // posix_spawn returns while the kernel may still be setting up the new program's argument
  // area; once the child speaks, its exec is complete.
  char ready[6] = {};
  // The word and its newline make six bytes. The read blocks until the shell has written them.
  ASSERT_EQ(::read(out->readDescriptor(), ready, sizeof ready), 6);

  const auto info = infoFor(pid);
  EXPECT_FALSE(info.error);
  EXPECT_EQ(info.ppid, ::getpid());
  EXPECT_EQ(info.name, "sh");
  // The name comes from the file that was launched, sh, while the path is the resolved program.
  // The two can differ where /bin/sh is a symbolic link.
  EXPECT_EQ(pi::processPathForPid(pid), std::filesystem::canonical("/bin/sh").string());
  const auto [args, error] = argsFor(pid);
  EXPECT_FALSE(error);
  EXPECT_EQ(args, (std::vector<std::string>{"/bin/sh", "-c", "echo ready; read line", "two words",
                                            "\xC3\xA4rg"}));

  // The promise allows the list to be delivered from another thread; get() waits for it.
  std::promise<platform::foundation::Value::Array> listed;
  pi::allRunningProcessesWithReply(
      [&](platform::foundation::Value::Array processes, std::optional<std::string> e) {
        EXPECT_FALSE(e);
        listed.set_value(std::move(processes));
      });
  const auto processes = listed.get_future().get();
  // Points into processes, so that array must stay alive and unchanged while mine is in use.
  const platform::foundation::Value* mine = nullptr;
  for (const auto& p : processes) {
    if (p[pi::kOVNProcessInfoPIDKey].integerValue() == static_cast<std::int64_t>(pid)) mine = &p;
  }
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->count(), 7u);
  EXPECT_EQ((*mine)[pi::kOVNProcessInfoPPIDKey].integerValue(), ::getpid());
  EXPECT_EQ((*mine)[pi::kOVNProcessInfoUIDKey].integerValue(), ::getuid());
  EXPECT_EQ((*mine)[pi::kOVNProcessInfoNameKey].stringValue(), "sh");
  EXPECT_EQ((*mine)[pi::kOVNProcessInfoPathKey].stringValue(),
            std::filesystem::canonical("/bin/sh").string());
  EXPECT_TRUE((*mine)[pi::kOVNProcessInfoStartTime].isDate());

  // End of input lets read return and the shell exit. Waiting before closing the pipe would never
  // finish.
  in->closeWriteEnd();
  child.waitUntilExit();
}

TEST_F(ProcessInfo, UnknownProcessesAreReportedNotThrown) {
  // The three kinds are a pid above the kernel limit, pid 0, and a number too large for 32 bits. 1
  // << 40 cut to 32 bits would be 0, so the wide value has to be rejected and not narrowed into
  // another pid.
  for (std::uint64_t pid : {unusedPid(), std::uint64_t{0}, std::uint64_t{1} << 40}) {
    const auto info = infoFor(pid);
    EXPECT_EQ(info.error, "No process info found") << pid;
    // 0 and not the initial -1, so the callback did run.
    EXPECT_EQ(info.ppid, 0);
    EXPECT_FALSE(info.name);
    EXPECT_FALSE(info.start);
    EXPECT_FALSE(pi::processPathForPid(pid));
    EXPECT_EQ(argsFor(pid).second, "Failed to get arguments");
  }
}

TEST(UserNames, LooksUpAndCachesFoundNames) {
  EXPECT_EQ(pi::posixNameForUid(0), "root");
  EXPECT_EQ(pi::fullNameForUid(0), "root");
  EXPECT_EQ(pi::posixNameForUid(0), "root");  // from the cache
  // This number fits a 32-bit uid but has no account, so the lookup returns nothing.
  EXPECT_FALSE(pi::posixNameForUid(3999999999u));
  EXPECT_FALSE(pi::fullNameForUid(3999999999u));
  // Cut to 32 bits this would be 0 and name root, so the range has to be checked before the
  // lookup.
  EXPECT_FALSE(pi::posixNameForUid(std::uint64_t{1} << 40));
}

// Counts how often an exit block runs and wakes the waiting test on the first run. Later runs only
// raise the count, since a second set_value would throw. The block holds a pointer to this object,
// which must therefore outlive the monitor's use of it.
struct ExitWatch {
  std::promise<void> fired;
  std::atomic<int> calls{0};
  std::function<void()> block() {
    return [this] {
      if (calls++ == 0) fired.set_value();
    };
  }
};

TEST_F(ProcessInfo, ExitMonitorFiresOnceWhenAChildEnds) {
  auto in = Pipe::make();
  Task child;
  // cat runs until its input ends, so the test decides when the process exits by closing the pipe.
  child.setLaunchPath("/bin/cat");
  child.setStandardInput(Task::Stream::pipe(in));
  child.setStandardOutput(Task::Stream::nullDevice());
  ASSERT_TRUE(child.launch());

  ExitWatch watch;
  // A re-check far in the future: only the exit itself can fire the block.
  pi::monitorProcessExit(static_cast<std::uint64_t>(child.processIdentifier()), watch.block(),
                         std::chrono::hours(1));
  auto fired = watch.fired.get_future();
  // A timeout is the wanted result: the block must stay quiet while the process is alive.
  EXPECT_EQ(fired.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  in->closeWriteEnd();
  ASSERT_EQ(fired.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  child.waitUntilExit();
  // Waits behind whatever is already on the exit queue, so a second call queued there would have
  // been counted before the check below.
  pi::processExitQueue()->sync([] {});
  EXPECT_EQ(watch.calls.load(), 1);
}

TEST_F(ProcessInfo, ExitMonitorOfAFinishedProcessFiresOnceAndPidZeroNever) {
  Task done;
  done.setLaunchPath("/bin/true");
  ASSERT_TRUE(done.launch());
  done.waitUntilExit();  // reaped: no process has this pid now (or a stranger has it)

  ExitWatch never;
  // Pid 0 is ignored altogether. The 1 ms interval would give a wrongly started watch many chances
  // to fire before the test ends.
  pi::monitorProcessExit(0, never.block(), std::chrono::milliseconds(1));
  ExitWatch watch;
  // The exit happened before the watch began, so there is no event left to wait for; the monitor
  // has to notice that the process is gone and still call the block.
  pi::monitorProcessExit(static_cast<std::uint64_t>(done.processIdentifier()), watch.block(),
                         std::chrono::milliseconds(10));
  ASSERT_EQ(watch.fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Let the re-check run too: still one call.
  std::promise<void> rechecked;
  // The 50 ms wait is five times the 10 ms re-check interval and runs on the same queue, so a
  // repeated call would show in the count by then.
  pi::processExitQueue()->after(std::chrono::milliseconds(50), [&] { rechecked.set_value(); });
  rechecked.get_future().wait();
  EXPECT_EQ(watch.calls.load(), 1);
  EXPECT_EQ(never.calls.load(), 0);
}

}  // namespace
