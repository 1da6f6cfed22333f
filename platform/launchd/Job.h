#pragma once

// A job's property list and the trust rule for what the supervisor reads and runs.

#include <optional>
#include <string>
#include <vector>

namespace platform::launchd {

struct JobDescription {
  std::string label;
  std::string program;                 // a system path (the root prefix goes in front)
  std::vector<std::string> arguments;  // what follows the program (ProgramArguments[1...])
  std::vector<std::string> machServices;
  std::string plistPath;  // the host path it was read from, as given
};

// Reads a job's property list: `Label`, `Program` or `ProgramArguments` (absolute system paths)
// and `MachServices` (names to true or to a dictionary). Other keys are logged and ignored.
// nullopt with the reason for a file that is not trusted (isTrustedFile), not a property list,
// or lacks what a job needs. A label or service name must be usable as a socket name: no "/",
// ",", "=", not "." or "..".
std::optional<JobDescription> readJobPropertyList(const std::string& hostPath, std::string* why);

// A file the supervisor may read or run: it and every folder from the root prefix down to it
// belong to root and are writable by no one else; for a symbolic link, the link's own folders
// and everything above the file it resolves to (from the prefix down when it lies under the
// prefix, else from "/"). False with the reason.
bool isTrustedFile(const std::string& hostPath, std::string* why);

// The host path for a path a command gives: itself when it lies under the root prefix already,
// else the system path with the prefix in front.
std::string hostPathForCommandPath(const std::string& path);

bool isValidJobName(const std::string& name);

}  // namespace platform::launchd
