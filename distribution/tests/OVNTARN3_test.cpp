// The facade and its sync handler: the update-service request and its sanity check against the
// update-service stand-in, the legacy-suite rule, syncs from a generated repository (a "file:"
// source) with the saved configuration, extraction, and the purge with the older format's
// leftovers.

#include "distribution/OVNTARN3.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "distribution/Rux.h"
#include "distribution/TARN3Config.h"
#include "distribution/TARN3Errors.h"
#include "distribution/TARN3Handler.h"
#include "network/utilities/testing/NativeClientTestEnvironment.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/Manifest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"
#include "standins/UpdateService/UpdateService.h"

namespace {

namespace fs = std::filesystem;
namespace manifest = standins::repository::manifest;
using platform::foundation::Error;
using platform::foundation::Value;

// The initialiser runs before main, which registers the environment in time for googletest to set
// it up ahead of the first test. googletest takes ownership of the object, so nothing here may
// delete it. The variable exists because a call at namespace scope needs a declaration to hang on.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new utilities::testing::NativeClientEnvironment);

// Must stay equal to what generate() describes: name "Quarnel", version "2025.1.0.1" and nonce
// "abcdefghij" give exactly this file name, and generate() checks that the file exists.
constexpr const char* kSuite = "tarn3.Quarnel_2025.1.0.1.abcdefghij.dat";

// Looks for the key itself instead of comparing text, so a test can tell an error built without a
// description from one that has its own.
bool hasDescription(const Error& e) {
  return e.userInfo().contains(platform::foundation::NSLocalizedDescriptionKey);
}

// A set makes the comparison independent of the directory order, which is unspecified. Errors go
// to ec, so a missing folder gives an empty set instead of an exception; a test that expects
// emptiness has to prove separately that the folder exists. Subfolders and links count as entries
// and are not entered.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

class FacadeTest : public platform::testing::TempRootTest {
 protected:
  // The repository folder must not be created here: the sync test relies on its absence to show
  // that a refused sync leaves the disk alone.
  void SetUp() override {
    source = tempRoot().path("/srv/repo");
    repoDir = tempRoot().path("/warehouse").string();
    cidDir = tempRoot().path("/CID").string();
  }

  // A repository with one suite of one package of two files.
  void generate() {
    // In these nested braces a list whose elements are all pairs starting with a string becomes a
    // JSON object, and another list becomes an array. The extra pair of braces around a single tag
    // or suite is therefore what makes it an array of one object. The decode path returns as the
    // folder name below the CID folder after extraction.
    const nlohmann::json manifest = {
        {"lzma-preset", 0},
        {"certificates", "certs"},
        {"packages",
         {manifest::core(manifest::files({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}),
                         {{"decode-path", "Orvane Installer"},
                          {"platforms", {"MACOS-LATEST"}},
                          {"tags", {{{"name", "RECOMMENDED"}, {"release-groups", {"stable"}}}}}})}},
        {"suites",
         {{{"name", "Quarnel"},
           {"version", "2025.1.0.1"},
           {"nonce", "abcdefghij"},
           {"marketing-version", "25.1"},
           {"packages", {"core"}}}}}};
    standins::repository::Generate(manifest, source, tempRoot().root());
    // An ASSERT macro returns from the function it stands in, which is why this helper has to
    // return void.
    ASSERT_TRUE(fs::exists(source / "suite" / kSuite));
  }

  // The platform, "t1" and "d1" are fixed, and the user-agent check depends on the two
  // identifiers. A handler made while repoDir holds a saved configuration starts from that
  // configuration instead of the platform given here.
  std::shared_ptr<TARN3Handler> makeHandler(std::optional<std::string> cdn) {
    return TARN3Handler::initWithCdnUrl(std::move(cdn), "MACOS-LATEST", repoDir, cidDir,
                                        (source / "certs").string(), "t1", "d1");
  }

