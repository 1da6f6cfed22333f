/*
 * Runs a daemon's main thread from start-up to orderly stop around one shared service object.
 * VLBackgroundServiceMain sets up the signals first, then has the registry build the delegate, and
 * hands the packed arguments to _runWithArgs, which launches, loops and finalises. The delegate is
 * reached through notifications that adoptDelegate subscribes it to. Three mutexes split the
 * state: one for the factories, one for the shared instance and its delegateMade flag, one inside
 * the service for its delegate and arguments. Termination travels through the atomic
 * shouldTerminate_ flag plus a stop of the main run loop.
 */
#include "foundation/VLBackgroundService.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Source.h"

using platform::foundation::Notification;
using platform::foundation::NotificationCenter;

using platform::dispatch::RunLoop;
using platform::foundation::Data;

namespace {

std::mutex registryMutex;
std::map<std::string, VLBackgroundServiceDelegateRegistry::Factory>& factories() {
  // Built on first use, so a static initialiser in another source file can register a class
  // whatever the initialisation order. The map is never deleted, so it stays usable during process
  // exit.
  static std::map<std::string, VLBackgroundServiceDelegateRegistry::Factory>& map =
      *new std::map<std::string, VLBackgroundServiceDelegateRegistry::Factory>();
  return map;
}

std::mutex sharedMutex;
std::shared_ptr<VLBackgroundService> sharedInstance;
// Guarded by sharedMutex, like sharedInstance. It is separate from the instance because
// sharedBackgroundService() can create the service before any delegate exists.
bool delegateMade = false;

// On Linux the main thread's id equals the process id.
bool onMainThread() { return ::gettid() == ::getpid(); }

// The argument as UTF-8: every byte that starts no valid sequence becomes U+FFFD.
std::string utf8Text(const char* argument) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(argument);
  const std::size_t n = std::strlen(argument);
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
    // impossible lead byte.
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    // The length test comes first, so a sequence cut off at the end of the text is refused before
    // its missing bytes are read.
    bool valid = length > 0 && i + length <= n;
    for (std::size_t k = 1; valid && k < length; ++k) valid = (s[i + k] & 0xC0) == 0x80;
    if (valid && length > 1) {
      // The shift leaves just the payload bits of the lead byte. For C3 A9 the length is 2 and the
      // mask 0x1F, giving 3; then (3 << 6) | 0x29 is 0xE9.
      std::uint32_t cp = c & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      // Smallest code point that needs each length, indexed by length, which rejects overlong
      // forms: C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused
      // too.
      const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= smallest[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(argument + i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a bad byte is still found. C0
      // 80 therefore yields two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace

void VLBackgroundServiceDelegateRegistry::registerClass(const std::string& name, Factory factory) {
  std::lock_guard lock(registryMutex);
  factories()[name] = std::move(factory);
}

std::shared_ptr<VLBackgroundServiceDelegate> VLBackgroundServiceDelegateRegistry::make(
    const std::string& name) {
  Factory factory;
  {
    std::lock_guard lock(registryMutex);
    const auto it = factories().find(name);
    if (it == factories().end()) return nullptr;
    // Copied out so that the factory runs without registryMutex and may itself register or make
    // classes.
    factory = it->second;
  }
  return factory ? factory() : nullptr;
}

std::shared_ptr<VLBackgroundService> VLBackgroundService::sharedBackgroundService() {
  std::lock_guard lock(sharedMutex);
  if (!sharedInstance) sharedInstance = std::make_shared<VLBackgroundService>(Key{});
  return sharedInstance;
}

std::shared_ptr<VLBackgroundService> VLBackgroundService::sharedBackgroundServiceWithDelegateClass(
    const std::string& className) {
  // Called before the block below because it locks sharedMutex itself, and a std::mutex must not
  // be locked twice by one thread.
  std::shared_ptr<VLBackgroundService> service = sharedBackgroundService();
  {
    std::lock_guard lock(sharedMutex);
    if (delegateMade) return service;
    // The factory runs with sharedMutex held, so a delegate's constructor must not ask for the
    // shared service.
    auto delegate = VLBackgroundServiceDelegateRegistry::make(className);
    if (!delegate) {
      throw InternalInconsistencyException("Could not construct a class from " + className);
    }
    // Set only once a delegate exists: after a failed lookup the next call may try again with
    // another name.
    delegateMade = true;
    service->adoptDelegate(std::move(delegate));
  }
  return service;
}

void VLBackgroundService::init() {
  throw InternalInconsistencyException(
      "VLBackgroundService is a Singleton and as such cannot be initialized using init. Use "
      "sharebackgroundService instead ");
}

void VLBackgroundService::resetSharedForTesting() {
  std::lock_guard lock(sharedMutex);
  sharedInstance.reset();
  delegateMade = false;
}

VLBackgroundService::~VLBackgroundService() {
  // Without this the notification center would keep callbacks for a service that is gone.
  for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
}

void VLBackgroundService::adoptDelegate(std::shared_ptr<VLBackgroundServiceDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
  shouldTerminate_ = false;
  // The service is the sender; the observers hold the delegate weakly so that it goes with the
  // service.
  std::weak_ptr<VLBackgroundServiceDelegate> weak = delegate;
  auto& center = NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver(VLBackgroundServiceDidFinishLaunchingNotification,
                                          shared_from_this(), [weak](const Notification& n) {
                                            if (auto d = weak.lock())
                                              d->backgroundServiceDidFinishLaunching(n);
                                          }));
  observers_.push_back(center.addObserver(VLBackgroundServiceWillTerminateNotification,
                                          shared_from_this(), [weak](const Notification& n) {
                                            if (auto d = weak.lock())
                                              d->backgroundServiceWillTerminate(n);
                                          }));
}

std::shared_ptr<VLBackgroundServiceDelegate> VLBackgroundService::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void VLBackgroundService::setShouldTerminate(bool value) {
  // The flag is stored before the loop is stopped, so _runWithArgs finds it set when its pass
  // returns.
  shouldTerminate_ = value;
  // Only the main thread has a run loop to stop; elsewhere the flag is seen after the next pass.
  if (value && onMainThread()) RunLoop::main().stop();
}

void VLBackgroundService::terminate(const std::shared_ptr<void>&) { setShouldTerminate(true); }

std::vector<std::string> VLBackgroundService::commandLineArguments() const {
  std::lock_guard lock(mutex_);
  return arguments_;
}

Data VLBackgroundService::nativeCommandLineArguments() const {
  std::lock_guard lock(mutex_);
  return nativeArguments_;
}

// Lays out one word for the count and one for each pointer: with argc 2 and 8-byte words, 24
// bytes. The strings are not copied, so argv must stay alive while the pointers are in use. A null
// argv or a count of zero or less gives a single zero word.
Data VLBackgroundService::packArguments(int argc, char** argv) {
  const std::size_t count = argc > 0 && argv ? static_cast<std::size_t>(argc) : 0;
  std::vector<std::uintptr_t> words(count + 1);
  words[0] = count;
  for (std::size_t i = 0; i < count; ++i) words[i + 1] = reinterpret_cast<std::uintptr_t>(argv[i]);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
  return Data(bytes, bytes + words.size() * sizeof(std::uintptr_t));
}

// Arguments and launch belong to the first call; a later call skips both and just runs the loop
// again.
void VLBackgroundService::_runWithArgs(const Data& arguments) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!launched_) {
      launched_ = first = true;
      nativeArguments_ = arguments;
      constexpr std::size_t word = sizeof(std::uintptr_t);
      std::uintptr_t count = 0;
      if (arguments.size() >= word) std::memcpy(&count, arguments.data(), word);
      // The size test stops a count larger than the data from reading past its end. With 24 bytes
      // and 8-byte words, i = 1 needs exactly (1 + 2) * 8 = 24 and is the last one that fits.
      for (std::size_t i = 0; i < count && (i + 2) * word <= arguments.size(); ++i) {
        std::uintptr_t pointer = 0;
        std::memcpy(&pointer, arguments.data() + (i + 1) * word, word);
        const char* text = reinterpret_cast<const char*>(pointer);
        arguments_.push_back(text ? utf8Text(text) : std::string());
      }
    }
  }
  // Done after the lock is released, because delegate() and commandLineArguments() take the same
  // mutex and an observer may call them.
  if (first) _finalizeLaunch();

