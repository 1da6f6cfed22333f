#pragma once

// The test environment of every test program that sends native HTTP requests to loopback peers:
// the test TLS root as the process's only system anchor (SSL_CERT_FILE, inherited by the peers
// that a test starts) and a session handler that follows neither the configuration daemon nor
// the system proxy settings. One per test program:
//
//   [[maybe_unused]] auto* const environment =
//       ::testing::AddGlobalTestEnvironment(new utilities::testing::NativeClientEnvironment);

#include <gtest/gtest.h>

#include <filesystem>

namespace utilities::testing {

// Writes the test root into a fresh folder and installs it and the session handler; answers the
// folder (the caller removes it with removeNativeClientAnchors).
std::filesystem::path installNativeClientTestSetup();
void removeNativeClientAnchors(const std::filesystem::path& folder);

class NativeClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { anchors_ = installNativeClientTestSetup(); }
  void TearDown() override { removeNativeClientAnchors(anchors_); }

 private:
  std::filesystem::path anchors_;
};

}  // namespace utilities::testing