  std::shared_ptr<OVNTARN3> makeFacade(std::optional<std::string> cdn,
                                       std::shared_ptr<RuxRequester> requester = nullptr) {
    // The default requester has an empty URL, which suffices for tests that choose the suite
    // themselves and make no update-service request.
    if (!requester) requester = RuxRequester::initWithRuxUrl("", false);
    auto parameters = RuxRequestParameters::initWithProduct(
        "tovel", "MACOS-LATEST",
        Value::Dictionary{{"Quarnel", Value(Value::Dictionary{{"tag", Value("RECOMMENDED")}})}},
        std::nullopt, false);
    auto rux = RuxHandler::initWithRequestParameters(*parameters, requester);
    // Builds a new handler on the same folders with each call, so a second facade in one test sees
    // what the first one saved on disk.
    return OVNTARN3::initWithRuxHandler(rux, makeHandler(std::move(cdn)));
  }

  // What the update service would have set.
  static void selectSuite(OVNTARN3& facade) {
    // Setting the suites also recomputes the platform filter. The group "stable" has to match the
    // release group that the manifests give to the RECOMMENDED tag.
    facade.tarn3Handler()->setSuitesToSync(std::set<std::string>{kSuite});
    facade.tarn3Handler()->setReleaseGroupsFilter(std::set<std::string>{"stable"});
  }

