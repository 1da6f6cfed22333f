/*
 * Runs Visit over small trees built in a temporary folder and compares its calls with the expected
 * sequence. An entry is reported Down before anything below it, and directories are reported again
 * as Up in reverse order of discovery. Most tests collect the calls as Event values through a
 * Recorder; the others throw or delete from inside the callback. The result is true where the
 * entry limit cut the walk short.
 */
#include "foundation/orvlib/TreeVisitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::TreeVisitor::Direction;
using orvlib::file::TreeVisitor::Visit;
using platform::testing::TempRoot;

struct Event {
  std::string path;  // relative to the walked root, "." for the root
  Direction direction;
  bool operator==(const Event&) const = default;
};

struct Recorder {
  fs::path base;
  std::vector<Event> events;
  // The lambda captures this, so the Recorder must outlive the walk and stay at its address.
  // lexically_relative works on the path text alone: a link keeps its own name instead of being
  // resolved, and base itself becomes ".".
  orvlib::file::TreeVisitor::Callback callback() {
    return [this](const fs::directory_entry& entry, Direction direction) {
      events.push_back({entry.path().lexically_relative(base).string(), direction});
    };
  }
  std::vector<std::string> paths(Direction direction) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.direction == direction) out.push_back(e.path);
    }
    return out;
  }
};

void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(TreeVisitor, EmptyDirectoryIsReportedDownThenUp) {
  TempRoot root;
  Recorder recorder{root.root()};
  EXPECT_FALSE(Visit(root.root(), recorder.callback()));
  EXPECT_EQ(recorder.events, (std::vector<Event>{{".", Direction::Down}, {".", Direction::Up}}));
}

TEST(TreeVisitor, ReportsParentsBeforeChildrenAndDirectoriesAgainInReverse) {
  TempRoot root;
  fs::create_directories(root.root() / "a/b/c");
  fs::create_directories(root.root() / "d");
  Touch(root.root() / "a/f");
  Touch(root.root() / "a/b/g");
  Recorder recorder{root.root()};
  // A limit of 0 does not stop the walk: all seven entries are still reported.
  EXPECT_FALSE(Visit(root.root(), recorder.callback(), 0));

  auto down = recorder.paths(Direction::Down);
  ASSERT_EQ(down.size(), 7u);
  EXPECT_EQ(down.front(), ".");
  // A path that is not found gets down.size() as its position, which would pass as a late child.
  // The comparison of the whole set below rules that out.
  auto position = [&](const std::string& p) {
    return std::find(down.begin(), down.end(), p) - down.begin();
  };
  // The order of entries within a directory is unspecified, so only parent before child is
  // checked; whether "d" comes before "a" is left open.
  for (const char* child : {"a/f", "a/b"}) EXPECT_LT(position("a"), position(child));
  for (const char* child : {"a/b/c", "a/b/g"}) EXPECT_LT(position("a/b"), position(child));
  EXPECT_EQ(std::set<std::string>(down.begin(), down.end()),
            (std::set<std::string>{".", "a", "a/b", "a/b/c", "a/b/g", "a/f", "d"}));

  // Up: the directories in reverse order of discovery, root last.
  std::vector<std::string> expectedUp;
  // Inserting at the front reverses the order: directories found as ".", "a", "d" are expected
  // back as "d", "a", ".". Files are left out because they get no Up call.
  for (const auto& p : down) {
    if (fs::is_directory(root.root() / p)) expectedUp.insert(expectedUp.begin(), p);
  }
  EXPECT_EQ(recorder.paths(Direction::Up), expectedUp);
  EXPECT_EQ(expectedUp.back(), ".");
}

