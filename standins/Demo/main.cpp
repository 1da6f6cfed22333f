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
//   orvane-demo [--keep] [--daemon-only] [--daemon PROGRAM]
//
// --daemon runs another build of the bootstrap daemon than the one compiled in; it implies
// --daemon-only (the whole road runs the daemon the application carries).
//
// Exit status: 0 only when the run succeeded (exit 0, the tool ran and reported, the last state
// was the install channel's 0, and no secret in any log).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/testing/TempRoot.h"
#include "standins/Demo/Fixture.h"

namespace {

void say(const std::string& text) { std::cout << text << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  bool daemonOnly = false;
  auto programs = standins::demo::Programs::ofBuild();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep") {
      keep = true;
    } else if (std::string(argv[i]) == "--daemon-only") {
      daemonOnly = true;
    } else if (std::string(argv[i]) == "--daemon" && i + 1 < argc) {
      programs.daemon = argv[++i];
      daemonOnly = true;  // the whole road runs the daemon the application carries
    } else {
      std::cerr << "usage: orvane-demo [--keep] [--daemon-only] [--daemon PROGRAM]\n";
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::cerr << "orvane-demo: runs as root (scripts/demo uses sudo)\n";
    return 2;
  }
  // Namespaces and the root prefix before any thread starts.
  const std::string namespaces = standins::demo::enterFreshNamespaces();
  if (namespaces.empty()) {
    say("network: fresh network, host-name and mount namespaces (veth 10.213.0.2/24, host "
        "demo-mac.orvane-demo.test, own hosts file); all traffic on loopback");
  } else {
    say("network: the host's namespaces (" + namespaces + ")");
  }
  char tmpl[] = "/tmp/orvane-demo-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = tmpl;
  ::setenv("ORV_ROOT", root.c_str(), 1);
  say("root: " + root.string());

  int status = 1;
  try {
    standins::demo::Scenario scenario;
    scenario.wholeRoad = !daemonOnly;
    standins::demo::Fixture fixture(root, programs, scenario);
    fixture.setUp();
    standins::demo::RunResult result;
    if (daemonOnly) {
      say("bundle: " + fixture.bundlePath().string());
      say("services started; running " + std::string(standins::demo::Fixture::kDaemonName) +
          " --install --ui --notificationId <uuid>");
      result = fixture.runDaemon();
    } else {
      say("application: " + fixture.applicationPath().string());
      say("launchd and services started; running Orvane Installer --install");
      result = fixture.runInstaller();
    }
    char line[256];
    for (const auto& s : result.states) {
      std::snprintf(line, sizeof line, "  %7.3f s  %-8s %3lld  %s", s.seconds, s.channel.c_str(),
                    static_cast<long long>(s.state), s.name.c_str());
      say(line);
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
    say("logs: " + fixture.logFolder().string());
    fixture.stop();
  } catch (const std::exception& e) {
    std::cerr << "orvane-demo: " << e.what() << std::endl;
    status = 1;
  }
  if (keep) {
    say("kept: " + root.string());
  } else {
    platform::testing::removeTree(root);
  }
  say(status == 0 ? "demo: success" : "demo: FAILED");
  return status;
}
