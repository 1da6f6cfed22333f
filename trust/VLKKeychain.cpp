/*
 * Stores generic password items in a private keychain file, either as data under a key or as a
 * service entry with account and password. Operations on items first go through
 * isKeychainAccessible, which creates or opens the file, unlocks it and fills the shared slot that
 * getKeychain then reads, so that order must be kept. Searches go through findGeneric, and its
 * item id is what updates and deletions work on. New items are given an access object listing the
 * programs that may read them, when one can be built. Failures go to the log, to the caller's
 * optional Error, or to both.
 */
#include "trust/VLKKeychain.h"

#include <sys/stat.h>

#include <thread>

#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/Files.h"
#include "platform/sys/Paths.h"
#include "trust/KeychainErrors.h"
#include "trust/ZelKeychainPasswordGenerator.h"

namespace kc = platform::keychain;
using platform::foundation::Error;
using platform::foundation::NSLocalizedDescriptionKey;

namespace {

// The mask has a fixed length, so a message does not reveal the size of the data either.
constexpr const char* kMaskedData = "******";

// Programs that may read the items this class creates.
constexpr const char* kTrustedPrograms[] = {
    "/Library/Orvane Anti-Virus/OrvaneConfigD",
    "/Applications/Orvane/Orvane Endpoint.app",
    "/Applications/Orvane/Remove Orvane Endpoint.app",
    "/Applications/Orvane/Remove Orvane Endpoint.app/Contents/MacOS/tools/Kestrun",
};
// Kept apart from the list above because createAccessForService adds the extension only if this
// application is present on disk.
constexpr const char* kNetworkExtensionApp = "/Applications/Orvane/Orvane Network Extension.app";
constexpr const char* kNetworkExtension =
    "/Applications/Orvane/Orvane Network Extension.app/Contents/Library/SystemExtensions/"
    "com.orvane.endpoint.networkextension.systemextension";

// The log line continues with "; error:", so a final stop would read badly there. Only one is
// removed: "Failed.." becomes "Failed.". The empty test must come first, as back() on an empty
// string is undefined.
std::string withoutFinalStop(const std::string& message) {
  return !message.empty() && message.back() == '.' ? message.substr(0, message.size() - 1)
                                                   : message;
}

// Text with other characters keeps its spaces: " a " is returned unchanged, while two blanks give
// an empty string.
std::string blankToEmpty(const std::optional<std::string>& text) {
  return NSString::isNilOrWhiteSpace(text) ? std::string() : *text;
}

// The generic item whose service is `key`, any account.
kc::Status findGeneric(const kc::Keychain& keychain, const std::string& service, kc::Item* out,
                       const std::optional<std::string>& account = std::nullopt) {
  kc::Query query{
      kc::ItemClass::GenericPassword, {{kc::attr::service, kc::toData(service)}}, nullptr, 1};
  // An empty account is still a condition, and only a missing one leaves the account open. The
  // data methods omit it; itemForService passes one.
  if (account) query.match[kc::attr::account] = kc::toData(*account);
  std::vector<kc::Item> found;
  kc::Status s = keychain.findItems(query, &found);
  // The output is written only on success, so callers must test the status before using the item
  // or its id.
  if (s == kc::errSecSuccess && out) *out = std::move(found.front());
  return s;
}

}  // namespace

// The instance is created on the first call and never destroyed, so it stays usable while other
// static objects are torn down at exit.
VLKKeychain& VLKKeychain::shared() {
  static VLKKeychain& instance = *new VLKKeychain();
  return instance;
}

VLKKeychain::VLKKeychain() = default;
VLKKeychain::~VLKKeychain() = default;

// Hands out the address of the slot so that create and open can fill it in place.
std::shared_ptr<kc::Keychain>* VLKKeychain::getKeychainPtr() { return &slot_; }

// Returns a shared copy, so the keychain object lives on for the caller even if closeKeychain
// empties the slot meanwhile. The result is null until isKeychainAccessible has filled the slot.
std::shared_ptr<kc::Keychain> VLKKeychain::getKeychain() {
  auto* slot = getKeychainPtr();
  return slot ? *slot : nullptr;
}

std::string VLKKeychain::getKeychainFilePath() const {
  return platform::sys::path("/Library/Orvane Anti-Virus/OrvaneSecure.keychain");
}

