#pragma once
// The state of one sync: HTTP settings, root certificates, the documents loaded so far, transfer
// counters and the progress hook.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "distribution/tarn3/Metadata.h"
#include "trust/crypto/SignatureVerifier.h"

namespace tarn3 {

class Session {
 public:
  struct Http {
    std::string user_agent;
    bool send_verification_authority = false;
    bool use_update_cache_certificates = false;
    std::uint32_t timeouts[4] = {0, 60000, 30000, 30000};
    std::chrono::milliseconds retry_delay{250};
    std::uint32_t max_failed_attempts = 4;
    std::chrono::milliseconds accepted_retry_delay{2000};
    std::uint32_t max_accepted_responses = 180;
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
  std::uint64_t supplement_bytes = 0;
  std::uint64_t packages_synced = 0;
  std::uint64_t package_bytes = 0;
  std::uint64_t deltas_synced = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t delta_bytes_saved = 0;
  crypto::signature_verifier verifier;
  std::map<std::string, Suite> suites;
  std::map<std::string, Supplement> supplements;
  Progress progress;
  std::function<void(const Progress&)> progress_callback;
};

}  // namespace tarn3
