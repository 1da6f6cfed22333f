/*
 * Runs OVNSigningValidator against programs and bundles that the tests copy into a temporary root
 * and sign with identities from a test PKI. SetUp installs that PKI's anchors first, so that code
 * signed by the maker identity can be accepted while foreign and unsigned copies are refused. A
 * test builds a file or bundle, signs it, and only then asks for validation, since any later
 * change to a bundle breaks its signature. Refusals are also checked by the lines that CaptureSink
 * collects from the "signing" log.
 */
#include "trust/OVNSigningValidator.h"

#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/ChildProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "trust/OVNCodeSignValidator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace cs = platform::codesign;
namespace fs = std::filesystem;
namespace pf = platform::foundation;
using cs::testing::TestPKI;

namespace {

class SigningValidatorTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override { TestPKI::shared().installAnchors(); }

  // copy_file without options throws when the target exists, so a name can be used only once
  // within a test's root.
  std::string copyOf(const std::string& name, const char* original = "/bin/true") {
    auto path = (tempRoot().root() / name).string();
    fs::copy_file(original, path);
    return path;
  }
  // A failed ASSERT returns from this helper only, so the calling test runs on and fails at its
  // own checks.
  static void signWith(const std::string& path, std::optional<cs::Identity> identity) {
    cs::SigningOptions o;
    o.identifier = "com.orvane.test";
    o.identity = std::move(identity);
    ASSERT_EQ(cs::sign(path, o), cs::kStatusSuccess);
  }
  std::string bundle(const std::string& name) {
    fs::path root = tempRoot().root() / (name + ".app");
    fs::create_directories(root / "Contents" / "MacOS");
    // The temporary stream is closed at the end of this statement, so the plist is on disk before
    // signing. CFBundleExecutable has to equal the file name used under Contents/MacOS.
    std::ofstream(root / "Contents" / "Info.plist")
        << "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" << name
        << "</string></dict></plist>";
    fs::copy_file("/bin/true", root / "Contents" / "MacOS" / name);
    return root.string();
  }
};

TEST_F(SigningValidatorTest, MakerCodePassesOthersAreRefusedWithTheirReport) {
  platform::log::CaptureSink capture;
  auto maker = copyOf("maker");
  signWith(maker, TestPKI::shared().maker());
  EXPECT_TRUE(OVNSigningValidator::isSignedCodeValid(maker));

  auto app = bundle("Tool");
  signWith(app, TestPKI::shared().maker());
  EXPECT_TRUE(OVNSigningValidator::isSignedCodeValid(app));
  // The executable stays unchanged; adding a file that the signature does not cover is enough to
  // make the bundle invalid.
  std::ofstream(fs::path(app) / "Contents" / "extra.txt") << "x";
  EXPECT_FALSE(OVNSigningValidator::isSignedCodeValid(app));

  capture.clear();
  auto foreign = copyOf("foreign");
  signWith(foreign, TestPKI::shared().foreign());
  EXPECT_FALSE(OVNSigningValidator::isSignedCodeValid(foreign));
  EXPECT_EQ(capture.messages("signing"), std::vector<std::string>{""});

  capture.clear();
  auto plain = copyOf("plain");
  EXPECT_FALSE(OVNSigningValidator::isSignedCodeValid(plain));
  auto lines = capture.messages("signing");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 yields 0 only if the line starts with this text, which leaves the
  // wording after "with error: " open.
  EXPECT_EQ(lines[0].rfind("Validity check failed: (0) -67062 for '" + plain + "' with error: ", 0),
            0u);
  EXPECT_EQ(lines[0].back(), '\n');

  capture.clear();
  // A path that does not exist is refused without a log line, unlike the unsigned file above.
  EXPECT_FALSE(OVNSigningValidator::isSignedCodeValid((tempRoot().root() / "none").string()));
  EXPECT_TRUE(capture.messages("signing").empty());
}

TEST_F(SigningValidatorTest, ProcessesByPid) {
  auto shell = copyOf("sh", "/bin/sh");
  signWith(shell, TestPKI::shared().maker());
  // The shell prints one line and then blocks in read, which keeps the process alive while it is
  // examined.
  cs::testing::ChildProcess child(shell, {"-c", "echo up; read x"});
  // Waiting for "up" proves that the signed shell is already running under this pid.
  ASSERT_EQ(child.readLine(), "up");
  EXPECT_TRUE(OVNSigningValidator::isSignedProcessValid(child.pid()));
  EXPECT_FALSE(OVNSigningValidator::isSignedProcessValid(::getpid()));
  // The pid is kept because the check after reap needs the number of a process that is gone.
  auto pid = child.pid();
  child.reap();
  EXPECT_FALSE(OVNSigningValidator::isSignedProcessValid(pid));
}

TEST_F(SigningValidatorTest, RequirementListsAndConstruction) {
  platform::log::CaptureSink capture;
  // The second text breaks off after "=", and this one bad entry makes init return null instead of
  // a validator with the rest.
  EXPECT_EQ(OVNSigningValidator::init({"anchor apple generic", "certificate leaf[subject.O] ="}),
            nullptr);
  EXPECT_TRUE(
      capture.contains("Unable to construct requirements for 'certificate leaf[subject.O] =' (1)"));

  auto foreign = copyOf("foreign");
  signWith(foreign, TestPKI::shared().foreign());
  // The requirements are alternatives: the foreign file is accepted because its certificate's OU
  // satisfies the second one.
  auto either = OVNSigningValidator::init(
      {kSecRequirementOrvaneProdSign, "certificate leaf[subject.OU] = \"ZZZ1111111\""});
  ASSERT_TRUE(either);
  EXPECT_EQ(either->requirement_count(), 2u);
  EXPECT_TRUE(either->validatePath(foreign));
  // With no requirements even an unsigned file passes, but the path must still exist.
  auto none = OVNSigningValidator::init({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->validatePath(copyOf("unsigned")));
  EXPECT_FALSE(none->validatePath((tempRoot().root() / "missing").string()));
}

TEST_F(SigningValidatorTest, CalculateSigningForPath) {
  auto app = bundle("Tool");
  signWith(app, TestPKI::shared().maker());
  auto result = OVNSigningValidator::calculateSigningForPath(app);
  EXPECT_EQ(result["isSignatureValid"], pf::Value(true));
  ASSERT_TRUE(result.find("signatureInfo"));
  // The raw "cms" entry must stay out of the reported signature information.
  EXPECT_FALSE(result.find("signatureInfo")->objectForKey("cms"));
  EXPECT_EQ((*result.find("signatureInfo"))["teamid"], pf::Value("9XK2PL4RW6"));
  EXPECT_FALSE(result.contains("errorMessages"));

  auto missing = OVNSigningValidator::calculateSigningForPath((tempRoot().root() / "x").string());
  ASSERT_TRUE(missing.find("errorMessages"));
  EXPECT_EQ((*missing.find("errorMessages")).count(), 1u);

  std::string abc = "abc";
  auto digest = OVNSigningValidator::generateSHA1(pf::Data(abc.begin(), abc.end()));
  // This is the well-known SHA-1 digest of the three bytes "abc".
  EXPECT_EQ(digest, (pf::Data{0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                              0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}));
}

}  // namespace
