#pragma once

// What the window layer reads of a bundle and hands to the desktop: localised texts from
// "<lang>.lproj/<table>.strings" (property-list dictionaries keyed by the English text), PNG
// images, rich-text documents (".rtfd" files holding Pango markup), the user's preferred
// languages, and URLs and the Trash through GIO.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/ui/Canvas.h"

namespace platform::ui {

// The user's languages, most preferred first, from LANGUAGE (a colon-separated list), else the
// first set of LC_ALL, LC_MESSAGES and LANG; encodings and modifiers are dropped ("de_CH.UTF-8"
// gives "de_CH"), and "C" and "POSIX" name no language.
std::vector<std::string> preferredLanguages();

// The localisation folders tried for `languages`, in order: each language ("de_CH"), then its
// base ("de"), then "en", then "Base"; each once.
std::vector<std::string> localizationSearchOrder(const std::vector<std::string>& languages);

// The text for `key` in the first table of the search order that holds it; `fallback` when none
// does, or `key` itself when the fallback is empty (the English text shows).
std::string localizedString(const platform::foundation::Bundle& bundle, const std::string& key,
                            const std::string& fallback = {},
                            const std::string& table = "Localizable",
                            const std::vector<std::string>& languages = preferredLanguages());

// "<resources>/<name>.png" as an image.
std::shared_ptr<Image> imageNamed(const platform::foundation::Bundle& bundle,
                                  const std::string& name);
// "<resources>/<name>.rtfd" as markup; nullopt when missing or not valid markup.
std::optional<std::string> richTextNamed(const platform::foundation::Bundle& bundle,
                                         const std::string& name);

// Hands a URL to the desktop's handler for its scheme; false (with the reason in `error`) when
// none takes it.
bool openURL(const std::string& url, std::string* error = nullptr);
// Shows a file selected in the desktop's file manager (org.freedesktop.FileManager1.ShowItems on
// the session bus); without one, opens the folder that holds it. False (with the reason) when
// neither works.
bool revealInFileManager(const std::string& path, std::string* error = nullptr);
// Moves a file or folder to the user's Trash ($XDG_DATA_HOME/Trash for the home volume).
bool moveToTrash(const std::string& path, std::string* error = nullptr);

}  // namespace platform::ui
