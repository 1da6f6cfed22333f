/*
 * Judges the signatures of files, bundles and running processes, and separately reads out what a
 * signature claims without judging it. The three kinds of check meet in verifyImage, which works
 * on an open descriptor and fills a VerifiedCode only on success. A bundle then adds its sealed
 * resources and, by flag, its nested code; a process whose signature carries the runtime flag adds
 * its control state and executable mappings. The requirement comes last and is evaluated on those
 * verified facts. A Code ties a pid to a pidfd and a start time, and openImage must find both
 * still matching before it hands out the process's image.
 */
#include "platform/codesign/Code.h"

#include "platform/codesign/Anchors.h"
#include "platform/codesign/Bundle.h"
#include "platform/codesign/Certificates.h"
#include "platform/codesign/CheckLimits.h"
#include "platform/codesign/HardenedRuntime.h"
#include "platform/codesign/Identity.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/sys/Process.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace platform::codesign {

// Returns string literals, so nothing has to be freed. failWith puts this text in front of its
// detail, so a change here shows in the error strings of both checkValidity overloads.
const char* statusMessage(Status status) {
  switch (status) {
    case kStatusSuccess:
      return "the code is valid";
    case kStatusRequirementFailed:
      return "the code does not satisfy the requirement";
    case kStatusResourcesModified:
      return "a sealed resource is missing, added or changed";
    case kStatusRequirementInvalid:
      return "the requirement is not valid";
    case kStatusSignatureFailed:
      return "the signature is invalid";
    case kStatusUnsigned:
      return "the code is not signed";
    case kStatusNoSuchCode:
      return "no such process, or its pid now names another process";
    case kStatusNestedCodeInvalid:
      return "nested code is not validly signed";
    case kStatusStaticCodeNotFound:
      return "there is no code at that path";
    case kStatusParameterError:
      return "invalid parameter";
    case kStatusIOError:
      return "the code could not be read";
    case kStatusGuestInvalid:
      return "the process is not running only the code its signature vouches for";
    default:
      return "unknown status";
  }
}

namespace {

using platform::foundation::FileDescriptor;

// Returns the status unchanged, so a caller can report and leave in one statement. `error` may be
// null. A detail gives "the signature is invalid: the code's size changed"; an empty one, as for
// unsigned code, gives the message with no colon.
Status failWith(Status status, std::string* error, const std::string& detail) {
  if (error) {
    *error = detail.empty() ? std::string(statusMessage(status))
                            : std::string(statusMessage(status)) + ": " + detail;
  }
  return status;
}

// The facts of a signature whose bytes, CMS signature and chain were verified.
struct VerifiedCode {
  // Moved in as the last step of verifyImage, after the hash of the code's bytes has matched.
  EmbeddedSignature signature;
  // Runs from the signing certificate to the root. Empty for ad-hoc code, which has no
  // certificates; checkHardenedProcess relies on that to tell the two apart.
  std::vector<Certificate> chain;
  // Stays false when the chain verifies only against a self-signed certificate that the signature
  // itself carries.
  bool anchoredAtVendorRoot = false;
  // SHA-256 of the code directory's bytes, not of the file. The directory holds the hash of the
  // code, so this value changes with the code as well as with the identifier or flags.
  Bytes cdHash;
};

// CMS_get1_certs hands over the stack with a reference to each certificate, and sk_X509_pop_free
// gives those back at the end. The extra X509_up_ref is what keeps each certificate alive in the
// result. A structure without certificates gives an empty vector.
std::vector<Certificate> cmsCertificates(CMS_ContentInfo* cms) {
  std::vector<Certificate> out;
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    X509_up_ref(c);
    out.push_back(shareCertificate(c));
  }
  if (certs) {
    sk_X509_pop_free(certs, X509_free);
  }
  return out;
}

