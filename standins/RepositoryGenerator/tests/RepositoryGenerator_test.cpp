/*
 * Checks the generated repository by reading it back with the tarn3 loaders and a verifier built
 * from its own certs folder. The first test runs the generator as a separate process; the others
 * call Generate directly, once with fault switches and once with a manifest that must be refused.
 * All start from the same manifest text and work below the fixture's temporary root, where b.bin
 * has to exist before generation because the manifest names it by path.
 */
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

#include <gtest/gtest.h>

#include <string>

#include "distribution/tarn3/Packages.h"
#include "distribution/tarn3/SignedData.h"
#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::FileUtils::OpenMode;
using orvlib::file::FileUtils::ReadFile;
using orvlib::file::FileUtils::WriteFile;

const char* kManifest = R"({
  "encoding": 0,
  "packages": [{"name": "core", "version": "2", "nonce": "b", "src": "core.zip",
                "files": [{"name": "a.txt", "text": "alpha"}, {"name": "b.bin", "path": "b.bin"}],
                "earlier": [{"version": "1", "nonce": "a",
                             "files": [{"name": "a.txt", "text": "old alpha"}]}]}],
  "suites": [{"name": "Orvane", "version": "1.0", "nonce": "n", "packages": ["core"]}],
  "supplements": [{"src": "extras", "timestamp": "2024-05-06T07:08:09Z", "packages": ["core"]}]
})";

class RepositoryGenerator : public platform::testing::TempRootTest {
 protected:
  fs::path Path(const std::string& name) { return tempRoot().root() / name; }
};

TEST_F(RepositoryGenerator, TheProgramWritesARepositoryFromAManifest) {
  WriteFile(Path("manifest.json"), kManifest, OpenMode::Binary);
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  WriteFile(Path("b.bin"), std::string("\0\1\2", 3), OpenMode::Binary);
  platform::testing::PeerProcess generator(ORV_REPOSITORY_GENERATOR,
                                           {Path("manifest.json").native(), Path("repo").native()});
  ASSERT_EQ(generator.wait(), 0);

  const fs::path repo = Path("repo");
  crypto::signature_verifier verifier(repo / "certs");
  // The file name joins the manifest's name, version and nonce: Orvane, 1.0 and n give
  // tarn3.Orvane_1.0.n.dat.
  const auto suite = tarn3::load_suite(repo / "suite" / "tarn3.Orvane_1.0.n.dat", verifier);
  ASSERT_EQ(suite.package_refs.size(), 1u);
  const auto& ref = suite.package_refs[0];
  auto reader = tarn3::load_package(ref, repo / "package" / "core.zip");
  EXPECT_EQ(reader.OpenEntry("b.bin").ReadString(), std::string("\0\1\2", 3));
  // The current version is stored under its src, core.zip, while the earlier one is named from
  // version and nonce: 1 and a give core_1.a.zip. The delta's name joins both versions.
  EXPECT_TRUE(fs::exists(repo / "package" / "core_1.a.zip"));
  EXPECT_TRUE(fs::exists(repo / "delta" / "core_1.a_2.b.dat"));
  const auto supplement =
      tarn3::load_supplement(repo / "supplement" / "tarn3.extras.dat", verifier);
  EXPECT_EQ(supplement.name, "extras");

  // Encoding 0 on request; one SHA-384 record.
  tarn3::SignedDataEncoding encoding;
  const auto blob = tarn3::parse_signed_data(
      ReadFile(repo / "suite" / "tarn3.Orvane_1.0.n.dat", OpenMode::Binary), encoding);
  EXPECT_EQ(encoding, tarn3::Stored);
  ASSERT_EQ(blob.signatures.size(), 1u);
  EXPECT_EQ(blob.signatures[0].algorithm, 8);
  EXPECT_EQ(blob.signatures[0].intermediates.size(), 1u);
}

TEST_F(RepositoryGenerator, FaultSwitches) {
  WriteFile(Path("b.bin"), "b", OpenMode::Binary);
  nlohmann::json manifest = nlohmann::json::parse(kManifest);
  // Each switch spoils a different part of the output, so one run can check all four separately.
  manifest["faults"] = {{"suite-file-name", "tarn3.elsewhere.dat"},
                        {"older-supplement", true},
                        {"wrong-hash-package", "core.zip"},
                        {"extra-record-algorithm", 4}};
  const fs::path repo = Path("faulty");
  standins::repository::Generate(manifest, repo, tempRoot().root());
  crypto::signature_verifier verifier(repo / "certs");

  EXPECT_FALSE(fs::exists(repo / "suite" / "tarn3.Orvane_1.0.n.dat"));
  const auto suite = tarn3::load_suite(repo / "suite" / "tarn3.elsewhere.dat", verifier);
  // The suite itself still loads; only the package fails against its reference.
  EXPECT_THROW(tarn3::load_package(suite.package_refs.at(0), repo / "package" / "core.zip"),
               std::runtime_error);

  const auto supplement =
      tarn3::load_supplement(repo / "supplement" / "tarn3.extras.dat", verifier);
  // 1714979289 is the manifest's 2024-05-06T07:08:09Z in seconds; the older supplement is expected
  // exactly one day, 86400 seconds, before it.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(supplement.timestamp.time_since_epoch())
          .count(),
      1714979289 - 86400);

  tarn3::SignedDataEncoding encoding;
  const auto blob = tarn3::parse_signed_data(
      ReadFile(repo / "suite" / "tarn3.elsewhere.dat", OpenMode::Binary), encoding);
  // The extra record comes after the normal one, so index 1 holds algorithm 4.
  ASSERT_EQ(blob.signatures.size(), 2u);
  EXPECT_EQ(blob.signatures[1].algorithm, 4);
}

TEST_F(RepositoryGenerator, BadManifestsAreRefusedWithTheReason) {
  nlohmann::json manifest = nlohmann::json::parse(kManifest);
  manifest["suites"][0]["packages"] = {"missing"};
  WriteFile(Path("b.bin"), "b", OpenMode::Binary);
  try {
    standins::repository::Generate(manifest, Path("bad"), tempRoot().root());
    // Reached only if Generate accepts the manifest; an exception of another type also fails the
    // test, as it is not caught here.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("names a package the manifest does not define"),
              std::string::npos);
  }
}

}  // namespace
