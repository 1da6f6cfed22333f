// The peer program of the stand-in tests. One role per run, chosen by the first argument; it
// reports on standard output, one line per event, and takes commands on standard input.
//
//   settings <type>
//       a settings client of that service type: "ready"; then
//       "set <key> <text>"  writes a string;   "get <key>" answers "value <text>" or "value (nil)"
//       "sync" answers "synced" once every queued operation has run
//
// A role ends when its standard input closes. Waits, retries and the settings retry engine are
// the ipc timing of ORV_IPC_TIMING (ipc/Timing.h), which the test hands over.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNDistributedNotification.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "ipc/testing/PeerOutput.h"

namespace {

using peer_output::finish;
using peer_output::say;

// "<command> <key> <rest>" split in three.
void split(const std::string& line, std::string& command, std::string& key, std::string& rest) {
  // For "set Mode auto" the spaces are at 3 and 8, which gives "set", "Mode" (8 - 3 - 1 = 4
  // characters) and "auto". Further spaces stay in rest. A line without a space is all command,
  // and key and rest are left untouched, so callers pass in fresh, empty strings.
  auto a = line.find(' ');
  command = line.substr(0, a);
  if (a == std::string::npos) return;
  auto b = line.find(' ', a + 1);
  key = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) rest = line.substr(b + 1);
}

void runSettings(const std::vector<std::string>& args) {
  // main has checked that args[1] exists. Text that is not a number makes stoull throw, and
  // nothing here catches it.
  const std::uint64_t type = std::stoull(args[1]);
  const auto* row = OVNConfigServiceDomainForType(type);
  // A type with no row in the domain table gives a null row, so the client gets an empty start-up
  // name in place of a null dereference.
  auto client = ZelGlobalSettingsClient::initWithServiceType(
      type, row ? row->startUpNotificationName : "", nullptr);
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string command, key, rest;
    split(line, command, key, rest);
    if (command == "set") {
      // The text is stored as a string whatever it looks like: "set Count 5" writes "5", not a
      // number. Without a text the value is the empty string.
      client->setObject(platform::foundation::Value(rest), key, std::string("standins-test-peer"));
    } else if (command == "get") {
      // A stored text "(nil)" would print the same line as a missing key.
      auto value = client->stringForKey(key);
      say("value " + value.value_or("(nil)"));
    } else if (command == "sync") {
      // The empty block queues up behind the writes already waiting, and sync returns once it has
      // run.
      ZelGlobalSettingsClient::sharedTaskQueue()->sync([] {});
      say("synced");
    }
  }
  finish(0);
}

// A configuration daemon that takes every request and never answers.
class SilentDaemon : public OVNConfigXPCProtocol {
 public:
// Reports each request by its selector and keeps its reply block without calling it.
// clang-format off
#define HOLD(selector)                                    \
  {                                                       \
    std::lock_guard lock(m_);                             \
    say(std::string("request ") + selector);              \
    held_.push_back([r = std::move(reply)] { (void)r; }); \
  }
  // HOLD is the whole body of each override and refers to the block by name, so the parameter must
  // be called reply. The selector text is compared literally by the tests that count requests, so
  // it has to change together with them.
  void valueForServiceType(std::uint64_t, std::string, std::uint64_t, EnvelopeReply reply) override
      HOLD("valueForServiceType:key:ofType:withReply:")
  void objectForServiceType(std::uint64_t, std::string, EnvelopeReply reply) override
      HOLD("objectForServiceType:key:withReply:")
  void setValueForServiceType(std::uint64_t, std::string, Envelope, std::uint64_t, Sender,
                              ErrorReply reply) override
      HOLD("setValueForServiceType:key:value:ofType:sender:withReply:")
  void setObjectForServiceTypeNotify(std::uint64_t, std::string, Envelope, bool,
                                     ErrorReply reply) override
      HOLD("setObjectForServiceType:key:object:notify:withReply:")
  void setObjectForServiceTypeSender(std::uint64_t, std::string, Envelope, Sender,
                                     ErrorReply reply) override
      HOLD("setObjectForServiceType:key:object:sender:withReply:")
  void removeObjectForServiceType(std::uint64_t, std::string, ErrorReply reply) override
      HOLD("removeObjectForServiceType:key:withReply:")
  void persistBlobForServiceType(std::uint64_t, platform::foundation::Data, std::string, Sender,
                                 platform::xpc::Reply<bool> reply) override
      HOLD("persistBlobForServiceType:blob:forKey:sender:withReply:")
  void deletePersistedBlobForServiceType(std::uint64_t, std::string, ErrorReply reply) override
      HOLD("deletePersistedBlobForServiceType:key:withReply:")
  void persistedBlobKeysForServiceType(std::uint64_t, ObjectReply reply) override
      HOLD("persistedBlobKeysForServiceType:withReply:")
  void persistedBlobForServiceType(std::uint64_t, std::string,
                                   platform::xpc::Reply<std::optional<platform::foundation::Data>> reply)
      override
      HOLD("persistedBlobForServiceType:key:withReply:")
  void dictionaryRepresentationForServiceType(std::uint64_t, ObjectReply reply) override
      HOLD("dictionaryRepresentationForServiceType:withReply:")
  void restoreDefaultsForServiceType(std::uint64_t, platform::foundation::Value, Sender,
                                     ErrorReply reply) override
      HOLD("restoreDefaultsForServiceType:forKeys:sender:withReply:")
  void versionDictionaryForServiceType(std::uint64_t, ObjectReply reply) override
      HOLD("versionDictionaryForServiceType:withReply:")
  void defaultSubscriptionForServiceType(
      std::uint64_t, platform::xpc::Reply<std::optional<std::string>> reply) override
      HOLD("defaultSubscriptionForServiceType:withReply:")
  void validateSettingsForServiceType(std::uint64_t, ObjectReply reply) override
      HOLD("validateSettingsForServiceType:withReply:")
  void executeCommandForServiceType(std::uint64_t, std::string, ObjectReply reply) override
      HOLD("executeCommandForServiceType:command:withReply:")
#undef HOLD

