/*
 * Builds a new package from an old one and a delta archive, and derives the file name of a delta.
 * Both entry points extract the signed payload and pass it to ApplyPayload; they differ in whether
 * the signatures are checked. ApplyPayload follows the instructions of "delta.xml" in document
 * order, writing one entry per instruction to a temporary archive. That archive replaces the
 * target only if its size and SHA-256 equal those of the new package, so entry order, times, salts
 * and compression settings must all be reproduced exactly.
 */
#include "distribution/tarn3/Deltas.h"

#include <pugixml.hpp>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/tarn3/Packages.h"
#include "distribution/tarn3/PugiUtils.h"
#include "distribution/tarn3/SignedData.h"
#include "distribution/tarn3/ZipFormat.h"
#include "distribution/tarn3/ZipReader.h"
#include "distribution/tarn3/ZipWriter.h"
#include "distribution/tarn3/bspatch.h"
#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/SafeFile.h"
#include "trust/crypto/Encoding.h"

namespace tarn3 {

namespace fs = std::filesystem;
using namespace utilities::pugixml;

// Package "core" going from version 1.0 with nonce "aa" to 1.1 with nonce "bb" gives
// "core_1.0.aa_1.1.bb.dat". Swapping the arguments names a different delta.
std::string package_delta_filename(const PackageRef& from, const PackageRef& to) {
  if (from.name.empty() || from.version.empty() || from.nonce.empty()) {
    throw std::logic_error(
        "Internal error: cannot calculate package delta: 'from' missing name/version/nonce");
  }
  if (to.name.empty() || to.version.empty() || to.nonce.empty()) {
    throw std::logic_error(
        "Internal error: cannot calculate package delta: 'to' missing name/version/nonce");
  }
  if (from.name != to.name) {
    throw std::logic_error("Internal error: cannot calculate package delta: unrelated packages");
  }
  // The same version with another nonce counts as a different package, so a delta between the two
  // is allowed.
  if (from.version == to.version && from.nonce == to.nonce) {
    throw std::logic_error("Internal error: cannot calculate package delta: same package");
  }
  return from.name + "_" + from.version + "." + from.nonce + "_" + to.version + "." + to.nonce +
         ".dat";
}

namespace {

// The most LZMA can shrink data: a repeated 273-byte match costs about 0.26 bits once its
// probabilities have adapted (12 binary decisions at the coder's cheapest, 0.022 bits each), so
// no LZMA stream is smaller than 1/8,300 of its output; 8,400 with a margin.
constexpr std::uint64_t kMaxLzmaRatio = 8400;

// Holds the whole entry in memory, as the XML parser and the patch code need contiguous data.
std::string ReadEntry(utilities::ZipReader& reader, const std::string& name) {
  return reader.OpenEntry(name).ReadString();
}

// Ties the delta to one exact pair of packages before any output is written. Digests are compared
// as text, so their letter case must agree as well.
void CheckDeltaMatches(const pugi::xml_node& root, const PackageRef& from, const PackageRef& to) {
  auto size = [&](const char* name) { return pugi_get_attr_numeric<std::uint64_t>(root, name); };
  const bool matches =
      pugi_get_attr(root, "name") == to.name && pugi_get_attr(root, "new-sha256") == to.sha256 &&
      size("new-size") == to.size && pugi_get_attr(root, "new-version") == to.version &&
      pugi_get_attr(root, "old-sha256") == from.sha256 && size("old-size") == from.size &&
      pugi_get_attr(root, "old-version") == from.version;
  if (!matches) {
    throw std::logic_error("package delta was not built for this package");
  }
}

// The data comes from source when it is not null, otherwise from content. An empty hash means the
// entry gets no hash record.
void AddEntry(utilities::ZipWriter& writer, const std::string& name,
              const utilities::ZipWriter::FileInfo& info, const std::string& hash,
              utilities::ZipReader::Entry* source, std::string_view content) {
  auto adder = writer.NewEntry(name, info);
  if (!hash.empty()) {
    adder.SetHash(utilities::zip::kHashSha256, hash);
  }
  if (source != nullptr) {
    adder.Write(*source);
  } else {
    adder.Write(content);
  }
  adder.Finish();
}

void ApplyPayload(const PackageRef& from, const fs::path& from_file, const PackageRef& to,
                  const fs::path& to_file, const std::string& payload) {
  if (from.name != to.name) {
    throw std::logic_error("cannot apply package delta to unrelated packages");
  }
  if (from.version == to.version && from.nonce == to.nonce) {
    throw std::logic_error("cannot apply package delta to identical packages");
  }
  // The delta archive opens with the new package's password, which also protects each written
  // entry; the old package needs its own.
  const std::string password = to.ZipPassword();
  utilities::ZipReader delta(utilities::ZipReader::Memory{payload}, password);
  utilities::ZipReader old(from_file, from.ZipPassword());

  const std::string xml = ReadEntry(delta, "delta.xml");
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    throw std::runtime_error(std::string("Cannot parse suite XML: ") + parsed.description());
  }
  pugi::xml_node root = pugi_get_node(document, "/package-delta");
  if (!root) {
    throw std::runtime_error("Malformed suite: root element is not <package-delta>");
  }
  CheckDeltaMatches(root, from, to);

