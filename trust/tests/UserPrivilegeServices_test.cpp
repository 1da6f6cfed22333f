/*
 * Checks how the URL of a translocated app is turned back into its original location through a
 * library that is loaded at run time. What a test places at securityFrameworkPath decides the
 * outcome: nothing, a stub with the lookups, a text file or the C library. The returned URL and
 * the error must be read together, because no URL without an error means that there is nothing to
 * relocate, while no URL with an error means that the lookup failed.
 */
#include "trust/OVNUserPrivilegeServices.h"

#include "foundation/OVNProtectedAPI.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace pf = platform::foundation;

namespace {

class UserPrivilegeServicesTest : public platform::testing::TempRootTest {
 protected:
  void installLibrary(const std::string& from) {
    fs::path target = OVNUserPrivilegeServices::securityFrameworkPath();
    fs::create_directories(target.parent_path());
    // Overwriting lets LoadFailuresAreErrors put the C library in place of the text file it wrote
    // first.
    fs::copy_file(from, target, fs::copy_options::overwrite_existing);
  }
  static std::optional<pf::URL> lookup(const std::string& path, std::optional<pf::Error>* error) {
    return OVNUserPrivilegeServices::originalURLForTranslocatedURL(pf::URL::fileURLWithPath(path),
                                                                   error);
  }
};

TEST_F(UserPrivilegeServicesTest, NoRelocationWithoutTheLibrary) {
  // The error starts out filled, so the check below shows that the lookup clears it even when no
  // library is there.
  std::optional<pf::Error> error = pf::Error("x", 1);
  EXPECT_FALSE(lookup("/Applications/Orvane.app", &error));
  EXPECT_FALSE(error);
}

TEST_F(UserPrivilegeServicesTest, LooksUpThroughTheLibrary) {
  installLibrary(platform::codesign::testing::translocationStubPath());
  std::optional<pf::Error> error;
  // A path outside translocation is a normal answer and leaves the error empty.
  EXPECT_FALSE(lookup("/Applications/Orvane.app", &error));
  EXPECT_FALSE(error);
  auto original = lookup("/AppTranslocation/1234/d/Orvane.app", &error);
  ASSERT_TRUE(original);
  EXPECT_EQ(original->path(), "/Applications/Orvane.app");
  EXPECT_FALSE(error);
  // Here the path is translocated but its origin cannot be found, which is an error and not the
  // plain empty answer.
  EXPECT_FALSE(lookup("/AppTranslocation/1234/d/lost.app", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "The original location is unknown.");
}

TEST_F(UserPrivilegeServicesTest, LeftMarkerSkipsThePlatformCall) {
  installLibrary(platform::codesign::testing::translocationStubPath());
  // The marker's name contains the process id: for pid 4242 it ends in
  // "SECTranslocateAPI.4242.txt".
  fs::path marker = fs::path(OVNProtectedAPI::temporaryDirectory()) /
                    ("com.orvane.foundation.protectedAPI.SECTranslocateAPI." +
                     std::to_string(::getpid()) + ".txt");
  fs::create_directories(marker.parent_path());
  std::ofstream(marker).put('\n');
  ASSERT_TRUE(fs::exists(marker));
  std::optional<pf::Error> error;
  // The stub resolves this very path in the test above, so an empty answer without an error shows
  // that it was not asked.
  EXPECT_FALSE(lookup("/AppTranslocation/1234/d/Orvane.app", &error));
  EXPECT_FALSE(error);
  // Other tests in this process share the pid, and a marker left behind could switch off their
  // lookups too.
  fs::remove(marker);
}

TEST_F(UserPrivilegeServicesTest, LoadFailuresAreErrors) {
  platform::log::CaptureSink capture;
  // A file that is no library.
  fs::path target = OVNUserPrivilegeServices::securityFrameworkPath();
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "not a library";
  std::optional<pf::Error> error;
  EXPECT_FALSE(lookup("/AppTranslocation/1234/d/Orvane.app", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kOVNProtectedAPIFrameworkNotLoaded);
  auto lines = capture.messages("privilege");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Could not load the security framework: ", 0), 0u);

  // A library without the lookups.
  capture.clear();
  // The C library of this process: a real library that has neither lookup.
  Dl_info libc{};
  // dladdr returns nonzero on success and fills dli_fname with the path of the loaded object that
  // contains getpid.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
  installLibrary(libc.dli_fname);
  // The second lookup sees the new file, so the earlier load failure is not remembered.
  EXPECT_FALSE(lookup("/AppTranslocation/1234/d/Orvane.app", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kOVNProtectedAPISymbolNotFound);
  // Index 0 is this lookup's line only because the capture was cleared after the load failure.
  EXPECT_EQ(capture.messages("privilege")[0].rfind(
                "SecTranslocateIsTranslocatedURL API is not available: ", 0),
            0u);
}

}  // namespace
