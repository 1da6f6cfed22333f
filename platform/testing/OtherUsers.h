#pragma once

// Programs that a test runs as another user (nobody). The build folder they come from may lie
// where that user cannot enter (a clone in a folder of mode 0700, root's home): the test runs a
// copy in its temporary root instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/testing/TempRoot.h"

namespace platform::testing {

// A copy of `program` at `absolutePath` under `root`. The copy is 0755, and so are the root and
// the folders from it to the copy. Answers the copy's host path; nullopt when the root itself lies
// where other users cannot enter (a $TMPDIR in such a folder), with the reason in *why: the test
// then skips with it.
std::optional<std::filesystem::path> copyProgramForOtherUsers(const TempRoot& root,
                                                              const std::string& program,
                                                              std::string_view absolutePath,
                                                              std::string* why);

}  // namespace platform::testing
