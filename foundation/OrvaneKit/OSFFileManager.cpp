/*
 * Checks for items on disk and moves them, turning a failed rename into a Cocoa-style error.
 * moveItem passes the errno of the rename to moveError, which picks a code and an English sentence
 * and keeps the POSIX error underneath.
 */
#include "foundation/OrvaneKit/OSFFileManager.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "foundation/OrvaneKit/PlatformError.h"
#include "platform/foundation/Files.h"

namespace OrvaneKit {

namespace {

namespace pf = platform::foundation;

// Gives the last path component for a message, passing over trailing slashes: "/a/b/" becomes
// "/a/b" and gives "b". The root "/" has no relative part, so the loop does not run and the path
// itself is returned.
std::string displayName(const std::string& path) {
  std::filesystem::path p(path);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  std::string name = p.filename().string();
  return name.empty() ? path : name;
}

pf::Error moveError(int number, const std::string& from, const std::string& to) {
  std::string source = "\u201c" + displayName(from) + "\u201d";
  // The message names the folder that receives the item, not the new item name: a move to "/x/y/c"
  // mentions "y".
  std::string folder =
      "\u201c" + displayName(std::filesystem::path(to).parent_path().string()) + "\u201d";
  std::int64_t code = OSFFileWriteUnknownError;
  std::string description;
  switch (number) {
    case EEXIST:
    // A rename onto a folder with contents can report ENOTEMPTY instead of EEXIST, so both mean
    // that the name is taken.
    case ENOTEMPTY:
      code = OSFFileWriteFileExistsError;
      description = source + " couldn\u2019t be moved to " + folder +
                    " because an item with the same name already exists.";
      break;
    case ENOENT:
    case ENOTDIR:
      code = OSFFileNoSuchFileError;
      description = source + " couldn\u2019t be moved to " + folder +
                    " because either the former doesn\u2019t exist, or the folder containing "
                    "the latter doesn\u2019t exist.";
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = OSFFileWriteNoPermissionError;
      description = source +
                    " couldn\u2019t be moved because you don\u2019t have permission "
                    "to access " +
                    folder + ".";
      break;
    // The code keeps its initial value of 512 here; EXDEV takes this branch.
    default:
      description = source + " couldn\u2019t be moved to " + folder + ".";
      break;
  }
  pf::Error error(pf::NSCocoaErrorDomain, code,
                  pf::Value::Dictionary{{pf::NSLocalizedDescriptionKey, description},
                                        {pf::NSFilePathErrorKey, from},
                                        {"NSDestinationFilePath", to}});
  return error.withUnderlyingError(pf::Error::posix(number));
}

}  // namespace

const std::shared_ptr<OSFFileManager>& OSFFileManager::defaultManager() {
  static const std::shared_ptr<OSFFileManager>& shared =
      *new std::shared_ptr<OSFFileManager>(std::make_shared<OSFFileManager>());
  return shared;
}

bool OSFFileManager::fileExists(const std::string& atPath) {
  struct stat info;
  return !atPath.empty() && platform::foundation::files::followedStatus(atPath, &info);
}

void OSFFileManager::moveItem(const std::string& atPath, const std::string& toPath) {
  if (platform::foundation::files::renameItemWithoutReplacing(atPath, toPath)) return;
  // Nothing may run between the failed rename and this read of errno, because another library call
  // could overwrite it.
  throw PlatformError(moveError(errno, atPath, toPath));
}

}  // namespace OrvaneKit
