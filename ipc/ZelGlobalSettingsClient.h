#pragma once
// The object through which a program reads and writes one settings domain of the configuration
// daemon. Every operation is one request of OVNConfigXPCProtocol to the brokered service
// "com.orvane.configxpc", run through a retry engine: up to settingsMaxAttempts attempts, each
// waiting settingsReplyTimeout for its answer, settingsWaitingDelay apart (ipc/Timing.h, read
// afresh by every operation). Nothing is raised to the caller: an operation
// that spent its attempts yields its empty result and leaves its record in recentException().
//
// Every operation of every client of the process runs on one serial queue, sharedTaskQueue():
// reads block the caller, writes return at once and leave the queue in the order made. The
// three operations the client does not carry over XPC go to the daemon's vended object over
// distributed objects (the OrvaneDistantObject part).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OrvaneDistantObject.h"
#include "ipc/ZelGlobalSettingsProtocol.h"
#include "platform/dispatch/Queue.h"

class ZelGlobalSettingsClient;

class ZelGlobalSettingsClientDelegate {
 public:
  virtual ~ZelGlobalSettingsClientDelegate() = default;
  // The domain's service started (again). Optional: the default does nothing.
  virtual void globalSettingsServerDidRestart(ZelGlobalSettingsClient& client) { (void)client; }
};

inline constexpr const char* OrvaneExceededMaxAttemptsException =
    "OrvaneExceededMaxAttemptsException";
inline constexpr const char* kOrvaneExceededMaxAttemptsReason =
    "exceeded max attempts while communicating with ConfigD";

class ZelGlobalSettingsClient : public OrvaneDistantObject, public ZelGlobalSettingsProtocol {
 public:
  // Service type to domain name, the 23 domains.
  static const std::map<std::uint64_t, std::string>& configServiceTypesToConfigServiceNames();
  // "com.orvane.globalSettings.sharedTaskQueue", watched by the queue watchdog.
  static const std::shared_ptr<platform::dispatch::Queue>& sharedTaskQueue();

  using Ptr = std::shared_ptr<ZelGlobalSettingsClient>;

