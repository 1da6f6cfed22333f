#pragma once

// Internal to the URL-session layer: a download task's temporary file.
//
// The file has no name while the transfer runs: it is made with O_TMPFILE in $TMPDIR (or /tmp),
// or, where the file system cannot do that, made with a name that is removed at once. So nothing
// stays in the temporary folder whatever ends the task: a cancel, an invalidated session, a
// completion block that never runs, or the end of the process. The file gets its name
// ("URLDownload_XXXXXX.tmp") only on the session's queue, right before the completion handler
// runs, and loses it when the handler returns (or when the object goes, whichever is first). The
// descriptor is closed with the object.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace platform::net {

class DownloadFile {
 public:
  // A new file in `directory`; nullptr (errno set) when none can be made there.
  static std::unique_ptr<DownloadFile> create(const std::string& directory);
  // The temporary folder of downloads: $TMPDIR, or /tmp when it is unset or empty.
  static std::string temporaryDirectory();

  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Where the transfer writes.
  std::FILE* stream() const { return stream_; }
  // Empties the file for a new attempt.
  void truncate();
  // Flushes what the transfer wrote (before the file is handed over).
  void finishWriting();

  // Gives the file a name in its folder and returns it (the same name when called again);
  // nullopt (errno set) when it cannot. The contents are those written so far.
  std::optional<std::string> name();
  // Removes the name given by name(), if any.
  void removeName();

 private:
  DownloadFile(std::FILE* stream, std::string directory, bool anonymous)
      : stream_(stream), directory_(std::move(directory)), anonymous_(anonymous) {}

  std::FILE* stream_;
  std::string directory_;
  bool anonymous_;  // made with O_TMPFILE: can be linked into the folder
  std::optional<std::string> name_;
};

}  // namespace platform::net
