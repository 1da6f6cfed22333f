/*
 * Evaluates a certificate chain against anchors and policies and grades the outcome as a trust
 * result. The setters store inputs under the object's lock, and evaluateLocked does the work: a
 * callback gathers OpenSSL's failures, and later steps remove or add entries in a fixed order,
 * namely allowed expiry, administrator settings, revocation and caller exceptions. What is left in
 * the list decides the result. The copy methods then report from the stored chain and failures,
 * and the output of copyExceptions can be passed to setExceptions to have the same failures
 * ignored in the next evaluation.
 */
#include "platform/trust/Trust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <set>

#include "platform/keychain/Certificate.h"
#include "platform/keychain/TrustSettings.h"
#include "platform/trust/Revocation.h"
#include "platform/trust/SystemAnchors.h"

namespace platform::trust {

namespace {

using foundation::Value;

// The default in milliseconds for a Trust without a timeout of its own. It is atomic because it is
// shared by the whole process and no Trust's lock covers it.
std::atomic<long long>& DefaultFetchTimeout() {
  static std::atomic<long long> milliseconds{10000};
  return milliseconds;
}

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
// Drops one reference per certificate along with the stack, which pairs with the X509_up_ref in
// StackOf.
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// Builds a stack that holds its own references, so it may outlive the list. With three
// certificates and from = 1 it holds the second and the third.
StackPtr StackOf(const std::vector<Certificate>& list, std::size_t from = 0) {
  StackPtr stack(sk_X509_new_null());
  for (std::size_t i = from; i < list.size(); ++i) {
    X509_up_ref(list[i].get());
    sk_X509_push(stack.get(), list[i].get());
  }
  return stack;
}

// What a failed leaf purpose check was about: the key usage bits or the extended key usage.
const char* PurposeDetail(X509* certificate) {
  const uint32_t extensionFlags = X509_get_extension_flags(certificate);
  // Without a key usage extension no use is restricted by it, so the blame goes to the extended
  // key usage.
  if (extensionFlags & EXFLAG_KUSAGE) {
    const uint32_t usage = X509_get_key_usage(certificate);
    // One of the three bits is enough to pass. A leaf with only the certificate signing bit has
    // none of them and is reported under key usage.
    if ((usage & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT)) == 0) {
      return kTrustDetailKeyUsage;
    }
  }
  return kTrustDetailExtendedKeyUsage;
}

// The detail key a failure is reported under, and whether it leads to FatalTrustFailure instead of
// RecoverableTrustFailure.
struct Classified {
  const char* key;
  bool fatal;
};

// Folds many OpenSSL codes into a few keys. The choice of key matters beyond reporting, because
// later steps filter by it: the expiry options act on the temporal validity key, and a trusted
// administrator setting lifts the anchor key. A code not listed still counts as a failure, under
// the catch-all key.
Classified Classify(int error, X509* certificate, int depth) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {kTrustDetailTemporalValidity, false};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return {kTrustDetailSSLHostname, false};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return {kTrustDetailAnchorTrusted, false};
    case X509_V_ERR_INVALID_PURPOSE:
      // Depth 0 is the leaf, where the extensions are looked at to tell the two causes apart; an
      // issuer is reported under extended key usage without that look.
      return {depth == 0 && certificate != nullptr ? PurposeDetail(certificate)
                                                   : kTrustDetailExtendedKeyUsage,
              false};
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return {kTrustDetailKeyUsage, false};
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
      return {kTrustDetailBasicConstraints, false};
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return {kTrustDetailKeySize, false};
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return {kTrustDetailSignature, true};
    case X509_V_ERR_CERT_REVOKED:
      return {kTrustDetailRevocation, true};
    default:
      return {kTrustDetailOther, false};
  }
}

// Lives on the stack of evaluateLocked and reaches the callback through the context's app data, so
// it has to outlast the verification call.
struct VerifyState {
  std::vector<Trust::Failure> failures;
};

int CollectFailures(int ok, X509_STORE_CTX* context) {
  // OpenSSL also calls back for checks that passed, and those leave nothing to record.
  if (ok) return 1;
  auto* state = static_cast<VerifyState*>(X509_STORE_CTX_get_app_data(context));
  const int error = X509_STORE_CTX_get_error(context);
  const int depth = X509_STORE_CTX_get_error_depth(context);
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  const Classified what = Classify(error, certificate, depth);
  // A negative depth would turn into a huge index when cast to an unsigned type, so it is booked
  // on the leaf.
  state->failures.push_back({static_cast<std::size_t>(std::max(depth, 0)), what.key, what.fatal,
                             X509_verify_cert_error_string(error)});
  return 1;  // go on: every failure of the chain is wanted, not only the first
}

