#pragma once

// The preflight checker: one per process, made from the installer application bundle and the
// parsed command line. It reads the cloud configuration beside the bundle, lays the valid
// command-line values over it, derives the assigned products and the product type, reads the
// options manifest, keeps the processed configuration of the deployment-token step and the
// management-client dictionary, and answers the preflight checks.
//
// Values computed once are guarded so that concurrent first calls compute them once. Every
// dictionary that is logged is logged through redactedConfig.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/OVNBootstrapConfiguration.h"
#include "Shared/OVNSystemProfiler.h"
#include "Shared/PreflightChecking.h"
#include "network/OVNRemoteServer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kOVNCloudManagedProduct = "saas";
inline constexpr const char* kOVNOldDiskEncryptionMarker =
    "/Library/Orvane Vellum DE/.com.orvane.vlde";
inline constexpr const char* kOVNRedactedPassword = "<password>";
inline constexpr const char* kOVNRedactedUpdateCacheCertificates = "<Update Cache certificates>";

// Product bits of the assigned-products set.
enum OVNBootstrapProduct : std::int64_t {
  OVNBootstrapProductAntivirus = 1,
  OVNBootstrapProductDeviceEncryption = 2,
  OVNBootstrapProductParapet = 4,
  OVNBootstrapProductVrx = 8,
  OVNBootstrapProductXdr = 16,
  OVNBootstrapProductZtna = 32,
  OVNBootstrapProductKinfold = 64,
};

// Product code -> feature codes, in a fixed order (the unions list each feature once).
const std::map<std::string, std::vector<std::string>>& kOVNProductToFeatureMap();

// The deployment-information request, as the deployment-token step uses it: by default
// OVNDeploymentInfo (OVNDeploymentInfoRequester); tests may hand in another.
class OVNDeploymentRequesting {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;
  using Reply =
      std::function<void(std::optional<Dictionary> reply, std::optional<std::string> errorText)>;

  virtual ~OVNDeploymentRequesting() = default;
  // Sends the request for the working configuration and returns after `reply` has run.
  virtual void sendDeploymentRequest(const Dictionary& config, const std::string& bundlePath,
                                     const Reply& reply) = 0;
};

class OVNBootstrapPreflight : public PreflightChecking {
 public:
  using Value = platform::foundation::Value;
  using Bundle = platform::foundation::Bundle;

  static std::shared_ptr<OVNBootstrapPreflight> initWithMainBundle(
      std::optional<Bundle> mainBundle, std::shared_ptr<OVNBootstrapConfiguration> cmdlineConfig,
      std::shared_ptr<OVNDeploymentRequesting> services = nullptr);
  OVNBootstrapPreflight(std::optional<Bundle> mainBundle,
                        std::shared_ptr<OVNBootstrapConfiguration> cmdlineConfig,
                        std::shared_ptr<OVNDeploymentRequesting> services);

  std::optional<Bundle> mainBundle() const;
  std::shared_ptr<OVNBootstrapConfiguration> cmdlineConfig() const;
  const std::string& cloudConfigPath() const { return cloudConfigPath_; }

  // --- Cloud configuration and processed configuration.
  std::optional<Dictionary> cloudConfig() override;
  std::optional<Dictionary> configFromCloudConfigFile();
  std::optional<Dictionary> bootstrapOption();
  std::int64_t assignedProducts();
  std::int32_t determineProductType();
  static std::int32_t productTypeFromString(const std::optional<std::string>& string);
  static std::string productsToFeaturesString(const std::optional<Array>& products);
  bool hasDeploymentToken() override;
  std::optional<Dictionary> config() override;
  void setConfig(std::optional<Dictionary> config);
  Dictionary storeURLBrokerConfig(const Dictionary& config);
  Array calculateMRToUse(const Array& locations);
  Dictionary yotConfig() override;
  bool yotConfigIsValid(const Dictionary& config);
  bool serverIsValid(const std::optional<std::string>& server);
  static Dictionary redactedConfig(const Dictionary& config);

  // --- Checks.
  bool systemIsCompatible() override;
  std::optional<Array> checkSystemProfile(const std::optional<Dictionary>& profile);
  bool filePermissionIsSecure() override;
  bool systemUmaskIsCorrect() override;
  std::string installedInstallerProduct();
  bool isCrossGradeInstalled();
  bool checkCrossgrade() override;
  bool isCurrentProductInstalled() override;
  bool isTamperPasswordRequired() override;
  bool isCloudConfigFileMissing() override;
  bool isCloudConfigValid() override;

  Array incompatibleSpecifications() override;
  void setIncompatibleSpecifications(Array specifications);
  std::optional<std::string> insecureDirectoriesMessage() const;
  std::optional<std::string> misconfiguredSystemUmaskMessage() const;
  bool isInvalidSystemForDeviceEncryption() const;

  // The profiler of the compatibility check (default: the shared one).
  void setSystemProfiler(std::shared_ptr<OVNSystemProfiler> profiler);
  // The resolver and ordering of message relays (default: the network transport's shared one).
  void setRemoteServerHelper(std::shared_ptr<const OVNRemoteServerHelper> helper);

 private:
  std::string bundlePath() const;

  mutable std::mutex mutex_;
  std::optional<Bundle> mainBundle_;
  std::shared_ptr<OVNBootstrapConfiguration> cmdlineConfig_;
  std::shared_ptr<OVNDeploymentRequesting> services_;
  std::shared_ptr<OVNSystemProfiler> profiler_;
  std::shared_ptr<const OVNRemoteServerHelper> remoteServerHelper_;
  std::string cloudConfigPath_;

  std::once_flag cloudConfigOnce_, bootstrapOptionOnce_, assignedProductsOnce_, yotConfigOnce_,
      installedProductOnce_, cloudConfigValidOnce_;
  std::optional<Dictionary> cloudConfig_;
  std::optional<Dictionary> bootstrapOption_;
  std::int64_t assignedProducts_ = 0;
  Dictionary yotConfig_;
  std::string installedInstallerProduct_;
  bool isCloudConfigValid_ = false;

  std::optional<Dictionary> config_;
  Array incompatibleSpecifications_;
  std::optional<std::string> insecureDirectoriesMessage_;
  std::optional<std::string> misconfiguredSystemUmaskMessage_;
  bool isInvalidSystemForDeviceEncryption_ = false;
};
