/*
 * Forwards messages to an object in another process and rebuilds the link to it when it breaks. A
 * message enters through sendMessage or forwardInvocation, is checked against the protocol set at
 * construction, then goes to the proxy that rootProxy holds or connects; a failed try discards the
 * proxy so that the next one reconnects. Notification handlers drop the same proxy and connection
 * from other threads, so m_ guards both and is released before connecting or invalidating. Each
 * connection gets this object as its delegate, which supplies one token and checks the other.
 */
#include "ipc/OrvaneDistantObject.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/Timing.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"
#include "platform/sys/Process.h"

using platform::foundation::Notification;
using platform::foundation::NotificationCenter;
using platform::foundation::NSException;
using platform::foundation::NSInvalidArgumentException;
using platform::xpc::DistantInvocation;
using platform::xpc::DistantProtocol;
using platform::xpc::NSConnection;
using platform::xpc::NSConnectionDidDieNotification;
using platform::xpc::NSDistantObject;

using platform::foundation::Data;
using platform::foundation::Value;

namespace {

// The tables behind the tokens. The vending and the forwarding programs must use the same ones,
// so they are an installation setting: the property list "/Library/Preferences/
// com.orvane.distantobjects.plist" (under the root prefix) may give each as 16 bytes of data
// under "SystemTokenTable" and "ClientTokenTable". The defaults are the tables every installed
// program has used so far, kept so that programs of earlier installations still talk.
using TokenTable = std::array<std::uint8_t, 16>;
constexpr TokenTable kDefaultSystemTable = {0x3a, 0x91, 0x5c, 0xe7, 0x08, 0x6d, 0xb2, 0x4f,
                                            0xc1, 0x1e, 0x77, 0xa9, 0xd4, 0x20, 0x8b, 0xf6};
constexpr TokenTable kDefaultClientTable = {0x64, 0x0d, 0xf2, 0x39, 0xae, 0x57, 0x1b, 0xc8,
                                            0x83, 0xea, 0x46, 0x9f, 0x2c, 0xb5, 0x70, 0xd1};

// Reads the property list again on each call, so a changed file counts from the next token on. A
// missing file or key, a value that is not data or a length other than 16 gives the whole
// fallback.
TokenTable tokenTable(const char* key, const TokenTable& fallback) {
  auto settings = platform::foundation::readPropertyListFile(
      platform::sys::path("/Library/Preferences/com.orvane.distantobjects.plist"));
  if (!settings) return fallback;
  const Data* bytes = (*settings)[key].asData();
  if (bytes == nullptr || bytes->size() != fallback.size()) return fallback;
  TokenTable table{};
  std::copy(bytes->begin(), bytes->end(), table.begin());
  return table;
}

// Drops any fraction, then keeps the lowest eight bits: 1000 gives 232 (1000 - 3 * 256), and the
// -1.0 of an unreadable boot time gives 255, so a token is still produced then.
std::uint8_t lowByte(double bootTime) {
  return static_cast<std::uint8_t>(static_cast<std::int64_t>(bootTime) & 0xff);
}

const platform::log::Log& log() { return OrvaneLogger::gantu(); }

}  // namespace

double systemBootTime() {
  if (const auto seconds = platform::sys::bootTime()) return static_cast<double>(*seconds);
  std::fprintf(stderr, "sysctl: %s\n", std::strerror(EINVAL));
  return -1.0;
}

// Every byte mixes the boot byte with its own table entry; the first eight also mix in the second
// half read backwards. Byte 0 takes entries 0 and 15, byte 7 takes 7 and 8, and byte 8 takes entry
// 8 alone.
Data systemProfileDataForBootTime(double bootTime) {
  const std::uint8_t b = lowByte(bootTime);
  const TokenTable table = tokenTable("SystemTokenTable", kDefaultSystemTable);
  Data token(16);
  for (int i = 0; i < 16; ++i) {
    token[i] = b ^ table[i];
    if (i < 8) token[i] ^= table[15 - i];
  }
  return token;
}

