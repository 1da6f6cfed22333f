// The configuration bridge: the wrapper's equality, loading and saving through it with its log
// lines, the log callback, the conversions and the update-cache settings helper.

#include "distribution/TARN3Config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "distribution/OVNTARN3.h"
#include "distribution/TARN3Handler.h"
#include "platform/keychain/testing/CertificateFactory.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "trust/VLKCertificateInfo.h"
#include "trust/testing/KeychainFixture.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Value;

// The baseline for the tests below, with a value in each member they compare. The change table
// relies on these values: erasing "beta" or turning "ab12" into "ab13" makes a difference only
// because they are set here.
tarn3::Config sample() {
  tarn3::Config c;
  c.platform_filter = "MACOS-LATEST";
  c.features = {"f1"};
  c.release_groups = {"stable", "beta"};
  c.suites = {"tarn3.S_1.a.dat"};
  c.package_thumbprints = {{"core", "ab12"}};
  return c;
}

// Checks equality from both sides: the same content is equal whatever the insertion order, and a
// change to any one member is enough to break it. A null argument is unequal and does not crash.
TEST(TARN3ConfigWrapper, EqualityMemberByMember) {
  const auto a = TARN3ConfigWrapper::fromConfig(sample());
  EXPECT_TRUE(a->isEqual(a.get()));
  EXPECT_FALSE(a->isEqual(nullptr));

  tarn3::Config reordered;  // same members, inserted in another order
  reordered.release_groups.insert("beta");
  reordered.release_groups.insert("stable");
  reordered.platform_filter = "MACOS-LATEST";
  reordered.package_thumbprints["core"] = "ab12";
  reordered.suites.insert("tarn3.S_1.a.dat");
  reordered.features.insert("f1");
  EXPECT_TRUE(a->isEqual(TARN3ConfigWrapper::initWithConfig(reordered).get()));

  // The lambdas capture nothing, so they convert to plain function pointers and the cases can sit
  // in a constant table. Each case changes a fresh sample(), so no change carries over to the next
  // one.
  struct Case {
    const char* what;
    void (*change)(tarn3::Config&);
  };
  const Case cases[] = {
      {"absent vs empty platform", [](tarn3::Config& c) { c.platform_filter.reset(); }},
      {"feature", [](tarn3::Config& c) { c.features.insert("f2"); }},
      {"release group", [](tarn3::Config& c) { c.release_groups.erase("beta"); }},
      {"suite", [](tarn3::Config& c) { c.suites = {"tarn3.S_2.a.dat"}; }},
      {"thumbprint value", [](tarn3::Config& c) { c.package_thumbprints["core"] = "ab13"; }},
      {"thumbprint key",
       [](tarn3::Config& c) {
         // The value "ab12" stays and the key alone differs, the reverse of the case before, so
         // both halves of each entry have to be compared.
         c.package_thumbprints = {{"core2", "ab12"}};
       }},
  };
  for (const Case& k : cases) {
    tarn3::Config changed = sample();
    k.change(changed);
    EXPECT_FALSE(a->isEqual(TARN3ConfigWrapper::fromConfig(changed).get())) << k.what;
  }
  // The table's first case sets a named platform against none; here an empty filter meets an
  // absent one, and these two are different as well.
  tarn3::Config emptyFilter, noFilter;
  emptyFilter.platform_filter = "";
  EXPECT_FALSE(TARN3ConfigWrapper::fromConfig(emptyFilter)
                   ->isEqual(TARN3ConfigWrapper::fromConfig(noFilter).get()));

  // Held by value: changing the source or the unwrapped copy changes nothing inside.
  tarn3::Config source = sample();
  const auto held = TARN3ConfigWrapper::fromConfig(source);
  source.suites.clear();
  held->unwrapConfig().suites.clear();
  EXPECT_EQ(held->unwrapConfig(), sample());
}

// Adds a log capture that lives for the whole test. Its lines pile up from step to step, so each
// check looks for a text that no earlier step has logged.
class TARN3ConfigFileTest : public platform::testing::TempRootTest {
 protected:
  platform::log::CaptureSink capture;
};

