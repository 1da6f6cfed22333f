/*
 * Saves configs in a temporary directory and loads them back, to pin down the XML that save_config
 * writes, the XML that load_config accepts or refuses, and how a file's modification time is read
 * and set. The fixture's Write and Text work in binary mode, so a test can plant a hand-written
 * document or compare a saved one character by character. Refusals are checked by the text of the
 * std::runtime_error.
 */
#include "distribution/tarn3/Config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/TimeConvert.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::FileUtils::ReadFile;
using orvlib::file::FileUtils::WriteFile;

class ConfigRecord : public platform::testing::TempRootTest {
 protected:
  fs::path Path(const std::string& name) { return tempRoot().root() / name; }
  std::string Text(const fs::path& p) {
    return ReadFile(p, orvlib::file::FileUtils::OpenMode::Binary);
  }
  void Write(const fs::path& p, const std::string& text) {
    WriteFile(p, text, orvlib::file::FileUtils::OpenMode::Binary);
  }
};

TEST_F(ConfigRecord, SaveAndLoadGiveBackEveryFieldWithMode0600) {
  tarn3::Config config;
  // Holds the five characters XML can require to be escaped, so the round trip works only if
  // element text is escaped on saving and unescaped on loading.
  config.platform_filter.emplace("MACOS-<&>\"'");
  config.features = {"a&b", "feature \"x\""};
  config.release_groups = {"<rg>", "beta"};
  config.suites = {"tarn3.One.dat", "tarn3.WindowsSkyline_2.dat"};
  config.package_thumbprints = {{"core", "AB'CD"}, {"x<y", "00"}};
  const fs::path file = Path("tarn3.previousConfig");
  tarn3::save_config(config, file);
  EXPECT_EQ(tarn3::load_config(file), config);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so anything beyond owner read and
  // write fails.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string text = Text(file);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n  <features>\n    <feature name=\"a&amp;b\" />"), std::string::npos)
      << text;
}

TEST_F(ConfigRecord, OnlySuitesWritesOnlyTheSuitesGroup) {
  tarn3::Config config;
  config.suites = {"s.dat"};
  const fs::path file = Path("c.xml");
  tarn3::save_config(config, file);
  EXPECT_EQ(Text(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<config>\n  <suites>\n"
            "    <suite ref=\"s.dat\" />\n  </suites>\n</config>\n");
  const tarn3::Config loaded = tarn3::load_config(file);
  EXPECT_FALSE(loaded.platform_filter);
  EXPECT_TRUE(loaded.features.empty());
}

TEST_F(ConfigRecord, ReadingRulesAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::string> platform;
    std::string error;
  };
  // An empty error means the text must load and give the stated platform; otherwise error is a
  // prefix of the message, since more detail can follow it.
  const std::vector<Case> cases = {
      {"<config><platform/></config>", std::nullopt, ""},
      {"<config><platform><x>y</x></platform></config>", std::nullopt, ""},
      {"<config><platform>P</platform><other/></config>", "P", ""},
      {"<other/>", std::nullopt, "Malformed config: root element is not <config>"},
      {"<config>", std::nullopt, "Cannot load config: "},
  };
  for (const auto& c : cases) {
    const fs::path file = Path("c.xml");
    Write(file, c.text);
    if (c.error.empty()) {
      EXPECT_EQ(tarn3::load_config(file).platform_filter, c.platform) << c.text;
    } else {
      try {
        tarn3::load_config(file);
        ADD_FAILURE() << c.text;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      }
    }
  }
  // Covers repeats and a missing attribute: the later thumbprint replaces the earlier one, a
  // feature without a name is kept as an empty string, and the two named f become one set element.
  Write(Path("d.xml"),
        "<config><package-thumbprints><package name=\"a\" thumbprint=\"1\"/>"
        "<package name=\"a\" thumbprint=\"2\"/></package-thumbprints>"
        "<features><feature/><feature name=\"f\"/><feature name=\"f\"/></features></config>");
  const tarn3::Config loaded = tarn3::load_config(Path("d.xml"));
  EXPECT_EQ(loaded.package_thumbprints.at("a"), "2");
  EXPECT_EQ(loaded.features, (std::set<std::string>{"", "f"}));
  try {
    tarn3::load_config(Path("missing"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot load config: File was not found");
  }
}

TEST_F(ConfigRecord, FileTimesSetTheModificationTimeAndKeepTheAccessTime) {
  const fs::path file = Path("f");
  Write(file, "x");
  EXPECT_FALSE(tarn3::getFileModTime(Path("missing")));
  // Taken before the time is set, so that the access time can be compared afterwards.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  tarn3::setFileModTime(file, orvlib::time::TimeConvert::TimeToStdTm(1000000000));
  const auto time = tarn3::getFileModTime(file);
  ASSERT_TRUE(time);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*time), 1000000000);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  // A missing file neither causes an exception nor gets created.
  tarn3::setFileModTime(Path("missing"), orvlib::time::TimeConvert::TimeToStdTm(1));
  EXPECT_FALSE(fs::exists(Path("missing")));
}

}  // namespace
