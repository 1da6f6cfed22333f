/*
 * Turns a launchd property list on disk into a JobDescription, after checking that root alone
 * controls the file. The trust check walks the path from the root folder down and, where links are
 * involved, walks the resolved target as well. Parsing starts only after that check passes.
 * Refusals put their reason into `why`, which is written without a null check, so callers must
 * pass a valid pointer.
 */
#include "platform/launchd/Job.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/foundation/PropertyList.h"
#include "platform/log/Log.h"
#include "platform/sys/Paths.h"

namespace platform::launchd {

using platform::foundation::Value;

namespace {

const platform::log::Log& jobLog() {
  static const platform::log::Log& log =
      platform::log::Log::create("com.orvane.platform", "launchd");
  return log;
}

// Compares whole path components: /a/b is under /a, but /ab is not, because the character after
// the prefix is not a slash. "/" needs its own case since it already ends in the slash.
bool under(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// Every folder from `top` down to the entry itself, and the entry: owned by root, not writable
// by group or others. lstat: a link is judged as the link (its target separately).
bool chainIsRootOnly(const std::string& path, const std::string& top, std::string* why) {
  std::vector<std::string> chain;
  std::filesystem::path p(path);
  // Collects from the entry upwards: /r/a/f with top /r gives /r/a/f, /r/a, /r. The loop below
  // goes backwards, so the reason names the topmost offender.
  for (;;) {
    chain.push_back(p.string());
    if (p.string() == top || !p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0) {
      *why = *it + " cannot be read";
      return false;
    }
    if (S_ISLNK(st.st_mode) && *it != path) continue;  // judged through the resolved path
    if (st.st_uid != 0) {
      *why = *it + " does not belong to root";
      return false;
    }
    // The mode of a link is not judged, since Linux reports 0777 for links; the owner of a final
    // link still counts.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH))) {
      *why = *it + " is writable by group or others";
      return false;
    }
  }
  return true;
}

}  // namespace

// At most 99 bytes. The name serves as a file name, so slashes, "." and ".." are refused.
bool isValidJobName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/,=\n") == std::string::npos && name.find('\0') == std::string::npos &&
         name.size() < 100;
}

std::string hostPathForCommandPath(const std::string& path) {
  const std::string root = platform::sys::root();
  // Normalised before the comparison, so that with root /r the path /r/../x counts as /x and not
  // as a path under the root.
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  if (root != "/" && under(normal, root)) return normal;
  return platform::sys::path(normal);
}

bool isTrustedFile(const std::string& hostPath, std::string* why) {
  const std::string root = platform::sys::root();
  if (!under(hostPath, root)) {
    *why = hostPath + " lies outside the root";
    return false;
  }
  if (!chainIsRootOnly(hostPath, root, why)) return false;
  char resolved[PATH_MAX];
  if (!::realpath(hostPath.c_str(), resolved)) {
    *why = hostPath + " cannot be resolved";
    return false;
  }
  std::string target = resolved;
  // An unchanged path means that no link was involved, and the walk above has already covered
  // every component.
  if (target == hostPath) return true;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = target + " is not a regular file";
    return false;
  }
  // A target outside the root has no trusted starting folder there, so its chain is checked from
  // "/".
  return chainIsRootOnly(target, under(target, root) ? root : std::string("/"), why);
}

std::optional<JobDescription> readJobPropertyList(const std::string& hostPath, std::string* why) {
  if (!isTrustedFile(hostPath, why)) return std::nullopt;
  platform::foundation::Error error("", 0);
  auto plist = platform::foundation::readPropertyListFile(hostPath, &error);
  if (!plist || !plist->isDictionary()) {
    *why = hostPath + " is not a property list";
    return std::nullopt;
  }
  JobDescription job;
  job.plistPath = hostPath;
  const Value& label = (*plist)["Label"];
  if (!label.isString() || !isValidJobName(*label.asString())) {
    *why = hostPath + ": no valid Label";
    return std::nullopt;
  }
  job.label = *label.asString();
  const Value& arguments = (*plist)["ProgramArguments"];
  if (arguments.isArray()) {
    for (const auto& a : *arguments.asArray()) {
      if (!a.isString()) {
        *why = hostPath + ": ProgramArguments holds a value that is not a string";
        return std::nullopt;
      }
      job.arguments.push_back(*a.asString());
    }
  }
  const Value& program = (*plist)["Program"];
  if (program.isString()) {
    job.program = *program.asString();
    // The first argument is the program's own name and is dropped in both cases. Program P with
    // arguments [a, b] gives P and [b]; without Program the result is a and [b].
    if (!job.arguments.empty()) job.arguments.erase(job.arguments.begin());
  } else if (!job.arguments.empty()) {
    job.program = job.arguments.front();
    job.arguments.erase(job.arguments.begin());
  }
  // The empty test comes first and also catches a job with neither Program nor ProgramArguments.
  if (job.program.empty() || job.program[0] != '/') {
    *why = hostPath + ": Program must be an absolute path";
    return std::nullopt;
  }
  const Value& services = (*plist)["MachServices"];
  if (const auto* dictionary = services.asDictionary()) {
    for (const auto& [name, value] : *dictionary) {
      if (!isValidJobName(name)) {
        *why = hostPath + ": invalid Mach service name '" + name + "'";
        return std::nullopt;
      }
      // A service counts when its value is true or a dictionary. False and values of other types
      // are skipped without refusing the job, unlike an invalid name.
      if ((value.isBoolean() && !value.boolValue()) ||
          (!value.isBoolean() && !value.isDictionary()))
        continue;
      job.machServices.push_back(name);
    }
  } else if (!services.isNull()) {
    *why = hostPath + ": MachServices is not a dictionary";
    return std::nullopt;
  }
  // Unsupported keys are logged and do not make the job fail.
  for (const auto& key : plist->asDictionary()->keys()) {
    if (key != "Label" && key != "Program" && key != "ProgramArguments" && key != "MachServices")
      jobLog().info("launchd: %{public}@: key '%{public}@' is not supported; ignored.", job.label,
                    key);
  }
  return job;
}

}  // namespace platform::launchd
