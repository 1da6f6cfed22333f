// com.orvane.quarnel.Installer.HelperTool: the privileged helper tool. launchd starts it as root
// when a client connects to its Mach service; it serves until its client's connection ends.

#include "Installer/HelperTool/OVNInstallerHelperTool.h"

int main() {
  auto tool = OVNInstallerHelperTool::init();
  return tool->run() ? 0 : 1;
}
