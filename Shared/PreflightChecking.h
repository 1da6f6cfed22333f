/*
 * Pure interface between the daemon and whatever performs the preflight checks; it holds no data,
 * and each answer comes from the implementing class.
 */
#pragma once

// The bootstrap daemon's view of the preflight checker.

#include <optional>

#include "platform/foundation/Value.h"

class PreflightChecking {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;
  using Array = platform::foundation::Value::Array;

  // Virtual so that an implementation can be deleted through a pointer to this interface.
  virtual ~PreflightChecking() = default;

  // An empty optional can say that there is no configuration; yotConfig() has no such answer and
  // must return a dictionary.
  virtual std::optional<Dictionary> cloudConfig() = 0;
  virtual std::optional<Dictionary> config() = 0;
  virtual Dictionary yotConfig() = 0;
  virtual Array incompatibleSpecifications() = 0;
  virtual bool systemIsCompatible() = 0;
  virtual bool filePermissionIsSecure() = 0;
  virtual bool systemUmaskIsCorrect() = 0;
  virtual bool checkCrossgrade() = 0;
  virtual bool isCurrentProductInstalled() = 0;
  virtual bool isTamperPasswordRequired() = 0;
  virtual bool isCloudConfigFileMissing() = 0;
  virtual bool hasDeploymentToken() = 0;
  virtual bool isCloudConfigValid() = 0;
};