// Accepts only literal IPv4 or IPv6 addresses, without any name lookup. The buffer's 16 bytes fit
// the larger of the two, IPv6.
bool IsAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The administrator's trust settings of a certificate.
enum class Setting { None, TrustRoot, Deny };

Setting AdminSetting(const Certificate& certificate) {
  auto wrapped = keychain::Certificate::createWithData(certificateDER(certificate));
  if (!wrapped) return Setting::None;
  Value::Array settings;
  if (keychain::TrustSettings::copyAdminTrustSettings(*wrapped, &settings) !=
      keychain::errSecSuccess) {
    return Setting::None;
  }
  if (settings.empty()) return Setting::TrustRoot;  // trusted as a root for every use
  // The first entry with a deciding value ends the search: results 4, 3 skip the 4 and give Deny.
  // If no entry decides, the certificate is treated as having no setting.
  for (const Value& entry : settings) {
    // kSecTrustSettingsResult: 1 trust root, 2 trust as root, 3 deny, 4 unspecified; missing
    // means trust root.
    const Value* result = entry.objectForKey("kSecTrustSettingsResult");
    const std::int64_t value = result ? result->integerValue() : 1;
    if (value == 3) return Setting::Deny;
    if (value == 1 || value == 2) return Setting::TrustRoot;
  }
  return Setting::None;
}

// Exceptions: a binary property list {"SHA256": leaf digest, "Details": [[keys of cert 0],
// [keys of cert 1], ...]}.
constexpr const char* kExceptionLeaf = "SHA256";
constexpr const char* kExceptionDetails = "Details";

}  // namespace

std::shared_ptr<const Policy> Policy::createBasicX509() {
  return std::shared_ptr<const Policy>(new Policy(Kind::BasicX509, false, std::nullopt, 0));
}

std::shared_ptr<const Policy> Policy::createSSL(bool server, std::optional<std::string> hostname) {
  // An empty name is the same as no name: the evaluation then makes no hostname check.
  if (hostname && hostname->empty()) hostname.reset();
  return std::shared_ptr<const Policy>(new Policy(Kind::SSL, server, std::move(hostname), 0));
}

std::shared_ptr<const Policy> Policy::createRevocation(std::uint32_t flags) {
  constexpr std::uint32_t known = kSecRevocationOCSPMethod | kSecRevocationCRLMethod |
                                  kSecRevocationPreferCRL | kSecRevocationRequirePositiveResponse |
                                  kSecRevocationNetworkAccessDisabled;
  // Unknown bits are refused rather than ignored, and at least one method bit must be present. The
  // null returned here makes Trust::create fail with errSecParam if it is passed on.
  if ((flags & ~known) != 0 || (flags & kSecRevocationUseAnyAvailableMethod) == 0) return nullptr;
  return std::shared_ptr<const Policy>(new Policy(Kind::Revocation, false, std::nullopt, flags));
}

// The first certificate is the leaf under evaluation; the others only help to build its chain. All
// checks come before the object is made, so a failed call leaves *out as it was.
Status Trust::create(std::vector<Certificate> certificates,
                     std::vector<std::shared_ptr<const Policy>> policies,
                     std::shared_ptr<Trust>* out) {
  if (out == nullptr || certificates.empty()) return keychain::errSecParam;
  for (const auto& c : certificates) {
    if (!c) return keychain::errSecParam;
    X509_check_purpose(c.get(), -1, 0);  // see Certificate.cpp
  }
  for (const auto& p : policies) {
    if (!p) return keychain::errSecParam;
  }
  if (policies.empty()) policies.push_back(Policy::createBasicX509());
  std::shared_ptr<Trust> trust(new Trust());
  trust->certificates_ = std::move(certificates);
  trust->policies_ = std::move(policies);
  *out = std::move(trust);
  return keychain::errSecSuccess;
}

