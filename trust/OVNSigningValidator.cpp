/*
 * Checks code signatures against a list of compiled requirements, one of which is enough, and
 * separately gathers signature details for a report. init compiles the texts once; validatePath
 * and validatePid then create a code object for their target and try the requirements in order
 * until one holds. The isSigned functions ask the shared instance from orvaneRequirements.
 * calculateSigningForPath uses no requirements at all and returns its findings and errors in one
 * dictionary.
 */
#include "trust/OVNSigningValidator.h"

#include "foundation/NSDictionary+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "platform/codesign/Code.h"
#include "trust/OVNCodeSignValidator.h"

#include <openssl/sha.h>

#include <mutex>

namespace cs = platform::codesign;
namespace pf = platform::foundation;

OVNSigningValidator::OVNSigningValidator(std::vector<cs::RequirementRef> requirements)
    : requirements_(std::move(requirements)) {}

// All or nothing: one text that does not compile makes the whole call fail, so a validator does
// not end up with fewer alternatives than its caller listed.
std::shared_ptr<OVNSigningValidator> OVNSigningValidator::init(
    const std::vector<std::string>& texts) {
  std::vector<cs::RequirementRef> compiled;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto requirement = cs::Requirement::compile(texts[i]);
    if (!requirement) {
      OrvaneLogger::signing().error("Unable to construct requirements for '%{public}@' (%d)",
                                    texts[i], static_cast<int>(i));
      return nullptr;
    }
    compiled.push_back(std::move(requirement));
  }
  return std::make_shared<OVNSigningValidator>(std::move(compiled));
}

bool OVNSigningValidator::validatePath(const std::string& path) const {
  // A bundle path is checked as the bundle, anything else as the file.
  std::shared_ptr<cs::StaticCode> code;
  if (cs::StaticCode::createWithPath(path, &code) != cs::kStatusSuccess) {
    return false;
  }
  std::string report;
  for (std::size_t i = 0; i < requirements_.size(); ++i) {
    // Declared inside the loop so that one requirement's error text does not carry over to the
    // next.
    std::string error;
    cs::Status status =
        cs::checkValidity(*code, cs::kCheckNestedCode, requirements_[i].get(), &error);
    if (status == cs::kStatusSuccess) {
      return true;
    }
    // An unmet requirement is an ordinary outcome and only moves on to the next alternative. Other
    // failures are collected with their index, so a broken check of the second requirement appears
    // as "(1)", and are logged only if no later requirement passes.
    if (status == cs::kStatusRequirementFailed) {
      continue;
    }
    report += "Validity check failed: (" + std::to_string(i) + ") " + std::to_string(status) +
              " for '" + path + "' with error: " + error + "\n";
  }
  if (requirements_.empty()) {
    return true;
  }
  OrvaneLogger::signing().error("%{public}@", report);
  return false;
}

bool OVNSigningValidator::validatePid(std::int32_t pid) const {
  std::shared_ptr<cs::Code> code;
  // Zero and negative numbers are refused before the lookup, so the platform call gets positive
  // pids only.
  if (pid <= 0 || cs::Code::copyGuestWithPid(pid, &code) != cs::kStatusSuccess) {
    return false;
  }
  for (const auto& requirement : requirements_) {
    // Passes no flags, whereas the path check also asks for nested code.
    cs::Status status = cs::checkValidity(*code, 0, requirement.get());
    if (status == cs::kStatusSuccess) {
      return true;
    }
    // Logged at once, unlike in validatePath, so the entry appears even when a later requirement
    // passes.
    if (status != cs::kStatusRequirementFailed) {
      OrvaneLogger::signing().error("Failed to validate requirements on pid %d: %d", pid,
                                    static_cast<int>(status));
    }
  }
  return requirements_.empty();
}

std::shared_ptr<OVNSigningValidator> OVNSigningValidator::orvaneRequirements() {
  // Built once, on first use, and the language makes that initialisation thread-safe. The pointer
  // lives on the heap and is not destroyed at exit, so late callers can still use it. If the
  // requirement does not compile, nullptr is kept for the life of the process and the isSigned
  // functions answer false.
  static const std::shared_ptr<OVNSigningValidator>& shared =
      *new std::shared_ptr<OVNSigningValidator>(init({kSecRequirementOrvaneProdSign}));
  return shared;
}

bool OVNSigningValidator::isSignedCodeValid(const std::string& path) {
  auto validator = orvaneRequirements();
  return validator && validator->validatePath(path);
}

bool OVNSigningValidator::isSignedProcessValid(std::int32_t pid) {
  auto validator = orvaneRequirements();
  return validator && validator->validatePid(pid);
}

// Problems become entries in the result instead of ending the call. If no code object can be
// created, only "errorMessages" is set. If the validity check fails, "isSignatureValid" is false
// and the signing information is still collected, so a bad signature can be described too.
pf::Value::Dictionary OVNSigningValidator::calculateSigningForPath(const std::string& path) {
  pf::Value::Dictionary result;
  pf::Value::Array errors;
  auto addError = [&](const std::string& text) {
    OrvaneLogger::signing().error("%{public}@", text);
    errors.emplace_back(text);
  };
  std::shared_ptr<cs::StaticCode> code;
  cs::Status status = cs::StaticCode::createWithPath(path, &code);
  if (status != cs::kStatusSuccess) {
    addError("Create security reference unscuccessful with status: (" + std::to_string(status) +
             ") " + cs::statusMessage(status) + ")");
  } else {
    std::string error;
    status = cs::checkValidity(
        *code, cs::kCheckAllArchitectures | cs::kCheckNestedCode | cs::kStrictValidate, nullptr,
        &error);
    result.set("isSignatureValid", status == cs::kStatusSuccess);
    if (status != cs::kStatusSuccess) {
      pf::Value::Dictionary userInfo{{"NSLocalizedDescription", error}};
      addError("Code check validity failed with status: (" + std::to_string(status) + ") " +
               cs::statusMessage(status) +
               ", error: " + NSDictionary::singleLineDescription(userInfo) + " ");
    }
    cs::SigningInformation info;
    status = cs::copySigningInformation(*code, cs::kSigningInformation, &info);
    if (status != cs::kStatusSuccess) {
      addError("Collect signing information unsuccessful with status: (" + std::to_string(status) +
               ") " + cs::statusMessage(status));
    } else {
      pf::Value signatureInfo = signingInformationDictionary(info);
      // The CMS entry is kept out of the report. The pointer is used unchecked, so
      // signingInformationDictionary has to return a dictionary.
      signatureInfo.asDictionary()->remove(cs::kCodeInfoCMS);
      result.set("signatureInfo", signatureInfo);
    }
  }
  // The key is present only when something failed; its absence means that all steps succeeded.
  if (!errors.empty()) {
    result.set("errorMessages", errors);
  }
  return result;
}

pf::Data OVNSigningValidator::generateSHA1(const pf::Data& data) {
  // Sized beforehand because SHA1 writes its 20 bytes straight into the buffer.
  pf::Data digest(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), digest.data());
  return digest;
}
