/*
 * Keeps a table of jobs, listens on their sockets for them and starts a job's program when a
 * connection waits. start() fills the table and opens the control listener; run() then loops over
 * one poll() that covers a wake descriptor, the exit descriptors of running jobs and the sockets
 * of idle ones. Commands from other threads are queued under m_ and run inside that loop, so jobs_
 * and ending_ need no lock. A removed job leaves jobs_ at once; while its process still runs it is
 * kept in ending_.
 */
#include "platform/launchd/Launchd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/PropertyList.h"
#include "platform/launchd/LaunchdControl.h"
#include "platform/log/Log.h"
#include "platform/sys/Paths.h"
#include "platform/xpc/XPCListener.h"

extern char** environ;

namespace platform::launchd {

using platform::foundation::FileDescriptor;
using platform::foundation::Value;
using Clock = std::chrono::steady_clock;

namespace {

const platform::log::Log& launchdLog() {
  static const platform::log::Log& log =
      platform::log::Log::create("com.orvane.platform", "launchd");
  return log;
}

// One control connection: knows its caller.
class ControlSession : public LaunchdControlProtocol {
 public:
  ControlSession(Launchd& launchd, platform::codesign::AuditToken caller)
      : launchd_(launchd), caller_(caller) {}

  // A value that is not an array leaves the list empty, which perform() answers with the usage
  // text. One element that is no string refuses the whole command, so no partial line runs.
  void command(Value arguments,
               platform::xpc::Reply<std::int64_t, std::string, std::string> reply) override {
    std::vector<std::string> list;
    if (const auto* array = arguments.asArray()) {
      for (const auto& a : *array) {
        if (!a.isString()) {
          reply(64, "", "launchctl: arguments must be texts\n");
          return;
        }
        list.push_back(*a.asString());
      }
    }
    auto result = launchd_.command(list);
    reply(result.status, result.output, result.error);
  }
  void bless(std::string label, platform::xpc::Reply<std::int64_t, std::string> reply) override {
    auto [code, text] = launchd_.bless(label, caller_);
    reply(code, text);
  }

 private:
  Launchd& launchd_;
  const platform::codesign::AuditToken caller_;
};

// The control service: root peers only.
class ControlService : public platform::xpc::XPCListenerDelegate {
 public:
  explicit ControlService(Launchd& launchd) : launchd_(launchd) {}

  // Refuses before anything is exported, so a peer that is not root gets no ControlSession.
  // Interface and object are set before resume(), so the first message finds its receiver.
  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::xpc::XPCListener>&,
      const std::shared_ptr<platform::xpc::XPCConnection>& connection) override {
    const auto caller = connection->auditToken();
    if (caller.uid != 0) {
      launchdLog().error("launchd: refused a control connection of pid %d (uid %d, not root).",
                         static_cast<int>(caller.pid), static_cast<int>(caller.uid));
      return false;
    }
    connection->setExportedInterface(
        platform::xpc::XPCInterface::interfaceWithProtocol<LaunchdControlProtocol>());
    connection->setExportedObject<LaunchdControlProtocol>(
        std::make_shared<ControlSession>(launchd_, caller));
    connection->resume();
    return true;
  }