// d2i_CMS_ContentInfo advances the pointer it is given, so it gets a local one. The result is null
// when the bytes do not parse, and each caller has to test for that.
CMSPtr parseCMS(const Bytes& der) {
  const unsigned char* p = der.data();
  return CMSPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

// The chain of `leaf` through `pool` to one of `anchors`; empty when it does not verify.
std::vector<Certificate> verifyChain(const Certificate& leaf, const std::vector<Certificate>& pool,
                                     const std::vector<Certificate>& anchors) {
  X509StorePtr store(X509_STORE_new());
  for (const auto& a : anchors) {
    X509_STORE_add_cert(store.get(), a.get());
  }
  // The pool goes in as untrusted: its certificates may link the leaf to an anchor, but the chain
  // has to end in one from the store.
  X509StackPtr untrusted(sk_X509_new_null());
  for (const auto& c : pool) {
    // sk_X509_push stores the bare pointer without taking a reference, so the stack needs one of
    // its own; otherwise freeing the stack would release certificates that the pool still holds.
    X509_up_ref(c.get());
    sk_X509_push(untrusted.get(), c.get());
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  std::vector<Certificate> chain;
  // No time is set on the context, so validity periods are judged at the current time: a chain
  // that verifies today fails once one of its certificates has expired.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) == 1 &&
      X509_verify_cert(ctx.get()) == 1) {
    STACK_OF(X509)* verified = X509_STORE_CTX_get1_chain(ctx.get());
    for (int i = 0; i < sk_X509_num(verified); ++i) {
      X509* c = sk_X509_value(verified, i);
      X509_up_ref(c);
      chain.push_back(shareCertificate(c));
    }
    sk_X509_pop_free(verified, X509_free);
  }
  openSSLError();
  return chain;
}

// verifyChain reports failure just by an empty result, so this repeats the attempt to find the
// reason. It takes the pool's self-signed certificates as roots, as the second attempt in
// verifyImage does; the text therefore explains that attempt and not the one against the vendor
// anchors.
std::string chainError(const Certificate& leaf, const std::vector<Certificate>& pool) {
  X509StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  for (const auto& c : pool) {
    if (isSelfSigned(c.get())) {
      X509_STORE_add_cert(store.get(), c.get());
    }
    X509_up_ref(c.get());
    sk_X509_push(untrusted.get(), c.get());
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get());
  X509_verify_cert(ctx.get());
  openSSLError();
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// Digest algorithms a signature may name. Anything else is refused before CMS_verify, which
// leaks memory on an unknown algorithm in the SignedData's digest list.
bool knownDigest(const ASN1_OBJECT* algorithm) {
  // An identifier OpenSSL does not know becomes NID_undef and fails the comparison, as do
  // algorithms it knows but that are not listed here, such as SHA-1.
  int nid = OBJ_obj2nid(algorithm);
  return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

// Walks ContentInfo { contentType, [0] SignedData { version, digestAlgorithms SET OF
// AlgorithmIdentifier, ... } } to the digest algorithm list and checks every entry, then the
// digest algorithm of every signer.
bool digestAlgorithmsKnown(const Bytes& der, CMS_ContentInfo* cms) {
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  // Reads one tag and length and leaves p at the first content byte. A constructed value is thus
  // entered by the call alone, while the content of a primitive one must be skipped afterwards.
  // Gives -1 for another tag, class or form, for a length beyond the buffer, and for a header
  // ASN1_get_object rejects, which it marks with bit 0x80.
  auto enter = [&](int wantTag, int wantClass, bool constructed) -> long {
    long length = 0;
    int tag = 0, xclass = 0;
    int r = ASN1_get_object(&p, &length, &tag, &xclass, end - p);
    if ((r & 0x80) || tag != wantTag || xclass != wantClass ||
        bool(r & V_ASN1_CONSTRUCTED) != constructed || length > end - p) {
      return -1;
    }
    return length;
  };
  auto skip = [&](long length) { p += length; };
  if (enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) < 0) return false;
  long oidLength = enter(V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false);
  if (oidLength < 0) return false;
  skip(oidLength);
  // The [0] wrapper is explicit, so SignedData has its own SEQUENCE header inside it and both have
  // to be entered.
  if (enter(0, V_ASN1_CONTEXT_SPECIFIC, true) < 0) return false;
  if (enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) < 0) return false;
  long versionLength = enter(V_ASN1_INTEGER, V_ASN1_UNIVERSAL, false);
  if (versionLength < 0) return false;
  skip(versionLength);
  long setLength = enter(V_ASN1_SET, V_ASN1_UNIVERSAL, true);
  if (setLength < 0) return false;
  const unsigned char* setEnd = p + setLength;
  while (p < setEnd) {
    long algorithmLength = enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true);
    // enter compares lengths with the end of the whole buffer, so an entry that overruns the set
    // but not the buffer is caught here.
    if (algorithmLength < 0 || p + algorithmLength > setEnd) return false;
    // The next entry is found from this entry's length, not from where the identifier ends,
    // because parameters may follow it. For SHA-256 with a NULL parameter the content is 13 bytes:
    // 11 for the identifier and 2 for the NULL, and p moves on by 13.
    const unsigned char* next = p + algorithmLength;
    const unsigned char* oid = p;
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(
        d2i_ASN1_OBJECT(nullptr, &oid, next - p), ASN1_OBJECT_free);
    if (!object || !knownDigest(object.get())) return false;
    p = next;
  }
  // A signer names its digest in a field separate from the list above, so it needs its own test.
  // The pointers belong to `cms` and are not freed. With no signers the loop passes; verifyImage
  // refuses that case later.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  for (int i = 0; signers && i < sk_CMS_SignerInfo_num(signers); ++i) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, nullptr, &digest,
                             nullptr);
    const ASN1_OBJECT* object = nullptr;
    if (digest) X509_ALGOR_get0(&object, nullptr, nullptr, digest);
    if (!object || !knownDigest(object)) return false;
  }
  return true;
}