TEST_F(TARN3ConfigFileTest, SaveAndLoadWithTheirFailuresAsLogLines) {
  const std::string path = tempRoot().path("/repo/tarn3.previousConfig").string();

  // Missing file: nothing, and the line says so.
  EXPECT_FALSE(TARN3ConfigWrapper::loadConfig(path));
  EXPECT_TRUE(capture.contains("tarn3 config file did not exist at path: " + path));

  // Parent folder missing: logged, nothing written, nothing thrown.
  TARN3ConfigWrapper::saveConfig(TARN3ConfigWrapper::fromConfig(sample()).get(), path);
  EXPECT_TRUE(capture.contains("Unable to save config to file to path: " + path +
                               ", reason: parent directory, " + tempRoot().path("/repo").string() +
                               ", does not exist"));
  // Saving does not create the missing parent folder, so the next step has to make it before a
  // save can succeed.
  EXPECT_FALSE(fs::exists(tempRoot().path("/repo")));

  // A round trip.
  tempRoot().makeDirectory("/repo");
  TARN3ConfigWrapper::saveConfig(TARN3ConfigWrapper::fromConfig(sample()).get(), path);
  const auto loaded = TARN3ConfigWrapper::loadConfig(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->unwrapConfig(), sample());

  // An empty record (and an absent wrapper) save as the declaration and an empty element.
  TARN3ConfigWrapper::saveConfig(nullptr, path);
  const auto text = tempRoot().readFile("/repo/tarn3.previousConfig");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"),
            std::string::npos);
  EXPECT_NE(text->find("<config"), std::string::npos);
  // The absent platform is left out and not written as an empty element. Since empty and absent
  // filters are unequal, this is what lets the reloaded record equal a default Config.
  EXPECT_EQ(text->find("<platform"), std::string::npos);
  EXPECT_EQ(TARN3ConfigWrapper::loadConfig(path)->unwrapConfig(), tarn3::Config{});

  // Another root element: nothing, with the library's text as the reason.
  tempRoot().writeFile("/repo/tarn3.previousConfig", "<other/>");
  // The text is well-formed XML, so it is the check of the root's name that refuses it.
  EXPECT_FALSE(TARN3ConfigWrapper::loadConfig(path));
  EXPECT_TRUE(capture.contains("Failed to load previous config at path: " + path +
                               ", reason: Malformed config: root element is not <config>"));

  // A failed write (the target is a folder) is a log line, not an exception.
  fs::remove(path);
  // The child folder keeps the target from being empty, so it can neither be opened for writing as
  // a file nor be cleared away by a plain remove.
  fs::create_directories(fs::path(path) / "sub");
  TARN3ConfigWrapper::saveConfig(TARN3ConfigWrapper::fromConfig(sample()).get(), path);
  bool logged = false;
  for (const auto& m : capture.messages()) {
    // rfind with position 0 tests for a prefix. The reason after it is left open, as its wording
    // comes from the failing write.
    logged |= m.rfind("Failed to save config to file at path: " + path + ", reason: ", 0) == 0;
  }
  EXPECT_TRUE(logged);

  // The loader itself lets the library's exceptions through.
  EXPECT_THROW(TARN3ConfigLoader::defaultLoader().loadConfigAtPath(std::nullopt),
               std::runtime_error);
}

// Bad text gives nothing as a whole: stringFromStdString does not repair or shorten it, unlike the
// request body, which puts U+FFFD for a bad byte.
TEST(TARN3Conversions, TextsAndSets) {
  EXPECT_EQ(TARN3Conversions::stringFromStdString("caf\xc3\xa9"), "caf\xc3\xa9");
  // The length of 5 is needed to get the NUL and "cd" into the std::string at all; the conversion
  // then stops at the NUL and gives "ab".
  EXPECT_EQ(TARN3Conversions::stringFromStdString(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(TARN3Conversions::stringFromStdString("bad \xff\xfe"), std::nullopt);
  EXPECT_EQ(TARN3Conversions::stringFromStdString("\xc3"), std::nullopt);  // truncated sequence
  EXPECT_EQ(TARN3Conversions::stdString(Value("x/y")), "x/y");
  // Three values give two entries, in ascending order.
  const auto set = TARN3Conversions::stdStringSet({Value("b"), Value("a"), Value("b")});
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), (std::vector<std::string>{"a", "b"}));
  // One element that is not a string makes the whole conversion throw; it is not skipped.
  EXPECT_THROW(TARN3Conversions::stdStringSet({Value("a"), Value(std::int64_t{1})}),
               std::invalid_argument);
}

