#pragma once

// A fresh root folder for one test: made with mkdtemp in $TMPDIR (or /tmp), made the root prefix
// of this process and, through ORV_ROOT, of every child it starts; removed with everything in it
// (links are removed, never followed) when the object goes. The previous root comes back then;
// when there was none, the prefix stays on the ended root, so that work the test left queued never
// builds paths in the real "/": what it makes there again is removed when the process exits.
//
// Beside the root, a temporary folder of its own becomes $TMPDIR of the process and of every child
// it starts, so whatever a test or the programs it runs put in "the temporary folder" (downloads,
// mkstemp files, scratch folders) goes with the root instead of staying in /tmp. It is a sibling of
// the root, not inside it, so the root holds only what the test puts there. A root made while
// another is alive is made in the same place as the first (not in its temporary folder), so paths
// under it do not grow. The previous $TMPDIR comes back when the object goes.
//
// It changes the environment, so make it before the test starts threads (a fixture does).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // The folder itself, e.g. "/tmp/orvane-root-Ab12Cd".
  const std::filesystem::path& root() const { return root_; }
  // $TMPDIR while the object lives, e.g. "/tmp/orvane-tmp-Ef34Gh".
  const std::filesystem::path& temporaryDirectory() const { return temporary_; }

  // The host path of an absolute system path inside this root ("/Library/X" -> "<root>/Library/X").
  std::filesystem::path path(std::string_view absolutePath) const;

  // Writes a file (making its folders) and returns its host path.
  std::filesystem::path writeFile(std::string_view absolutePath, std::string_view contents,
                                  mode_t mode = 0644) const;

  // Makes a folder with its parents and returns its host path.
  std::filesystem::path makeDirectory(std::string_view absolutePath, mode_t mode = 0755) const;

  // Contents of a file under the root; nullopt when it cannot be read.
  std::optional<std::string> readFile(std::string_view absolutePath) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path temporary_;
  std::optional<std::string> previousEnvironment_;
  std::optional<std::string> previousTemporaryDirectory_;
};

// Removes a tree without following links, making folders writable first so that a test that took
// rights away cannot leave its tree behind. Returns false when something stayed.
bool removeTree(const std::filesystem::path& tree);

}  // namespace platform::testing
