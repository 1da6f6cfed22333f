/*
 * Answers two certificate questions by building a platform trust object from a chain and one
 * policy, evaluating it and turning the outcome into a small integer. Both checks take the same
 * path: create the policy and the trust object, set options, evaluate, and only when evaluation
 * fails read the detailed result and look it up in a table. There are two tables because the same
 * platform result gets a different code for trust and for revocation. No state is kept between
 * calls.
 */
#include "network/OVNCertStatus.h"

#include <array>

#include "foundation/OrvaneLogger.h"

namespace trust = platform::trust;
using platform::trust::TrustResultType;

namespace {

// Indexed by the platform's trust result 0 to 7.
constexpr std::array<std::int32_t, 8> kTrustStatus = {
    3,  // invalid
    0,  // proceed
    4,  // confirm
    1,  // deny
    0,  // unspecified
    1,  // recoverable trust failure
    1,  // fatal trust failure
    4,  // other error
};
// Equals the table's entry for 7, so a result the table does not know counts as another error.
constexpr std::int32_t kTrustStatusBeyondTable = 4;

// Results 5 and 6 are told apart here, as 2 and 3, while the trust table gives 1 for both.
constexpr std::array<std::int32_t, 8> kRevocationStatus = {
    1,  // invalid
    0,  // proceed
    1,  // confirm
    1,  // deny
    0,  // unspecified
    2,  // recoverable trust failure
    3,  // fatal trust failure
    1,  // other error
};
constexpr std::int32_t kRevocationStatusBeyondTable = 1;

}  // namespace

std::int32_t OVNCertStatus::trustStatusForResult(TrustResultType result) {
  // The unsigned cast turns a negative value into a large index, so the one upper-bound test keeps
  // both ends out of the array.
  const auto index = static_cast<std::uint32_t>(result);
  return index < kTrustStatus.size() ? kTrustStatus[index] : kTrustStatusBeyondTable;
}

std::int32_t OVNCertStatus::revocationStatusForResult(TrustResultType result) {
  const auto index = static_cast<std::uint32_t>(result);
  return index < kRevocationStatus.size() ? kRevocationStatus[index] : kRevocationStatusBeyondTable;
}

std::int32_t OVNCertStatus::checkTrustStatus(const Certificates& certificates) {
  auto policy = trust::Policy::createSSL(true, std::nullopt);
  if (!policy) {
    OrvaneLogger::quillmere().error("SecPolicyCreateSSL failed to set online policy");
    return 4;
  }
  std::shared_ptr<trust::Trust> trustObject;
  if (trust::Status s = trust::Trust::create(certificates, {policy}, &trustObject);
      s != platform::keychain::errSecSuccess) {
    OrvaneLogger::quillmere().error(
        "Could not create trust object with given certificate status code: %d", s);
    return 2;
  }
  trustObject->setOptions(trust::kSecTrustOptionAllowExpired);
  // Success leaves here, so the table is reached only after a failed evaluation; a result of 5,
  // for example, then becomes 1.
  if (trustObject->evaluateWithError()) return 0;
  TrustResultType result = TrustResultType::Invalid;
  if (trust::Status s = trustObject->getTrustResult(&result);
      s != platform::keychain::errSecSuccess) {
    OrvaneLogger::quillmere().error("SecTrustGetTrustResult failed with status code: %d", s);
    return 2;
  }
  return trustStatusForResult(result);
}

std::int32_t OVNCertStatus::checkRevocationStatus(
    const Certificates& certificates, bool isOfflineCheck,
    const std::optional<platform::foundation::Data>& ocspResponseData) {
  std::uint32_t flags = trust::kSecRevocationUseAnyAvailableMethod;
  if (isOfflineCheck) flags |= trust::kSecRevocationNetworkAccessDisabled;
  auto policy = trust::Policy::createRevocation(flags);
  std::shared_ptr<trust::Trust> trustObject;
  // A missing policy is folded into the status as errSecParam, so both failures leave through the
  // branch below, before trustObject is dereferenced.
  trust::Status s = policy ? trust::Trust::create(certificates, {policy}, &trustObject)
                           : platform::keychain::errSecParam;
  if (s != platform::keychain::errSecSuccess) {
    OrvaneLogger::quillmere().error("Failed creating trust object with status code: %d", s);
    return 2;
  }
  trustObject->setOptions(trust::kSecTrustOptionRequireRevPerCert);
  if (ocspResponseData) {
    // A response that cannot be attached is only logged; the evaluation still runs with the
    // sources the flags permit.
    if (trust::Status attach = trustObject->setOCSPResponse({*ocspResponseData});
        attach != platform::keychain::errSecSuccess) {
      OrvaneLogger::quillmere().error("Failed to attach OCSP response to trust object status: %d",
                                      attach);
    }
  }
  if (trustObject->evaluateWithError()) return 0;
  TrustResultType result = TrustResultType::Invalid;
  if (trust::Status read = trustObject->getTrustResult(&result);
      read != platform::keychain::errSecSuccess) {
    OrvaneLogger::quillmere().error("SecTrustGetTrustResult failed with status: %d", read);
    return 1;
  }
  return revocationStatusForResult(result);
}
