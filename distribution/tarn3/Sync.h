#pragma once
// The sync of a repository from a source ("file:", "http://" or "https://") for one
// configuration: suites, supplements and packages, a package by delta where an older version
// was selected before.

#include <optional>
#include <string>

#include "distribution/tarn3/Config.h"
#include "distribution/tarn3/Metadata.h"
#include "distribution/tarn3/Repo.h"
#include "distribution/tarn3/Session.h"

namespace tarn3 {

// `config` may be changed by the walk (the platform filter); `previous_config` only serves to
// find delta bases. Failures are exceptions; supplements are replaced only after a full walk.
void sync(Session& session, const Repo& repo, const std::string& source_url, Config& config,
          const std::optional<Config>& previous_config);

// Opens a connection for `url` unless the session has one on the same base URL.
void setup_http_session(Session& session, const std::string& url);
bool is_supplement_loaded(Session& session, const std::string& name);
// A filter "WIN_11_..." becomes "WIN_10_..." unless the suite's base package lists it.
void adjust_platform_filter(const Suite& suite, std::string& platform_filter);

}  // namespace tarn3
