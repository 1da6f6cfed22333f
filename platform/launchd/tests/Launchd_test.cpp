#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/codesign/AuditToken.h"
#include "platform/launchd/Launchd.h"
#include "platform/launchd/tests/LaunchdFixture.h"
#include "platform/testing/OtherUsers.h"
#include "platform/xpc/XPCListener.h"

namespace platform::launchd::testing {
namespace {

class LaunchdTest : public LaunchdFixture {};

std::string listed(const CommandRun& list, const std::string& label) {
  std::size_t at = list.output.find("\t" + label + "\n");
  if (at == std::string::npos) return "";
  std::size_t line = list.output.rfind('\n', at);
  return list.output.substr(line + 1, list.output.find('\t', line + 1) - line - 1);
}

// The first connection starts the job; the client sees the job (not the supervisor) as its
// peer; an exited job starts again at the next connection; remove ends it.
TEST_F(LaunchdTest, FirstConnectionStartsTheJobWhichRestartsAndIsRemoved) {
  const std::string label = "com.orvane.test.job";
  writeJob(label);
  startLaunchd();
  CommandRun list = launchctl({"list"});
  ASSERT_EQ(list.status, 0) << list.error;
  EXPECT_EQ(list.output.rfind("PID\tStatus\tLabel\n", 0), 0u);
  EXPECT_EQ(listed(list, label), "-");

  auto first = whoami(label, /*quit=*/true);
  ASSERT_TRUE(first);
  EXPECT_NE(first->pid, launchd_->pid());
  EXPECT_EQ(first->connectionPid, first->pid);
  EXPECT_EQ(first->uid, 0);
  EXPECT_EQ(first->handed, "") << "the listener takes its entry out of the variable";
  ASSERT_TRUE(ended(first->pid));

  auto second = whoami(label);
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_EQ(second->connectionPid, second->pid);
  EXPECT_EQ(listed(launchctl({"list"}), label), std::to_string(second->pid));

  CommandRun removed = launchctl({"remove", label});
  EXPECT_EQ(removed.status, 0) << removed.error;
  EXPECT_TRUE(ended(second->pid));
  EXPECT_EQ(listed(launchctl({"list"}), label), "");
  EXPECT_FALSE(fs::exists(platform::xpc::XPCListener::socketPathForService(label)));
  CommandRun again = launchctl({"remove", label});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.error.find(label), std::string::npos);
}

// A job starts at most once per throttle interval: the next connection waits for it.
TEST_F(LaunchdTest, AJobStartsAgainNoSoonerThanTheThrottle) {
  const std::string label = "com.orvane.test.throttled";
  writeJob(label);
  launchd_ = std::make_unique<Supervisor>(std::vector<std::string>{"--throttle-ms", "1000"});
  ASSERT_TRUE(launchd_->ready());
  auto first = whoami(label);
  ASSERT_TRUE(first);
  auto firstStart = platform::codesign::processStartTime(first->pid);
  ASSERT_TRUE(firstStart);
  ASSERT_TRUE(whoami(label, /*quit=*/true));
  ASSERT_TRUE(ended(first->pid));
  auto second = whoami(label);
  ASSERT_TRUE(second);
  auto secondStart = platform::codesign::processStartTime(second->pid);
  ASSERT_TRUE(secondStart);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  EXPECT_GE((*secondStart - *firstStart) * 1000 / ticks, 1000 - 1000 / ticks);
}

TEST_F(LaunchdTest, DisabledJobLoadsOnlyWithWriteOrForceAndWriteEnablesIt) {
  const std::string label = "com.orvane.test.disabled";
  const std::string plist = writeJob(label).string();
  startLaunchd();
  ASSERT_EQ(launchctl({"disable", "system/" + label}).status, 0);
  CommandRun printed = launchctl({"print-disabled", "system"});
  ASSERT_EQ(printed.status, 0) << printed.error;
  EXPECT_EQ(printed.output, "disabled services = {\n\t\"" + label + "\" => true\n}\n");

  ASSERT_EQ(launchctl({"unload", plist}).status, 0);
  CommandRun refused = launchctl({"load", plist});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.error.find("disabled"), std::string::npos) << refused.error;
  EXPECT_EQ(listed(launchctl({"list"}), label), "");

