#pragma once

// The signed description of a piece of code, and the trailer that carries it at the end of a
// signed file:
//
//   [the file's own bytes][code directory][CMS signature][trailer: magic, two lengths]
//
// The code directory is a binary property list; the CMS signature (absent for ad-hoc code)
// signs the code directory's bytes. Loaders of executables ignore the bytes after the image,
// so a signed program runs as before and the signature travels with every copy.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::codesign {

using Bytes = std::vector<std::uint8_t>;

struct CodeDirectory {
  std::string identifier;
  std::optional<std::string> teamIdentifier;
  std::uint32_t flags = 0;
  // The entitlements property list as the signer was given it.
  std::optional<Bytes> entitlements;
  std::optional<std::string> designatedRequirement;
  // Length and SHA-256 of the bytes before the signature.
  std::uint64_t codeSize = 0;
  Bytes codeHash;
  // For a bundle's main executable: SHA-256 of the bundle's resource manifest.
  std::optional<Bytes> resourcesHash;

  Bytes encode() const;
  static std::optional<CodeDirectory> decode(const Bytes& bytes);
};

inline constexpr std::size_t kTrailerSize = 32;
inline constexpr char kTrailerMagic[17] = "ORVANE-CODESIGN1";

// The signature found at the end of a file, not yet verified.
struct EmbeddedSignature {
  std::uint64_t contentSize = 0;
  Bytes codeDirectoryBytes;
  CodeDirectory codeDirectory;
  Bytes cms;
};

enum class ReadResult { Signed, Unsigned, Malformed, IOError };

// Reads the signature of an open file (positioned reads only, so the descriptor may be shared).
ReadResult readEmbeddedSignature(int fd, EmbeddedSignature* out);

// The trailer and signature blocks for a code directory and its CMS signature.
Bytes encodeSignatureBlocks(const Bytes& codeDirectory, const Bytes& cms);

// SHA-256 of the first `length` bytes of an open file; nullopt on a read error or short file,
// or (with `timedOut` set) when `deadline` passes first.
std::optional<Bytes> sha256OfPrefix(
    int fd, std::uint64_t length,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    bool* timedOut = nullptr);
Bytes sha256(const Bytes& data);

}  // namespace platform::codesign
