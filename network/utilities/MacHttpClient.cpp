/*
 * Sends HTTP requests through one broker per process and turns its callback-style reply into a
 * blocking call. Constructing a Request starts the broker if needed, selects its configuration and
 * fills a shared platform request, which the header, payload and limit setters then edit under a
 * lock. Send copies that request, hands it to the broker and waits on a semaphore until the reply
 * callback has stored status, body or file size, and headers in the Request. Server certificates
 * are judged by the challenge handler that was registered when the broker started.
 */
#include "network/utilities/MacHttpClient.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <semaphore>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/NSDictionary+Orvane.h"
#include "foundation/NSProcessInfo+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "network/OVNURLBrokerConfiguration.h"
#include "network/utilities/OVNUpdateCacheCerts.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Files.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/trust/Trust.h"
#include "trust/crypto/OVNSystemKeychain.h"

namespace utilities {

namespace {

const platform::log::Log& updaterLog() { return OrvaneLogger::orvaneupdater(); }

// True for a trust result that passes (proceed, or unspecified: the chain holds to an anchor).
// The value under `key`, or the null value.
const platform::foundation::Value& valueOf(
    const platform::foundation::Value::Dictionary& dictionary, std::string_view key) {
  // Static, so that the reference returned for a missing key stays valid. For a key that is
  // present the reference points into the dictionary and lives no longer than it does.
  static const platform::foundation::Value null;
  const auto* value = dictionary.find(key);
  return value ? *value : null;
}

// Unspecified is the usual result for a valid chain without an explicit user trust setting, so
// accepting Proceed alone would refuse ordinary certificates.
bool passes(platform::trust::TrustResultType result) {
  return result == platform::trust::TrustResultType::Proceed ||
         result == platform::trust::TrustResultType::Unspecified;
}

// Whether the leaf's only failed check of the whole chain is its key usage.
bool onlyLeafKeyUsageFailed(const platform::foundation::Value::Dictionary& result) {
  const auto* details = result.find("TrustResultDetails");
  const auto* array = details ? details->asArray() : nullptr;
  if (!array || array->empty()) return false;
  // The details hold one entry per certificate of the chain, with the leaf first.
  const auto* leaf = (*array)[0].asDictionary();
  if (!leaf || !leaf->contains(platform::trust::kTrustDetailKeyUsage)) return false;
  // Failed checks are counted over the whole chain. The leaf is already known to have failed key
  // usage, so a total of 1 means nothing else failed; one more failure on an intermediate makes it
  // 2 and the answer false.
  std::size_t failed = 0;
  for (const auto& entry : *array) {
    if (const auto* checks = entry.asDictionary()) failed += checks->size();
  }
  return failed == 1;
}

}  // namespace

// Builds the anchor list afresh for each challenge, evaluates the trust against it, and evaluates
// once more in one narrow macOS 12 case. Every way out other than a passing evaluation returns
// nothing, which the broker's handler turns into a refusal.
std::optional<platform::net::URLCredential> AuthChallenger::receivedChallenge(
    const platform::net::URLAuthenticationChallenge& challenge) const {
  using platform::trust::TrustResultType;
  const auto& space = challenge.protectionSpace;
  if (space.authenticationMethod != platform::net::NSURLAuthenticationMethodServerTrust ||
      !space.serverTrust) {
    return std::nullopt;
  }
  const auto& trust = space.serverTrust;

  std::vector<platform::trust::Certificate> anchors;
  if (const auto roots = OVNSystemKeychain::rootCAs()) anchors.assign(roots->begin(), roots->end());
  // The flag is read at the time of the challenge, so the value stored by the latest Request
  // constructor decides, not the one in force when the broker started.
  if (MacHttpClient::static_impl().useOrvaneCertificateStore.load()) {
    updaterLog().log("Using update cache certificates to validate server certificate");
    const auto certs = OVNUpdateCacheCerts::getCurrentUpdateCacheCerts();
    if (certs.empty()) {
      updaterLog().log(
          "Warning: getCurrentUpdateCacheCerts provided an empty array, expected 3 certificates");
    } else {
      anchors.insert(anchors.end(), certs.begin(), certs.end());
    }
  }
  trust->setAnchorCertificates(anchors);
  // Limits the evaluation to the anchors collected above, so a chain that ends anywhere else does
  // not pass.
  trust->setAnchorCertificatesOnly(true);

  platform::foundation::Error error("NSOSStatusErrorDomain", 0);
  bool ok = trust->evaluateWithError(&error);
  // Starts as Invalid, a value that passes() rejects, so a result that is never written cannot
  // count as success.
  TrustResultType result = TrustResultType::Invalid;
  trust->getTrustResult(&result);
  if (!ok && NSProcessInfo::isMacOS12Monterey() &&
      result == TrustResultType::RecoverableTrustFailure) {
    updaterLog().log("Re-evaluating server trust for monterey");
    if (onlyLeafKeyUsageFailed(trust->copyResult())) {
      // Exceptions taken from a trust accept the failures it has at present, so this must come
      // after the check that the leaf's key usage is the only one. The second evaluation then
      // overwrites both ok and result for the test below.
      trust->setExceptions(trust->copyExceptions());
      ok = trust->evaluateWithError(&error);
      trust->getTrustResult(&result);
    }
  }
  // Both the evaluation and its result type must agree before a credential is made.
  if (ok && passes(result)) {
    updaterLog().log("Successfully validated server certificate");
    return platform::net::URLCredential::forTrust(trust);
  }
  updaterLog().log("Failed to validate server certificate: %{public}@",
                   error.localizedDescription());
  return std::nullopt;
}

namespace MacHttpClient {

namespace {

// A static inside the function is created on first use, so the lock works even when it is needed
// during the start-up of other static objects.
std::mutex& handlerLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<OVNURLSessionHandler>& handlerForProcess() {
  static std::shared_ptr<OVNURLSessionHandler> handler;
  return handler;
}

// Moves `from` to `to` unless a file already stands at `to`: a rename without replacing where
// both lie on one file system, else a copy that refuses an existing target.
std::error_code moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (platform::foundation::files::renameItemWithoutReplacing(from, to)) return {};
  // Saved at once, because a later library call may overwrite errno.
  const int err = errno;
  // These three codes mean that this kind of rename cannot be done here: two file systems, or no
  // support for renaming without replacing. Any other error is final, including an existing
  // target, which must not fall through to the copy.
  if (err != EXDEV && err != EINVAL && err != ENOSYS) {
    return std::error_code(err, std::generic_category());
  }
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec);
  return ec;
}

// Lines are separated by a newline with none at the end, the form that GetResponseHeader splits
// again. A value that is not a dictionary gives empty text.
std::string headerText(const platform::foundation::Value& headers) {
  const auto* fields = headers.asDictionary();
  if (!fields) return {};
  std::string text;
  for (const auto& [name, value] : *fields) {
    if (!text.empty()) text += '\n';
    text += name;
    text += ": ";
    text += value.stringValue();
  }
  return text;
}

// What a body is, for the default log level: its type and size, never its bytes (a reply may
// hold tokens or credentials, and may be megabytes long).
std::string bodySummary(const platform::foundation::Value* headers, std::size_t size) {
  std::string type = "unknown type";
  if (const auto* fields = headers ? headers->asDictionary() : nullptr) {
    for (const auto& [name, value] : *fields) {
      // The name is compared in canonical form, so a server that sends "content-type" is
      // recognised too.
      if (platform::net::canonicalHeaderName(name) == "Content-Type") type = value.stringValue();
    }
  }
  return type + ", " + std::to_string(size) + " bytes";
}

// The start of a body for the debug level: at most 64 bytes, bytes that are not printable as
// ".", and every run of 16 or more token characters (a token, a key, a password) as "<password>".
std::string redactedPrefix(const std::string& body) {
  constexpr std::size_t kShown = 64;
  const std::string head = body.substr(0, kShown);
  const auto tokenChar = [](char c) {
    // strchr also finds the terminating zero of its own list, so a zero byte would count as a
    // token character; the scanning loop tests for it first.
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+/=_.-", c) != nullptr;
  };
  std::string shown;
  for (std::size_t i = 0; i < head.size();) {
    std::size_t end = i;
    while (end < head.size() && head[end] != '\0' && tokenChar(head[end])) ++end;
    // "=" belongs to the token characters, so "id=" followed by 20 letters is a single run of 23
    // and is replaced as a whole, while "id=abc" has 6 and is shown.
    if (end - i >= 16) {
      shown += "<password>";
      i = end;
    } else if (end > i) {
      shown += head.substr(i, end - i);
      i = end;
    } else {
      // Taking one byte here guarantees that the loop advances when no token character stands at
      // i. The unsigned cast puts bytes from 0x80 upwards above the printable range, so they
      // appear as ".".
      const auto c = static_cast<unsigned char>(head[i++]);
      shown += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
  }
  if (body.size() > kShown) shown += "...";
  return shown;
}

}  // namespace

namespace {
// Read when a Request is constructed, so a change affects requests built afterwards and not one
// that is already prepared.
std::atomic<double>& requestTimeout() {
  static std::atomic<double> seconds{60};
  return seconds;
}
}  // namespace

void setRequestTimeoutForProcess(double seconds) { requestTimeout().store(seconds); }

// The handler is picked up once, when static_impl builds its object; a later call stores a new
// handler that the existing broker never sees.
void setSessionHandlerForProcess(std::shared_ptr<OVNURLSessionHandler> handler) {
  std::lock_guard<std::mutex> guard(handlerLock());
  handlerForProcess() = std::move(handler);
}

NS_impl::NS_impl(std::shared_ptr<OVNURLSessionHandler> handler) : broker_(std::move(handler)) {}

void NS_impl::startOnce() {
  // Concurrent first requests wait here until the broker has started, so none of them can use it
  // half set up. If the start throws, the next call tries again.
  std::call_once(started_, [this] {
    // The handler holds its own shared pointer, which keeps the challenger alive for as long as
    // the broker keeps the handler.
    auto challenger = std::make_shared<AuthChallenger>();
    broker_.startWithConfiguration(
        OVNURLBrokerConfiguration::defaultConfiguration(),
        [challenger](const platform::net::URLAuthenticationChallenge& challenge,
                     const platform::net::URLRequest&) {
          auto credential = challenger->receivedChallenge(challenge);
          return credential ? OVNAuthenticationAnswer::use(std::move(*credential))
                            : OVNAuthenticationAnswer::refuse();
        });
  });
}

NS_impl& static_impl() {
  // Made on first use (it starts threads) and never destroyed.
  static NS_impl* impl = [] {
    std::shared_ptr<OVNURLSessionHandler> handler;
    {
      // The lock covers only the copy of the pointer and is released before the broker is built.
      std::lock_guard<std::mutex> guard(handlerLock());
      handler = handlerForProcess();
    }
    return new NS_impl(handler ? handler : OVNURLSessionHandler::shared());
  }();
  return *impl;
}

Session::Session(std::string userAgent, Proxy proxy, bool ssl)
    : userAgent_(std::move(userAgent)), proxy_(std::move(proxy)), ssl_(ssl) {}

bool Session::SetTimeouts(int, int, int, int) { return true; }

void Session::SetUseOrvaneCertificateStore(bool flag) { useOrvaneCertificateStore_ = flag; }

Connection::Connection(Session& session, const std::string& url)
    : session_(session),
      baseURL_(std::string(session.ssl() ? "https://" : "http://") +
               HttpStringUtils::getStrippedOffPrefix(url)) {}

Request::Request(Connection& connection, const std::string& method, const std::string& path)
    : connection_(connection) {
  auto& impl = static_impl();
  // The broker has to be running before its configuration is replaced below.
  impl.startOnce();
  const bool store = connection.session().useOrvaneCertificateStore();
  // Trust flag and route configuration are set from the same session value, so a request that
  // accepts the update caches' certificates also goes out without a proxy.
  impl.useOrvaneCertificateStore.store(store);
  impl.broker().updateConfiguration(store ? OVNURLBrokerConfiguration::noProxyConfiguration()
                                          : OVNURLBrokerConfiguration::defaultConfiguration());
  url_ = HttpStringUtils::join(connection.baseURL(), path);
  {
    std::lock_guard<std::mutex> guard(impl.lock);
    platform::net::URLRequest request(url_);
    request.cachePolicy = platform::net::URLRequestCachePolicy::UseProtocolCachePolicy;
    request.timeoutInterval = requestTimeout().load();
    request.httpMethod = method;
    // The shared request is replaced as a whole, so headers, body and size limit of an earlier
    // request do not carry over.
    impl.currentRequest = std::move(request);
  }
  // Called after the block above has released the lock: AddRequestHeaders takes the same mutex,
  // which is not recursive, and would deadlock inside it.
  AddRequestHeader_UserAgent(connection.session().userAgent());
}

void Request::AddRequestHeaders(const std::string& line) {
  // The first colon ends the name, so values that contain colons themselves, such as times, stay
  // whole.
  const auto colon = line.find(':');
  if (line.size() >= 3 && colon != std::string::npos) {
    const std::string name = line.substr(0, colon);
    // The value starts after the colon and one separator: in "ETag: x" the colon is at 4 and the
    // value at 6. For "ETag:" position 6 lies beyond the size of 5, where substr would throw, so
    // the value is taken as empty and the line is rejected below.
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
    if (!name.empty() && !value.empty()) {
      auto& impl = static_impl();
      std::lock_guard<std::mutex> guard(impl.lock);
      impl.currentRequest.setValueForHTTPHeaderField(value, name);
      return;
    }
  }
  // The result fields are reset before the throw, so a caller that catches the exception cannot
  // read an earlier reply as the answer to this request.
  statusCode_ = -1;
  responseBody_.clear();
  responseHeaders_.clear();
  throw std::runtime_error("Failed to append badly formatted header [" + line +
                           "] to HTTP request object");
}

void Request::AddRequestHeader_UserAgent(const std::string& userAgent) {
  AddRequestHeaders("User-Agent: " + userAgent);
}

void Request::AddRequestHeader_Authorization(const std::string& scheme, const std::string& value) {
  AddRequestHeaders("Authorization: " + scheme + " " + value);
}

void Request::AddRequestHeader_IfModifiedSince(std::time_t t) {
  std::tm utc{};
  char text[1001] = {};
  std::size_t length = 0;
  if (::gmtime_r(&t, &utc) != nullptr) {
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %Z", &utc);
  }
  // The length is still 0 when the time cannot be converted or the text does not fit. The header
  // is then left out and the request goes ahead without the condition.
  if (length == 0) {
    updaterLog().log("Could not convert time_t to string for Modified Since header");
    return;
  }
  AddRequestHeaders("If-Modified-Since: " + std::string(text, length));
}

void Request::AddRequestHeader_IfNoneMatch(const std::string& tag) {
  AddRequestHeaders("If-None-Match: " + tag);
}

void Request::AddRequestHeader_ContentType(const std::string& type) {
  AddRequestHeaders("Content-Type: " + type);
}

void Request::AddRequestHeader_ContentLength(std::size_t length) {
  AddRequestHeaders("Content-Length: " + std::to_string(length));
}

void Request::AddRequestHeader_VerificationAuthority(const std::string& value) {
  AddRequestHeaders("X-Verification-Authority: " + value);
}

void Request::SetRequestPayload(const std::string& bytes) {
  auto& impl = static_impl();
  std::lock_guard<std::mutex> guard(impl.lock);
  // Copied by iterators and not as a C string, so zero bytes inside the payload are kept.
  impl.currentRequest.httpBody = platform::foundation::Data(bytes.begin(), bytes.end());
}

void Request::SetRequestFilepath(const std::string& path) { targetFilePath_ = path; }

void Request::SetMaximumResponseBodyLength(std::int64_t bytes) {
  auto& impl = static_impl();
  std::lock_guard<std::mutex> guard(impl.lock);
  // Any negative number is reduced to -1, the one value that stands for no limit; 0 is passed on
  // unchanged.
  impl.currentRequest.maximumResponseBodyLength = bytes < 0 ? -1 : bytes;
}

// Works on a private copy of the shared request and blocks the calling thread until finish has
// run. It must not be called from the thread that the broker needs for its callbacks, since the
// wait would then never end.
int Request::Send() {
  auto& impl = static_impl();
  // Starts at 0, so acquire blocks until finish releases it once.
  std::binary_semaphore done(0);
  int status = 0;
  platform::net::URLRequest request;
  {
    std::lock_guard<std::mutex> guard(impl.lock);
    // Cleared before each send, so a reply without a route description does not leave the previous
    // one to be reported.
    impl.proxyDescription.clear();
    request = impl.currentRequest;
  }
  const bool download = !targetFilePath_.empty();

  // Everything that the reply shares with the caller; the caller reads it after the signal.
  auto finish = [&](const std::shared_ptr<OVNURLResponse>& response,
                    const std::optional<platform::foundation::Data>& data) {
    // A missing response is handled as an empty record, so the code below needs no null checks.
    OVNURLResponse empty;
    const OVNURLResponse& record = response ? *response : empty;
    LogResults(record);
    const auto final = record.finalResponse();
    if (final && NSDictionary::hasValueForKey(*final, "proxyUsageDescription")) {
      std::lock_guard<std::mutex> guard(impl.lock);
      impl.proxyDescription = valueOf(*final, "proxyUsageDescription").stringValue();
    }
    std::uint32_t code = 0;
    if (final) {
      if (const auto* value = final->find("statusCode")) {
        code = static_cast<std::uint32_t>(value->unsignedIntegerValue());
      }
    }
    // A transfer that failed after the head arrived keeps the head's status in the record; the
    // body is gone, so it is no answer to the caller.
    bool exceeded = false;
    // An error resets the code to 0 even if the head said 200, and this also closes the download
    // branch below, which requires 200. Only the URL error for too much data marks the limit as
    // exceeded.
    if (final && NSDictionary::hasValueForKey(*final, "error")) {
      code = 0;
      if (auto error = valueOf(*final, "error").asObject<platform::foundation::Error>()) {
        exceeded = error->domain() == platform::foundation::NSURLErrorDomain &&
                   error->code() == platform::net::NSURLErrorDataLengthExceedsMaximum;
      }
    }
    status = static_cast<int>(code);
    std::string body;
    std::uint64_t written = 0;
    if (!download && data && !data->empty()) {
      body.assign(data->begin(), data->end());
      const auto headers = record.headers();
      updaterLog().log("Data = [%{public}s]; Data bytes downloaded = [%{public}lu]",
                       bodySummary(headers.empty() ? nullptr : &headers.back(), body.size()),
                       static_cast<unsigned long>(body.size()));
      updaterLog().debug("Data begins = [%{public}s]", redactedPrefix(body));
    }
    // The status test keeps the body of an error reply, such as a 404 page, from being stored as
    // the requested file.
    if (download && final && NSDictionary::hasValueForKey(*final, "downloadedFileLocation") &&
        status == 200) {
      const std::string location = valueOf(*final, "downloadedFileLocation").stringValue();
      // If the target already exists or the move fails otherwise, this is only logged: the status
      // stays 200 and the written size stays 0.
      const auto error = moveWithoutReplacing(location, targetFilePath_);
      if (!error) {
        updaterLog().log("Downloaded file [%{public}@] copied successfully to [%{public}@]",
                         location, targetFilePath_);
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(targetFilePath_, sizeError);
        // The transfer still counts as done when the size cannot be read; it is then reported as
        // 0.
        written = sizeError ? 0 : size;
      } else {
        updaterLog().log("Failed to copy file [%{public}@] to [%{public}@], reason:%{public}@",
                         location, targetFilePath_, error.message());
      }
    }
    statusCode_ = status;
    responseBody_ = std::move(body);
    downloadedBytes_ = written;
    exceededLimit_ = exceeded;
    // The last entry is used, the same one that supplied the content type for the log line above.
    const auto headers = record.headers();
    responseHeaders_ = headers.empty() ? std::string() : headerText(headers.back());
    // This has to be the last statement. Once the semaphore is released, Send may return and
    // destroy the locals that this lambda refers to, and the caller may read the members written
    // above.
    done.release();
  };

  if (download) {
    // Capturing finish by reference is valid because Send does not leave its frame before the
    // callback has signalled.
    impl.broker().downloadWithRequest(request, [&finish](std::shared_ptr<OVNURLResponse> response) {
      finish(response, std::nullopt);
    });
  } else {
    impl.broker().dataWithRequest(
        request,
        [&finish](std::shared_ptr<OVNURLResponse> response,
                  std::optional<platform::foundation::Data> data) { finish(response, data); });
  }
  done.acquire();
  return status;
}

// A download leaves the body text empty, so its length comes from the size measured after the file
// was moved.
std::size_t Request::GetContentLength() const {
  return targetFilePath_.empty() ? responseBody_.size()
                                 : static_cast<std::size_t>(downloadedBytes_);
}

std::string Request::GetProxyDescription() const { return staticProxyDescription(); }

std::string Request::staticProxyDescription() {
  auto& impl = static_impl();
  // The lock is needed because a reply callback may be writing the text; the caller gets a copy.
  std::lock_guard<std::mutex> guard(impl.lock);
  return impl.proxyDescription;
}

std::optional<std::string> Request::GetResponseHeader(const std::string& name) const {
  std::size_t start = 0;
  while (start < responseHeaders_.size()) {
    auto end = responseHeaders_.find('\n', start);
    // The last line has no newline after it, so its end is the end of the text.
    if (end == std::string::npos) end = responseHeaders_.size();
    std::string line = responseHeaders_.substr(start, end - start);
    // The search is case-sensitive and covers the value too, so the name should be spelled as the
    // response has it and be specific enough not to occur in an earlier line.
    if (line.find(name) != std::string::npos) return line;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::tm> Request::GetResponseHeaderAsTM(const std::string& name) const {
  const auto line = GetResponseHeader(name);
  if (!line) return std::nullopt;
  // Skips the name and its colon, which fits a line that begins with the name: for "Date" the text
  // is taken from position 5, including the space after the colon. A line too short for that gives
  // empty text.
  const std::string date = line->size() > name.size() + 1 ? line->substr(name.size() + 1) : "";
  // HTTP's date forms, read by the transfer library (whatever the process's locale is).
  const auto seconds = platform::net::parseHTTPDate(date);
  if (!seconds) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(*seconds);
  std::tm time{};
  if (::gmtime_r(&t, &time) == nullptr) return std::nullopt;
  return time;
}

void Request::onError(int code) { throw HttpStringUtils::LinuxHttpConnectionException(code); }

void LogResults(const OVNURLResponse& response) {
  const auto final = response.finalResponse();
  // A record without a final entry produces no log lines at all.
  if (!final) return;
  if (NSDictionary::hasValueForKey(*final, "error")) {
    std::string text;
    // The value under "error" need not be an error object; anything else is logged by its general
    // description.
    if (auto error = valueOf(*final, "error").asObject<platform::foundation::Error>()) {
      text = error->localizedDescription();
    } else {
      text = valueOf(*final, "error").description();
    }
    updaterLog().log("OVN URL Response error: %{public}s", text);
  }
  if (NSDictionary::hasValueForKey(*final, "proxyUsageDescription")) {
    updaterLog().log("OVN URL proxy used: %{public}s",
                     valueOf(*final, "proxyUsageDescription").stringValue());
  }
  const auto description = response.compactDescription();
  if (!description.empty())
    updaterLog().log("OVN URL Response description: %{public}s", description);
  if (NSDictionary::hasValueForKey(*final, "downloadedFileLocation")) {
    updaterLog().log("Downloaded file location: %{public}s",
                     valueOf(*final, "downloadedFileLocation").stringValue());
  }
  if (NSDictionary::hasValueForKey(*final, "brokerConfigType")) {
    updaterLog().log(
        "Broker config type: %lu",
        static_cast<unsigned long>(valueOf(*final, "brokerConfigType").unsignedIntegerValue()));
  }
}

}  // namespace MacHttpClient
}  // namespace utilities
