#pragma once

// Checking signed code: a file or bundle on disk (StaticCode) or a running process (Code).
//
//   std::shared_ptr<StaticCode> code;
//   if (StaticCode::createWithPath(path, &code) == kStatusSuccess)
//     status = checkValidity(*code, kCheckNestedCode, requirement.get(), &error);
//
// A check verifies the CMS signature over the code directory, the certificate chain (to a vendor
// root of the anchors setting, or to the signature's own self-signed root), the hash of the
// signed bytes, for bundles the resource manifest and, when asked, nested code; then it evaluates
// the requirement. A process is checked through the image it runs (/proc/<pid>/exe), after making
// sure the pid still names the same process.

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/OpenSSL.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/Status.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::codesign {

// Keys of the signing-information dictionary, for callers that present it as one.
inline constexpr const char* kCodeInfoIdentifier = "identifier";
inline constexpr const char* kCodeInfoTeamIdentifier = "teamid";
inline constexpr const char* kCodeInfoFlags = "flags";
inline constexpr const char* kCodeInfoEntitlementsDict = "entitlements-dict";
inline constexpr const char* kCodeInfoDesignatedRequirement = "designated-requirement";
inline constexpr const char* kCodeInfoCertificates = "certificates";
inline constexpr const char* kCodeInfoCMS = "cms";
inline constexpr const char* kCodeInfoMainExecutable = "main-executable";
inline constexpr const char* kCodeInfoUnique = "unique";
inline constexpr const char* kCodeInfoFormat = "format";
inline constexpr const char* kCodeInfoSource = "source";

struct SigningInformation {
  std::string mainExecutable;
  std::string format;  // "bundle" or "file"
  // Everything below is empty for unsigned code.
  std::optional<std::string> identifier;
  std::optional<std::string> teamIdentifier;
  std::uint32_t flags = 0;
  std::optional<Bytes> entitlements;  // the property list as signed
  std::optional<std::string> designatedRequirement;
  std::vector<Certificate> certificates;  // as the signature lists them, leaf first
  Bytes cms;
  Bytes cdHash;  // SHA-256 of the code directory
};

class StaticCode {
 public:
  // kStatusStaticCodeNotFound when nothing is there or a folder is no bundle.
  static Status createWithPath(const std::string& path, std::shared_ptr<StaticCode>* out);

  const std::string& path() const { return path_; }
  bool isBundle() const { return bundle_; }
  const std::string& mainExecutable() const { return mainExecutable_; }

  StaticCode(std::string path, bool bundle, std::string mainExecutable);

 private:
  std::string path_;
  bool bundle_;
  std::string mainExecutable_;
};

class Code {
 public:
  // kStatusNoSuchCode when there is no such process (or it is no longer the token's process).
  static Status copyGuestWithPid(pid_t pid, std::shared_ptr<Code>* out);
  static Status copyGuestWithAuditToken(const AuditToken& token, std::shared_ptr<Code>* out);

  const AuditToken& auditToken() const { return token_; }
  pid_t pid() const { return token_.pid; }

  // Opens the image the process runs, after making sure the pid is still this process.
  Status openImage(int* fd, std::string* path, std::string* error) const;

  // False once the process has exited (its pidfd says so).
  bool stillRunning() const;

  Code(AuditToken token, int pidfd);
  ~Code();
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

 private:
  AuditToken token_;
  int pidfd_;
};

// Validity checks. `requirement` may be null; `error` receives a text on failure.
Status checkValidity(const StaticCode& code, std::uint32_t flags, const Requirement* requirement,
                     std::string* error = nullptr);
Status checkValidity(const Code& code, std::uint32_t flags, const Requirement* requirement,
                     std::string* error = nullptr);

// What the code's signature says, without judging it: a changed or untrusted signature still
// tells its identifier, flags, requirement and certificates. Unsigned code answers success with
// no identifier.
Status copySigningInformation(const StaticCode& code, std::uint32_t flags, SigningInformation* out);
Status copySigningInformation(const Code& code, std::uint32_t flags, SigningInformation* out);

}  // namespace platform::codesign
