// Kestrun (stand-in of the product's install tool), started by the bootstrap daemon:
//
//   Kestrun --install --ui [--tamper_password P] --features F [--notificationId N]
//           --telemetryServer T
//
// Exit status: the "ExitStatus" of its settings (default 0), 39 for another command line, 1 when
// it was not started in its own folder or got no registration values from the daemon.
#include <string>
#include <vector>

#include "standins/Kestrun/Kestrun.h"

int main(int argc, char** argv) {
  return standins::kestrun::run(std::vector<std::string>(argv + 1, argv + argc));
}
