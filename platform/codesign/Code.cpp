#include "platform/codesign/Code.h"

#include "platform/codesign/Anchors.h"
#include "platform/codesign/Bundle.h"
#include "platform/codesign/Certificates.h"
#include "platform/codesign/Identity.h"
#include "platform/sys/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace platform::codesign {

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
    default:
      return "unknown status";
  }
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

Status failWith(Status status, std::string* error, const std::string& detail) {
  if (error) {
    *error = detail.empty() ? std::string(statusMessage(status))
                            : std::string(statusMessage(status)) + ": " + detail;
  }
  return status;
}

// The facts of a signature whose bytes, CMS signature and chain were verified.
struct VerifiedCode {
  EmbeddedSignature signature;
  std::vector<Certificate> chain;
  bool anchoredAtVendorRoot = false;
  Bytes cdHash;
};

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
  X509StackPtr untrusted(sk_X509_new_null());
  for (const auto& c : pool) {
    X509_up_ref(c.get());
    sk_X509_push(untrusted.get(), c.get());
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  std::vector<Certificate> chain;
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

Status verifyImage(int fd, VerifiedCode* out, std::string* error) {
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
  if (cd.codeSize != sig.contentSize) {
    return failWith(kStatusSignatureFailed, error, "the code's size changed");
  }
  auto hash = sha256OfPrefix(fd, sig.contentSize);
  if (!hash) {
    return failWith(kStatusIOError, error, "cannot read the code");
  }
  if (*hash != cd.codeHash) {
    return failWith(kStatusSignatureFailed, error, "the code's bytes changed");
  }
  VerifiedCode verified;
  verified.cdHash = sha256(sig.codeDirectoryBytes);
  bool adhoc = (cd.flags & kCodeFlagAdhoc) != 0;
  if (sig.cms.empty() != adhoc) {
    return failWith(kStatusSignatureFailed, error, "the ad-hoc flag does not match the signature");
  }
  if (!adhoc) {
    CMSPtr cms = parseCMS(sig.cms);
    if (!cms) {
      openSSLError();
      return failWith(kStatusSignatureFailed, error, "the CMS signature does not parse");
    }
    BIOPtr content(BIO_new_mem_buf(sig.codeDirectoryBytes.data(),
                                   static_cast<int>(sig.codeDirectoryBytes.size())));
    // The chain is verified below against the anchors setting; here only the signature itself.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      return failWith(kStatusSignatureFailed, error,
                      "the CMS signature does not verify: " + openSSLError());
    }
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
    if (!allowsCodeSigning(leaf.get())) {
      return failWith(kStatusSignatureFailed, error,
                      "the signing certificate is not for code signing");
    }
    auto team = subjectValues(leaf.get(), "OU");
    std::optional<std::string> certTeam =
        team.empty() ? std::nullopt : std::optional<std::string>(team.front());
    if (cd.teamIdentifier != certTeam) {
      return failWith(kStatusSignatureFailed, error,
                      "the team identifier does not match the signing certificate");
    }
    verified.chain = verifyChain(leaf, pool, loadVendorAnchors());
    verified.anchoredAtVendorRoot = !verified.chain.empty();
    if (verified.chain.empty()) {
      // Not a vendor chain: it must still be a sound chain to its own root.
      std::vector<Certificate> ownRoots;
      for (const auto& c : pool) {
        if (isSelfSigned(c.get())) {
          ownRoots.push_back(c);
        }
      }
      verified.chain = verifyChain(leaf, pool, ownRoots);
      if (verified.chain.empty()) {
        return failWith(kStatusSignatureFailed, error,
                        "the certificate chain does not verify: " + chainError(leaf, pool));
      }
    }
  }
  verified.signature = std::move(sig);
  *out = std::move(verified);
  return kStatusSuccess;
}

RequirementContext contextFor(const VerifiedCode& code) {
  RequirementContext ctx;
  ctx.identifier = code.signature.codeDirectory.identifier;
  ctx.chain = code.chain;
  ctx.anchoredAtVendorRoot = code.anchoredAtVendorRoot;
  ctx.cdHash = code.cdHash;
  return ctx;
}

