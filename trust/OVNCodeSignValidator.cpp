/*
 * Checks code signatures by compiling requirement texts once and testing files, running processes
 * and connection peers against them. For a file, the signature is first classified from its own
 * signing information; the class picks the requirement to validate against, and the outcome,
 * signing facts, disk identity and SHA-1 are gathered in one record. A process or peer skips the
 * classification and is tested directly against the maker's production requirement. A peer is
 * found through the audit token of its connection, and a separate check looks at its runtime flag
 * and entitlements. The functions share no changing state: the compiled requirements are their
 * only common data, and results travel through completion blocks that run before the check
 * returns.
 */
#include "trust/OVNCodeSignValidator.h"

#include "foundation/NSData+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "platform/codesign/Certificates.h"
#include "platform/foundation/Files.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace cs = platform::codesign;
namespace pf = platform::foundation;

// In the requirement language, "anchor apple" accepts code signed by Apple itself, while "anchor
// apple generic" accepts a certificate chain that leads to Apple's root, which includes
// developers' certificates. The shorter text is contained in the longer one, which matters
// wherever these texts are searched for.
const char* const kSecRequirementAppleSign = "anchor apple";
const char* const kSecRequirementAppleDevIDSign = "anchor apple generic";
// Pins both the organisation and the team of the leaf certificate, and needs a marker field in
// certificate 1, the one that issued the leaf. The developer text below asks for the same leaf but
// a different marker field, so code that meets one does not thereby meet the other.
const char* const kSecRequirementOrvaneProdSign =
    "certificate leaf[subject.O] = \"Orvane\" and anchor apple generic and certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[subject.OU] = "
    "\"9XK2PL4RW6\"";
const char* const kSecRequirementOrvaneDeveloper =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */ and "
    "certificate leaf[subject.OU] = \"9XK2PL4RW6\" and certificate leaf[subject.O] = \"Orvane\"";
// Each of these loosens a protection of the hardened runtime: the first lets other processes
// attach to this one, the second lets it load libraries signed by other teams, the third lets
// DYLD_ variables influence what it loads.
const std::array<const char*, 3> kProblematicEntitlements = {
    "com.apple.security.get-task-allow",
    "com.apple.security.cs.disable-library-validation",
    "com.apple.security.cs.allow-dyld-environment-variables",
};

namespace {

// Must stay equal to the subject.OU value in the requirement texts above. If they differed, the
// maker's files would be classified as another developer's and validated against the wrong
// requirement.
constexpr const char* kOrvaneTeamIdentifier = "9XK2PL4RW6";

struct Requirements {
  cs::RequirementRef appleSign, appleDevIDSign, orvaneProdSign, orvaneDeveloper;
};

// Initialisation of a function-local static is thread-safe, so concurrent first callers still
// compile the texts once. The object is never deleted on purpose: the raw pointers handed out by
// the accessors stay usable even while other statics are being destroyed at exit.
const Requirements& requirements() {
  static const Requirements& r =
      *new Requirements{cs::Requirement::compile(kSecRequirementAppleSign),
                        cs::Requirement::compile(kSecRequirementAppleDevIDSign),
                        cs::Requirement::compile(kSecRequirementOrvaneProdSign),
                        cs::Requirement::compile(kSecRequirementOrvaneDeveloper)};
  return r;
}

// The steady clock keeps the measured duration right when the system time is changed during a
// check.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Joins errors with a bar so a later failure does not hide an earlier one: "A" followed by "B"
// becomes "A|B", and without an earlier error the text stands alone.
std::string appended(const std::optional<std::string>& old, const std::string& text) {
  return old ? *old + "|" + text : text;
}

// Reads the whole file into memory before hashing, so memory use grows with the file size. An
// empty file that opens still gets a hash; nullopt means that opening or reading failed.
std::optional<std::string> sha1OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  pf::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set the bad state, so this catches real read errors and
  // keeps a partly read file from being hashed as if complete.
  if (in.bad()) {
    return std::nullopt;
  }
  return NSData::sha1Hash(bytes);
}

// Turns a connection into the code object of its peer. The status is written on both paths, so
// callers can test the returned pointer and still have a code to log.
std::shared_ptr<cs::Code> codeForConnection(const OVNXPCConnection* connection,
                                            cs::Status* status) {
  pf::Data token = OVNXPCConnectionAuditToken::auditTokenDataFromConnection(connection);
  auto parsed = cs::AuditToken::fromBytes(token.data(), token.size());
  if (!parsed) {
    *status = cs::kStatusParameterError;
    return nullptr;
  }
  std::shared_ptr<cs::Code> code;
  *status = cs::Code::copyGuestWithAuditToken(*parsed, &code);
  return code;
}

}  // namespace

