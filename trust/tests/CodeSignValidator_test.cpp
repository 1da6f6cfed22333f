#include "trust/OVNCodeSignValidator.h"

#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/ChildProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace cs = platform::codesign;
namespace fs = std::filesystem;
namespace pf = platform::foundation;
using cs::testing::ChildProcess;
using cs::testing::TestPKI;

namespace {

// Answers with whatever token it was given, so a test can present a live child or a process that
// no longer matches its pid.
class PeerConnection : public OVNXPCConnection {
 public:
  explicit PeerConnection(cs::AuditToken token) : token_(token) {}
  cs::AuditToken auditToken() const override { return token_; }
  pid_t processIdentifier() const override { return token_.pid; }

 private:
  cs::AuditToken token_;
};

// The body goes in unescaped and unchecked, so it must be complete key and value pairs in plist
// XML.
std::string entitlements(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
         "</dict></plist>";
}

class CodeSignValidatorTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override { TestPKI::shared().installAnchors(); }

  // Without an identity the copy gets an ad hoc signature. The name becomes both the file name and
  // the end of the identifier, and it must be new within a test, because copy_file throws when the
  // target exists.
  std::string signedCopy(const std::string& name, std::optional<cs::Identity> identity,
                         std::uint32_t flags = cs::kCodeFlagRuntime,
                         std::optional<std::string> ents = std::nullopt,
                         const char* original = "/bin/sh") {
    auto path = (tempRoot().root() / name).string();
    fs::copy_file(original, path);
    cs::SigningOptions o;
    o.identifier = "com.orvane.test." + name;
    o.identity = std::move(identity);
    o.flags = flags;
    if (ents) {
      o.entitlements = cs::Bytes(ents->begin(), ents->end());
    }
    EXPECT_EQ(cs::sign(path, o), cs::kStatusSuccess);
    return path;
  }

  // A child running the program, waiting on its input, and a connection from it.
  struct Peer {
    std::unique_ptr<ChildProcess> child;
    std::unique_ptr<PeerConnection> connection;
  };
  Peer peer(const std::string& program) {
    Peer p;
    // The arguments are shell syntax, so the program must be a copy of a shell, which is
    // signedCopy's default. The child prints one line and then blocks in read, which keeps its pid
    // alive during the checks.
    p.child =
        std::make_unique<ChildProcess>(program, std::vector<std::string>{"-c", "echo up; read x"});
    // Seeing the line proves that the signed program itself is running, so the token taken next
    // describes it and not a process still starting up.
    EXPECT_EQ(p.child->readLine(), "up");
    auto token = cs::AuditToken::forPid(p.child->pid());
    EXPECT_TRUE(token);
    p.connection = std::make_unique<PeerConnection>(*token);
    return p;
  }
};

