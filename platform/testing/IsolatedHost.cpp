/*
 * Moves the calling process into fresh Linux namespaces and fills them in. enterIsolatedHost
 * unshares, builds the network with `ip`, sets both names and lays two files over the host's.
 * becomeFirstProcessOfPidNamespace forks so that the caller goes on as process 1, and
 * mountPrivateProc gives that process a matching /proc, so it belongs after the fork. Failures
 * come back as text, and steps already done are not undone.
 */
#include "platform/testing/IsolatedHost.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "platform/foundation/FileIO.h"
#include "platform/testing/Programs.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaximumNameLength = 64;  // the kernel's limit for both names

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs `ip <words>`; empty when it exited 0, else the command and what it printed.
std::string runIP(const std::vector<std::string>& words) {
  std::vector<std::string> command = {"ip"};
  command.insert(command.end(), words.begin(), words.end());
  std::string output;
  // A missing `ip` comes back from runProgram as 127 with the reason in the output, so it is
  // reported in the same way as a command that failed.
  if (runProgram(command, &output) == 0) return {};
  std::string line = "ip";
  for (const auto& w : words) line += " " + w;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return "`" + line + "` failed: " + output;
}

}  // namespace

std::string enterIsolatedHost(const IsolatedHost& host) {
  if (host.hostName.empty() || host.hostName.size() > kMaximumNameLength)
    return "the host name must have 1 to 64 bytes: \"" + host.hostName + "\"";
  if (host.domainName.size() > kMaximumNameLength)
    return "the domain name must have at most 64 bytes: \"" + host.domainName + "\"";
  if (::geteuid() != 0) return "fresh network, host-name and mount namespaces need root";
  if (::unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS) != 0)
    return errnoText("unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS)");

  // Each command builds on those before it: the pair must exist before orviso0 takes the address,
  // and orviso0 must be up before the kernel accepts a route through it.
  const std::vector<std::vector<std::string>> commands = {
      {"link", "set", "lo", "up"},
      {"link", "add", "orviso0", "type", "veth", "peer", "name", "orviso1"},
      {"addr", "add", host.address, "dev", "orviso0"},
      {"link", "set", "orviso0", "up"},
      {"link", "set", "orviso1", "up"},
      {"route", "add", "default", "via", host.gateway, "dev", "orviso0", "onlink"}};
  for (const auto& words : commands) {
    if (auto problem = runIP(words); !problem.empty()) return "in the fresh namespace, " + problem;
  }
  if (::sethostname(host.hostName.data(), host.hostName.size()) != 0)
    return errnoText("sethostname");
  if (::setdomainname(host.domainName.data(), host.domainName.size()) != 0)
    return errnoText("setdomainname");

  // A private mount table: the bind mounts below are seen by this process and its children only.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errnoText("mount --make-rprivate /");
  std::string folderTemplate = (fs::temp_directory_path() / "orvane-isolated-etc-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in the string itself, so the folder's path is
  // taken from folderTemplate only afterwards.
  if (!::mkdtemp(folderTemplate.data())) return errnoText("mkdtemp");
  const fs::path folder = folderTemplate;
  std::string problem;
  const std::pair<const char*, const std::string*> files[] = {
      {"/etc/hosts", &host.hostsFile}, {"/etc/resolv.conf", &host.resolverFile}};
  for (const auto& [target, text] : files) {
    std::error_code ec;
    // A bind mount needs an existing target, so a file the host lacks is passed over and does not
    // count as a problem.
    if (!fs::exists(target, ec)) continue;
    const fs::path source = folder / fs::path(target).filename();
    platform::foundation::Error error("", 0);
    const platform::foundation::Data bytes(text->begin(), text->end());
    if (!platform::foundation::writeDataAtomically(bytes, source.string(), &error, 0644)) {
      problem = "writing " + source.string() + ": " + error.localizedDescription();
      break;
    }
    // The mount keeps the file's inode; its name can go at once.
    bool mounted = ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
    if (!mounted && errno == ENOENT) {
      // A process isolated before has its own file there, whose name is gone: nothing can be
      // mounted over it. Its mount goes first (in this private mount table only).
      mounted = ::umount2(target, MNT_DETACH) == 0 &&
                ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
    }
    if (!mounted) problem = errnoText(std::string("bind mount of ") + target);
    fs::remove(source, ec);
    if (!mounted) break;
  }
  std::error_code ec;
  // Failures in the loop break out and do not return, so the temporary folder is removed on
  // success and on failure alike; an error here is ignored and does not replace `problem`.
  fs::remove_all(folder, ec);
  return problem;
}

std::string becomeFirstProcessOfPidNamespace() {
  if (::unshare(CLONE_NEWPID) != 0)
    return std::string("unshare(CLONE_NEWPID): ") + std::strerror(errno);
  std::cout.flush();
  // unshare leaves the caller itself in its old pid namespace; the first child forked after it
  // becomes process 1 of the new one.
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return {};
  }
  // From here the parent only passes on the result: a child that exits with 3 makes it exit with
  // 3, and one ended by SIGTERM (15) makes it exit with 128 + 15 = 143.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

std::string mountPrivateProc() {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // The new mount table starts as a copy whose mounts may still share events with the host's.
  // Without this step the /proc mounted next could appear on the host too.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  // A proc mount shows the pid namespace of the process that mounts it, so the caller must already
  // be inside the namespace it wants to see.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return std::string("mount proc: ") + std::strerror(errno);
  return {};
}

}  // namespace platform::testing