// The signed bytes' hash, from the cache while the file is unchanged (for files only root and
// this process's user can change, codeHashCache::keeps), else computed within the check's time
// limit.
Status hashOfCode(int fd, std::uint64_t length, Bytes* out, std::string* error) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    return failWith(kStatusIOError, error, std::strerror(errno));
  }
  // The lookup takes the length as well as the identity, since a hash of the first 1000 bytes says
  // nothing about the first 2000 bytes of the same file.
  auto identity = FileIdentity::of(before);
  if (auto cached = codeHashCache::find(identity, length)) {
    *out = std::move(*cached);
    return kStatusSuccess;
  }
  bool timedOut = false;
  // The deadline is set anew for each image, on a clock that changes to the system time do not
  // move. A bundle with three uncached images may thus hash for up to 30 s at the default limit of
  // 10 s.
  auto hash =
      sha256OfPrefix(fd, length, std::chrono::steady_clock::now() + checkTimeLimit(), &timedOut);
  if (!hash) {
    return failWith(
        kStatusIOError, error,
        timedOut ? "the check took longer than its time limit" : "cannot read the code");
  }
  // Remembered only when nothing changed the file while it was read.
  struct stat after {};
  // A changed identity or a failed fstat does not fail the check: the hash is still returned and
  // compared, just not kept for the next check.
  if (::fstat(fd, &after) == 0 && FileIdentity::of(after) == identity) {
    codeHashCache::store(identity, length, *hash);
  }
  *out = std::move(*hash);
  return kStatusSuccess;
}

// Everything cheap is judged before the signed bytes are hashed: a forged trailer or signature
// costs its sender nothing but a refusal.
Status verifyImage(int fd, VerifiedCode* out, std::string* error) {
  // Filled step by step and moved into the result at the end, so a refusal leaves `*out`
  // untouched.
  EmbeddedSignature sig;
  switch (readEmbeddedSignature(fd, &sig)) {
    case ReadResult::Unsigned:
      return failWith(kStatusUnsigned, error, "");
    case ReadResult::Malformed:
      return failWith(kStatusSignatureFailed, error, "the signature is malformed");
    case ReadResult::IOError:
      return failWith(kStatusIOError, error, std::strerror(errno));
    case ReadResult::Signed:
      break;
  }
  const CodeDirectory& cd = sig.codeDirectory;
  // contentSize is the number of bytes hashed below, so it has to agree with the size in the
  // signed directory before it is used as a length.
  if (cd.codeSize != sig.contentSize) {
    return failWith(kStatusSignatureFailed, error, "the code's size changed");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return failWith(kStatusIOError, error, std::strerror(errno));
  }
  // The limit itself is allowed: 268435456 bytes pass this test and one more is refused.
  if (sig.contentSize > kMaximumCodeSize) {
    return failWith(kStatusSignatureFailed, error, "the code is larger than any program may be");
  }
  // With 8 blocks of 512 bytes stored, a file counts as 4096 bytes here, whatever length it
  // reports.
  if (sig.contentSize > allocatedSize(st)) {
    return failWith(kStatusSignatureFailed, error,
                    "the code claims more bytes than the file occupies on disk");
  }
  VerifiedCode verified;
  verified.cdHash = sha256(sig.codeDirectoryBytes);
  bool adhoc = (cd.flags & kCodeFlagAdhoc) != 0;
  // Both mixed cases are refused: a CMS signature on code flagged ad-hoc, and none on code that
  // lacks the flag. Removing the CMS signature therefore does not turn signed code into ad-hoc
  // code; the flag would have to change too, and with it the cdHash.
  if (sig.cms.empty() != adhoc) {
    return failWith(kStatusSignatureFailed, error, "the ad-hoc flag does not match the signature");
  }
  // Ad-hoc code skips this block, which leaves its chain empty and anchoredAtVendorRoot false. Its
  // bytes are still hashed and compared below.
  if (!adhoc) {
    CMSPtr cms = parseCMS(sig.cms);
    if (!cms) {
      openSSLError();
      return failWith(kStatusSignatureFailed, error, "the CMS signature does not parse");
    }
    if (!digestAlgorithmsKnown(sig.cms, cms.get())) {
      openSSLError();
      return failWith(kStatusSignatureFailed, error,
                      "the signature names a digest algorithm other than SHA-256, SHA-384 or "
                      "SHA-512");
    }
    // The directory is the detached content of the CMS signature, and the directory in turn holds
    // the hash of the code. BIO_new_mem_buf does not copy, so `sig` must stay in place while this
    // is in use. CMS_BINARY keeps OpenSSL from converting line endings, which would change the
    // digest.
    BIOPtr content(BIO_new_mem_buf(sig.codeDirectoryBytes.data(),
                                   static_cast<int>(sig.codeDirectoryBytes.size())));
    // The chain is verified below against the anchors setting; here only the signature itself.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      return failWith(kStatusSignatureFailed, error,
                      "the CMS signature does not verify: " + openSSLError());
    }
    // The signers' certificates are known only after CMS_verify has succeeded. The stack is the
    // caller's but the certificates in it are not, hence sk_X509_free and not sk_X509_pop_free,
    // and a reference taken for the signer before the stack goes.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    if (!signers || sk_X509_num(signers) != 1) {
      if (signers) {
        sk_X509_free(signers);
      }
      return failWith(kStatusSignatureFailed, error, "the signature must have exactly one signer");
    }
    X509* signer = sk_X509_value(signers, 0);
    X509_up_ref(signer);
    sk_X509_free(signers);
    Certificate leaf = shareCertificate(signer);
    auto pool = cmsCertificates(cms.get());
    // verifyChain sets no purpose, so a chain that verifies does not by itself say that the leaf
    // may sign code.
    if (!allowsCodeSigning(leaf.get())) {
      return failWith(kStatusSignatureFailed, error,
                      "the signing certificate is not for code signing");
    }
    auto team = subjectValues(leaf.get(), "OU");
    // The first OU counts. A certificate without one gives nullopt, which matches only a directory
    // that names no team; a directory cannot claim a team its certificate lacks.
    std::optional<std::string> certTeam =
        team.empty() ? std::nullopt : std::optional<std::string>(team.front());
    if (cd.teamIdentifier != certTeam) {
      return failWith(kStatusSignatureFailed, error,
                      "the team identifier does not match the signing certificate");
    }
    verified.chain = verifyChain(leaf, pool, loadVendorAnchors());
    // Has to be set before the fallback below fills the chain again: after that, a chain that is
    // not empty no longer tells the two cases apart.
    verified.anchoredAtVendorRoot = !verified.chain.empty();
    if (verified.chain.empty()) {
      // Not a vendor chain: it must still be a sound chain to its own root.
      std::vector<Certificate> ownRoots;
      for (const auto& c : pool) {
        if (isSelfSigned(c.get())) {
          ownRoots.push_back(c);
        }
      }
      // The roots here come from the signature itself, so success shows that the chain is
      // consistent, not whose it is. A requirement can tell the difference by
      // anchoredAtVendorRoot, which stays false.
      verified.chain = verifyChain(leaf, pool, ownRoots);
      if (verified.chain.empty()) {
        return failWith(kStatusSignatureFailed, error,
                        "the certificate chain does not verify: " + chainError(leaf, pool));
      }
    }
  }
  Bytes hash;
  if (Status status = hashOfCode(fd, sig.contentSize, &hash, error); status != kStatusSuccess) {
    return status;
  }
  // Up to here the directory was judged; this comparison ties the file's bytes to it.
  if (hash != cd.codeHash) {
    return failWith(kStatusSignatureFailed, error, "the code's bytes changed");
  }
  // `cd` refers into `sig`, so neither may be used after this move.
  verified.signature = std::move(sig);
  *out = std::move(verified);
  return kStatusSuccess;
}

