#pragma once
// The state of one sync: HTTP settings, root certificates, the documents loaded so far, transfer
// counters and the progress hook.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "distribution/tarn3/Metadata.h"
#include "foundation/orvlib/TimeConvert.h"
#include "network/utilities/MacHttpClient.h"
#include "trust/crypto/SignatureVerifier.h"

namespace tarn3 {

class Session {
 public:
  struct Http {
    std::string user_agent;
    utilities::MacHttpClient::Proxy proxy{};
    bool send_verification_authority = false;
    bool use_update_cache_certificates = false;
    std::uint32_t timeouts[4] = {0, 60000, 30000, 30000};
    std::chrono::milliseconds retry_delay{250};
    std::uint32_t max_failed_attempts = 4;
    std::chrono::milliseconds accepted_retry_delay{2000};
    std::uint32_t max_accepted_responses = 180;
  };

  // The HTTP session and the connection to the current source's base URL, released in reverse
  // order (the connection refers to the session).
  struct HttpConnection {
    HttpConnection(const std::string& user_agent, const utilities::MacHttpClient::Proxy& proxy,
                   bool https, const std::string& base_url)
        : session(user_agent, proxy, https), connection(session, base_url) {}
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    utilities::MacHttpClient::Session session;
    utilities::MacHttpClient::Connection connection;
  };

  struct Progress {
    int stage = 0;  // 0 suites, 1 supplements, 2 packages
    std::uint64_t suites_total = 0;
    std::uint64_t suites_done = 0;
    std::uint64_t supplements_total = 0;
    std::uint64_t supplements_done = 0;
    std::uint64_t packages_total = 0;
    std::uint64_t packages_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
  };

  explicit Session(const std::filesystem::path& certificates_folder)
      : verifier(certificates_folder) {}
  explicit Session(const crypto::signature_verifier& verifier_) : verifier(verifier_) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint64_t delta_threshold = 102400;
  Http http;
  unsigned long bandwidth_limit = 0;
  unsigned long bytes_transferred = 0;
  std::uint64_t suites_synced = 0;
  std::uint64_t suite_bytes = 0;
  std::uint64_t supplements_synced = 0;
  std::uint64_t supplements_rejected = 0;
  // The supplements of the last sync whose refresh was refused (damaged, older than the cached
  // one, ...), each with the reason: the cached one was kept, the sync went on.
  std::map<std::string, std::string> supplements_not_refreshed;
  std::uint64_t supplement_bytes = 0;
  std::uint64_t packages_synced = 0;
  std::uint64_t package_bytes = 0;
  std::uint64_t deltas_synced = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t delta_bytes_saved = 0;
  crypto::signature_verifier verifier;
  std::map<std::string, Suite> suites;
  std::map<std::string, Supplement> supplements;
  std::unique_ptr<HttpConnection> connection;
  Progress progress;
  std::function<void(const Progress&)> progress_callback;
  // Every wait between fetch attempts goes through this; tests record the waits instead.
  std::function<void(std::chrono::milliseconds)> sleep = orvlib::time::SleepFor;
};

}  // namespace tarn3