// Differs from the system token in its table and in the second entry mixed into the first eight
// bytes, which runs forwards: byte 0 takes entries 0 and 7, byte 7 takes 7 and 14.
Data clientProfileDataForBootTime(double bootTime) {
  const std::uint8_t b = lowByte(bootTime);
  const TokenTable table = tokenTable("ClientTokenTable", kDefaultClientTable);
  Data token(16);
  for (int i = 0; i < 16; ++i) {
    token[i] = b ^ table[i];
    if (i < 8) token[i] ^= table[i + 7];
  }
  return token;
}

Data systemProfileData() { return systemProfileDataForBootTime(systemBootTime()); }
Data clientProfileData() { return clientProfileDataForBootTime(systemBootTime()); }

std::shared_ptr<OrvaneDistantObject> OrvaneDistantObject::init() {
  return std::make_shared<OrvaneDistantObject>(Key{});
}

std::shared_ptr<OrvaneDistantObject> OrvaneDistantObject::initWithName(
    const std::optional<std::string>& name, const std::optional<std::string>& protocolName,
    const std::optional<std::string>& startUpNotificationName) {
  return std::make_shared<OrvaneDistantObject>(Key{}, name, protocolName, startUpNotificationName);
}

std::shared_ptr<OrvaneDistantObject> OrvaneDistantObject::initWithName(
    const std::optional<std::string>& name, const std::optional<std::string>& protocolName,
    const std::optional<std::string>& startUpNotificationName, bool retryAfterException) {
  return std::make_shared<OrvaneDistantObject>(Key{}, name, protocolName, startUpNotificationName,
                                               retryAfterException);
}

std::shared_ptr<OrvaneDistantObject> OrvaneDistantObject::initWithName(
    const std::optional<std::string>& name, const std::optional<std::string>& protocolName,
    const std::optional<std::string>& startUpNotificationName, bool retryAfterException,
    double replyTimeout) {
  return std::make_shared<OrvaneDistantObject>(Key{}, name, protocolName, startUpNotificationName,
                                               retryAfterException, replyTimeout);
}

OrvaneDistantObject::OrvaneDistantObject(Key) { setUp(std::nullopt, std::nullopt, std::nullopt); }

OrvaneDistantObject::OrvaneDistantObject(
    Key, const std::optional<std::string>& name, const std::optional<std::string>& protocolName,
    const std::optional<std::string>& startUpNotificationName) {
  setUp(name, protocolName, startUpNotificationName);
}

OrvaneDistantObject::OrvaneDistantObject(Key, const std::optional<std::string>& name,
                                         const std::optional<std::string>& protocolName,
                                         const std::optional<std::string>& startUpNotificationName,
                                         bool retryAfterException) {
  auto timing = ipc::timing();
  // These go into the process-wide timing, so they also change the time-outs of connections that
  // other objects make afterwards, and replace values read from the environment.
  timing.distantRequestTimeout = timing.distantReplyTimeout = std::chrono::seconds(300);
  ipc::setTiming(timing);
  retryAfterException_ = retryAfterException;
  setUp(name, protocolName, startUpNotificationName);
}

OrvaneDistantObject::OrvaneDistantObject(Key, const std::optional<std::string>& name,
                                         const std::optional<std::string>& protocolName,
                                         const std::optional<std::string>& startUpNotificationName,
                                         bool retryAfterException, double replyTimeout) {
  auto timing = ipc::timing();
  // Rounded to the nearest millisecond: 1.2346 gives 1235 ms. A negative value stays negative, so
  // -1 gives -1000 ms, and rootProxy then leaves the connection's own reply time-out in place.
  timing.distantReplyTimeout =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(replyTimeout));
  ipc::setTiming(timing);
  retryAfterException_ = retryAfterException;
  setUp(name, protocolName, startUpNotificationName);
}

void OrvaneDistantObject::setUp(const std::optional<std::string>& name,
                                const std::optional<std::string>& protocolName,
                                const std::optional<std::string>& startUpNotificationName) {
  // A missing or empty name, or a protocol that is missing or not registered, leaves both strings
  // empty and adds no observer. The protocol must therefore be registered before the object is
  // made.
  if (!name || name->empty() || !protocolName || !DistantProtocol::named(*protocolName)) return;
  remoteServerName_ = *name;
  remoteProtocolString_ = *protocolName;
  serverDidStartNotificationName_ = startUpNotificationName;
  persistConnection_ = true;
  if (startUpNotificationName) {
    // Both observers capture a plain this, so the destructor has to remove them before the members
    // go away.
    OVNDistributedNotificationCenter::addObserver(
        this, [this](const platform::notify::Notification& n) { serverDidStart(n); },
        *startUpNotificationName);
    observingStart_ = true;
  }
  deathObserver_ = NotificationCenter::defaultCenter().addObserver(
      NSConnectionDidDieNotification, nullptr,
      [this](const Notification& n) { connectionDidDieNotification(n); });
}

