#pragma once

// Trust evaluation of certificate chains: policies (basic X.509, SSL with a host name,
// revocation), anchors (the system's, the caller's, or the caller's only), the administrator's
// trust settings (platform/keychain), options, OCSP responses the caller already holds, and the
// evaluated chain with per-certificate details of what failed. Built on OpenSSL's chain
// building; revocation by OCSP (attached responses, then the responder the certificate names)
// and else by the certificate's CRL, every fetch bounded in time and size.
//
// Results, as the product's callers read them:
//   1 proceed      the chain holds and a certificate of it is trusted by the administrator's
//                  trust settings (consulted whatever anchors the caller set)
//   3 deny         the administrator's trust settings deny a certificate of the chain
//   4 unspecified  the chain holds up to an anchor, nothing overrides it
//   5 recoverable  expired, host name, unknown root, key usage, basic constraints, missing
//                  revocation answer where one is required
//   6 fatal        revoked, bad signature
//   7 other error  the evaluation itself could not run
// A trust object is safe to use from several threads; calls are serialised on it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/keychain/Status.h"
#include "platform/trust/Certificate.h"

namespace platform::trust {

using Status = keychain::Status;

inline constexpr Status errSecNotTrusted = -67843;
inline constexpr Status errSecTrustSettingDeny = -67654;
inline constexpr Status errSecCertificateRevoked = -67820;
inline constexpr Status errSecCertificateExpired = -67818;
inline constexpr Status errSecHostNameMismatch = -67602;
inline constexpr Status errSecIncompleteRevocationCheck = -67635;

enum class TrustResultType : std::uint32_t {
  Invalid = 0,
  Proceed = 1,
  Confirm = 2,
  Deny = 3,
  Unspecified = 4,
  RecoverableTrustFailure = 5,
  FatalTrustFailure = 6,
  OtherError = 7,
};

// Trust options.
inline constexpr std::uint32_t kSecTrustOptionAllowExpired = 1;
inline constexpr std::uint32_t kSecTrustOptionAllowExpiredRoot = 8;
inline constexpr std::uint32_t kSecTrustOptionRequireRevPerCert = 16;

// Revocation policy flags.
inline constexpr std::uint32_t kSecRevocationOCSPMethod = 1;
inline constexpr std::uint32_t kSecRevocationCRLMethod = 2;
inline constexpr std::uint32_t kSecRevocationPreferCRL = 4;
inline constexpr std::uint32_t kSecRevocationRequirePositiveResponse = 8;
inline constexpr std::uint32_t kSecRevocationNetworkAccessDisabled = 16;
inline constexpr std::uint32_t kSecRevocationUseAnyAvailableMethod = 3;

// Keys of the per-certificate dictionaries under "TrustResultDetails": a key present (with the
// value false) names a check the certificate failed.
inline constexpr const char* kTrustDetailTemporalValidity = "TemporalValidity";
inline constexpr const char* kTrustDetailSSLHostname = "SSLHostname";
inline constexpr const char* kTrustDetailAnchorTrusted = "AnchorTrusted";
inline constexpr const char* kTrustDetailKeyUsage = "KeyUsage";
inline constexpr const char* kTrustDetailExtendedKeyUsage = "ExtendedKeyUsage";
inline constexpr const char* kTrustDetailBasicConstraints = "BasicConstraints";
inline constexpr const char* kTrustDetailKeySize = "KeySize";
inline constexpr const char* kTrustDetailSignature = "Signature";
inline constexpr const char* kTrustDetailRevocation = "Revocation";
inline constexpr const char* kTrustDetailRevocationResponseRequired = "RevocationResponseRequired";
inline constexpr const char* kTrustDetailTrustSettingDeny = "TrustSettingDeny";
inline constexpr const char* kTrustDetailOther = "Other";

class Policy {
 public:
  enum class Kind { BasicX509, SSL, Revocation };

  static std::shared_ptr<const Policy> createBasicX509();
  // server: the chain is a server's (checked for server use); hostname: checked against the
  // leaf's names (a DNS name, or an IPv4/IPv6 address), none when absent or empty.
  static std::shared_ptr<const Policy> createSSL(bool server,
                                                 std::optional<std::string> hostname = {});
  // Null when the flags name no method (neither OCSP nor CRL) or hold unknown bits.
  static std::shared_ptr<const Policy> createRevocation(std::uint32_t flags);