// The identifier comes from the code directory, not from a path or file name, so renaming a
// program does not change how a requirement judges it.
RequirementContext contextFor(const VerifiedCode& code) {
  RequirementContext ctx;
  ctx.identifier = code.signature.codeDirectory.identifier;
  ctx.chain = code.chain;
  ctx.anchoredAtVendorRoot = code.anchoredAtVendorRoot;
  ctx.cdHash = code.cdHash;
  return ctx;
}

// A null requirement is met by any code that got this far. On failure the detail is the
// requirement's own text.
Status checkRequirement(const VerifiedCode& code, const Requirement* requirement,
                        std::string* error) {
  if (requirement && !requirement->evaluate(contextFor(code))) {
    return failWith(kStatusRequirementFailed, error, requirement->text());
  }
  return kStatusSuccess;
}

// nullopt means the file could not be opened, while an empty file gives empty bytes. The stream
// buffer iterators take the bytes as they are, white space included.
std::optional<Bytes> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Works on the text alone, without following links on disk. For a link at "Contents/a/link", the
// target "../../x" becomes "x" and stays inside, while "../../../x" becomes "../x" and escapes. An
// absolute target counts as an escape even when it points back into the bundle.
bool linkEscapes(const std::string& bundle, const std::string& rel, const std::string& target) {
  if (!target.empty() && target.front() == '/') {
    return true;
  }
  fs::path resolved = (fs::path(rel).parent_path() / target).lexically_normal();
  (void)bundle;
  return resolved.empty() || *resolved.begin() == "..";
}

// Declared ahead because checkBundle and checkNested call each other, once for each level of
// nested bundles.
Status checkBundle(const StaticCode& code, std::uint32_t flags, VerifiedCode* verified,
                   std::string* error);

