#pragma once

// The object protocols of an updater service and of a listener for finished updates. Which
// process offers them, and under which of UpdaterConstants' service names, is the offering
// program's choice.

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/OrvaneKit/UpdaterResult.h"

namespace OrvaneKit {

class UpdaterProtocol {
 public:
  virtual ~UpdaterProtocol() = default;

  // `source`: the raw value of an UpdateTriggerSource.
  virtual void updateNowWithSource(std::int64_t source) = 0;
  virtual void cancelUpdate() = 0;
};

class UpdateListenerProtocol {
 public:
  virtual ~UpdateListenerProtocol() = default;

  // Answers `reply` once, with whether the listener took the result.
  virtual void updateCompleteWithResult(std::shared_ptr<UpdaterResult::CodingWrapper> result,
                                        std::function<void(bool)> reply) = 0;
};

// Passes a finished update on to the listeners that registered for it.
class UpdateCompleteForwarderProtocol {
 public:
  virtual ~UpdateCompleteForwarderProtocol() = default;

  virtual void forwardUpdateComplete(std::shared_ptr<UpdaterResult::CodingWrapper> result) = 0;
};

}  // namespace OrvaneKit
