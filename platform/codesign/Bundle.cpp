/*
 * Finds a bundle's main executable and records, stores and compares the state of its other
 * contents. scanResources builds a manifest from the disk, encode and decode carry it through a
 * property list, and firstDifference sets a recorded manifest against a fresh scan. The scan
 * depends on bundleMainExecutable, both to recognise a bundle and to know which file to leave out.
 * Failures come back as nullopt, except in firstDifference, where nullopt means that the two
 * agree.
 */
#include "platform/codesign/Bundle.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/foundation/PropertyList.h"

namespace fs = std::filesystem;

namespace platform::codesign {

namespace {

// Frees a whole plist tree. Nodes fetched from a dictionary belong to that tree, so they must not
// be freed separately or used after it.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::optional<Bytes> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

// Gives null for empty input and for sizes beyond 32 bits, the width libplist uses for lengths.
PlistPtr parsePlist(const Bytes& bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) {
    return nullptr;
  }
  return PlistPtr(platform::foundation::parsePropertyListNode(bytes));
}

// Accepts a null node, so the result of a dictionary lookup can be passed in unchecked. libplist
// hands out an allocated copy of the text, which is freed here after being copied again.
std::optional<std::string> stringValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) {
    return std::nullopt;
  }
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string v = s ? s : "";
  free(s);
  return v;
}

}  // namespace

std::optional<std::string> bundleMainExecutable(const std::string& bundlePath) {
  std::error_code ec;
  fs::path root(bundlePath);
  if (!fs::is_directory(root, ec)) {
    return std::nullopt;
  }
  auto info = readFile(root / "Contents" / "Info.plist");
  if (!info) {
    return std::nullopt;
  }
  auto plist = parsePlist(*info);
  if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) {
    return std::nullopt;
  }
  // A name such as "../../tool" fails on its slash; "." and ".." contain none and so are compared
  // separately.
  auto name = stringValue(plist_dict_get_item(plist.get(), "CFBundleExecutable"));
  // The name must stay inside Contents/MacOS.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." ||
      *name == "..") {
    return std::nullopt;
  }
  fs::path exe = root / "Contents" / "MacOS" / *name;
  // symlink_status does not follow links, so a main executable that is itself a symbolic link is
  // refused.
  if (!fs::is_regular_file(fs::symlink_status(exe, ec))) {
    return std::nullopt;
  }
  return exe.string();
}

bool isBundle(const std::string& path) { return bundleMainExecutable(path).has_value(); }

std::string resourceManifestPath(const std::string& bundlePath) {
  return (fs::path(bundlePath) / "Contents" / "_CodeSignature" / "CodeResources").string();
}

// Both dictionaries are written even when empty, because decode requires both. The maps iterate in
// path order, so equal manifests are written in the same order.
Bytes ResourceManifest::encode() const {
  PlistPtr dict(plist_new_dict());
  plist_t filesDict = plist_new_dict();
  for (const auto& [path, hash] : files) {
    plist_dict_set_item(filesDict, path.c_str(),
                        plist_new_data(reinterpret_cast<const char*>(hash.data()), hash.size()));
  }
  // The outer dictionary takes ownership of the inner one, which is why only the outer one has a
  // smart pointer.
  plist_dict_set_item(dict.get(), "files", filesDict);
  plist_t linksDict = plist_new_dict();
  for (const auto& [path, target] : symlinks) {
    plist_dict_set_item(linksDict, path.c_str(), plist_new_string(target.c_str()));
  }
  plist_dict_set_item(dict.get(), "symlinks", linksDict);
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(dict.get(), &xml, &len);
  Bytes out(xml, xml + len);
  plist_to_xml_free(xml);
  return out;
}

std::optional<ResourceManifest> ResourceManifest::decode(const Bytes& bytes) {
  auto dict = parsePlist(bytes);
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) {
    return std::nullopt;
  }
  plist_t filesDict = plist_dict_get_item(dict.get(), "files");
  plist_t linksDict = plist_dict_get_item(dict.get(), "symlinks");
  if (!filesDict || plist_get_node_type(filesDict) != PLIST_DICT || !linksDict ||
      plist_get_node_type(linksDict) != PLIST_DICT) {
    return std::nullopt;
  }
  ResourceManifest manifest;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(filesDict, &it);
  // A value of the wrong type clears this flag instead of returning at once, so the key and the
  // iterator are still freed. One bad entry rejects the whole manifest.
  bool ok = true;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    // The key is an allocated copy to free, while the value still belongs to the dictionary. A
    // null key marks the end.
    plist_dict_next_item(filesDict, it, &key, &value);
    if (!key) {
      break;
    }
    if (plist_get_node_type(value) == PLIST_DATA) {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(value, &d, &len);
      manifest.files[key] = Bytes(d, d + len);
      free(d);
    } else {
      ok = false;
    }
    free(key);
  }
  free(it);
  it = nullptr;
  plist_dict_new_iter(linksDict, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(linksDict, it, &key, &value);
    if (!key) {
      break;
    }
    auto target = stringValue(value);
    if (target) {
      manifest.symlinks[key] = *target;
    } else {
      ok = false;
    }
    free(key);
  }
  free(it);
  if (!ok) {
    return std::nullopt;
  }
  return manifest;
}

