#pragma once

// The chain of underlying errors of an error as one text, for logs.

#include <string>

#include "platform/foundation/Error.h"

namespace NSError {

// "[NSUnderlyingErrorKey n: domain: D, code: C, description: T, reason: R, options: O] " for
// each underlying error, level 1 the error under `error` itself, at most `depth` levels; reason
// and options (the recovery suggestion) are "n/a" when missing. "[No NSUnderlyingErrorKeys
// available]" when there is none to describe.
std::string getNSUnderlyingErrorKeys(const platform::foundation::Error& error, unsigned depth = 10);

}  // namespace NSError
