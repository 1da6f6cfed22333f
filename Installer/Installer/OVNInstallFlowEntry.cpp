// The program entry (window or command line) and the command-line install with its wait for
// the daemon's states.
#include "Installer/Installer/OVNInstallFlow.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "Installer/Installer/NSAttributedString+SizeCalculations.h"
#include "Installer/Installer/OVNInstallFlowShared.h"
#include "Installer/Installer/OVNInstallerViews.h"
#include "Installer/Installer/OVNThreadName.h"
#include "Shared/OVNInstallerState.h"
#include "Shared/OVNTamperProtection.h"
#include "foundation/OrvaneDiagnostics.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Application.h"
#include "platform/ui/Resources.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::foundation::Value;

using namespace ovn_install_flow;

// --- Command line ---

std::int64_t OVNInstallFlow::logInstallationFailureFor(std::int64_t state) {
  // snprintf cuts the text at the buffer's size, terminator included, so a long state name
  // shortens the line and cannot overrun it.
  char line[512];
  std::snprintf(line, sizeof line,
                "Installation failed with: %s (%ld). See OrvaneDiagnostics for detailed "
                "information.",
                getNameForState(state), static_cast<long>(state));
  consoleLog(line);
  OrvaneDiagnostics(kTagError, "Installation failed with: %s (%ld).", getNameForState(state),
                    static_cast<long>(state));
  logFailureCause(std::string("Installation failed with: ") + getNameForState(state) + " (" +
                  std::to_string(state) + ").");
  // Handing the state back unchanged lets commandLineInstall log and choose its exit status in one
  // statement.
  return state;
}

// Runs the checks, starts the daemon, then waits in the main run loop until a completion state is
// set. The result is 0 after success and otherwise the number of the failing state.
int OVNInstallFlow::commandLineInstall() {
  consoleLog("Starting Orvane Bootstrap Installer.");
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]", OVNCurrentThreadName(), kClassName,
                    "commandLineInstall:");
  makePreflight();

  // Records the state without leaving the method; the isFailureState test after the chain does the
  // returning.
  auto fail = [this](std::int64_t state) { setCurrentInstallationState(state); };
  // The first check that fails decides the state and the later ones are not run. The password
  // therefore comes last, when nothing else stands in the way of the installation.
  if (!preflight_->systemIsCompatible()) {
    fail(OVNInstallerStateIncompatibleSystem);
  } else if (!preflight_->filePermissionIsSecure()) {
    consoleLog("Installation failed. " + preflight_->insecureDirectoriesMessage().value_or(""));
    fail(OVNInstallerStatePathInsecure);
  } else if (!preflight_->systemUmaskIsCorrect()) {
    consoleLog("Installation failed. " +
               preflight_->misconfiguredSystemUmaskMessage().value_or(""));
    fail(OVNInstallerStateUmaskMisconfigured);
  } else if (!preflight_->checkCrossgrade()) {
    fail(OVNInstallerStateIncompatibleProduct);
  } else if (preflight_->isCurrentProductInstalled()) {
    fail(OVNInstallerStateAlreadyInstalled);
  } else if (preflight_->isTamperPasswordRequired()) {
    // There is no window to ask in, so the password comes from the configuration and gets one try.
    // A right one leaves the state as it was, and the flow goes on to the launch.
    if (OVNTamperProtection::checkTamperPassword(bootstrapConfiguration()->tamperPassword())) {
      sendTamperProtectionSuccessNotification();
    } else {
      OrvaneDiagnostics(kTagError, "Tamper protection password check failed.");
      sendTamperProtectionFailureNotification();
      fail(OVNInstallerStateTamperAuthenticationFailed);
    }
  }
  if (isFailureState(currentInstallationState())) {
    return static_cast<int>(logInstallationFailureFor(currentInstallationState()));
  }

  // Registration and progress come before launch(), so that a state reported soon after the start
  // finds them in place.
  registerNotification();
  startProgressUpdate();
  OrvaneDiagnostics(kTagDebug, "launching downloader");
  launch();

  // The wait. A run-loop port keeps the loop supplied while the states come through other
  // queues: without it the loop would report that it cannot run as soon as the progress timer
  // stops (at 31), and the wait would end before the install phase.
  WaitTiming timing;
  {
    // The lock covers the copy alone; the long wait below works on the copy and does not hold the
    // settings.
    std::lock_guard lock(settingsMutex());
    timing = waitTimingStorage();
  }
  auto port = RunLoop::main().addPort();
  using Clock = std::chrono::steady_clock;
  // The deadlines are measured on the steady clock, so a change of the system's time neither
  // shortens nor stretches them.
  const auto launched = Clock::now();
  bool wasConnected = false;
  std::optional<Clock::time_point> lostSince;
  while (!isCompletionState(currentInstallationState())) {
    RunLoop::main().runUntil(std::chrono::system_clock::now() + timing.slice, false);
    // The code after the loop accepts OVNInstallerStateSuccess alone as success, so Installed is
    // turned into it here.
    if (currentInstallationState() == OVNInstallerStateInstalled) {
      setCurrentInstallationState(OVNInstallerStateSuccess);
    }
    // Tested again because the state may have changed during the slice. A daemon that goes away
    // after its final state is thus not measured as lost.
    if (isCompletionState(currentInstallationState())) break;
    const auto proxy = bootstrapDownloader();
    const bool connected = proxy && proxy->connection() && proxy->connection()->isValid();
    const auto now = Clock::now();
    if (connected) {
      wasConnected = true;
      // A connection that returns clears the loss, so the grace measures one unbroken gap. With a
      // grace of 5 s, a gap from 10 s to 13 s is forgotten, and a new one from 20 s fails the
      // installation at about 25 s.
      lostSince.reset();
    } else if (wasConnected) {
      if (!lostSince) lostSince = now;
      if (now - *lostSince >= timing.connectionLostGrace) {
        OrvaneDiagnostics(kTagError, "The bootstrap daemon's connection was lost.");
        logFailureCause("The bootstrap daemon's connection was lost before it reported its end.");
        setCurrentInstallationState(OVNInstallerStateFailed);
      }
    } else if (now - launched >= timing.connectionDeadline) {
      // Reached while no connection has been seen yet. Once one has, the launch deadline no longer
      // applies and the grace above takes over.
      OrvaneDiagnostics(kTagError, "The bootstrap daemon did not connect.");
      logFailureCause("The bootstrap daemon did not connect.");
      setCurrentInstallationState(OVNInstallerStateFailed);
    }
  }

  cleanupConnections();
  // One more slice lets the loop handle what the cleanup has left in it. The state is read
  // afterwards, so a change in this slice still counts.
  RunLoop::main().runUntil(std::chrono::system_clock::now() + timing.slice, false);

  std::int64_t state = currentInstallationState();
  if (state != OVNInstallerStateSuccess && !isFailureState(state)) {
    // The wait ended without the daemon's end: nothing says the installation succeeded.
    state = OVNInstallerStateFailed;
  }
  if (isFailureState(state)) return static_cast<int>(logInstallationFailureFor(state));
  consoleLog("Installation successful.");
  OrvaneDiagnostics(kTagInfo, "Installation successful.");
  return 0;
}