std::optional<ResourceManifest> scanResources(const std::string& bundlePath, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ResourceManifest> {
    if (error) {
      *error = why;
    }
    return std::nullopt;
  };
  auto exe = bundleMainExecutable(bundlePath);
  if (!exe) {
    return fail("not a bundle: " + bundlePath);
  }
  fs::path root(bundlePath);
  fs::path exePath(*exe);
  fs::path sealFolder = root / "Contents" / "_CodeSignature";
  ResourceManifest manifest;
  std::error_code ec;
  // Without the option to follow directory links, a link to a folder is recorded as a link and its
  // target is not entered.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) {
    return fail("cannot read " + bundlePath + ": " + ec.message());
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      return fail("cannot read " + bundlePath + ": " + ec.message());
    }
    const fs::path& p = it->path();
    // The manifest lives in this folder and cannot contain its own hash. Without disabling
    // recursion, continue would skip the folder's entry but still descend into it.
    if (p == sealFolder) {
      it.disable_recursion_pending();
      continue;
    }
    // The executable holds the hash of the manifest, so listing its hash here would be circular.
    if (p == exePath) {
      continue;
    }
    // For the bundle /tmp/X.app, the file /tmp/X.app/Contents/Info.plist gets the key
    // "Contents/Info.plist", so the keys stay the same when the bundle is moved.
    std::string rel = p.lexically_relative(root).generic_string();
    auto status = it->symlink_status(ec);
    if (ec) {
      return fail("cannot read " + p.string() + ": " + ec.message());
    }
    if (fs::is_symlink(status)) {
      manifest.symlinks[rel] = fs::read_symlink(p, ec).string();
      if (ec) {
        return fail("cannot read the link " + p.string() + ": " + ec.message());
      }
    } else if (fs::is_regular_file(status)) {
      // O_NOFOLLOW makes the open fail if the path has become a link since its status was taken.
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        return fail("cannot read " + p.string());
      }
      auto size = fs::file_size(p, ec);
      // A failed size query becomes a missing hash, so both failures are reported after the
      // descriptor is closed.
      auto hash = ec ? std::nullopt : sha256OfPrefix(fd, size);
      ::close(fd);
      if (!hash) {
        return fail("cannot read " + p.string());
      }
      manifest.files[rel] = *hash;
    } else if (!fs::is_directory(status)) {
      // Sockets, pipes and devices end the scan with an error. Folders pass but get no entry of
      // their own.
      return fail("not a file, link or folder: " + p.string());
    }
  }
  return manifest;
}

// Checks files before links, and missing or modified entries before added ones. With files a and b
// recorded but a and c present, the answer is "file missing: b" and c is not mentioned. A file
// replaced by a link is likewise reported as a missing file.
std::optional<std::string> firstDifference(const ResourceManifest& recorded,
                                           const ResourceManifest& actual) {
  for (const auto& [path, hash] : recorded.files) {
    auto it = actual.files.find(path);
    if (it == actual.files.end()) {
      return "file missing: " + path;
    }
    if (it->second != hash) {
      return "file modified: " + path;
    }
  }
  for (const auto& [path, hash] : actual.files) {
    if (!recorded.files.count(path)) {
      return "file added: " + path;
    }
  }
  for (const auto& [path, target] : recorded.symlinks) {
    auto it = actual.symlinks.find(path);
    if (it == actual.symlinks.end()) {
      return "link missing: " + path;
    }
    if (it->second != target) {
      return "link modified: " + path;
    }
  }
  for (const auto& [path, target] : actual.symlinks) {
    if (!recorded.symlinks.count(path)) {
      return "link added: " + path;
    }
  }
  return std::nullopt;
}

}  // namespace platform::codesign
