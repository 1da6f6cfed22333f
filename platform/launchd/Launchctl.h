#pragma once

// The `launchctl` front: sends one command line to the job supervisor's control service and
// prints its answer. Exit status 0 on success, else non-zero with a message on standard error.

#include <ostream>
#include <string>
#include <vector>

namespace platform::launchd {

// `arguments` without the program name.
int launchctlMain(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace platform::launchd
