#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace OrvaneKit {

// The file-system seam: code depends on this interface so that a test can put a fake in its place.
class OSFFileManagerProtocol {
 public:
  virtual ~OSFFileManagerProtocol() = default;

  // True when an item is at the path (a file, a folder, or a link whose target exists).
  virtual bool fileExists(const std::string& atPath) = 0;
  // Moves or renames an item. Throws PlatformError.
  virtual void moveItem(const std::string& atPath, const std::string& toPath) = 0;
};

// NSCocoaErrorDomain codes of a failed move.
inline constexpr std::int64_t OSFFileNoSuchFileError = 4;
inline constexpr std::int64_t OSFFileWriteUnknownError = 512;
inline constexpr std::int64_t OSFFileWriteNoPermissionError = 513;
inline constexpr std::int64_t OSFFileWriteFileExistsError = 516;

// The real file system. Stateless; any thread may call it.
class OSFFileManager : public OSFFileManagerProtocol {
 public:
  OSFFileManager() = default;

  // The shared instance, made once on first use.
  static const std::shared_ptr<OSFFileManager>& defaultManager();

  bool fileExists(const std::string& atPath) override;

  // A rename that never replaces an existing destination and creates no missing folders. It
  // does not cross file systems: such a move fails (the POSIX error EXDEV underneath) and
  // changes nothing. Failures are NSCocoaErrorDomain errors (4 missing source or destination
  // folder, 513 no permission, 516 destination exists, 512 otherwise) with the POSIX error as
  // the underlying error and the source path under NSFilePath.
  void moveItem(const std::string& atPath, const std::string& toPath) override;
};

}  // namespace OrvaneKit
