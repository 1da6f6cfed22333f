#pragma once

// The `ovn-codesign` command: sign, verify and display code signatures.
//
//   ovn-codesign sign (--identity <pem> | --adhoc) --identifier <id> [--options runtime]
//                [--entitlements <plist>] [--requirement <text>] <path>
//   ovn-codesign verify [--requirement <text>] [--deep | --fast] [--strict] (<path> | --pid <pid>)
//   ovn-codesign display (<path> | --pid <pid>)
//
// Exit status: 0 success (valid), 1 failure (invalid or not done), 2 usage error.

#include <iosfwd>
#include <string>
#include <vector>

namespace tools {

int runCodeSignTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
