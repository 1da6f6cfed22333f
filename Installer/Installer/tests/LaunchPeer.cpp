// The installer application's launch, run by the launch-link tests from inside a signed
// application bundle (the job blessing takes the helper from the caller's own bundle). It starts
// the listener, prints "id <notification id>", runs the launch and prints
// "launch YES|NO <installerState> <currentInstallationState>"; when the flow is asked for its
// next action it prints "next <installerState> <currentInstallationState>" and ends. Otherwise
// it serves its main queue until it is ended.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "Installer/Installer/OVNOrvaneBootstrapAppDelegate.h"
#include "platform/dispatch/RunLoop.h"

namespace {

class PeerFlow : public OVNOrvaneBootstrapAppDelegate {
 public:
  using OVNOrvaneBootstrapAppDelegate::OVNOrvaneBootstrapAppDelegate;

 protected:
  void nextAction() override {
    std::cout << "next " << installerState() << " " << currentInstallationState() << std::endl;
    std::_Exit(0);
  }
  void bootstrapDownloaderUpdate(std::int64_t) override {}
  void bootstrapInstallerUpdate(std::int64_t) override {}
  void finalizeShutdown() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // <bundle>/Contents/MacOS/<program>
  const auto bundle =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  auto controller = std::make_shared<PeerFlow>(
      OVNBootstrapConfiguration::configurationForArguments(arguments, false), bundle.string());
  controller->registerNotification();
  std::cout << "id " << controller->bootstrapDownloaderNotificationId() << std::endl;
  const bool launched = controller->launchDownloader(true);
  std::cout << "launch " << (launched ? "YES" : "NO") << " " << controller->installerState() << " "
            << controller->currentInstallationState() << std::endl;
  if (!launched) return 0;
  auto port = platform::dispatch::RunLoop::main().addPort();
  platform::dispatch::RunLoop::main().run();
  return 0;
}
