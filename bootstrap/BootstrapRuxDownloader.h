#pragma once

// The bootstrap daemon's process-wide values and its entry: the parsed command line and the one
// download controller, each made on first use and kept until the process exits.

#include <memory>
#include <string>
#include <vector>

#include "Shared/OVNBootstrapConfiguration.h"
#include "bootstrap/DownloadController.h"

struct BootstrapRuxDownloader {
  // The process's arguments (element 0 the program path), recorded by the entry before the
  // first use of config().
  static void setArguments(std::vector<std::string> arguments);
  // Parsed in helper mode; the usage text is printed by the parser.
  static std::shared_ptr<OVNBootstrapConfiguration> config();
  static std::shared_ptr<DownloadController> downloader();
  // Runs the flow on the calling (main) thread and answers the exit code.
  static int main();
};
