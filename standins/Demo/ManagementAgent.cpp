/*
 * Writes two registration states in turn to one settings key through the configuration daemon's
 * client, then reads the key back, so that success means the last write was kept.
 */
#include "standins/Demo/ManagementAgent.h"

#include <thread>

#include "ipc/ZelGlobalSettingsClient.h"
#include "platform/foundation/Value.h"

namespace standins::demo {

std::string reportRegistration(std::chrono::milliseconds pause) {
  auto agent = ZelGlobalSettingsClient::yotSettingsClientWithDelegate(nullptr);
  if (!agent) return "no connection to the configuration daemon";
  constexpr const char* kKey = "OVNYotRegistrationStatus";
  // The read-back below compares with the last state of this list, so the two must change
  // together.
  for (const char* state : {"registered", "policy received"}) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    agent->setObject(platform::foundation::Value(state), kKey, {});
  }
  // Read back: the writes went through.
  if (agent->stringForKey(kKey) != "policy received")
    return "the configuration daemon did not keep the registration state";
  return {};
}

}  // namespace standins::demo