  fs::path source;
  std::string repoDir, cidDir;
  platform::log::CaptureSink capture;
};

TEST_F(FacadeTest, LegacySuitesDropThePlatformFilter) {
  // One handler serves the whole table, so the order of the cases matters too: after a case that
  // drops the filter, the next non-legacy case shows that the filter given at creation comes back.
  struct Case {
    std::set<std::string> suites;
    std::optional<std::string> filter;
    const char* line;  // a log line the case must give, or nullptr
  };
  // The border lies between 2024.1.0.14, which drops the filter, and 2024.1.0.15, which keeps it.
  // A name that gives no usable version counts as non-legacy. 99999999999 is above the largest
  // 32-bit int, 2147483647, so std::stoi throws, and the expected log line quotes the exception's
  // text. With several names the set's order applies: "MacKinfold" sorts before "Quarnel", so its
  // 2025 version decides over Quarnel's 2023 one, but with 99999999999 it is passed over and
  // Quarnel's 2023.4.0.7 drops the filter.
  const Case cases[] = {
      {{"tarn3.Quarnel_2023.4.0.7.abcdefghij.dat"}, std::nullopt, nullptr},
      {{"tarn3.Quarnel_2024.1.0.14.abcdefghij.dat"}, std::nullopt, nullptr},
      {{"tarn3.Quarnel_2024.1.0.15.abcdefghij.dat"}, "MACOS-LATEST", nullptr},
      {{"tarn3.MacKinfold_2025.1.0.1.4.abcdefghij.dat"}, "MACOS-LATEST", nullptr},
      {{"tarn3.Other_2023.4.0.7.abcdefghij.dat"},
       "MACOS-LATEST",
       "TARN3Handler failed to find version in: tarn3.Other_2023.4.0.7.abcdefghij.dat. Assuming "
       "suite is non legacy"},
      {{"tarn3.Quarnel_2023.4.0.7.short.dat"}, "MACOS-LATEST", nullptr},
      {{"tarn3.Quarnel_99999999999.1.0.1.abcdefghij.dat"},
       "MACOS-LATEST",
       "TARN3Handler failed to handle the version from: "
       "tarn3.Quarnel_99999999999.1.0.1.abcdefghij.dat : stoi. Assuming suite is non legacy"},
      // The name that sorts first decides...
      {{"tarn3.Quarnel_2023.4.0.7.aaaaaaaaaa.dat", "tarn3.Quarnel_2025.1.0.1.bbbbbbbbbb.dat"},
       std::nullopt,
       nullptr},
      {{"tarn3.MacKinfold_2025.1.0.1.bbbbbbbbbb.dat", "tarn3.Quarnel_2023.4.0.7.aaaaaaaaaa.dat"},
       "MACOS-LATEST",
       nullptr},
      // ...among the names whose version converts.
      {{"tarn3.MacKinfold_99999999999.0.0.0.aaaaaaaaaa.dat",
        "tarn3.Quarnel_2023.4.0.7.bbbbbbbbbb.dat"},
       std::nullopt,
       nullptr},
      {{}, "MACOS-LATEST", nullptr},
  };
  auto handler = makeHandler(std::nullopt);
  for (const Case& c : cases) {
    // Without this a log line from an earlier case could satisfy a later one.
    capture.clear();
    handler->setSuitesToSync(c.suites);
    EXPECT_EQ(handler->getPlatformFilter(), c.filter) << *c.suites.begin();
    EXPECT_EQ(handler->getSuitesToSync(), c.suites);
    if (c.line) {
      EXPECT_TRUE(capture.contains(c.line)) << c.line;
    }
  }
  // Without a platform filter at creation a non-legacy suite gets the empty one.
  auto bare = TARN3Handler::initWithCdnUrl(std::nullopt, std::nullopt, repoDir, cidDir, cidDir);
  // The filter is absent until suites are set and then becomes an empty string, so an absent
  // filter after setSuitesToSync still means that a legacy suite was found.
  EXPECT_EQ(bare->getPlatformFilter(), std::nullopt);
  bare->setSuitesToSync(std::set<std::string>{kSuite});
  EXPECT_EQ(bare->getPlatformFilter(), "");
  // No tenant or device was given at creation, so a question mark stands in for both.
  EXPECT_EQ(bare->session().http.user_agent, R"(OrvaneUpdate/TARN/3.0 (t="?" d="?" os="macOS"))");
  // These are the values before a sync has run; sync() and syncWithUpdateCache() change them
  // according to the kind of server they talk to.
  EXPECT_TRUE(bare->session().http.use_update_cache_certificates);
  EXPECT_FALSE(bare->session().http.send_verification_authority);
}

TEST_F(FacadeTest, UpdateServiceRepliesAndTheSanityCheck) {
  standins::update::Options options;
  options.tls = false;
  options.token = "jwt-1";
  options.tenant = "t1";
  options.device = "d1";
  // The raw literals are split to insert kSuite, and the quotes around the name belong to the
  // literals on either side. The table leads from product to tag to the reply; "halfway" has a
  // suite but no release group, which is the half-filled reply used further down.
  options.table =
      nlohmann::json::parse(R"({"tovel": {"RECOMMENDED": {"suites": [")" + std::string(kSuite) +
                            R"("], "release-groups": ["stable"]}},
          "halfway": {"RECOMMENDED": {"suites": ["x"], "release-groups": []}}})");
  using Kind = standins::update::Fault::Kind;
  // The four faults are used up in order by four requests: the three steps of the loop and the
  // call with a null pointer. The call without a token sends nothing and so takes none. Adding or
  // removing a request before the "halfway" part shifts what the later ones receive.
  options.faults = {{Kind::Empty, 0, 1},
                    {Kind::NotJSON, 0, 1},
                    {Kind::NoReleaseGroups, 0, 1},
                    {Kind::Empty, 0, 1}};
  standins::update::UpdateService service(options);
  service.start();
  auto facade = makeFacade(std::nullopt, RuxRequester::initWithRuxUrl(service.baseURL(), false));
  // The identifiers are handed on to the handler's session, whose user agent changes from the one
  // built at creation, and they must equal the tenant and device in the options.
  facade->setTenantId("t1", "d1");
  EXPECT_EQ(facade->tarn3Handler()->session().http.user_agent,
            R"(OrvaneUpdate/TARN/3.0 (t="t1" d="d1" os="macOS"))");

  const std::string sanityText =
      "RUX server did not respond with at least one suite and/or at least one release group";
  // No token: 6002 passed on, nothing sent.
  Error error("", 0);
  EXPECT_FALSE(facade->performRuxRequest(&error));
  EXPECT_EQ(error.code(), kTARN3ErrorRuxNoJWT);
  EXPECT_EQ(error.domain(), "com.orvane.quarnel.tarn3");
  // Shows that the token is checked before anything is sent, which also keeps the first fault for
  // the loop below.
  EXPECT_EQ(service.requests().size(), 0u);
  facade->setJwt("jwt-1");

  // The error code is the same for the three replies; what differs is the description, which is
  // present just for a well-formed reply with empty lists.
  struct Step {
    const char* what;
    bool withText;
  };
  for (const Step& s :
       {Step{"empty lists", true}, Step{"not JSON", false}, Step{"a key missing", false}}) {
    Error e("com.orvane.quarnel.tarn3", 0);  // a caller's placeholder changes nothing
    // Each pass takes the next fault, so the steps must be listed in the order of options.faults.
    EXPECT_FALSE(facade->performRuxRequest(&e)) << s.what;
    EXPECT_EQ(e.code(), kTARN3ErrorNoSuites) << s.what;
    EXPECT_EQ(hasDescription(e), s.withText) << s.what;
    if (s.withText) {
      EXPECT_EQ(e.localizedDescription(), sanityText);
    }
  }
  // This request takes the fourth fault, so the ones after it are answered from the table.
  EXPECT_FALSE(facade->performRuxRequest(nullptr)) << "no out-parameter, no error, no crash";

  // Suites without release groups: 3001 with its text, and the configuration stays as it was.
  facade->setNewRuxParameters(*RuxRequestParameters::initWithProduct(
      "halfway", "MACOS-LATEST",
      Value::Dictionary{{"Quarnel", Value(Value::Dictionary{{"tag", Value("RECOMMENDED")}})}},
      std::nullopt, false));
  Error half("", 0);
  EXPECT_FALSE(facade->performRuxRequest(&half));
  EXPECT_EQ(half.localizedDescription(), sanityText);
  // The reply did name the suite "x". An empty set here proves that the lists are checked before
  // either of them is stored.
  EXPECT_TRUE(facade->tarn3Handler()->getSuitesToSync().empty());

  // A good reply sets the suites, the platform filter and the release groups.
  facade->setNewRuxParameters(*RuxRequestParameters::initWithProduct(
      "tovel", "MACOS-LATEST",
      Value::Dictionary{{"Quarnel", Value(Value::Dictionary{{"tag", Value("RECOMMENDED")}})}},
      std::nullopt, false));
  Error none("", 0);
  EXPECT_TRUE(facade->performRuxRequest(&none));
  // A successful request leaves the out-parameter as the caller made it, here with an empty
  // domain.
  EXPECT_TRUE(none.domain().empty());
  EXPECT_EQ(facade->tarn3Handler()->getSuitesToSync(), std::set<std::string>{kSuite});
  EXPECT_EQ(facade->tarn3Handler()->getReleaseGroups(), std::set<std::string>{"stable"});
  EXPECT_EQ(facade->tarn3Handler()->getPlatformFilter(), "MACOS-LATEST");
  EXPECT_TRUE(facade->tarn3Handler()->getOldSuitesToSync().empty()) << "nothing synced yet";

  // The token never reaches a log line.
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("jwt-1"), std::string::npos) << m;
}

