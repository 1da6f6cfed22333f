/*
 * Gives code that holds this type the parsed settings through const getters alone, returning them
 * by value, so it can neither change the configuration nor depend on how it is stored.
 */
#pragma once

// The bootstrap daemon's read-only view of the parsed command line.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class BootstrapConfigurating {
 public:
  // Virtual so that an implementation can be deleted through a pointer to this interface.
  virtual ~BootstrapConfigurating() = default;

  virtual bool enablePreferredDomainName() const = 0;
  virtual std::optional<std::string> deviceGroup() const = 0;
  virtual std::optional<std::string> yotServer() const = 0;
  virtual std::optional<std::string> bundlePath() const = 0;
  virtual std::optional<std::string> tamperPassword() const = 0;
  virtual bool displayUsage() const = 0;
  virtual bool isValid() const = 0;
  virtual std::optional<std::string> proxyUserName() const = 0;
  virtual std::optional<std::string> proxyPassword() const = 0;
  virtual platform::foundation::Value::Dictionary overridableComputerDetails() const = 0;
  virtual bool enableTrailLogging() const = 0;
  // Not optional like the other proxy values: the configuration's proxy check takes 0 as no port.
  virtual std::uint64_t proxyPort() const = 0;
  virtual std::optional<std::string> proxyAddress() const = 0;
  virtual std::optional<std::string> notificationId() const = 0;
  virtual std::optional<std::string> productId() const = 0;
  virtual std::optional<std::string> subscriptionId() const = 0;
};