// The same text creates the file and unlocks it on later calls, so the generator must return an
// unchanged password for as long as the file exists.
std::string VLKKeychain::getKeychainPassword() const {
  return ZelKeychainPasswordGenerator::generateKeychainPassword();
}

// A function set in pause_ replaces the real sleep, and with it the waits around adding and
// reading items.
void VLKKeychain::pause(std::chrono::microseconds duration) const {
  if (pause_) {
    pause_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// Fills the error without logging, for callers that log in their own words or not at all. The
// result says whether there was an error to fill, not whether the operation worked.
bool VLKKeychain::setError(Error* error, std::int64_t code, const std::string& message) {
  if (!error) return false;
  *error = Error(VLKKeychainErrorDomain, code, {{NSLocalizedDescriptionKey, message}});
  return true;
}

// The Error is built even if the caller passed none, because the log line prints it. It is moved
// to the caller only after logging, as a moved-from object could no longer be printed.
void VLKKeychain::fail(Error* error, std::int64_t code, const std::string& message) {
  Error made(VLKKeychainErrorDomain, code, {{NSLocalizedDescriptionKey, message}});
  OrvaneLogger::keychain().error("%{public}@; error: %{public}@", withoutFinalStop(message), made);
  if (error) *error = std::move(made);
}

// Leaves an open and unlocked keychain in the slot when it returns true. It may be called
// repeatedly, and it runs all its steps even if the slot is already filled.
bool VLKKeychain::isKeychainAccessible(Error* error) {
  auto* slot = getKeychainPtr();
  if (!slot) return false;
  const std::string path = getKeychainFilePath();
  struct stat st {};
  // A filled slot whose file has disappeared is stale. Dropping it here lets the create call below
  // start from an empty slot and make a new file.
  if (*slot && !platform::foundation::files::followedStatus(path, &st)) deleteKeychain();
  const std::string password = getKeychainPassword();
  // Creation is tried first, and the duplicate status means that the file exists and has to be
  // opened. No separate existence test is needed, whose answer could be outdated by the time of
  // the call.
  kc::Status status = kc::Keychain::create(path, password, slot);
  if (status == kc::errSecDuplicateKeychain) {
    status = kc::Keychain::open(path, slot);
    if (status != kc::errSecSuccess) {
      setError(error, status, kc::errorMessage(status));
      return false;
    }
  } else if (status != kc::errSecSuccess) {
    setError(error, status, "Failed to create creating QuillmereSecure.keychain");
    return false;
  }
  // Runs after both create and open, so a keychain that was locked since the last call becomes
  // usable again.
  status = (*slot)->unlock(password);
  if (status != kc::errSecSuccess) {
    setError(error, status, kc::errorMessage(status));
    return false;
  }
  return true;
}

// Gives up only the reference in the slot. The file stays, and the next isKeychainAccessible opens
// it again.
void VLKKeychain::closeKeychain() {
  if (auto* slot = getKeychainPtr()) slot->reset();
}

bool VLKKeychain::deleteKeychain() {
  auto* slot = getKeychainPtr();
  if (!slot || !*slot) return false;
  const kc::Status status = (*slot)->deleteKeychain();
  // The slot is emptied even if the deletion failed, so the next access starts afresh. A false
  // result therefore means either that nothing was open or that the deletion failed.
  slot->reset();
  return status == kc::errSecSuccess;
}

std::shared_ptr<kc::Access> VLKKeychain::createAccessForService(const std::string& service,
                                                                Error* error) {
  std::vector<std::string> paths(std::begin(kTrustedPrograms), std::end(kTrustedPrograms));
  struct stat st {};
  // The extension is added in its plain form because the loop below passes each entry through
  // platform::sys::path; mapping it here as well would apply that step twice.
  if (platform::foundation::files::followedStatus(platform::sys::path(kNetworkExtensionApp), &st))
    paths.push_back(kNetworkExtension);
  std::vector<std::shared_ptr<kc::TrustedApplication>> trusted;
  kc::Status status = kc::errSecSuccess;
  for (const auto& path : paths) {
    std::shared_ptr<kc::TrustedApplication> app;
    status = kc::TrustedApplication::createFromPath(platform::sys::path(path), &app);
    // One program that cannot be represented ends the whole attempt, so an access object is never
    // built from a partial list.
    if (status != kc::errSecSuccess) break;
    trusted.push_back(std::move(app));
  }
  std::shared_ptr<kc::Access> access;
  if (status == kc::errSecSuccess) status = kc::Access::create(service, trusted, &access);
  if (status != kc::errSecSuccess) {
    fail(error, status, "Error creating access object for the Orvane keychain");
    return nullptr;
  }
  OrvaneLogger::keychain().info("Successfully created access object for the Orvane keychain");
  return access;
}

// Adds or updates: the key serves as the item's service, and an existing item gets the new data
// instead of a second record. Missing data is refused, but empty data is accepted and stored.
bool VLKKeychain::setData(const std::optional<Data>& data, const std::optional<std::string>& key,
                          Error* error) {
  // The data never enters a message.
  const std::string message = "Failed to set the data '" + std::string(kMaskedData) +
                              "' for key '" + key.value_or("(null)") + "' to the Orvane keychain";
  if (NSString::isNilOrWhiteSpace(key) || !data) {
    fail(error, VLKKeychainErrorSetData, message);
    return false;
  }
  if (!isKeychainAccessible(error)) return false;
  auto keychain = getKeychain();
  kc::Item existing;
  kc::Status status = findGeneric(*keychain, *key, &existing);
  if (status == kc::errSecSuccess) {
    // Only the visibility flag and the data are passed here; the label, type, description and
    // access object are set when the item is first added.
    status = keychain->updateItem(existing.id, {{kc::attr::invisible, kc::uint32Data(0)}}, *data);
  } else if (status == kc::errSecItemNotFound) {
    kc::Item item;
    item.setText(kc::attr::label, *key);
    item.setText(kc::attr::service, *key);
    item.setText(kc::attr::type, "note");
    item.setText(kc::attr::description, "Orvane Configuration");
    item.attributes[kc::attr::invisible] = kc::Data{0};
    item.data = *data;
    // The access object has to be applied before addItem so that it is stored with the item. A
    // null result does not end the write, and createAccessForService has by then logged its own
    // failure.
    if (auto access = createAccessForService(*key, nullptr)) access->applyTo(item);
    status = keychain->addItem(item);
  }
  // A search that failed for a reason other than "not found" skips both branches and arrives here
  // with its status intact.
  if (status != kc::errSecSuccess) {
    fail(error, VLKKeychainErrorSetData, message);
    return false;
  }
  OrvaneLogger::keychain().info(
      "Successfully set the data for key '%{public}@' to the Orvane keychain", *key);
  return true;
}

std::optional<VLKKeychain::Data> VLKKeychain::dataForKey(const std::optional<std::string>& key,
                                                         Error* error) {
  if (NSString::isNilOrWhiteSpace(key)) {
    setError(
        error, VLKKeychainErrorGetData,
        "Failed to find the data for key '" + key.value_or("(null)") + "' in the Orvane keychain");
    OrvaneLogger::keychain().error("The specified '%{public}@' key is invalid",
                                   key.value_or("(null)"));
    return std::nullopt;
  }
  // The error keeps what isKeychainAccessible put there; only a log line is added.
  if (!isKeychainAccessible(error)) {
    OrvaneLogger::keychain().error("The Orvane Secure Keychain is not accessible");
    return std::nullopt;
  }
  kc::Item item;
  const kc::Status status = findGeneric(*getKeychain(), *key, &item);
  if (status != kc::errSecSuccess) {
    // The caller gets one general code for each failed search, while the log line below adds the
    // status. That is why setError is used here and not fail.
    setError(error, VLKKeychainErrorGetData,
             "Failed to retrieve the data for the key '" + *key + "' from the Orvane keychain");
    OrvaneLogger::keychain().error(
        "Failed to retrieve the data for the key '%{public}@' from the Orvane keychain; "
        "%{public}@(OSStatus: %d)",
        *key,
        std::string(status == kc::errSecItemNotFound ? "The specified item could not be found "
                                                     : ""),
        status);
    return std::nullopt;
  }
  OrvaneLogger::keychain().info(
      "Successfully retrieved the data for the key '%{public}@' from the Orvane keychain", *key);
  return item.data;
}

bool VLKKeychain::removeKey(const std::optional<std::string>& key, Error* error) {
  if (NSString::isNilOrWhiteSpace(key)) {
    fail(error, VLKKeychainErrorRemoveData,
         "Failed to remove the data for key '" + key.value_or("(null)") +
             "' from the Orvane keychain");
    return false;
  }
  if (!isKeychainAccessible(error)) return false;
  auto keychain = getKeychain();
  kc::Item item;
  // The search supplies the id that deleteItem needs, and its failure status passes through to the
  // common report. Removing a key that is not there is thus an error, and a second removal of the
  // same key normally returns false.
  kc::Status status = findGeneric(*keychain, *key, &item);
  if (status == kc::errSecSuccess) status = keychain->deleteItem(item.id);
  if (status != kc::errSecSuccess) {
    fail(error, VLKKeychainErrorRemoveData,
         "Unable to remove item for key '" + *key + "' from the Orvane keychain");
    return false;
  }
  OrvaneLogger::keychain().info(
      "Successfully removed item for key '%{public}@' from the Orvane keychain", *key);
  return true;
}

std::shared_ptr<VLKKeychainItem> VLKKeychain::addItemForService(
    const std::optional<std::string>& service, const std::optional<std::string>& username,
    const std::optional<std::string>& password, const std::optional<std::string>& description,
    Error* error) {
  // Service and username identify the item and must not be blank. Password and description may be,
  // and are then stored as empty text.
  if (NSString::isNilOrWhiteSpace(service) || NSString::isNilOrWhiteSpace(username)) return nullptr;
  if (!isKeychainAccessible(error)) return nullptr;
  kc::Item item;
  item.setText(kc::attr::label, *service);
  item.setText(kc::attr::service, *service);
  item.setText(kc::attr::account, *username);
  item.setText(kc::attr::description, blankToEmpty(description));
  item.attributes[kc::attr::invisible] = kc::Data{0};
  item.data = kc::toData(blankToEmpty(password));
  if (auto access = createAccessForService(*service, nullptr)) access->applyTo(item);
  const kc::Status status = getKeychain()->addItem(item);
  // This method never updates: an existing item makes the add fail, and the duplicate gets its own
  // message.
  if (status != kc::errSecSuccess) {
    fail(error, status,
         status == kc::errSecDuplicateItem
             ? "Item '" + *service + "' already exist in the Orvane keychain"
             : "Failed to add item '" + *service + "' to Orvane keychain");
    return nullptr;
  }
  // Waits before the item is read back. With the 500 microseconds in itemForService, the two
  // pauses come to 500.5 milliseconds; note the different units.
  pause(std::chrono::milliseconds(500));
  OrvaneLogger::keychain().info("Successfully added item '%{public}@' to Orvane keychain",
                                *service);
  // Read back from the keychain the item went into.
  return itemForService(service, username, error);
}

std::shared_ptr<VLKKeychainItem> VLKKeychain::itemForService(
    const std::optional<std::string>& service, const std::optional<std::string>& username,
    Error* error) {
  if (!isKeychainAccessible(error)) return nullptr;
  pause(std::chrono::microseconds(500));
  auto keychain = getKeychain();
  kc::Item item;
  // Blank arguments become empty text but still count as conditions, so a blank username matches
  // an empty account, not any account.
  const kc::Status status =
      findGeneric(*keychain, blankToEmpty(service), &item, blankToEmpty(username));
  // A missing item gives null with no error and no log entry, which lets the caller tell it from a
  // failed search.
  if (status == kc::errSecItemNotFound) return nullptr;
  if (status != kc::errSecSuccess) {
    fail(error, status, "Failed to obtain item from the Orvane keychain");
    return nullptr;
  }
  kc::ItemRef ref{keychain, item.id};
  // Reads service and account from the stored record instead of echoing the arguments. A missing
  // attribute becomes empty text.
  auto text = [&](const char* tag) {
    auto v = VLKKeychainItem::getKeychainAttribute(tag, &ref);
    return v ? v->stringValue() : std::string();
  };
  auto result = std::make_shared<VLKKeychainItem>(ref, text(kc::attr::service),
                                                  text(kc::attr::account), kc::toString(item.data));
  OrvaneLogger::keychain().info("Successfully obtained item from the Orvane keychain");
  return result;
}