// ENOENT is kept apart from other failures because the path may have gone since the StaticCode was
// created. The descriptor is closed on return, so nothing in the result depends on it.
Status checkFile(const std::string& path, VerifiedCode* verified, std::string* error) {
  FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    return failWith(errno == ENOENT ? kStatusStaticCodeNotFound : kStatusIOError, error,
                    path + ": " + std::strerror(errno));
  }
  return verifyImage(f.get(), verified, error);
}

// Stops at the first nested code that fails. The bundle's own seal and main executable are left
// out, since checkBundle has dealt with them. A nested bundle is not descended into here: it goes
// through checkBundle with the same flags, which walks its contents in turn. Regular files that
// carry no signature pass.
Status checkNested(const StaticCode& code, std::uint32_t flags, std::string* error) {
  std::error_code ec;
  fs::path root(code.path());
  fs::path seal = root / "Contents" / "_CodeSignature";
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == seal || p == fs::path(code.mainExecutable())) {
      if (p == seal) {
        it.disable_recursion_pending();
      }
      continue;
    }
    // Links are not followed, so a symbolic link is neither a directory nor a regular file here
    // and is passed over.
    auto status = it->symlink_status(ec);
    if (fs::is_directory(status) && bundleMainExecutable(p.string())) {
      it.disable_recursion_pending();
      StaticCode nested(p.string(), true, *bundleMainExecutable(p.string()));
      VerifiedCode inner;
      std::string why;
      if (checkBundle(nested, flags, &inner, &why) != kStatusSuccess) {
        return failWith(kStatusNestedCodeInvalid, error, p.string() + ": " + why);
      }
    } else if (fs::is_regular_file(status)) {
      FileDescriptor f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      EmbeddedSignature sig;
      // Anything but Unsigned goes on to verifyImage, so a damaged signature fails the bundle and
      // does not pass for a file that was never signed.
      if (f.get() >= 0 && readEmbeddedSignature(f.get(), &sig) != ReadResult::Unsigned) {
        VerifiedCode inner;
        std::string why;
        if (verifyImage(f.get(), &inner, &why) != kStatusSuccess) {
          return failWith(kStatusNestedCodeInvalid, error, p.string() + ": " + why);
        }
      }
    }
  }
  // An error while advancing also ends the loop; without this test a tree walked halfway would
  // count as valid.
  if (ec) {
    return failWith(kStatusIOError, error, ec.message());
  }
  return kStatusSuccess;
}

Status checkBundle(const StaticCode& code, std::uint32_t flags, VerifiedCode* verified,
                   std::string* error) {
  // Comes first because the hash that the manifest is compared with is in the main executable's
  // directory and can be relied on only once that is verified.
  Status status = checkFile(code.mainExecutable(), verified, error);
  if (status != kStatusSuccess) {
    return status;
  }
  const auto& recordedHash = verified->signature.codeDirectory.resourcesHash;
  auto manifestBytes = readWholeFile(resourceManifestPath(code.path()));
  // This links the manifest to the signature and is done even with kDoNotValidateResources, which
  // leaves out just the comparison of the manifest with the files on disk. A main executable that
  // records no resources hash is refused as part of a bundle.
  if (!recordedHash || !manifestBytes || sha256(*manifestBytes) != *recordedHash) {
    return failWith(kStatusResourcesModified, error, "the resource manifest is missing or changed");
  }
  if (!(flags & kDoNotValidateResources)) {
    auto recorded = ResourceManifest::decode(*manifestBytes);
    std::string why;
    auto actual = scanResources(code.path(), &why);
    if (!recorded || !actual) {
      return failWith(kStatusResourcesModified, error, recorded ? why : "malformed manifest");
    }
    if (auto difference = firstDifference(*recorded, *actual)) {
      return failWith(kStatusResourcesModified, error, *difference);
    }
    // Needs the list of links from the scan above, so kStrictValidate has no effect together with
    // kDoNotValidateResources.
    if (flags & kStrictValidate) {
      for (const auto& [rel, target] : actual->symlinks) {
        if (linkEscapes(code.path(), rel, target)) {
          return failWith(kStatusResourcesModified, error, "link out of the bundle: " + rel);
        }
      }
    }
  }
  if (flags & kCheckNestedCode) {
    return checkNested(code, flags, error);
  }
  return kStatusSuccess;
}