 private:
  Launchd& launchd_;
};

// False when the path does not fit with its terminating NUL: on Linux sun_path has 108 bytes, so
// 107 characters pass and 108 are refused.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that cannot be opened gives an empty list through ec. Sorting fixes the load order,
// which decides between two files with the same label or service: `a.plist` loads and `b.plist` is
// refused.
std::vector<std::string> plistsInFolder(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".plist") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

Launchd::Launchd(LaunchdTiming timing) : timing_(timing) {
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Launchd::~Launchd() {
  if (control_) control_->invalidate();
  endJobsAtStop();
}

// Neither waits nor follows up with SIGKILL. Jobs in ending_ are left out because endJob() has
// already sent them SIGTERM.
void Launchd::endJobsAtStop() {
  for (auto& [label, job] : jobs_) {
    if (job.task && !job.task->hasExited()) job.task->signal(SIGTERM);
  }
}

// Loads before opening control, so the first command sees the full table. A job that cannot be
// loaded is logged and skipped; it does not fail the start. No job's program runs yet: connections
// wait in the sockets' backlogs, and commands in work_, until run() begins.
bool Launchd::start(std::string* why) {
  if (!wake_) {
    *why = "no event descriptor";
    return false;
  }
  const std::string daemons = platform::sys::path(kLaunchDaemonsPath);
  const auto disabled = disabledJobs();
  for (const auto& path : plistsInFolder(daemons)) {
    std::string reason;
    auto description = readJobPropertyList(path, &reason);
    if (!description) {
      launchdLog().error("launchd: not loading %{public}@: %{public}@", path, reason);
      continue;
    }
    auto d = disabled.find(description->label);
    if (d != disabled.end() && d->second) {
      launchdLog().info("launchd: %{public}@ is disabled; not loaded.", description->label);
      continue;
    }
    if (!loadJob(path, false, false, &reason))
      launchdLog().error("launchd: not loading %{public}@: %{public}@", path, reason);
  }
  auto service = std::make_shared<ControlService>(*this);
  controlService_ = service;
  control_ = platform::xpc::XPCListener::initWithMachServiceName(kLaunchdControlServiceName);
  control_->setDelegate(service);
  platform::foundation::Error error("", 0);
  if (!control_->resume(&error)) {
    *why = "cannot open the control service: " + error.localizedDescription();
    return false;
  }
  return true;
}

// Returns before run() has ended. The flag changes under m_, so each work item is either queued
// earlier and answered by run(), or turned away in onSupervisor().
void Launchd::stop() {
  std::lock_guard lock(m_);
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

// Must not be called on the supervisor thread, which would wait for itself. As it blocks until the
// promise is set, `work` may refer to the caller's locals. After stop() the work is dropped
// without notice, so the caller needs a result that fits that case.
void Launchd::onSupervisor(const std::function<void()>& work) {
  auto finished = std::make_shared<std::promise<void>>();
  auto future = finished->get_future();
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    work_.push_back({work, finished});
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  }
  future.wait();
}

Launchd::CommandResult Launchd::command(const std::vector<std::string>& arguments) {
  // Preset to the shutdown answer, which stays when the work is dropped.
  CommandResult result{1, "", "launchd: shutting down\n"};
  onSupervisor([&] { result = perform(arguments); });
  return result;
}

// False for a job never started. With the default 10000 ms and a start at 0, 9999 ms is throttled
// and 10000 ms is not.
bool Launchd::throttled(const Job& job, Clock::time_point now) const {
  return job.lastStart && now < *job.lastStart + timing_.throttle;
}

void Launchd::run() {
  for (;;) {
    // Both vectors are rebuilt each round and must stay parallel: watches[i] describes fds[i], and
    // entry 0 is the wake descriptor.
    std::vector<pollfd> fds;
    struct Watch {
      std::string label;  // empty: an ending job
      std::size_t index;  // socket index, or SIZE_MAX for the process
    };
    std::vector<Watch> watches;
    fds.push_back({wake_.get(), POLLIN, 0});
    watches.push_back({});
    const auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    auto earliest = [&](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    for (auto& [label, job] : jobs_) {
      // A running job accepts its own connections, so only its process is watched. A throttled
      // job's sockets stay out, since a waiting connection would make poll() return at once, over
      // and over; its deadline wakes the loop instead.
      if (job.task) {
        fds.push_back({job.task->exitDescriptor(), POLLIN, 0});
        watches.push_back({label, SIZE_MAX});
        if (job.killAt) earliest(*job.killAt);
      } else if (throttled(job, now)) {
        earliest(*job.lastStart + timing_.throttle);
      } else {
        for (std::size_t i = 0; i < job.sockets.size(); ++i) {
          fds.push_back({job.sockets[i].fd.get(), POLLIN, 0});
          watches.push_back({label, i});
        }
      }
    }
    for (std::size_t i = 0; i < ending_.size(); ++i) {
      fds.push_back({ending_[i].task->exitDescriptor(), POLLIN, 0});
      // The empty label and an index other than SIZE_MAX make both loops below skip this entry.
      // Its event just ends the poll, so that erase_if() can collect the process.
      watches.push_back({"", i});
      if (ending_[i].killAt) earliest(*ending_[i].killAt);
    }
    int timeout = -1;
    if (deadline) {
      // The cast drops fractions, so 1 ms is added to avoid waking just short of the deadline: 9.4
      // ms left gives 9, then 10. A deadline 20 ms past gives 0; a distant one is cut to 60000 and
      // computed anew next round.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::clamp<long long>(wait + 1, 0, 60000));
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      launchdLog().fault("launchd: poll failed: %{public}@", std::string(std::strerror(errno)));
      return;
    }
    if (fds[0].revents) {
      // One read takes the counter back to 0 however many writes it holds, and the swap takes the
      // whole queue. Work queued between the two is done now and leaves a spare wake that finds
      // nothing to do.
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof(count));
      std::deque<Work> work;
      bool stopping;
      {
        std::lock_guard lock(m_);
        work.swap(work_);
        stopping = stopping_;
      }
      // Once stopping, what waits is answered without being done.
      for (auto& w : work) {
        if (!stopping) w.work();
        w.done->set_value();
      }
      if (stopping) {
        endJobsAtStop();
        return;
      }
      continue;  // the table may have changed: watch again
    }
    // Ended processes first, then connections.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents || watches[i].index != SIZE_MAX) continue;
      auto it = jobs_.find(watches[i].label);
      if (it != jobs_.end()) collect(it->second);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents || watches[i].label.empty() || watches[i].index == SIZE_MAX) continue;
      auto it = jobs_.find(watches[i].label);
      // Checked again because the table moves on within the round: with two ready sockets of one
      // job, the first starts it and the second finds a task, or a fresh lastStart if the start
      // failed.
      if (it != jobs_.end() && !it->second.task && !throttled(it->second, Clock::now()))
        startJob(it->second);
    }
    std::erase_if(ending_, [](Job& job) {
      if (!job.task->hasExited()) return false;
      job.task->waitUntilExit();
      return true;
    });
    const auto later = Clock::now();
    auto kill = [&](Job& job) {
      if (job.task && job.killAt && later >= *job.killAt) {
        launchdLog().error("launchd: %{public}@ did not end after SIGTERM; sending SIGKILL.",
                           job.description.label);
        job.task->signal(SIGKILL);
        // Sent once. A killAt left in place would lie in the past, bring the poll timeout to 0 and
        // make the loop spin until the process is gone.
        job.killAt.reset();
      }
    };
    for (auto& [label, job] : jobs_) kill(job);
    for (auto& job : ending_) kill(job);
  }
}

