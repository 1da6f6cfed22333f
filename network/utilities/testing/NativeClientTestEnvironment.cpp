/*
 * Prepares a test process for TLS to loopback peers: a fresh folder receives the test anchors,
 * then a session handler without creation wait or queue monitor is installed process-wide. The
 * folder's path is returned for later removal.
 */
#include "network/utilities/testing/NativeClientTestEnvironment.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "network/OVNURLSessionHandler.h"
#include "network/utilities/MacHttpClient.h"
#include "platform/codesign/testing/TestPKI.h"

namespace utilities::testing {

std::filesystem::path installNativeClientTestSetup() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/native-anchors-XXXXXX";
  // mkdtemp fills in the X's in place, so from here `pattern` names the real folder.
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  platform::codesign::testing::TestTLS::shared().installSystemAnchors(pattern);
  OVNURLSessionHandler::Options options;
  options.creationWait = 0;
  options.monitorQueue = false;
  options.followConfigurationDaemon = false;
  options.followSystemProxySettings = false;
  utilities::MacHttpClient::setSessionHandlerForProcess(OVNURLSessionHandler::create(options));
  return pattern;
}

void removeNativeClientAnchors(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  // With an error code, a failed removal does not throw out of the teardown.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace utilities::testing
