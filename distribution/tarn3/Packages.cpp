#include "distribution/tarn3/Packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "distribution/tarn3/ZipFormat.h"
#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/Logging.h"
#include "foundation/orvlib/Raii.h"
#include "foundation/orvlib/SafeFile.h"
#include "foundation/orvlib/StringUtils.h"
#include "foundation/orvlib/TreeVisitor.h"
#include "platform/foundation/Files.h"
#include "trust/crypto/Encoding.h"
#include "trust/crypto/Hash.h"

namespace tarn3 {

namespace fs = std::filesystem;
namespace files = platform::foundation::files;
using orvlib::logging::LogLevel;
using orvlib::string::PathToUtf8;

namespace {

std::string RawSha256(std::istream& in) {
  crypto::hash hash(crypto::sha256);
  hash.add_stream(in);
  return hash.rawdigest(crypto::sha256);
}

[[noreturn]] void LeavesTarget(const std::string& name) {
  throw std::runtime_error("tarn3::extract_package_to: entry " + name +
                           " leaves the target folder");
}

// The relative target made plain: never absolute, never above the target folder, never the
// target folder itself.
fs::path ContainedRelative(const fs::path& relative, const std::string& name) {
  if (relative.has_root_path()) {
    LeavesTarget(name);
  }
  fs::path normal = relative.lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == "..") {
    LeavesTarget(name);
  }
  // A trailing "/" leaves an empty last element: the entry names a folder, not a file.
  if (normal.filename().empty()) {
    LeavesTarget(name);
  }
  return normal;
}

// Makes the parent folders of `relative` below `root` one level at a time, without following a
// link: a link or a non-folder on the way fails as leaving the target.
void MakeParentsInside(const fs::path& root, const fs::path& relative, const std::string& name) {
  fs::path current = root;
  const fs::path parent = relative.parent_path();
  for (const fs::path& element : parent) {
    current /= element;
    struct stat st {};
    if (!files::itemStatus(current, &st)) {
      if (errno != ENOENT) {
        orvlib::string::ThrowSystemError("Cannot examine " + PathToUtf8(current));
      }
      if (!files::makeFolder(current, 0777) && errno != EEXIST) {
        orvlib::string::ThrowSystemError("Cannot create folder " + PathToUtf8(current));
      }
      if (!files::itemStatus(current, &st)) {
        orvlib::string::ThrowSystemError("Cannot examine " + PathToUtf8(current));
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      LeavesTarget(name);  // a link (to anywhere) or a file where a folder belongs
    }
  }
}

// The target is a regular file (not a link) of the entry's size whose content has the entry's
// recorded hash.
bool UpToDate(const fs::path& target, const utilities::ZipFileRecord& info,
              const std::string& recorded) {
  struct stat st {};
  if (!files::itemStatus(target, &st) || !S_ISREG(st.st_mode) ||
      static_cast<std::int64_t>(st.st_size) != info.uncompressed_size || recorded.empty()) {
    return false;
  }
  orvlib::raii::FileHandle file(files::openFile(target, O_RDONLY | O_NOFOLLOW).release());
  if (!file.IsValid()) {
    return false;
  }
  crypto::hash hash(crypto::sha256);
  std::vector<char> buffer(utilities::zip::kChunkSize);
  for (;;) {
    ssize_t n = ::read(file.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    hash.add_data(buffer.data(), static_cast<std::size_t>(n));
  }
  return hash.rawdigest(crypto::sha256) == recorded;
}

// Writes the entry's content to a temporary file beside the target and renames it onto the
// target once the entry has been read to its end (its size, CRC and authentication code
// checked). False, with nothing left behind, when `stopped` says so between two chunks.
bool WriteEntry(utilities::ZipReader::Entry& entry, const fs::path& target,
                const std::function<bool()>& stopped) {
  orvlib::file::SafeFileCommitter committer(target);
  orvlib::raii::FileHandle file(
      files::openFile(committer.GetTempFile(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666)
          .release());
  if (!file.IsValid()) {
    orvlib::string::ThrowSystemError("Cannot create temp file " +
                                     PathToUtf8(committer.GetTempFile()));
  }
  std::vector<char> buffer(utilities::zip::kChunkSize);
  for (;;) {
    if (stopped()) {
      return false;  // the committer removes the temporary file
    }
    std::int32_t n = entry.Read(buffer.data(), buffer.size());
    if (n < 0) {
      throw std::runtime_error("tarn3::extract_package_to: error extracting from zip file");
    }
    if (n == 0) {
      break;
    }
    const char* data = buffer.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t written = ::write(file.Get(), data, left);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        orvlib::string::ThrowSystemError("Failure writing to temp file " +
                                         PathToUtf8(committer.GetTempFile()));
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  orvlib::raii::Close(file);
  committer.Commit();
  return true;
}

// Decodes a package's entries on a few threads while the caller's thread walks the directory in
// the archive's order and hands them over (a bounded queue between them). The outcome is the one
// of extracting them one after the other: when entry k fails (on the walk or in its decoding),
// every entry before k is still extracted in full, entry k leaves nothing, entries after k that
// are still running stop and leave nothing (those already done stay, complete and checked), none
// is started after it, and the error thrown is the one of the first failing entry in the
// archive's order. Two entries that write one path, or a path and a folder above it, never run at
// once: the later one waits for the earlier, so it wins as it would one after the other.
class EntryPool {
 public:
  EntryPool(const PackageRef& ref, const utilities::ZipReader& reader)
      : ref_(ref),
        reader_(reader),
        logger_(orvlib::logging::ThreadLogger()),
        maxThreads_(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxExtractThreads)) {}

  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;

  // Leaving early (an exception of the pool itself): every entry not yet done stops.
  ~EntryPool() {
    abandoned_ = true;
    JoinAll();
  }

  // False once an entry before `index` failed: the walk stops there.
  bool Continues(std::size_t index) const { return index < firstFailure_.load(); }

  // Waits until no entry that writes `inside` or a folder above it is queued or running.
  void WaitForPath(const fs::path& inside) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !Collides(inside); });
  }

  // Queues entry `index` (indices ascending); waits while the queue is full.
  void Add(std::size_t index, utilities::ZipFileRecord info, fs::path inside, fs::path target) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kQueuedPerThread * maxThreads_; });
    queue_.push_back({index, std::move(info), inside, std::move(target)});
    busy_.insert(std::move(inside));
    // A thread more when the idle ones are fewer than the entries waiting.
    if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { Work(); });
    }
    lock.unlock();
    changed_.notify_all();
  }

  // The walk failed at entry `index` (or an entry's decoding did).
  void Fail(std::size_t index, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (index < firstFailure_.load()) {
      firstFailure_ = index;
      failure_ = std::move(error);
    }
  }

  // Waits for every entry handed over, stops the threads, and throws the first failure.
  void Finish() {
    JoinAll();
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

 private:
  static constexpr unsigned kMaxExtractThreads = 4;
  static constexpr std::size_t kQueuedPerThread = 2;

  struct Job {
    std::size_t index = 0;
    utilities::ZipFileRecord info;
    fs::path inside;
    fs::path target;
  };

  bool Collides(const fs::path& inside) const {
    for (fs::path at = inside; !at.empty(); at = at.parent_path()) {
      if (busy_.count(at) != 0) {
        return true;
      }
    }
    return false;
  }

  bool Stopped(std::size_t index) const { return abandoned_ || index > firstFailure_.load(); }

  void JoinAll() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
    threads_.clear();
  }

  void Work() {
    orvlib::logging::ThreadLogger() = logger_;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) {
        return;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      changed_.notify_all();
      if (!Stopped(job.index)) {
        try {
          Extract(job);
        } catch (...) {
          Fail(job.index, std::current_exception());
        }
      }
      lock.lock();
      busy_.erase(busy_.find(job.inside));
      changed_.notify_all();
    }
  }

  void Extract(const Job& job) {
    if (UpToDate(job.target, job.info, utilities::ZipReader::GetHash(job.info))) {
      ORVLIB_LOG(LogLevel::Debug) << ref_.src << ": " << PathToUtf8(job.target) << ": up to date";
      return;
    }
    auto entry = reader_.OpenEntryOf(job.info);
    {
      std::lock_guard lock(logMutex_);
      if (!announced_) {
        ORVLIB_LOG(LogLevel::Info) << "Extracting package " << ref_.src;
        announced_ = true;
      }
      ORVLIB_LOG(LogLevel::Info) << "Decoding " << PathToUtf8(job.target);
    }
    WriteEntry(entry, job.target, [&] { return Stopped(job.index); });
  }

  const PackageRef& ref_;
  const utilities::ZipReader& reader_;
  const std::reference_wrapper<orvlib::logging::Logger> logger_;
  const unsigned maxThreads_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::multiset<fs::path> busy_;  // the paths of the entries queued or running
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  bool closing_ = false;
  std::atomic<bool> abandoned_{false};
  std::atomic<std::size_t> firstFailure_{SIZE_MAX};
  std::exception_ptr failure_;

  std::mutex logMutex_;
  bool announced_ = false;
};

}  // namespace

