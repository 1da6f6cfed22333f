/*
 * Reads and writes the proxy property list and tells observers when it changes. Reading maps the
 * dictionary's keys onto a ProxySettings, and writing does the reverse through a temporary file.
 * The first observer whose setup succeeds starts one detached thread that blocks on inotify; for a
 * matching event it queues notifyObservers on the main queue. The observer list and the started
 * flag are shared through watch() and guarded by its mutex. Observers get no settings and must
 * read them again.
 */
#include "platform/sys/ProxySettings.h"

#include "platform/dispatch/Queue.h"
#include "platform/sys/Paths.h"

#include <plist/plist.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace platform::sys {

namespace {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// A missing key or a value of another type gives an empty string. libplist hands out an allocated
// copy of the text, which is freed here.
std::string stringOf(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) {
    return {};
  }
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text ? text : "";
  free(text);
  return out;
}

// Accepts the ways a flag or port may be stored: true gives 1, and a real is cut to its whole
// part, so 8080.0 gives 8080. A missing key or another type, a string included, gives 0.
std::int64_t numberOf(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node) {
    return 0;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return static_cast<std::int64_t>(v);
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return static_cast<std::int64_t>(v);
    }
    default:
      return 0;
  }
}

struct Watch {
  std::mutex mutex;
  std::vector<std::function<void()>> observers;
  bool started = false;
};

// Allocated once and never destroyed, because the detached thread and queued calls may still use
// it while the process exits.
Watch& watch() {
  static Watch& w = *new Watch();
  return w;
}

void notifyObservers() {
  std::vector<std::function<void()>> observers;
  {
    // The list is copied so that observers run without the lock. An observer that adds another one
    // would otherwise block on the mutex already held; the new one is first called in the next
    // round.
    std::lock_guard<std::mutex> lock(watch().mutex);
    observers = watch().observers;
  }
  for (auto& observer : observers) {
    observer();
  }
}

// Runs for the life of the process: the inotify descriptor is never closed.
void watchLoop(int fd, std::string name) {
  // Events are read in place through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      // Records vary in size: a 16-byte header plus len bytes of padded name, so "proxies.plist"
      // takes 16 + 16 = 32. The step comes before the filters, since a continue without it would
      // look at the same record forever.
      at += sizeof(inotify_event) + event->len;
      // The whole folder is watched, so events of its other files are dropped here. That includes
      // the ".tmp" file of writeSystemProxySettings, which leaves the final rename as the one
      // event of a save.
      if (event->len == 0 || name != event->name) {
        continue;
      }
      if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) {
        dispatch::Queue::main()->async(notifyObservers);
      }
    }
  }
}

}  // namespace

ProxySettings readSystemProxySettings() {
  ProxySettings out;
  std::ifstream in(path(kProxySettingsPath), std::ios::binary);
  if (!in) {
    return out;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  // Owns the whole tree; the nodes fetched from it below are borrowed and must not be freed. raw
  // stays null when parsing fails.
  PlistPtr plist(raw, plist_free);
  if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) {
    return out;
  }
  plist_t dict = plist.get();
  out.httpEnable = numberOf(dict, "HTTPEnable") != 0;
  out.httpProxy = stringOf(dict, "HTTPProxy");
  out.httpPort = static_cast<int>(numberOf(dict, "HTTPPort"));
  out.httpsEnable = numberOf(dict, "HTTPSEnable") != 0;
  out.httpsProxy = stringOf(dict, "HTTPSProxy");
  out.httpsPort = static_cast<int>(numberOf(dict, "HTTPSPort"));
  plist_t list = plist_dict_get_item(dict, "ExceptionsList");
  if (list && plist_get_node_type(list) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
      plist_t item = plist_array_get_item(list, i);
      // Entries that are not strings are skipped; the rest keep their order.
      if (plist_get_node_type(item) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(item, &text);
        out.exceptions.emplace_back(text ? text : "");
        free(text);
      }
    }
  }
  return out;
}

bool writeSystemProxySettings(const ProxySettings& settings) {
  PlistPtr dict(plist_new_dict(), plist_free);
  // The dictionary takes over each node set in it, and the array each one appended, so freeing
  // dict frees them all.
  plist_dict_set_item(dict.get(), "HTTPEnable", plist_new_uint(settings.httpEnable ? 1 : 0));
  plist_dict_set_item(dict.get(), "HTTPProxy", plist_new_string(settings.httpProxy.c_str()));
  plist_dict_set_item(dict.get(), "HTTPPort",
                      plist_new_uint(static_cast<uint64_t>(settings.httpPort)));
  plist_dict_set_item(dict.get(), "HTTPSEnable", plist_new_uint(settings.httpsEnable ? 1 : 0));
  plist_dict_set_item(dict.get(), "HTTPSProxy", plist_new_string(settings.httpsProxy.c_str()));
  plist_dict_set_item(dict.get(), "HTTPSPort",
                      plist_new_uint(static_cast<uint64_t>(settings.httpsPort)));
  plist_t list = plist_new_array();
  for (const auto& e : settings.exceptions) {
    plist_array_append_item(list, plist_new_string(e.c_str()));
  }
  plist_dict_set_item(dict.get(), "ExceptionsList", list);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  if (!xml) {
    return false;
  }
  std::string target = path(kProxySettingsPath);
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  // Placed next to the target so that both are on one file system, which rename needs to replace
  // the file in one step.
  std::string temporary = target + ".tmp";
  bool ok = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(xml, length);
    ok = static_cast<bool>(out);
  }
  plist_to_xml_free(xml);
  std::error_code error;
  if (ok) {
    std::filesystem::rename(temporary, target, error);
  }
  return ok && !error;
}

void addProxySettingsObserver(std::function<void()> observer) {
  // Held to the end, so two first observers can't both start a thread. The observer is stored
  // before the setup and stays registered if that fails.
  std::lock_guard<std::mutex> lock(watch().mutex);
  watch().observers.push_back(std::move(observer));
  if (watch().started) {
    return;
  }
  // The path is resolved once, so a root changed later does not move the watch.
  std::filesystem::path file = path(kProxySettingsPath);
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  int fd = ::inotify_init1(IN_CLOEXEC);
  // Watches the folder, not the file: the file may not exist yet, and a rename puts a new inode in
  // its place, which a watch on the old one would not follow.
  if (fd < 0 || ::inotify_add_watch(fd, file.parent_path().c_str(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return;  // nothing to watch; a later observer tries again
  }
  watch().started = true;
  std::thread(watchLoop, fd, file.filename().string()).detach();
}

}  // namespace platform::sys
