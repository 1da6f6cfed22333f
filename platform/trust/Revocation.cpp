/*
 * Finds out whether a certificate is revoked, asking attached OCSP responses first and then, if
 * the network may be used, OCSP responders and CRL servers in the order the query prefers. Each
 * source gives an optional: a value ends the search, an empty one lets the next source try.
 * Signature and dates are checked before a response or list may answer. Failures become text in
 * the caller's reason, while OpenSSL's per-thread error queue is cleared so that later calls do
 * not find stale errors.
 */
#include "platform/trust/Revocation.h"

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

namespace platform::trust::detail {

namespace {

// Both limits go to the HTTP client, which fails a transfer that exceeds them; the caller then
// sees no reply, as with an unreachable server.
constexpr std::size_t kMaxOCSPResponse = 1 << 20;  // 1 MiB
constexpr std::size_t kMaxCRL = 16 << 20;          // 16 MiB
// Clock difference allowed for OCSP dates, in either direction; the CRL dates are compared without
// it.
constexpr long kValidityLeewaySeconds = 300;

// The free function is part of the type, so the pointers below carry no function pointer and
// cannot be paired with the wrong one at run time.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID, OCSP_CERTID_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using RequestPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST, OCSP_REQUEST_free>>;
using CRLPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Rounds up: 1500 ms gives 2, 2000 ms gives 2, and 0 gives 1. The floor matters because OpenSSL
// takes a timeout of 0 as no limit.
int TimeoutSeconds(std::chrono::milliseconds timeout) {
  // OpenSSL's HTTP client counts whole seconds; a bound below one second is one second.
  const auto seconds = (timeout.count() + 999) / 1000;
  return static_cast<int>(std::max<long long>(1, seconds));
}

// The answer of one OCSP response for the certificate, once the response is found sound.
std::optional<RevocationAnswer> AnswerFromResponse(OCSP_RESPONSE* response,
                                                   const RevocationQuery& query, OCSP_CERTID* id) {
  // This outer status is not covered by the signature; it only says whether there is a body to
  // verify.
  if (OCSP_response_status(response) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return std::nullopt;
  BasicPtr basic(OCSP_response_get1_basic(response));
  if (!basic) return std::nullopt;
  // Zero and negative results both mean failure, hence the comparison with 0 rather than a test
  // for false.
  if (OCSP_basic_verify(basic.get(), query.chain, query.anchors, 0) <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  int status = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  // Picks the entry matching the certificate's id, since a validly signed response may be about
  // other certificates. The three times point into the basic response and are not freed here.
  if (OCSP_resp_find_status(basic.get(), id, &status, &reason, &revokedAt, &thisUpdate,
                            &nextUpdate) != 1) {
    return std::nullopt;
  }
  // The last argument, -1, sets no limit on the age of thisUpdate; a response with a nextUpdate is
  // accepted until 300 seconds after it.
  if (OCSP_check_validity(thisUpdate, nextUpdate, kValidityLeewaySeconds, -1) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (status == V_OCSP_CERTSTATUS_GOOD) return RevocationAnswer::Good;
  if (status == V_OCSP_CERTSTATUS_REVOKED) return RevocationAnswer::Revoked;
  return std::nullopt;  // unknown to the responder
}

// A response that does not parse, verify or match is passed over, so one bad entry does not hide a
// usable one after it.
std::optional<RevocationAnswer> FromAttached(const RevocationQuery& query, OCSP_CERTID* id) {
  if (query.attachedResponses == nullptr) return std::nullopt;
  for (const foundation::Data& der : *query.attachedResponses) {
    // The parser advances this pointer, so it works on a copy of the start address.
    const unsigned char* p = der.data();
    ResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
    if (!response) {
      ERR_clear_error();
      continue;
    }
    if (auto answer = AnswerFromResponse(response.get(), query, id)) return answer;
  }
  return std::nullopt;
}

// Only plain http: responders and CRL servers are reached without TLS, by design of both
// protocols (the answers carry their own signatures).
bool IsHttpURL(const char* url) {
  return url != nullptr && OPENSSL_strncasecmp(url, "http://", 7) == 0;
}

// Tries the responder URLs named in the certificate, in order, until one gives an answer. The
// reason is written when a reply is missing or unusable, so a later failure replaces an earlier
// one.
std::optional<RevocationAnswer> FromResponder(const RevocationQuery& query, OCSP_CERTID* id,
                                              std::string* reason) {
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(query.certificate);
  std::optional<RevocationAnswer> answer;
  for (int i = 0; urls != nullptr && i < sk_OPENSSL_STRING_num(urls) && !answer; ++i) {
    const char* url = sk_OPENSSL_STRING_value(urls, i);
    if (!IsHttpURL(url)) continue;
    char *host = nullptr, *port = nullptr, *path = nullptr;
    int ssl = 0;
    if (OSSL_HTTP_parse_url(url, &ssl, nullptr, &host, &port, nullptr, &path, nullptr, nullptr) !=
        1) {
      ERR_clear_error();
      continue;
    }
    RequestPtr request(OCSP_REQUEST_new());
    // A request takes ownership of the id added to it, while the caller's id is needed again for
    // the next URL and for matching the reply, hence the duplicate.
    OCSP_CERTID* copy = OCSP_CERTID_dup(id);
    if (!request || copy == nullptr || OCSP_request_add0_id(request.get(), copy) == nullptr) {
      // Adding failed or was not reached, so the duplicate still belongs to this function; freeing
      // null does nothing.
      OCSP_CERTID_free(copy);
    } else {
      BIOPtr body(ASN1_item_i2d_mem_bio(ASN1_ITEM_rptr(OCSP_REQUEST),
                                        reinterpret_cast<const ASN1_VALUE*>(request.get())));
      // An empty proxy: never one from the environment.
      BIOPtr reply(body ? OSSL_HTTP_transfer(nullptr, host, port, path, 0, "", nullptr, nullptr,
                                             nullptr, nullptr, nullptr, 0, nullptr,
                                             "application/ocsp-request", body.get(),
                                             "application/ocsp-response", 1, kMaxOCSPResponse,
                                             TimeoutSeconds(query.timeout), 0)
                        : nullptr);
      if (reply) {
        ResponsePtr response(d2i_OCSP_RESPONSE_bio(reply.get(), nullptr));
        if (response) answer = AnswerFromResponse(response.get(), query, id);
        if (!answer) *reason = std::string("no usable answer from the responder at ") + url;
      } else {
        *reason = std::string("the responder at ") + url + " could not be reached";
      }
    }
    // Every path after a successful parse comes through here, which is why the branches above do
    // not leave the loop early: the three strings would leak.
    ERR_clear_error();
    OPENSSL_free(host);
    OPENSSL_free(port);
    OPENSSL_free(path);
  }
  X509_email_free(urls);
  return answer;
}

// Accepts a list only if the certificate's own issuer is named in it and signed it; a list issued
// by another authority on its behalf gives no answer.
std::optional<RevocationAnswer> AnswerFromCRL(X509_CRL* crl, const RevocationQuery& query) {
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(query.issuer)) != 0) {
    return std::nullopt;
  }
  EVP_PKEY* key = X509_get0_pubkey(query.issuer);
  if (key == nullptr || X509_CRL_verify(crl, key) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  // The comparison is positive for a time in the future and negative for one in the past: a list
  // not yet in force or already expired is refused. One without nextUpdate does not expire.
  if (X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) > 0 ||
      (next != nullptr && X509_cmp_current_time(next) < 0)) {
    return std::nullopt;
  }
  X509_REVOKED* entry = nullptr;
  // Absence from a valid list counts as good. The lookup returns 2 for an entry marked as removed
  // from the list, which therefore counts as good too.
  return X509_CRL_get0_by_cert(crl, &entry, query.certificate) == 1 ? RevocationAnswer::Revoked
                                                                    : RevocationAnswer::Good;
}

std::optional<RevocationAnswer> FromCRL(const RevocationQuery& query, std::string* reason) {
  auto* points = static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(query.certificate, NID_crl_distribution_points, nullptr, nullptr));
  std::optional<RevocationAnswer> answer;
  for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points) && !answer; ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points, i);
    // Type 0 is a full name, which can hold URLs; a name relative to the issuer cannot be fetched.
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names) && !answer; ++j) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const char* url =
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier));
      if (!IsHttpURL(url)) continue;
      BIOPtr reply(OSSL_HTTP_get(url, "", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, 1, kMaxCRL, TimeoutSeconds(query.timeout)));
      if (reply) {
        CRLPtr crl(d2i_X509_CRL_bio(reply.get(), nullptr));
        if (crl) answer = AnswerFromCRL(crl.get(), query);
        if (!answer) *reason = std::string("no usable list at ") + url;
      } else {
        *reason = std::string("the list at ") + url + " could not be fetched";
      }
      ERR_clear_error();
    }
  }
  // Freed after the loops because the URL strings point into it; null, for a certificate without
  // the extension, is accepted.
  CRL_DIST_POINTS_free(points);
  return answer;
}

}  // namespace

