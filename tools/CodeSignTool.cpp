/*
 * Turns a command line into calls on the code signing library and reports the outcome as text and
 * an exit status. The first argument picks one of three commands, and each command parses the rest
 * against its own list of options before it touches a program. Signing collects its options,
 * embeds property lists if asked and signs last; verifying and displaying open either a file or a
 * running process and then share the same reporting. Results go to `out`, and usage text and
 * errors go to `err`. No state is kept between calls.
 */
#include "tools/CodeSignTool.h"

#include "platform/codesign/Certificates.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/Signer.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>

namespace tools {

namespace cs = platform::codesign;

namespace {

constexpr int kOK = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char* kUsageText =
    "usage: ovn-codesign sign (--identity <pem> | --adhoc) --identifier <id> [--options runtime]\n"
    "                         [--entitlements <plist>] [--requirement <text>]\n"
    "                         [--info-plist <plist>] [--launchd-plist <plist>] <path>\n"
    "       ovn-codesign verify [--requirement <text>] [--deep | --fast] [--strict]\n"
    "                           (<path> | --pid <pid>)\n"
    "       ovn-codesign display (<path> | --pid <pid>)\n";

// One parsed command line. The commands test whether an option was given with count(), so a name
// is present in a map only if it appeared among the arguments.
struct Arguments {
  std::map<std::string, std::string> values;  // --name value
  std::map<std::string, bool> switches;       // --name
  std::vector<std::string> positional;
};

// Parses options; those in `withValue` take the next argument. Nullopt on an unknown option.
std::optional<Arguments> parse(const std::vector<std::string>& args, std::size_t from,
                               const std::vector<std::string>& withValue,
                               const std::vector<std::string>& switches, std::ostream& err) {
  Arguments parsed;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only words that begin with two dashes are options. Anything else, including "-x" and a bare
    // "--", is positional, and a bare "--" does not end the options after it.
    if (a.rfind("--", 0) != 0 || a == "--") {
      parsed.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    if (std::find(withValue.begin(), withValue.end(), name) != withValue.end()) {
      if (i + 1 >= args.size()) {
        err << "ovn-codesign: " << a << " needs a value\n";
        return std::nullopt;
      }
      // The next argument is taken as it stands, even if it begins with "--", and the index moves
      // past it so that it is not parsed again. If an option is repeated, the last value wins.
      parsed.values[name] = args[++i];
    } else if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
      parsed.switches[name] = true;
    } else {
      err << "ovn-codesign: unknown option " << a << "\n";
      return std::nullopt;
    }
  }
  return parsed;
}

// Nullopt means that the file could not be opened; an empty file gives an empty buffer, so callers
// can tell the two apart.
std::optional<cs::Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return cs::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Embeds property lists as ELF sections of the program (objcopy writes a new file, renamed over
// the old), before it is signed so that the signature covers them. The section names are those
// the job blessing reads (platform/launchd/EmbeddedPropertyList.h).
bool embedSections(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& sections,
                   std::ostream& err) {
  if (sections.empty()) return true;
  // Every list is read and parsed before objcopy is started, so one bad file leaves the program as
  // it was, even when the other list is good.
  for (const auto& [section, file] : sections) {
    auto plist = readFile(file);
    if (!plist || !platform::foundation::PropertyListSerialization::propertyListWithData(
                      platform::foundation::Data(plist->begin(), plist->end()))) {
      err << "ovn-codesign: " << file << " is not a property list\n";
      return false;
    }
  }
  // The temporary file lies beside the program, which keeps the rename within one directory and
  // lets it replace the program in one step.
  const std::string temporary = path + ".embed.tmp";
  std::vector<std::string> arguments;
  for (const auto& [section, file] : sections) {
    // Removing the section first lets a program that already carries it be signed again; without
    // that the old section would be in the way of the new one. For .orv_info_plist and the file
    // a.plist, the arguments include "--add-section" and ".orv_info_plist=a.plist".
    arguments.insert(arguments.end(),
                     {"--remove-section", section, "--add-section", section + "=" + file,
                      "--set-section-flags", section + "=contents,readonly"});
  }
  // The two positional arguments of objcopy are the input first and then the output; with the
  // input alone it would rewrite the program in place.
  arguments.push_back(path);
  arguments.push_back(temporary);
  platform::foundation::Task task;
  task.setLaunchPath("/usr/bin/objcopy");
  task.setArguments(arguments);
  platform::foundation::Error error("", 0);
  if (!task.launch(&error)) {
    err << "ovn-codesign: cannot run objcopy: " << error.localizedDescription() << "\n";
    return false;
  }
  task.waitUntilExit();
  // The order of the tests matters: the rename is tried only after objcopy has exited by itself
  // with status 0, so partial output does not replace the program. On failure the temporary file
  // is removed.
  if (task.terminationStatus() != 0 ||
      task.terminationReason() != platform::foundation::Task::TerminationReason::Exit ||
      std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    err << "ovn-codesign: " << path << ": embedding the property lists failed\n";
    return false;
  }
  return true;
}

std::optional<pid_t> parsePid(const std::string& text) {
  try {
    std::size_t used = 0;
    long pid = std::stol(text, &used);
    // stol stops at the first character that is not a digit, so the whole text counts only if all
    // of it was used: "12ab" uses 2 of 4 characters and is refused. Text without a number, or with
    // one too large for long, throws and ends as nullopt as well. The upper bound keeps the cast
    // to pid_t from changing the value.
    if (used == text.size() && pid > 0 && pid <= INT32_MAX) {
      return static_cast<pid_t>(pid);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Gathers and checks its inputs before embedSections, the first step that changes the program, so
// that a missing identity or unreadable entitlements file leaves the program untouched.
int sign(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse(args, 1,
                      {"identity", "identifier", "options", "entitlements", "requirement",
                       "info-plist", "launchd-plist"},
                      {"adhoc"}, err);
  // Each count is 0 or 1, so equal counts mean that neither --identity nor --adhoc was given, or
  // both were. Exactly one of them is required. The null test comes first because the later tests
  // use the parsed value.
  if (!parsed || parsed->positional.size() != 1 || !parsed->values.count("identifier") ||
      parsed->values.count("identity") == parsed->switches.count("adhoc")) {
    err << kUsageText;
    return kUsage;
  }
  cs::SigningOptions options;
  options.identifier = parsed->values["identifier"];
  if (parsed->values.count("options")) {
    if (parsed->values["options"] != "runtime") {
      err << "ovn-codesign: the only option is \"runtime\"\n";
      return kUsage;
    }
    options.flags |= cs::kCodeFlagRuntime;
  }
  std::string why;
  if (parsed->values.count("identity")) {
    options.identity = cs::Identity::load(parsed->values["identity"], &why);
    if (!options.identity) {
      err << "ovn-codesign: " << why << "\n";
      return kFailed;
    }
  }
  if (parsed->values.count("entitlements")) {
    options.entitlements = readFile(parsed->values["entitlements"]);
    if (!options.entitlements) {
      err << "ovn-codesign: cannot read " << parsed->values["entitlements"] << "\n";
      return kFailed;
    }
  }
  if (parsed->values.count("requirement")) {
    options.designatedRequirement = parsed->values["requirement"];
  }
  const std::string& path = parsed->positional.front();
  std::vector<std::pair<std::string, std::string>> sections;
  if (parsed->values.count("info-plist"))
    sections.emplace_back(".orv_info_plist", parsed->values["info-plist"]);
  if (parsed->values.count("launchd-plist"))
    sections.emplace_back(".orv_launchd_plist", parsed->values["launchd-plist"]);
  // With neither list given, `sections` is empty and this returns true without running objcopy.
  if (!embedSections(path, sections, err)) return kFailed;
  cs::Status status = cs::sign(path, options, &why);
  if (status != cs::kStatusSuccess) {
    err << "ovn-codesign: " << path << ": " << why << " (" << status << ")\n";
    return kFailed;
  }
  out << path << ": signed\n";
  return kOK;
}

// Checks one program file or one running process. Errors in the command line, including a
// malformed requirement or pid, return kUsage; a target that cannot be opened or is not valid
// returns kFailed.
int verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse(args, 1, {"requirement", "pid"}, {"deep", "fast", "strict"}, err);
  bool byPid = parsed && parsed->values.count("pid");
  // With --pid the process is the target and a path is refused; without it exactly one path is
  // needed. --deep and --fast contradict each other.
  if (!parsed || parsed->positional.size() != (byPid ? 0u : 1u) ||
      (parsed->switches.count("deep") && parsed->switches.count("fast"))) {
    err << kUsageText;
    return kUsage;
  }
  cs::RequirementRef requirement;
  if (parsed->values.count("requirement")) {
    std::string why;
    requirement = cs::Requirement::compile(parsed->values["requirement"], &why);
    if (!requirement) {
      err << "ovn-codesign: the requirement does not parse: " << why << "\n";
      return kUsage;
    }
  }
  // Nested code is checked by default, so --deep adds no flag of its own.
  std::uint32_t flags = cs::kCheckNestedCode | cs::kCheckAllArchitectures;
  if (parsed->switches.count("fast")) {
    // Assigns instead of adding, because --fast gives up the nested and all-architecture checks.
    // The --strict bit is added afterwards so that it survives this: --fast --strict gives
    // kDoNotValidateResources with kStrictValidate.
    flags = cs::kDoNotValidateResources;
  }
  if (parsed->switches.count("strict")) {
    flags |= cs::kStrictValidate;
  }
  std::string what, why;
  cs::Status status;
  if (byPid) {
    auto pid = parsePid(parsed->values["pid"]);
    if (!pid) {
      err << "ovn-codesign: bad pid " << parsed->values["pid"] << "\n";
      return kUsage;
    }
    what = "pid " + std::to_string(*pid);
    std::shared_ptr<cs::Code> code;
    status = cs::Code::copyGuestWithPid(*pid, &code);
    if (status == cs::kStatusSuccess) {
      // Runs only if the process was found, so `status` keeps the first failure. When the lookup
      // is what failed, `why` is still empty and the report below falls back to the general
      // message for the status.
      status = cs::checkValidity(*code, flags, requirement.get(), &why);
    }
  } else {
    what = parsed->positional.front();
    std::shared_ptr<cs::StaticCode> code;
    status = cs::StaticCode::createWithPath(what, &code);
    if (status == cs::kStatusSuccess) {
      status = cs::checkValidity(*code, flags, requirement.get(), &why);
    }
  }
  if (status != cs::kStatusSuccess) {
    err << what << ": " << (why.empty() ? cs::statusMessage(status) : why) << " (" << status
        << ")\n";
    return kFailed;
  }
  out << what << ": valid" << (requirement ? " and satisfies its requirement" : "") << "\n";
  return kOK;
}

// Writes two lower-case digits for each byte, high half first, so the byte 0x4f becomes "4f" and
// leading zeros are kept.
std::string hex(const cs::Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Prints what the signature says as an XML property list. The target is chosen as in verify, but
// copySigningInformation is called here and not checkValidity, so success does not mean that the
// code is valid.
int display(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse(args, 1, {"pid"}, {}, err);
  bool byPid = parsed && parsed->values.count("pid");
  if (!parsed || parsed->positional.size() != (byPid ? 0u : 1u)) {
    err << kUsageText;
    return kUsage;
  }
  cs::SigningInformation info;
  cs::Status status;
  if (byPid) {
    auto pid = parsePid(parsed->values["pid"]);
    if (!pid) {
      err << "ovn-codesign: bad pid " << parsed->values["pid"] << "\n";
      return kUsage;
    }
    std::shared_ptr<cs::Code> code;
    status = cs::Code::copyGuestWithPid(*pid, &code);
    if (status == cs::kStatusSuccess) {
      status = cs::copySigningInformation(*code, cs::kSigningInformation, &info);
    }
  } else {
    std::shared_ptr<cs::StaticCode> code;
    status = cs::StaticCode::createWithPath(parsed->positional.front(), &code);
    if (status == cs::kStatusSuccess) {
      status = cs::copySigningInformation(*code, cs::kSigningInformation, &info);
    }
  }
  if (status != cs::kStatusSuccess) {
    err << "ovn-codesign: " << cs::statusMessage(status) << " (" << status << ")\n";
    return kFailed;
  }
  // The dictionary takes ownership of each node set in it, so the single plist_free at the end
  // releases the whole tree and the nodes must not be freed one by one.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, cs::kCodeInfoMainExecutable,
                      plist_new_string(info.mainExecutable.c_str()));
  plist_dict_set_item(dict, cs::kCodeInfoFormat, plist_new_string(info.format.c_str()));
  // The flags and the code hash are written only together with an identifier; without one, all
  // three keys are left out.
  if (info.identifier) {
    plist_dict_set_item(dict, cs::kCodeInfoIdentifier, plist_new_string(info.identifier->c_str()));
    plist_dict_set_item(dict, cs::kCodeInfoFlags, plist_new_uint(info.flags));
    plist_dict_set_item(dict, cs::kCodeInfoUnique, plist_new_string(hex(info.cdHash).c_str()));
  }
  if (info.teamIdentifier) {
    plist_dict_set_item(dict, cs::kCodeInfoTeamIdentifier,
                        plist_new_string(info.teamIdentifier->c_str()));
  }
  if (info.designatedRequirement) {
    plist_dict_set_item(dict, cs::kCodeInfoDesignatedRequirement,
                        plist_new_string(info.designatedRequirement->c_str()));
  }
  if (info.entitlements) {
    plist_t entitlements = platform::foundation::parsePropertyListNode(*info.entitlements);
    // Entitlements that do not parse are left out and the rest is still printed.
    if (entitlements) {
      plist_dict_set_item(dict, cs::kCodeInfoEntitlementsDict, entitlements);
    }
  }
  if (!info.certificates.empty()) {
    plist_t names = plist_new_array();
    for (const auto& cert : info.certificates) {
      auto name = cs::commonName(cert.get());
      // A certificate without a common name adds an empty string, so each entry keeps the position
      // of its certificate.
      plist_array_append_item(names, plist_new_string(name ? name->c_str() : ""));
    }
    plist_dict_set_item(dict, "authorities", names);
  }
  char* xml = nullptr;
  uint32_t len = 0;
  // libplist allocates the text and reports its length, so it is written by length and has to be
  // released with plist_to_xml_free.
  plist_to_xml(dict, &xml, &len);
  out.write(xml, len);
  plist_to_xml_free(xml);
  plist_free(dict);
  return kOK;
}

}  // namespace

// Passes on the whole argument list, command word included, which is why each command starts
// parsing at index 1. An empty list or an unknown command prints the usage text.
int runCodeSignTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsageText;
    return kUsage;
  }
  if (args[0] == "sign") {
    return sign(args, out, err);
  }
  if (args[0] == "verify") {
    return verify(args, out, err);
  }
  if (args[0] == "display") {
    return display(args, out, err);
  }
  err << kUsageText;
  return kUsage;
}

}  // namespace tools
