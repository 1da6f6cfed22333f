// Server trust and authentication challenges: the judge of every TLS connection's certificate,
// and the 401 and 407 challenges the delegate answers.

#include "platform/net/DownloadFile.h"
#include "platform/net/TransferInternal.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::net {

using namespace detail;

namespace detail {

// Takes the value after the first "realm=". A quoted value runs to the next quote, or to the end
// of the header when there is none; an unquoted one stops at a comma or space, so Basic realm=x,
// Bearer gives x.
std::optional<std::string> realmOf(const std::string& challenge) {
  size_t at = challenge.find("realm=");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  at += 6;
  if (at < challenge.size() && challenge[at] == '"') {
    size_t end = challenge.find('"', at + 1);
    return challenge.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  size_t end = challenge.find_first_of(", ", at);
  return challenge.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The authentication schemes a challenge header names, in lower case: "Basic realm=\"x\",
// Bearer" gives basic and bearer. A scheme is a token at the start of the header or after a comma
// that is not a parameter's name (no "=" follows); quoted parameter values are skipped whole, so
// a realm that reads "basic" names no scheme.
std::vector<std::string> authSchemes(const std::string& header) {
  std::vector<std::string> schemes;
  // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
  // first.
  const auto isToken = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  };
  size_t i = 0;
  bool itemStart = true;  // at the start of the header or right after a comma
  while (i < header.size()) {
    char c = header[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == ',') {
      itemStart = true;
      ++i;
    } else if (c == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        // The character after a backslash is stepped over too, so an escaped quote does not end
        // the value.
        if (header[i] == '\\') {
          ++i;
        }
      }
      ++i;
      itemStart = false;
    } else if (isToken(c)) {
      size_t end = i;
      while (end < header.size() && isToken(header[end])) {
        ++end;
      }
      // In Digest realm="x", nonce="y", Basic the word nonce also follows a comma, but the "="
      // after it makes it a parameter. Basic has nothing after it and counts as a scheme.
      size_t next = header.find_first_not_of(" \t", end);
      bool parameter = next != std::string::npos && header[next] == '=';
      if (itemStart && !parameter) {
        schemes.push_back(lowercased(header.substr(i, end - i)));
      }
      itemStart = false;
      i = end;
    } else {
      itemStart = false;
      ++i;
    }
  }
  return schemes;
}

// The scheme must be given in lower case, because the names it is compared with have been lowered.
bool namesScheme(const std::string& header, const char* scheme) {
  auto schemes = authSchemes(header);
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

}  // namespace detail

namespace {

// A decision on server trust, waited for on the worker thread.
struct TrustWait {
  // Guards the fields below while the worker thread and the answering thread share them.
  std::mutex mutex;
  std::condition_variable done;
  // Set by the first answer; after that the disposition and credential no longer change.
  bool answered = false;
  URLSessionAuthChallengeDisposition disposition =
      URLSessionAuthChallengeDisposition::PerformDefaultHandling;
  std::optional<URLCredential> credential;
};

// Judges the certificate by the trust object's own evaluation. The code is written only on
// refusal, so the caller's value stands when this returns true.
bool defaultTrust(const std::shared_ptr<trust::Trust>& trust, std::int64_t* code) {
  trust::TrustResultType result = trust::TrustResultType::Invalid;
  trust->evaluate(&result);
  if (result == trust::TrustResultType::Proceed || result == trust::TrustResultType::Unspecified) {
    return true;
  }
  *code = NSURLErrorServerCertificateUntrusted;
  // The first evaluation gives only a result type, so a second one fetches the reason, which tells
  // an expired certificate from an untrusted one.
  foundation::Error error("", 0);
  trust->evaluateWithError(&error);
  if (error.code() == trust::errSecCertificateExpired) {
    *code = NSURLErrorServerCertificateHasBadDate;
  }
  return false;
}

// Takes the place of OpenSSL's own chain verification: 1 lets the handshake go on, 0 ends it. Each
// refusal also leaves its error in the transfer's failure field, since OpenSSL's result cannot
// carry a URL error.
int onVerify(X509_STORE_CTX* store, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::vector<trust::Certificate> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) {
    // The get0 calls lend their certificates without a reference. Each one put in the chain needs
    // its own, which X509_free gives back.
    X509_up_ref(leaf);
    chain.emplace_back(leaf, X509_free);
  }
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* cert = sk_X509_value(untrusted, i);
      // The peer's list usually contains the leaf as well; it is already first in the chain and
      // must not appear twice.
      if (cert == leaf) {
        continue;
      }
      X509_up_ref(cert);
      chain.emplace_back(cert, X509_free);
    }
  }
  std::shared_ptr<trust::Trust> serverTrust;
  std::int64_t refusal = NSURLErrorServerCertificateUntrusted;
  // Without a certificate or a trust object there is nothing to ask the delegate about, so the
  // connection is refused at once.
  if (chain.empty() || trust::Trust::create(chain, {trust::Policy::createSSL(true, t.peerHost)},
                                            &serverTrust) != 0) {
    t.failure = urlError(refusal, t.task->originalRequest().url);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  URLAuthenticationChallenge challenge;
  challenge.protectionSpace.host = t.peerHost;
  challenge.protectionSpace.port = t.peerPort;
  challenge.protectionSpace.protocol = NSURLProtectionSpaceHTTPS;
  challenge.protectionSpace.authenticationMethod = NSURLAuthenticationMethodServerTrust;
  challenge.protectionSpace.serverTrust = serverTrust;

  // Shared ownership matters here: after a timeout this function returns, and a late answer still
  // needs a live object to write to.
  auto wait = std::make_shared<TrustWait>();
  auto session = t.session;
  auto task = t.task;
  if (session->delegate()) {
    session->delegateQueue()->async([session, task, challenge, wait] {
      auto answer = [wait](URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        if (!wait->answered) {
          wait->answered = true;
          wait->disposition = d;
          wait->credential = std::move(c);
          wait->done.notify_all();
        }
      };
      // The delegate may have gone since the check on the worker thread. Answering in its place
      // keeps the worker from waiting out the whole timeout.
      if (auto delegate = session->delegate()) {
        delegate->didReceiveChallenge(session, task, challenge, answer);
      } else {
        answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
      }
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The worker thread blocks here for at most the transfer's idle time. The predicate covers an
    // answer that came before the wait began as well as spurious wakeups.
    if (!wait->done.wait_for(lock, t.idle, [&] { return wait->answered; })) {
      t.failure = urlError(NSURLErrorTimedOut, task->originalRequest().url);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  } else {
    wait->answered = true;
  }
  // Time spent waiting for the delegate must not count as idleness of the transfer.
  t.lastActivity = Clock::now();
  bool accept = false;
  // Read without the lock, because answered is true on every path to this point and later answers
  // are dropped. Without a delegate the disposition is still the default handling.
  switch (wait->disposition) {
    case URLSessionAuthChallengeDisposition::UseCredential:
      // A credential that carries a trust accepts the connection without an evaluation here; one
      // without it falls back to the default judgement.
      if (wait->credential && wait->credential->trust) {
        accept = true;
      } else {
        accept = defaultTrust(serverTrust, &refusal);
      }
      break;
    case URLSessionAuthChallengeDisposition::PerformDefaultHandling:
      accept = defaultTrust(serverTrust, &refusal);
      break;
    case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
      refusal = NSURLErrorCancelled;
      break;
    case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
      // The refusal keeps its initial value, so a rejected space is reported as an untrusted
      // certificate, unlike a cancelled challenge.
      break;
  }
  if (!accept) {
    t.failure = urlError(refusal, task->originalRequest().url);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// The host and port of a URL (brackets of an IPv6 literal taken off, the scheme's default port
// when none is written); false when the URL cannot be read.
bool hostAndPortOf(const std::string& text, std::string& host, int& port) {
  // The outputs count only when this returns true: the host is already written when reading the
  // port fails.
  CURLU* url = curl_url();
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && (ok = curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK)) {
    host = part;
    curl_free(part);
    // An IPv6 host comes back in brackets: "[::1]" has 5 characters, and the 3 from index 1 give
    // "::1".
    if (host.size() > 2 && host.front() == '[') {
      host = host.substr(1, host.size() - 2);
    }
  }
  if (ok && (ok = curl_url_get(url, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK)) {
    port = std::atoi(part);
    curl_free(part);
  }
  curl_url_cleanup(url);
  return ok;
}

}  // namespace

namespace detail {

// Called for every new TLS connection, right before its handshake: the connection goes to the
// host of the URL being fetched now, which after a redirect is no longer the request's, and its
// certificate is judged for that host and port alone.
CURLcode onSSLContext(CURL* easy, void* context, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  // The request's own host and port serve when curl reports no effective URL; otherwise they are
  // overwritten. Both must be set before the handshake, where onVerify reads them.
  t.peerHost = t.host;
  t.peerPort = t.port;
  if (effective && *effective && !hostAndPortOf(effective, t.peerHost, t.peerPort)) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), onVerify, user);
  return CURLE_OK;
}

}  // namespace detail

// Builds a challenge from the stored 401 or 407 response and hands it to the delegate's queue.
// Unlike the trust check it does not block the worker: the transfer is parked until
// answerChallenge runs.
void TransferWorker::raiseChallenge(Transfer& t) {
  bool proxy = t.pending == Transfer::Pending::Proxy;
  const HTTPURLResponse& failed = t.pendingResponse;
  std::string header =
      failed.valueForHTTPHeaderField(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")
          .value_or("");
  URLAuthenticationChallenge challenge;
  auto& space = challenge.protectionSpace;
  space.isProxy = proxy;
  space.host = proxy ? t.proxyHost : t.host;
  space.port = proxy ? t.proxyPort : t.port;
  space.protocol = proxy ? "http" : t.scheme;
  if (proxy) {
    space.proxyType =
        t.scheme == "https" ? NSURLProtectionSpaceHTTPSProxy : NSURLProtectionSpaceHTTPProxy;
  }
  // Digest wins when the header offers both. A header that names neither, such as a lone Bearer,
  // is presented as Basic.
  bool digest = namesScheme(header, "digest");
  space.authenticationMethod =
      digest ? NSURLAuthenticationMethodHTTPDigest : NSURLAuthenticationMethodHTTPBasic;
  space.realm = realmOf(header);
  if (proxy) {
    t.proxyRealm = space.realm;
  }
  // Only a refusal after a credential was supplied counts as a failure: the first 401 gives a
  // count of 0 and no failure response, the next one, after a credential, gives 1.
  bool triedCredential = proxy ? t.proxyCredential.has_value() : t.serverCredential.has_value();
  if (triedCredential) {
    (proxy ? t.proxyFailures : t.serverFailures) += 1;
  }
  challenge.previousFailureCount = proxy ? t.proxyFailures : t.serverFailures;
  if (challenge.previousFailureCount > 0) {
    challenge.failureResponse = failed;
  }
  (proxy ? t.proxyAuth : t.serverAuth) = digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC;
  // Set before the challenge is queued, since answerChallenge ignores an answer for a transfer
  // that is not waiting.
  t.waitingForChallenge = true;

  auto session = t.session;
  auto task = t.task;
  URLSessionTask* key = task.get();
  session->delegateQueue()->async([session, task, challenge, key] {
    // The delegate may answer from another thread, so the answer is posted to the worker, which
    // owns the transfer's state. The raw pointer serves as the key to look the transfer up again.
    auto answer = [key](URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
      TransferWorker::shared().post(
          [key, d, c] { TransferWorker::shared().answerChallenge(key, d, c); });
    };
    if (auto delegate = session->delegate()) {
      delegate->didReceiveChallenge(session, task, challenge, answer);
    } else {
      answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
  });
}

void TransferWorker::answerChallenge(URLSessionTask* task,
                                     URLSessionAuthChallengeDisposition disposition,
                                     std::optional<URLCredential> credential) {
  // The lookup comes before any use of the task pointer, because the transfer may have ended while
  // the delegate was deciding.
  Transfer* found = find(task);
  if (!found || !found->waitingForChallenge) {
    return;  // cancelled meanwhile, or answered twice
  }
  Transfer& t = *found;
  t.waitingForChallenge = false;
  bool proxy = t.pending == Transfer::Pending::Proxy;
  if (disposition == URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
    finish(t, urlError(NSURLErrorCancelled, task->originalRequest().url));
    return;
  }
  // A credential without a user cannot answer a 401 or 407; it is handled like default handling or
  // a rejected space, and the refusal itself becomes the result.
  if (disposition == URLSessionAuthChallengeDisposition::UseCredential && credential &&
      credential->user) {
    (proxy ? t.proxyCredential : t.serverCredential) = credential;
    // The new attempt starts from nothing: whatever the refused one left in memory or in the file
    // would otherwise be mixed into the next body.
    cleanupEasy(t, static_cast<CURLM*>(multi_));
    t.data.clear();
    t.response.reset();
    t.pendingBody.clear();
    if (t.file) {
      t.file->truncate();
    }
    begin(t);
    return;
  }
  // No credential: the 401 or 407 is the answer.
  t.pending = Transfer::Pending::None;
  if (t.ws) {
    // A web socket has no body to hand over: the proxy's refusal ends it.
    t.response = t.pendingResponse;
    finish(t, urlError(NSURLErrorCannotConnectToHost, task->originalRequest().url));
    return;
  }
  HTTPURLResponse response = t.pendingResponse;
  foundation::Data body = std::move(t.pendingBody);
  t.response = response;
  // With a delegate the response goes out first and finish is not called here; the flag records
  // that the transfer has already ended while the delegate's decision is outstanding.
  if (t.delegateMode) {
    deliverFinalResponse(t, response);
    t.doneWhileAwaiting = true;
    if (!body.empty()) {
      t.data = std::move(body);  // handed over once the response is allowed
    }
    return;
  }
  if (t.file) {
    std::fwrite(body.data(), 1, body.size(), t.file->stream());
  } else {
    t.data = std::move(body);
  }
  // Finishing without an error is intended: a refused login is a completed exchange, and the
  // caller sees the 401 or 407 in the response together with its body.
  finish(t, std::nullopt);
}
}  // namespace platform::net
