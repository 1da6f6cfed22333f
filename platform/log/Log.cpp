/*
 * Takes a message from a log call to the one sink that writes it. Log::emit() builds a Record and
 * renders its text, then Sinks::write() gives it to the newest scoped sink or, with none, to the
 * system sink. The handle registry and the sink list have a mutex each; verbosity, the standard
 * error switch and the signpost counter are atomics. Verbosity and the switch start as unread and
 * take their value from the environment at first use, unless a setter came earlier.
 */
#include "platform/log/Log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/log/Sink.h"

namespace platform::log {

// Handles live for the process: they are made under the lock and never freed, so a reference
// handed out stays valid without further locking.
struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Log>, std::less<>> handles;

  static Registry& shared() {
    static Registry* registry = new Registry;  // never destroyed: handles outlive static teardown
    return *registry;
  }

  const Log& create(std::string_view subsystem, std::string_view category) {
    std::lock_guard lock(mutex);
    auto key = std::make_pair(std::string(subsystem), std::string(category));
    auto it = handles.find(key);
    // Log's constructor is private with Registry as a friend, so the handle is made with plain
    // new; make_unique could not reach it.
    if (it == handles.end())
      it = handles.emplace(key, std::unique_ptr<Log>(new Log(key.first, key.second))).first;
    return *it->second;
  }

  const Log* existing(std::string_view subsystem, std::string_view category) {
    std::lock_guard lock(mutex);
    auto it = handles.find(std::make_pair(std::string(subsystem), std::string(category)));
    return it == handles.end() ? nullptr : it->second.get();
  }
};

namespace {

constexpr int kUnread = -1;
std::atomic<int> gVerbosity{kUnread};

Level verbosityFromEnvironment() {
  const char* value = std::getenv("ORV_LOG_LEVEL");
  std::string_view v = value ? value : "";
  if (v == "debug") return Level::Debug;
  if (v == "info") return Level::Info;
  return Level::Default;
}

struct Sinks {
  std::mutex mutex;
  std::vector<Sink*> scoped;
  std::unique_ptr<Sink> system;

  static Sinks& shared() {
    static Sinks* sinks = new Sinks;  // logging may go on while statics are torn down
    return *sinks;
  }

  // The lock is held through the sink's write(), which keeps messages of different threads apart
  // and makes ~SinkScope wait for a write in progress. A sink must not log from its own write():
  // the mutex is not recursive.
  void write(const Record& record) {
    std::lock_guard lock(mutex);
    if (!scoped.empty()) {
      scoped.back()->write(record);
      return;
    }
    if (!system) system = makeSystemSink();
    system->write(record);
  }
};

// Starts at 1 because signpostEvent() passes 0 for an event, which has no interval to pair.
std::atomic<SignpostID> gNextSignpostID{1};

// -1 until read from the environment, else 0 or 1.
std::atomic<int> gStandardErrorSwitch{-1};

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Default:
      return "Default";
    case Level::Info:
      return "Info";
    case Level::Debug:
      return "Debug";
    case Level::Error:
      return "Error";
    case Level::Fault:
      return "Fault";
  }
  return "Default";
}

bool sendsToStandardError() {
  int v = gStandardErrorSwitch.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* value = std::getenv(kStandardErrorSwitch);
    int fromEnvironment = value && std::string_view(value) == "1" ? 1 : 0;
    gStandardErrorSwitch.compare_exchange_strong(v, fromEnvironment, std::memory_order_relaxed);
    // A successful exchange leaves v at -1, so the value is loaded again; after a lost race this
    // gives what the other thread stored.
    v = gStandardErrorSwitch.load(std::memory_order_relaxed);
  }
  return v == 1;
}

void setSendsToStandardError(bool on) {
  // Stored before the reset: in the other order, a message arriving in between would build the
  // system sink by the old switch and keep it.
  gStandardErrorSwitch.store(on ? 1 : 0, std::memory_order_relaxed);
  auto& sinks = Sinks::shared();
  std::lock_guard lock(sinks.mutex);
  sinks.system.reset();  // made again, by the switch's rule, for the next message
}

void setVerbosity(Level level) {
  if (level == Level::Error || level == Level::Fault) level = Level::Default;
  gVerbosity.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level verbosity() {
  int v = gVerbosity.load(std::memory_order_relaxed);
  if (v == kUnread) {
    int fromEnvironment = static_cast<int>(verbosityFromEnvironment());
    // A setVerbosity() that raced with this first read wins.
    gVerbosity.compare_exchange_strong(v, fromEnvironment, std::memory_order_relaxed);
    v = gVerbosity.load(std::memory_order_relaxed);
  }
  return static_cast<Level>(v);
}

const Log& Log::create(std::string_view subsystem, std::string_view category) {
  return Registry::shared().create(subsystem, category);
}

const Log* Log::existing(std::string_view subsystem, std::string_view category) {
  return Registry::shared().existing(subsystem, category);
}

bool Log::isEnabled(Level level) const noexcept {
  switch (level) {
    case Level::Info: {
      Level v = verbosity();
      return v == Level::Info || v == Level::Debug;
    }
    case Level::Debug:
      return verbosity() == Level::Debug;
    default:
      return true;
  }
}

// The message is rendered before Sinks::write() takes its mutex, so a description() that logs in
// turn does not deadlock. The level is not checked here: logWithType() has done so, and signpost()
// sends without a check.
void Log::emit(Level level, SignpostKind kind, std::string_view name, SignpostID id,
               std::string_view format, std::span<const Argument> arguments) const {
  Record record;
  record.subsystem = subsystem_;
  record.category = category_;
  record.level = level;
  record.signpost = kind;
  record.signpostName = name;
  record.signpostID = id;
  record.time = std::chrono::system_clock::now();
  record.pid = ::getpid();
  record.tid = ::gettid();
  try {
    record.message = render(format, arguments);
  } catch (const std::exception& e) {
    // A description that throws must not take the caller down; the line still says what happened.
    record.message = std::string("<message not rendered: ") + e.what() + ">";
  }
  Sinks::shared().write(record);
}

SignpostID signpostIDGenerate(const Log&) {
  return gNextSignpostID.fetch_add(1, std::memory_order_relaxed);
}

SinkScope::SinkScope(Sink& sink) : sink_(sink) {
  auto& sinks = Sinks::shared();
  std::lock_guard lock(sinks.mutex);
  sinks.scoped.push_back(&sink_);
}

SinkScope::~SinkScope() {
  auto& sinks = Sinks::shared();
  std::lock_guard lock(sinks.mutex);
  // Searched from the back rather than popped, since scopes may end out of order; if one sink was
  // put in twice, the newer entry goes.
  auto it = std::find(sinks.scoped.rbegin(), sinks.scoped.rend(), &sink_);
  // base() points one past the element a reverse iterator names, hence the step: with {a, b, c}
  // and it at c, it.base() is the end and std::next(it).base() is c.
  if (it != sinks.scoped.rend()) sinks.scoped.erase(std::next(it).base());
}

}  // namespace platform::log
