// The package road end to end, with real processes in a temporary root: the repository generator
// makes two versions of a repository; the update-service stand-in names one of them; one
// repository server plays the content network (a leaf of the test CA, which the test makes the
// system's only anchor) and another an update cache (a leaf of a second CA, trusted only through
// the update-cache certificates; package requests must carry "X-Verification-Authority"). Each
// run drives one facade in the bootstrap daemon's order: identifiers and token, the update-service
// request, the update cache, the content network when the cache failed, extraction, purge.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "distribution/OVNTARN3.h"
#include "distribution/Rux.h"
#include "distribution/TARN3Errors.h"
#include "distribution/TARN3Handler.h"
#include "network/utilities/testing/NativeClientTestEnvironment.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Error;
using platform::foundation::Value;
using platform::testing::PeerProcess;

// Registration happens during static initialisation, before main starts the tests, and googletest
// owns and deletes the object. The variable is there to make the call possible at namespace scope.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new utilities::testing::NativeClientEnvironment);

// Both names are put together from the manifest in generate(): the suite's name, version and
// ten-letter nonce. A change there has to be made here as well, and generate() stops with a
// failure if the files are not found.
constexpr const char* kSuiteV1 = "tarn3.Quarnel_2025.1.0.1.aaaaaaaaaa.dat";
constexpr const char* kSuiteV2 = "tarn3.Quarnel_2025.2.0.1.bbbbbbbbbb.dat";

// A file that cannot be opened gives an empty string, so comparing two files through this function
// means something only if at least one of them is known to exist.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing parent folders first, since ofstream does not. The stream is a temporary
// that closes at the end of the statement, so the content is on disk when the function returns.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Bytes that do not compress, so that the package is as large as its content.
std::string noise(std::size_t size, std::uint32_t seed) {
  // A linear congruential generator: the 32-bit seed wraps around on overflow, which is well
  // defined for unsigned numbers. The top byte is taken because the low bits of such a generator
  // repeat after short periods. The same seed gives the same bytes in each run; seed 1 becomes
  // 1015568748 in the first step, whose top byte is 60.
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Relative path -> content of every file below the folder.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // A missing folder gives an empty map. Folders themselves are not recorded, so an empty folder
  // goes unnoticed, while a leftover file makes a comparison with expectedTree() fail.
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = readFile(e.path());
  }
  return out;
}

