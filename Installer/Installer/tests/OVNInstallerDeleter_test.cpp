/*
 * Answers the installer's removal question with real button clicks in a temporary root, then
 * checks which files moved. The fixture points XDG_DATA_HOME at a folder inside that root, so
 * trashed items land where the test can look for them.
 */
#include "Installer/Installer/OVNInstallerDeleter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/TempRootTest.h"
#include "platform/ui/Alert.h"

namespace fs = std::filesystem;

namespace {

class InstallerDeleterTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    data = tempRoot().root() / "data";
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // Shows the question and answers it with the button `index`; the completion's code.
  long answer(const std::optional<platform::foundation::Bundle>& bundle, std::size_t index) {
    // The completion writes here by reference, so it has to run before this method returns. If it
    // does not run, the caller gets 0.
    long code = 0;
    OVNInstallerDeleter::showRemovingInstallerAlert(nullptr, bundle, [&](long c) { code = c; });
    // The question is found by the beginning of its text, and the loop ends after one click.
    for (const auto& alert : platform::ui::Alert::shownAlerts()) {
      if (alert->messageText().starts_with("Do you want to move")) {
        alert->buttons()[index]->performClick();
        break;
      }
    }
    return code;
  }

  fs::path data;
};

TEST_F(InstallerDeleterTest, MoveToTrashTakesTheBundleAndItsComponentsKeepTakesNothing) {
  const auto app = tempRoot().makeDirectory("/Volumes/Orvane/Orvane Installer.app");
  const auto components = tempRoot().makeDirectory("/Volumes/Orvane/Orvane Installer Components");
  const auto bundle = platform::foundation::Bundle::bundleWithPath(app.string());

  // Button 1 keeps everything, so it goes first: the move below still needs both folders in place.
  EXPECT_EQ(answer(bundle, 1), platform::ui::Alert::SecondButtonReturn);
  EXPECT_TRUE(fs::exists(app));
  EXPECT_TRUE(fs::exists(components));

  EXPECT_EQ(answer(bundle, 0), platform::ui::Alert::FirstButtonReturn);
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::exists(components));
  EXPECT_TRUE(fs::exists(data / "Trash/files/Orvane Installer.app"));
  EXPECT_TRUE(fs::exists(data / "Trash/files/Orvane Installer Components"));

  // A package that is gone: the failure is logged and the completion still runs.
  EXPECT_EQ(answer(bundle, 0), platform::ui::Alert::FirstButtonReturn);
  // With no bundle at all the completion still has to get the button's code.
  EXPECT_EQ(answer(std::nullopt, 0), platform::ui::Alert::FirstButtonReturn);
}

}  // namespace
