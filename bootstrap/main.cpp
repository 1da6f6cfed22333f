// com.orvane.bootstrap.helper: the bootstrap daemon. Started as root by the privileged helper
// tool, once per installation; runs one download-and-install flow on the main thread and ends
// with an installer state as its exit code.

#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap/BootstrapRuxDownloader.h"

int main(int argc, char** argv) {
  BootstrapRuxDownloader::setArguments(std::vector<std::string>(argv, argv + argc));
  // The flow runs here, on the main thread, outside any block of the main queue: its waits run
  // the main run loop. The process ends only through exit().
  std::exit(BootstrapRuxDownloader::main());
}