TEST_F(CodeSignValidatorTest, PeerChecksOfMakerSignedProcesses) {
  platform::log::CaptureSink capture;
  // The two booleans are the expected answers of two independent checks. A null line means that
  // the log is not examined for that case.
  struct Case {
    const char* name;
    std::optional<cs::Identity> identity;
    std::uint32_t flags;
    std::optional<std::string> ents;
    bool signedByMaker;
    bool runtimeAndEntitlements;
    const char* line;
  };
  const auto& pki = TestPKI::shared();
  // Neither answer implies the other: "debuggable" is signed by the maker but fails on
  // entitlements, while "foreign" and "adhoc" pass the runtime check yet are not the maker's. An
  // entitlement counts only when its value is true, so "off" passes, and "libraries" is refused
  // for its second key, not for the first one, which is false.
  const Case cases[] = {
      {"plain", pki.maker(), cs::kCodeFlagRuntime, std::nullopt, true, true, nullptr},
      {"debuggable", pki.maker(), cs::kCodeFlagRuntime,
       entitlements("<key>com.apple.security.get-task-allow</key><true/>"), true, false,
       "The problematic `com.apple.security.get-task-allow` entitlement is enabled"},
      {"libraries", pki.maker(), cs::kCodeFlagRuntime,
       entitlements("<key>com.apple.security.cs.disable-library-validation</key><false/>"
                    "<key>com.apple.security.cs.allow-dyld-environment-variables</key><true/>"),
       true, false,
       "The problematic `com.apple.security.cs.allow-dyld-environment-variables` entitlement is "
       "enabled"},
      {"off", pki.maker(), cs::kCodeFlagRuntime,
       entitlements("<key>com.apple.security.get-task-allow</key><false/>"), true, true, nullptr},
      {"noruntime", pki.maker(), 0,
       entitlements("<key>com.apple.security.get-task-allow</key><true/>"), true, false,
       "Hardened runtime is not set for the connecting process"},
      {"foreign", pki.foreign(), cs::kCodeFlagRuntime, std::nullopt, false, true, nullptr},
      {"adhoc", std::nullopt, cs::kCodeFlagRuntime, std::nullopt, false, true, nullptr},
  };
  for (const auto& c : cases) {
    // The sink outlives the loop body, so a line left from an earlier case could satisfy this one.
    capture.clear();
    auto p = peer(signedCopy(c.name, c.identity, c.flags, c.ents));
    EXPECT_EQ(OVNCodeSignValidator::isOrvaneSignTypeForConnection(p.connection.get()),
              c.signedByMaker)
        << c.name;
    EXPECT_EQ(OVNCodeSignValidator::areHardenRuntimeEntitlementsValid(p.connection.get()),
              c.runtimeAndEntitlements)
        << c.name;
    if (c.line) {
      EXPECT_TRUE(capture.contains(c.line)) << c.name;
    }
    // This case also carries get-task-allow set to true and would fail on either ground. The
    // missing entitlements message shows that the runtime check ended it.
    if (std::string(c.name) == "noruntime") {
      // Refused before the entitlements are read.
      for (const auto& m : capture.messages("signing")) {
        EXPECT_EQ(m.find("The entitlements of the connecting process"), std::string::npos);
      }
    }
  }
}

TEST_F(CodeSignValidatorTest, PeerWhosePidWasReusedIsRefused) {
  platform::log::CaptureSink capture;
  auto p = peer(signedCopy("tool", TestPKI::shared().maker()));
  cs::AuditToken earlier = p.connection->auditToken();
  // Same pid, different start time: this is how a token looks when its process has ended and the
  // number has passed to another one. The pid alone would match the running, properly signed
  // child.
  earlier.startTime -= 1;
  PeerConnection impostor(earlier);
  EXPECT_FALSE(OVNCodeSignValidator::isOrvaneSignTypeForConnection(&impostor));
  EXPECT_TRUE(capture.contains(
      "Failed to get SecCode with the audit token for connection from the process with PID: '" +
      std::to_string(earlier.pid) + "' error: -67065"));
  EXPECT_FALSE(OVNCodeSignValidator::areHardenRuntimeEntitlementsValid(&impostor));
  EXPECT_FALSE(OVNCodeSignValidator::isOrvaneSignTypeForConnection(nullptr));
  // A null connection still gives a buffer of the full 32 bytes, filled with zeros, and not an
  // empty one.
  EXPECT_EQ(OVNXPCConnectionAuditToken::auditTokenDataFromConnection(nullptr), pf::Data(32, 0));
}

TEST_F(CodeSignValidatorTest, ProcessRecords) {
  auto p = peer(signedCopy("tool", TestPKI::shared().maker()));
  auto info =
      OVNCodeSignValidator::orvaneCodeSignInfoForPid(static_cast<std::uint64_t>(p.child->pid()));
  EXPECT_TRUE(info->signedByOrvane());
  EXPECT_EQ(info->signType(), 2);
  EXPECT_TRUE(OVNCodeSignValidator::isOrvaneProcess(static_cast<std::uint64_t>(p.child->pid())));

  auto pid = p.child->pid();
  // Reaping is what frees the pid. A child that has exited but was not waited for would still be
  // in the process table.
  p.child->reap();
  auto gone = OVNCodeSignValidator::orvaneCodeSignInfoForPid(static_cast<std::uint64_t>(pid));
  // Type 1 marks a process that could not be examined and is kept apart from 0, which stands for
  // no signature.
  EXPECT_EQ(gone->signType(), 1);
  EXPECT_FALSE(gone->isValid());
  EXPECT_EQ(gone->lastStatusCode(), cs::kStatusNoSuchCode);
  EXPECT_EQ(gone->lastError(),
            "Failed to run SecCodeCopyGuestWithAttributes for pid '" + std::to_string(pid) + "'.");
}

