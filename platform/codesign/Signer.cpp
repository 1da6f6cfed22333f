/*
 * Signs content by appending signature blocks to it and putting the result in the old file's
 * place. sign() checks the options before it writes anything; for a bundle it writes the resource
 * manifest first, then hands that manifest's hash on with the main executable. signFile() gathers
 * the content hash, entitlements, flags and requirement into a CodeDirectory, has cmsSign() sign
 * the encoded bytes when there is an identity, and writes content and blocks together.
 * defaultDesignatedRequirement() composes text in the language that Requirement::compile() parses.
 */
#include "platform/codesign/Signer.h"

#include "platform/codesign/Anchors.h"
#include "platform/codesign/Bundle.h"
#include "platform/codesign/Certificates.h"
#include "platform/codesign/Requirement.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/PropertyList.h"

#include <fcntl.h>
#include <openssl/objects.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace platform::codesign {

namespace {

// Escapes quotes and backslashes so that the value stays one string literal of the requirement
// text: a"b becomes "a\"b". Unescaped, a quote in an identifier would end the literal early and
// change the requirement.
std::string quotedText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::string> developerProgramExtension(const X509* cert) {
  int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    char oid[128];
    // The final 1 asks OpenSSL for the dotted number even where it knows a name for the object,
    // since the prefix below is compared as dotted text.
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(cert, i)), 1);
    if (std::string(oid).rfind(kDeveloperProgramOIDPrefix, 0) == 0) {
      return std::string(oid);
    }
  }
  return std::nullopt;
}

bool isPlistDictionary(const Bytes& bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) {
    return false;
  }
  plist_t raw = platform::foundation::parsePropertyListNode(bytes);
  bool ok = raw && plist_get_node_type(raw) == PLIST_DICT;
  // The parsed tree serves only this check and is released here; the code directory receives the
  // caller's original bytes.
  if (raw) {
    plist_free(raw);
  }
  return ok;
}

std::optional<Bytes> cmsSign(const Identity& identity, const Bytes& content, std::string* error) {
  X509StackPtr extra(sk_X509_new_null());
  // Starts at 1 because CMS_sign adds the signer's own certificate itself. Pushing onto the stack
  // takes no reference, so each certificate is up-referenced first to give the stack one of its
  // own.
  for (std::size_t i = 1; i < identity.chain.size(); ++i) {
    X509_up_ref(identity.chain[i].get());
    sk_X509_push(extra.get(), identity.chain[i].get());
  }
  BIOPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Detached keeps the content out of the CMS structure, so a verifier has to supply the same code
  // directory bytes. Binary turns off the line-ending translation that would otherwise alter what
  // is digested.
  CMSPtr cms(CMS_sign(identity.chain.front().get(), identity.key.get(), extra.get(), in.get(),
                      CMS_DETACHED | CMS_BINARY));
  if (!cms) {
    if (error) {
      *error = "CMS signing failed: " + openSSLError();
    }
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) {
    if (error) {
      *error = "CMS encoding failed: " + openSSLError();
    }
    return std::nullopt;
  }
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

using platform::foundation::FileDescriptor;
using platform::foundation::writeAll;

Status signFile(const std::string& path, const SigningOptions& options,
                const std::optional<Bytes>& resourcesHash, std::string* error) {
  auto fail = [&](Status status, const std::string& why) {
    if (error) {
      *error = why;
    }
    return status;
  };
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return fail(errno == ENOENT ? kStatusStaticCodeNotFound : kStatusIOError,
                "cannot open " + path + ": " + std::strerror(errno));
  }
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(kStatusParameterError, "not a regular file: " + path);
  }
  EmbeddedSignature existing;
  auto read = readEmbeddedSignature(fd, &existing);
  if (read == ReadResult::IOError) {
    return fail(kStatusIOError, "cannot read " + path);
  }
  // Content ends where an existing signature begins, so signing again drops the old blocks instead
  // of signing over them. With 1000 bytes of content and a 300-byte signature, only the first 1000
  // bytes are hashed and copied.
  std::uint64_t contentSize =
      read == ReadResult::Signed ? existing.contentSize : static_cast<std::uint64_t>(st.st_size);
  auto codeHash = sha256OfPrefix(fd, contentSize);
  if (!codeHash) {
    return fail(kStatusIOError, "cannot read " + path);
  }

  CodeDirectory cd;
  cd.identifier = options.identifier;
  // The ad-hoc flag follows from the identity alone, whatever the caller passed: flags 0x10002
  // become 0x10000 with an identity and stay 0x10002 without one.
  cd.flags = options.flags & ~kCodeFlagAdhoc;
  if (!options.identity) {
    cd.flags |= kCodeFlagAdhoc;
  } else {
    cd.teamIdentifier = options.identity->teamIdentifier();
  }
  cd.entitlements = options.entitlements;
  cd.designatedRequirement =
      options.designatedRequirement
          ? options.designatedRequirement
          : defaultDesignatedRequirement(options.identifier, options.identity);
  cd.codeSize = contentSize;
  cd.codeHash = *codeHash;
  cd.resourcesHash = resourcesHash;
  Bytes cdBytes = cd.encode();
  Bytes cms;
  if (options.identity) {
    // The signature covers only the encoded code directory, which in turn carries the hashes of
    // the content and the resources. On failure cmsSign() has already filled in the error text, so
    // the status is returned directly. Ad-hoc code leaves the CMS bytes empty.
    auto signature = cmsSign(*options.identity, cdBytes, error);
    if (!signature) {
      return kStatusSignatureFailed;
    }
    cms = std::move(*signature);
  }
  Bytes blocks = encodeSignatureBlocks(cdBytes, cms);

  // The signed copy replaces the file in one rename, with the file's own mode.
  std::string why;
  // Writes the first contentSize bytes of the old file, then the new blocks. Reads go through the
  // descriptor opened at the start, in pieces of at most 65536 bytes: 100000 bytes take one full
  // piece and one of 34464. A read of 0 before contentSize means the file shrank, and fails the
  // copy.
  auto copy = [&](int out) {
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t offset = 0;
    while (offset < contentSize) {
      auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), contentSize - offset));
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || !writeAll(out, buf.data(), static_cast<std::size_t>(n))) {
        why = "cannot copy " + path;
        return false;
      }
      offset += static_cast<std::uint64_t>(n);
    }
    if (!writeAll(out, blocks.data(), blocks.size())) {
      why = "cannot write the signed copy of " + path;
      return false;
    }
    return true;
  };
  platform::foundation::Error writeError("", 0);
  if (!platform::foundation::writeFileAtomically(
          path, copy, platform::foundation::AtomicWriteOptions{st.st_mode & 07777, false},
          &writeError)) {
    // An empty reason means the copy step did not fail, so the error comes from the atomic writer.
    return fail(
        kStatusIOError,
        why.empty() ? "cannot replace " + path + ": " + writeError.localizedDescription() : why);
  }
  return kStatusSuccess;
}