// Lists one level, in a set so that the directory order does not matter. Through the error_code a
// missing folder looks the same as an empty one.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Reads the whole log anew at each call, so a test can compare the count before and after a step.
// A log that does not exist gives no lines, which fits the checks that nothing was sent; a
// malformed line makes the parser throw.
std::vector<nlohmann::json> jsonLines(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// A stand-in program that prints its base URL and its control URL once it accepts.
struct Server {
  // The process object lives as long as the Server that owns it, so a server declared inside a
  // block belongs to that run alone. An empty base means that the program printed no line.
  std::unique_ptr<PeerProcess> process;
  std::string base;
  fs::path log;
};

class PackageRoadTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The certificate files have to be written before a server starts, as both start functions
    // pass their paths on the command line.
    tls = tempRoot().path("/tls");
    platform::codesign::testing::TestTLS::shared().writeFiles(tls.string());
    generate();
    // Both folders exist from the start here, so a test that expects an untouched repository
    // checks that it is empty, not that it is absent.
    repoDir = tempRoot().makeDirectory("/Library/Caches/com.orvane.pex/warehouse");
    cidDir = tempRoot().makeDirectory("/Library/Caches/com.orvane.pex/CID");
    // generate() sets served, so this line has to come after it.
    certsDir = served / "certs";  // the installer's resources: the repository's root
  }

  // v1 and v2 of two packages: "app" (large, so v2 is fetched as a delta; it defines the symbol
  // "@Res") and "plugin" (placed through that symbol).
  void generate() {
    const fs::path files = tempRoot().path("/gen/files");
    // 120 * 1024 is 122880 bytes. As noise does not shrink, the package stays above the 102400
    // bytes checked at the end of this function; text of the same length would compress far below
    // that.
    bigV1 = noise(120 * 1024, 1);
    bigV2 = bigV1;
    // The second version differs just in the 64 bytes from offset 50000 to 50063 and keeps its
    // length, so nearly everything can be taken over from the first.
    for (std::size_t i = 0; i < 64; ++i) bigV2[50000 + i] = static_cast<char>(i);
    writeFile(files / "big1", bigV1);
    writeFile(files / "big2", bigV2);
    const std::string salt1 = "00112233445566778899aabbccddeeff";
    const std::string salt2 = "ffeeddccbbaa99887766554433221100";
    // Kept in a variable because it is used twice: as the content of app1 and as the earlier
    // version from which app2 is reached. The two must describe the same files.
    const nlohmann::json appV1Files = {
        {{"name", "big.bin"}, {"path", (files / "big1").string()}, {"salt", salt1}},
        {{"name", "version.txt"}, {"text", "1"}, {"salt", salt2}}};
    const nlohmann::json common = {
        {"platforms", {"MACOS-LATEST"}},
        {"tags", {{{"name", "RECOMMENDED"}, {"release-groups", {"stable"}}}}}};
    // Builds one package entry from a copy of the common part, so the shared platforms and tags
    // stay unchanged for the next call. The line id is the name, which the two versions of a
    // package share, while the id differs and is what the suites refer to.
    auto package = [&](const char* id, const char* name, const char* version, const char* nonce,
                       const char* decodePath, nlohmann::json fileList) {
      nlohmann::json p = common;
      p.update({{"id", id},
                {"name", name},
                {"version", version},
                {"nonce", nonce},
                {"line-id", name},
                {"decode-path", decodePath},
                {"files", std::move(fileList)}});
      return p;
    };
    nlohmann::json app1 = package("app1", "app", "1", "a", "Orvane Installer", appV1Files);
    // Each suite lists one version of "app", so both versions have to define the symbol or the
    // plugin of that suite would have no place. It stands for the package's decode path:
    // "@Res/PlugIns" ends up as "Orvane Installer/PlugIns".
    app1["symbolic-paths"] = {"@Res"};
    nlohmann::json app2 =
        package("app2", "app", "2", "b", "Orvane Installer",
                {{{"name", "big.bin"}, {"path", (files / "big2").string()}, {"salt", salt1}},
                 {{"name", "version.txt"}, {"text", "2"}, {"salt", salt2}}});
    app2["symbolic-paths"] = {"@Res"};
    // Version "1" and nonce "a" name app1, the package that a client of the first suite already
    // holds. The plugin has no such entry, so its second version is fetched whole.
    app2["earlier"] = {{{"version", "1"}, {"nonce", "a"}, {"files", appV1Files}}};
    const nlohmann::json manifest = {{"lzma-preset", 0},
                                     {"certificates", "certs"},
                                     {"packages",
                                      {app1, app2,
                                       package("plugin1", "plugin", "1", "a", "@Res/PlugIns",
                                               {{{"name", "p.txt"}, {"text", "plugin 1"}},
                                                {{"name", "gone.txt"}, {"text", "only in 1"}}}),
                                       package("plugin2", "plugin", "2", "b", "@Res/PlugIns",
                                               {{{"name", "p.txt"}, {"text", "plugin 2"}},
                                                {{"name", "new.txt"}, {"text", "only in 2"}}})}},
                                     {"suites",
                                      {{{"name", "Quarnel"},
                                        {"version", "2025.1.0.1"},
                                        {"nonce", "aaaaaaaaaa"},
                                        {"marketing-version", "25.1"},
                                        {"packages", {"app1", "plugin1"}}},
                                       {{"name", "Quarnel"},
                                        {"version", "2025.2.0.1"},
                                        {"nonce", "bbbbbbbbbb"},
                                        {"marketing-version", "25.2"},
                                        {"packages", {"app2", "plugin2"}}}}}};
    // The generator is a program of its own, so the manifest reaches it as a file.
    const fs::path manifestFile = tempRoot().writeFile("/gen/manifest.json", manifest.dump());
    served = tempRoot().path("/srv/repo");
    PeerProcess generator(ORV_REPOSITORY_GENERATOR, {manifestFile.string(), served.string()});
    ASSERT_EQ(generator.wait(), 0);
    ASSERT_TRUE(fs::exists(served / "suite" / kSuiteV1));
    ASSERT_TRUE(fs::exists(served / "suite" / kSuiteV2));
    // Without a delta in the repository the second run could not show that a package is rebuilt
    // from one.
    ASSERT_FALSE(names(served / "delta").empty());
    ASSERT_GE(fs::file_size(served / "package" / "app_1.a.zip"), 102400u);
  }

  // All servers started here offer the same folder; they differ in the leaf certificate, the base
  // path, the scripted faults and whether package requests need the authority header. The leaf
  // decides which CA a client must trust: "server" for the content network, "unknown-root" for an
  // update cache.
  Server startRepositoryServer(const std::string& name, const std::string& leaf,
                               const std::string& basePath, const nlohmann::json& faults,
                               bool requireAuthority) {
    Server s;
    s.log = tempRoot().path("/srv/" + name + ".jsonl");
    const fs::path faultFile = tempRoot().writeFile("/srv/" + name + "-faults.json", faults.dump());
    std::vector<std::string> args{"--root",      served.string(),
                                  "--base-path", basePath,
                                  "--log",       s.log.string(),
                                  "--faults",    faultFile.string(),
                                  "--cert",      (tls / (leaf + ".pem")).string(),
                                  "--key",       (tls / (leaf + "-key.pem")).string()};
    if (requireAuthority) args.push_back("--require-verification-authority");
    s.process = std::make_unique<PeerProcess>(ORV_REPOSITORY_SERVER, args);
    // Reading the line waits until the program is ready, so a request cannot come too early. If
    // the program ends without a line, the empty string fails the pattern below.
    s.base = s.process->readLine().value_or("");
    // The second line is the control URL, which is not used here but is read to take it off the
    // stream.
    s.process->readLine();
    // EXPECT is used because ASSERT needs a function that returns void. The base path goes into
    // the pattern as it is, which works as long as it holds no special characters, as with "/repo"
    // and "/v3".
    EXPECT_TRUE(std::regex_match(s.base, std::regex("https://127\\.0\\.0\\.1:[0-9]+" + basePath)))
        << s.base;
    return s;
  }

  Server startUpdateService(const std::string& name, const char* suite,
                            const std::vector<std::string>& faults = {}) {
    Server s;
    s.log = tempRoot().path("/srv/" + name + ".jsonl");
    // Product and tag have to match the request that makeFacade() builds, and the token, tenant
    // and device below have to match what it sets, or a request meant to succeed would be refused.
    const nlohmann::json table = {
        {"tovel", {{"RECOMMENDED", {{"suites", {suite}}, {"release-groups", {"stable"}}}}}}};
    const fs::path tableFile = tempRoot().writeFile("/srv/" + name + "-table.json", table.dump());
    std::vector<std::string> args{"--token",  "jwt-1",
                                  "--tenant", "t1",
                                  "--device", "d1",
                                  "--table",  tableFile.string(),
                                  "--log",    s.log.string(),
                                  "--cert",   (tls / "server.pem").string(),
                                  "--key",    (tls / "server-key.pem").string()};
    // Each fault gets an option of its own, and their order is the order in which requests meet
    // them.
    for (const auto& f : faults) args.insert(args.end(), {"--fault", f});
    s.process = std::make_unique<PeerProcess>(ORV_UPDATE_SERVICE, args);
    s.base = s.process->readLine().value_or("");
    s.process->readLine();
    EXPECT_EQ(s.base.rfind("https://127.0.0.1:", 0), 0u) << s.base;
    return s;
  }

  // Every file of the repository, as the cache serves it below `basePath`, with one script.
  nlohmann::json everyPath(const std::string& basePath, const nlohmann::json& script) const {
    nlohmann::json faults = nlohmann::json::object();
    for (const auto& e : fs::recursive_directory_iterator(served)) {
      if (e.is_regular_file()) {
        // The key is the path as requested: the file suite/x below the served folder becomes
        // "/v3/suite/x" for the base path "/v3". Each path has its own copy of the script, so a
        // limit such as three times counts for each file separately.
        faults[basePath + "/" + fs::relative(e.path(), served).string()] = script;
      }
    }
    return faults;
  }

  // The facade as the daemon assembles it, with its identifiers and token set.
  std::shared_ptr<OVNTARN3> makeFacade(const std::string& ruxUrl, const std::string& cdnUrl) {
    auto parameters = RuxRequestParameters::initWithProduct(
        "tovel", "MACOS-LATEST",
        Value::Dictionary{{"Quarnel", Value(Value::Dictionary{{"tag", Value("RECOMMENDED")}})}}, "",
        false);
    // The folders are those of the fixture, so a second facade finds the repository and the saved
    // configuration of the first. The identifiers are not given here; setTenantId() supplies them
    // below.
    auto handler = TARN3Handler::initWithCdnUrl(cdnUrl, "MACOS-LATEST", repoDir.string(),
                                                cidDir.string(), certsDir.string());
    auto requester = RuxRequester::initWithRuxUrl(ruxUrl, true);
    auto rux = RuxHandler::initWithRequestParameters(*parameters, requester);
    auto facade = OVNTARN3::initWithRuxHandler(rux, handler);
    // Waits between attempts are recorded, not slept.
    facade->tarn3Handler()->session().sleep = [this](std::chrono::milliseconds d) {
      waits.push_back(d);
    };
    facade->setTenantId("t1", "d1");
    facade->setJwt("jwt-1");
    return facade;
  }

  static std::string cacheUrl(const Server& cache) {
    // "https://" + host + "/v3", the host being the cache's host and port.
    const std::string base = cache.base;
    return "https://" + base.substr(8, base.size() - 8 - 3) + "/v3";
  }

  std::map<std::string, std::string> expectedTree(int version) const {
    const std::string d = "Orvane Installer/";
    // Between the versions one plugin file disappears and another appears, so comparing the whole
    // tree also shows whether files of the old version were removed.
    if (version == 1) {
      return {{d + "big.bin", bigV1},
              {d + "version.txt", "1"},
              {d + "PlugIns/p.txt", "plugin 1"},
              {d + "PlugIns/gone.txt", "only in 1"}};
    }
    return {{d + "big.bin", bigV2},
            {d + "version.txt", "2"},
            {d + "PlugIns/p.txt", "plugin 2"},
            {d + "PlugIns/new.txt", "only in 2"}};
  }

  fs::path tls, served, repoDir, cidDir, certsDir;
  std::string bigV1, bigV2;
  // Filled by the sleep hook of each facade the fixture makes, so a test that counts waits must
  // clear it first.
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(PackageRoadTest, TwoRunsThroughCacheAndContentNetwork) {
  const auto& pki = platform::codesign::testing::TestTLS::shared();
  // This server outlives both runs and its log keeps growing, which is why the second run compares
  // counts instead of expecting an empty log.
  Server cdn = startRepositoryServer("cdn", "server", "/repo", nlohmann::json::object(), false);

  // Run 1: the update cache answers 503 to everything; the content network serves v1.
  {
    Server rux = startUpdateService("rux1", kSuiteV1);
    Server cache = startRepositoryServer(
        "cache1", "unknown-root", "/v3",
        everyPath("/v3", {{{"kind", "status"}, {"status", 503}, {"times", -1}}}), true);
    auto facade = makeFacade(rux.base, cdn.base);
    Error error("", 0);
    ASSERT_TRUE(facade->performRuxRequest(&error)) << error.localizedDescription();
    // The setting is static, so it belongs to no single facade. It has to be in place before the
    // cache is asked: without this root the handshake would fail and the error would not be the
    // 503 expected below.
    OVNTARN3::setCurrentUpdateCacheCerts({pki.otherRoot.certificate});
    // A separate error keeps the expected cache failure apart from the one reported by the steps
    // that must succeed.
    Error cacheError("", 0);
    EXPECT_FALSE(facade->syncWithUpdateCache(cacheUrl(cache), &cacheError));
    EXPECT_EQ(cacheError.code(), kTARN3ErrorSyncWithUpdateCache);
    // The suite is the first file a sync needs, so the message names its URL together with the
    // status.
    EXPECT_EQ(cacheError.localizedDescription(),
              "Error syncing " + cacheUrl(cache) + "/suite/" + kSuiteV1 + ": 503");
    // The same facade goes on with the content network; the failed cache sync must not leave it in
    // a state that hinders this one.
    ASSERT_TRUE(facade->sync(&error)) << error.localizedDescription();
    ASSERT_TRUE(facade->extractPackages(&error)) << error.localizedDescription();
    EXPECT_EQ(tree(cidDir), expectedTree(1));
    ASSERT_TRUE(facade->purge(&error)) << error.localizedDescription();
    EXPECT_EQ(names(repoDir / "suite"), std::set<std::string>{kSuiteV1});
    // The package kept here is the base for the delta in the second run; if the purge removed it,
    // there would be nothing to rebuild from.
    EXPECT_EQ(names(repoDir / "package"), (std::set<std::string>{"app_1.a.zip", "plugin_1.a.zip"}));
  }

  // Run 2: a new facade on the same folders; the update service names v2; the cache accepts
  // every file three times (202) before it serves it, and insists on the verification authority.
  {
    Server rux = startUpdateService("rux2", kSuiteV2);
    Server cache = startRepositoryServer(
        "cache2", "unknown-root", "/v3",
        everyPath("/v3", {{{"kind", "status"}, {"status", 202}, {"times", 3}}}), true);
    auto facade = makeFacade(rux.base, cdn.base);
    // Taken before the sync, as the first run already left its requests in this log.
    const auto cdnRequestsBefore = jsonLines(cdn.log).size();
    // The list belongs to the fixture and may still hold waits from the first run.
    waits.clear();
    Error error("", 0);
    ASSERT_TRUE(facade->performRuxRequest(&error)) << error.localizedDescription();
    OVNTARN3::setCurrentUpdateCacheCerts({pki.otherRoot.certificate});
    ASSERT_TRUE(facade->syncWithUpdateCache(cacheUrl(cache), &error))
        << error.localizedDescription();
    EXPECT_EQ(jsonLines(cdn.log).size(), cdnRequestsBefore) << "the content network is not asked";
    // Shows that a delta was really used. The package checks further down tell which one was
    // rebuilt.
    EXPECT_GE(facade->tarn3Handler()->session().deltas_synced, 1u);

    // Every file was answered 202 three times and then 200; every package request named the
    // suite that lists it.
    std::map<std::string, std::vector<int>> statuses;
    for (const auto& line : jsonLines(cache.log)) {
      const std::string path = line.at("path");
      // The codes are kept in the order of the log, so the list for a path is the history of its
      // attempts.
      statuses[path].push_back(line.at("status").get<int>());
      if (path.rfind("/v3/package/", 0) == 0) {
        // The authority tells the cache which suite vouches for the package. Suite and delta
        // requests have to come without it, which the other branch checks.
        EXPECT_EQ(line.at("X-Verification-Authority"), std::string("suite/") + kSuiteV2) << path;
      } else {
        EXPECT_TRUE(line.at("X-Verification-Authority").is_null()) << path;
      }
    }
    EXPECT_FALSE(statuses.contains("/v3/package/app_2.b.zip")) << "rebuilt from its delta";
    EXPECT_TRUE(statuses.contains("/v3/package/plugin_2.b.zip"));
    std::size_t served200 = 0;
    for (const auto& [path, list] : statuses) {
      // The exact list also shows that no file is asked for again after its 200.
      EXPECT_EQ(list, (std::vector<int>{202, 202, 202, 200})) << path;
      served200 += list.back() == 200;
    }
    // Each 202 is followed by one wait of 2000 ms, so every served file accounts for three. With
    // three files, for example, the list must hold nine such waits; waits of another length are
    // not counted.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), std::chrono::milliseconds(2000)),
              static_cast<long>(3 * served200));

    ASSERT_TRUE(facade->extractPackages(&error)) << error.localizedDescription();
    // Extraction goes into the folder that still holds the first version, so equality means that
    // gone.txt was removed as well as the new files written.
    EXPECT_EQ(tree(cidDir), expectedTree(2));
    ASSERT_TRUE(facade->purge(&error)) << error.localizedDescription();
    EXPECT_EQ(names(repoDir / "suite"), std::set<std::string>{kSuiteV2});
    EXPECT_EQ(names(repoDir / "package"), (std::set<std::string>{"app_2.b.zip", "plugin_2.b.zip"}));
    // The delta has done its work once the package is rebuilt, and the purge does not keep it.
    EXPECT_TRUE(names(repoDir / "delta").empty());
    // The check of the package names above has already proved that the local file exists, so this
    // is not a comparison of two empty strings.
    EXPECT_EQ(readFile(repoDir / "package" / "app_2.b.zip"),
              readFile(served / "package" / "app_2.b.zip"))
        << "the rebuilt package is the published one, byte for byte";
  }
}