Status Trust::setAnchorCertificates(std::vector<Certificate> anchors) {
  for (const auto& c : anchors) {
    if (!c) return keychain::errSecParam;
    X509_check_purpose(c.get(), -1, 0);  // see Certificate.cpp
  }
  std::lock_guard<std::mutex> guard(lock_);
  // An empty list still counts as set: evaluateLocked tests whether the optional has a value, so
  // no anchor is then accepted while anchorsOnly_ holds.
  anchors_ = std::move(anchors);
  // Own anchors shut out the system's by default. To have both, call
  // setAnchorCertificatesOnly(false) after this method; called before, it is overwritten here.
  anchorsOnly_ = true;
  evaluated_ = false;
  return keychain::errSecSuccess;
}

// Makes a difference only once anchors have been set, since without them the system's store is
// used whatever the flag says.
Status Trust::setAnchorCertificatesOnly(bool anchorsOnly) {
  std::lock_guard<std::mutex> guard(lock_);
  anchorsOnly_ = anchorsOnly;
  evaluated_ = false;
  return keychain::errSecSuccess;
}

Status Trust::setOptions(std::uint32_t options) {
  constexpr std::uint32_t known = kSecTrustOptionAllowExpired | kSecTrustOptionAllowExpiredRoot |
                                  kSecTrustOptionRequireRevPerCert;
  // One unknown bit rejects the whole value, and the earlier options stay in force.
  if ((options & ~known) != 0) return keychain::errSecUnimplemented;
  std::lock_guard<std::mutex> guard(lock_);
  options_ = options;
  evaluated_ = false;
  return keychain::errSecSuccess;
}

Status Trust::setOCSPResponse(std::vector<foundation::Data> responses) {
  std::lock_guard<std::mutex> guard(lock_);
  ocspResponses_ = std::move(responses);
  evaluated_ = false;
  return keychain::errSecSuccess;
}

Status Trust::setVerifyDate(foundation::Date date) {
  std::lock_guard<std::mutex> guard(lock_);
  verifyDate_ = date;
  evaluated_ = false;
  return keychain::errSecSuccess;
}

Status Trust::setNetworkFetchAllowed(bool allowed) {
  std::lock_guard<std::mutex> guard(lock_);
  networkFetchAllowed_ = allowed;
  evaluated_ = false;
  return keychain::errSecSuccess;
}

Status Trust::setRevocationFetchTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return keychain::errSecParam;
  std::lock_guard<std::mutex> guard(lock_);
  fetchTimeout_ = timeout;
  return keychain::errSecSuccess;
}

std::chrono::milliseconds Trust::defaultRevocationFetchTimeout() {
  return std::chrono::milliseconds(DefaultFetchTimeout().load());
}

void Trust::setDefaultRevocationFetchTimeout(std::chrono::milliseconds timeout) {
  DefaultFetchTimeout() = timeout.count();
}

// Runs a new evaluation on every call. The status is success even for an untrusted chain; the
// verdict is in the result.
Status Trust::evaluate(TrustResultType* result) {
  std::lock_guard<std::mutex> guard(lock_);
  evaluateLocked();
  if (result) *result = result_;
  return keychain::errSecSuccess;
}

Status Trust::getTrustResult(TrustResultType* result) const {
  if (result == nullptr) return keychain::errSecParam;
  // A setter that clears evaluated_ makes the stored verdict read as Invalid until the next
  // evaluation.
  std::lock_guard<std::mutex> guard(lock_);
  *result = evaluated_ ? result_ : TrustResultType::Invalid;
  return keychain::errSecSuccess;
}

bool Trust::evaluateWithError(foundation::Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  evaluateLocked();
  // Unspecified is the ordinary success: no failure left, and neither a trust setting nor an
  // exception had a part in it.
  if (result_ == TrustResultType::Proceed || result_ == TrustResultType::Unspecified) return true;
  Status code = errSecNotTrusted;
  std::string reason = "The certificate chain is not trusted";
  if (result_ == TrustResultType::Deny) {
    code = errSecTrustSettingDeny;
    reason = "A certificate of the chain is denied by the trust settings";
  } else if (!failures_.empty()) {
    // The failures are sorted by chain position, so the front one is nearest the leaf and alone
    // picks the code. An expired leaf under an issuer with another failure gives
    // errSecCertificateExpired; a key without a case here keeps errSecNotTrusted.
    const Failure& first = failures_.front();
    if (first.key == kTrustDetailRevocation) code = errSecCertificateRevoked;
    if (first.key == kTrustDetailTemporalValidity) code = errSecCertificateExpired;
    if (first.key == kTrustDetailSSLHostname) code = errSecHostNameMismatch;
    if (first.key == kTrustDetailRevocationResponseRequired) {
      code = errSecIncompleteRevocationCheck;
    }
    reason = "Certificate " + std::to_string(first.index) + ": " + first.reason;
  }
  foundation::setError(error, foundation::Error("NSOSStatusErrorDomain", code,
                                                {{"NSLocalizedDescription", reason}}));
  return false;
}