OrvaneDistantObject::~OrvaneDistantObject() {
  if (observingStart_)
    OVNDistributedNotificationCenter::removeObserver(this, serverDidStartNotificationName_);
  if (deathObserver_) NotificationCenter::defaultCenter().removeObserver(*deathObserver_);
  std::shared_ptr<NSConnection> connection;
  {
    std::lock_guard lock(m_);
    connection = std::move(connection_);
    rootProxy_.reset();
  }
  // The connection holds this object weakly: from here on it no longer calls it.
  if (connection) connection->invalidate();
}

std::shared_ptr<NSDistantObject> OrvaneDistantObject::rootProxy() {
  std::shared_ptr<NSConnection> old;
  {
    std::lock_guard lock(m_);
    if (rootProxy_) return rootProxy_;
    // A connection left without a proxy, as after a failed try, is taken out here and invalidated
    // before a new one is made.
    old = std::move(connection_);
  }
  if (old) old->invalidate();

  // Connecting runs without m_ held, because it can wait for as long as the time-outs allow and
  // the notification handlers need the lock meanwhile.
  auto connection = NSConnection::connectionWithRegisteredName(remoteServerName_, std::nullopt);
  if (!connection) {
    log().error("Unable to establish a valid connection to the vended object");
    return nullptr;
  }
  const ipc::Timing timing = ipc::timing();
  if (timing.distantReplyTimeout.count() >= 0)
    connection->setReplyTimeout(ipc::inSeconds(timing.distantReplyTimeout));
  connection->setRequestTimeout(ipc::inSeconds(timing.distantRequestTimeout));
  // Set here rather than in the constructor, where weak_from_this would still be empty.
  connection->setDelegate(weak_from_this());
  std::shared_ptr<NSDistantObject> proxy;
  try {
    proxy = connection->rootProxy();
    proxy->setProtocolForProxy(DistantProtocol::named(remoteProtocolString_));
  } catch (const NSException&) {
    log().error("Unable to establish a valid connection to the vended object");
    connection->invalidate();
    return nullptr;
  }
  // Both are stored together and only after every step succeeded, so a failed attempt leaves
  // neither behind.
  std::lock_guard lock(m_);
  connection_ = std::move(connection);
  rootProxy_ = proxy;
  return proxy;
}

void OrvaneDistantObject::setRootProxy(std::shared_ptr<NSDistantObject> proxy) {
  std::lock_guard lock(m_);
  rootProxy_ = std::move(proxy);
}

// Not a plain query: without a held proxy it connects, which can block, and a held proxy counts as
// valid without the server being asked.
bool OrvaneDistantObject::isProxyValid() { return rootProxy() != nullptr; }

// Empties both members under the lock but invalidates outside it: the mutex is not recursive, so a
// death notification delivered on this thread would otherwise deadlock. By then connection_ is
// empty, and the handler finds nothing to do.
void OrvaneDistantObject::dropConnection(bool invalidate) {
  std::shared_ptr<NSConnection> connection;
  {
    std::lock_guard lock(m_);
    rootProxy_.reset();
    connection = std::move(connection_);
  }
  if (connection && invalidate) connection->invalidate();
}

void OrvaneDistantObject::serverDidStart(const platform::notify::Notification&) {
  dropConnection(true);
}

void OrvaneDistantObject::connectionDidDieNotification(const Notification& notification) {
  std::lock_guard lock(m_);
  // Ignores every connection but the held one; a late notice about a replaced connection must not
  // drop its successor.
  if (!connection_ || notification.object.get() != connection_.get()) return;
  rootProxy_.reset();
  connection_.reset();
}

std::shared_ptr<NSProtocolChecker> OrvaneDistantObject::poser() {
  return std::make_shared<NSProtocolChecker>(this, DistantProtocol::named(remoteProtocolString_));
}

