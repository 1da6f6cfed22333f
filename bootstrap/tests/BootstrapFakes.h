/*
 * Supplies a command-line configuration and a preflight checker whose methods return stored or
 * fixed values, with no lookup and no side effect. A test fills the public fields before handing
 * the object over and may change them between calls, since each getter reads its field anew.
 * Answers that no field backs are fixed: the configuration is valid and asks for no usage text.
 */
#pragma once

// Plain stand-ins of the command line and the preflight checker for the tests of this folder:
// every value a field the test sets.

#include <optional>
#include <string>

#include "Shared/BootstrapConfigurating.h"
#include "Shared/PreflightChecking.h"

struct FakeConfiguration : BootstrapConfigurating {
  using Text = std::optional<std::string>;
  bool preferDomain = false;
  // Unset by default, so a fresh object stands for a command line that gave none of these options.
  Text group, server, bundle, tamper;
  Text proxyUser, proxyPass, proxyHost, notification, product, subscription;
  platform::foundation::Value::Dictionary overrides;
  bool trails = false;
  std::uint64_t port = 0;

  bool enablePreferredDomainName() const override { return preferDomain; }
  Text deviceGroup() const override { return group; }
  Text yotServer() const override { return server; }
  Text bundlePath() const override { return bundle; }
  Text tamperPassword() const override { return tamper; }
  bool displayUsage() const override { return false; }
  bool isValid() const override { return true; }
  Text proxyUserName() const override { return proxyUser; }
  Text proxyPassword() const override { return proxyPass; }
  platform::foundation::Value::Dictionary overridableComputerDetails() const override {
    return overrides;
  }
  bool enableTrailLogging() const override { return trails; }
  std::uint64_t proxyPort() const override { return port; }
  Text proxyAddress() const override { return proxyHost; }
  Text notificationId() const override { return notification; }
  Text productId() const override { return product; }
  Text subscriptionId() const override { return subscription; }
};

// Reports a compatible system with no product installed and a cloud configuration that is present
// and valid, but with no deployment token. Only the two dictionaries can be set; a test that needs
// a failing check has to derive from this type.
struct FakePreflight : PreflightChecking {
  std::optional<Dictionary> cloud, configuration;
  std::optional<Dictionary> cloudConfig() override { return cloud; }
  std::optional<Dictionary> config() override { return configuration; }
  Dictionary yotConfig() override { return {}; }
  Array incompatibleSpecifications() override { return {}; }
  bool systemIsCompatible() override { return true; }
  bool filePermissionIsSecure() override { return true; }
  bool systemUmaskIsCorrect() override { return true; }
  bool checkCrossgrade() override { return true; }
  bool isCurrentProductInstalled() override { return false; }
  bool isTamperPasswordRequired() override { return false; }
  bool isCloudConfigFileMissing() override { return false; }
  bool hasDeploymentToken() override { return false; }
  bool isCloudConfigValid() override { return true; }
};