  do {
    const RunLoop::Result result =
        RunLoop::main().runUntil(platform::dispatch::DISPATCH_TIME_FOREVER);
    // Setting the flag here ends the loop; otherwise a run loop that returns Finished at once
    // would spin forever.
    if (result == RunLoop::Result::Finished) {
      setShouldTerminate(true);
      OrvaneLogger::diagnostics().error("Error! Could not run the main runloop");
    }
  } while (!shouldTerminate());
  _finalizeTermination();
}

void VLBackgroundService::_finalizeLaunch() {
  NotificationCenter::defaultCenter().postNotificationName(
      VLBackgroundServiceDidFinishLaunchingNotification, shared_from_this());
}

void VLBackgroundService::_finalizeTermination() {
  if (!shouldTerminate()) return;
  NotificationCenter::defaultCenter().postNotificationName(
      VLBackgroundServiceWillTerminateNotification, shared_from_this());
  // Like running the loop until a date: a stop ends one pass, not the half second.
  const auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    const RunLoop::Result result = RunLoop::main().runUntil(until, false);
    if (result == RunLoop::Result::Finished || result == RunLoop::Result::TimedOut) break;
  }
}

int VLBackgroundServiceMain(const std::string& delegateClassName, int argc, char** argv) {
  std::printf("Starting up: %s,%d\n", "VLBackgroundServiceMain", 252);
  std::fflush(stdout);

  // The handled signals are blocked so that only their sources see them (an ignored signal that
  // is not blocked would be thrown away before a source could read it).
  const int handled[] = {SIGTERM, SIGINT, SIGQUIT, SIGABRT};
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signo : handled) sigaddset(&blocked, signo);
  // Threads started later by this one inherit the mask, so this comes before the delegate is made.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // SIGHUP and SIGPIPE are ignored but get no source, so neither ends the daemon; a write to a
  // closed pipe returns an error instead.
  for (int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE}) ::signal(signo, SIG_IGN);

  std::vector<std::shared_ptr<platform::dispatch::Source>> sources;
  // Cancels the sources on every way out of the function, including the exception for an unknown
  // delegate class. Declared after the vector, it is destroyed first, while the sources still
  // exist.
  struct CancelSources {
    std::vector<std::shared_ptr<platform::dispatch::Source>>& sources;
    ~CancelSources() {
      for (auto& source : sources) source->cancel();
    }
  } cancelSources{sources};
  for (int signo : handled) {
    auto source = platform::dispatch::Source::signal(signo, platform::dispatch::Queue::main());
    source->setEventHandler([] {
      // Looks the service up when the signal arrives, since it has not been made yet when the
      // handler is installed.
      VLBackgroundService::sharedBackgroundService()->terminate(nullptr);
      RunLoop::main().stop();
    });
    source->resume();
    sources.push_back(std::move(source));
  }

  auto service = VLBackgroundService::sharedBackgroundServiceWithDelegateClass(delegateClassName);
  service->_runWithArgs(VLBackgroundService::packArguments(argc, argv));
  return 0;
}