  CommandRun loaded = launchctl({"load", "-wF", plist});
  EXPECT_EQ(loaded.status, 0) << loaded.error;
  EXPECT_EQ(launchctl({"print-disabled", "system"}).output,
            "disabled services = {\n\t\"" + label + "\" => false\n}\n");
  auto who = whoami(label);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->connectionPid, who->pid);

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"print-disabled", "gui/501"}, {"enable", label}, {"frobnicate"}, {}}) {
    CommandRun r = launchctl(bad);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.error.empty());
  }

  // SIGTERM ends the supervisor and its running job; it exits with 0, no sanitizer report (a
  // leak report fails the status) of what it held: the loaded jobs, the control service.
  EXPECT_EQ(launchd_->stop(), 0);
  EXPECT_TRUE(ended(who->pid));
}

// What the supervisor will not read or run: refused with a message, and a client of a job that
// cannot start is closed, never left waiting.
TEST_F(LaunchdTest, UntrustedFilesAreRefusedAndAnUnstartableJobClosesItsClient) {
  startLaunchd();
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the plist path to load
  };
  const std::vector<Case> cases = {
      {"plist writable by others",
       [&] { return writeJob("com.orvane.test.open", kJobProgram, 0666).string(); }},
      {"plist in a group-writable folder",
       [&] {
         root_->makeDirectory("/Library/Shared", 0775);
         auto p = writeJob("com.orvane.test.shared");
         fs::rename(p, root_->path("/Library/Shared/x.plist"));
         return root_->path("/Library/Shared/x.plist").string();
       }},
      {"plist owned by another user",
       [&] {
         auto p = writeJob("com.orvane.test.owned");
         EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         return p.string();
       }},
  };
  for (const auto& c : cases) {
    CommandRun r = launchctl({"load", c.make()});
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
  }
  CommandRun list = launchctl({"list"});
  for (const char* label :
       {"com.orvane.test.open", "com.orvane.test.shared", "com.orvane.test.owned"})
    EXPECT_EQ(list.output.find(label), std::string::npos) << label;

  // Loadable jobs whose program is missing, writable by others, or fails: the client is closed.
  install(TEST_JOB_PROGRAM, "/usr/libexec/open_job", 0777);
  install("/bin/false", "/usr/libexec/failing_job");
  const std::vector<std::pair<std::string, std::string>> unstartable = {
      {"com.orvane.test.gone", "/usr/libexec/no_such_program"},
      {"com.orvane.test.writable", "/usr/libexec/open_job"},
      {"com.orvane.test.failing", "/usr/libexec/failing_job"},  // starts, fails at once
  };
  for (const auto& [label, program] : unstartable) {
    ASSERT_EQ(launchctl({"load", writeJob(label, program).string()}).status, 0) << label;
    EXPECT_FALSE(whoami(label)) << label;
  }
  // The supervisor still serves.
  writeJob("com.orvane.test.fine");
  ASSERT_EQ(
      launchctl({"load", root_->path("/Library/LaunchDaemons/com.orvane.test.fine.plist")}).status,
      0);
  EXPECT_TRUE(whoami("com.orvane.test.fine"));
}

TEST_F(LaunchdTest, ControlServiceRefusesPeersThatAreNotRoot) {
  // A copy that nobody can run: <root>/bin/launchctl links to the build folder, which may be
  // closed to other users.
  std::string why;
  const auto copy = platform::testing::copyProgramForOtherUsers(*root_, launchctlProgram(),
                                                                "/usr/local/bin/launchctl", &why);
  if (!copy) GTEST_SKIP() << why;
  const std::string program = copy->string();
  startLaunchd();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::execl(program.c_str(), program.c_str(), "list", static_cast<char*>(nullptr));
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace platform::launchd::testing