TEST_F(FacadeTest, SyncSavesTheConfigurationOnlyAfterSuccess) {
  // One facade goes through several failures before it succeeds, so each check that no saved file
  // exists covers the failures before it as well.
  generate();
  // No content-network URL: 1001 with its text, and the repository is not touched.
  for (const std::optional<std::string>& cdn : {std::optional<std::string>(), {""}}) {
    // An absent URL and an empty one must give the same error. Making the handler must not create
    // the repository folder either, or the last check would fail.
    auto facade = makeFacade(cdn);
    selectSuite(*facade);
    Error error("", 0);
    EXPECT_FALSE(facade->sync(&error));
    EXPECT_EQ(error.code(), kTARN3ErrorSync);
    EXPECT_EQ(error.localizedDescription(), "No CDN URL provided");
    EXPECT_FALSE(fs::exists(repoDir));
  }

  auto facade = makeFacade("file:" + tempRoot().path("/nowhere").string());
  selectSuite(*facade);
  const fs::path saved = fs::path(repoDir) / "tarn3.previousConfig";
  Error failed("", 0);
  EXPECT_FALSE(facade->sync(&failed));
  EXPECT_EQ(failed.code(), kTARN3ErrorSync);
  EXPECT_TRUE(hasDescription(failed));
  // "Unknown error" is the text for something thrown that is not a standard exception; a source
  // that cannot be read has to give its real reason.
  EXPECT_NE(failed.localizedDescription(), "Unknown error");
  EXPECT_FALSE(fs::exists(saved)) << "a failed sync saves nothing";
  EXPECT_TRUE(facade->tarn3Handler()->getOldSuitesToSync().empty());

  Error cacheFailed("", 0);
  EXPECT_FALSE(
      facade->syncWithUpdateCache("file:" + tempRoot().path("/none").string(), &cacheFailed));
  // The same kind of failure has its own code when it comes through the update cache, so a caller
  // can tell which of the two syncs failed.
  EXPECT_EQ(cacheFailed.code(), kTARN3ErrorSyncWithUpdateCache);
  EXPECT_TRUE(hasDescription(cacheFailed));
  // The flag stays set after the failed call. The later sync() has to clear it again, which is
  // checked after its success.
  EXPECT_TRUE(facade->tarn3Handler()->session().http.send_verification_authority);
  EXPECT_FALSE(fs::exists(saved));

  // Something thrown that is not a standard exception.
  facade->setNewCdnUrl("file:" + source.string());
  // The source is a real repository by now, so the sync gets far enough to call back. The int
  // travels up through the library, and the facade must turn it into an error instead of letting
  // it out.
  facade->tarn3Handler()->session().progress_callback = [](const tarn3::Session::Progress&) {
    throw 42;
  };
  Error unknown("", 0);
  EXPECT_FALSE(facade->sync(&unknown));
  EXPECT_EQ(unknown.localizedDescription(), "Unknown error");
  EXPECT_FALSE(fs::exists(saved));
  // The callback would otherwise make the next sync throw as well.
  facade->tarn3Handler()->session().progress_callback = nullptr;

  EXPECT_EQ(facade->getCdnUrl(), "file:" + source.string());
  Error none("", 0);
  ASSERT_TRUE(facade->sync(&none)) << none.localizedDescription();
  // Both flags belong to update-cache syncs; sync() clears them even though the call to
  // syncWithUpdateCache() above had switched the authority on.
  EXPECT_FALSE(facade->tarn3Handler()->session().http.send_verification_authority);
  EXPECT_FALSE(facade->tarn3Handler()->session().http.use_update_cache_certificates);
  ASSERT_TRUE(fs::exists(saved));
  // Reading the file back has to give the configuration in memory, so this checks the saved form
  // as well as the fact that it was saved.
  EXPECT_EQ(tarn3::load_config(saved), facade->tarn3Handler()->config());
  EXPECT_EQ(facade->tarn3Handler()->oldConfig(), facade->tarn3Handler()->config());

  // A new handler on the same folder starts from the saved configuration, for both.
  auto again = TARN3Handler::initWithCdnUrl(std::nullopt, "IGNORED", repoDir, cidDir,
                                            (source / "certs").string());
  EXPECT_EQ(again->config(), facade->tarn3Handler()->config());
  EXPECT_EQ(again->oldConfig(), again->config());
  // The platform given at creation loses to the saved one.
  EXPECT_EQ(again->getPlatformFilter(), "MACOS-LATEST");

  std::string version = "stale";
  Error noError("", 0);
  EXPECT_TRUE(facade->getMarketingVersionFromSuite(true, &version, &noError));
  EXPECT_EQ(version, "25.1");
  EXPECT_TRUE(facade->getMarketingVersionFromSuite(false, &version, &noError));
  auto empty = makeFacade(std::nullopt);
  // A handler reads the saved configuration when it is made, so the file has to go before the next
  // facade is built for that one to start without suites.
  fs::remove(saved);
  auto fresh = makeFacade(std::nullopt);
  EXPECT_FALSE(fresh->getMarketingVersionFromSuite(true, &version, &noError));
  // The output is emptied on failure, so the value from the call before does not linger.
  EXPECT_EQ(version, "");
  EXPECT_TRUE(capture.contains("TARN3Handler: current tarn3::Config contains no suite(s)"));
}