// Turns an ended process back into an idle job whose sockets are watched again. hasExited() comes
// first so that waitUntilExit() does not hold up the loop. A signal is stored as a negative
// number: exit code 3 stays 3, death by SIGKILL (9) becomes -9.
void Launchd::collect(Job& job) {
  if (!job.task || !job.task->hasExited()) return;
  job.task->waitUntilExit();
  const int status = job.task->terminationStatus();
  job.lastExitStatus =
      job.task->terminationReason() == platform::foundation::Task::TerminationReason::UncaughtSignal
          ? -status
          : status;
  launchdLog().info("launchd: %{public}@ (pid %d) ended with status %d.", job.description.label,
                    static_cast<int>(job.task->processIdentifier()), *job.lastExitStatus);
  job.task.reset();
  job.killAt.reset();
  // A job that failed (a status other than 0, or a signal) took no more connections: those
  // still waiting are closed rather than left to wait for the next start.
  if (*job.lastExitStatus != 0) closeWaitingConnections(job);
}

// These sockets are blocking, so poll() with timeout 0 first asks whether a connection waits;
// accept4() on an empty backlog would hang the supervisor.
void Launchd::closeWaitingConnections(Job& job) {
  for (auto& socket : job.sockets) {
    for (;;) {
      pollfd p{socket.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      int fd = ::accept4(socket.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ::close(fd);
    }
  }
}

void Launchd::startJob(Job& job) {
  const std::string program = platform::sys::path(job.description.program);
  std::string why;
  // Set before the checks, so a failed start counts for the throttle too.
  job.lastStart = Clock::now();
  if (!isTrustedFile(program, &why) || ::access(program.c_str(), X_OK) != 0) {
    if (why.empty()) why = program + " is not executable";
    launchdLog().error(
        "launchd: cannot start %{public}@: %{public}@. Closing its waiting "
        "connections.",
        job.description.label, why);
    closeWaitingConnections(job);
    return;
  }
  // The listening sockets go to the job as inherited descriptors (without close-on-exec, made
  // here on this thread, the only one of this process that starts programs).
  std::vector<FileDescriptor> inherited;
  std::string list;
  for (auto& socket : job.sockets) {
    // The copy is numbered 3 or higher to stay clear of the standard streams. Its number goes into
    // the list: sockets `a` and `b` copied to 7 and 8 give `a=7,b=8`, so the child must see the
    // same numbers.
    int fd = ::fcntl(socket.fd.get(), F_DUPFD, 3);
    if (fd < 0) continue;
    inherited.emplace_back(fd);
    list += (list.empty() ? "" : ",") + socket.name + "=" + std::to_string(fd);
  }
  std::vector<std::string> environment;
  const std::string variable = platform::xpc::XPCListener::kInheritedSocketsVariable;
  // Values the supervisor itself inherited for these two variables are dropped, so the job finds
  // only its own.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind(variable + "=", 0) == 0 || entry.rfind("XPC_SERVICE_NAME=", 0) == 0) continue;
    environment.push_back(entry);
  }
  environment.push_back(variable + "=" + list);
  environment.push_back("XPC_SERVICE_NAME=" + job.description.label);
  auto task = std::make_unique<platform::foundation::Task>();
  task->setLaunchPath(program);
  task->setArguments(job.description.arguments);
  task->setEnvironment(std::move(environment));
  task->setCurrentDirectoryPath(platform::sys::root());
  task->setStandardInput(platform::foundation::Task::Stream::nullDevice());
  platform::foundation::Error error("", 0);
  const bool launched = task->launch(&error);
  // A launched child has its own copies by now; closing these keeps later programs from inheriting
  // them. The originals stay open in job.sockets, so connections can queue again after the job
  // exits.
  inherited.clear();
  if (!launched) {
    launchdLog().error(
        "launchd: cannot start %{public}@: %{public}@. Closing its waiting "
        "connections.",
        job.description.label, error.localizedDescription());
    closeWaitingConnections(job);
    return;
  }
  launchdLog().info("launchd: started %{public}@ (pid %d).", job.description.label,
                    static_cast<int>(task->processIdentifier()));
  job.task = std::move(task);
}

// Registers a job without starting its program. The job enters jobs_ only in the last step, after
// all its sockets listen, so run() does not watch a half-built one.
bool Launchd::loadJob(const std::string& hostPath, bool force, bool writeEnabled,
                      std::string* why) {
  auto description = readJobPropertyList(hostPath, why);
  if (!description) return false;
  const std::string label = description->label;
  if (jobs_.count(label)) {
    *why = "service already loaded";
    return false;
  }
  auto disabled = disabledJobs();
  const bool isDisabled = disabled.count(label) && disabled[label];
  // A disabled job loads in two ways: writeEnabled changes its record on disk to false, while
  // force alone loads it and leaves the record as it is.
  if (writeEnabled && isDisabled) {
    disabled[label] = false;
    if (!writeDisabledJobs(disabled, why)) return false;
  } else if (isDisabled && !force) {
    *why = "service is disabled";
    return false;
  }
  // Jobs in ending_ are not looked at: endJob() has given up their sockets, so a service can be
  // loaded again while its old process still ends.
  for (const auto& [other, job] : jobs_) {
    for (const auto& s : job.sockets) {
      if (std::find(description->machServices.begin(), description->machServices.end(), s.name) !=
          description->machServices.end()) {
        *why = "Mach service " + s.name + " belongs to " + other;
        return false;
      }
    }
  }
  Job job;
  job.description = std::move(*description);
  if (!job.description.machServices.empty()) {
    try {
      platform::sys::runtimeDirectory();
    } catch (const std::exception& e) {
      *why = std::string("no runtime directory: ") + e.what();
      return false;
    }
  }
  for (const auto& name : job.description.machServices) {
    Socket socket;
    socket.name = name;
    socket.path = platform::xpc::XPCListener::socketPathForService(name);
    sockaddr_un addr;
    if (!fillAddress(socket.path, addr)) {
      *why = "socket path too long: " + socket.path;
      return false;
    }
    FileDescriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      // A socket left behind by a server that is gone is replaced; a live one is not.
      FileDescriptor probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
      struct stat st {};
      // A Unix socket's file outlives its server, so a used address is probed: a successful
      // connect() means a live server, ECONNREFUSED that nobody listens. lstat() then makes sure
      // the path is a socket, not a link or plain file, before it is unlinked and bound again.
      if (errno != EADDRINUSE ||
          ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
          errno != ECONNREFUSED || ::lstat(socket.path.c_str(), &st) != 0 ||
          !S_ISSOCK(st.st_mode) || ::unlink(socket.path.c_str()) != 0 ||
          ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        *why = "cannot bind " + socket.path + ": " + std::strerror(errno);
        return false;
      }
    }
    ::chmod(socket.path.c_str(), 0666);
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      *why = "cannot listen on " + socket.path + ": " + std::strerror(errno);
      ::unlink(socket.path.c_str());
      return false;
    }
    struct stat st {};
    if (::stat(socket.path.c_str(), &st) == 0) {
      socket.device = st.st_dev;
      socket.inode = st.st_ino;
    }
    socket.fd = std::move(fd);
    job.sockets.push_back(std::move(socket));
  }
  launchdLog().info("launchd: loaded %{public}@ from %{public}@.", label, hostPath);
  jobs_.emplace(label, std::move(job));
  return true;
}