pf::Data OVNXPCConnectionAuditToken::auditTokenDataFromConnection(
    const OVNXPCConnection* connection) {
  if (!connection) {
    return pf::Data(32, 0);
  }
  auto bytes = connection->auditToken().bytes();
  return pf::Data(bytes.begin(), bytes.end());
}

// Keys are set only for facts that exist, and readers depend on that: a missing identifier is what
// marks code as unsigned. For this reason the flags and the unique hash are stored only together
// with the identifier. Entitlements that cannot be parsed as a property list leave their key out.
pf::Value signingInformationDictionary(const cs::SigningInformation& info) {
  pf::Value::Dictionary d;
  d.set(cs::kCodeInfoMainExecutable, info.mainExecutable);
  d.set(cs::kCodeInfoFormat, info.format);
  if (info.identifier) {
    d.set(cs::kCodeInfoIdentifier, *info.identifier);
    d.set(cs::kCodeInfoFlags, static_cast<std::int64_t>(info.flags));
    d.set(cs::kCodeInfoUnique, pf::Data(info.cdHash));
  }
  if (info.teamIdentifier) {
    d.set(cs::kCodeInfoTeamIdentifier, *info.teamIdentifier);
  }
  if (info.designatedRequirement) {
    d.set(cs::kCodeInfoDesignatedRequirement, *info.designatedRequirement);
  }
  if (info.entitlements) {
    if (auto entitlements = pf::Value::fromPlist(*info.entitlements)) {
      d.set(cs::kCodeInfoEntitlementsDict, *entitlements);
    }
  }
  if (!info.certificates.empty()) {
    pf::Value::Array certs;
    for (const auto& c : info.certificates) {
      certs.emplace_back(pf::Data(cs::certificateDER(c.get())));
    }
    d.set(cs::kCodeInfoCertificates, certs);
  }
  if (!info.cms.empty()) {
    d.set(cs::kCodeInfoCMS, pf::Data(info.cms));
  }
  return d;
}

// This pointer and those of the next three accessors are borrowed from the shared requirements;
// callers must not delete them.
const cs::Requirement* OVNCodeSignValidator::appleSignRequirement() {
  return requirements().appleSign.get();
}
const cs::Requirement* OVNCodeSignValidator::appleDevIDSignRequirement() {
  return requirements().appleDevIDSign.get();
}
const cs::Requirement* OVNCodeSignValidator::orvaneProdSignRequirement() {
  return requirements().orvaneProdSign.get();
}
const cs::Requirement* OVNCodeSignValidator::orvaneDeveloperRequirement() {
  return requirements().orvaneDeveloper.get();
}

// The deep variant: besides revocation and all architectures, it validates resources and nested
// code under strict rules, so its cost grows with the size of a bundle.
std::uint32_t OVNCodeSignValidator::defaultStaticCodeCheckOptions() {
  return cs::kEnforceRevocationChecks | cs::kStrictValidate | cs::kCheckNestedCode |
         cs::kCheckAllArchitectures;
}

// Leaves out resources, nested code and the strict rules, but still checks revocation and every
// architecture of the binary.
std::uint32_t OVNCodeSignValidator::fastStaticCodeCheckOptions() {
  return cs::kEnforceRevocationChecks | cs::kDoNotValidateResources | cs::kCheckAllArchitectures;
}

// Calls the block exactly once, on the calling thread and before returning. Callers rely on this,
// since their lambdas capture local variables by reference. The check is told not to use the
// network, so it does not wait for remote answers.
void OVNCodeSignValidator::runDynamicCodeCheck(const cs::Code& code, const Requirement* requirement,
                                               const CheckCompletion& block) {
  std::string error;
  cs::Status status = cs::checkValidity(code, cs::kNoNetworkAccess, requirement, &error);
  if (status == cs::kStatusSuccess) {
    block(true, 0, std::nullopt);
  } else {
    block(false, status, "Failed to run SecCodeCheckValidityWithErrors. Error: " + error);
  }
}

// Keeps the same contract as the dynamic check: one call of the block, made before this returns,
// with status 0 and no error on success.
void OVNCodeSignValidator::runStaticCodeCheck(const cs::StaticCode& code,
                                              const Requirement* requirement, bool deepValidation,
                                              const CheckCompletion& block) {
  std::string error;
  cs::Status status = cs::checkValidity(
      code, deepValidation ? defaultStaticCodeCheckOptions() : fastStaticCodeCheckOptions(),
      requirement, &error);
  if (status == cs::kStatusSuccess) {
    block(true, 0, std::nullopt);
  } else {
    block(false, status, "Failed to run SecStaticCodeCheckValidityWithErrors. Error: " + error);
  }
}