  // A client of any service type (an unknown one still sends its number over XPC, with no
  // distributed-objects server). Connects to the daemon's service, waiting at most the settings
  // connect time-out of ipc::timing(); usable whatever came of it. The delegate is held weakly:
  // its owner keeps it alive.
  static Ptr initWithServiceType(std::uint64_t serviceType,
                                 const std::string& startUpNotificationName,
                                 const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  // Through the factories only (a subclass passes its Key on).
  ZelGlobalSettingsClient(Key, std::uint64_t serviceType,
                          const std::string& startUpNotificationName,
                          const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  // Waits for the operations already queued (writes are never dropped), then disconnects.
  ~ZelGlobalSettingsClient() override;
  static Ptr yotSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr updateSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr ntpSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr sensorSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr commonSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr thrumlineSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr wlkSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr kinfoldSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr rcaSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr scansSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr corcSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr coreSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr quillmereSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr ztnaSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr webControlSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr appControlSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr lockwardenSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr deviceControlSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr exploitDetectionSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr veriRidivSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr vrxSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr dmwSettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);
  static Ptr qyl4SettingsClientWithDelegate(
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);

  // Runs `block` until it answers true or `maxAttempts` runs (at least one) are spent, sleeping
  // `waitingDelay` seconds between runs on the calling thread.
  void executeBlockWithMaxAttempts(std::uint64_t maxAttempts, double waitingDelay,
                                   const std::function<bool()>& block);
  bool checkServiceTypeIsConnected();
  void serverDidStart(const platform::notify::Notification& notification) override;

  std::shared_ptr<ZelGlobalSettingsClientDelegate> delegate() const;
  void setDelegate(std::weak_ptr<ZelGlobalSettingsClientDelegate> delegate);
  std::uint64_t configServiceType() const { return configServiceType_.load(); }
  void setConfigServiceType(std::uint64_t type) { configServiceType_.store(type); }
  std::shared_ptr<OVNXPCClientHelper> xpcClientHelper() const;
  void setXpcClientHelper(std::shared_ptr<OVNXPCClientHelper> helper);

  // The two core operations.
  std::optional<Value> valueForKey(const std::string& key, std::uint64_t valueType);
  void setValue(const std::optional<Value>& value, std::uint64_t valueType, const std::string& key,
                const Sender& sender);

  // ZelGlobalSettingsProtocol.
  void registerDefaults(const Value& defaults) override;
  void restoreDefaultsForKeys(const std::vector<std::string>& keys, const Sender& sender) override;
  std::optional<Value> dictionaryRepresentation() override;
  std::optional<Value> versionDictionary() override;
  std::optional<std::string> defaultSubscription() override;
  std::int64_t integerForKey(const std::string& key) override;
  std::uint64_t unsignedIntForKey(const std::string& key) override;
  double doubleForKey(const std::string& key) override;
  bool boolForKey(const std::string& key) override;
  void setObject(const std::optional<Value>& object, const std::string& key,
                 const Sender& sender) override;
  void setInteger(std::int64_t value, const std::string& key, const Sender& sender) override;
  void setDouble(double value, const std::string& key, const Sender& sender) override;
  void setBool(bool value, const std::string& key, const Sender& sender) override;
  void removeObjectForKey(const std::string& key, const Sender& sender) override;
  bool isDefault(const std::string& key) override;
  bool validateSettings() override;
  bool persistBlob(const Data& blob, const std::string& key, const Sender& sender) override;
  void deletePersistedBlobForKey(const std::string& key) override;
  std::optional<Value> persistedBlobKeys() override;
  std::optional<Value> objectForKeyOfType(const std::string& key, std::uint64_t valueType) override;
  std::optional<Value> objectForKey(const std::string& key) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  std::optional<Value::Array> arrayForKey(const std::string& key) override;
  std::optional<Value::Dictionary> dictionaryForKey(const std::string& key) override;
  std::optional<Data> dataForKey(const std::string& key) override;
  std::optional<Data> persistedBlobForKey(const std::string& key) override;
  bool executeCommand(const std::string& command) override;

 protected:
  bool implementsSelector(std::string_view selector) const override;
  // Where an attempt gets its proxy: the client helper's shared connection to
  // "com.orvane.configxpc". `errorHandler` runs when there is none. Unit tests serve the
  // protocol in process by overriding this.
  virtual std::shared_ptr<OVNConfigXPCProtocol> configProxy(
      std::function<void(const std::string& error)> errorHandler);

 public:
  // The operation table of the .cpp file: every operation that goes over XPC is a row (the request
  // it sends, how its reply is read, its log texts) run by one engine. Opaque outside that file.
  struct Request;
  struct Reply;
  struct Operation;

 private:
  struct ReplyHolder;
  Request request() const;
  // One attempt: ask for the proxy, send the row's request, wait replyTimeout; true when a reply
  // came. A later reply still lands in `result`.
  bool attempt(const Operation& op, const std::shared_ptr<const Request>& request,
               const std::shared_ptr<ReplyHolder>& result);
  // The retry engine over the row's attempts, on the calling thread.
  Reply perform(const Operation& op, Request request);
  // Queued on sharedTaskQueue: reads synchronously (the caller waits for the result), writes
  // asynchronously.
  Reply performSync(const Operation& op, Request request);
  void performAsync(const Operation& op, Request request);
  // Runs the retry engine with the process's timing (ipc::timing()) over `attempt`.
  void retry(const std::function<bool()>& block);
  void runSync(const std::function<void()>& work);
  void runAsync(std::function<void()> work);
  static Ptr make(std::uint64_t serviceType,
                  const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate);

  std::atomic<std::uint64_t> configServiceType_;
  mutable std::mutex m_;
  std::weak_ptr<ZelGlobalSettingsClientDelegate> delegate_;
  std::shared_ptr<OVNXPCClientHelper> xpcClientHelper_;
};
