// The peer program of the stand-in tests. One role per run, chosen by the first argument; it
// reports on standard output, one line per event, and takes commands on standard input.
//
//   settings <type> <attempts> <delay ms> <reply ms>
//       a settings client of that service type: "ready"; then
//       "set <key> <text>"  writes a string;   "get <key>" answers "value <text>" or "value (nil)"
//       "sync" answers "synced" once every queued operation has run
//
// A role ends when its standard input closes.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/OVNDistributedNotification.h"
#include "ipc/ZelGlobalSettingsClient.h"

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

// "<command> <key> <rest>" split in three.
void split(const std::string& line, std::string& command, std::string& key, std::string& rest) {
  auto a = line.find(' ');
  command = line.substr(0, a);
  if (a == std::string::npos) return;
  auto b = line.find(' ', a + 1);
  key = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) rest = line.substr(b + 1);
}

void runSettings(const std::vector<std::string>& args) {
  ZelGlobalSettingsClient::Timing timing;
  timing.maxAttempts = std::stoull(args[2]);
  timing.waitingDelay = std::stod(args[3]) / 1000.0;
  timing.replyTimeout = std::stod(args[4]) / 1000.0;
  ZelGlobalSettingsClient::setDefaultTiming(timing);
  const std::uint64_t type = std::stoull(args[1]);
  const auto* row = OVNConfigServiceDomainForType(type);
  ZelGlobalSettingsClient client(type, row ? row->startUpNotificationName : "", nullptr);
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string command, key, rest;
    split(line, command, key, rest);
    if (command == "set") {
      client.setObject(platform::foundation::Value(rest), key, std::string("standins-test-peer"));
    } else if (command == "get") {
      auto value = client.stringForKey(key);
      say("value " + value.value_or("(nil)"));
    } else if (command == "sync") {
      ZelGlobalSettingsClient::sharedTaskQueue()->sync([] {});
      say("synced");
    }
  }
  finish(0);
}

std::string oneLine(std::string text) {
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Waits of the process's notification map as safety nets: on a loaded machine a brokered
// connection may take longer than the product's one second.
void lengthenMapWaits() {
  OVNDistributedNotificationMap::Waits waits;
  waits.firstMapUpdate = waits.firstConnection = waits.subscriberConnection = std::chrono::seconds(20);
  OVNDistributedNotificationMap::setDefaultWaits(waits);
}

void runSubscribe(const std::vector<std::string>& args) {
  lengthenMapWaits();
  auto subscriber = OVNDistributedNotification::create();
  std::vector<std::string> names(args.begin() + 2, args.end());
  names.push_back(args[1] + ".ready");
  subscriber->subscribeNames(names, [](const std::string& name,
                                       const std::optional<platform::foundation::Value>& payload) {
    say("notified " + name + " " + (payload ? oneLine(payload->description()) : "(nil)"));
  });
  say("subscribing");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "unsubscribe") {
      subscriber->unsubscribeAllNames();
      subscriber->taskQueue()->sync([] {});
      say("unsubscribed");
    }
  }
  finish(0);
}

void runSender() {
  lengthenMapWaits();
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string command, name, rest;
    split(line, command, name, rest);
    if (command == "await") {
      OVNDistributedNotification::onSubscribedName(name, [name] { say("available " + name); });
    } else if (command == "notify") {
      if (rest.empty()) {
        OVNDistributedNotification::notify(name);
      } else {
        platform::foundation::Value::Dictionary payload;
        payload.set(kZelGlobalSettingsKeyModified, platform::foundation::Value(rest));
        OVNDistributedNotification::notify(name, platform::foundation::Value(payload));
      }
      say("sent");
    }
  }
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs("usage: standins-test-peer settings ...\n", stderr);
    return 2;
  }
  if (args[0] == "settings" && args.size() >= 5) runSettings(args);
  if (args[0] == "subscribe" && args.size() >= 3) runSubscribe(args);
  if (args[0] == "sender") runSender();
  std::fputs("standins-test-peer: unknown role or missing arguments\n", stderr);
  return 2;
}
