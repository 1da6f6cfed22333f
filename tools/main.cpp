/*
 * Runs the command on the arguments after the program name.
 */
#include "tools/CodeSignTool.h"

#include <iostream>

int main(int argc, char** argv) {
  return tools::runCodeSignTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                std::cerr);
}