// Requirement information is asked for as well because the classification reads the designated
// requirement. A failed read gives nullopt, which the classification treats as not signed.
std::optional<pf::Value> OVNCodeSignValidator::retrieveSigningInfoFromStaticCode(
    const cs::StaticCode& code) {
  cs::SigningInformation info;
  if (cs::copySigningInformation(code, cs::kSigningInformation | cs::kRequirementInformation,
                                 &info) != cs::kStatusSuccess) {
    return std::nullopt;
  }
  return signingInformationDictionary(info);
}

// Classifies by what the signature states and validates nothing; the verdict comes from the check
// that follows. For example, a requirement containing "anchor apple generic" with the maker's team
// gives OVNSignTypeOrvane, and with another team or none gives OVNSignTypeAppleDeveloper.
std::int64_t OVNCodeSignValidator::determineSigningTypeFromSigningInfo(
    const std::optional<pf::Value>& info) {
  if (!info || !info->objectForKey(cs::kCodeInfoIdentifier)) {
    return OVNSignTypeNotSigned;
  }
  std::string requirement = (*info)[cs::kCodeInfoDesignatedRequirement].stringValue();
  const std::string* team = (*info)[cs::kCodeInfoTeamIdentifier].asString();
  // The longer text has to be tested first: "anchor apple" is also found inside "anchor apple
  // generic", so in the reverse order every developer signature would be classed as Apple's own.
  if (requirement.find("anchor apple generic") != std::string::npos) {
    return team && *team == kOrvaneTeamIdentifier ? OVNSignTypeOrvane : OVNSignTypeAppleDeveloper;
  }
  if (requirement.find("anchor apple") != std::string::npos) {
    return OVNSignTypeApple;
  }
  // Reached when the requirement names neither anchor; the ad hoc flag then separates code signed
  // without a certificate from the remaining signatures.
  auto flags = static_cast<std::uint64_t>((*info)[cs::kCodeInfoFlags].integerValue());
  return (flags & cs::kCodeFlagAdhoc) ? OVNSignTypeAdhoc : OVNSignTypeOther;
}

std::optional<std::string> OVNCodeSignValidator::designatedRequirementFromSecRequirementRef(
    const Requirement* requirement) {
  if (!requirement) {
    return std::nullopt;
  }
  return requirement->text();
}

// Overwrites the signing facts of the record, including its sign type, and leaves the verdict,
// status and error alone. Without info the text fields are cleared, the type becomes not signed
// and the authorities become an empty list.
void OVNCodeSignValidator::storeRawSignInfo(const std::optional<pf::Value>& info,
                                            OVNFileSigningInfo& signingInfo) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    const std::string* s = info ? (*info)[key].asString() : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  signingInfo.setTeamIdentifier(text(cs::kCodeInfoTeamIdentifier));
  signingInfo.setIdentifier(text(cs::kCodeInfoIdentifier));
  signingInfo.setSignType(determineSigningTypeFromSigningInfo(info));
  signingInfo.setDesignatedRequirement(text(cs::kCodeInfoDesignatedRequirement));
  std::vector<std::string> authorities;
  if (const auto* certs = info ? (*info)[cs::kCodeInfoCertificates].asArray() : nullptr) {
    // Names follow the order of the certificate array. A certificate that cannot be parsed or has
    // no common name is skipped, so the list can be shorter than the chain and positions in it
    // need not match.
    for (const auto& der : *certs) {
      const pf::Data* bytes = der.asData();
      auto cert = bytes ? cs::certificateFromDER(*bytes) : nullptr;
      if (auto name = cert ? cs::commonName(cert.get()) : std::nullopt) {
        authorities.push_back(*name);
      }
    }
  }
  signingInfo.setAuthorities(authorities);
}

namespace {

// Shared body of the three validate functions. It replaces the record's status and last error, so
// anything to be appended to the error has to come after it.
void validateWith(const cs::StaticCode& code, const cs::Requirement* requirement, bool deep,
                  OVNFileSigningInfo& signingInfo, std::int64_t typeWhenValid) {
  OVNCodeSignValidator::runStaticCodeCheck(
      code, requirement, deep,
      [&](bool valid, std::int32_t status, std::optional<std::string> error) {
        signingInfo.setIsValid(valid);
        signingInfo.setLastStatusCode(status);
        signingInfo.setLastError(error);
        // Facts are stored for a failed check too, so the record still tells who the file claims
        // to be signed by.
        OVNCodeSignValidator::storeRawSignInfo(
            OVNCodeSignValidator::retrieveSigningInfoFromStaticCode(code), signingInfo);
        // Has to follow the call above, which sets the type from the classification alone. After a
        // failed check that type remains: a file with the maker's team but without the production
        // marker field is recorded as OVNSignTypeOrvane with isValid false, so the two fields must
        // be read together.
        if (valid) {
          signingInfo.setSignType(typeWhenValid);
        }
      });
}

}  // namespace

