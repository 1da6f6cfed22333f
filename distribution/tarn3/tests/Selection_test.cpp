/*
 * Covers the choice of packages in two layers. The rule tests feed hand-made references to version
 * comparison, filtering, suite ordering, path joining and the pick of one package per line. The
 * walk test then generates a repository and records the visitor's callbacks as text, which pins
 * down both their order and the values they carry, before it runs listing and lookup on the same
 * session and configuration.
 */
#include "distribution/tarn3/Selection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/Manifest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

namespace {

namespace fs = std::filesystem;

// The name is copied from ref.src because the parameter src has already been moved from.
tarn3::PackageRef Ref(std::string src, std::string line, std::string version) {
  tarn3::PackageRef ref;
  ref.src = std::move(src);
  ref.name = ref.src;
  ref.line_id = std::move(line);
  ref.version = std::move(version);
  return ref;
}

TEST(SelectionRules, SemverCompare) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Components are compared as numbers, so 1.2 is below 1.10. A missing component ranks below a
  // present one, even a zero: "1" is less than "1.0", and "" is less than "0". An empty component
  // between dots counts as 0, and so does text that is not entirely a number ("x", "3a") or a
  // number too large to hold. Leading blanks and a minus sign are accepted.
  const Case cases[] = {
      {"1.2", "1.10", -1},   {"2", "10", -1},     {"1.0", "1", 1}, {"1", "1.0", -1},
      {"1..2", "1.0.2", 0},  {"", "0", -1},       {"", "", 0},     {"x", "0", 0},
      {" 3", "3", 0},        {"-1", "0", -1},     {"3a", "0", 0},  {"99999999999", "0", 0},
      {"1.2.3", "1.2.3", 0}, {"2.0", "1.9.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarn3::semver_cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(SelectionRules, IncludePackage) {
  struct Case {
    const char* what;
    std::optional<std::string> platform;
    std::set<std::string> features;
    std::set<std::string> groups;
    std::vector<std::string> refPlatforms;
    std::vector<std::string> refFeatures;
    std::vector<tarn3::PackageRef::ReleaseTag> refTags;
    std::optional<std::string> tag;
    const char* reason;  // empty: accepted
  };
  // Platform is tested before features, and the reason names the first test that fails. An unset
  // platform filter or an empty feature set lets everything through, as does a reference that
  // lists no platforms. Tags matter only when a tag is asked for and the reference has some. The
  // tag must then be found by name, and its groups must overlap the configured ones unless either
  // side is empty. With two entries named "t", the first decides: its group h misses the
  // configured g, and the second entry is not consulted.
  const std::vector<Case> cases = {
      {"no filters", {}, {}, {}, {"P"}, {"f"}, {{"t", {"g"}}}, "x", "different tag"},
      {"platform listed", "P", {}, {}, {"Q", "P"}, {}, {}, {}, ""},
      {"platform not listed", "P", {}, {}, {"Q"}, {}, {}, {}, "incompatible platform"},
      {"no platforms listed", "P", {}, {}, {}, {}, {}, {}, ""},
      {"feature none matching", {}, {"a"}, {}, {}, {"b"}, {}, {}, "no matching features"},
      {"feature matching", {}, {"a", "b"}, {}, {}, {"b"}, {}, {}, ""},
      {"platform before features", "P", {"a"}, {}, {"Q"}, {"b"}, {}, {}, "incompatible platform"},
      {"suite ignores tags", {}, {}, {"g"}, {}, {}, {{"t", {"h"}}}, {}, ""},
      {"no release tags", {}, {}, {"g"}, {}, {}, {}, "t", ""},
      {"tag without groups", {}, {}, {"g"}, {}, {}, {{"t", {}}}, "t", ""},
      {"no configured groups", {}, {}, {}, {}, {}, {{"t", {"h"}}}, "t", ""},
      {"group matches", {}, {}, {"g", "h"}, {}, {}, {{"t", {"h"}}}, "t", ""},
      {"group differs", {}, {}, {"g"}, {}, {}, {{"t", {"h"}}}, "t", "different tag"},
      {"first tag of the name decides",
       {},
       {},
       {"g"},
       {},
       {},
       {{"t", {"h"}}, {"t", {"g"}}},
       "t",
       "different tag"},
  };
  for (const auto& c : cases) {
    tarn3::Config config;
    config.platform_filter = c.platform;
    config.features = c.features;
    config.release_groups = c.groups;
    tarn3::PackageRef ref = Ref("p", "L", "1");
    ref.platforms = c.refPlatforms;
    ref.features = c.refFeatures;
    ref.tags = c.refTags;
    std::string reason;
    EXPECT_EQ(tarn3::include_package(config, ref, c.tag, reason), std::string(c.reason).empty())
        << c.what;
    // On acceptance the reason must stay untouched, so an empty string is compared here too.
    EXPECT_EQ(reason, c.reason) << c.what;
  }
}

TEST(SelectionRules, SuiteOrderPutsTheFirstSkylineSuiteFirst) {
  using V = std::vector<std::string>;
  struct Case {
    std::set<std::string> in;
    V out;
  };
  // The input is a set and arrives sorted. The first Skyline suite swaps places with the front
  // element instead of shifting the others: a, b, S1, S2 becomes S1, b, a, S2, so "a" ends up
  // behind "b". Without such a suite the sorted order stands.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"b", "a"}, {"a", "b"}},
      {{"a", "b", "tarn3.WindowsSkyline_2", "tarn3.WindowsSkyline_1"},
       {"tarn3.WindowsSkyline_1", "b", "a", "tarn3.WindowsSkyline_2"}},
      {{"A", "tarn3.WindowsSkyline_"}, {"tarn3.WindowsSkyline_", "A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarn3::reordered_suites(c.in), c.out);
  }
}

TEST(SelectionRules, DecodedPathsAndChoiceOfLines) {
  // Joining drops "." components and a trailing slash but keeps "..", so "x" and "../y" are not
  // collapsed. An absolute second path replaces the base.
  EXPECT_EQ(tarn3::decode_path("", "."), "");
  EXPECT_EQ(tarn3::decode_path("", "a/./b/"), "a/b");
  EXPECT_EQ(tarn3::decode_path("x", "../y"), "x/../y");
  EXPECT_EQ(tarn3::decode_path("x", "/abs"), "/abs");

  const std::vector<tarn3::PackageRef> refs = {Ref("b1", "B", "1.0"), Ref("a1", "A", "2"),
                                               Ref("b2", "B", "1.10"), Ref("b3", "B", "1.10.0"),
                                               Ref("b4", "B", "1.10.0")};
  // One reference per line remains, ordered by line id, so A precedes B although B was met first.
  // On line B, 1.10 beats 1.0 and is itself beaten by 1.10.0, which has one more component.
  const auto chosen = tarn3::include_package_refs("S", refs, {}, std::nullopt);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].src, "a1");
  EXPECT_EQ(chosen[1].src, "b3");  // of equal versions the first met stays
  tarn3::PackageRef tagged = Ref("t", "T", "1");
  tagged.tags = {{"other", {}}};
  // Without a requested tag the "other" tag is ignored and the package passes. Asking for "stable"
  // rejects it, and a list with no match left is an error, not an empty result.
  EXPECT_TRUE(tarn3::include_package_refs("S", {tagged}, {}, std::nullopt).size() == 1);
  try {
    tarn3::include_package_refs("Sup", {tagged}, {}, std::string("stable"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Sync error: while searching for packages in supplement Sup for tag stable: no "
                 "matching packages were found");
  }
}

class SelectionWalk : public platform::testing::TempRootTest {};

TEST_F(SelectionWalk, WalksSuitesThenSupplementsThenPackagesWithDecodedPaths) {
  const fs::path repo = tempRoot().root() / "repo";
  // Each package tests one rule: app and old share line L1, so version 2 wins; win is limited to
  // another platform than the configured one; beta carries a tag that differs from the "stable"
  // requested through app's supplement reference. That leaves app and ext.
  const nlohmann::json manifest = {
      {"lzma-preset", 0},
      {"certificates", "certs"},
      {"packages",
       {{{"id", "app"},
         {"name", "app"},
         {"version", "2"},
         {"nonce", "a"},
         {"src", "app.zip"},
         {"line-id", "L1"},
         {"decode-path", "Contents/Resources"},
         {"symbolic-paths", {"@Res"}},
         {"supplement-refs", {{{"src", "extras"}, {"tag", "stable"}, {"decode-path", "x/./"}}}},
         {"files", {{{"name", "a.txt"}, {"text", "a"}}}}},
        {{"id", "old"},
         {"name", "app"},
         {"version", "1"},
         {"nonce", "o"},
         {"src", "old.zip"},
         {"line-id", "L1"},
         {"files", {{{"name", "a.txt"}, {"text", "o"}}}}},
        {{"id", "win"},
         {"name", "win"},
         {"version", "1"},
         {"nonce", "w"},
         {"src", "win.zip"},
         {"line-id", "L2"},
         {"platforms", {"WIN"}},
         {"files", {{{"name", "w"}, {"text", "w"}}}}},
        standins::repository::manifest::ext(),
        {{"id", "beta"},
         {"name", "beta"},
         {"version", "1"},
         {"nonce", "b"},
         {"src", "beta.zip"},
         {"line-id", "L4"},
         {"tags", {{{"name", "beta"}}}},
         {"files", {{{"name", "b"}, {"text", "b"}}}}}}},
      {"suites",
       {{{"name", "Orvane"},
         {"version", "1.0"},
         {"nonce", "n"},
         {"packages", {"old", "app", "win"}}}}},
      {"supplements", {{{"src", "extras"}, {"name", "Extras"}, {"packages", {"ext", "beta"}}}}}};
  standins::repository::Generate(manifest, repo, tempRoot().root());
  tarn3::Session session(repo / "certs");
  const tarn3::Repo repository(repo);
  tarn3::Config config;
  config.platform_filter = "MAC";
  config.suites = {"tarn3.Orvane_1.0.n.dat"};

  std::vector<std::string> events;
  std::vector<tarn3::Session::Progress> progress;
  // The callback stays set on the session, so the number of reports is checked before later calls
  // use the same session.
  session.progress_callback = [&](const tarn3::Session::Progress& p) { progress.push_back(p); };
  tarn3::Visitor visitor;
  visitor.on_suite_name = [&](const std::string& n) { events.push_back("suite-name " + n); };
  visitor.on_suite = [&](tarn3::Suite& s) { events.push_back("suite " + s.filename); };
  visitor.on_supplement_name = [&](const std::string& n) { events.push_back("sup-name " + n); };
  visitor.on_supplement = [&](tarn3::Supplement& s) {
    events.push_back("sup " + s.name + " " + s.decode_path);
  };
  visitor.on_package = [&](tarn3::PackageRef& r) {
    events.push_back("package " + r.src + " " + r.decode_path + " " + r.verification_authority);
  };
  visitor.on_symbol = [&](const std::string& name, const tarn3::SymbolDef& def) {
    events.push_back("symbol " + name + " " + def.path + " " + def.package);
  };
  tarn3::visit(session, repository, config, visitor);
  // Symbols are reported before supplements are opened, and the supplement's package comes before
  // the suite's own. The supplement's path is app's decode path joined with the reference's
  // "x/./", giving Contents/Resources/x, and ext inherits it. The last field of a package event
  // names the document that vouches for it, relative to the repository.
  const std::vector<std::string> expected = {
      "suite-name tarn3.Orvane_1.0.n.dat",
      "suite tarn3.Orvane_1.0.n.dat",
      "symbol @Res Contents/Resources app.zip",
      "sup-name tarn3.extras.dat",
      "sup Extras Contents/Resources/x",
      "package ext.zip Contents/Resources/x supplement/tarn3.extras.dat",
      "package app.zip Contents/Resources suite/tarn3.Orvane_1.0.n.dat",
  };
  EXPECT_EQ(events, expected);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress.back().stage, 2);
  // The totals count just the packages that passed the filters, so the final report reaches 2 of 2
  // with the byte counts equal.
  EXPECT_EQ(progress.back().packages_total, 2u);
  EXPECT_EQ(progress.back().packages_done, 2u);
  EXPECT_EQ(progress.back().bytes_done, progress.back().bytes_total);

  // Listing: every passing package lands in the last suite.
  const auto suites =
      tarn3::get_suites(session, repository, config,
                        tarn3::FilterPackagesBy(tarn3::PackageFilter::WithDecodePath,
                                                tarn3::PackageFilter::WithoutDecodePath,
                                                tarn3::PackageFilter::FromSuite));
  ASSERT_EQ(suites.size(), 1u);
  ASSERT_EQ(suites[0].package_refs.size(), 1u);
  EXPECT_EQ(suites[0].package_refs[0].src, "app.zip");
  // App has a decode path and fails this filter, yet its suite is still returned with an empty
  // list, which is what makes the index 0 valid.
  EXPECT_TRUE(tarn3::get_suites(session, repository, config,
                                tarn3::FilterPackagesBy(tarn3::PackageFilter::WithoutDecodePath,
                                                        tarn3::PackageFilter::FromSuite))[0]
                  .package_refs.empty());

  // The lookup is by name alone, with version and line left blank, and it reaches packages that
  // come from supplements. Without a configuration there is nothing to search and the result is
  // empty.
  tarn3::PackageRef wanted;
  wanted.name = "ext";
  EXPECT_EQ(tarn3::find_package_any_version(session, repository, config, wanted)->src, "ext.zip");
  EXPECT_FALSE(tarn3::find_package_any_version(session, repository, std::nullopt, wanted));

  // A configuration naming a suite that is not there: the loader's exception leaves the walk.
  config.suites = {"tarn3.Missing_1.x.dat"};
  // The visitor has no callbacks, so the exception can only come from loading the suite.
  EXPECT_THROW(tarn3::visit(session, repository, config, {}), std::exception);
}

}  // namespace