Status checkRequirement(const VerifiedCode& code, const Requirement* requirement,
                        std::string* error) {
  if (requirement && !requirement->evaluate(contextFor(code))) {
    return failWith(kStatusRequirementFailed, error, requirement->text());
  }
  return kStatusSuccess;
}

std::optional<Bytes> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool linkEscapes(const std::string& bundle, const std::string& rel, const std::string& target) {
  if (!target.empty() && target.front() == '/') {
    return true;
  }
  fs::path resolved = (fs::path(rel).parent_path() / target).lexically_normal();
  (void)bundle;
  return resolved.empty() || *resolved.begin() == "..";
}

Status checkBundle(const StaticCode& code, std::uint32_t flags, VerifiedCode* verified,
                   std::string* error);

Status checkFile(const std::string& path, VerifiedCode* verified, std::string* error) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    return failWith(errno == ENOENT ? kStatusStaticCodeNotFound : kStatusIOError, error,
                    path + ": " + std::strerror(errno));
  }
  return verifyImage(f.fd, verified, error);
}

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
      Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
      EmbeddedSignature sig;
      if (f.fd >= 0 && readEmbeddedSignature(f.fd, &sig) != ReadResult::Unsigned) {
        VerifiedCode inner;
        std::string why;
        if (verifyImage(f.fd, &inner, &why) != kStatusSuccess) {
          return failWith(kStatusNestedCodeInvalid, error, p.string() + ": " + why);
        }
      }
    }
  }
  if (ec) {
    return failWith(kStatusIOError, error, ec.message());
  }
  return kStatusSuccess;
}

Status checkBundle(const StaticCode& code, std::uint32_t flags, VerifiedCode* verified,
                   std::string* error) {
  Status status = checkFile(code.mainExecutable(), verified, error);
  if (status != kStatusSuccess) {
    return status;
  }
  const auto& recordedHash = verified->signature.codeDirectory.resourcesHash;
  auto manifestBytes = readWholeFile(resourceManifestPath(code.path()));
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
    if (CMSPtr cms = parseCMS(sig.cms)) {
      auto pool = cmsCertificates(cms.get());
      // The signer first, then its issuers, as the signature's chain reads.
      Certificate leaf;
      for (const auto& c : pool) {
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

Status copySigningInformation(const StaticCode& code, std::uint32_t, SigningInformation* out) {
  Fd f{::open(code.mainExecutable().c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    return errno == ENOENT ? kStatusStaticCodeNotFound : kStatusIOError;
  }
  SigningInformation info;
  info.mainExecutable = code.mainExecutable();
  info.format = code.isBundle() ? "bundle" : "file";
  Status status = informationOfImage(f.fd, &info);
  if (status == kStatusSuccess) {
    *out = std::move(info);
  }
  return status;
}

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
  if (processStartTime(token.pid) != token.startTime || !code->stillRunning()) {
    return kStatusNoSuchCode;
  }
  *out = std::move(code);
  return kStatusSuccess;
}

bool Code::stillRunning() const {
  struct pollfd p {
    pidfd_, POLLIN, 0
  };
  // A pidfd becomes readable when its process exits.
  return ::poll(&p, 1, 0) == 0;
}

Status Code::openImage(int* fd, std::string* path, std::string* error) const {
  if (!stillRunning() || processStartTime(token_.pid) != token_.startTime) {
    return failWith(kStatusNoSuchCode, error, "pid " + std::to_string(token_.pid));
  }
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

Status checkValidity(const Code& code, std::uint32_t, const Requirement* requirement,
                     std::string* error) {
  Fd image;
  Status status = code.openImage(&image.fd, nullptr, error);
  if (status != kStatusSuccess) {
    return status;
  }
  VerifiedCode verified;
  status = verifyImage(image.fd, &verified, error);
  if (status != kStatusSuccess) {
    return status;
  }
  return checkRequirement(verified, requirement, error);
}

Status copySigningInformation(const Code& code, std::uint32_t, SigningInformation* out) {
  Fd image;
  SigningInformation info;
  Status status = code.openImage(&image.fd, &info.mainExecutable, nullptr);
  if (status != kStatusSuccess) {
    return status;
  }
  info.format = "file";
  status = informationOfImage(image.fd, &info);
  if (status == kStatusSuccess) {
    *out = std::move(info);
  }
  return status;
}

}  // namespace platform::codesign
