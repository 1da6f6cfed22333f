/*
 * Drives the signing command in process, through the same entry point as the program, and checks
 * exit status, messages and file contents. Each test that signs works on a copy of a system
 * program in a temporary root, so nothing installed is changed. The fixture's run() keeps the
 * output of the latest command only, so checks on the text have to follow the command they belong
 * to.
 */
#include "tools/CodeSignTool.h"

#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace tools {
namespace {

using platform::codesign::testing::developmentIdentityPath;
using platform::codesign::testing::installDevelopmentAnchor;

// A requirement on the signer's organisation, certificate chain and unit. The tests expect the
// development identity to meet it and an ad hoc signature not to.
const std::string kProduction =
    "certificate leaf[subject.O] = \"Orvane\" and anchor apple generic and certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[subject.OU] = "
    "\"9XK2PL4RW6\"";

class CodeSignToolTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override { installDevelopmentAnchor(); }

  // Both streams are emptied first, so a search in the output cannot match text left by an earlier
  // command.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return runCodeSignTool(args, out_, err_);
  }

  // Gives each test a small real executable to sign. Overwriting lets a second call start again
  // from the original bytes.
  std::string copyOfTrue() {
    auto path = (tempRoot().root() / "tool").string();
    fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
    return path;
  }

  std::ostringstream out_, err_;
};

// OVN_CODESIGN_PROGRAM names the built tool, which here verifies and displays its own signature.
TEST_F(CodeSignToolTest, TheBuildSignedTheToolWithTheDevelopmentIdentity) {
  EXPECT_EQ(run({"verify", "--requirement", kProduction, OVN_CODESIGN_PROGRAM}), 0) << err_.str();
  EXPECT_EQ(run({"display", OVN_CODESIGN_PROGRAM}), 0);
  EXPECT_NE(out_.str().find("<string>com.orvane.ovn-codesign</string>"), std::string::npos);
  EXPECT_NE(out_.str().find("<integer>65536</integer>"), std::string::npos);
}

TEST_F(CodeSignToolTest, SignVerifyDisplay) {
  auto path = copyOfTrue();
  auto entitlements = tempRoot().writeFile(
      "/ent.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>com.apple.security.cs.disable-library-validation</key><false/></dict></plist>");
  // The copy has not been signed here yet, so it must fail with status 1, and the message must
  // carry the library's status in parentheses.
  EXPECT_EQ(run({"verify", path}), 1);
  EXPECT_NE(err_.str().find("(-67062)"), std::string::npos);
  // Asserted because the checks that follow need a signed program.
  ASSERT_EQ(run({"sign", "--identity", developmentIdentityPath(), "--identifier", "com.orvane.t",
                 "--options", "runtime", "--entitlements", entitlements.string(), path}),
            0)
      << err_.str();
  EXPECT_EQ(run({"verify", "--requirement", kProduction, "--deep", path}), 0) << err_.str();
  // The signature itself is still valid; only the identifier differs, com.orvane.t against
  // com.orvane.other, and that alone must give 1.
  EXPECT_EQ(run({"verify", "--requirement", "identifier \"com.orvane.other\"", path}), 1);
  EXPECT_NE(err_.str().find("(-67050)"), std::string::npos);
  EXPECT_EQ(run({"display", path}), 0);
  EXPECT_NE(out_.str().find("<key>com.apple.security.cs.disable-library-validation</key>"),
            std::string::npos);

  // Signing again replaces the earlier signature. The ad hoc one is valid by itself, but it has no
  // certificates, so the production requirement fails although the same file met it before.
  ASSERT_EQ(run({"sign", "--adhoc", "--identifier", "com.orvane.t", path}), 0);
  EXPECT_EQ(run({"verify", path}), 0);
  EXPECT_EQ(run({"verify", "--requirement", kProduction, path}), 1);
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Property lists embedded as sections before signing: covered by the signature, refused when
// they are not property lists (the program untouched), and embedded again on a second signing.
TEST_F(CodeSignToolTest, EmbedsPropertyListsBeforeSigning) {
  auto path = copyOfTrue();
  const std::string original = contentsOf(path);
  auto info = tempRoot().writeFile(
      "/info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>CFBundleVersion</key><string>embedded-7.1</string></dict></plist>");
  auto bad = tempRoot().writeFile("/bad.plist", "not a property list");
  const std::vector<std::string> sign = {"sign", "--identity", developmentIdentityPath(),
                                         "--identifier", "com.orvane.t"};
  // Puts the extra options between the common arguments and the path, so each call differs only in
  // what it embeds.
  auto with = [&](std::vector<std::string> extra) {
    auto args = sign;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    return run(args);
  };
  EXPECT_EQ(with({"--info-plist", bad.string()}), 1);
  EXPECT_NE(err_.str().find("is not a property list"), std::string::npos) << err_.str();
  // Compares every byte, to show that the list was refused before objcopy or the signer wrote to
  // the program.
  EXPECT_EQ(contentsOf(path), original);

  // The second round starts from a program that already has both sections and a signature, which
  // checks that the old sections are replaced and the new signature is valid.
  for (int round = 0; round < 2; ++round) {
    // One file serves both options; the section names searched for below show that each was
    // embedded.
    ASSERT_EQ(with({"--info-plist", info.string(), "--launchd-plist", info.string()}), 0)
        << err_.str();
    EXPECT_EQ(run({"verify", "--requirement", kProduction, path}), 0) << round << err_.str();
    const std::string signedBytes = contentsOf(path);
    EXPECT_NE(signedBytes.find(".orv_info_plist"), std::string::npos);
    EXPECT_NE(signedBytes.find(".orv_launchd_plist"), std::string::npos);
    EXPECT_NE(signedBytes.find("embedded-7.1"), std::string::npos);
  }
}

TEST_F(CodeSignToolTest, VerifiesARunningProcessByPid) {
  // This test program is not signed by the build.
  EXPECT_EQ(run({"verify", "--pid", std::to_string(::getpid())}), 1);
  EXPECT_NE(err_.str().find("(-67062)"), std::string::npos);
}

TEST_F(CodeSignToolTest, UsageErrorsExitWithTwo) {
  auto path = copyOfTrue();
  // Each case is refused while arguments are checked: no command, missing or conflicting options,
  // a value outside the allowed ones, the incomplete requirement "anchor", a pid with letters
  // after it, and --pid without a value.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"sign", path},
      {"sign", "--adhoc", path},
      {"sign", "--adhoc", "--identity", developmentIdentityPath(), "--identifier", "x", path},
      {"sign", "--adhoc", "--identifier", "x", "--options", "debug", path},
      {"verify"},
      {"verify", "--deep", "--fast", path},
      {"verify", "--requirement", "anchor", path},
      {"verify", "--pid", "12ab"},
      {"verify", "--bogus", path},
      {"display", "--pid"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(run(args), 2) << (args.empty() ? "" : args[0]) << " " << args.size();
  }
  // The command line is well formed here and the identity file is what cannot be loaded, so the
  // status is 1 and not 2.
  EXPECT_EQ(run({"sign", "--identity", "/nonexistent.pem", "--identifier", "x", path}), 1);
}

}  // namespace
}  // namespace tools
