/*
 * Converts a code directory to and from a binary property list, and locates, reads and hashes the
 * parts of a signed file. Reading starts at the fixed-size trailer at the end, takes two block
 * lengths from it and works backwards to where the content stops; then the code directory is
 * parsed. The raw directory bytes are kept beside the parsed form, since those exact bytes are
 * what the CMS signature covers. File access goes through pread with explicit offsets, so no
 * function here moves the descriptor's position. Signatures are not verified and hashes are not
 * compared at this level.
 */
#include "platform/codesign/CodeDirectory.h"

#include <openssl/evp.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/codesign/OpenSSL.h"
#include "platform/foundation/PropertyList.h"

namespace platform::codesign {

namespace {

// Frees a whole tree, so only a root belongs in a PlistPtr; nodes from plist_dict_get_item stay
// owned by their dictionary.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

void setString(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

void setData(plist_t dict, const char* key, const Bytes& value) {
  plist_dict_set_item(dict, key,
                      plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()));
}

// A missing key and a value of another type both give nullopt. In decode that rejects the input
// for a required key and leaves an optional field unset.
std::optional<std::string> getString(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) {
    return std::nullopt;
  }
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string value = s ? s : "";
  // libplist hands out an allocated copy, which the caller has to free.
  free(s);
  return value;
}

std::optional<Bytes> getData(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_DATA) {
    return std::nullopt;
  }
  char* d = nullptr;
  uint64_t len = 0;
  plist_get_data_val(node, &d, &len);
  Bytes value(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<std::uint8_t*>(d) + len);
  free(d);
  return value;
}

std::optional<std::uint64_t> getUInt(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) {
    return std::nullopt;
  }
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

// Writes the least significant byte first: 0x0102 becomes 02 01 followed by six zero bytes. getU64
// must keep the same order.
void putU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

// pread may deliver fewer bytes than asked, so this loops until the range is full. End of file
// counts as failure, which covers a file that shrank after its size was taken.
bool preadAll(int fd, std::uint8_t* buf, std::size_t len, off_t offset) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, len, offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

// Unset optional fields are left out entirely, so decode gives them back as nullopt. The version
// and hash type are constants that decode insists on; changing one here means changing the check
// there.
Bytes CodeDirectory::encode() const {
  PlistPtr dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "version", plist_new_uint(1));
  setString(dict.get(), "identifier", identifier);
  if (teamIdentifier) {
    setString(dict.get(), "teamIdentifier", *teamIdentifier);
  }
  plist_dict_set_item(dict.get(), "flags", plist_new_uint(flags));
  if (entitlements) {
    setData(dict.get(), "entitlements", *entitlements);
  }
  if (designatedRequirement) {
    setString(dict.get(), "designatedRequirement", *designatedRequirement);
  }
  plist_dict_set_item(dict.get(), "codeSize", plist_new_uint(codeSize));
  setString(dict.get(), "hashType", "sha256");
  setData(dict.get(), "codeHash", codeHash);
  if (resourcesHash) {
    setData(dict.get(), "resourcesHash", *resourcesHash);
  }
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict.get(), &bin, &len);
  Bytes out(reinterpret_cast<std::uint8_t*>(bin), reinterpret_cast<std::uint8_t*>(bin) + len);
  plist_to_bin_free(bin);
  return out;
}

std::optional<CodeDirectory> CodeDirectory::decode(const Bytes& bytes) {
  // libplist takes the length of binary input as 32 bits, so longer input is refused before
  // parsing.
  if (bytes.empty() || bytes.size() > UINT32_MAX) {
    return std::nullopt;
  }
  PlistPtr dict(platform::foundation::parsePropertyListNode(bytes, /*binaryOnly=*/true));
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) {
    return std::nullopt;
  }
  auto version = getUInt(dict.get(), "version");
  auto identifier = getString(dict.get(), "identifier");
  auto flags = getUInt(dict.get(), "flags");
  auto codeSize = getUInt(dict.get(), "codeSize");
  auto hashType = getString(dict.get(), "hashType");
  auto codeHash = getData(dict.get(), "codeHash");
  // An empty optional compares unequal to any value, so a missing version or hashType is refused
  // without its own test. The range test on flags must precede the narrowing cast below, which
  // would otherwise drop high bits silently.
  if (version != 1u || !identifier || !flags || *flags > UINT32_MAX || !codeSize ||
      hashType != "sha256" || !codeHash || codeHash->size() != 32) {
    return std::nullopt;
  }
  CodeDirectory cd;
  cd.identifier = *identifier;
  cd.teamIdentifier = getString(dict.get(), "teamIdentifier");
  cd.flags = static_cast<std::uint32_t>(*flags);
  cd.entitlements = getData(dict.get(), "entitlements");
  cd.designatedRequirement = getString(dict.get(), "designatedRequirement");
  cd.codeSize = *codeSize;
  cd.codeHash = *codeHash;
  cd.resourcesHash = getData(dict.get(), "resourcesHash");
  return cd;
}