// `label` is still used after the erase, so a caller must not pass a reference to the key in
// jobs_. An unknown label does nothing.
void Launchd::endJob(const std::string& label) {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return;
  Job job = std::move(it->second);
  jobs_.erase(it);
  for (auto& socket : job.sockets) {
    // The file is removed only while device and inode still match the ones loadJob() noted, so a
    // socket another process has since put there stays. Closing fd gives up the supervisor's copy;
    // a running job keeps its inherited one.
    struct stat st {};
    if (::lstat(socket.path.c_str(), &st) == 0 && st.st_dev == socket.device &&
        st.st_ino == socket.inode)
      ::unlink(socket.path.c_str());
    socket.fd.reset();
  }
  if (job.task && !job.task->hasExited()) {
    job.task->signal(SIGTERM);
    // With the default 5000 ms, SIGKILL follows in the first round of run() at or after 5 s.
    job.killAt = Clock::now() + timing_.exitTimeout;
    ending_.push_back(std::move(job));
  } else if (job.task) {
    job.task->waitUntilExit();
  }
  launchdLog().info("launchd: removed %{public}@.", label);
}

// Read from disk on each call, so there is no cached copy to keep in step. A missing, untrusted or
// unreadable file gives an empty map, which callers take as nothing disabled; single entries that
// are not boolean are left out.
std::map<std::string, bool> Launchd::disabledJobs() const {
  std::map<std::string, bool> disabled;
  const std::string path = platform::sys::path(kDisabledJobsPath);
  if (::access(path.c_str(), F_OK) != 0) return disabled;
  std::string why;
  if (!isTrustedFile(path, &why)) {
    launchdLog().error("launchd: ignoring the disabled jobs: %{public}@", why);
    return disabled;
  }
  auto plist = platform::foundation::readPropertyListFile(path);
  if (!plist || !plist->asDictionary()) return disabled;
  for (const auto& [label, value] : *plist->asDictionary()) {
    if (value.isBoolean()) disabled[label] = value.boolValue();
  }
  return disabled;
}

