/*
 * Passes the arguments after the program name to launchctlMain and exits with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "platform/launchd/Launchctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return platform::launchd::launchctlMain(arguments, std::cout, std::cerr);
}
