#pragma once

// What the brokered tests share: a temporary root whose anchors trust the build's development
// identity (and the test PKI), the peer programs, copies of them signed otherwise, a running
// broker daemon, and waits on distributed notifications.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNXPCConstants.h"
#include "ipc/Timing.h"
#include "ipc/testing/NotificationWaiter.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"

using platform::testing::PeerProcess;

inline constexpr std::chrono::seconds kSafetyNet{30};

class BrokeredTest : public platform::testing::TempRootTest {
 protected:
  enum class Signature { Unsigned, ForeignTeam };

  void SetUp() override {
    platform::codesign::testing::installDevelopmentAnchor();
    platform::codesign::testing::TestPKI::shared().installAnchors();
  }

  static std::string peerProgram() { return IPC_TEST_PEER; }
  static std::string brokerProgram() { return ORVANE_CBR; }

  // The broker daemon, once it has announced its start.
  std::unique_ptr<PeerProcess> startBroker(const std::string& program = brokerProgram()) {
    NotificationWaiter started(kOVNXPCBrokerServerDidStartNotification);
    auto broker = std::make_unique<PeerProcess>(program, std::vector<std::string>{});
    EXPECT_TRUE(started.waitFor(1)) << "the broker daemon did not start";
    return broker;
  }

  // A peer with the product's ipc timing (or what ORV_IPC_TIMING of this process gives).
  std::unique_ptr<PeerProcess> startPeer(const std::vector<std::string>& arguments,
                                         const std::string& program = peerProgram(),
                                         int descriptor3 = -1) {
    return std::make_unique<PeerProcess>(program, arguments, descriptor3);
  }
  // A peer with the ipc timing `timing`, handed over in its ORV_IPC_TIMING (docs/CODING.md).
  std::unique_ptr<PeerProcess> startPeer(const std::vector<std::string>& arguments,
                                         const ipc::Timing& timing,
                                         const std::string& program = peerProgram(),
                                         int descriptor3 = -1) {
    return std::make_unique<PeerProcess>(
        program, arguments, descriptor3,
        std::vector<std::string>{std::string(ipc::kTimingVariable) + "=" +
                                 ipc::timingText(timing)});
  }

  // The product's timing with the notification map's waits as safety nets only: on a loaded
  // machine a brokered connection may take longer than the product's second. For the programs
  // that announce or subscribe through the map (the configuration daemon, subscribers, senders).
  static ipc::Timing longMapWaits() {
    ipc::Timing timing;
    timing.mapFirstUpdate = timing.mapFirstConnection = timing.mapSubscriberConnection =
        std::chrono::seconds(20);
    return timing;
  }

  // A copy of a built program in the temporary root without the maker's signature.
  std::string copyOf(const std::string& program, Signature signature) {
    namespace cs = platform::codesign;
    const std::string name = std::filesystem::path(program).filename().string();
    const std::string path =
        (tempRoot().root() / (name + (signature == Signature::Unsigned ? "-unsigned" : "-foreign")))
            .string();
    std::filesystem::copy_file(program, path);
    {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      cs::EmbeddedSignature embedded;
      EXPECT_EQ(cs::readEmbeddedSignature(fd, &embedded), cs::ReadResult::Signed);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(embedded.contentSize)), 0);
      ::close(fd);
    }
    if (signature == Signature::ForeignTeam) {
      cs::SigningOptions options;
      options.identifier = "com.orvane." + name;
      options.identity = cs::testing::TestPKI::shared().foreign();
      options.flags = cs::kCodeFlagRuntime;
      EXPECT_EQ(cs::sign(path, options), cs::kStatusSuccess);
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
};
