#pragma once

// The job supervisor (program `launchd`): runs as root in the foreground under the root prefix.
// - Loads the job property lists of <root>/Library/LaunchDaemons at start (disabled jobs
//   excepted) and on `launchctl load`.
// - Binds each Mach service's socket itself (<runtime dir>/<name>) and starts the job as root at
//   the first connection, handing it the listening sockets: inherited descriptors named in
//   XPCListener::kInheritedSocketsVariable, which the job's listener adopts.
// - A job that exited starts again at the next connection, no sooner than the throttle after
//   its last start. A job that cannot start (its program missing, untrusted or not runnable)
//   has its waiting connections accepted and closed, never left hanging.
// - Property lists and programs must be trusted (Job.h: root-owned, not writable by group or
//   others, from the prefix down).
// - The control service (LaunchdControl.h) serves launchctl and the job blessing, root peers
//   only.
// Every change of the job table happens on the thread that runs run(); commands from the
// control service are handed to it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/AuditToken.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Task.h"
#include "platform/launchd/Job.h"

namespace platform::xpc {
class XPCListener;
}

namespace platform::launchd {

struct LaunchdTiming {
  // A job starts at most once per throttle interval.
  std::chrono::milliseconds throttle{10000};
  // After SIGTERM (remove, unload), SIGKILL follows when the job has not ended within this.
  std::chrono::milliseconds exitTimeout{5000};
};

// The file of disabled jobs of the system domain (label to true/false), root-owned.
inline constexpr const char* kDisabledJobsPath = "/var/db/com.orvane.launchd/disabled.plist";
inline constexpr const char* kLaunchDaemonsPath = "/Library/LaunchDaemons";
inline constexpr const char* kPrivilegedHelperToolsPath = "/Library/PrivilegedHelperTools";

class Launchd {
 public:
  explicit Launchd(LaunchdTiming timing = {});
  ~Launchd();
  Launchd(const Launchd&) = delete;
  Launchd& operator=(const Launchd&) = delete;

  // Loads the daemons folder and opens the control service. False with the reason.
  bool start(std::string* why);
  // Supervises until stop(), then sends SIGTERM to the jobs that run; call on one thread only.
  // Control connections may still call in after run() returned (they are answered as shutting
  // down), so a program keeps the object until it exits.
  void run();
  void stop();

  struct CommandResult {
    int status = 0;
    std::string output;
    std::string error;
  };
  // One launchctl command line (no program name). Runs on the supervisor thread; callable from
  // any other thread while run() runs.
  CommandResult command(const std::vector<std::string>& arguments);
  // The job blessing for a caller (ServiceManagement.h): an error code (0 done) and a text.
  std::pair<std::int64_t, std::string> bless(const std::string& label,
                                             const platform::codesign::AuditToken& caller);

 private:
  struct Socket {
    std::string name;
    std::string path;
    platform::foundation::FileDescriptor fd;
    dev_t device = 0;
    ino_t inode = 0;
  };
  struct Job {
    JobDescription description;
    std::vector<Socket> sockets;
    std::unique_ptr<platform::foundation::Task> task;  // while running
    std::optional<int> lastExitStatus;
    std::optional<std::chrono::steady_clock::time_point> lastStart;
    std::optional<std::chrono::steady_clock::time_point> killAt;
  };

  // On the supervisor thread.
  CommandResult perform(const std::vector<std::string>& arguments);
  CommandResult load(const std::vector<std::string>& arguments);
  CommandResult unload(const std::vector<std::string>& arguments);
  CommandResult list();
  CommandResult remove(const std::string& label);
  CommandResult printDisabled(const std::string& domain);
  CommandResult setDisabled(const std::string& target, bool disabled);
  bool loadJob(const std::string& hostPath, bool force, bool writeEnabled, std::string* why);
  void endJob(const std::string& label);
  void startJob(Job& job);
  void closeWaitingConnections(Job& job);
  void collect(Job& job);
  bool throttled(const Job& job, std::chrono::steady_clock::time_point now) const;
  void endJobsAtStop();
  std::map<std::string, bool> disabledJobs() const;
  bool writeDisabledJobs(const std::map<std::string, bool>& disabled, std::string* why);
  // Hands `work` to the supervisor thread and waits for it.
  void onSupervisor(const std::function<void()>& work);

  const LaunchdTiming timing_;
  std::map<std::string, Job> jobs_;
  std::vector<Job> ending_;  // removed jobs whose process has not ended yet

  std::mutex m_;
  std::condition_variable done_;
  struct Work {
    std::function<void()> work;
    std::shared_ptr<std::promise<void>> done;
  };
  std::deque<Work> work_;
  bool stopping_ = false;
  platform::foundation::FileDescriptor wake_;
  std::shared_ptr<platform::xpc::XPCListener> control_;
  std::shared_ptr<void> controlService_;
};

}  // namespace platform::launchd
