/*
 * Checks language selection, localized strings, named images and rich text, and moving files to
 * the trash. The fixture builds an application directory in a temporary root; a test writes its
 * resources there first and then opens the bundle. Lookups get their languages as an argument, so
 * the machine's locale does not affect them. Some tests change environment variables of the whole
 * process and put them back or unset them at the end.
 */
#include "platform/ui/Resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#include "platform/testing/TempRootTest.h"

namespace platform::ui {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Value;

class Resources : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    resources = tempRoot().root() / "Installer.app/Contents/Resources";
    fs::create_directories(resources);
  }
  // Writes one language's table as an XML property list. The assertion leaves only this helper
  // when it fails; the calling test goes on.
  void writeStrings(const std::string& language, Value::Dictionary entries) {
    fs::create_directories(resources / (language + ".lproj"));
    ASSERT_TRUE(platform::foundation::writePropertyListFile(
        Value(std::move(entries)), (resources / (language + ".lproj/Localizable.strings")).string(),
        platform::foundation::PropertyListFormat::XML));
  }
  platform::foundation::Bundle bundle() {
    return *platform::foundation::Bundle::bundleWithPath(
        (tempRoot().root() / "Installer.app").string());
  }
  fs::path resources;
};

// Replaces the locale variables for the lifetime of the object. All four are cleared first, so a
// case sees only the values it names. Only these four are restored, so a value given for another
// name would stay set.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = ::getenv(name);
      // The value is copied because the pointer from getenv may not survive unsetenv. An empty
      // optional marks a variable that was not set, which the destructor unsets again instead of
      // setting it to empty text.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value, 1);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// LANGUAGE holds a colon-separated list and wins over LANG, as LC_MESSAGES does. Codeset and
// modifier are cut off, so de_CH.UTF-8@euro gives de_CH, and the C locale gives no language at
// all.
TEST(PreferredLanguages, FromTheLocaleVariablesInTheirOrder) {
  using Languages = std::vector<std::string>;
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    Languages expected;
  } cases[] = {
      {{{"LANGUAGE", "fr_CH:de:en"}, {"LANG", "it_IT.UTF-8"}}, {"fr_CH", "de", "en"}},
      {{{"LANGUAGE", ""}, {"LC_ALL", "de_CH.UTF-8@euro"}, {"LANG", "it_IT"}}, {"de_CH"}},
      {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "it_IT"}}, {"zh_CN"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Environment env(c.env);
    EXPECT_EQ(preferredLanguages(), c.expected);
  }
  // A regional language is followed by its base language, so de_CH adds de; en and Base close the
  // list.
  EXPECT_EQ(localizationSearchOrder({"de_CH", "fr"}),
            (Languages{"de_CH", "de", "fr", "en", "Base"}));
}

TEST_F(Resources, LocalizedTextsFallBackThroughBaseLanguageAndEnglishToTheKey) {
  writeStrings("de", {{"Install", Value("Installieren")}});
  writeStrings("en", {{"Install", Value("Install")}, {"Only English", Value("English text")}});
  const auto b = bundle();
  // There is no de_CH table, so the text comes from de.
  EXPECT_EQ(localizedString(b, "Install", {}, "Localizable", {"de_CH"}), "Installieren");
  EXPECT_EQ(localizedString(b, "Only English", {}, "Localizable", {"de_CH"}), "English text");
  EXPECT_EQ(localizedString(b, "Missing", {}, "Localizable", {"de_CH"}), "Missing");
  EXPECT_EQ(localizedString(b, "Missing", "Fallback", "Localizable", {"de_CH"}), "Fallback");
  // The path in the table name would lead to the German table and give "Installieren"; getting the
  // key back shows it is not followed.
  EXPECT_EQ(localizedString(b, "Install", {}, "../de.lproj/Localizable", {"de"}), "Install");
}

TEST_F(Resources, ImagesAndRichTextComeFromTheResources) {
  Canvas canvas(3, 2);
  ASSERT_TRUE(canvas.writePNG((resources / "Shield.png").string()));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // bundle reads it.
  std::ofstream(resources / "Welcome.rtfd") << "<b>Welcome</b> to the installer";
  std::ofstream(resources / "Broken.rtfd") << "<b>Welcome";
  std::ofstream(resources / "NotImage.png") << "text";
  const auto b = bundle();
  const auto image = imageNamed(b, "Shield");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), (Size{3, 2}));
  EXPECT_EQ(imageNamed(b, "NotImage"), nullptr);
  EXPECT_EQ(imageNamed(b, "Missing"), nullptr);
  EXPECT_EQ(richTextNamed(b, "Welcome"), "<b>Welcome</b> to the installer");
  EXPECT_EQ(richTextNamed(b, "Broken"), std::nullopt);
}

TEST_F(Resources, TrashIsTheUsersOwn) {
  // Redirects the data directory, so the trash is created under the temporary root and not in the
  // home of whoever runs the test.
  const fs::path data = tempRoot().root() / "data";
  fs::create_directories(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const fs::path file = tempRoot().root() / "old.app";
  // A directory despite the variable's name, so the move has to handle whole trees.
  fs::create_directories(file);
  std::string error;
  EXPECT_TRUE(moveToTrash(file.string(), &error)) << error;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(data / "Trash/files/old.app"));
  // The source is gone after the first move, so the second must fail and fill in the error text.
  EXPECT_FALSE(moveToTrash(file.string(), &error));
  EXPECT_FALSE(error.empty());
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace platform::ui
