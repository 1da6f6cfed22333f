#pragma once

// Where a program named without a folder ("ip", "curl") is: the platform's Task starts a path,
// it does not search PATH.

#include <string>

namespace platform::testing {

// The first executable "<folder>/<name>" of the folders in PATH, then /usr/sbin and /sbin (the
// administration tools, often outside a user's PATH); `name` itself when it holds a slash; empty
// when none is found.
std::string programOnPath(const std::string& name);

}  // namespace platform::testing