Bytes encodeSignatureBlocks(const Bytes& codeDirectory, const Bytes& cms) {
  Bytes out(codeDirectory);
  out.insert(out.end(), cms.begin(), cms.end());
  // The array also holds a terminating zero, which is not written: 16 bytes of magic and two
  // 8-byte lengths make up kTrailerSize, 32.
  out.insert(out.end(), kTrailerMagic, kTrailerMagic + 16);
  putU64(out, codeDirectory.size());
  putU64(out, cms.size());
  return out;
}

// Fills *out only when the answer is Signed; on the other results the caller's object is left as
// it was.
ReadResult readEmbeddedSignature(int fd, EmbeddedSignature* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return ReadResult::IOError;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kTrailerSize) {
    return ReadResult::Unsigned;
  }
  std::uint8_t trailer[kTrailerSize];
  if (!preadAll(fd, trailer, kTrailerSize, static_cast<off_t>(size - kTrailerSize))) {
    return ReadResult::IOError;
  }
  if (std::memcmp(trailer, kTrailerMagic, 16) != 0) {
    return ReadResult::Unsigned;
  }
  std::uint64_t cdLen = getU64(trailer + 16);
  std::uint64_t cmsLen = getU64(trailer + 24);
  // Bounded so that a forged trailer cannot make us allocate without limit.
  constexpr std::uint64_t kMaxBlock = 16u << 20;
  // Each length is limited before the two are added, so the sum cannot wrap around. A CMS length
  // of zero is accepted, a code directory length of zero is not.
  if (cdLen == 0 || cdLen > kMaxBlock || cmsLen > kMaxBlock ||
      cdLen + cmsLen > size - kTrailerSize) {
    return ReadResult::Malformed;
  }
  EmbeddedSignature sig;
  // For a file of 10000 bytes with lengths 300 and 1000, the content is 10000 - 32 - 300 - 1000 =
  // 8668 bytes; the directory starts at offset 8668 and the CMS at 8968.
  sig.contentSize = size - kTrailerSize - cdLen - cmsLen;
  sig.codeDirectoryBytes.resize(cdLen);
  sig.cms.resize(cmsLen);
  if (!preadAll(fd, sig.codeDirectoryBytes.data(), cdLen, static_cast<off_t>(sig.contentSize)) ||
      (cmsLen > 0 &&
       !preadAll(fd, sig.cms.data(), cmsLen, static_cast<off_t>(sig.contentSize + cdLen)))) {
    return ReadResult::IOError;
  }
  auto cd = CodeDirectory::decode(sig.codeDirectoryBytes);
  if (!cd) {
    return ReadResult::Malformed;
  }
  sig.codeDirectory = std::move(*cd);
  *out = std::move(sig);
  return ReadResult::Signed;
}

std::optional<Bytes> sha256OfPrefix(int fd, std::uint64_t length,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    bool* timedOut) {
  // Cleared first, so that after a nullopt the caller can tell a passed deadline from a read
  // error. As the clock is first read after 16 MiB, a shorter range is hashed to the end even if
  // the deadline is already over.
  if (timedOut) *timedOut = false;
  platform::crypto::Digest digest(EVP_sha256());
  if (!digest.ok()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t offset = 0;
  std::uint64_t sinceClock = 0;
  while (offset < length) {
    // The clock is read once per 16 MiB: cheap beside the hashing it bounds.
    if (deadline && sinceClock >= (16u << 20)) {
      sinceClock = 0;
      if (std::chrono::steady_clock::now() > *deadline) {
        if (timedOut) *timedOut = true;
        return std::nullopt;
      }
    }
    // The last request is cut to what remains, so bytes past `length` never enter the hash. With
    // length 100000 and full reads, the requests are 65536 and then 34464 bytes.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - offset));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    digest.update(buf.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    sinceClock += static_cast<std::uint64_t>(n);
  }
  return digest.final();
}

Bytes sha256(const Bytes& data) { return platform::crypto::sha256(data); }

}  // namespace platform::codesign