// The native logger is shared by the whole process, so installing the callback again must replace
// the one before. If each install added one, the three objects here would make each line appear
// more than once.
TEST(LoggingUtils, NativeLinesReachTheUpdaterCategoryOnceWhateverTheirLevel) {
  platform::testing::TempRoot root;
  platform::log::CaptureSink capture;
  // Every handler and every facade installs the callback: two handlers and a facade.
  const std::string repo = root.path("/repo").string();
  auto first = TARN3Handler::initWithCdnUrl(std::nullopt, std::nullopt, repo, repo, repo);
  auto second = TARN3Handler::initWithCdnUrl(std::nullopt, std::nullopt, repo, repo, repo);
  auto facade = OVNTARN3::initWithRuxHandler(nullptr, second);
  orvlib::logging::GlobalLogger().Log(orvlib::logging::LogLevel::Debug, "native debug line");
  orvlib::logging::GlobalLogger().Log(orvlib::logging::LogLevel::Error, "native error line");
  const auto lines = capture.messages("updater");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "native debug line"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "native error line"), 1);
  // Looks through the records of all categories and picks the two lines by their prefix. Debug and
  // Error both arrive at the Default level, so the native level is not carried over.
  for (const auto& r : capture.records()) {
    if (r.message.rfind("native ", 0) == 0) {
      EXPECT_EQ(r.level, platform::log::Level::Default);
    }
  }
}

class UpdateCacheHelperTest : public keychain_testing::PrivateKeychainTest {};

TEST_F(UpdateCacheHelperTest, LocationsAndCertificatesFromTheSettings) {
  namespace kc = platform::keychain;
  const OVNRemoteServerHelper helper(
      [](const std::string& host) -> std::optional<std::string> {
        if (host == "near.example") return "10.0.0.2";
        if (host == "far.example") return "192.168.1.1";
        return std::nullopt;
      },
      "10.0.0.1");
  auto cert = kc::testing::makeCertificate({{"CN", "Cache One"}, {"O", "Orvane Plc"}}, 7);
  ASSERT_TRUE(keychain_.addToKeychainCertificate(cert.certificate, nullptr));
  // The settings name a certificate by its subject, not by its bytes, so the subject is read from
  // the very certificate put in the keychain. The other subject matches nothing there.
  const Value::Dictionary known = VLKCertificateInfo::subjectInfoFromCertificate(cert.certificate);
  const Value::Dictionary unknown{{"2.5.4.3", Value("Nobody")}};

  const Value::Dictionary settings{
      {"UpdateCacheLocations",
       Value(Value::Dictionary{
           {"far", Value(Value::Dictionary{{"LocationHostname", Value("far.example")},
                                           {"LocationPriority", Value(std::int64_t{1})}})},
           {"near", Value(Value::Dictionary{{"LocationHostname", Value("http://near.example")},
                                            {"LocationPriority", Value(std::int64_t{1})}})},
           {"first", Value(Value::Dictionary{{"LocationHostname", Value("zzz.example")},
                                             {"LocationPriority", Value(std::int64_t{0})}})}})},
      {"UpdateCacheCertificates",
       Value(Value::Array{Value(Value::Dictionary{{"a", Value(known)}, {"b", Value(unknown)}})})}};

  const auto result =
      OVNTARN3UpdateCacheHelper::updateCacheSettingsFromConfigD(settings, helper, &keychain_);
  ASSERT_EQ(result.updateCacheLocations.size(), 3u);
  // The locations keep the order of the settings: far, near, first. Sorting by priority is a
  // separate step below.
  EXPECT_EQ(result.updateCacheLocations[0]->endpointId(), "far");
  EXPECT_EQ(result.updateCacheLocations[0]->hostname(), "https://far.example");
  EXPECT_EQ(result.updateCacheLocations[1]->hostname(), "http://near.example");
  EXPECT_EQ(result.updateCacheLocations[2]->priority(), 0u);
  ASSERT_EQ(result.updateCacheCertificates.size(), 1u) << "the unknown subject is skipped";
  EXPECT_EQ(result.updateCacheCertificates[0]->der(), cert.certificate->der());

  std::vector<std::string> order;
  for (const auto& s : OVNTARN3UpdateCacheHelper::sortedUpdateCacheLocationsFromUpdateCacheSettings(
           result, helper)) {
    order.push_back(s->endpointId());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "near", "far"}));

  // Settings without either key give two empty lists.
  const auto none =
      OVNTARN3UpdateCacheHelper::updateCacheSettingsFromConfigD({}, helper, &keychain_);
  EXPECT_TRUE(none.updateCacheLocations.empty());
  EXPECT_TRUE(none.updateCacheCertificates.empty());
}

}  // namespace