bool writeFileAtomically(const std::string& path, const Bytes& bytes) {
  return platform::foundation::writeDataAtomically(bytes, path, nullptr, 0644);
}

}  // namespace

std::optional<std::string> defaultDesignatedRequirement(const std::string& identifier,
                                                        const std::optional<Identity>& identity) {
  if (!identity || identity->chain.empty()) {
    return std::nullopt;
  }
  std::string text = "identifier " + quotedText(identifier);
  // Skips the leaf and takes the first match. The loop index doubles as the slot number in the
  // text, because both count from the leaf at 0: an intermediate directly above the leaf gives
  // certificate 1[field...].
  for (std::size_t i = 1; i < identity->chain.size(); ++i) {
    if (auto oid = developerProgramExtension(identity->chain[i].get())) {
      text += " and anchor apple generic and certificate " + std::to_string(i) + "[field." + *oid +
              "] /* exists */";
      if (auto team = identity->teamIdentifier()) {
        text += " and certificate leaf[subject.OU] = " + quotedText(*team);
      }
      return text;
    }
  }
  const X509* root = identity->chain.back().get();
  if (containsCertificate(loadVendorAnchors(), root)) {
    return text + " and anchor apple";
  }
  return text + " and certificate root = H\"" + hex(certificateSHA1(root)) + "\"";
}

Status sign(const std::string& path, const SigningOptions& options, std::string* error) {
  auto fail = [&](Status status, const std::string& why) {
    if (error) {
      *error = why;
    }
    return status;
  };
  if (options.identifier.empty()) {
    return fail(kStatusParameterError, "a signing identifier is required");
  }
  if (options.entitlements && !isPlistDictionary(*options.entitlements)) {
    return fail(kStatusParameterError, "the entitlements are not a property list dictionary");
  }
  if (options.identity) {
    // The chain must be known to be non-empty before front() is used below and later in cmsSign().
    if (options.identity->chain.empty() || !options.identity->key) {
      return fail(kStatusParameterError, "the signing identity has no certificate or key");
    }
    if (!allowsCodeSigning(options.identity->chain.front().get())) {
      return fail(kStatusParameterError, "the signing certificate is not for code signing");
    }
  }
  if (options.designatedRequirement && !Requirement::compile(*options.designatedRequirement)) {
    return fail(kStatusRequirementInvalid, "the designated requirement does not parse");
  }
  std::error_code ec;
  // A missing path also answers false here, so signFile() is the one to report it as not found.
  if (!fs::is_directory(path, ec)) {
    return signFile(path, options, std::nullopt, error);
  }
  auto exe = bundleMainExecutable(path);
  if (!exe) {
    return fail(kStatusParameterError, "a folder that is not a bundle cannot be signed: " + path);
  }
  std::string why;
  auto manifest = scanResources(path, &why);
  if (!manifest) {
    return fail(kStatusIOError, why);
  }
  // The same encoded bytes are written and hashed, so the hash in the executable's code directory
  // matches the manifest on disk.
  Bytes manifestBytes = manifest->encode();
  fs::create_directories(fs::path(resourceManifestPath(path)).parent_path(), ec);
  if (ec || !writeFileAtomically(resourceManifestPath(path), manifestBytes)) {
    return fail(kStatusIOError, "cannot write the resource manifest of " + path);
  }
  return signFile(*exe, options, sha256(manifestBytes), error);
}

}  // namespace platform::codesign