TEST(TreeVisitor, LimitCountsTheRootAndStopsBeforeTheNextEntry) {
  TempRoot root;
  Touch(root.root() / "file");
  Recorder recorder{root.root()};
  // The root uses up the limit of 1, so "file" is not reported and the result is true. The root
  // still gets its Up call, so a cut walk closes what it opened.
  EXPECT_TRUE(Visit(root.root(), recorder.callback(), 1));
  EXPECT_EQ(recorder.events, (std::vector<Event>{{".", Direction::Down}, {".", Direction::Up}}));

  fs::create_directories(root.root() / "only/inner");
  // If the file stayed, it could come before "only" in the unspecified order and take the second
  // place.
  fs::remove(root.root() / "file");
  Recorder two{root.root()};
  // The root and "only" make two, so "inner" would be the third entry and is left out.
  EXPECT_TRUE(Visit(root.root(), two.callback(), 2));
  EXPECT_EQ(two.events, (std::vector<Event>{{".", Direction::Down},
                                            {"only", Direction::Down},
                                            {"only", Direction::Up},
                                            {".", Direction::Up}}));
}

TEST(TreeVisitor, DoesNotFollowALinkToAFolderOutsideTheTree) {
  TempRoot root;
  fs::create_directories(root.root() / "outside/secret");
  Touch(root.root() / "outside/secret/file");
  fs::create_directories(root.root() / "tree");
  fs::create_directory_symlink(root.root() / "outside", root.root() / "tree/link");

  Recorder recorder{root.root() / "tree"};
  // The link gets both calls like a directory, but "secret" must not appear below it. A callback
  // that deletes by path therefore sees the link and not the files it leads to.
  EXPECT_FALSE(Visit(root.root() / "tree", recorder.callback()));
  EXPECT_EQ(recorder.events, (std::vector<Event>{{".", Direction::Down},
                                                 {"link", Direction::Down},
                                                 {"link", Direction::Up},
                                                 {".", Direction::Up}}));
}

TEST(TreeVisitor, MissingRootThrowsWithoutCallingBack) {
  TempRoot root;
  Recorder recorder{root.root()};
  const fs::path missing = root.root() / "missing";
  try {
    Visit(missing, recorder.callback());
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "TreeVisitor failed: path does not exist: " + missing.string());
  }
  // Not even the root may be reported, so the existence check has to come before the first call.
  EXPECT_TRUE(recorder.events.empty());
}

TEST(TreeVisitor, RegularFileRootIsReportedThenFails) {
  TempRoot root;
  Touch(root.root() / "plain");
  Recorder recorder{root.root()};
  // The Down call has already been made when the error is thrown, and no Up call follows. Callers
  // have to cope with a Down that stays without its Up.
  EXPECT_THROW(Visit(root.root() / "plain", recorder.callback()), fs::filesystem_error);
  EXPECT_EQ(recorder.events, (std::vector<Event>{{"plain", Direction::Down}}));
}

TEST(TreeVisitor, CallbackExceptionsPropagate) {
  TempRoot root;
  Touch(root.root() / "f");
  int calls = 0;
  // The first call is for the root and the second for "f", where the throw happens. The count
  // staying at 2 shows that no Up call is made while the exception leaves Visit.
  EXPECT_THROW(Visit(root.root(),
                     [&](const fs::directory_entry&, Direction) {
                       if (++calls == 2) throw std::logic_error("stop");
                     }),
               std::logic_error);
  EXPECT_EQ(calls, 2);
}

TEST(TreeVisitor, CallbackMayRemoveFilesOnTheWayDownAndFoldersOnTheWayUp) {
  TempRoot root;
  const fs::path tree = root.root() / "purge";
  fs::create_directories(tree / "x/y");
  Touch(tree / "x/y/z");
  Touch(tree / "top");
  // fs::remove throws on a directory that still has entries, so this works only if Up comes after
  // everything below the folder has been handled: "y" goes before "x", and "x" before "purge".
  Visit(tree, [](const fs::directory_entry& entry, Direction direction) {
    if (direction == Direction::Down && entry.is_regular_file()) fs::remove(entry.path());
    if (direction == Direction::Up) fs::remove(entry.path());
  });
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
