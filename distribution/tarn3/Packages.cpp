#include "distribution/tarn3/Packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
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

void WriteEntry(utilities::ZipReader::Entry& entry, const fs::path& target) {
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
}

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
  bool announced = false;
  do {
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
    const fs::path target = target_dir / inside;
    extracted.insert(orvlib::file::FileUtils::SanitizePathSegmentsToUpper(target));
    MakeParentsInside(target_dir, inside, info.filename);
    if (UpToDate(target, info, utilities::ZipReader::GetHash(info))) {
      ORVLIB_LOG(LogLevel::Debug) << ref.src << ": " << PathToUtf8(target) << ": up to date";
      continue;
    }
    auto entry = reader.OpenCurrentEntry();
    if (!announced) {
      ORVLIB_LOG(LogLevel::Info) << "Extracting package " << ref.src;
      announced = true;
    }
    ORVLIB_LOG(LogLevel::Info) << "Decoding " << PathToUtf8(target);
    WriteEntry(entry, target);
  } while (reader.GoToNextEntry());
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