// Copies what the signature says and verifies none of it; use checkValidity for a judgement. The
// cdHash is computed as in verifyImage, so the two can be compared.
SigningInformation informationFrom(const EmbeddedSignature& sig) {
  SigningInformation info;
  const CodeDirectory& cd = sig.codeDirectory;
  info.identifier = cd.identifier;
  info.teamIdentifier = cd.teamIdentifier;
  info.flags = cd.flags;
  info.entitlements = cd.entitlements;
  info.designatedRequirement = cd.designatedRequirement;
  info.cms = sig.cms;
  info.cdHash = sha256(sig.codeDirectoryBytes);
  if (!sig.cms.empty()) {
    // When the CMS signature does not parse, the certificates stay empty, but its raw bytes and
    // the directory's fields are still returned.
    if (CMSPtr cms = parseCMS(sig.cms)) {
      auto pool = cmsCertificates(cms.get());
      // The signer first, then its issuers, as the signature's chain reads.
      Certificate leaf;
      for (const auto& c : pool) {
        // The lookup gives null when there is no signer, and CMS_SignerInfo_cert_cmp gives 0 for a
        // match. If no certificate matches, the leaf stays empty and the pool is returned in the
        // order it was stored.
        auto* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        if (si && CMS_SignerInfo_cert_cmp(si, c.get()) == 0) {
          leaf = c;
          break;
        }
      }
      info.certificates = leaf ? orderChain(leaf, pool) : pool;
    }
    openSSLError();
  }
  return info;
}

// Unsigned code is a success here and leaves `*out` as it was, so the caller gets just the path
// and format it had filled in. For signed code those two are carried over before `*out` is
// replaced.
Status informationOfImage(int fd, SigningInformation* out) {
  EmbeddedSignature sig;
  switch (readEmbeddedSignature(fd, &sig)) {
    case ReadResult::IOError:
      return kStatusIOError;
    case ReadResult::Malformed:
      return kStatusSignatureFailed;
    case ReadResult::Unsigned:
      return kStatusSuccess;
    case ReadResult::Signed:
      break;
  }
  SigningInformation info = informationFrom(sig);
  info.mainExecutable = out->mainExecutable;
  info.format = out->format;
  *out = std::move(info);
  return kStatusSuccess;
}

using platform::sys::pidfdOpen;

}  // namespace

StaticCode::StaticCode(std::string path, bool bundle, std::string mainExecutable)
    : path_(std::move(path)), bundle_(bundle), mainExecutable_(std::move(mainExecutable)) {}

// Settles what kind of code is at the path and does not look at its signature. Links are followed.
// A directory counts only if a main executable is found for it, and a pipe or device is a
// parameter error. For a single file the main executable is the path itself.
Status StaticCode::createWithPath(const std::string& path, std::shared_ptr<StaticCode>* out) {
  if (path.empty() || !out) {
    return kStatusParameterError;
  }
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return kStatusStaticCodeNotFound;
  }
  if (fs::is_directory(status)) {
    auto exe = bundleMainExecutable(path);
    if (!exe) {
      return kStatusStaticCodeNotFound;
    }
    *out = std::make_shared<StaticCode>(path, true, *exe);
    return kStatusSuccess;
  }
  if (!fs::is_regular_file(status)) {
    return kStatusParameterError;
  }
  *out = std::make_shared<StaticCode>(path, false, path);
  return kStatusSuccess;
}

// The flags matter for bundles only. The requirement is judged on the main executable's signature,
// not on that of nested code.
Status checkValidity(const StaticCode& code, std::uint32_t flags, const Requirement* requirement,
                     std::string* error) {
  VerifiedCode verified;
  Status status = code.isBundle() ? checkBundle(code, flags, &verified, error)
                                  : checkFile(code.path(), &verified, error);
  if (status != kStatusSuccess) {
    return status;
  }
  return checkRequirement(verified, requirement, error);
}

// Succeeds for unsigned code too, with just the main executable and format filled in. `*out` is
// not changed on failure.
Status copySigningInformation(const StaticCode& code, std::uint32_t, SigningInformation* out) {
  FileDescriptor f(::open(code.mainExecutable().c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    return errno == ENOENT ? kStatusStaticCodeNotFound : kStatusIOError;
  }
  SigningInformation info;
  info.mainExecutable = code.mainExecutable();
  info.format = code.isBundle() ? "bundle" : "file";
  Status status = informationOfImage(f.get(), &info);
  if (status == kStatusSuccess) {
    *out = std::move(info);
  }
  return status;
}

// Takes over the pidfd, which the destructor closes. Whoever creates a Code must not close the
// descriptor afterwards, which is why copyGuestWithPid does so only on the path before
// make_shared.
Code::Code(AuditToken token, int pidfd) : token_(token), pidfd_(pidfd) {}

Code::~Code() { ::close(pidfd_); }

Status Code::copyGuestWithPid(pid_t pid, std::shared_ptr<Code>* out) {
  if (pid <= 0 || !out) {
    return kStatusParameterError;
  }
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    return kStatusNoSuchCode;
  }
  // The token is read after the pidfd exists: if the pid was reused in between, the pidfd
  // already names the new process, and so does the token.
  auto token = AuditToken::forPid(pid);
  if (!token) {
    ::close(pidfd);
    return kStatusNoSuchCode;
  }
  auto code = std::make_shared<Code>(*token, pidfd);
  // A process still alive now was alive while the token was read, so its pid could not have passed
  // to another and the token is its own.
  if (!code->stillRunning()) {
    return kStatusNoSuchCode;
  }
  *out = std::move(code);
  return kStatusSuccess;
}

