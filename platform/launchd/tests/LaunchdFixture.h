/*
 * Drives launchd and its jobs from outside, as separate processes. SetUp() prepares files only: a
 * test calls startLaunchd() itself, usually after writeJob(), and then uses launchctl() and
 * whoami(). Each pid that whoami() learns is kept in started_, so that TearDown() can kill jobs
 * that outlive the supervisor.
 */
#pragma once

// A temporary root with the job supervisor running in it (as root), launchctl at
// <root>/bin/launchctl, and helpers to write jobs and ask them who they are.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Value.h"
#include "platform/launchd/testing/Supervisor.h"
#include "platform/launchd/tests/JobTestProtocol.h"
#include "platform/sys/Paths.h"
#include "platform/sys/Process.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRoot.h"
#include "platform/xpc/XPCConnection.h"

namespace platform::launchd::testing {

namespace fs = std::filesystem;
using platform::foundation::Value;

// Affects only how long a failing test takes: the waits end as soon as the answer or the exit
// comes.
inline constexpr std::chrono::seconds kSafetyNet{30};
inline constexpr const char* kJobProgram = "/usr/libexec/launchd_test_job";

// The two pids are kept apart so that a test can compare them: they are equal when the
// connection's peer is the job itself and not the supervisor that started it.
struct Who {
  pid_t pid = 0;            // what the job says
  pid_t connectionPid = 0;  // what the connection says its peer is
  std::int64_t uid = -1;
  std::string handed;
};

// The status stays -1 when launchctl could not be launched at all.
struct CommandRun {
  int status = -1;
  std::string output;
  std::string error;
};

// Stops at end of file or at the first read error. On a pipe, end of file comes only when every
// write end is closed.
inline std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

class LaunchdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a skip root_ stays null and TearDown() still runs, so TearDown() must not rely on root_.
    if (::geteuid() != 0) GTEST_SKIP() << "the job supervisor runs as root: this test needs root";
    root_ = std::make_unique<platform::testing::TempRoot>();
    // Other users must be able to enter the root, for the tests that run a program as one of them,
    // but only the owner may write to it.
    fs::permissions(root_->root(), fs::perms(0755));
    installLaunchctl();
    root_->makeDirectory("/usr/libexec");
    install(TEST_JOB_PROGRAM, kJobProgram);
  }
  void TearDown() override {
    // The supervisor goes first, so that it ends its own jobs and cannot start another after the
    // kills below.
    launchd_.reset();
    // Jobs the supervisor left running (a test that failed midway).
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  // A copy of a program under the root, root-owned, 0755.
  void install(const std::string& from, const std::string& to, mode_t mode = 0755) {
    fs::create_directories(root_->path(to).parent_path());
    // Without overwrite_existing, copy_file throws when the target exists. The mode is set
    // afterwards with chmod, which ignores the umask, so a test that asks for 0777 gets exactly
    // that.
    fs::copy_file(from, root_->path(to), fs::copy_options::overwrite_existing);
    ::chmod(root_->path(to).c_str(), mode);
  }

  // The label is also the service name, so whoami(label) reaches the job. This only writes the
  // file and returns its real path under the root; a supervisor already running has to be told to
  // load it.
  fs::path writeJob(const std::string& label, const std::string& program = kJobProgram,
                    mode_t mode = 0644) {
    Value::Dictionary services;
    services.set(label, Value(true));
    Value::Dictionary job;
    job.set("Label", Value(label));
    // For "com.orvane.test.job" the array is the program's path followed by "com.orvane.test.job",
    // so the label is the job's first argument.
    job.set("ProgramArguments", Value(Value::Array{Value(program), Value(label)}));
    job.set("MachServices", Value(std::move(services)));
    job.set("KeepAlive", Value(false));  // not supported: logged and ignored
    auto data = Value(std::move(job)).toXMLPlist();
    const std::string path = "/Library/LaunchDaemons/" + label + ".plist";
    return root_->writeFile(path, std::string(data->begin(), data->end()), mode);
  }

  void startLaunchd() {
    launchd_ = std::make_unique<Supervisor>();
    ASSERT_TRUE(launchd_->ready()) << "launchd did not start";
  }

  CommandRun launchctl(const std::vector<std::string>& arguments) {
    platform::foundation::Task task;
    task.setLaunchPath(root_->path("/bin/launchctl").string());
    task.setArguments(arguments);
    auto out = platform::foundation::Pipe::make();
    auto err = platform::foundation::Pipe::make();
    task.setStandardOutput(platform::foundation::Task::Stream::pipe(out));
    task.setStandardError(platform::foundation::Task::Stream::pipe(err));
    CommandRun run;
    if (!task.launch()) return run;
    // The pipes are read before the wait, because a child that fills a pipe blocks in its write
    // and would not exit.
    run.output = readAll(out->readDescriptor());
    run.error = readAll(err->readDescriptor());
    task.waitUntilExit();
    run.status = task.terminationStatus();
    return run;
  }

  // Asks the job of `service` who it is, through a new privileged connection; nullopt when the
  // call fails (the connection ends first). A call left hanging is a failure of the test.
  std::optional<Who> whoami(const std::string& service, bool quit = false) {
    auto connection = platform::xpc::XPCConnection::initWithMachServiceName(
        service, platform::xpc::NSXPCConnectionPrivileged);
    connection->setRemoteObjectInterface(
        platform::xpc::XPCInterface::interfaceWithProtocol<JobTestProtocol>());
    connection->resume();
    auto answer = std::make_shared<std::promise<std::optional<Who>>>();
    auto once = std::make_shared<std::once_flag>();
    auto proxy = connection->remoteObjectProxyWithErrorHandler<JobTestProtocol>(
        [answer, once](const platform::foundation::Error&) {
          std::call_once(*once, [&] { answer->set_value(std::nullopt); });
        });
    // Weak, so that a reply still pending does not keep its own connection alive. If the
    // connection has gone, connectionPid becomes 0, which matches no job's pid.
    std::weak_ptr<platform::xpc::XPCConnection> weak = connection;
    proxy->whoami([answer, once, weak](std::int64_t pid, std::int64_t uid, std::string handed) {
      auto c = weak.lock();
      Who who{static_cast<pid_t>(pid), c ? c->processIdentifier() : 0, uid, handed};
      std::call_once(*once, [&] { answer->set_value(who); });
    });
    auto future = answer->get_future();
    std::optional<Who> who;
    if (future.wait_for(kSafetyNet) == std::future_status::ready) {
      who = future.get();
    } else {
      ADD_FAILURE() << "no answer from " << service << ", not even a failure: the client hangs";
    }
    if (who) started_.push_back(who->pid);
    // Sent on the same connection, so it goes to the process that has just answered. The once flag
    // is already used, so an error when that process ends changes nothing in the answer.
    if (who && quit) {
      std::promise<void> done;
      proxy->quit([&] { done.set_value(); });
      done.get_future().wait_for(kSafetyNet);
    }
    connection->invalidateQuietly();
    return who;
  }

  // Waits (the time is a safety net only) until the process has ended.
  static bool ended(pid_t pid) {
    // A pidfd works for a process that is not a child of the test, where waitpid would not, and
    // becomes readable when the process ends. ESRCH means it has already gone; another error
    // counts as not ended.
    platform::foundation::FileDescriptor fd(platform::sys::pidfdOpen(pid));
    if (!fd) return errno == ESRCH;
    pollfd p{fd.get(), POLLIN, 0};
    // poll gives 1 when the process has ended and 0 after 30000 ms, so a timeout returns false.
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count())) == 1;
  }

  // Members are destroyed in reverse order, so the supervisor goes before the root it runs in.
  std::unique_ptr<platform::testing::TempRoot> root_;
  std::unique_ptr<Supervisor> launchd_;
  std::vector<pid_t> started_;
};

}  // namespace platform::launchd::testing