  // Written beside the target and renamed onto it only when accepted: a failed delta leaves
  // `to_file` as it was (it may be the old package itself).
  orvlib::file::SafeFileCommitter committer(to_file);
  {
    // The inner block ends the writer's life before the temporary file is measured and hashed.
    utilities::ZipWriter writer(committer.GetTempFile());
    for (pugi::xml_node instruction = root.first_child(); instruction;
         instruction = instruction.next_sibling()) {
      // Comments and text between the instructions are not elements and are skipped.
      if (instruction.type() != pugi::node_element) {
        continue;
      }
      const std::string kind = instruction.name();
      const std::string newEntry = pugi_get_attr(instruction, "new-entry");
      // The current time is only a starting value. Each kind of instruction replaces all three
      // times, since a clock value in the archive would change its digest.
      auto info = utilities::ZipWriter::FileInfo::make_default(std::time(nullptr));
      info.method = utilities::zip::kMethodLzma;
      info.level = 9;
      // The salt is dictated by the instruction because a random one would give different
      // encrypted bytes and fail the final digest check.
      info.aes_salt = crypto::hex2bin(pugi_get_attr(instruction, "aes-salt"));
      info.password = password;
      // Used by the two instructions that carry their times as attributes; "create-file" takes
      // them from the entry's record in the delta instead.
      auto readTimes = [&] {
        info.accessed =
            static_cast<std::time_t>(load_timestamp(pugi_get_attr(instruction, "atime")));
        info.created =
            static_cast<std::time_t>(load_timestamp(pugi_get_attr(instruction, "ctime")));
        info.modified =
            static_cast<std::time_t>(load_timestamp(pugi_get_attr(instruction, "mtime")));
      };
      if (kind == "patch-file") {
        readTimes();
        const std::string oldContent = ReadEntry(old, pugi_get_attr(instruction, "old-entry"));
        const std::string patch = ReadEntry(delta, pugi_get_attr(instruction, "entry"));
        // The patch's integrity is checked before the length in its header is read and used to
        // size a buffer.
        if (bspatch_verify(patch.data(), patch.size()) != 0) {
          throw std::runtime_error("Error applying patch: bad integrity check");
        }
        std::size_t newSize = 0;
        bspatch_postlen(patch.data(), patch.size(), &newSize);
        // The header's size is checked against the new package before anything is reserved
        // for it: the entry goes into that package LZMA-compressed, and LZMA cannot make n
        // bytes smaller than n / kMaxLzmaRatio, so a larger size cannot be genuine.
        if (newSize / kMaxLzmaRatio > to.size) {
          // The division drops the remainder: for a package of 1,000 bytes, a size of 8,408,399
          // still passes (1,000) and 8,408,400 is refused (1,001). Dividing the new size, rather
          // than multiplying the package size, also cannot overflow.
          throw std::runtime_error("Error applying patch: new size " + std::to_string(newSize) +
                                   " cannot fit the new package of " + std::to_string(to.size) +
                                   " bytes");
        }
        // Not filled first: a successful patch writes every byte, and memory is taken only as
        // the patch really produces output.
        std::unique_ptr<char[]> content(new char[newSize == 0 ? 1 : newSize]);
        const int result = bspatch(oldContent.data(), oldContent.size(), patch.data(), patch.size(),
                                   content.get(), newSize);
        if (result != 0) {
          throw std::runtime_error("Error applying patch: " + std::to_string(result));
        }
        // The hash recorded for the entry comes from the instruction and is not computed from the
        // content here; a wrong one would still change the archive and its digest.
        AddEntry(writer, newEntry, info, crypto::hex2bin(pugi_get_attr(instruction, "sha256")),
                 nullptr, std::string_view(content.get(), newSize));
      } else if (kind == "copy-file") {
        readTimes();
        // The content passes unchanged from the old package to the new one, but under the new
        // password, salt and times, and possibly another name. Its hash is taken over from the old
        // record.
        auto source = old.OpenEntry(pugi_get_attr(instruction, "old-entry"));
        AddEntry(writer, newEntry, info, utilities::ZipReader::GetHash(source.GetInfo()), &source,
                 {});
      } else if (kind == "create-file") {
        // A file without an old counterpart travels complete inside the delta, so its hash and
        // times come from the delta's own record.
        auto source = delta.OpenEntry(pugi_get_attr(instruction, "entry"));
        const utilities::ZipFileRecord& record = source.GetInfo();
        info.modified = record.modified_date;
        info.accessed = record.accessed_date;
        info.created = record.creation_date;
        AddEntry(writer, newEntry, info, utilities::ZipReader::GetHash(record), &source, {});
      } else {
        // Skipping an unknown instruction would leave an entry out of the package, so the whole
        // delta is given up.
        throw std::runtime_error("unrecognized delta instruction '" + kind +
                                 "': cannot apply delta");
      }
    }
    // The archive must be complete before its size and digest are taken below.
    writer.Close();
  }