Status Code::copyGuestWithAuditToken(const AuditToken& token, std::shared_ptr<Code>* out) {
  if (token.pid <= 0 || !out) {
    return kStatusParameterError;
  }
  int pidfd = pidfdOpen(token.pid);
  if (pidfd < 0) {
    return kStatusNoSuchCode;
  }
  auto code = std::make_shared<Code>(token, pidfd);
  // The token may be old. If it names pid 500 with start time 1000 and pid 500 now has start time
  // 9000, the pid was reused and the call fails. The start time is read before the liveness test,
  // so that it is known to belong to the process the pidfd holds.
  if (processStartTime(token.pid) != token.startTime || !code->stillRunning()) {
    return kStatusNoSuchCode;
  }
  *out = std::move(code);
  return kStatusSuccess;
}

// The timeout of 0 makes this return at once. An error from poll also counts as not running, so
// callers refuse in doubt.
bool Code::stillRunning() const {
  struct pollfd p {
    pidfd_, POLLIN, 0
  };
  // A pidfd becomes readable when its process exits.
  return ::poll(&p, 1, 0) == 0;
}

// On success the caller owns `*fd` and must close it; on failure `*fd` is not written. `path` and
// `error` may be null.
Status Code::openImage(int* fd, std::string* path, std::string* error) const {
  if (!stillRunning() || processStartTime(token_.pid) != token_.startTime) {
    return failWith(kStatusNoSuchCode, error, "pid " + std::to_string(token_.pid));
  }
  // Opening this link gives the file the process was started from, even if it has since been
  // renamed, deleted or replaced at its path.
  std::string exe = "/proc/" + std::to_string(token_.pid) + "/exe";
  int image = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (image < 0) {
    return failWith(kStatusNoSuchCode, error, exe + ": " + std::strerror(errno));
  }
  // Still alive after the open: the pidfd pins the process, so the image is the one it runs.
  if (!stillRunning()) {
    ::close(image);
    return failWith(kStatusNoSuchCode, error, "pid " + std::to_string(token_.pid));
  }
  if (path) {
    std::error_code ec;
    *path = fs::read_symlink(exe, ec).string();
  }
  *fd = image;
  return kStatusSuccess;
}

namespace {

// One line of /proc/<pid>/maps that maps executable memory.
struct ExecutableMapping {
  // Parsed as hexadecimal, as the maps file prints them: "fd:0a" is major 253, minor 10. The inode
  // is decimal.
  unsigned major = 0, minor = 0;
  std::uint64_t inode = 0;
  // Empty for anonymous memory; in brackets for regions the kernel names, such as "[vdso]".
  std::string path;
};

// nullopt means the mappings could not be read or understood, which the caller treats as a
// refusal; an empty list would mean that nothing executable is mapped.
std::optional<std::vector<ExecutableMapping>> executableMappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) {
    return std::nullopt;
  }
  std::vector<ExecutableMapping> out;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    any = true;
    char perms[8] = {};
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    int pathStart = 0;
    // For "7f10-7f20 r-xp 00001000 08:02 1234 /usr/lib/x.so" this gives "r-xp", 8, 2 and 1234.
    // Fields with a star and %n do not count towards the result, so 4 is a complete line. %n
    // records where the path begins.
    if (std::sscanf(line.c_str(), "%*x-%*x %7s %*x %x:%x %llu %n", perms, &major, &minor, &inode,
                    &pathStart) < 4) {
      // One line that does not parse fails the whole read, since skipping it could hide an
      // executable mapping.
      return std::nullopt;
    }
    if (std::strlen(perms) < 3 || perms[2] != 'x') {
      continue;
    }
    ExecutableMapping m{major, minor, inode, pathStart > 0 ? line.substr(pathStart) : ""};
    while (!m.path.empty() && m.path.front() == ' ') m.path.erase(0, 1);
    out.push_back(std::move(m));
  }
  // A process always maps something: nothing read means the file could not be read.
  if (!any) {
    return std::nullopt;
  }
  return out;
}

// Compares device and inode because a path may have come to name another file since it was mapped.
bool sameFile(const ExecutableMapping& m, const struct stat& st) {
  return m.major == major(st.st_dev) && m.minor == minor(st.st_dev) &&
         m.inode == static_cast<std::uint64_t>(st.st_ino);
}

