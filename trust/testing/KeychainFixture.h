#pragma once

// A private keychain world for one test: a temporary root with a machine serial number, cheap
// key derivation, captured log lines and a fresh class object that does not pause.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/keychain/Keychain.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "trust/VLKKeychain.h"

namespace keychain_testing {

inline std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  char byte[3];
  for (unsigned char b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    out += byte;
  }
  return out;
}

class PrivateKeychainTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    platform::keychain::Keychain::setKeyDerivationRounds(1000);
    tempRoot().writeFile("/sys/class/dmi/id/product_serial", "C02TEST1234\n");
    keychain_.setPause([this](std::chrono::microseconds d) { pauses_.push_back(d); });
    VLKKeychain::shared().setPause([](std::chrono::microseconds) {});
  }

  std::string keychainPath() {
    return tempRoot().path("/Library/Orvane Anti-Virus/OrvaneSecure.keychain");
  }

  // The file opened with the class's password, outside the class.
  std::shared_ptr<platform::keychain::Keychain> openDirectly() {
    std::shared_ptr<platform::keychain::Keychain> k;
    EXPECT_EQ(platform::keychain::Keychain::open(keychainPath(), &k),
              platform::keychain::errSecSuccess);
    EXPECT_EQ(k->unlock(keychain_.getKeychainPassword()), platform::keychain::errSecSuccess);
    return k;
  }

  platform::log::CaptureSink capture_;
  VLKKeychain keychain_;
  std::vector<std::chrono::microseconds> pauses_;
};

}  // namespace keychain_testing
