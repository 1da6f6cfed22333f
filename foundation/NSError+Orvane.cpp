/*
 * Flattens a chain of underlying errors into a run of bracketed records, walking from each error
 * to the one beneath it.
 */
#include "foundation/NSError+Orvane.h"

#include <optional>

namespace NSError {

std::string getNSUnderlyingErrorKeys(const platform::foundation::Error& error, unsigned depth) {
  std::string text;
  std::optional<platform::foundation::Error> current = error.underlyingError();
  // The level both numbers the records and bounds the walk. A depth of 0 gives the fallback text
  // even when an underlying error exists.
  for (unsigned level = 1; current && level <= depth; ++level) {
    text += "[NSUnderlyingErrorKey " + std::to_string(level) + ": domain: " + current->domain() +
            ", code: " + std::to_string(current->code()) +
            ", description: " + current->localizedDescription() +
            ", reason: " + current->localizedFailureReason().value_or("n/a") +
            ", options: " + current->localizedRecoverySuggestion().value_or("n/a") + "] ";
    current = current->underlyingError();
  }
  return text.empty() ? "[No NSUnderlyingErrorKeys available]" : text;
}

}  // namespace NSError