// A process signed with the hardened runtime: not traced, and running only its own image, the
// system's libraries and code signed by its own team.
Status checkHardenedProcess(const Code& code, int imageFd, const std::string& imagePath,
                            const VerifiedCode& verified, std::string* error) {
  const pid_t pid = code.pid();
  // Someone else may control it: traced, stopped (a tracer that let go with SIGSTOP may attach
  // again), or still dumpable (its start hook has not run: anyone of its user may attach).
  const auto control = platform::sys::processControl(pid);
  if (!control) {
    return failWith(kStatusGuestInvalid, error, "the process's status cannot be read");
  }
  if (control->tracer != 0) {
    return failWith(kStatusGuestInvalid, error,
                    "the process is traced by pid " + std::to_string(control->tracer));
  }
  if (control->stopped) {
    return failWith(kStatusGuestInvalid, error, "the process is stopped");
  }
  if (control->dumpable) {
    return failWith(kStatusGuestInvalid, error,
                    "the process is dumpable (its start hook has not run)");
  }
  auto mappings = executableMappings(pid);
  if (!mappings) {
    return failWith(kStatusGuestInvalid, error, "the process's mappings cannot be read");
  }
  struct stat image {};
  if (::fstat(imageFd, &image) != 0) {
    return failWith(kStatusIOError, error, std::strerror(errno));
  }
  const auto& team = verified.signature.codeDirectory.teamIdentifier;
  // Files already accepted, by device and inode: one library can have several executable mappings
  // and need not be hashed for each.
  std::vector<std::pair<unsigned long, std::uint64_t>> checked;
  for (const auto& m : *mappings) {
    if (m.path.empty()) {
      return failWith(kStatusGuestInvalid, error, "the process runs anonymous executable memory");
    }
    if (m.path.front() == '[') {
      // These regions are supplied by the kernel. Other bracketed names, such as an executable
      // "[stack]" or "[heap]", are refused.
      if (m.path == "[vdso]" || m.path == "[vsyscall]" || m.path == "[vectors]") continue;
      return failWith(kStatusGuestInvalid, error, "the process runs code of " + m.path);
    }
    if (sameFile(m, image) || m.path == imagePath) continue;
    // Packs both device numbers into one: minor numbers take 20 bits on Linux, so 8:2 becomes 8 *
    // 1048576 + 2 = 8388610.
    std::pair<unsigned long, std::uint64_t> key{
        (static_cast<unsigned long>(m.major) << 20) | m.minor, m.inode};
    if (std::find(checked.begin(), checked.end(), key) != checked.end()) continue;
    if (isSystemLibrary(m.path)) {
      checked.push_back(key);
      continue;
    }
    FileDescriptor library(::open(m.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    VerifiedCode signedLibrary;
    std::string why;
    // The file opened by path must be the one that is mapped before its signature can count. A
    // team is required because two absent teams would compare equal, and a chain because the team
    // of ad-hoc code is not confirmed by a certificate.
    bool ok = library.get() >= 0 && ::fstat(library.get(), &st) == 0 && sameFile(m, st) && team &&
              verifyImage(library.get(), &signedLibrary, &why) == kStatusSuccess &&
              !signedLibrary.chain.empty() &&
              signedLibrary.signature.codeDirectory.teamIdentifier == team;
    if (!ok) {
      return failWith(kStatusGuestInvalid, error,
                      "the process runs code that is neither a system library nor signed by its "
                      "maker: " +
                          m.path);
    }
    checked.push_back(key);
  }
  // The mappings read were this process's: its pid still names it.
  if (!code.stillRunning() || processStartTime(pid) != code.auditToken().startTime) {
    return failWith(kStatusNoSuchCode, error, "pid " + std::to_string(pid));
  }
  return kStatusSuccess;
}

}  // namespace

Status checkValidity(const Code& code, std::uint32_t, const Requirement* requirement,
                     std::string* error) {
  int opened = -1;
  std::string imagePath;
  Status status = code.openImage(&opened, &imagePath, error);
  if (status != kStatusSuccess) {
    return status;
  }
  // Takes ownership right after openImage succeeds, so the early returns below close the
  // descriptor.
  FileDescriptor image(opened);
  VerifiedCode verified;
  status = verifyImage(image.get(), &verified, error);
  if (status != kStatusSuccess) {
    return status;
  }
  // The flag is read from the verified directory. Without it the image alone is judged, and the
  // process's other mappings are not looked at.
  if (verified.signature.codeDirectory.flags & kCodeFlagRuntime) {
    status = checkHardenedProcess(code, image.get(), imagePath, verified, error);
    if (status != kStatusSuccess) {
      return status;
    }
  }
  return checkRequirement(verified, requirement, error);
}

// Reads the claims of the image the process runs, without verifying them. openImage fills in the
// path, which informationOfImage keeps, and `*out` changes only on success.
Status copySigningInformation(const Code& code, std::uint32_t, SigningInformation* out) {
  int opened = -1;
  SigningInformation info;
  Status status = code.openImage(&opened, &info.mainExecutable, nullptr);
  if (status != kStatusSuccess) {
    return status;
  }
  FileDescriptor image(opened);
  info.format = "file";
  status = informationOfImage(image.get(), &info);
  if (status == kStatusSuccess) {
    *out = std::move(info);
  }
  return status;
}

}  // namespace platform::codesign
