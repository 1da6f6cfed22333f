#pragma once

// Decides whom the product trusts: checks files, processes and XPC peers against the maker's
// requirement, classifies signatures, and checks that a peer runs with the hardened runtime and
// without dangerous entitlements. Class operations only; the compiled requirements are built
// once, on first use, and only read afterwards.

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/Code.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"
#include "trust/OVNFileSigningInfo.h"
#include "trust/OVNProcessSigningInfo.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Connections of the XPC layer expose their audit token (platform::codesign::AuditedConnection).
using OVNXPCConnection = platform::codesign::AuditedConnection;

class OVNXPCConnectionAuditToken {
 public:
  // The 32-byte audit token of the connection; 32 zero bytes without a connection.
  static platform::foundation::Data auditTokenDataFromConnection(
      const OVNXPCConnection* connection);
};

extern const char* const kSecRequirementAppleSign;
extern const char* const kSecRequirementAppleDevIDSign;
extern const char* const kSecRequirementOrvaneProdSign;
extern const char* const kSecRequirementOrvaneDeveloper;
extern const std::array<const char*, 3> kProblematicEntitlements;

class OVNCodeSignValidator {
 public:
  using Requirement = platform::codesign::Requirement;
  using CheckCompletion =
      std::function<void(bool valid, std::int32_t status, std::optional<std::string> error)>;

  static bool isOrvaneSignTypeForConnection(const OVNXPCConnection* connection);
  static bool areHardenRuntimeEntitlementsValid(const OVNXPCConnection* connection);
  static std::shared_ptr<OVNProcessSigningInfo> orvaneCodeSignInfoForPid(std::uint64_t pid);
  static bool isOrvaneProcess(std::uint64_t pid);
  static std::shared_ptr<OVNFileSigningInfo> codeSignInfoForPath(const std::string& path,
                                                                 std::uint64_t options);

  static void runDynamicCodeCheck(const platform::codesign::Code& code,
                                  const Requirement* requirement, const CheckCompletion& block);
  static void runStaticCodeCheck(const platform::codesign::StaticCode& code,
                                 const Requirement* requirement, bool deepValidation,
                                 const CheckCompletion& block);
  static void validateOrvaneSignCode(const platform::codesign::StaticCode& code,
                                     bool deepValidation, OVNFileSigningInfo& signingInfo);
  static void validateAppleSignCode(const platform::codesign::StaticCode& code, bool deepValidation,
                                    OVNFileSigningInfo& signingInfo);
  static void validateAppleDevSignCode(const platform::codesign::StaticCode& code,
                                       bool deepValidation, OVNFileSigningInfo& signingInfo);
  static void storeRawSignInfo(const std::optional<platform::foundation::Value>& info,
                               OVNFileSigningInfo& signingInfo);
  static std::optional<platform::foundation::Value> retrieveSigningInfoFromStaticCode(
      const platform::codesign::StaticCode& code);
  static std::int64_t determineSigningTypeFromSigningInfo(
      const std::optional<platform::foundation::Value>& info);
  static std::optional<std::string> designatedRequirementFromSecRequirementRef(
      const Requirement* requirement);
  static std::uint32_t defaultStaticCodeCheckOptions();
  static std::uint32_t fastStaticCodeCheckOptions();

  // The compiled requirements (null when a text did not compile, which would be a defect).
  static const Requirement* appleSignRequirement();
  static const Requirement* appleDevIDSignRequirement();
  static const Requirement* orvaneProdSignRequirement();
  static const Requirement* orvaneDeveloperRequirement();
};

// The signing information as a dictionary under the platform's keys ("identifier", "teamid",
// "flags", "entitlements-dict", "designated-requirement", "certificates" (DER data), "cms",
// "main-executable", "unique", "format").
platform::foundation::Value signingInformationDictionary(
    const platform::codesign::SigningInformation& info);
