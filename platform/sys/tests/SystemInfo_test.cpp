/*
 * Checks the facts about the system: version, console user, serial number, free space, machine
 * type and host lookup. The SystemInfoTest cases work in a temporary root, writing the files the
 * functions read and checking how each falls back when a file is missing or unusable. The
 * SystemInfoHostTest cases ask the real machine and compare the answer with the matching system
 * call.
 */
#include "platform/sys/SystemInfo.h"
#include "platform/sys/ConsoleUser.h"

#include <grp.h>
#include <plist/plist.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <filesystem>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/testing/TempRootTest.h"

namespace platform::sys {
namespace {

constexpr const char* kVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";

class SystemInfoTest : public platform::testing::TempRootTest {};

TEST_F(SystemInfoTest, ReadsVersionAndNameFromTheSystemVersionPlist) {
  tempRoot().writeFile(kVersionPlist, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>ProductName</key>
	<string>macOS</string>
	<key>ProductVersion</key>
	<string>14.2.1</string>
</dict>
</plist>
)");
  EXPECT_EQ(osVersion(), "14.2.1");
  EXPECT_EQ(osName(), "macOS");
}

TEST_F(SystemInfoTest, VersionStringNamesTheBuildWhenKnown) {
  // No plist exists yet. This function answers with an empty string, where osVersion answers
  // std::nullopt.
  EXPECT_EQ(operatingSystemVersionString(), "");
  // Left without its closing tags so that the same start can be finished with or without a build
  // number.
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ProductVersion</key><string>14.5</string>)";
  tempRoot().writeFile(kVersionPlist, head + "</dict></plist>");
  EXPECT_EQ(operatingSystemVersionString(), "Version 14.5");
  tempRoot().writeFile(kVersionPlist, head +
                                          "<key>ProductBuildVersion</key><string>23F79</string>"
                                          "</dict></plist>");
  EXPECT_EQ(operatingSystemVersionString(), "Version 14.5 (Build 23F79)");
}

// logind's records of seat0 and its active session, as they stand under /run/systemd.
TEST_F(SystemInfoTest, ConsoleUserIsTheUserOfSeat0sActiveSession) {
  EXPECT_EQ(consoleUser(), std::nullopt);  // no seat

  const std::string userSession = "UID=1000\nUSER=alice\nACTIVE=1\nSTATE=active\nCLASS=user\n";
  struct Case {
    const char* seat;
    const char* session;  // of the session named "c2"; nullptr keeps the user session
    std::optional<std::string> expected;
  };
  // Only session c2 has a file, so c9 leads nowhere. The row with ../sessions/c2 would reach that
  // very file if the value were joined to the directory unchecked, so its empty result shows that
  // the id is checked first. In the last row the session is active and has a user, but its class
  // is greeter, a login screen and not a person.
  const Case cases[] = {
      {"IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n", nullptr, "alice"},
      {"IS_SEAT0=1\n", nullptr, std::nullopt},             // nobody active
      {"ACTIVE=c9\n", nullptr, std::nullopt},              // no such session
      {"ACTIVE=../sessions/c2\n", nullptr, std::nullopt},  // not a session id
      {"ACTIVE=c2\n", "UID=0\nUSER=gdm\nCLASS=greeter\nSTATE=active\n", std::nullopt},
  };
  for (const auto& c : cases) {
    tempRoot().writeFile("/run/systemd/seats/seat0", c.seat);
    // Both files are rewritten for each row, so no row sees the session of the one before it.
    tempRoot().writeFile("/run/systemd/sessions/c2", c.session ? c.session : userSession);
    EXPECT_EQ(consoleUser(), c.expected) << c.seat;
  }
}

TEST_F(SystemInfoTest, ReadsTheBinaryForm) {
  plist_t dict = plist_new_dict();
  // The dictionary takes over the new string node, so freeing the dictionary below frees both.
  plist_dict_set_item(dict, "ProductVersion", plist_new_string("13.0"));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  plist_free(dict);
  ASSERT_NE(bytes, nullptr);
  // The length is passed along because the binary form can contain zero bytes, at which a plain C
  // string would end.
  tempRoot().writeFile(kVersionPlist, std::string_view(bytes, length));
  std::free(bytes);
  EXPECT_EQ(osVersion(), "13.0");
  // A missing key leaves just that value unknown; the version above is still read.
  EXPECT_EQ(osName(), std::nullopt);
}

TEST_F(SystemInfoTest, VersionIsUnknownWhenThePlistIsMissingOrUnusable) {
  EXPECT_EQ(osVersion(), std::nullopt);
  EXPECT_EQ(osName(), std::nullopt);
  // The last two are well-formed property lists of the wrong shape: an array at the top, and a
  // version stored as an integer. Neither is converted or guessed at.
  const char* unusable[] = {
      "",
      "not a property list",
      R"(<plist version="1.0"><array><string>14.0</string></array></plist>)",
      R"(<plist version="1.0"><dict><key>ProductVersion</key><integer>14</integer></dict></plist>)",
  };
  for (const char* contents : unusable) {
    tempRoot().writeFile(kVersionPlist, contents);
    EXPECT_EQ(osVersion(), std::nullopt) << contents;
  }
}

TEST_F(SystemInfoTest, SerialNumberPrefersTheDmiSerialThenTheMachineId) {
  tempRoot().writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The newline at the end of the file is not part of the serial number.
  EXPECT_EQ(serialNumber(), "0123456789abcdef0123456789abcdef");

  tempRoot().writeFile("/sys/class/dmi/id/product_serial", "  \n");  // blank: skipped
  EXPECT_EQ(serialNumber(), "0123456789abcdef0123456789abcdef");

  // The machine id is still there, so this shows the order of preference and not just a fallback.
  tempRoot().writeFile("/sys/class/dmi/id/product_serial", "C02XK1ABJG5H\n");
  EXPECT_EQ(serialNumber(), "C02XK1ABJG5H");
}

TEST(SystemInfoHostTest, AdminGroupIsTheAdminGroupOrEighty) {
  const group* admin = ::getgrnam("admin");
  // A machine without a group called admin must report 80, so the test holds on both kinds.
  EXPECT_EQ(adminGroupID(), admin ? admin->gr_gid : 80u);
}

TEST(SystemInfoHostTest, MachineNameAndProcessorTypeName) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const std::string machine = names.machine;
  // Only aarch64 is renamed; other machine names pass through as uname gives them.
  EXPECT_EQ(machineName(), machine == "aarch64" ? "arm64" : machine);
#if defined(__x86_64__)
  EXPECT_EQ(processorTypeCode(), 16777223u);
#elif defined(__aarch64__)
  EXPECT_EQ(processorTypeCode(), 16777228u);
#endif
}

