#pragma once

// The protocol of the privileged helper tool, in declared order:
//   1. getVersionWithReply:  the helper's build version (a ping)
//   2. launch:withArguments:atBundlePath:withSupportFolder:copyToSecure:withReply:
//   3. updateOrvaneCBRFromBundlePath:withReply:  (error text, nil on success)
//   4. writeRegistrationInfoForId:token:registrationURL:atPath:withReply:
// Every request is answered exactly once. Texts may be nil; the argument list of a launch is a
// property-list array (its elements are checked to be texts by the helper); the copy mode holds
// an OVNSecureCopyState; the registration file is named by its file URL as text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

class HelperToolProtocol {
 public:
  static constexpr const char* kProtocolName = "HelperToolProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<HelperToolProtocol>& table);

  using Text = std::optional<std::string>;
  using ErrorPtr = std::shared_ptr<platform::foundation::Error>;
  using SuccessReply = platform::xpc::Reply<bool, ErrorPtr>;

  virtual ~HelperToolProtocol() = default;
  virtual void getVersionWithReply(platform::xpc::Reply<Text> reply) = 0;
  virtual void launch(Text program, std::optional<platform::foundation::Value> arguments,
                      Text bundlePath, Text supportFolder, std::int64_t copyMode,
                      SuccessReply reply) = 0;
  virtual void updateOrvaneCBRFromBundlePath(Text bundlePath, platform::xpc::Reply<Text> reply) = 0;
  virtual void writeRegistrationInfoForId(Text customerId, Text token, Text registrationURL,
                                          Text fileURL, SuccessReply reply) = 0;
};

class HelperToolProxy : public HelperToolProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void getVersionWithReply(platform::xpc::Reply<Text> reply) override {
    invoke("getVersionWithReply:", std::move(reply));
  }
  void launch(Text program, std::optional<platform::foundation::Value> arguments, Text bundlePath,
              Text supportFolder, std::int64_t copyMode, SuccessReply reply) override {
    invoke("launch:withArguments:atBundlePath:withSupportFolder:copyToSecure:withReply:", program,
           arguments, bundlePath, supportFolder, copyMode, std::move(reply));
  }
  void updateOrvaneCBRFromBundlePath(Text bundlePath, platform::xpc::Reply<Text> reply) override {
    invoke("updateOrvaneCBRFromBundlePath:withReply:", bundlePath, std::move(reply));
  }
  void writeRegistrationInfoForId(Text customerId, Text token, Text registrationURL, Text fileURL,
                                  SuccessReply reply) override {
    invoke("writeRegistrationInfoForId:token:registrationURL:atPath:withReply:", customerId, token,
           registrationURL, fileURL, std::move(reply));
  }
};

inline void HelperToolProtocol::describeOperations(
    platform::xpc::ProtocolTable<HelperToolProtocol>& table) {
  table.add("getVersionWithReply:", &HelperToolProtocol::getVersionWithReply)
      .add("launch:withArguments:atBundlePath:withSupportFolder:copyToSecure:withReply:",
           &HelperToolProtocol::launch)
      .add("updateOrvaneCBRFromBundlePath:withReply:",
           &HelperToolProtocol::updateOrvaneCBRFromBundlePath)
      .add("writeRegistrationInfoForId:token:registrationURL:atPath:withReply:",
           &HelperToolProtocol::writeRegistrationInfoForId)
      .proxy<HelperToolProxy>();
}