void OVNCodeSignValidator::validateOrvaneSignCode(const cs::StaticCode& code, bool deepValidation,
                                                  OVNFileSigningInfo& signingInfo) {
  validateWith(code, orvaneProdSignRequirement(), deepValidation, signingInfo, OVNSignTypeOrvane);
}

void OVNCodeSignValidator::validateAppleSignCode(const cs::StaticCode& code, bool deepValidation,
                                                 OVNFileSigningInfo& signingInfo) {
  validateWith(code, appleSignRequirement(), deepValidation, signingInfo, OVNSignTypeApple);
}

void OVNCodeSignValidator::validateAppleDevSignCode(const cs::StaticCode& code, bool deepValidation,
                                                    OVNFileSigningInfo& signingInfo) {
  validateWith(code, appleDevIDSignRequirement(), deepValidation, signingInfo,
               OVNSignTypeAppleDeveloper);
}

// Returns a record in every case. Validation, file status and hashing are separate steps, and a
// failure in one does not stop the next; later failures only add to the error text and leave the
// verdict and status code of the signature check as they are.
std::shared_ptr<OVNFileSigningInfo> OVNCodeSignValidator::codeSignInfoForPath(
    const std::string& path, std::uint64_t options) {
  auto start = std::chrono::steady_clock::now();
  auto record = std::make_shared<OVNFileSigningInfo>();
  record->setCodeSignOptions(options);
  record->setPath(path);
  std::shared_ptr<cs::StaticCode> code;
  cs::Status status = cs::StaticCode::createWithPath(path, &code);
  record->setLastStatusCode(status);
  if (status != cs::kStatusSuccess) {
    record->setLastError("Failed to run SecStaticCodeCreateWithPath for the path '" + path + "'.");
  } else {
    // Only the lowest bit selects deep validation: options 1 and 3 are deep, 0 and 2 are fast. The
    // full value is kept in the record.
    bool deep = (options & 1) != 0;
    switch (determineSigningTypeFromSigningInfo(retrieveSigningInfoFromStaticCode(*code))) {
      case OVNSignTypeApple:
        validateAppleSignCode(*code, deep, *record);
        break;
      case OVNSignTypeOrvane:
      case OVNSignTypeOrvaneAlternate:
        validateOrvaneSignCode(*code, deep, *record);
        break;
      // Also takes unsigned, ad hoc and other signatures. They are checked against the developer
      // requirement so that the record receives a real status and error instead of none.
      default:
        validateAppleDevSignCode(*code, deep, *record);
        break;
    }
  }
  struct stat st {};
  const int rc = platform::foundation::files::followedStatus(path, &st) ? 0 : -1;
  if (rc == 0) {
    // The device number as the platform's 32-bit dev_t, widened with its sign.
    record->setFsid(static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev))));
    record->setInode(st.st_ino);
    record->setFileModTime(st.st_mtim);
    record->setFileSize(static_cast<std::uint64_t>(st.st_size));
  } else {
    // Appended because the signature check may already have left an error: a creation failure
    // followed by this one reads "Failed to run ...|stat() error: -1".
    record->setLastError(appended(record->lastError(), "stat() error: " + std::to_string(rc)));
  }
  if (auto sha1 = sha1OfFile(path)) {
    record->setSha1(*sha1);
  } else {
    record->setLastError(
        appended(record->lastError(), "Failed to open the path '" + path + "' for reading."));
  }
  // Taken last, so the time covers the hashing as well as the signature check.
  record->setCalculationTime(secondsSince(start));
  return record;
}