TEST_F(PackageRoadTest, EachFailureWithItsCodeAndText) {
  const auto& pki = platform::codesign::testing::TestTLS::shared();
  Server cdn = startRepositoryServer("cdn", "server", "/repo", nlohmann::json::object(), false);
  // The blocks below share this service. The two faults are meant for the third block, which works
  // because the first two blocks send nothing; a request before it would take the 500 and shift
  // the rest.
  Server rux = startUpdateService("rux", kSuiteV1,
                                  {R"({"kind": "status", "status": 500})", R"({"kind": "empty"})"});
  platform::log::CaptureSink capture;
  auto code = [](Error& e) { return e.code(); };

  {  // No token: 6002, and nothing reaches the service.
    auto facade = makeFacade(rux.base, cdn.base);
    // makeFacade() has set a token, and an empty string takes it away again.
    facade->setJwt("");
    Error e("", 0);
    EXPECT_FALSE(facade->performRuxRequest(&e));
    EXPECT_EQ(code(e), kTARN3ErrorRuxNoJWT);
    EXPECT_EQ(e.localizedDescription(), "JWT must be set to communicate with rux");
    EXPECT_TRUE(jsonLines(rux.log).empty());
  }
  {  // No identifiers: 6003; no URL: 6004 (checked before the identifiers).
    auto facade = makeFacade(rux.base, cdn.base);
    // Missing identifiers appear as "(null)" in the text of the error.
    facade->setTenantId(std::nullopt, std::nullopt);
    Error e("", 0);
    EXPECT_FALSE(facade->performRuxRequest(&e));
    EXPECT_EQ(code(e), kTARN3ErrorRuxNoIdentifiers);
    EXPECT_EQ(e.localizedDescription(),
              "Tenant ((null)) and Device ((null)) ID must be set to perform a RUX request");
    // The identifiers are still missing at this point, so getting the URL's code proves which
    // check comes first.
    facade->setNewRuxUrl("");
    Error u("", 0);
    EXPECT_FALSE(facade->performRuxRequest(&u));
    EXPECT_EQ(code(u), kTARN3ErrorRuxNoURL);
    EXPECT_EQ(u.localizedDescription(), "RUX URL address must be set to perform a RUX request");
    EXPECT_TRUE(jsonLines(rux.log).empty());
  }
  {  // 500, then empty lists, then a wrong token (401).
    auto facade = makeFacade(rux.base, cdn.base);
    Error e500("", 0), empty("", 0), e401("", 0);
    EXPECT_FALSE(facade->performRuxRequest(&e500));
    EXPECT_EQ(code(e500), kTARN3ErrorRuxRequest);
    EXPECT_FALSE(facade->performRuxRequest(&empty));
    EXPECT_EQ(code(empty), kTARN3ErrorNoSuites);
    EXPECT_EQ(empty.localizedDescription(),
              "RUX server did not respond with at least one suite and/or at least one release "
              "group");
    // Both faults are used up, so this refusal comes from the service's own check of the token. It
    // has the same code as the 500: both are failed requests, unlike an answer with empty lists.
    facade->setJwt("jwt-2");
    EXPECT_FALSE(facade->performRuxRequest(&e401));
    EXPECT_EQ(code(e401), kTARN3ErrorRuxRequest);
    const auto sent = jsonLines(rux.log);
    // Three requests from this block and none from those before. ASSERT is needed because the
    // lines below index into the list.
    ASSERT_EQ(sent.size(), 3u);
    // The path carries the tenant and then the device.
    EXPECT_EQ(sent[0].at("path"), "/v3/t1/d1");
    for (const auto& line : sent) {
      EXPECT_TRUE(line.at("headers").contains("Authorization"));
      EXPECT_EQ(line.dump().find("jwt-"), std::string::npos) << "the stand-in's log masks it";
    }
    // The body is compared as text, so the order of the keys and the lack of spaces are fixed too.
    // The key "Quarnel" of the subscriptions dictionary becomes the id and its "tag" entry stands
    // beside it.
    EXPECT_EQ(sent[0].at("body"), R"({"platform_token":"MACOS-LATEST","product":"tovel",)"
                                  R"("schema_version":1,"server":false,)"
                                  R"("subscriptions":[{"id":"Quarnel","tag":"RECOMMENDED"}]})");
    for (const auto& m : capture.messages()) {
      EXPECT_EQ(m.find("jwt-"), std::string::npos) << "no log line of ours holds the token: " << m;
    }
  }
  {  // No content-network URL: 1001, the repository untouched.
    // The update-service request succeeds, as no faults are left and the new facade has the right
    // token, so the failure below is due to the missing URL alone.
    auto facade = makeFacade(rux.base, "");
    Error e("", 0);
    ASSERT_TRUE(facade->performRuxRequest(&e));
    EXPECT_FALSE(facade->sync(&e));
    EXPECT_EQ(code(e), kTARN3ErrorSync);
    EXPECT_EQ(e.localizedDescription(), "No CDN URL provided");
    // The folder exists since SetUp and must still be empty, which also means that no block so far
    // has saved a configuration.
    EXPECT_TRUE(fs::is_empty(repoDir));
  }
  {  // A content network with a certificate of the update caches' CA: 1001, those certificates
     // being trusted for update-cache syncs only.
    Server rogue =
        startRepositoryServer("rogue", "unknown-root", "/repo", nlohmann::json::object(), false);
    // The certificates are set on purpose: the sync must fail although the root of this server's
    // CA is known for update caches.
    OVNTARN3::setCurrentUpdateCacheCerts({pki.otherRoot.certificate});
    auto facade = makeFacade(rux.base, rogue.base);
    Error e("", 0);
    ASSERT_TRUE(facade->performRuxRequest(&e));
    EXPECT_FALSE(facade->sync(&e));
    EXPECT_EQ(code(e), kTARN3ErrorSync);
    // The text names the suite's URL on this server, so the failure happened at the first file.
    EXPECT_NE(e.localizedDescription().find(rogue.base + "/suite/" + kSuiteV1), std::string::npos)
        << e.localizedDescription();
    EXPECT_TRUE(jsonLines(rogue.log).empty()) << "no request got through the handshake";
    EXPECT_FALSE(fs::exists(repoDir / "tarn3.previousConfig"));
  }
  {  // A package damaged after the sync: 2001.
    auto facade = makeFacade(rux.base, cdn.base);
    Error e("", 0);
    ASSERT_TRUE(facade->performRuxRequest(&e));
    // This sync fills the repository and saves the configuration, and the last block depends on
    // both.
    ASSERT_TRUE(facade->sync(&e)) << e.localizedDescription();
    {
      std::fstream f(repoDir / "package" / "plugin_1.a.zip",
                     std::ios::in | std::ios::out | std::ios::binary);
      // Overwrites two bytes at offset 40 and keeps the length, so the checksum has to catch the
      // damage, not the size. The inner block closes the file before the extraction reads it.
      f.seekp(40);
      f.put('\x00');
      f.put('\x01');
    }
    EXPECT_FALSE(facade->extractPackages(&e));
    EXPECT_EQ(code(e), kTARN3ErrorExtractPackages);
    EXPECT_NE(e.localizedDescription().find("plugin_1.a.zip: invalid checksum"), std::string::npos)
        << e.localizedDescription();
  }
  {  // A suite file removed before a new facade purges: 5001.
    // Needs the repository left by the block above. The new facade makes no update-service request
    // and knows the suite from the saved configuration, so the purge looks for a file that is
    // gone.
    fs::remove(repoDir / "suite" / kSuiteV1);
    auto facade = makeFacade(rux.base, cdn.base);
    Error e("", 0);
    EXPECT_FALSE(facade->purge(&e));
    EXPECT_EQ(code(e), kTARN3ErrorPurge);
    EXPECT_NE(e.localizedDescription().find(kSuiteV1), std::string::npos)
        << e.localizedDescription();
  }
}

}  // namespace