// The cached supplement stays when a refresh is refused, but the result says so: new core
// packages with an old plugin are no success.
TEST_F(FacadeTest, ARefusedSupplementRefreshIsAnErrorThatKeepsTheCachedOne) {
  // The core package points to the supplement through its source "extras", which must match the
  // entry under "supplements" and gives the file name tarn3.extras.dat.
  const nlohmann::json manifest = {
      {"lzma-preset", 0},
      {"certificates", "certs"},
      {"packages",
       {manifest::core(manifest::files({{"a.txt", "alpha"}}),
                       {{"platforms", {"MACOS-LATEST"}},
                        {"tags", {{{"name", "RECOMMENDED"}, {"release-groups", {"stable"}}}}},
                        {"supplement-refs", {{{"src", "extras"}, {"tag", "stable"}}}}}),
        manifest::ext()}},
      {"suites",
       {{{"name", "Quarnel"},
         {"version", "2025.1.0.1"},
         {"nonce", "abcdefghij"},
         {"packages", {"core"}}}}},
      {"supplements", {{{"src", "extras"}, {"name", "Extras"}, {"packages", {"ext"}}}}}};
  standins::repository::Generate(manifest, source, tempRoot().root());
  const fs::path served = source / "supplement" / "tarn3.extras.dat";
  ASSERT_TRUE(fs::exists(served));
  auto facade = makeFacade("file:" + source.string());
  selectSuite(*facade);
  Error first("", 0);
  ASSERT_TRUE(facade->sync(&first)) << first.localizedDescription();
  // The synced copy keeps the relative path it has in the served repository. Its bytes are read
  // before the served file is damaged, so they are the accepted ones.
  const fs::path local = fs::path(repoDir) / "supplement" / "tarn3.extras.dat";
  const std::string original = [&] {
    std::ifstream in(local, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  {
    // Opening for both reading and writing keeps the content, so one byte at offset 40 is replaced
    // and the size stays the same. The block closes the stream, which puts the change on disk
    // before the next sync.
    std::fstream damage(served, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(40);
    damage.put('\x5a');
  }
  Error refused("", 0);
  EXPECT_FALSE(facade->sync(&refused));
  EXPECT_EQ(refused.code(), kTARN3ErrorSync);
  const std::string text = refused.localizedDescription();
  // rfind with position 0 tests for a prefix. The library's reason follows it and is not pinned
  // down here.
  EXPECT_EQ(
      text.rfind("Supplement tarn3.extras.dat was not refreshed: the synced one is invalid: ", 0),
      0u)
      << text;
  EXPECT_TRUE(capture.contains("Sync kept a cached supplement: " + text));
  std::ifstream in(local, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original);
}

TEST_F(FacadeTest, AFailedSaveIsOnlyLoggedAndThePreviousConfigurationFollowsAnyway) {
  generate();
  auto facade = makeFacade("file:" + source.string());
  selectSuite(*facade);
  // A folder where the file goes: the save fails, the sync does not.
  const fs::path saved = fs::path(repoDir) / "tarn3.previousConfig";
  // The facade already exists, so its handler was made before this folder appeared. A folder with
  // something in it can be neither opened as a file nor replaced by renaming a file over it.
  fs::create_directories(saved / "in-the-way");
  Error error("", 0);
  EXPECT_TRUE(facade->sync(&error)) << error.localizedDescription();
  EXPECT_TRUE(error.domain().empty());
  EXPECT_TRUE(fs::is_directory(saved));
  // The old configuration in memory moves on with the sync even though the one on disk could not
  // be written.
  EXPECT_EQ(facade->tarn3Handler()->oldConfig(), facade->tarn3Handler()->config());
  bool logged = false;
  for (const auto& m : capture.messages()) {
    logged |= m.rfind("Failed to save config to file at path: " + saved.string(), 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(FacadeTest, ExtractAndPurgeKeepTheRepositoryFoldersAndTheSavedConfiguration) {
  generate();
  auto facade = makeFacade("file:" + source.string());
  selectSuite(*facade);
  fs::create_directories(cidDir);  // made by the caller, as the daemon does
  Error error("", 0);
  ASSERT_TRUE(facade->sync(&error)) << error.localizedDescription();
  ASSERT_TRUE(facade->extractPackages(&error)) << error.localizedDescription();
  // The path is the package's decode path followed by the file's own relative path.
  EXPECT_EQ(tempRoot().readFile("/CID/Orvane Installer/sub/b.txt"), "beta");

  // Leftovers of the older format beside the repository's own folders, one a link to a folder
  // outside whose content must survive.
  const fs::path repo(repoDir);
  const fs::path outside = tempRoot().makeDirectory("/outside");
  tempRoot().writeFile("/outside/keep.txt", "keep");
  tempRoot().writeFile("/warehouse/tarn2.db", "x");
  tempRoot().writeFile("/warehouse/old/deep/file", "x");
  // The purge has to remove the link itself. Following it would delete keep.txt in the folder
  // outside.
  fs::create_directory_symlink(outside, repo / "link");
  fs::create_directories(repo / "delta");
  // Unlike the older leftovers, these two files lie inside folders that stay, so the purge must
  // also clear what the configuration does not need from within them.
  tempRoot().writeFile("/warehouse/delta/stale.dat", "x");
  tempRoot().writeFile("/warehouse/suite/tarn3.gone.dat", "x");

  ASSERT_TRUE(facade->purge(&error)) << error.localizedDescription();
  // The exact set proves two things at once: tarn2.db, old and link are gone, and the saved
  // configuration, a plain file at the top level, was not taken for a leftover.
  EXPECT_EQ(names(repo),
            (std::set<std::string>{"delta", "package", "suite", "tarn3.previousConfig"}));
  // An empty set would also come from a missing folder, but the check above has shown that delta
  // is still there.
  EXPECT_TRUE(names(repo / "delta").empty()) << "no delta is kept";
  EXPECT_EQ(names(repo / "suite"), std::set<std::string>{kSuite});
  EXPECT_EQ(names(repo / "package"), std::set<std::string>{"core.zip"});
  EXPECT_EQ(tempRoot().readFile("/outside/keep.txt"), "keep");
  EXPECT_TRUE(capture.contains("Removing TARN2 Cache item: " + (repo / "tarn2.db").string()));

  // A package damaged after the sync: 2001 with the library's text.
  {
    // The earlier extraction of this package succeeded, so a failure now comes from the changed
    // byte at offset 100 and shows that the checksum is tested again.
    std::fstream f(repo / "package" / "core.zip", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
  }
  Error damaged("", 0);
  EXPECT_FALSE(facade->extractPackages(&damaged));
  EXPECT_EQ(damaged.code(), kTARN3ErrorExtractPackages);
  EXPECT_NE(damaged.localizedDescription().find("invalid checksum"), std::string::npos)
      << damaged.localizedDescription();

  // A suite file removed before a new facade purges: 5001, and the leftovers are not looked at.
  fs::remove(repo / "suite" / kSuite);
  tempRoot().writeFile("/warehouse/later.db", "x");
  // No suite is selected here: the new handler takes kSuite from the saved configuration, and the
  // purge then fails on the missing suite file.
  auto next = makeFacade("file:" + source.string());
  Error purgeFailed("", 0);
  EXPECT_FALSE(next->purge(&purgeFailed));
  EXPECT_EQ(purgeFailed.code(), kTARN3ErrorPurge);
  EXPECT_NE(purgeFailed.localizedDescription().find(kSuite), std::string::npos)
      << purgeFailed.localizedDescription();
  // The failed purge stops before the clean-up of leftovers, so the new file is still in place.
  EXPECT_TRUE(fs::exists(repo / "later.db"));

  // The suite lookups of the same facade: an empty list with a log line, and 7001.
  auto& handler = *next->tarn3Handler();
  // The lookup turns the library's exception into a log line and an empty list, so a caller sees
  // no exception.
  EXPECT_TRUE(handler.getSuites(handler.session(), tarn3::Repo(repo), tarn3::Config{}, 5).empty());
  bool logged = false;
  for (const auto& m : capture.messages()) {
    logged |= m.rfind("TARN3Handler caught exception retrieving tarn3::Suite; reason: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
  std::string version = "stale";
  Error versionError("", 0);
  EXPECT_FALSE(next->getMarketingVersionFromSuite(true, &version, &versionError));
  // A suite that is configured but cannot be read empties the version too, and this time the error
  // carries a code and names the suite.
  EXPECT_EQ(version, "");
  EXPECT_EQ(versionError.code(), kTARN3ErrorMarketingVersion);
  EXPECT_NE(versionError.localizedDescription().find(kSuite), std::string::npos)
      << versionError.localizedDescription();
}

}  // namespace
