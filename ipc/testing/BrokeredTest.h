#pragma once

// What the brokered tests share: a temporary root whose anchors trust the build's development
// identity (and the test PKI), the peer programs, copies of them signed otherwise, a running
// broker daemon, and waits on distributed notifications.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/OtherUsers.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"
#include "platform/xpc/XPCMessage.h"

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
  static std::string vesselProgram() { return IPC_TEST_VESSEL; }

  // The one packet of a call (a small one), in hex: what a vessel is made to send.
  static std::string callPacket(const std::string& selector,
                                const std::vector<platform::foundation::Value>& arguments,
                                bool wantsReply) {
    platform::xpc::Message m;
    m.kind = platform::xpc::Message::Kind::Call;
    m.id = 7;
    m.selector = selector;
    platform::foundation::Coder coder;
    for (std::size_t i = 0; i < arguments.size(); ++i)
      coder.encodeObject(arguments[i], std::to_string(i));
    m.arguments = *coder.encodedData();
    m.wantsReply = wantsReply;
    const auto packets = platform::xpc::packetsOfMessage(*platform::xpc::encodeMessage(m));
    std::string hex;
    char digits[3];
    for (std::size_t i = 0; i < packets.at(0).size(); ++i) {
      std::snprintf(digits, sizeof digits, "%02x", packets[0].data()[i]);
      hex += digits;
    }
    return hex;
  }

  // The attack of a local user on a maker-signed program that runs nothing of its own: as
  // `nobody`, ipc-test-vessel starts the maker's peer program traced from its exec stop, makes
  // it connect (`connect`, see Vessel.cpp), leaves it in `mode` while the service checks it,
  // and once `refusal(pid)` is logged takes it again and makes it send `packet`. Answers
  // "refused" when the program's socket saw no answer before its end (the hello at most: a
  // connection closed with the packet unread ends in a reset, which may take the hello with
  // it), what came back otherwise, or "skip: <reason>" where the attack cannot be run here (a
  // machine the vessel cannot drive, a test root closed to other users). `nobody` runs a copy of
  // the peer program in the test's root: the build folder may be closed to it (a clone in a
  // folder of mode 0700); the copy carries its signature.
  std::string driveVessel(const std::string& mode, const std::string& connect,
                          const std::function<std::string(const std::string& pid)>& refusal,
                          const std::string& packet, platform::log::CaptureSink& capture,
                          int descriptor3 = -1) {
    constexpr const char* kPeerCopy = "/usr/libexec/ipc-test-peer";  // one copy per test
    std::string why;
    std::optional<std::filesystem::path> peer = tempRoot().path(kPeerCopy);
    if (!std::filesystem::exists(*peer))
      peer =
          platform::testing::copyProgramForOtherUsers(tempRoot(), peerProgram(), kPeerCopy, &why);
    if (!peer) return "skip: " + why;
    PeerProcess vessel(vesselProgram(), {"--as-nobody", mode, connect, peer->string(), "version"},
                       descriptor3);
    const auto connected = vessel.readLine();
    if (connected == std::optional<std::string>("unsupported"))
      return "skip: the vessel drives x86-64 programs only";
    if (!connected || connected->rfind("connected ", 0) != 0)
      return "vessel: " + connected.value_or("(nothing)");
    const std::string pid = connected->substr(10);
    if (vessel.readLine() != std::optional<std::string>("ready")) return "vessel not ready";
    if (!capture.waitForMessage(refusal(pid), kSafetyNet)) return "not refused: " + pid;
    if (!vessel.writeLine("send " + packet) || !vessel.waitForLine("sent ")) return "not sent";
    if (!vessel.writeLine("answer")) return "no answer";
    const auto answer = vessel.readLine().value_or("(nothing)");
    return answer == "answer 0 closed" || answer == "answer 1 closed" ? "refused" : answer;
  }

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
