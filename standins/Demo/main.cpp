// orvane-demo: the driver of `scripts/demo`. As root, in fresh network and host-name namespaces
// where it can make them, it builds a temporary root with the one end-to-end fixture and, by
// default, takes the whole road: `launchd` in the root, the build's signed "Orvane Installer.app"
// in /Applications with its components beside it, the stand-in services, then
// "Orvane Installer --install"; the application's helper installs the broker (started by
// `launchd`) and starts the bootstrap daemon. With --daemon-only the driver starts the broker
// and a progress listener itself and runs the daemon once from a signed bundle. It prints what
// happened: each state with its name and time, the exit code, the install tool's report, the
// owner, mode and keys of the management client's configuration file. It stops what it started
// and removes the root unless --keep.
//
//   orvane-demo [--keep] [--daemon-only] [--daemon PROGRAM] [--window [--pages DIR]]
//
// --daemon runs another build of the bootstrap daemon than the one compiled in; it implies
// --daemon-only (the whole road runs the daemon the application carries).
//
// --window takes the same road with the installer's window, started as a session starts an
// application: the driver becomes process 1 of a pid namespace of its own and starts the
// installer as its child, without arguments. With a usable display (DISPLAY or WAYLAND_DISPLAY)
// the user clicks through the window; otherwise, or with --pages, the driver starts Xvfb and
// walks the pages itself, saving a PNG of each page shown into DIR (by default a new folder
// $TMPDIR/orvane-demo-pages-XXXXXX, printed; /tmp without TMPDIR).
//
// Exit status: 0 only when the run succeeded (exit 0, the tool ran and reported, the last state
// was the install channel's 0, and no secret in any log). A run that failed keeps its root and
// prints the last error lines of the daemon's and the installer's logs with their paths.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/Sink.h"
#include "platform/testing/IsolatedHost.h"
#include "platform/testing/TempRoot.h"
#include "platform/testing/Wait.h"
#include "standins/Demo/Fixture.h"
#include "standins/Demo/ManagementAgent.h"
#include "standins/Demo/Process.h"
#include "standins/Demo/Screen.h"
#include "standins/Demo/WindowWalk.h"

namespace {

void say(const std::string& text) { std::cout << text << std::endl; }

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: orvane-demo [--keep] [--daemon-only] [--daemon PROGRAM] [--window [--pages DIR]]\n";

// The states' table: a header, then one line per state as it arrives.
void sayStateHeader() {
  char line[128];
  std::snprintf(line, sizeof line, "  %9s  %-8s %5s  %s", "time", "channel", "state", "name");
  say(line);
}

void sayState(const standins::demo::StateLine& s) {
  char line[256];
  std::snprintf(line, sizeof line, "  %7.3f s  %-8s %5lld  %s", s.seconds, s.channel.c_str(),
                static_cast<long long>(s.state), s.name.c_str());
  say(line);
}

// The last lines at the error level (or, without any, the last lines) of a log, with its path.
void sayLastErrors(const std::string& what, const fs::path& log) {
  std::ifstream in(log);
  if (!in) {
    say(what + ": no log at " + log.string());
    return;
  }
  std::vector<std::string> errors, all;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" Error ") != std::string::npos || line.find(" Fault ") != std::string::npos) {
      errors.push_back(line);
    }
    all.push_back(line);
  }
  const auto& shown = errors.empty() ? all : errors;
  constexpr std::size_t kLines = 6;
  say(what + " (" + log.string() + "), its last " +
      (errors.empty() ? "lines (none at the error level):" : "error lines:"));
  for (std::size_t i = shown.size() > kLines ? shown.size() - kLines : 0; i < shown.size(); ++i) {
    say("  " + shown[i]);
  }
}

// Whether the session's display can be reached from here: an X display opens, a Wayland
// display's socket accepts a connection.
bool displayUsable(std::string* which) {
  const char* x = std::getenv("DISPLAY");
  if (x && *x && standins::demo::Screen::reachable(x)) {
    *which = std::string("DISPLAY=") + x;
    return true;
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    std::string path = wayland;
    if (path[0] != '/') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!runtime) return false;
      path = std::string(runtime) + "/" + path;
    }
    const bool ok = platform::testing::unixSocketListens(path);
    if (ok) *which = std::string("WAYLAND_DISPLAY=") + wayland;
    return ok;
  }
  return false;
}