// The caller holds lock_, which is not recursive, so nothing called from here may take it again.
// It stays held during revocation checks, and other calls on the same Trust wait for them.
void Trust::evaluateLocked() {
  evaluated_ = true;
  failures_.clear();
  chain_.clear();
  evaluationDate_ = verifyDate_ ? *verifyDate_ : foundation::Date::now();
  // This value stands when the store or the context cannot be set up, because those paths return
  // early with an empty chain and no failures.
  result_ = TrustResultType::OtherError;

  std::shared_ptr<const Policy> ssl, revocation;
  // If several policies of one kind were given, the last of that kind counts.
  for (const auto& policy : policies_) {
    if (policy->kind() == Policy::Kind::SSL) ssl = policy;
    if (policy->kind() == Policy::Kind::Revocation) revocation = policy;
  }

  // The system's anchors alone come as one shared store; caller anchors make a store of their
  // own (with the system's beside them unless only they count).
  std::shared_ptr<X509_STORE> store;
  if (!anchors_) {
    store = systemAnchorStore();
    // An empty store lets the evaluation go on and report a missing anchor as a normal failure.
    if (!store) store.reset(X509_STORE_new(), X509_STORE_free);
  } else {
    std::vector<Certificate> anchors = *anchors_;
    if (!anchorsOnly_) {
      std::vector<Certificate> system = systemAnchorCertificates();
      anchors.insert(anchors.end(), system.begin(), system.end());
    }
    store.reset(X509_STORE_new(), X509_STORE_free);
    for (const auto& anchor : anchors) {
      if (store) X509_STORE_add_cert(store.get(), anchor.get());  // a duplicate is no failure
    }
  }
  if (!store) return;
  // Adding a duplicate can leave an entry in OpenSSL's per-thread error queue, where later code
  // could take it for its own.
  ERR_clear_error();
  // The leaf is passed separately. The others are candidates for building the chain and gain no
  // trust by being supplied.
  StackPtr untrusted = StackOf(certificates_, 1);
  StoreCtxPtr context(X509_STORE_CTX_new());
  VerifyState state;
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificates_[0].get(),
                                      untrusted.get()) != 1) {
    ERR_clear_error();
    return;
  }
  X509_STORE_CTX_set_app_data(context.get(), &state);
  X509_STORE_CTX_set_verify_cb(context.get(), CollectFailures);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // Any anchor ends a chain, a root or not (pinned intermediates and leaves included).
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(evaluationDate_.timeIntervalSince1970()));
  if (ssl) {
    X509_STORE_CTX_set_purpose(context.get(),
                               ssl->server() ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    if (ssl->hostname()) {
      const std::string& host = *ssl->hostname();
      // OpenSSL matches addresses and DNS names against different entries of the certificate, so
      // the host must go in by the right call. The flag lets a wildcard stand only for a whole
      // label: *.example.org can match, w*.example.org cannot.
      if (IsAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      }
    }
  }
  X509_verify_cert(context.get());
  ERR_clear_error();
  // The stack arrives with a reference on each certificate, and chain_ takes these over. That is
  // why only the stack itself is freed below; popping with X509_free would release each
  // certificate twice.
  if (STACK_OF(X509)* built = X509_STORE_CTX_get1_chain(context.get())) {
    for (int i = 0; i < sk_X509_num(built); ++i) {
      chain_.emplace_back(sk_X509_value(built, i), X509_free);  // takes the stack's reference
    }
    sk_X509_free(built);
  }
  // The steps below index chain_[0] and compute size() - 1, so the chain must hold at least the
  // leaf.
  if (chain_.empty()) chain_.push_back(certificates_[0]);
  const std::size_t top = chain_.size() - 1;
  // Taken before any filtering, because the administrator settings may remove the anchor failures
  // this looks for.
  const bool anchored = std::none_of(state.failures.begin(), state.failures.end(),
                                     [](auto& f) { return f.key == kTrustDetailAnchorTrusted; });

  // Expired certificates the caller allows.
  std::erase_if(state.failures, [&](const Failure& f) {
    if (f.key != kTrustDetailTemporalValidity) return false;
    // The top certificate counts as a root only if the chain reached an anchor. In an anchored
    // chain of three, expiry at index 2 needs AllowExpiredRoot and at 0 or 1 AllowExpired; without
    // an anchor, index 2 needs AllowExpired too.
    const bool isRoot = f.index == top && anchored;
    return isRoot ? (options_ & kSecTrustOptionAllowExpiredRoot) != 0
                  : (options_ & kSecTrustOptionAllowExpired) != 0;
  });

  // The administrator's trust settings: a denied certificate denies the chain; a trusted one
  // ends it there, whatever anchors were set.
  bool denied = false;
  // Position of the trusted certificate nearest the leaf.
  std::optional<std::size_t> trustedAt;
  // The loop goes on after a trusted certificate is found, so that a denial higher up still
  // counts.
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    const Setting setting = AdminSetting(chain_[i]);
    if (setting == Setting::Deny) {
      denied = true;
      state.failures.push_back(
          {i, kTrustDetailTrustSettingDeny, true, "denied by the administrator's trust settings"});
    } else if (setting == Setting::TrustRoot && !trustedAt) {
      trustedAt = i;
    }
  }
  if (trustedAt) {
    const std::size_t at = *trustedAt;
    std::erase_if(state.failures, [&](const Failure& f) {
      // With at = 1 in a chain of four, failures at 2 and 3 go unless they are denials.
      // Certificate 1 loses only its anchor failure, so its expiry still counts, and certificate 0
      // keeps all of its own.
      if (f.index > at) return f.key != kTrustDetailTrustSettingDeny;
      return f.index == at && f.key == kTrustDetailAnchorTrusted;
    });
  }

  // Revocation: every certificate that has its issuer in the chain, the anchor excepted.
  if (revocation) {
    const std::uint32_t flags = revocation->revocationFlags();
    // Either the Trust's option or the policy's flag is enough to make a missing answer a failure.
    const bool required = (options_ & kSecTrustOptionRequireRevPerCert) != 0 ||
                          (flags & kSecRevocationRequirePositiveResponse) != 0;
    StackPtr chainStack = StackOf(chain_);
    // The certificate that anchors the chain needs no answer; one without an issuer gets none.
    const std::size_t end = trustedAt ? *trustedAt : top;
    for (std::size_t i = 0; i < end; ++i) {
      detail::RevocationQuery query;
      // The query only borrows these pointers; chain_, chainStack and store own the objects and
      // outlast the call.
      query.certificate = chain_[i].get();
      query.issuer = chain_[i + 1].get();
      query.chain = chainStack.get();
      query.anchors = store.get();
      query.attachedResponses = &ocspResponses_;
      query.ocsp = (flags & kSecRevocationOCSPMethod) != 0;
      query.crl = (flags & kSecRevocationCRLMethod) != 0;
      query.preferCRL = (flags & kSecRevocationPreferCRL) != 0;
      query.network = networkFetchAllowed_ && (flags & kSecRevocationNetworkAccessDisabled) == 0;
      query.timeout = fetchTimeout_ ? *fetchTimeout_ : defaultRevocationFetchTimeout();
      std::string reason;
      const detail::RevocationAnswer answer = detail::checkRevocation(query, &reason);
      // A revoked certificate is a fatal failure whether or not an answer was required, while a
      // missing answer adds one only if it was.
      if (answer == detail::RevocationAnswer::Revoked) {
        state.failures.push_back({i, kTrustDetailRevocation, true, "revoked (" + reason + ")"});
      } else if (answer == detail::RevocationAnswer::None && required) {
        state.failures.push_back({i, kTrustDetailRevocationResponseRequired, false, reason});
      }
    }
    // The loop left out the top certificate as the anchor. Here it is none, so the answer required
    // for it is missing.
    if (!trustedAt && !anchored && required) {
      state.failures.push_back(
          {top, kTrustDetailRevocationResponseRequired, false, "no issuer to ask about"});
    }
  }

  // Exceptions the caller set for this leaf.
  bool excepted = false;
  if (!exceptions_.empty()) {
    if (auto value = Value::fromPlist(exceptions_)) {
      const Value* details = value->objectForKey(kExceptionDetails);
      std::erase_if(state.failures, [&](const Failure& f) {
        // Details are matched by chain position and key. If the list for position 0 holds only the
        // hostname key, a hostname failure of the leaf is dropped and its expiry failure stays. A
        // position without a list keeps all its failures.
        const Value* keys = details ? details->objectAtIndex(f.index) : nullptr;
        if (!keys || !keys->isArray()) return false;
        for (std::size_t k = 0; k < keys->count(); ++k) {
          if (keys->objectAtIndex(k)->stringValue() == f.key) {
            excepted = true;
            return true;
          }
        }
        return false;
      });
    }
  }

  failures_ = std::move(state.failures);
  // Puts the certificate nearest the leaf first, as evaluateWithError expects. Being stable, the
  // sort keeps the order of discovery within one certificate, with OpenSSL's failures ahead of
  // those from settings and revocation.
  std::stable_sort(failures_.begin(), failures_.end(),
                   [](const Failure& a, const Failure& b) { return a.index < b.index; });
  // The flag is tested instead of the list, since an exception may have removed the denial's
  // entry; the result is Deny all the same.
  if (denied) {
    result_ = TrustResultType::Deny;
  } else if (std::any_of(failures_.begin(), failures_.end(), [](auto& f) { return f.fatal; })) {
    result_ = TrustResultType::FatalTrustFailure;
  } else if (!failures_.empty()) {
    result_ = TrustResultType::RecoverableTrustFailure;
  } else if (trustedAt || excepted) {
    // No failure is left, but a trust setting or an applied exception took part, which sets this
    // apart from a chain that passed on its anchors alone.
    result_ = TrustResultType::Proceed;
  } else {
    result_ = TrustResultType::Unspecified;
  }
}

