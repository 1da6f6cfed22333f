#pragma once
// The object through which a program reads and writes one settings domain of the configuration
// daemon. Every operation is one request of OVNConfigXPCProtocol to the brokered service
// "com.orvane.configxpc", run through a retry engine: up to maxAttempts attempts, each waiting
// replyTimeout for its answer, waitingDelay apart. Nothing is raised to the caller: an operation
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
  // How hard an operation tries. The defaults are the product's; tests shorten them.
  struct Timing {
    std::uint64_t maxAttempts = 10;
    double waitingDelay = 5.0;    // seconds between two attempts
    double replyTimeout = 0.5;    // seconds an attempt waits for its answer
    double connectTimeout = 0.5;  // seconds construction waits for the first connection
  };
  // The timing of clients made from now on in this process.
  static Timing defaultTiming();
  static void setDefaultTiming(const Timing& timing);

  // Service type to domain name, the 23 domains.
  static const std::map<std::uint64_t, std::string>& configServiceTypesToConfigServiceNames();
  // "com.orvane.globalSettings.sharedTaskQueue", watched by the queue watchdog.
  static const std::shared_ptr<platform::dispatch::Queue>& sharedTaskQueue();

  // Connects to the daemon's service, waiting at most connectTimeout; usable whatever came of it.
  ZelGlobalSettingsClient(std::uint64_t serviceType, const std::string& startUpNotificationName,
                          ZelGlobalSettingsClientDelegate* delegate);
  // Waits for the operations already queued (writes are never dropped), then disconnects.
  ~ZelGlobalSettingsClient() override;

  using Ptr = std::shared_ptr<ZelGlobalSettingsClient>;
  static Ptr yotSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr updateSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr ntpSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr sensorSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr commonSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr thrumlineSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr wlkSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr kinfoldSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr rcaSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr scansSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr corcSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr coreSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr quillmereSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr ztnaSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr webControlSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr appControlSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr lockwardenSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr deviceControlSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr exploitDetectionSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr veriRidivSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr vrxSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr dmwSettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);
  static Ptr qyl4SettingsClientWithDelegate(ZelGlobalSettingsClientDelegate* delegate);

  // Runs `block` until it answers true or `maxAttempts` runs (at least one) are spent, sleeping
  // `waitingDelay` seconds between runs on the calling thread.
  void executeBlockWithMaxAttempts(std::uint64_t maxAttempts, double waitingDelay,
                                   const std::function<bool()>& block);
  bool checkServiceTypeIsConnected();
  void serverDidStart(const platform::notify::Notification& notification) override;

  ZelGlobalSettingsClientDelegate* delegate() const { return delegate_.load(); }
  void setDelegate(ZelGlobalSettingsClientDelegate* delegate) { delegate_.store(delegate); }
  std::uint64_t configServiceType() const { return configServiceType_.load(); }
  void setConfigServiceType(std::uint64_t type) { configServiceType_.store(type); }
  std::shared_ptr<OVNXPCClientHelper> xpcClientHelper() const;
  void setXpcClientHelper(std::shared_ptr<OVNXPCClientHelper> helper);
  Timing timing() const;
  void setTiming(const Timing& timing);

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

 private:
  using Proxy = std::shared_ptr<OVNConfigXPCProtocol>;
  // Called by an attempt's reply block: marks the attempt answered and ends its wait.
  using Answered = std::function<void()>;
  struct AttemptLogs {
    std::function<void()> call;
    std::function<void(const std::string& error)> proxyError;
    std::function<void()> timeout;
  };
  // One attempt: ask for the proxy, send, wait replyTimeout; true when a reply came.
  bool attempt(const AttemptLogs& logs,
               const std::function<void(const Proxy& proxy, Answered answered)>& send);
  // Runs the retry engine with this client's timing over `attempt`.
  void retry(const std::function<bool()>& block);
  // Queues on sharedTaskQueue: synchronously (reads) or asynchronously (writes).
  void runSync(const std::function<void()>& work);
  void runAsync(std::function<void()> work);
  static Ptr make(std::uint64_t serviceType, ZelGlobalSettingsClientDelegate* delegate);

  std::atomic<std::uint64_t> configServiceType_;
  std::atomic<ZelGlobalSettingsClientDelegate*> delegate_;
  mutable std::mutex m_;
  std::shared_ptr<OVNXPCClientHelper> xpcClientHelper_;
  Timing timing_;
};
