#pragma once
// Removes from the repository every suite, supplement and package file that neither the current
// nor the previous configuration selects, and every delta.

#include <optional>

#include "distribution/tarn3/Config.h"
#include "distribution/tarn3/Repo.h"
#include "distribution/tarn3/Session.h"

namespace tarn3 {

void purge(Session& session, const Repo& repo, const Config& config,
           const std::optional<Config>& previous_config);

}  // namespace tarn3