// Replaces the whole table, so callers pass what disabledJobs() gave with their change applied. A
// folder that cannot be created is not reported here, as the write then fails.
bool Launchd::writeDisabledJobs(const std::map<std::string, bool>& disabled, std::string* why) {
  Value::Dictionary dictionary;
  for (const auto& [label, value] : disabled) dictionary.set(label, Value(value));
  const std::string path = platform::sys::path(kDisabledJobsPath);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  auto data = Value(std::move(dictionary)).toXMLPlist();
  platform::foundation::Error error("", 0);
  if (!data || !platform::foundation::writeDataAtomically(*data, path, &error, 0644)) {
    *why = "cannot write " + path + ": " + error.localizedDescription();
    return false;
  }
  return true;
}

Launchd::CommandResult Launchd::perform(const std::vector<std::string>& arguments) {
  const std::string usage =
      "usage: launchctl load [-w] [-F] <paths...> | unload [-w] [-F] <paths...> | list | "
      "remove <label> | print-disabled <domain> | enable <domain>/<label> | "
      "disable <domain>/<label>\n";
  if (arguments.empty()) return {64, "", usage};
  const std::string& verb = arguments[0];
  if (verb == "load") return load(arguments);
  if (verb == "unload") return unload(arguments);
  if (verb == "list" && arguments.size() == 1) return list();
  if (verb == "remove" && arguments.size() == 2) return remove(arguments[1]);
  if (verb == "print-disabled" && arguments.size() == 2) return printDisabled(arguments[1]);
  if ((verb == "enable" || verb == "disable") && arguments.size() == 2)
    return setDisabled(arguments[1], verb == "disable");
  return {64, "", usage};
}