// The type starts as not available and changes only when the check succeeds, so a missing process
// and a process signed by somebody else both keep it; the status and error tell them apart.
std::shared_ptr<OVNProcessSigningInfo> OVNCodeSignValidator::orvaneCodeSignInfoForPid(
    std::uint64_t pid) {
  auto start = std::chrono::steady_clock::now();
  auto record = std::make_shared<OVNProcessSigningInfo>();
  record->setPid(pid);
  record->setSignType(OVNSignTypeNotAvailable);
  std::shared_ptr<cs::Code> code;
  // The range is tested before narrowing to the signed 32-bit pid_t. Without it, 4294967297 would
  // be cut down to 1 and the answer would describe a different process.
  cs::Status status = pid > 0 && pid <= INT32_MAX
                          ? cs::Code::copyGuestWithPid(static_cast<pid_t>(pid), &code)
                          : cs::kStatusNoSuchCode;
  if (status != cs::kStatusSuccess) {
    record->setLastStatusCode(status);
    record->setLastError("Failed to run SecCodeCopyGuestWithAttributes for pid '" +
                         std::to_string(pid) + "'.");
  } else {
    runDynamicCodeCheck(
        *code, orvaneProdSignRequirement(),
        [&](bool valid, std::int32_t checkStatus, std::optional<std::string> error) {
          if (valid) {
            record->setSignType(OVNSignTypeOrvane);
          }
          record->setIsValid(valid);
          record->setLastStatusCode(checkStatus);
          record->setLastError(error);
        });
  }
  record->setCalculationTime(secondsSince(start));
  return record;
}

// Runs the full check on each call and keeps just the yes or no; the status and error text are
// dropped. It is the default check behind the process cache.
bool OVNCodeSignValidator::isOrvaneProcess(std::uint64_t pid) {
  return orvaneCodeSignInfoForPid(pid)->signedByOrvane();
}

// Identifies the peer by audit token, and answers false both when no code object is found and when
// the check fails. Only the first case is logged here.
bool OVNCodeSignValidator::isOrvaneSignTypeForConnection(const OVNXPCConnection* connection) {
  cs::Status status = 0;
  auto code = codeForConnection(connection, &status);
  if (!code) {
    OrvaneLogger::signing().error(
        "Failed to get SecCode with the audit token for connection from the process with PID: "
        "'%d' error: %d",
        connection ? static_cast<int>(connection->processIdentifier()) : 0,
        static_cast<int>(status));
    return false;
  }
  // Set by the block below, which has already run when the return statement reads it.
  std::int64_t signType = OVNSignTypeNotAvailable;
  runDynamicCodeCheck(*code, orvaneProdSignRequirement(),
                      [&](bool valid, std::int32_t, std::optional<std::string>) {
                        if (valid) {
                          signType = OVNSignTypeOrvane;
                        }
                      });
  return signType == OVNSignTypeOrvane || signType == OVNSignTypeOrvaneAlternate;
}

// Looks at how the peer runs, not at who signed it; isOrvaneSignTypeForConnection answers that
// other question. The peer must have the runtime flag and must not have a listed entitlement
// switched on.
bool OVNCodeSignValidator::areHardenRuntimeEntitlementsValid(const OVNXPCConnection* connection) {
  cs::Status status = 0;
  auto code = codeForConnection(connection, &status);
  if (!code) {
    OrvaneLogger::signing().error("Failed to get SecCode with the audit token; status: %d",
                                  static_cast<int>(status));
    return false;
  }
  cs::SigningInformation info;
  // Dynamic information is requested because the flags of the running process are wanted.
  status = cs::copySigningInformation(*code, cs::kDynamicInformation, &info);
  if (status != cs::kStatusSuccess) {
    OrvaneLogger::signing().error("Failed to obtain signing information; status: %d",
                                  static_cast<int>(status));
    return false;
  }
  auto flags = static_cast<int>(info.flags);
  OrvaneLogger::signing().log("The info flags of the connecting process: %d", flags);
  if (!(info.flags & cs::kCodeFlagRuntime)) {
    OrvaneLogger::signing().error("Hardened runtime is not set for the connecting process");
    return false;
  }
  // Starts as an empty dictionary so that a process without entitlements can be logged and counted
  // in the same way as one that has them.
  pf::Value entitlements = pf::Value::Dictionary{};
  if (info.entitlements) {
    if (auto parsed = pf::Value::fromPlist(*info.entitlements); parsed && parsed->isDictionary()) {
      entitlements = *parsed;
    }
  }
  OrvaneLogger::signing().log("The entitlements of the connecting process: %{public}@",
                              entitlements);
  if (entitlements.count() > 0) {
    for (const std::string name : kProblematicEntitlements) {
      const pf::Value* value = entitlements.objectForKey(name);
      // Presence alone does not reject a peer: com.apple.security.get-task-allow set to false
      // passes, set to true it ends the check with false.
      if (value && value->boolValue()) {
        OrvaneLogger::signing().error("The problematic `%{public}@` entitlement is enabled", name);
        return false;
      }
    }
  }
  return true;
}
