#pragma once

// The framework's localised texts (private to the framework).

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"

namespace dxuichat {

// The framework's own bundle: the folder of the library that holds this code.
std::optional<platform::foundation::Bundle> frameworkBundle();

// `key` in `table` of `bundle` for the user's languages, else from "en.lproj", else the key;
// with arguments, the text's placeholders are rewritten and filled (formatStringArguments).
std::string localizedStringInBundle(const std::optional<platform::foundation::Bundle>& bundle,
                                    const std::string& table, const std::string& key,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& languages);

// localizedStringInBundle with the framework's bundle and the user's preferred languages.
std::string localizedString(const std::string& table, const std::string& key,
                            const std::vector<std::string>& arguments = {});

// Fills "%@" (the next argument) and "%n$@" (argument n) with the arguments as they are; "%%"
// gives "%". Anything else, "%s" or "%n" included, stays text: no table text ever reaches a
// printf-style formatter. A placeholder without its argument stays as it is.
std::string formatStringArguments(const std::string& text,
                                  const std::vector<std::string>& arguments);

}  // namespace dxuichat