Launchd::CommandResult Launchd::load(const std::vector<std::string>& arguments) {
  bool force = false, write = false;
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Options count only before the first path, and letters may be joined: `-wF a.plist` sets
    // both, while a `-w` after a path is taken as a path.
    if (!a.empty() && a[0] == '-' && paths.empty()) {
      for (char c : a.substr(1)) {
        if (c == 'w') {
          write = true;
        } else if (c == 'F') {
          force = true;
        } else {
          return {64, "", "launchctl load: unknown option -" + std::string(1, c) + "\n"};
        }
      }
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return {64, "", "launchctl load: no path given\n"};
  std::vector<std::string> errors;
  // A refused file is added to the errors and the rest still load, with status 1 at the end. A
  // folder without property lists gives status 0.
  for (const auto& given : paths) {
    const std::string host = hostPathForCommandPath(given);
    std::vector<std::string> files =
        isFolder(host) ? plistsInFolder(host) : std::vector<std::string>{host};
    for (const auto& file : files) {
      std::string why;
      if (!loadJob(file, force, write, &why)) errors.push_back(file + ": " + why);
    }
  }
  return {errors.empty() ? 0 : 1, "", joinLines(errors)};
}

// Accepts `F` without effect. With `w` the job is also recorded as disabled, so start() passes
// over it next time; a failed write is reported, but the job ends all the same.
Launchd::CommandResult Launchd::unload(const std::vector<std::string>& arguments) {
  bool write = false;
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (!a.empty() && a[0] == '-' && paths.empty()) {
      for (char c : a.substr(1)) {
        if (c == 'w') {
          write = true;
        } else if (c != 'F') {
          return {64, "", "launchctl unload: unknown option -" + std::string(1, c) + "\n"};
        }
      }
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return {64, "", "launchctl unload: no path given\n"};
  std::vector<std::string> errors;
  for (const auto& given : paths) {
    const std::string host = hostPathForCommandPath(given);
    // The job loaded from this path; else the one the file names now.
    std::optional<std::string> label;
    // The loop does not stop at a match: when one path was loaded under two labels, the last in
    // label order is taken.
    for (const auto& [l, job] : jobs_) {
      if (job.description.plistPath == host) label = l;
    }
    if (!label) {
      auto plist = platform::foundation::readPropertyListFile(host);
      if (plist && (*plist)["Label"].isString() && jobs_.count(*(*plist)["Label"].asString()))
        label = *(*plist)["Label"].asString();
    }
    if (!label) {
      errors.push_back(host + ": Could not find specified service");
      continue;
    }
    if (write) {
      auto disabled = disabledJobs();
      disabled[*label] = true;
      std::string why;
      if (!writeDisabledJobs(disabled, &why)) errors.push_back(why);
    }
    endJob(*label);
  }
  return {errors.empty() ? 0 : 1, "", joinLines(errors)};
}

Launchd::CommandResult Launchd::list() {
  std::string out = "PID\tStatus\tLabel\n";
  for (const auto& [label, job] : jobs_) {
    // A job that has not run shows `-` and 0. lastExitStatus survives a restart, so a running job
    // shows its pid beside the status of its previous run.
    out += (job.task ? std::to_string(job.task->processIdentifier()) : std::string("-")) + "\t" +
           std::to_string(job.lastExitStatus.value_or(0)) + "\t" + label + "\n";
  }
  return {0, out, ""};
}

Launchd::CommandResult Launchd::remove(const std::string& label) {
  if (!jobs_.count(label)) return {3, "", "Could not find service \"" + label + "\"\n"};
  endJob(label);
  return {0, "", ""};
}

Launchd::CommandResult Launchd::printDisabled(const std::string& domain) {
  if (domain != "system") return {64, "", "launchctl: unknown domain " + domain + "\n"};
  std::string out = "disabled services = {\n";
  for (const auto& [label, disabled] : disabledJobs())
    out += "\t\"" + label + "\" => " + (disabled ? "true" : "false") + "\n";
  out += "}\n";
  return {0, out, ""};
}

// Changes the record only; a loaded job stays as it is, and the label need not be loaded. The
// first slash splits: `system/a` gives `a`, and `system/a/b` is refused because a job name may
// hold no slash.
Launchd::CommandResult Launchd::setDisabled(const std::string& target, bool disabled) {
  const auto slash = target.find('/');
  if (slash == std::string::npos || target.substr(0, slash) != "system" ||
      !isValidJobName(target.substr(slash + 1)))
    return {64, "", "launchctl: expected system/<label>, got " + target + "\n"};
  auto table = disabledJobs();
  table[target.substr(slash + 1)] = disabled;
  std::string why;
  if (!writeDisabledJobs(table, &why)) return {1, "", why + "\n"};
  return {0, "", ""};
}

}  // namespace platform::launchd
