/*
 * Checks how message trails are masked and stored. The first two tests run the scrubbing functions
 * on strings in memory; the fixture's tests let persistMessage write below a temporary root and
 * read the files back, so they see scrubbing, naming and permissions together. Masking is plain
 * text replacement between an opening and a closing marker, and therefore also has to cope with
 * input that is not well formed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "YotClient/OVNYotMessageTrails.h"
#include "platform/testing/TempRoot.h"

namespace {

namespace fs = std::filesystem;

TEST(OVNYotMessageTrails, MasksCredentialsAndKeyData) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Either quote style works, and an empty value gets the same six asterisks, so the mask does not
  // reveal that it was empty. For keyData the mask also takes the brackets next to the value.
  // Without a closing marker everything to the end is masked, while a bare attribute name without
  // a value is left alone.
  const Case cases[] = {
      {R"(<a UserName="bob" UserPassword="s3cret"/>)",
       R"(<a UserName="******" UserPassword="******"/>)"},
      {"<a UserPassword='x' UserName=''/>", "<a UserPassword='******' UserName='******'/>"},
      {"<k><keyData>QUJD</keyData><keyData></keyData></k>",
       "<k><keyData******/keyData><keyData******/keyData></k>"},
      {"<keyData>unterminated", "<keyData******"},
      {R"(<a UserPassword="open)", R"(<a UserPassword="******)"},
      {"UserName", "UserName"},
      {"no secrets here", "no secrets here"},
  };
  OVNYotMessageTrails trails;
  for (const Case& c : cases) {
    EXPECT_EQ(trails.scrubSensitiveDataFromString(c.in), c.out) << c.in;
  }
}

TEST(OVNYotMessageTrails, MasksCertificateBodiesKeepingTheMarkers) {
  OVNYotMessageTrails trails;
  // The certificates follow each other directly, so masking must stop at the nearest end marker;
  // running to the last one would swallow the second certificate. Line breaks inside a body are
  // masked with it.
  const std::string in =
      "<s>-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"
      "-----BEGIN CERTIFICATE-----MIIC-----END CERTIFICATE-----"
      "-----BEGIN CERTIFICATE REQUEST-----\nMIID\n-----END CERTIFICATE REQUEST-----</s>";
  EXPECT_EQ(trails.scrubCertificatesFromString(in),
            "<s>-----BEGIN CERTIFICATE-----******-----END CERTIFICATE-----"
            "-----BEGIN CERTIFICATE-----******-----END CERTIFICATE-----"
            "-----BEGIN CERTIFICATE REQUEST-----******-----END CERTIFICATE REQUEST-----</s>");
  std::string text = "A-B";
  trails.scrubAllOccurencesOf({"A"}, text);
  EXPECT_EQ(text, "A-B") << "anything but two markers does nothing";
  // The two entries are the opening and closing markers; both stay and only the text between them
  // is replaced.
  trails.scrubAllOccurencesOf({"A", "B"}, text);
  EXPECT_EQ(text, "A******B");
}

class OVNYotMessageTrailsFiles : public ::testing::Test {
 protected:
  platform::testing::TempRoot root;

  // A folder that does not exist gives an empty list, since the directory iterator would throw and
  // hide the size check that should fail.
  std::vector<fs::path> trailsIn(const std::string& kind) {
    std::vector<fs::path> files;
    const fs::path folder = root.path("/Library/Caches/com.orvane.yot/trails/" + kind);
    if (!fs::exists(folder)) return files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    return files;
  }
};

TEST_F(OVNYotMessageTrailsFiles, WritesOnePrivateScrubbedFilePerMessage) {
  // With an empty umask the modes checked below are those the code asks for itself. A umask of
  // 077, for example, would turn a careless 0666 into 0600 and let the check pass. It applies to
  // the whole process, hence the restore after the writes.
  const ::mode_t old = ::umask(0);
  OVNYotMessageTrails trails;
  const std::string message =
      R"(<r UserPassword="pw">-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----</r>)";
  trails.persistMessage(platform::foundation::Data(message.begin(), message.end()), "registration");
  // The third argument keeps the certificates readable in this trail; it has no effect on the
  // masking of credentials.
  trails.persistMessage(platform::foundation::Data(message.begin(), message.end()), "status", true);
  trails.persistMessage(platform::foundation::Data{'{', '}'}, "commandResponses", false, ".json");
  ::umask(old);

  auto registration = trailsIn("registration");
  ASSERT_EQ(registration.size(), 1u);
  const std::string name = registration[0].filename();
  // The stem has 18 characters, and the extension with its dot adds 4.
  EXPECT_EQ(name.size(), 18u + 4u) << name;
  EXPECT_EQ(registration[0].extension(), ".xml");
  std::ifstream in(registration[0]);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(
      written,
      R"(<r UserPassword="******">-----BEGIN CERTIFICATE-----******-----END CERTIFICATE-----</r>)");

  auto status = trailsIn("status");
  ASSERT_EQ(status.size(), 1u);
  std::ifstream sin(status[0]);
  std::string kept((std::istreambuf_iterator<char>(sin)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("MIIB"), std::string::npos) << "certificates shown on request";
  EXPECT_EQ(kept.find("pw\""), std::string::npos) << "credentials masked all the same";
  EXPECT_EQ(trailsIn("commandResponses").at(0).extension(), ".json");

  struct stat st {};
  ASSERT_EQ(::stat(registration[0].c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so one of those being set
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Both the folder of the kind and the trails folder above it must be closed to other users.
  ASSERT_EQ(::stat(registration[0].parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(registration[0].parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(OVNYotMessageTrailsFiles, NoTrailWhereAFileOrALinkStandsForTheFolder) {
  // Comes before the link because it also brings the trails folder into being, without which
  // creating the link would throw.
  root.writeFile("/Library/Caches/com.orvane.yot/trails/events", "not a folder");
  root.makeDirectory("/elsewhere");
  // The link leads to a real directory, so a check that follows links would take it for an
  // ordinary folder and write outside the trails.
  fs::create_directory_symlink(root.path("/elsewhere"),
                               root.path("/Library/Caches/com.orvane.yot/trails/status"));
  OVNYotMessageTrails trails;
  EXPECT_FALSE(trails.createMessageTrailDir(OVNYotMessageTrails::trailsFolder() + "events"));
  EXPECT_FALSE(trails.createMessageTrailDir(OVNYotMessageTrails::trailsFolder() + "status"));
  // A refused folder means the message is dropped quietly; the call reports nothing to its caller.
  trails.persistMessage(platform::foundation::Data{'x'}, "events");
  trails.persistMessage(platform::foundation::Data{'x'}, "status");
  EXPECT_TRUE(fs::is_empty(root.path("/elsewhere")));
  // A free name in the same parent still works, so the refusals above come from what stands at
  // those two names.
  EXPECT_TRUE(trails.createMessageTrailDir(OVNYotMessageTrails::trailsFolder() + "jwtoken"));
}

}  // namespace
