#pragma once

// Programs that tests and the demo run to their end (`ip`, `curl`, `nsenter`), through the
// platform's Task.

#include <string>
#include <vector>

namespace platform::testing {

// Where a program named without a folder is: the first executable "<folder>/<name>" of the
// folders in PATH, then /usr/sbin and /sbin (administration tools, often outside a user's PATH);
// `name` itself when it holds a slash; empty when none is found. (Task starts a path; it does not
// search.)
std::string programOnPath(const std::string& name);

// Runs words[0] (looked up with programOnPath) with the other words as arguments, standard input
// from /dev/null, and waits for its end. Answers its exit status, 128 + the signal that ended it,
// or 127 when it could not be started; its standard output and error together in *output when
// given (or why it could not start).
int runProgram(const std::vector<std::string>& words, std::string* output = nullptr);

}  // namespace platform::testing
