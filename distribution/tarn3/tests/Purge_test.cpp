/*
 * Builds small repositories from a manifest in a temporary folder, purges them, and compares what
 * is left on disk and in the log with the selection that was passed in. The fixture binds its own
 * logger to the thread, so messages written during a purge land in a list the tests can search.
 * Repositories are generated before the session is opened, because the session reads the
 * certificate folder inside the repository. Configurations select suites by file name, and
 * packages and supplements survive through the suites that lead to them.
 */
#include "distribution/tarn3/Purge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/Logging.h"
#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

namespace {

namespace fs = std::filesystem;
using orvlib::logging::Logger;
using orvlib::logging::LogLevel;
using orvlib::logging::LogMetadata;

// Scoped swap of the thread's logger. The initialiser of previous_ runs before the constructor
// body, so the old binding is saved before it is replaced, and the destructor puts it back. The
// bound logger must outlive this object.
class BindThreadLogger {
 public:
  explicit BindThreadLogger(Logger& logger) : previous_(orvlib::logging::ThreadLogger()) {
    orvlib::logging::ThreadLogger() = logger;
  }
  ~BindThreadLogger() { orvlib::logging::ThreadLogger() = previous_; }

 private:
  std::reference_wrapper<Logger> previous_;
};

// The archive name comes from the id and the line from the name, so core1 and core2 become
// core1.zip and core2.zip on the same line "core". Keys in extra are merged last and replace
// defaults of the same name.
nlohmann::json Package(const std::string& id, const std::string& name, const std::string& version,
                       nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json p = {{"id", id},
                      {"name", name},
                      {"version", version},
                      {"nonce", "n"},
                      {"src", id + ".zip"},
                      {"line-id", name},
                      {"files", {{{"name", id}, {"text", id}}}}};
  p.update(extra);
  return p;
}

class Purge : public platform::testing::TempRootTest {
 protected:
  // The base class goes first, as in any gtest override chain; the callback then stores the bare
  // message text and drops the metadata, which lets Logged compare whole strings.
  void SetUp() override {
    TempRootTest::SetUp();
    logger_.SetupCallback([this](const LogMetadata&, const std::string& t) { lines_.push_back(t); },
                          LogLevel::Info);
  }
  bool Logged(const std::string& text) const {
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }
  // Folders are listed as well as files, so an emptied folder still shows up. Sorting is needed
  // because directory iteration has no specified order.
  std::vector<std::string> Files(const fs::path& root) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Logger logger_;
  // Declared after logger_ so that the logger exists when it is bound and is still alive when the
  // old binding is restored.
  BindThreadLogger bind_{logger_};
  std::vector<std::string> lines_;
};

TEST_F(Purge, KeepsCurrentAndPreviousSelectionsAndRemovesDeltasAndStrays) {
  const fs::path repo = tempRoot().root() / "repo";
  // Each package has one route to survival: core1 through Old, core2 through New, and ext through
  // the extras supplement that core1 refers to. Gone and its package are in neither configuration,
  // so both must go.
  const nlohmann::json manifest = {
      {"lzma-preset", 0},
      {"certificates", "certs"},
      {"packages",
       {Package("core1", "core", "1",
                {{"supplement-refs", {{{"src", "extras"}, {"tag", "stable"}}}}}),
        Package("core2", "core", "2"), Package("ext", "ext", "1"), Package("gone", "gone", "1")}},
      {"suites",
       {{{"name", "Old"}, {"version", "1"}, {"nonce", "a"}, {"packages", {"core1"}}},
        {{"name", "New"}, {"version", "2"}, {"nonce", "b"}, {"packages", {"core2"}}},
        {{"name", "Gone"}, {"version", "1"}, {"nonce", "c"}, {"packages", {"gone"}}}}},
      {"supplements", {{{"src", "extras"}, {"name", "Extras"}, {"packages", {"ext"}}}}}};
  standins::repository::Generate(manifest, repo, tempRoot().root());
  fs::create_directories(repo / "delta");
  orvlib::file::FileUtils::WriteFile(repo / "delta" / "x.dat", "d",
                                     orvlib::file::FileUtils::OpenMode::Binary);
  // Two folder levels around a leftover temporary file show that the purge descends into
  // subfolders and removes the folders too, not just files.
  fs::create_directories(repo / "package" / "sub" / "deeper");
  orvlib::file::FileUtils::WriteFile(repo / "package" / "sub" / "deeper" / "~core2.zip~1~2.tmp",
                                     "t", orvlib::file::FileUtils::OpenMode::Binary);

  tarn3::Session session(repo / "certs");
  const tarn3::Repo repository(repo);
  tarn3::Config current;
  // The name is built from the manifest entry: name New, version 2 and nonce b give
  // tarn3.New_2.b.dat.
  current.suites = {"tarn3.New_2.b.dat"};
  tarn3::Config previous;
  previous.suites = {"tarn3.Old_1.a.dat"};
  tarn3::purge(session, repository, current, previous);

  std::vector<std::string> left = Files(repo);
  // Certificate files come from the generator and are not under test here, so paths that begin
  // with "certs" are dropped before comparing.
  left.erase(std::remove_if(left.begin(), left.end(),
                            [](const std::string& f) { return f.rfind("certs", 0) == 0; }),
             left.end());
  // The delta folder itself stays while its x.dat is gone, and package/sub has vanished as a
  // whole. The order must match the sorted output of Files.
  const std::vector<std::string> expected = {"delta",
                                             "package",
                                             "package/core1.zip",
                                             "package/core2.zip",
                                             "package/ext.zip",
                                             "suite",
                                             "suite/tarn3.New_2.b.dat",
                                             "suite/tarn3.Old_1.a.dat",
                                             "supplement",
                                             "supplement/tarn3.extras.dat"};
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(Logged("Purging " + (repo / "package" / "gone.zip").string()));
  // The message for a folder ends in a backslash whatever separator the path itself uses.
  EXPECT_TRUE(Logged("Purging dir " + (repo / "package" / "sub" / "deeper").string() + "\\"));

  // Without the previous configuration only the current selection stays.
  tarn3::purge(session, repository, current, std::nullopt);
  // Old was the sole way to core1, and core1 the sole way to extras, so dropping the previous
  // configuration removes both.
  EXPECT_FALSE(fs::exists(repo / "package" / "core1.zip"));
  EXPECT_FALSE(fs::exists(repo / "supplement" / "tarn3.extras.dat"));
  EXPECT_TRUE(fs::exists(repo / "package" / "core2.zip"));
}

TEST_F(Purge, MissingFoldersAreNothingToPurge) {
  const fs::path repo = tempRoot().root() / "repo";
  const nlohmann::json manifest = {
      {"lzma-preset", 0},
      {"certificates", "certs"},
      {"packages", {Package("core", "core", "1")}},
      {"suites", {{{"name", "S"}, {"version", "1"}, {"nonce", "a"}, {"packages", {"core"}}}}}};
  standins::repository::Generate(manifest, repo, tempRoot().root());
  // remove_all accepts a folder that does not exist, so this works whether or not the generator
  // created it.
  fs::remove_all(repo / "supplement");
  fs::remove_all(repo / "delta");
  tarn3::Session session(repo / "certs");
  tarn3::Config config;
  config.suites = {"tarn3.S_1.a.dat"};
  EXPECT_NO_THROW(tarn3::purge(session, tarn3::Repo(repo), config, std::nullopt));
  EXPECT_TRUE(Logged("No supplement present in " + repo.string() + " to purge"));
  EXPECT_TRUE(Logged("No delta present in " + repo.string() + " to purge"));
  EXPECT_TRUE(fs::exists(repo / "package" / "core.zip"));

  // A document of the selection that cannot be loaded ends the purge before anything goes.
  config.suites.insert("tarn3.Missing_1.a.dat");
  // The stray file is the probe: it belongs to no package, so its survival shows that the
  // selection is loaded completely before deletion starts.
  orvlib::file::FileUtils::WriteFile(repo / "package" / "stray", "s",
                                     orvlib::file::FileUtils::OpenMode::Binary);
  EXPECT_THROW(tarn3::purge(session, tarn3::Repo(repo), config, std::nullopt), std::exception);
  EXPECT_TRUE(fs::exists(repo / "package" / "stray"));
}

}  // namespace