std::vector<Certificate> Trust::certificateChain() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Without a current evaluation the answer is the leaf alone, even if an older chain is still
  // stored.
  return evaluated_ ? chain_ : std::vector<Certificate>{certificates_.front()};
}

foundation::Value::Dictionary Trust::copyResult() const {
  std::lock_guard<std::mutex> guard(lock_);
  Value::Dictionary result;
  if (!evaluated_) return result;
  Value::Array details;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    Value::Dictionary entry;
    for (const Failure& f : failures_) {
      // A key is present, with the value false, only for a failure, and repeated failures under
      // one key share an entry. A certificate without failures gets an empty dictionary, which
      // keeps the list in step with the chain.
      if (f.index == i) entry.set(f.key, false);
    }
    details.emplace_back(std::move(entry));
  }
  result.set("TrustResultValue", static_cast<std::int64_t>(result_));
  result.set("TrustEvaluationDate", evaluationDate_);
  result.set("TrustResultDetails", std::move(details));
  return result;
}

foundation::Value::Array Trust::copyProperties() const {
  std::lock_guard<std::mutex> guard(lock_);
  Value::Array properties;
  for (const Failure& f : failures_) {
    properties.emplace_back(Value::Dictionary{
        {"type", "error"},
        {"value", "Certificate " + std::to_string(f.index) + " " + f.key + ": " + f.reason}});
  }
  return properties;
}

