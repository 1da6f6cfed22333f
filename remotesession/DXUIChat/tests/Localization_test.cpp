/*
 * Tests the text lookup against small bundles written into a temporary directory, and the
 * placeholder formatter by itself. The fixture creates a bundle folder and its string tables, and
 * each test passes the language list explicitly, so the user's own settings play no part. The
 * expectations fix the fallback order and which percent sequences are replaced.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/testing/TempRoot.h"
#include "remotesession/DXUIChat/DXChatLocalization.h"

namespace {

using dxuichat::formatStringArguments;
using dxuichat::localizedStringInBundle;

// Builds a property list with one string per key. Nothing is escaped, so keys and values must not
// contain characters such as & or <.
std::string stringsFile(const std::map<std::string, std::string>& entries) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries)
    out += "<key>" + key + "</key><string>" + value + "</string>\n";
  return out + "</dict>\n</plist>\n";
}

class ChatLocalization : public ::testing::Test {
 protected:
  platform::testing::TempRoot root;

  std::optional<platform::foundation::Bundle> bundle(const std::string& name) {
    // Creates the folder first, so a bundle can be opened before any table has been written to it.
    root.makeDirectory("/" + name + "/Resources");
    return platform::foundation::Bundle::bundleWithPath(root.path("/" + name).string());
  }
  // Writes the table for one language into its own lproj folder; the tests call it after opening
  // the bundle.
  void strings(const std::string& name, const std::string& lang,
               const std::map<std::string, std::string>& entries) {
    root.writeFile("/" + name + "/Resources/" + lang + ".lproj/Localizable.strings",
                   stringsFile(entries));
  }
};

TEST_F(ChatLocalization, LooksUpInTheUsersLanguageThenEnglishThenTheKey) {
  auto b = bundle("F.framework");
  strings(
      "F.framework", "en",
      {{"IDS_A", "English A"}, {"IDS_ONLY_EN", "Only English"}, {"IDS_P1", "Limit of %1 members"}});
  strings("F.framework", "de", {{"IDS_A", "Deutsch A"}, {"IDS_P1", "Grenze von %1 (%1)"}});
  // The region is not needed for a match: de_DE finds the table in the de folder.
  const std::vector<std::string> german = {"de_DE"};
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_A", {}, german), "Deutsch A");
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_ONLY_EN", {}, german), "Only English");
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_ONLY_EN", {}, {"fr"}), "Only English");
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_MISSING", {}, german), "IDS_MISSING");
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_P1", {"10"}, {"en"}),
            "Limit of 10 members");
  // A placeholder may occur more than once, and both %1 take the same argument.
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_P1", {"10"}, german),
            "Grenze von 10 (10)");
  // An unknown table gives the key, even though another table in the bundle has an entry for it.
  EXPECT_EQ(localizedStringInBundle(b, "Other", "IDS_A", {}, german), "IDS_A");
}

TEST_F(ChatLocalization, WithoutEnglishFolderTheKeyShows) {
  auto b = bundle("G.framework");
  strings("G.framework", "de", {{"IDS_A", "Deutsch A"}});
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_A", {}, {"fr"}), "IDS_A");
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_A", {}, {"de"}), "Deutsch A");
  // Without a bundle the key comes back as well, and the argument is ignored.
  EXPECT_EQ(localizedStringInBundle(std::nullopt, "Localizable", "IDS_A", {"1"}, {"de"}), "IDS_A");
}

TEST_F(ChatLocalization, TableTextsNeverReachAPrintfFormatter) {
  auto b = bundle("H.framework");
  // With arguments A and B, %1 is read as %1$@ and gives A, and %@ also takes the first argument.
  // %9 has no ninth argument, so it stays in its rewritten form %9$@, while %s, %n, %d and %x are
  // left as they are.
  strings("H.framework", "en",
          {{"IDS_PCT", "100% sure, 50%% off"}, {"IDS_EVIL", "%s %n %d %x %1 %@ %9"}});
  // Without arguments the text is returned as it stands.
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_PCT", {}, {"en"}),
            "100% sure, 50%% off");
  // With arguments only "%@", "%n$@" and "%%" are placeholders; the rest stays text.
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_EVIL", {"A", "B"}, {"en"}),
            "%s %n %d %x A A %9$@");
  // Now that there is an argument, %% becomes one percent sign, but the single % before a space
  // stays.
  EXPECT_EQ(localizedStringInBundle(b, "Localizable", "IDS_PCT", {"A"}, {"en"}),
            "100% sure, 50% off");
}

TEST(ChatLocalizationFormat, PlaceholderTable) {
  // Each %@ takes the next argument and stays as text once they run out, so one argument fills
  // only the first of three. In %%@ the pair is read first and gives %, leaving @ as plain text. A
  // lone % at the end must not make the formatter read past the text.
  struct Case {
    std::string text;
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {"%@ and %@", {"a", "b"}, "a and b"},
      {"%2$@ before %1$@", {"a", "b"}, "b before a"},
      {"%@ %@ %@", {"a"}, "a %@ %@"},
      {"%3$@", {"a"}, "%3$@"},
      {"%%@", {"a"}, "%@"},
      {"ends with %", {"a"}, "ends with %"},
      {"%1$@", {"%@ %1$@"}, "%@ %1$@"},  // an argument is never read as a format
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatStringArguments(c.text, c.arguments), c.expected) << c.text;
}

}  // namespace