// Hands what the driver made (as root through sudo) to the user who asked for the run.
void giveToInvokingUser(const std::vector<fs::path>& made) {
  const char* uid = std::getenv("SUDO_UID");
  const char* gid = std::getenv("SUDO_GID");
  if (!uid || !gid) return;
  const auto owner = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
  const auto group = static_cast<gid_t>(std::strtoul(gid, nullptr, 10));
  for (const auto& path : made) {
    if (::lchown(path.c_str(), owner, group) != 0)
      std::cerr << "orvane-demo: cannot hand " << path << " over: " << std::strerror(errno) << "\n";
  }
}

// The installer's registration page (page 7) and the log line that shows it.
constexpr int kRegistrationPage = 7;
constexpr const char* kRegistrationPageLine = ".setCurrentProgressViewState:] (7)";

// Says how the installer took its window start, from its log.
void sayHowTheInstallerStarted(const standins::demo::Fixture& fixture) {
  std::ifstream in(fixture.logFolder() / "Orvane Installer.log");
  std::ostringstream text;
  text << in.rdbuf();
  say(text.str().find("Launched by launchd with args") != std::string::npos
          ? "installer: its parent was process 1 and a display was named: a window start, as from "
            "the session"
          : "installer: a window start from its parent (not process 1)");
}