foundation::Data Trust::copyExceptions() const {
  std::lock_guard<std::mutex> guard(lock_);
  // One list per chain certificate, empty ones included, since evaluateLocked finds the keys by
  // position. A hostname failure on the leaf of a chain of two gives one key in the first list and
  // none in the second.
  Value::Array details(chain_.size(), Value(Value::Array{}));
  for (const Failure& f : failures_) {
    if (f.index < details.size()) details[f.index].asArray()->emplace_back(f.key);
  }
  // The leaf's digest ties the exceptions to this certificate; setExceptions refuses them for
  // another leaf.
  Value exceptions(Value::Dictionary{{kExceptionLeaf, certificateSHA256(certificates_.front())},
                                     {kExceptionDetails, std::move(details)}});
  return exceptions.toBinaryPlist().value_or(foundation::Data{});
}

bool Trust::setExceptions(const foundation::Data& exceptions) {
  std::lock_guard<std::mutex> guard(lock_);
  evaluated_ = false;
  // The old exceptions go before the new ones are checked, so a refused value leaves none in
  // force. Empty data is the way to clear them and counts as success.
  exceptions_.clear();
  if (exceptions.empty()) return true;
  auto value = Value::fromPlist(exceptions);
  if (!value || !value->isDictionary()) return false;
  const foundation::Data* leaf = (*value)[kExceptionLeaf].asData();
  if (!leaf || *leaf != certificateSHA256(certificates_.front())) return false;
  // Only the outer array is checked here; evaluateLocked tests each inner list when it uses it.
  if (!(*value)[kExceptionDetails].isArray()) return false;
  exceptions_ = exceptions;
  return true;
}

}  // namespace platform::trust
