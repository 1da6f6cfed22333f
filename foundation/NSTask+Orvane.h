#pragma once

// One blocking call that runs a tool and hands back the tails of its standard output and
// standard error and its exit status; the privileged helper runs its tools this way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Task.h"

namespace NSTask {

// How much of each stream is kept: its last characters.
inline constexpr std::uint64_t kStandardOutputKeptCharacters = 32000;
inline constexpr std::uint64_t kStandardErrorKeptCharacters = 1000;

// Runs the tool at `path` with `arguments` on a fresh task and blocks until it exits. Both
// streams are always read to the end of the tool (a talkative tool never blocks on a full pipe),
// keeping the last 32000 characters of standard output and 1000 of standard error; the
// out-parameters (each may be null) receive them and the exit status (for a tool ended by a
// signal: the signal number). True exactly when the tool exited with status 0.
//
// False without doing anything for a blank path or a task that has a launch path already. A tool
// that cannot be started gives false, status 127 (not found) or 126 (other reasons) and the
// reason in `standardError`. Bytes that are not UTF-8 show as U+FFFD; a character split across
// two reads is kept whole.
bool launchTask(platform::foundation::Task& task, const std::string& path,
                const std::optional<std::vector<std::string>>& arguments,
                std::string* standardOutput, std::string* standardError, std::int32_t* statusCode);

// Appends the data, decoded as UTF-8, to the text and keeps only its last `limit` characters
// (counted as UTF-16 units; a character is never cut in half, so one fewer may remain). True and
// nothing done when the data or the text is missing or the limit is 0; false and nothing
// appended when the data is not valid UTF-8 on its own.
bool appendData(const platform::foundation::Data* data, std::string* text, std::uint64_t limit);

}  // namespace NSTask