// --- Program entry ---

int OVNInstallFlow::gui_main(int argc, char** argv) {
  // The display is opened before anything is built, so a start without one ends here with a hint
  // and status 1.
  if (!platform::ui::Application::openDisplay()) {
    consoleLog(
        "Orvane Installer: no display to open the installer window on; use --install for "
        "an installation without a window.");
    return 1;
  }
  std::vector<std::string> arguments(argv, argv + argc);
  if (getppid() == 1) {
    OrvaneDiagnostics(kTagDebug, "Launched by launchd with args: %@", Value([&] {
                        Value::Array a;
                        for (const auto& s : arguments) a.emplace_back(s);
                        return a;
                      }()));
    // Keeps the program's name alone, after the full list has been logged. The configuration is
    // built from the shortened list, so the arguments of such a start have no effect on it.
    arguments.resize(1);
  }
  auto configuration = OVNBootstrapConfiguration::configurationForArguments(arguments, false);
  // The bundle is the one the program's own executable sits in (never argv[0]).
  const std::string bundle = configuration->bundlePath().value_or("");
  auto flow = std::make_shared<OVNInstallFlow>(configuration, bundle);
  // Stopping the application makes run() below return; gui_main then gives 0 however the
  // installation ended.
  flow->setTerminateHandler([] { platform::ui::Application::stop(); });
  auto window = makeWindow(flow);
  window->makeKeyAndOrderFront();
  flow->awakeFromNib(window);
  platform::ui::Application::run();
  return 0;
}

// Chooses between window and command line: a start by the session first, then usage or invalid
// arguments, then quiet, and the window for the rest.
int OVNInstallFlow::main(int argc, char** argv) {
  // The diagnostics' name of this thread; the system's name stays the program's, so that ps,
  // top and pgrep find the installer.
  OVNSetCurrentThreadName("main thread");
  // A start by the session (parent 1) with a display is a window start, whatever the arguments.
  const bool hasDisplay =
      std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  // Tested before the arguments are parsed, so they cannot turn such a start into a usage exit.
  if (getppid() == 1 && hasDisplay) return gui_main(argc, argv);
  std::vector<std::string> arguments(argv, argv + argc);
  auto configuration = OVNBootstrapConfiguration::configurationForArguments(arguments, false);
  // Neither case installs. Usage with valid arguments gives 0; invalid ones give 1, even when
  // usage was asked for too.
  if (configuration->displayUsage() || !configuration->isValid()) {
    return configuration->isValid() ? 0 : 1;
  }
  if (configuration->quiet()) {
    std::string bundle = configuration->bundlePath().value_or("");
    auto flow = std::make_shared<OVNInstallFlow>(configuration, bundle);
    return flow->commandLineInstall();
  }
  return gui_main(argc, argv);
}
