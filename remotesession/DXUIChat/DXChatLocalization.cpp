/*
 * Finds translated texts and fills their placeholders. localizedString hands a bundle found once
 * per process and the current language list to localizedStringInBundle, which tries those
 * languages, then English, then settles for the key. With arguments, the text goes on through
 * placeholder rewriting to formatStringArguments.
 */
#include "remotesession/DXUIChat/DXChatLocalization.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/ui/Resources.h"
#include "standins/remotesession/DXFoundation/DXFoundation.h"

namespace dxuichat {

namespace {
// The marker whose library names the framework's bundle.
struct BundleToken {
  static void mark() {}
};
}  // namespace

// Asks the dynamic loader which library holds BundleToken::mark. Resolving symlinks first makes
// the parent the library's real folder: a link in /a to a library in /b gives /b. On failure,
// texts come out as their keys.
std::optional<platform::foundation::Bundle> frameworkBundle() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&BundleToken::mark), &info) || !info.dli_fname)
    return std::nullopt;
  std::error_code error;
  const auto library = std::filesystem::canonical(info.dli_fname, error);
  if (error) return std::nullopt;
  return platform::foundation::Bundle::bundleWithPath(library.parent_path().string());
}

std::string localizedStringInBundle(const std::optional<platform::foundation::Bundle>& bundle,
                                    const std::string& table, const std::string& key,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& languages) {
  std::string text = key;
  if (bundle) {
    text = platform::ui::localizedString(*bundle, key, {}, table, languages);
    // The key coming back counts as a miss, so an entry whose text equals its key also gets the
    // English attempt.
    if (text == key) {
      // The English strings, when the framework has them.
      if (const auto resources = bundle->resourcePath();
          resources && std::filesystem::is_directory(*resources + "/en.lproj"))
        text = platform::ui::localizedString(*bundle, key, {}, table, {"en"});
    }
  }
  // Without arguments nothing is unescaped: "%%" stays two characters here.
  if (arguments.empty()) return text;
  return formatStringArguments(stringByReplacingWFormatPlaceholders(text), arguments);
}

std::string localizedString(const std::string& table, const std::string& key,
                            const std::vector<std::string>& arguments) {
  static const auto* bundle = new std::optional<platform::foundation::Bundle>(frameworkBundle());
  return localizedStringInBundle(*bundle, table, key, arguments,
                                 platform::ui::preferredLanguages());
}

std::string formatStringArguments(const std::string& text,
                                  const std::vector<std::string>& arguments) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[i + 1];
    if (c == '%') {
      out += '%';
      ++i;
    } else if (c == '@') {
      if (next < arguments.size()) {
        // Appended text is not scanned again, so a "%@" inside an argument stays literal.
        out += arguments[next++];
      } else {
        out += "%@";
      }
      ++i;
    } else if (c >= '1' && c <= '9') {
      // "%n$@": argument n.
      std::size_t j = i + 1;
      std::size_t n = 0;
      // The bound ends the number after four digits at most, so n cannot overflow.
      while (j < text.size() && text[j] >= '0' && text[j] <= '9' && n < 1000)
        n = n * 10 + static_cast<std::size_t>(text[j++] - '0');
      if (j + 1 < text.size() && text[j] == '$' && text[j + 1] == '@' && n >= 1 &&
          n <= arguments.size()) {
        // Numbered placeholders leave `next` alone: "%2$@ %@" with a and b gives "b a".
        out += arguments[n - 1];
        i = j + 1;
      } else {
        out += '%';
      }
    } else {
      out += '%';
    }
  }
  return out;
}

}  // namespace dxuichat
