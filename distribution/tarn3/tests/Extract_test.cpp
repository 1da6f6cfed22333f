/*
 * Checks how packages of the selected suites are unpacked into a target folder, with the "@"
 * symbols in their decode paths replaced by real folders. The fixture generates a small repository
 * on disk, and its tests run extract_to() on suites picked for one outcome each: a normal run, a
 * duplicate symbol or a climbing one. The last test calls resolve_symbols() directly with a
 * hand-made table and needs no repository.
 */
#include "distribution/tarn3/Extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::FileUtils::OpenMode;

// Builds a manifest package with a single file, `<id>.txt`, whose text is the id, so the content
// tells which package a file came from. Keys in `extra` replace those of the same name.
nlohmann::json Package(const std::string& id, const std::string& decodePath,
                       nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json p = {{"id", id},
                      {"name", id},
                      {"version", "1"},
                      {"nonce", "n"},
                      {"src", id + ".zip"},
                      {"line-id", id},
                      {"decode-path", decodePath},
                      {"files", {{{"name", id + ".txt"}, {"text", id}}}}};
  p.update(extra);
  return p;
}

class Extraction : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    repo_ = tempRoot().root() / "repo";
    target_ = tempRoot().root() / "target";
    // "app" defines @Res and "plugin" unpacks below it, so plugin.txt lands in
    // Contents/Resources/extra. No package defines @Nope. "twin" defines @Res a second time, and
    // a/../../b normalizes to ../b, one level above its starting folder.
    const nlohmann::json manifest = {
        {"lzma-preset", 0},
        {"certificates", "certs"},
        {"packages",
         {Package("app", "Contents/Resources", {{"symbolic-paths", {"@Res"}}}),
          Package("plugin", "@Res/extra"), Package("orphan", "@Nope/y"),
          Package("twin", "Other", {{"symbolic-paths", {"@Res"}}}),
          Package("climber", "a/../../b", {{"symbolic-paths", {"@Up"}}})}},
        {"suites",
         {{{"name", "Main"},
           {"version", "1"},
           {"nonce", "a"},
           {"packages", {"app", "plugin", "orphan"}}},
          {{"name", "Dup"}, {"version", "1"}, {"nonce", "a"}, {"packages", {"app", "twin"}}},
          {{"name", "Up"}, {"version", "1"}, {"nonce", "a"}, {"packages", {"climber"}}}}}};
    standins::repository::Generate(manifest, repo_, tempRoot().root());
    // Suite files are named from name, version and nonce: Main, 1 and a give tarn3.Main_1.a.dat.
    config_.suites = {"tarn3.Main_1.a.dat"};
  }
  std::string Read(const fs::path& p) {
    return orvlib::file::FileUtils::ReadFile(p, OpenMode::Binary);
  }
  std::int64_t MTimeNs(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // In nanoseconds, so that a rewrite within the same second still shows.
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }

  fs::path repo_;
  fs::path target_;
  tarn3::Config config_;
};

TEST_F(Extraction, ResolvesSymbolsSkipsUndefinedOnesAndPrunesTheRest) {
  fs::create_directories(target_ / "stale" / "deep");
  // A file that no package supplies, two folders deep: both the file and the folders above it have
  // to go.
  orvlib::file::FileUtils::WriteFile(target_ / "stale" / "deep" / "old", "x", OpenMode::Binary);
  tarn3::Session session(repo_ / "certs");
  const tarn3::Repo repo(repo_);
  tarn3::extract_to(session, repo, config_, target_);
  EXPECT_EQ(Read(target_ / "Contents/Resources/app.txt"), "app");
  EXPECT_EQ(Read(target_ / "Contents/Resources/extra/plugin.txt"), "plugin");
  EXPECT_FALSE(fs::exists(target_ / "stale"));
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(target_)) {
    files += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 2u);  // the orphan's entry was skipped

  // A second run writes nothing and deletes nothing.
  const auto before = MTimeNs(target_ / "Contents/Resources/app.txt");
  const auto beforePlugin = MTimeNs(target_ / "Contents/Resources/extra/plugin.txt");
  tarn3::extract_to(session, repo, config_, target_);
  EXPECT_EQ(MTimeNs(target_ / "Contents/Resources/app.txt"), before);
  EXPECT_EQ(MTimeNs(target_ / "Contents/Resources/extra/plugin.txt"), beforePlugin);

  // A package damaged after the sync fails the extraction; the target keeps its files.
  const fs::path package = repo.get_package_file("plugin.zip");
  std::string bytes = Read(package);
  // One flipped bit leaves the size as it was, so the checksum has to catch it.
  bytes[bytes.size() / 2] ^= 0x01;
  orvlib::file::FileUtils::WriteFile(package, bytes, OpenMode::Binary);
  try {
    tarn3::extract_to(session, repo, config_, target_);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(": invalid checksum: expected "), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Read(target_ / "Contents/Resources/app.txt"), "app");
  EXPECT_EQ(Read(target_ / "Contents/Resources/extra/plugin.txt"), "plugin");
}

TEST_F(Extraction, RefusesDuplicateAndClimbingSymbolsBeforeWritingAnything) {
  struct Case {
    const char* suite;
    const char* error;
  };
  const Case cases[] = {
      {"tarn3.Dup_1.a.dat",
       "Sync error: duplicate symbol @Res: defined in package twin.zip, but already defined by "
       "app.zip"},
      {"tarn3.Up_1.a.dat", "Sync error: symbol @Up defined in package climber.zip has a path"},
  };
  for (const auto& c : cases) {
    tarn3::Session session(repo_ / "certs");
    tarn3::Config config;
    config.suites = {c.suite};
    int progressCalls = 0;
    session.progress_callback = [&](const tarn3::Session::Progress&) { ++progressCalls; };
    try {
      tarn3::extract_to(session, tarn3::Repo(repo_), config, target_);
      ADD_FAILURE() << c.suite;
    } catch (const std::runtime_error& e) {
      // rfind() from position 0 matches only at the start, so the message may go on after the
      // expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    // SetUp() does not create target_, so its presence would mean that the extraction had begun to
    // write.
    EXPECT_FALSE(fs::exists(target_)) << c.suite;
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(session.progress_callback);  // the caller's callback is back
  }
}

TEST(SymbolResolution, OnlyTheFirstElementIsASymbol) {
  const tarn3::SymbolTable symbols = {{"@Res", {"Contents/Resources", "app.zip"}},
                                      {"@Root", {"", "root.zip"}}};
  struct Case {
    const char* in;
    bool extract;
    const char* out;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain/x", true, "plain/x"},
      {"a/@Res/x", true, "a/@Res/x"},
      {"@Res/extra/x.txt", true, "Contents/Resources/extra/x.txt"},
      {"@Root/x", true, "x"},
      {"@Nope/x", false, "@Nope/x"},
  };
  for (const auto& c : cases) {
    // The path is changed in place, and the result says whether to extract the entry. @Root stands
    // for an empty folder, so "@Root/x" becomes "x"; the unknown "@Nope/x" gives false and stays
    // as it was.
    fs::path p = c.in;
    EXPECT_EQ(tarn3::resolve_symbols(symbols, p), c.extract) << c.in;
    EXPECT_EQ(p, fs::path(c.out)) << c.in;
  }
}

}  // namespace
