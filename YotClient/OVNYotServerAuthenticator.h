#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/trust/Certificate.h"

// Texts by which the revocation list names certificates.
class OVNYotCertificateUtilities {
 public:
  // The certificate's signature bytes as "%02X " pairs without the last blank; nothing when the
  // certificate has no signature value.
  static std::optional<std::string> signatureStringFromCertRef(
      const platform::trust::Certificate& certificate);
  // "0A FF 3C"; the empty text for no bytes.
  static std::string hexRepresentation(const platform::foundation::Data& bytes);
};

// The authorities that must not serve as anchors and the certificates that must not appear in a
// server's chain, read from a property list ("CertificateAuthorities", "Certificates"). A missing
// or unreadable file revokes nothing.
class OVNYotRevocationList {
 public:
  OVNYotRevocationList() = default;
  static OVNYotRevocationList initWithPath(const std::string& path);

  bool isCertificateAuthorityRevoked(const platform::trust::Certificate& certificate) const;
  bool isCertificateRevoked(const platform::trust::Certificate& certificate) const;

  std::optional<std::set<std::string>> revokedCAs;
  std::optional<std::set<std::string>> revokedCerts;
};

// Trust in the management service through the authorities that ship with the product only: the
// server's chain is evaluated against them alone (the system's anchors are never added), the host
// name checked, and a chain holding a revoked certificate is refused. Also answers the server's
// Basic challenge with the endpoint's credentials.
class OVNYotServerAuthenticator {
 public:
  OVNYotServerAuthenticator() = default;

  // Appends the valid *.der files of the folder (in sorted name order, at most 20 per call).
  void loadCertificates(const std::string& folder);
  void loadRevocationList(const std::string& path);

  // A credential, or nothing to refuse.
  std::optional<platform::net::URLCredential> verifyServerAuthForChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password);

  // A regular file of at most 1,048,575 bytes named "*.der" (case-sensitive).
  bool fileAttributesValid(const std::string& path) const;
  bool isRevoked(const platform::trust::Certificate& certificate) const;
  // Builds the anchors from the loaded data, once for this authenticator.
  void createCertificateAnchors();
  void logAuthenticationChallengeResult(bool trusted);

  bool serverAuthFailed() const { return serverAuthFailed_; }
  // The client clears the mark once it has rolled over to another server.
  void setServerAuthFailed(bool value) { serverAuthFailed_ = value; }
  bool isTrusted() const { return isTrusted_; }
  std::vector<platform::trust::Certificate> certificates() const;
  std::size_t certificateDataCount() const;

 private:
  OVNYotRevocationList revocationList() const;

  mutable std::mutex mutex_;  // the data below, and one evaluation at a time
  std::once_flag anchorsBuilt_;
  std::optional<std::vector<platform::trust::Certificate>> certificates_;
  std::optional<std::vector<platform::foundation::Data>> certificateData_;
  OVNYotRevocationList revocationList_;
  std::atomic<bool> serverAuthFailed_{false};
  std::atomic<bool> isTrusted_{true};
};