  // The size is compared first because it needs no read of the file, whereas the digest covers
  // every byte.
  const std::uintmax_t size = fs::file_size(committer.GetTempFile());
  if (size != to.size) {
    throw std::logic_error("Patch failed: final package size is " + std::to_string(size) +
                           "; expected " + std::to_string(to.size));
  }
  const std::string digest = file_sha256_hex(committer.GetTempFile());
  if (digest != to.sha256) {
    throw std::logic_error("Patch failed: final package sha256 is " + digest + "; expected " +
                           to.sha256);
  }
  // The first and only step that changes the target; any exception above leaves it alone.
  committer.Commit();
}

std::string ReadDelta(const fs::path& delta_file) {
  return orvlib::file::FileUtils::ReadFile(delta_file, orvlib::file::FileUtils::OpenMode::Binary);
}

}  // namespace

// For a delta whose signatures have yet to be checked. The payload is a local string that stays
// alive until ApplyPayload returns.
void apply_package_delta(const PackageRef& from, const fs::path& from_file, const PackageRef& to,
                         const fs::path& to_file, const fs::path& delta_file,
                         const crypto::signature_verifier& verifier) {
  // The archive is read from the payload the signatures cover, never from the file again: the
  // records after the payload are not signed, and one appended there could carry a second
  // archive whose end record a backward search would meet first.
  const std::string payload = verify_and_extract_signed_blob(ReadDelta(delta_file), verifier);
  ApplyPayload(from, from_file, to, to_file, payload);
}

void apply_verified_package_delta(const PackageRef& from, const fs::path& from_file,
                                  const PackageRef& to, const fs::path& to_file,
                                  const fs::path& delta_file) {
  // The callback does nothing with the signatures, so the caller must have verified this very
  // delta file beforehand. The size and digest checks on the finished package still apply.
  const std::string payload =
      extract_signed_data_internal(ReadDelta(delta_file), [](const crypto::signed_blob&) {});
  ApplyPayload(from, from_file, to, to_file, payload);
}

}  // namespace tarn3