  Kind kind() const { return kind_; }
  bool server() const { return server_; }
  const std::optional<std::string>& hostname() const { return hostname_; }
  std::uint32_t revocationFlags() const { return flags_; }

 private:
  Policy(Kind kind, bool server, std::optional<std::string> hostname, std::uint32_t flags)
      : kind_(kind), server_(server), hostname_(std::move(hostname)), flags_(flags) {}
  Kind kind_;
  bool server_;
  std::optional<std::string> hostname_;
  std::uint32_t flags_;
};

class Trust {
 public:
  // The certificates, leaf first (the rest may help build the chain, in any order), and the
  // policies (none: basic X.509). errSecParam for no certificate or a null one.
  static Status create(std::vector<Certificate> certificates,
                       std::vector<std::shared_ptr<const Policy>> policies,
                       std::shared_ptr<Trust>* out);

  // Anchors given by the caller; from then on only they anchor, unless
  // setAnchorCertificatesOnly(false) adds the system's again. An empty list leaves no anchor.
  Status setAnchorCertificates(std::vector<Certificate> anchors);
  Status setAnchorCertificatesOnly(bool anchorsOnly);
  // Options (kSecTrustOption...); errSecUnimplemented for options this layer does not know.
  Status setOptions(std::uint32_t options);
  // DER OCSP responses to use before asking any responder (replaces earlier ones).
  Status setOCSPResponse(std::vector<foundation::Data> responses);
  // The time the chain is judged at (default: now).
  Status setVerifyDate(foundation::Date date);
  // Whether revocation may use the network (also off when the revocation policy says so).
  Status setNetworkFetchAllowed(bool allowed);
  // The upper bound of each OCSP or CRL fetch (default: defaultRevocationFetchTimeout()).
  Status setRevocationFetchTimeout(std::chrono::milliseconds timeout);

  // Evaluates (again, after any change) and gives the result type.
  Status evaluate(TrustResultType* result);
  // True for results 1 and 4; otherwise false with an error of NSOSStatusErrorDomain whose
  // code tells the first failure (errSecNotTrusted, errSecCertificateRevoked, ...).
  bool evaluateWithError(foundation::Error* error = nullptr);
  // The result of the last evaluation; Invalid before the first.
  Status getTrustResult(TrustResultType* result) const;

  // The chain of the last evaluation, leaf first (the certificates given, before one).
  std::vector<Certificate> certificateChain() const;
  const std::vector<Certificate>& certificates() const { return certificates_; }
  const std::vector<std::shared_ptr<const Policy>>& policies() const { return policies_; }

  // "TrustResultValue" (number), "TrustEvaluationDate" (date) and "TrustResultDetails": one
  // dictionary per certificate of the chain holding the failed checks (key -> false).
  foundation::Value::Dictionary copyResult() const;
  // One dictionary per failure: "type" "error", "value" the reason in words.
  foundation::Value::Array copyProperties() const;
  // The failures of the last evaluation in a form setExceptions accepts: a later evaluation of
  // the same leaf ignores exactly those failures (and gives Proceed when nothing else fails).
  foundation::Data copyExceptions() const;
  // False (and no exceptions kept) when the data are not exceptions for this leaf; empty data
  // clear them.
  bool setExceptions(const foundation::Data& exceptions);

  // The process-wide default bound of one revocation fetch (10 s).
  static std::chrono::milliseconds defaultRevocationFetchTimeout();
  static void setDefaultRevocationFetchTimeout(std::chrono::milliseconds timeout);

  struct Failure {
    std::size_t index;  // in the chain
    std::string key;    // kTrustDetail...
    bool fatal;
    std::string reason;
  };

 private:
  Trust() = default;
  void evaluateLocked();

  mutable std::mutex lock_;
  std::vector<Certificate> certificates_;
  std::vector<std::shared_ptr<const Policy>> policies_;
  std::optional<std::vector<Certificate>> anchors_;
  bool anchorsOnly_ = false;
  std::uint32_t options_ = 0;
  std::vector<foundation::Data> ocspResponses_;
  std::optional<foundation::Date> verifyDate_;
  bool networkFetchAllowed_ = true;
  std::optional<std::chrono::milliseconds> fetchTimeout_;
  foundation::Data exceptions_;

  bool evaluated_ = false;
  TrustResultType result_ = TrustResultType::Invalid;
  foundation::Date evaluationDate_;
  std::vector<Certificate> chain_;
  std::vector<Failure> failures_;
};

}  // namespace platform::trust