 private:
  // Guards held_ and keeps the report of a request and the storing of its reply together when
  // requests overlap.
  std::mutex m_;
  // Owns the reply blocks for as long as the daemon object lives. Wrapping each in a void()
  // closure lets one vector hold replies of different types. The closures are not called, and a
  // repeated request adds another entry.
  std::vector<std::function<void()>> held_;
};
// clang-format on

void runSilentConfigD() {
  auto helper = OVNXPCServiceHelper::sharedHelper();
  helper->startService<OVNConfigXPCProtocol>(kOVNConfigXPCServiceName,
                                             std::make_shared<SilentDaemon>());
  // Returns once the work queued ahead of it on the helper's queue has run, so "started" is not
  // printed before that.
  helper->taskQueue()->sync([] {});
  say("started");
  std::string line;
  // Commands are read and dropped; the loop only keeps the process alive until its input closes.
  while (std::getline(std::cin, line)) {
  }
  finish(0);
}

// A payload's description may span several lines, while the tests read one line per event. The
// text is taken by value, so the caller's string stays as it was.
std::string oneLine(std::string text) {
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// args[1] is a tag and the names begin at args[2]; main lets this role run only with at least one
// name. With the tag "settings" the peer also subscribes to "settings.ready".
void runSubscribe(const std::vector<std::string>& args) {
  auto subscriber = OVNDistributedNotification::create();
  std::vector<std::string> names(args.begin() + 2, args.end());
  // The extra name gives a sender peer something to await: once it prints "available
  // settings.ready", this subscription is known there.
  names.push_back(args[1] + ".ready");
  subscriber->subscribeNames(names, [](const std::string& name,
                                       const std::optional<platform::foundation::Value>& payload) {
    say("notified " + name + " " + (payload ? oneLine(payload->description()) : "(nil)"));
  });
  // Says that the subscription was requested, not that other processes know of it yet. A test that
  // needs the latter waits through onSubscribedName.
  say("subscribing");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "unsubscribe") {
      subscriber->unsubscribeAllNames();
      // Lets the queued work run before "unsubscribed" is printed, so a test can rely on that line
      // as a boundary.
      subscriber->taskQueue()->sync([] {});
      say("unsubscribed");
    }
  }
  finish(0);
}

void runSender() {
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string command, name, rest;
    split(line, command, name, rest);
    if (command == "await") {
      // The block copies name because it may run after this pass of the loop has ended. The loop
      // goes on reading commands meanwhile.
      OVNDistributedNotification::onSubscribedName(name, [name] { say("available " + name); });
    } else if (command == "notify") {
      // "notify x" posts the name alone; "notify x Mode" adds a dictionary with "Mode" under the
      // modified-key entry, the entry the settings tests look for in a change notification.
      if (rest.empty()) {
        OVNDistributedNotification::notify(name);
      } else {
        platform::foundation::Value::Dictionary payload;
        payload.set(kZelGlobalSettingsKeyModified, platform::foundation::Value(rest));
        OVNDistributedNotification::notify(name, platform::foundation::Value(payload));
      }
      // Printed when notify has returned; it says nothing about delivery.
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
  // The size checks protect the indexing inside the roles. Each role ends in finish, which is
  // relied on not to return: otherwise control would fall through to the error message below.
  if (args[0] == "settings" && args.size() >= 2) runSettings(args);
  if (args[0] == "subscribe" && args.size() >= 3) runSubscribe(args);
  if (args[0] == "sender") runSender();
  if (args[0] == "silent-configd") runSilentConfigD();
  std::fputs("standins-test-peer: unknown role or missing arguments\n", stderr);
  return 2;
}
