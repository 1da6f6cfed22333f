/*
 * Checks how suite and supplement XML turns into records, first from text held in memory and then
 * from signed files on disk. Loading from a string involves no verifier, so those tests pin the
 * field mapping, the number and timestamp parsing and the error texts on their own. The last test
 * generates a repository below a temporary root and loads it by path, with a verifier built from
 * the certs folder of that same repository, so generation has to come first.
 */
#include "distribution/tarn3/Metadata.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "distribution/tarn3/PugiUtils.h"
#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

namespace {

namespace fs = std::filesystem;

// Turns the outcome of a load into one string, so that success and an exact error text can be
// compared by the same EXPECT_EQ. Anything thrown that does not derive from std::exception passes
// through and fails the test.
std::string Failure(const std::function<void()>& load) {
  try {
    load();
    return "loaded";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(Metadata, SuiteDocumentsMapOntoTheRecords) {
  const tarn3::Suite suite = tarn3::load_suite(std::string(R"(<?xml version="1.0"?>
<suite name="Orvane" version="2024.1" nonce="n1" marketing-version="24.1">
  <package-ref src="core.zip" size="  12abc" sha256="ab">
    <name>core</name><version>2</version><nonce>x</nonce><line-id>L</line-id>
    <compat-code>C</compat-code><description><![CDATA[a <b> c]]></description>
    <decode-path>bin</decode-path>
    <thumbprint include-root="yes"/>
    <define-symbolic-paths><symbolic-path id="APP"/><symbolic-path/></define-symbolic-paths>
    <features><feature name="f1"/><feature name="f2"/></features>
    <platforms><platform name="MACOS-LATEST"/></platforms>
    <tags><tag name="stable"><release-group name="g1"/><release-group name="g2"/></tag><tag name="beta"/></tags>
    <supplement-ref src="extras" tag="stable" decode-path="x"/>
    <supplement-ref src="more"/>
  </package-ref>
  <package-ref src="plain.zip" size="7"><decode-path></decode-path><name><b>element</b>text</name>
    <thumbprint include-root="no"/></package-ref>
</suite>)"));
  EXPECT_EQ(suite.name, "Orvane");
  EXPECT_EQ(suite.version, "2024.1");
  EXPECT_EQ(suite.nonce, "n1");
  EXPECT_EQ(suite.marketing_version, "24.1");
  // No file was involved, so the filename stays empty.
  EXPECT_EQ(suite.filename, "");
  ASSERT_EQ(suite.package_refs.size(), 2u);
  const auto& core = suite.package_refs[0];
  EXPECT_EQ(core.src, "core.zip");
  // The attribute is "  12abc": leading blanks are skipped and parsing stops at the first
  // character that is no digit, which leaves 12.
  EXPECT_EQ(core.size, 12u);
  EXPECT_EQ(core.sha256, "ab");
  EXPECT_EQ(core.name, "core");
  EXPECT_EQ(core.nonce, "x");
  EXPECT_EQ(core.line_id, "L");
  EXPECT_EQ(core.compat_code, "C");
  // Inside CDATA the <b> is plain text, unlike the <b> element in the second package's name.
  EXPECT_EQ(core.description, "a <b> c");
  EXPECT_EQ(core.decode_path, "bin");
  EXPECT_TRUE(core.has_decode_path);
  EXPECT_TRUE(core.include_root);
  // A symbolic-path without an id still adds an entry, an empty string, so the list keeps one item
  // per element.
  EXPECT_EQ(core.symbolic_paths, (std::vector<std::string>{"APP", ""}));
  EXPECT_EQ(core.features, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(core.platforms, (std::vector<std::string>{"MACOS-LATEST"}));
  ASSERT_EQ(core.tags.size(), 2u);
  EXPECT_EQ(core.tags[0].release_groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(core.tags[1].release_groups.empty());
  ASSERT_EQ(core.supplement_refs.size(), 2u);
  EXPECT_EQ(core.supplement_refs[0].decode_path, "x");
  EXPECT_EQ(core.supplement_refs[1].tag, "");
  const auto& plain = suite.package_refs[1];
  // An empty decode-path element counts as absent: the path falls back to "." and the flag stays
  // false.
  EXPECT_EQ(plain.decode_path, ".");
  EXPECT_FALSE(plain.has_decode_path);
  EXPECT_FALSE(plain.include_root);
  EXPECT_EQ(plain.name, "");  // the first child is an element
}

TEST(Metadata, SizesAndRootsAndTimestamps) {
  // The expected text "stoull" is what libstdc++ puts into both invalid_argument and out_of_range,
  // so this table cannot tell the two apart; the EXPECT_THROW checks below do. std::stoull alone
  // would accept "-1" and wrap it to 18446744073709551615, so the loader has to refuse the sign
  // itself. That same number written out is the largest 64-bit value and loads, while one more
  // overflows.
  struct Case {
    const char* size;
    const char* expected;
  } sizes[] = {
      {"-1", "stoull"},
      {"", "stoull"},
      {"abc", "stoull"},
      {"18446744073709551616", "stoull"},
      {"18446744073709551615", "loaded"},
      {"\t 5", "loaded"},
  };
  for (const auto& c : sizes) {
    const std::string xml = std::string("<suite><package-ref size=\"") + c.size + "\"/></suite>";
    EXPECT_EQ(Failure([&] { tarn3::load_suite(xml); }), c.expected) << c.size;
  }
  EXPECT_THROW(
      tarn3::load_suite(std::string("<suite><package-ref size=\"99999999999999999999\"/></suite>")),
      std::out_of_range);
  // A missing size attribute fails as an empty one does, instead of counting as 0.
  EXPECT_THROW(tarn3::load_suite(std::string("<suite><package-ref/></suite>")),
               std::invalid_argument);

  // Element names are case-sensitive, so <Suite> is not accepted as the root.
  EXPECT_EQ(Failure([] { tarn3::load_suite(std::string("<Suite name=\"x\"/>")); }),
            "Malformed suite: root element is not <suite>");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the XML
  // parser's own wording after it open.
  EXPECT_EQ(Failure([] {
              tarn3::load_suite(std::string("<suite>"));
            }).rfind("Cannot parse suite XML: ", 0),
            0u);
  EXPECT_EQ(Failure([] { tarn3::load_supplement(std::string("<supplement name=\"s\"/>")); }),
            "Invalid timestamp");
  EXPECT_EQ(Failure([] { tarn3::load_supplement(std::string("<suite/>")); }),
            "Malformed supplement: root element is not <supplement>");

  const auto supplement = tarn3::load_supplement(std::string(
      R"(<supplement name="extras" timestamp="2024-02-03T04:05:06Z"><package-ref size="1"><decode-path>bin</decode-path></package-ref></supplement>)"));
  EXPECT_EQ(supplement.name, "extras");
  // The trailing Z means UTC: 2024-02-03 begins at 1706918400, and 04:05:06 adds 14706 seconds.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(supplement.timestamp.time_since_epoch())
          .count(),
      1706933106);
  EXPECT_EQ(supplement.decode_path, ".");
  ASSERT_EQ(supplement.package_refs.size(), 1u);
  EXPECT_FALSE(supplement.package_refs[0].has_decode_path);  // only suites set it
}

class GeneratedMetadata : public platform::testing::TempRootTest {};

TEST_F(GeneratedMetadata, SignedDocumentsOfTheGeneratorLoadAndFaultsFail) {
  const nlohmann::json manifest = nlohmann::json::parse(R"({
    "lzma-preset": 0,
    "encoding": 1,
    "packages": [{"name": "core", "version": "2", "nonce": "b", "decode-path": "bin",
                  "features": ["f"], "files": [{"name": "a.txt", "text": "alpha"}]}],
    "suites": [{"name": "Orvane", "version": "1.0", "nonce": "n", "marketing-version": "1",
                "packages": ["core"]}],
    "supplements": [{"src": "extras", "name": "Extras", "timestamp": "2024-05-06T07:08:09Z",
                     "packages": ["core"]}]
  })");
  const fs::path repo = tempRoot().root() / "repo";
  standins::repository::Generate(manifest, repo, tempRoot().root());
  crypto::signature_verifier verifier(repo / "certs");
  // The file name is built from the manifest's suite name, version and nonce: Orvane, 1.0 and n.
  const auto suite = tarn3::load_suite(repo / "suite" / "tarn3.Orvane_1.0.n.dat", verifier);
  EXPECT_EQ(suite.name, "Orvane");
  ASSERT_EQ(suite.package_refs.size(), 1u);
  EXPECT_EQ(suite.package_refs[0].src, "core_2.b.zip");
  EXPECT_EQ(suite.package_refs[0].size, fs::file_size(repo / "package" / "core_2.b.zip"));
  EXPECT_TRUE(suite.package_refs[0].has_decode_path);
  const auto supplement =
      tarn3::load_supplement(repo / "supplement" / "tarn3.extras.dat", verifier);
  // The supplement's file is named after its src, "extras", while the record carries the name
  // written in the document, "Extras".
  EXPECT_EQ(supplement.name, "Extras");

  // Same manifest plus two faults, generated into a separate folder. The verifier below uses that
  // folder's own certs, so the refusal comes from the faults and not from checking against another
  // repository's certificates.
  nlohmann::json foreign = manifest;
  foreign["faults"] = {{"foreign-root", true}, {"extra-record-algorithm", 4}};
  const fs::path other = tempRoot().root() / "other";
  standins::repository::Generate(foreign, other, tempRoot().root());
  crypto::signature_verifier foreignVerifier(other / "certs");
  EXPECT_EQ(Failure([&] {
              tarn3::load_suite(other / "suite" / "tarn3.Orvane_1.0.n.dat", foreignVerifier);
            }),
            "Could not verify any signatures: refusing to load unverified content");
}

}  // namespace