TEST_F(SystemInfoTest, FreeBytesAreThoseOfTheFileSystemHoldingTheRoot) {
  struct statvfs info {};
  ASSERT_EQ(::statvfs(tempRoot().root().c_str(), &info), 0);
  auto free = freeBytesOfRoot();
  ASSERT_TRUE(free.has_value());
  // Other programs write to the same disk meanwhile: the block size and the order of magnitude
  // are what must agree.
  EXPECT_EQ(*free % info.f_frsize, 0u);
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize. The two readings may
  // differ by up to 1e9 bytes.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(info.f_bavail) * info.f_frsize, 1e9);
  // A path that does not exist gives no value; the nearest existing parent is not used instead.
  EXPECT_EQ(freeBytes((tempRoot().root() / "missing" / "x").string()), std::nullopt);
}

TEST(SystemInfoHostTest, ExecutablePathIsTheRunningProgram) {
  const std::string path = executablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
  // Compares the files themselves, not the spelling, so a path through a symbolic link still
  // matches. canonical makes a relative invocation name absolute first, which depends on the
  // current directory being unchanged since the start.
  EXPECT_TRUE(std::filesystem::equivalent(
      path, std::filesystem::canonical(std::filesystem::path(program_invocation_name))));
}

TEST(SystemInfoHostTest, ResolverAnswersNumericHostsWithoutAskingDns) {
  EXPECT_EQ(resolveHost("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  // An empty host gives an empty list and not the local machine.
  EXPECT_TRUE(resolveHost("").empty());
  EXPECT_EQ(defaultHostResolver()("::1"), std::vector<std::string>{"::1"});
}

}  // namespace
}  // namespace platform::sys