// The whole road with the installer's window: the user's display, or Xvfb and the driver's walk.
standins::demo::RunResult runWindow(standins::demo::Fixture& fixture, std::string pagesFolder) {
  using namespace standins::demo;
  InstallerStart start;
  start.arguments = {};  // a window start
  start.onState = sayState;
  std::string which;
  if (pagesFolder.empty() && displayUsable(&which)) {
    say("display: " + which + "; click through the installer's window (it ends with \"Quit\")");
    if (const char* x = std::getenv("DISPLAY")) start.environment["DISPLAY"] = x;
    // The management agent reports once the installer waits on its registration page.
    std::atomic<bool> done{false};
    std::thread agent;
    start.whileRunning = [&](Process&) {
      agent = std::thread([&] {
        if (fixture.waitForInstallerLogLine(kRegistrationPageLine, done,
                                            std::chrono::minutes(30))) {
          if (auto why = reportRegistration(std::chrono::seconds(3)); !why.empty())
            say("management agent: " + why);
        }
      });
    };
    sayStateHeader();
    auto result = fixture.runInstaller(start, std::chrono::minutes(30));
    sayHowTheInstallerStarted(fixture);
    done = true;
    if (agent.joinable()) agent.join();
    return result;
  }
  std::vector<fs::path> made;  // what goes to the user who ran sudo
  if (pagesFolder.empty()) {
    std::string folder = (fs::temp_directory_path() / "orvane-demo-pages-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
      throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    pagesFolder = folder;
    made.push_back(pagesFolder);
  } else if (fs::create_directories(pagesFolder)) {
    made.push_back(pagesFolder);
  }
  Process xvfb("Xvfb", "/usr/bin/Xvfb",
               {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
               (fixture.logFolder() / "Xvfb.log").string());
  const auto number = xvfb.nextLine(std::chrono::seconds(30));
  if (!number) throw std::runtime_error("Xvfb did not report its display (see its log)");
  const std::string display = ":" + number->text;
  std::string why;
  auto screen = Screen::open(display, &why);
  if (!screen) throw std::runtime_error(why);
  say("display: Xvfb " + display + " (no display usable, or --pages); the driver walks the pages");
  ::unsetenv("WAYLAND_DISPLAY");
  start.environment = {{"DISPLAY", display},      {"GDK_BACKEND", "x11"},
                       {"GSK_RENDERER", "cairo"}, {"GSETTINGS_BACKEND", "memory"},
                       {"GTK_A11Y", "none"},      {"NO_AT_BRIDGE", "1"},
                       {"GIO_USE_VFS", "local"}};
  // In a sanitizer build the display libraries' allocations are matched by the window layer's
  // leak suppressions only with the full unwinder: they are built without frame pointers (as the
  // window layer's display test does for itself).
  const char* asan = std::getenv("ASAN_OPTIONS");
  start.environment["ASAN_OPTIONS"] =
      (asan && *asan ? std::string(asan) + ":" : std::string()) + "fast_unwind_on_malloc=0";
  for (const char* name :
       {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const fs::path folder = fixture.root() / "srv" / "xdg" / name;
    fs::create_directories(folder);
    start.environment[name] = folder.string();
  }
  WindowWalk walk;
  const fs::path log = fixture.logFolder() / "Orvane Installer.log";
  start.whileRunning = [&](Process& installer) {
    walk = walkInstallerWindow(
        *screen, installer, log, pagesFolder, std::chrono::minutes(3), [&](int page) {
          // The management agent reports once the registration page has been saved.
          if (page != kRegistrationPage) return;
          if (auto why = reportRegistration(std::chrono::milliseconds(0)); !why.empty())
            say("management agent: " + why);
        });
    if (!walk.problem.empty()) installer.stop();
  };
  sayStateHeader();
  auto result = fixture.runInstaller(start, std::chrono::minutes(1));
  sayHowTheInstallerStarted(fixture);
  screen.reset();  // before its server goes
  xvfb.stop();
  say("pages (" + pagesFolder + "):");
  std::string wentBy;
  for (const auto& page : walk.pages) {
    if (page.png.empty()) {
      wentBy += (wentBy.empty() ? "" : ", ") + page.name;
    } else {
      say("  " + page.png.filename().string() +
          (wentBy.empty() ? "" : "  (after " + wentBy + ", which went by before they were drawn)"));
      wentBy.clear();
    }
  }
  if (!wentBy.empty()) say("  (" + wentBy + " went by before they were drawn)");
  if (!walk.problem.empty()) say("window walk: " + walk.problem);
  for (const auto& page : walk.pages) {
    if (!page.png.empty()) made.push_back(page.png);
  }
  giveToInvokingUser(made);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  bool daemonOnly = false;
  bool window = false;
  std::string pagesFolder;
  auto programs = standins::demo::Programs::ofBuild();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep") {
      keep = true;
    } else if (std::string(argv[i]) == "--daemon-only") {
      daemonOnly = true;
    } else if (std::string(argv[i]) == "--daemon" && i + 1 < argc) {
      programs.daemon = argv[++i];
      daemonOnly = true;  // the whole road runs the daemon the application carries
    } else if (std::string(argv[i]) == "--window") {
      window = true;
    } else if (std::string(argv[i]) == "--pages" && i + 1 < argc && *argv[i + 1]) {
      pagesFolder = argv[++i];
    } else if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (window && daemonOnly) {
    std::cerr << "orvane-demo: --window takes the whole road (the daemon alone has no window)\n";
    return 2;
  }
  if (!pagesFolder.empty() && !window) {
    std::cerr << "orvane-demo: --pages goes with --window\n";
    return 2;
  }
  if (::geteuid() != 0) {
    std::cerr << "orvane-demo: runs as root (scripts/demo uses sudo)\n";
    return 2;
  }
  // The window road: the installer is started as the session starts an application, by
  // process 1. Before any thread starts.
  bool firstProcess = false;
  if (window) {
    if (auto why = platform::testing::becomeFirstProcessOfPidNamespace(); why.empty()) {
      firstProcess = true;
    } else {
      say("launch: no pid namespace (" + why +
          "); the installer starts from the driver without arguments, as from a terminal");
    }
  }
  // Namespaces and the root prefix before any thread starts.
  const std::string namespaces = standins::demo::enterFreshNamespaces();
  if (namespaces.empty()) {
    say("network: fresh network, host-name and mount namespaces (veth 10.213.0.2/24, host "
        "demo-mac.orvane-demo.test, own hosts file); all traffic on loopback");
  } else {
    say("network: the host's namespaces (" + namespaces + ")");
  }
  if (firstProcess) {
    if (auto why = platform::testing::mountPrivateProc(); !why.empty()) {
      std::cerr << "orvane-demo: " << why << std::endl;
      return 1;
    }
    say("launch: the driver is process 1 of its own pid namespace and starts the installer "
        "without arguments, as the session starts an application");
  }
  // In TMPDIR when it names a folder (a test gives its own), else /tmp.
  std::string tmpl = (fs::temp_directory_path() / "orvane-demo-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = tmpl;
  ::setenv("ORV_ROOT", root.c_str(), 1);
  say("root: " + root.string());

  int status = 1;
  std::string logs;
  try {
    standins::demo::Scenario scenario;
    scenario.wholeRoad = !daemonOnly;
    standins::demo::Fixture fixture(root, programs, scenario);
    logs = fixture.logFolder().string();
    fixture.setUp();
    // The driver's own log lines (its settings client as the management agent) go to a file of
    // the run, not between its report's lines; kept for the whole process, whose threads may
    // log up to its end.
    const int driverLog = ::open((fixture.logFolder() / "orvane-demo.log").c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (driverLog >= 0) {
      static auto* sink = new platform::log::StreamSink(driverLog);
      static auto* scope = new platform::log::SinkScope(*sink);
      (void)scope;
    }
    standins::demo::RunResult result;
    if (daemonOnly) {
      say("bundle: " + fixture.bundlePath().string());
      say("services started; running " + std::string(standins::demo::Fixture::kDaemonName) +
          " --install --ui --notificationId <uuid>");
      result = fixture.runDaemon();
    } else {
      say("application: " + fixture.applicationPath().string());
      if (!window) {
        say("launchd and services started; running Orvane Installer --install");
        sayStateHeader();
        standins::demo::InstallerStart start;
        start.onState = sayState;
        result = fixture.runInstaller(start);
      } else {
        result = runWindow(fixture, pagesFolder);
      }
    }
    char line[256];
    // The installer's states were shown as they came; the daemon's listener is read at the end.
    if (daemonOnly) {
      sayStateHeader();
      for (const auto& s : result.states) sayState(s);
    }
    std::snprintf(line, sizeof line, "exit code: %d%s after %.3f s", result.exitCode,
                  result.signal ? " (killed by a signal)" : "", result.seconds);
    say(line);
    const auto report = fixture.toolReport();
    say("tool report (" + fixture.toolReportPath().string() + "):");
    say(report ? report->dump(2) : "  none: the tool did not run");
    if (auto facts = fixture.configurationFile()) {
      std::snprintf(line, sizeof line,
                    "configuration file: owner %u:%u, mode %04o, keys:", facts->owner, facts->group,
                    facts->mode);
      std::string keys;
      for (const auto& k : facts->keys) keys += " " + k;
      say(line + keys);
    } else {
      say("configuration file: not written");
    }
    const auto leaked = fixture.secretsFoundInOutput();
    say(leaked.empty() ? "secrets: no token or password in any log or output"
                       : "secrets: " + std::to_string(leaked.size()) +
                             " token(s) or password(s) found in the logs");
    const bool toolOK = report && !result.states.empty() &&
                        result.states.back().channel == "install" &&
                        result.states.back().state == 0;
    status = result.exitCode == 0 && toolOK && leaked.empty() ? 0 : 1;
    if (status != 0) {
      // Why: the daemon's log (launchd's holds it on the whole road) and the installer's.
      const fs::path daemonLog =
          daemonOnly
              ? fixture.logFolder() / (std::string(standins::demo::Fixture::kDaemonName) + ".log")
              : fixture.logFolder() / "launchd.log";
      sayLastErrors(daemonOnly ? "daemon" : "daemon, helper and broker (launchd's log)", daemonLog);
      if (!daemonOnly) sayLastErrors("installer", fixture.logFolder() / "Orvane Installer.log");
    }
    fixture.stop();
  } catch (const std::exception& e) {
    std::cerr << "orvane-demo: " << e.what() << std::endl;
    status = 1;
  }
  if (keep || status != 0) {
    // A failed run keeps its root, logs and all, to be looked at.
    if (!logs.empty()) say("logs: " + logs);
    say("kept: " + root.string() + (keep ? "" : " (the run failed; remove it when done)"));
  } else {
    platform::testing::removeTree(root);
    if (!logs.empty()) say("logs: removed with the demo's root (--keep keeps them)");
  }
  say(status == 0 ? "demo: success" : "demo: FAILED");
  return status;
}