std::string file_sha256_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return crypto::hex(RawSha256(in));
}

utilities::ZipReader load_package(const PackageRef& ref, const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) {
    orvlib::string::ThrowSystemError(ec.value(),
                                     "load_package " + PathToUtf8(file) + ": file_size");
  }
  if (size != ref.size) {
    throw std::runtime_error("load_package " + PathToUtf8(file) + ": invalid file size: expected " +
                             std::to_string(ref.size) + ", but got " + std::to_string(size));
  }
  const std::string digest = file_sha256_hex(file);
  if (digest != ref.sha256) {
    throw std::runtime_error("load_package " + PathToUtf8(file) + ": invalid checksum: expected " +
                             ref.sha256 + ", but got " + digest);
  }
  return utilities::ZipReader(file, ref.ZipPassword());
}

void extract_package_filtered(const PackageRef& ref, utilities::ZipReader& reader,
                              const fs::path& target_dir, std::set<fs::path>& extracted,
                              ExtractFilter filter) {
  // A file that is not a readable archive (cut short, damaged, no archive at all) is no empty
  // package: nothing of it is extracted and the caller stops before pruning.
  if (const std::int32_t opened = reader.OpenResult(); opened != 0) {
    const std::string& problem = reader.OpenProblem();
    throw std::runtime_error("tarn3::extract_package_to: package " + ref.src +
                             " is not a readable archive: " + std::to_string(opened) +
                             (problem.empty() ? "" : " (" + problem + ")"));
  }
  if (!reader.GoToFirstEntry()) {
    return;
  }
  EntryPool pool(ref, reader);
  std::size_t index = 0;
  try {
    do {
      if (!pool.Continues(index)) {
        break;
      }
      utilities::ZipFileRecord info;
      reader.GetCurrentEntryInfo(info);
      if (info.IsDirectory() || info.IsSymlink()) {
        continue;
      }
      const fs::path entryPath = orvlib::string::Utf8ToPath(info.filename);
      fs::path relative = fs::path(ref.decode_path) / entryPath;
      if (!filter(entryPath, relative)) {
        ORVLIB_LOG(LogLevel::Warning) << "NOT extracting " << info.filename << " ("
                                      << PathToUtf8(relative) << "): filtered out";
        continue;
      }
      const fs::path inside = ContainedRelative(relative, info.filename);
      fs::path target = target_dir / inside;
      extracted.insert(orvlib::file::FileUtils::SanitizePathSegmentsToUpper(target));
      pool.WaitForPath(inside);
      MakeParentsInside(target_dir, inside, info.filename);
      pool.Add(index, std::move(info), inside, std::move(target));
    } while ((++index, reader.GoToNextEntry()));
  } catch (...) {
    pool.Fail(index, std::current_exception());
  }
  pool.Finish();
}

void prune_unextracted_files(const fs::path& target_dir, const std::set<fs::path>& extracted) {
  orvlib::file::TreeVisitor::Visit(target_dir, [&](const fs::directory_entry& entry,
                                                   orvlib::file::TreeVisitor::Direction way) {
    const fs::path& path = entry.path();
    try {
      const bool folder = fs::is_directory(entry.symlink_status());
      if (way == orvlib::file::TreeVisitor::Direction::Down) {
        if (!folder &&
            extracted.count(orvlib::file::FileUtils::SanitizePathSegmentsToUpper(path)) == 0) {
          ORVLIB_LOG(LogLevel::Info) << "Purging " << PathToUtf8(path);
          fs::remove(path);
        }
      } else if (folder && fs::is_empty(path)) {
        ORVLIB_LOG(LogLevel::Info) << "Purging dir " << PathToUtf8(path) << "\\";
        fs::remove(path);
      }
    } catch (const std::exception& e) {
      ORVLIB_LOG(LogLevel::Warning) << "Failed to purge " << PathToUtf8(path) << ": " << e.what();
    }
  });
}

}  // namespace tarn3
