/*
 * Keeps per-certificate trust settings in one property list, as a dictionary from certificate
 * fingerprint to an entry that holds the settings array. Reading loads the whole store and picks
 * one entry; setting and removing pass a small edit to changeStore, which loads, edits and
 * rewrites the store under one lock. Nothing is cached between calls, so the file is the sole
 * state.
 */
#include "platform/keychain/TrustSettings.h"

#include <openssl/sha.h>

#include <filesystem>

#include "platform/foundation/PropertyList.h"
#include "platform/keychain/FileLock.h"
#include "platform/sys/Paths.h"

namespace platform::keychain::TrustSettings {

namespace {

constexpr const char* kTrustList = "trustList";
constexpr const char* kSettings = "trustSettings";

// Writes the digest as 40 uppercase hex digits, high half of each byte first: 0xA7 becomes "A7".
// Stored entries are found by this exact text, so changing the case or order would orphan them.
std::string fingerprint(const Certificate& certificate) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(certificate.der().data(), certificate.der().size(), digest);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The store as a dictionary; a missing file is an empty store, an unreadable one an error.
Status readStore(foundation::Value* out) {
  const std::string path = adminStorePath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    *out = foundation::Value(
        foundation::Value::Dictionary{{kTrustList, foundation::Value::Dictionary{}}});
    return errSecSuccess;
  }
  auto plist = foundation::readPropertyListFile(path);
  // changeStore follows the trust list's pointers without checking them and relies on this test.
  if (!plist || !plist->isDictionary() || !(*plist)[kTrustList].isDictionary()) return errSecDecode;
  *out = std::move(*plist);
  return errSecSuccess;
}

template <class Change>
Status changeStore(Change&& change) {
  const std::string path = adminStorePath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return errSecIO;
  // Held until the function returns, so another writer taking this lock cannot slip in between the
  // read and the write and have its entry lost.
  FileLock lock(path, true);
  if (!lock.ok()) return errSecIO;
  foundation::Value store;
  if (Status s = readStore(&store); s != errSecSuccess) return s;
  auto* list = store.asDictionary()->find(kTrustList)->asDictionary();
  // A failed edit returns before the write, so removing an absent certificate leaves the file
  // untouched.
  if (Status s = change(*list); s != errSecSuccess) return s;
  return foundation::writePropertyListFile(store, path, foundation::PropertyListFormat::XML)
             ? errSecSuccess
             : errSecIO;
}

}  // namespace

std::string adminStorePath() {
  return platform::sys::path("/Library/Security/Trust Settings/Admin.plist");
}

Status copyAdminTrustSettings(const Certificate& certificate, foundation::Value::Array* out) {
  FileLock lock(adminStorePath(), false);
  foundation::Value store;
  if (Status s = readStore(&store); s != errSecSuccess) return s;
  const foundation::Value* entry = store[kTrustList].objectForKey(fingerprint(certificate));
  if (!entry) return errSecItemNotFound;
  const auto* settings = (*entry)[kSettings].asArray();
  // An empty array passes this test and is a valid answer; an entry without an array is reported
  // as undecodable.
  if (!settings) return errSecDecode;
  if (out) *out = *settings;
  return errSecSuccess;
}

Status setAdminTrustSettings(const Certificate& certificate,
                             const foundation::Value::Array& settings) {
  return changeStore([&](foundation::Value::Dictionary& list) {
    list.set(fingerprint(certificate), foundation::Value::Dictionary{{kSettings, settings}});
    return errSecSuccess;
  });
}

Status removeAdminTrustSettings(const Certificate& certificate) {
  return changeStore([&](foundation::Value::Dictionary& list) {
    return list.remove(fingerprint(certificate)) ? errSecSuccess : errSecItemNotFound;
  });
}

}  // namespace platform::keychain::TrustSettings
