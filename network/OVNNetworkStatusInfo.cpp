/*
 * Builds a dictionary of the machine's interfaces from the system's network facts, adds virtual
 * interfaces found among the raw addresses, and passes it to a handler. Starting installs two
 * watches and a timer; a watch callback reads a fresh state, rebuilds the dictionary and reports
 * it if it differs from what was last sent. The timer compares only the virtual interfaces and
 * reruns the detection when they differ. The mutex guards the handler, the watches, the timer and
 * the remembered pictures, and it is released before the facts are read or the handler is called.
 */
#include "network/OVNNetworkStatusInfo.h"

#include <sys/socket.h>

#include <stdexcept>

#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/sys/Wifi.h"

using platform::foundation::Value;
using platform::sys::NetworkFacts;
using platform::sys::NetworkState;

namespace {

const platform::log::Log& log() { return OrvaneLogger::config(); }

Value::Array texts(const std::vector<std::string>& list) {
  return Value::Array(list.begin(), list.end());
}

// Wraps the keys in a Value only to get its printable description for the log.
std::string describe(const std::vector<std::string>& keys) {
  return Value(texts(keys)).description();
}

bool isVirtualName(const std::string& fullName) {
  // Cut to 15 characters, the longest interface name Linux allows; getVirtualInterfaces cuts its
  // dictionary keys the same way. The markers may stand anywhere in the name, so "utun3" and "wg0"
  // both match.
  const std::string name = fullName.substr(0, 15);
  if (name.empty()) return false;
  for (const char* marker : kOVNVirtualInterfaceNames) {
    if (name.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

OVNNetworkStatusInfo::OVNNetworkStatusInfo()
    : OVNNetworkStatusInfo(NetworkFacts::current(), std::chrono::seconds(1)) {}

OVNNetworkStatusInfo::OVNNetworkStatusInfo(std::shared_ptr<NetworkFacts> facts,
                                           std::chrono::milliseconds pollInterval)
    : facts_(std::move(facts)), pollInterval_(pollInterval) {}

OVNNetworkStatusInfo::~OVNNetworkStatusInfo() { stopMonitoring(); }

// Several inputs share a code: 2 and 3 give 4, 7 and 8 give 3, 1 and 6 give 2. A value not listed,
// negative ones included, gives 0, the same as value 5.
std::uint64_t OVNNetworkStatusInfo::translateWLANEncryption(std::int64_t security) {
  switch (security) {
    case 0:
      return 1;  // none
    case 1:
      return 2;  // WEP
    case 2:
      return 4;  // WPA personal
    case 3:
      return 4;  // WPA personal mixed
    case 4:
      return 6;  // WPA2 personal
    case 5:
      return 0;  // personal
    case 6:
      return 2;  // dynamic WEP
    case 7:
      return 3;  // WPA enterprise
    case 8:
      return 3;  // WPA enterprise mixed
    case 9:
      return 5;  // WPA2 enterprise
    default:
      return 0;
  }
}

NetworkState OVNNetworkStatusInfo::readState() {
  try {
    return facts_->state();
  } catch (const std::exception&) {
    // Missing facts read as no interfaces and no primary interface.
    return {};
  }
}

// Returns the addresses of the first interface with this name; an unknown name and an interface
// without addresses both give an empty list.
std::vector<std::string> OVNNetworkStatusInfo::IPAddressesForInterface(
    const std::string& interface, bool ipVersion6, const NetworkState& store) const {
  for (const auto& i : store.interfaces) {
    if (i.name == interface) return ipVersion6 ? i.ipv6 : i.ipv4;
  }
  return {};
}

// Stores the name under the lock on each call, changed or not; reportChangesFromDynamicStore does
// the comparison with the last one sent.
void OVNNetworkStatusInfo::updatePrimaryServiceFromStore(const NetworkState& store) {
  if (!store.primaryInterface.empty()) {
    {
      std::lock_guard lock(m_);
      primaryService_ = store.primaryInterface;
    }
    log().log("Primary Service change detected. Set primary interface to %{public}@",
              store.primaryInterface);
  } else {
    log().log("Primary Service change detected. Reset primary interface to empty.");
    std::lock_guard lock(m_);
    primaryService_.clear();
  }
}

OVNNetworkStatusInfo::Dictionary OVNNetworkStatusInfo::getVirtualInterfaces() {
  std::vector<platform::sys::InterfaceAddress> addresses;
  try {
    addresses = facts_->interfaceAddresses();
  } catch (const std::exception&) {
    log().error("Error gettting interface addresses");
    return {};
  }
  Dictionary result;
  for (const auto& a : addresses) {
    // Entries without an address text are skipped, and those of a family other than IPv4 or IPv6
    // leave the entry empty and are dropped below.
    if (!isVirtualName(a.name) || a.address.empty()) continue;
    Dictionary entry;
    if (a.family == AF_INET) {
      entry.set("inet", Value(Value::Array{Value(a.address)}));
    } else if (a.family == AF_INET6) {
      entry.set("inet6", Value(Value::Array{Value(a.address)}));
    }
    if (!entry.empty()) result.set(a.name.substr(0, 15), Value(std::move(entry)));
  }
  return result;
}

OVNNetworkStatusInfo::Dictionary OVNNetworkStatusInfo::interfacesToReportFromDynamicStoreRef(
    const NetworkState* store) {
  NetworkState temporary;
  // The local copy must outlive the pointer set to it, so it is declared at function level.
  if (store == nullptr) {
    temporary = readState();
    store = &temporary;
  }
  std::shared_ptr<platform::sys::WifiClient> wifi = facts_->wifiClient();
  Dictionary result;
  for (const auto& i : store->interfaces) {
    log().debug("name:       %{public}@", i.name);
    log().debug("   type:    %{public}@", i.type);
    log().debug("   address: %{public}@", i.hardwareAddress);
    // Name and type are both required; an interface lacking either is logged above but not
    // reported.
    if (i.name.empty() || i.type.empty()) continue;
    Dictionary entry;
    if (!i.hardwareAddress.empty()) entry.set("mac", Value(i.hardwareAddress));
    // Both address keys are set even when the lists are empty, whereas "mac" is left out when
    // there is no hardware address.
    entry.set("inet", Value(texts(IPAddressesForInterface(i.name, false, *store))));
    entry.set("inet6", Value(texts(IPAddressesForInterface(i.name, true, *store))));
    entry.set("type", Value(i.type));
    if (i.type == platform::sys::kInterfaceTypeIEEE80211 && wifi) {
      std::optional<platform::sys::WifiInterfaceFacts> w;
      try {
        w = wifi->interfaceWithName(i.name);
      } catch (const std::exception&) {
        // The facts are withheld: no "wireless".
      }
      // Both the network name and the base station are needed; with one missing the interface is
      // still reported, without "wireless".
      if (w && w->ssid && w->bssid) {
        entry.set("wireless",
                  Value(Dictionary{{"encryption", Value(translateWLANEncryption(w->security))},
                                   {"ssid", Value(*w->ssid)},
                                   {"mac", Value(*w->bssid)}}));
      }
    }
    result.set(i.name, Value(std::move(entry)));
  }

  Dictionary virtuals = getVirtualInterfaces();
  {
    // Remembered for checkForInterfaces, which compares its own reading with this one; without the
    // update each poll would see a change and run the detection again.
    std::lock_guard lock(m_);
    lastDetectedInterfaces_ = virtuals;
  }
  if (!virtuals.empty()) {
    log().log("Found virtual interfaces: %{public}@", Value(virtuals).description());
  }
  // Set after the listed interfaces, so a virtual entry takes the place of a listed one with the
  // same name.
  for (const auto& [name, value] : virtuals) result.set(name, value);

  updatePrimaryServiceFromStore(*store);
  return result;
}

// Reports only a picture that differs from the last one sent, in the interfaces or in the primary
// interface. The detection runs first, since it also refreshes primaryService_, which is compared
// here.
void OVNNetworkStatusInfo::reportChangesFromDynamicStore(const NetworkState* store) {
  const Dictionary interfaces = interfacesToReportFromDynamicStoreRef(store);
  Handler handler;
  std::string primary;
  {
    std::lock_guard lock(m_);
    if (lastSentInterfaces_ && *lastSentInterfaces_ == interfaces &&
        lastSentPrimaryService_ == primaryService_) {
      return;
    }
    handler = replyBlock_;
    primary = primaryService_;
    // Recorded in the same locked section as the comparison, so two threads with the same picture
    // cannot both decide to send it.
    lastSentInterfaces_ = interfaces;
    lastSentPrimaryService_ = primaryService_;
  }
  // Called on a copy and without the lock, so the handler may itself call primaryService() or
  // stopMonitoring(), which take the non-recursive mutex.
  if (handler) handler(primary, interfaces);
}

void OVNNetworkStatusInfo::interfaceListChanged(const std::vector<std::string>& keys) {
  log().log("An interface count change was detected. Change keys: %{public}@", describe(keys));
  // Renews the address watch before the state is read, so a change that follows the reading meets
  // a watch already in place. The interface-list watch, whose callback is running now, is left
  // alone.
  monitorNetworkInterfaces();
  const NetworkState state = readState();
  reportChangesFromDynamicStore(&state);
}

void OVNNetworkStatusInfo::addressesChanged(const std::vector<std::string>& keys) {
  log().log("An interface link state change was detected. Change keys: %{public}@", describe(keys));
  const NetworkState state = readState();
  reportChangesFromDynamicStore(&state);
}

void OVNNetworkStatusInfo::monitorNetworkInterfaces() {
  std::unique_ptr<NetworkFacts::Subscription> old;
  {
    std::lock_guard lock(m_);
    old = std::move(ipSource_);
  }
  // The old watch is destroyed before the new one is made, and outside the lock that its callback
  // may need.
  old.reset();
  std::weak_ptr<OVNNetworkStatusInfo> weak = weak_from_this();
  std::unique_ptr<NetworkFacts::Subscription> source;
  try {
    source = facts_->watch(NetworkFacts::kWatchAddresses | NetworkFacts::kWatchPrimary,
                           [weak](const std::vector<std::string>& keys) {
                             if (auto self = weak.lock()) self->addressesChanged(keys);
                           });
  } catch (const std::exception& e) {
    // A failed watch is logged and leaves ipSource_ null; monitoring goes on with the other
    // sources.
    log().error("Unable to watch network addresses: %{public}@", std::string(e.what()));
  }
  std::lock_guard lock(m_);
  ipSource_ = std::move(source);
}

// Installs the handler, then the two watches, then delivers the first picture and last starts the
// poll. A null handler is accepted: watches and poll still start, but no first picture is built.
void OVNNetworkStatusInfo::startMonitoringWithHandler(Handler handler) {
  std::weak_ptr<OVNNetworkStatusInfo> weak = weak_from_this();
  // weak_from_this() is empty unless a shared_ptr owns the object, and the callbacks would then
  // silently do nothing; hence the exception before anything is started.
  if (weak.expired()) {
    throw std::logic_error("OVNNetworkStatusInfo must be owned by a std::shared_ptr to monitor");
  }
  {
    std::lock_guard lock(m_);
    replyBlock_ = handler;
  }
  std::unique_ptr<NetworkFacts::Subscription> counter;
  try {
    counter = facts_->watch(NetworkFacts::kWatchInterfaceList,
                            [weak](const std::vector<std::string>& keys) {
                              if (auto self = weak.lock()) self->interfaceListChanged(keys);
                            });
  } catch (const std::exception& e) {
    log().error("Unable to watch network interfaces: %{public}@", std::string(e.what()));
  }
  {
    std::lock_guard lock(m_);
    counterSource_ = std::move(counter);
  }
  monitorNetworkInterfaces();

  if (handler) {
    const Dictionary interfaces = interfacesToReportFromDynamicStoreRef(nullptr);
    std::string primary;
    {
      std::lock_guard lock(m_);
      primary = primaryService_;
      // Kept as the last picture sent, for the comparison in reportChangesFromDynamicStore.
      lastSentInterfaces_ = interfaces;
    }
    handler(primary, interfaces);
  }

  auto timer = platform::dispatch::Source::timer(platform::dispatch::Queue::main());
  timer->setEventHandler([weak] {
    if (auto self = weak.lock()) self->checkForInterfaces();
  });
  // The first poll comes one interval from now, not at once, as the start picture was just taken.
  timer->setTimer(
      platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, pollInterval_),
      pollInterval_);
  {
    std::lock_guard lock(m_);
    interfacesCheckTimer_ = timer;
  }
  // A dispatch source is created suspended and fires only once resumed, so its handler, its times
  // and the field that stopMonitoring() cancels through are set first.
  timer->resume();
}

void OVNNetworkStatusInfo::checkForInterfaces() {
  const Dictionary current = getVirtualInterfaces();
  bool changed;
  {
    std::lock_guard lock(m_);
    // An unset value counts as changed, which is the case on the first poll after a start with a
    // null handler.
    changed = !lastDetectedInterfaces_ || *lastDetectedInterfaces_ != current;
  }
  if (!changed) return;
  log().log("Detected change in virtual interfaces, kicking off full detection");
  (void)interfacesToReportFromDynamicStoreRef(nullptr);
}

// Moves the sources out under the lock and cancels them after releasing it. The pointers are null
// afterwards, so a second call, such as the destructor's after an explicit stop, does nothing
// more. Forgetting the last pictures makes the next start begin afresh.
void OVNNetworkStatusInfo::stopMonitoring() {
  std::shared_ptr<platform::dispatch::Source> timer;
  std::unique_ptr<NetworkFacts::Subscription> counter;
  std::unique_ptr<NetworkFacts::Subscription> ip;
  {
    std::lock_guard lock(m_);
    timer = std::move(interfacesCheckTimer_);
    counter = std::move(counterSource_);
    ip = std::move(ipSource_);
    lastDetectedInterfaces_.reset();
    lastSentInterfaces_.reset();
    replyBlock_ = nullptr;
  }
  if (timer) timer->cancel();
  if (counter) counter->cancel();
  if (ip) ip->cancel();
}

std::string OVNNetworkStatusInfo::primaryService() const {
  std::lock_guard lock(m_);
  return primaryService_;
}

std::optional<OVNNetworkStatusInfo::Dictionary> OVNNetworkStatusInfo::lastSentInterfaces() const {
  std::lock_guard lock(m_);
  return lastSentInterfaces_;
}

std::optional<OVNNetworkStatusInfo::Dictionary> OVNNetworkStatusInfo::lastDetectedInterfaces()
    const {
  std::lock_guard lock(m_);
  return lastDetectedInterfaces_;
}