// The reason must not be null: it is written at once, and on None it tells what failed last.
RevocationAnswer checkRevocation(const RevocationQuery& query, std::string* reason) {
  *reason = "no revocation information";
  CertIdPtr id(OCSP_cert_to_id(nullptr, query.certificate, query.issuer));
  if (!id) {
    ERR_clear_error();
    return RevocationAnswer::None;
  }
  // Attached responses need no network, so they are tried before the network check and even when
  // CRLs are preferred.
  if (query.ocsp) {
    if (auto answer = FromAttached(query, id.get())) {
      *reason = "attached OCSP response";
      return *answer;
    }
  }
  if (!query.network) {
    *reason = "no attached OCSP response answers and the network may not be used";
    return RevocationAnswer::None;
  }
  if (query.crl && query.preferCRL) {
    if (auto answer = FromCRL(query, reason)) return *answer;
  }
  if (query.ocsp) {
    if (auto answer = FromResponder(query, id.get(), reason)) return *answer;
  }
  // The opposite test of the CRL step above, so the lists are fetched at most once: before the
  // responder when preferred, otherwise as the fallback.
  if (query.crl && !query.preferCRL) {
    if (auto answer = FromCRL(query, reason)) return *answer;
  }
  return RevocationAnswer::None;
}

}  // namespace platform::trust::detail