TEST_F(CodeSignValidatorTest, ClassifiesSigningInformation) {
  // A null requirement or team leaves its key out of the dictionary, which is not the same as an
  // empty string.
  auto info = [](const char* requirement, const char* team, std::int64_t flags) {
    pf::Value::Dictionary d{{"identifier", "com.x"}, {"flags", flags}};
    if (requirement) d.set("designated-requirement", requirement);
    if (team) d.set("teamid", team);
    return std::optional<pf::Value>(pf::Value(d));
  };
  struct Case {
    std::optional<pf::Value> info;
    std::int64_t type;
  };
  // The team separates the first two cases: both have "anchor apple generic", but 9XK2PL4RW6 gives
  // 2 and another team gives 5. The same anchor without "generic" gives 4. With no requirement,
  // flags of 2 give 6, yet the same flags without an identifier give 0, as does missing
  // information.
  const Case cases[] = {
      {info("identifier x and anchor apple generic", "9XK2PL4RW6", 0), 2},
      {info("anchor apple generic", "ZZZ1111111", 0), 5},
      {info("identifier x and anchor apple", nullptr, 0), 4},
      {info(nullptr, nullptr, 2), 6},
      {info("cdhash H\"00\"", nullptr, 0x10000), 7},
      {pf::Value(pf::Value::Dictionary{{"flags", 2}}), 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OVNCodeSignValidator::determineSigningTypeFromSigningInfo(c.info), c.type);
  }
}

TEST_F(CodeSignValidatorTest, PathRecords) {
  const auto& pki = TestPKI::shared();
  auto maker = signedCopy("maker", pki.maker(), cs::kCodeFlagRuntime, std::nullopt, "/bin/true");
  auto record = OVNCodeSignValidator::codeSignInfoForPath(maker, 1);
  EXPECT_TRUE(record->isValid()) << record->lastError().value_or("");
  EXPECT_EQ(record->signType(), 2);
  EXPECT_EQ(record->teamIdentifier(), "9XK2PL4RW6");
  EXPECT_EQ(record->identifier(), "com.orvane.test.maker");
  EXPECT_EQ(record->authorities()->front(), "Developer ID Application: Orvane (9XK2PL4RW6)");
  EXPECT_EQ(record->fileSize(), fs::file_size(maker));
  EXPECT_EQ(record->sha1()->size(), 40u);
  EXPECT_EQ(record->codeSignOptions(), 1u);

  auto vendor = signedCopy("vendor", pki.vendor(), 0, std::nullopt, "/bin/true");
  record = OVNCodeSignValidator::codeSignInfoForPath(vendor, 0);
  EXPECT_TRUE(record->isValid());
  EXPECT_EQ(record->signType(), 4);
  // Changes one byte after signing. The temporary stream closes at the end of the statement, so
  // the byte is on disk before the next check.
  std::fstream(vendor, std::ios::in | std::ios::out | std::ios::binary).seekp(64).put('X');
  record = OVNCodeSignValidator::codeSignInfoForPath(vendor, 0);
  EXPECT_FALSE(record->isValid());
  // The type survives the damage because it tells who signed, not whether the signature holds.
  // Code that relies on the type must look at isValid as well.
  EXPECT_EQ(record->signType(), 4);
  EXPECT_EQ(record->lastStatusCode(), cs::kStatusSignatureFailed);

  auto adhoc = signedCopy("adhoc", std::nullopt, 0, std::nullopt, "/bin/true");
  record = OVNCodeSignValidator::codeSignInfoForPath(adhoc, 0);
  EXPECT_FALSE(record->isValid());
  EXPECT_EQ(record->signType(), 6);

  std::string missing = (tempRoot().root() / "missing").string();
  record = OVNCodeSignValidator::codeSignInfoForPath(missing, 0);
  // Failures are collected in the order of the steps and joined with '|', so a later one does not
  // overwrite the first.
  EXPECT_EQ(record->lastError(), "Failed to run SecStaticCodeCreateWithPath for the path '" +
                                     missing + "'.|stat() error: -1|Failed to open the path '" +
                                     missing + "' for reading.");
  EXPECT_EQ(record->signType(), 0);
  EXPECT_FALSE(record->sha1());
}

}  // namespace
