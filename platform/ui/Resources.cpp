/*
 * Looks up localised texts, images and markup in a bundle and passes URLs and files to the desktop
 * through GIO. A text lookup goes from the environment's locales, through a list of folder names,
 * to the first table that holds the key as a string. The desktop functions block, return false on
 * failure and describe it in `error` when the caller passed one. Revealing a file falls back on
 * opening its folder as a URL.
 */
#include "platform/ui/Resources.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"

namespace platform::ui {

namespace {

// Cuts the modifier, then the encoding: "de_DE.UTF-8@euro" becomes "de_DE.UTF-8" and then "de_DE".
// An empty result means no language, and the caller drops it.
std::string cleanLocale(std::string locale) {
  if (auto at = locale.find('@'); at != std::string::npos) locale.erase(at);
  if (auto dot = locale.find('.'); dot != std::string::npos) locale.erase(dot);
  if (locale == "C" || locale == "POSIX") return {};
  return locale;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> result;
  auto add = [&result](std::string locale) {
    locale = cleanLocale(std::move(locale));
    if (!locale.empty() && std::find(result.begin(), result.end(), locale) == result.end())
      result.push_back(locale);
  };
  if (const char* language = std::getenv("LANGUAGE"); language && *language) {
    std::string list(language);
    std::size_t start = 0;
    // The last item has no colon after it, so its end is cut to the list's size and the next start
    // lies past it, which stops the loop. "de:fr" has size 5 and gives the starts 0, 3 and 6.
    while (start <= list.size()) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      add(list.substr(start, end - start));
      start = end + 1;
    }
    // A LANGUAGE that names no language, such as "C", leaves the result empty and lets the locale
    // variables decide.
    if (!result.empty()) return result;
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(variable); value && *value) {
      add(value);
      // The first variable that is set decides, even when its value is "C" and adds nothing.
      break;
    }
  }
  return result;
}

std::vector<std::string> localizationSearchOrder(const std::vector<std::string>& languages) {
  std::vector<std::string> order;
  auto add = [&order](const std::string& name) {
    if (!name.empty() && std::find(order.begin(), order.end(), name) == order.end())
      order.push_back(name);
  };
  for (const std::string& language : languages) {
    add(language);
    // Without a separator the whole name comes back and add() drops it as a duplicate. "pt_BR"
    // alone leads to pt_BR, pt, en, Base.
    add(language.substr(0, language.find_first_of("_-")));
  }
  add("en");
  add("Base");
  return order;
}

std::string localizedString(const platform::foundation::Bundle& bundle, const std::string& key,
                            const std::string& fallback, const std::string& table,
                            const std::vector<std::string>& languages) {
  if (const auto resources = bundle.resourcePath();
      resources && table.find('/') == std::string::npos) {
    for (const std::string& language : localizationSearchOrder(languages)) {
      // Languages can come from the environment, so a name with a slash is not made part of the
      // path.
      if (language.find('/') != std::string::npos || language == "..") continue;
      const std::string path = *resources + "/" + language + ".lproj/" + table + ".strings";
      const auto plist = platform::foundation::readPropertyListFile(path);
      if (!plist) continue;
      // A table that lacks the key, or holds something other than a string for it, does not end
      // the search; the next folder is tried.
      if (const auto* value = plist->objectForKey(key); value && value->isString())
        return *value->asString();
    }
  }
  return fallback.empty() ? key : fallback;
}

std::shared_ptr<Image> imageNamed(const platform::foundation::Bundle& bundle,
                                  const std::string& name) {
  const auto path = bundle.pathForResource(name, "png");
  return path ? Image::fromPNGFile(*path) : nullptr;
}

std::optional<std::string> richTextNamed(const platform::foundation::Bundle& bundle,
                                         const std::string& name) {
  const auto path = bundle.pathForResource(name, "rtfd");
  if (!path) return std::nullopt;
  std::string markup = readFile(*path);
  if (!isValidMarkup(markup)) return std::nullopt;
  return markup;
}

bool openURL(const std::string& url, std::string* error) {
  GError* gerror = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &gerror);
  if (!ok) {
    if (error) *error = gerror ? gerror->message : "no handler for the URL";
    if (gerror) g_error_free(gerror);
    return false;
  }
  return true;
}

bool revealInFileManager(const std::string& path, std::string* error) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  GFile* parent = g_file_get_parent(file);
  // The root folder has no parent; parentUri is then null and the fallback below is skipped.
  char* parentUri = parent ? g_file_get_uri(parent) : nullptr;
  g_object_unref(file);
  if (parent) g_object_unref(parent);
  bool shown = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const char* items[] = {uri, nullptr};
    // "^as" takes a null-terminated array of strings, hence the null after the one URI. Errors are
    // not collected here because the folder fallback is still to come; the wait is limited to 5000
    // milliseconds.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      g_variant_unref(reply);
      shown = true;
    }
    g_object_unref(bus);
  }
  if (!shown) shown = parentUri && openURL(parentUri, error);
  g_free(uri);
  g_free(parentUri);
  // Fills in a reason when openURL() was not tried; a message it wrote is kept.
  if (!shown && error && error->empty()) *error = "no file manager could show the file";
  return shown;
}

bool moveToTrash(const std::string& path, std::string* error) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* gerror = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &gerror);
  g_object_unref(file);
  if (!ok) {
    if (error) *error = gerror ? gerror->message : "the file could not be moved to the Trash";
    if (gerror) g_error_free(gerror);
    return false;
  }
  return true;
}

}  // namespace platform::ui