void OrvaneDistantObject::forwardInvocation(DistantInvocation& invocation) {
  log().log("forwardInvocation: %@ over protocol %{public}@", invocation.selector,
            remoteProtocolString_);
  // Cleared first, so once the call returns an empty record means the message got through, and a
  // nil result is then the server's own answer.
  setRecentException(std::nullopt);
  // Checked before the loop, so an unknown selector is raised to the caller at once and is neither
  // retried nor recorded.
  if (!methodSignatureForSelector(invocation.selector))
    throw NSException(NSInvalidArgumentException, "-[OrvaneDistantObject " + invocation.selector +
                                                      "]: unrecognized selector sent to instance");
  for (int retry = 0;;) {
    invocation.returnValue.reset();
    try {
      auto proxy = rootProxy();
      if (!proxy) throw NSException(OrvaneNilProxyException, "");
      proxy->forwardInvocation(invocation);
      break;
    } catch (const NSException& e) {
      invocation.returnValue.reset();
      log().error("An exception was encountered while messaging the server: %{public}@.", e.name());
      // Only the proxy is dropped; the next rootProxy call finds the connection without one,
      // invalidates it and connects anew.
      setRootProxy(nullptr);
      // retry counts the tries after the first, so at most five are made, with four pauses: two
      // seconds in all at the default 500 ms. A reply can time out after the server did the work,
      // so a retried operation must bear repeating.
      if (retryAfterException_ && retry < 4) {
        ++retry;
        std::this_thread::sleep_for(ipc::timing().distantRetryDelay);
        log().error("Attempting a retry of the DO call. Retry #%d.", retry);
        continue;
      }
      setRecentException(e);
      break;
    }
  }
  // Without persistence, each message makes its own connection and closes it here, whether it
  // succeeded or not.
  if (!persistConnection_) dropConnection(true);
}

std::optional<Value> OrvaneDistantObject::sendMessage(std::string selector,
                                                      Value::Array arguments) {
  DistantInvocation invocation{std::move(selector), std::move(arguments), std::nullopt};
  forwardInvocation(invocation);
  return invocation.returnValue;
}

bool OrvaneDistantObject::respondsToSelector(std::string_view selector) const {
  return implementsSelector(selector) || methodSignatureForSelector(selector) != nullptr;
}

bool OrvaneDistantObject::conformsToProtocol(std::string_view protocolName) const {
  return !remoteProtocolString_.empty() && protocolName == remoteProtocolString_;
}

const DistantProtocol::Operation* OrvaneDistantObject::methodSignatureForSelector(
    std::string_view selector) const {
  if (remoteProtocolString_.empty()) return nullptr;
  auto protocol = DistantProtocol::named(remoteProtocolString_);
  // Registered protocols live for the process, so the declaration outlives this call.
  return protocol ? protocol->operation(selector) : nullptr;
}

bool OrvaneDistantObject::connection(const std::shared_ptr<NSConnection>&,
                                     const std::shared_ptr<NSConnection>&) {
  return false;
}

std::optional<Data> OrvaneDistantObject::authenticationDataForComponents(const Value::Array&) {
  return systemProfileData();
}

// Missing data is refused. The expected token is computed afresh for each check, from the current
// boot time and settings.
bool OrvaneDistantObject::authenticateComponents(const Value::Array&,
                                                 const std::optional<Data>& data) {
  return data && *data == clientProfileData();
}

std::shared_ptr<NSConnection> OrvaneDistantObject::connection() {
  std::lock_guard lock(m_);
  return connection_;
}

// Swaps the connection only: the old one is not invalidated and a held proxy stays in use. With no
// proxy held, the next rootProxy call invalidates the connection set here.
void OrvaneDistantObject::setConnection(std::shared_ptr<NSConnection> connection) {
  std::lock_guard lock(m_);
  connection_ = std::move(connection);
}

std::optional<NSException> OrvaneDistantObject::recentException() const {
  std::lock_guard lock(m_);
  return recentException_;
}

void OrvaneDistantObject::setRecentException(std::optional<NSException> exception) {
  std::lock_guard lock(m_);
  recentException_ = std::move(exception);
}
