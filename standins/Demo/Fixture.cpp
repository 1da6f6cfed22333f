/*
 * Builds a private root folder, starts the servers and daemons of an installation as child
 * processes on it, runs the installer or its daemon, and gathers exit code, states and output.
 * setUp() goes from folders and certificates to services and then to the configuration, because
 * the services print the URLs that the configuration carries. A scenario chooses between two
 * roads: the whole one runs the built application under a service manager, the short one runs the
 * daemon alone from a hand-made bundle. Logs in one folder link the parts: waits watch them, and
 * the search for secrets reads them.
 */
#include "standins/Demo/Fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Shared/OVNTamperProtection.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNXPCConstants.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/crypto/OpenSSL.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/UUID.h"
#include "platform/sys/Loopback.h"
#include "platform/sys/Paths.h"
#include "platform/testing/IsolatedHost.h"
#include "platform/testing/Programs.h"
#include "platform/testing/Wait.h"
#include "standins/Kestrun/Kestrun.h"

namespace standins::demo {

namespace fs = std::filesystem;
using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;
namespace cst = platform::codesign::testing;

namespace {

constexpr auto kStartLine = std::chrono::seconds(60);  // a safety net: programs say it at once
constexpr const char* kSuiteFile = "tarn3.Orvane_1.0.n.dat";
constexpr const char* kPackageFile = "installer-1.zip";

// A file that cannot be opened gives an empty string rather than an error. waitForLogLine() relies
// on this while a log does not exist yet.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates missing parent folders and replaces earlier content. The mode is set by chmod after the
// stream is closed, so the umask has no say in the final mode.
void writeText(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

void writePlist(const fs::path& path, const Value& value) {
  fs::create_directories(path.parent_path());
  if (!platform::foundation::writePropertyListFile(value, path.string(),
                                                   platform::foundation::PropertyListFormat::XML))
    throw std::runtime_error("cannot write " + path.string());
  ::chmod(path.c_str(), 0644);
}

// Overwrites an existing target and sets 0755 explicitly, so the result does not depend on the
// mode of the source file.
void copyExecutable(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

// A folder made with the mode given whatever the umask, owned by root.
void makeFolder(const fs::path& path, mode_t mode = 0755) {
  // Missing parents created here get a mode shaped by the umask; only the last folder receives the
  // mode asked for. That is why makeTree() lists each level from the top down.
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  // Giving a folder to root needs root's rights, so for another user the step is skipped and the
  // folder keeps its owner.
  if (::geteuid() == 0) ::chown(path.c_str(), 0, 0);
}

// Root-owned, writable by nobody else: what the product's securing expects of its own files.
void secureTree(const fs::path& top) {
  // lstat looks at a link itself, and links are left alone: chmod would follow one and change its
  // target, which may lie outside the tree.
  auto fix = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // The owner is changed first, because chown can clear the set-user-ID and set-group-ID bits
    // that the chmod then restores from the mode read earlier. The mask turns 0775 into 0755 and
    // 0666 into 0644.
    if (::geteuid() == 0) ::chown(p.c_str(), 0, 0);
    ::chmod(p.c_str(), st.st_mode & 07755 & ~mode_t(S_IWGRP | S_IWOTH));
  };
  fix(top);
  // By default the iterator does not descend into linked folders, so the walk stays below the top
  // folder.
  for (const auto& entry : fs::recursive_directory_iterator(top)) fix(entry.path());
}

std::vector<nlohmann::json> jsonLines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions switched off, a line that is not valid JSON comes back as discarded and is
    // skipped. A half-written last line of a log still in use therefore does no harm.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Waits (woken by the file's changes) until the file holds a line with `text`; false when `done`
// is set or the safety net passes first. The file may not exist yet (a service makes its request
// log at its first request): changes of its folder wake the wait until it does.
bool waitForLogLine(const std::string& file, const std::string& text, const std::atomic<bool>& done,
                    std::chrono::milliseconds safetyNet) {
  bool found = false;
  platform::testing::waitUntil(
      {fs::path(file).parent_path().string(), file},
      [&] {
        // The whole file is read again at each check, so text written before the wait began is
        // found too. The search comes before the look at done, so text already present still
        // counts when done is set.
        found = readText(file).find(text) != std::string::npos;
        return found || done;
      },
      safetyNet);
  return found;
}

}  // namespace

// The program paths are macros supplied by the build, and the two signing files come from the test
// PKI. Nothing is checked here; setUp() calls missing() for that.
Programs Programs::ofBuild() {
  Programs p;
  p.broker = ORV_DEMO_BROKER;
  p.configd = ORV_DEMO_CONFIGD;
  p.notificationMapUpdater = ORV_DEMO_NOTIFICATION_MAP_UPDATER;
  p.managementService = ORV_DEMO_MANAGEMENT_SERVICE;
  p.updateService = ORV_DEMO_UPDATE_SERVICE;
  p.repositoryServer = ORV_DEMO_REPOSITORY_SERVER;
  p.listener = ORV_DEMO_LISTENER;
  p.kestrun = ORV_DEMO_KESTRUN;
  p.daemon = ORV_DEMO_DAEMON;
  p.installerApp = ORV_DEMO_INSTALLER_APP;
  p.launchd = ORV_DEMO_LAUNCHD;
  p.launchctl = ORV_DEMO_LAUNCHCTL;
  p.repository = ORV_DEMO_REPOSITORY;
  p.identity = cst::developmentIdentityPath();
  p.developmentRoot = cst::developmentRootPath();
  return p;
}

// Returns the names of what cannot be read, separated by commas, or an empty string when each
// probe succeeds. The three entries of the whole road are looked at only when that road is wanted.
std::string Programs::missing(bool wholeRoad) const {
  std::string out;
  if (wholeRoad) {
    const std::pair<const char*, const std::string*> road[] = {
        {"Orvane Installer.app", &installerApp}, {"launchd", &launchd}, {"launchctl", &launchctl}};
    for (const auto& [name, path] : road) {
      // An application is a folder, so a file of its signature is probed instead: it shows that
      // the bundle was also signed. The entry is recognised by the address of the member, not by
      // its text.
      const std::string probe =
          path == &installerApp ? *path + "/Contents/_CodeSignature/CodeResources" : *path;
      if (path->empty() || ::access(probe.c_str(), R_OK) != 0)
        out += (out.empty() ? "" : ", ") + std::string(name);
    }
  }
  const std::pair<const char*, const std::string*> all[] = {
      {"OrvaneCBR", &broker},
      {"OrvaneConfigD", &configd},
      {"NotificationMapUpdater", &notificationMapUpdater},
      {"ManagementService", &managementService},
      {"UpdateService", &updateService},
      {"RepositoryServer", &repositoryServer},
      {"ProgressListener", &listener},
      {"Kestrun", &kestrun},
      {Fixture::kDaemonName, &daemon},
      {"the test repository", &repository},
      {"the development identity", &identity}};
  for (const auto& [name, path] : all) {
    // The repository is a folder as well, so its stamp file stands for it.
    const std::string probe = path == &repository ? *path + "/stamp" : *path;
    if (path->empty() || ::access(probe.c_str(), R_OK) != 0)
      out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out;
}

// Only stores its arguments; folders and processes come with setUp().
Fixture::Fixture(fs::path root, Programs programs, Scenario scenario)
    : root_(std::move(root)), programs_(std::move(programs)), scenario_(std::move(scenario)) {}

// Also cleans up after a setUp() that threw part-way, since the object itself was already complete
// by then.
Fixture::~Fixture() { stop(); }

// Joining with an absolute path would replace the root altogether, so the leading slash is taken
// off first. With the root /tmp/r, "/etc/samba" becomes /tmp/r/etc/samba.
fs::path Fixture::path(std::string_view productPath) const {
  return root_ / fs::path(productPath).relative_path();
}

fs::path Fixture::bundlePath() const { return path(kBundleFolder) / "Orvane Installer.app"; }

fs::path Fixture::toolReportPath() const { return path(standins::kestrun::kReportPath); }

fs::path Fixture::repositoryFolder() const { return path("/Library/Caches/com.orvane.pex/repo"); }
fs::path Fixture::unpackedFolder() const { return path("/Library/Caches/com.orvane.pex/CID"); }

// The certificate file is set by makePKI(), so that step has to come before the first start of a
// child.
std::map<std::string, std::string> Fixture::environment() const {
  return {{"ORV_ROOT", root_.string()}, {"ORV_LOG_STDERR", "1"}, {"SSL_CERT_FILE", sslCertFile_}};
}

// The extra variables win over the shared ones. The name also names the log file and is what
// serviceManagerPid() and runDaemon() search for, so each process needs its own.
Process& Fixture::start(const std::string& name, const std::string& program,
                        const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& extra) {
  auto env = environment();
  for (const auto& [k, v] : extra) env[k] = v;
  // Each process is held by its own pointer, so the returned reference stays valid when later
  // starts make the container grow. It ends when stop() removes the process.
  processes_.push_back(std::make_unique<Process>(
      name, program, arguments, (logFolder() / (name + ".log")).string(), env, root_.string()));
  return *processes_.back();
}

// Takes one line per call, so a second call on the same process returns the line after it. Server
// start-up uses this to read the URL first and the control URL next. Silence for the whole of
// kStartLine becomes an exception that names the log to look at.
std::string Fixture::firstLine(Process& process, const std::string& what) {
  auto line = process.nextLine(kStartLine);
  if (!line) {
    throw std::runtime_error(process.name() + " did not print " + what + " (see " +
                             (logFolder() / (process.name() + ".log")).string() + ")");
  }
  return line->text;
}

void Fixture::setUp() {
  // The fixture's own notifications and checks must see the same root as its children.
  if (fs::weakly_canonical(platform::sys::path("/")) != fs::weakly_canonical(root_))
    throw std::runtime_error("ORV_ROOT of this process is not the fixture's root");
  // Checked before anything is written, so an incomplete build gives one message listing the
  // programs instead of a failed start later.
  if (auto missing = programs_.missing(scenario_.wholeRoad); !missing.empty())
    throw std::runtime_error("not built: " + missing);
  makeTree();
  makePKI();
  makeRepository();
  if (scenario_.wholeRoad) startServiceManager();
  startServices();
  if (scenario_.wholeRoad) {
    writeApplication();
  } else {
    writeBundle();
  }
  // Comes last because it writes the management, update and content URLs, which are known only
  // after startServices().
  writeCloudConfiguration();
}

pid_t Fixture::serviceManagerPid() const {
  for (const auto& p : processes_) {
    if (p->name() == "launchd") return p->pid();
  }
  // Reached when no service manager was started, as on the short road. Test for this value before
  // using it with kill(), where -1 addresses every process that may be signalled.
  return -1;
}

fs::path Fixture::applicationPath() const { return path("/Applications/Orvane Installer.app"); }

void Fixture::startServiceManager() {
  for (const char* folder : {"/Library/LaunchDaemons", "/Library/PrivilegedHelperTools",
                             "/Applications", "/bin", "/Users", "/Users/demo"}) {
    makeFolder(path(folder));
  }
  ::chmod(path("/Library/Caches").c_str(), 01777);
  copyExecutable(programs_.launchctl, path("/bin/launchctl"));
  // Its jobs (the helper tool, the daemon the helper launches) inherit its environment.
  auto& launchd =
      start("launchd", programs_.launchd, {"--throttle-ms", "0"}, scenario_.daemonEnvironment);
  // Lines before the ready line are read and dropped. Each line has its own time limit, and
  // firstLine() throws when none arrives, so a silent service manager does not hang the fixture.
  for (;;) {
    const std::string line = firstLine(launchd, "that it is ready");
    if (line.find("launchd: ready") != std::string::npos) break;
  }
}

void Fixture::writeApplication() {
  // The build's application as it stands, with the trust material of this root in its resources
  // (the daemon reads them from the copy it runs from), signed again as the application.
  const fs::path app = applicationPath();
  fs::copy(programs_.installerApp, app,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path resources = app / "Contents" / "Resources";
  const auto der =
      platform::codesign::certificateDER(cst::TestTLS::shared().root.certificate.get());
  // writeText() opens its file in binary mode, so the raw DER bytes arrive unchanged.
  writeText(resources / "certificates" / "orvane-demo-root.der",
            std::string(der.begin(), der.end()));
  writePlist(resources / "revocations.plist", Dictionary{});
  fs::copy_file(repository() / "certs" / "root.crt", resources / "repository-root.crt",
                fs::copy_options::overwrite_existing);
  writePlist(resources / "OrvaneBootstrap-Options.plist",
             Dictionary{{"Products", Dictionary{}}, {"ProductRemovals", Array{}}});
  // The resources have just been changed, and the old signature covers their former content. It is
  // removed so that the signing below starts afresh.
  fs::remove_all(app / "Contents" / "_CodeSignature");
  secureTree(app);
  platform::codesign::SigningOptions options;
  options.identifier = "com.orvane.quarnel.Installer";
  std::string error;
  auto identity = platform::codesign::Identity::load(programs_.identity, &error);
  if (!identity) throw std::runtime_error("development identity: " + error);
  options.identity = *identity;
  options.flags = platform::codesign::kCodeFlagRuntime;
  if (platform::codesign::sign(app.string(), options, &error) != 0)
    throw std::runtime_error("cannot sign the installer application: " + error);
  // Done a second time because signing writes new files into the bundle, and these need the same
  // owner and modes as the rest.
  secureTree(app);
}

RunResult Fixture::runInstaller(std::chrono::milliseconds safetyNet) {
  return runInstaller(InstallerStart{}, safetyNet);
}

namespace {

// A state the installer received, from its log line "<...>[OVNOrvaneBootstrapAppDelegate.
// bootstrapDownloaderUpdate: Updating notification with state: NAME (N)]" (the install channel's
// likewise), with its time since `startedAt` (seconds since the epoch).
std::optional<StateLine> parseStateLine(const std::string& line, double startedAt) {
  // For a line ending in "state: READY (4)]" the name runs from the end of the marker to the last
  // " (", giving READY, and the number lies between that and the last closing bracket, giving 4.
  constexpr std::string_view kMarker = "Updating notification with state: ";
  const auto marker = line.find(kMarker);
  if (marker == std::string::npos) return std::nullopt;
  StateLine s;
  // If the method name is not in the line, find returns npos, which is greater than the marker's
  // position, and the channel becomes "install".
  s.channel = line.find("bootstrapDownloaderUpdate") < marker ? "download" : "install";
  const auto nameStart = marker + kMarker.size();
  const auto open = line.rfind(" (");
  const auto close = line.rfind(')');
  // An opening bracket before the name's start belongs to the text ahead of the marker, so the
  // line carries no state number.
  if (open == std::string::npos || close == std::string::npos || open < nameStart)
    return std::nullopt;
  s.name = line.substr(nameStart, open - nameStart);
  // The line's own time ("2026-12-17 15:25:43.112430+0000", UTC) since the installer started.
  std::tm when{};
  double second = 0;
  // The seconds are read as a floating-point number to keep the fraction; reading stops at the "+"
  // of the zone. If fewer than six fields match, the state is still returned, without a time
  // worked out here.
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%lf", &when.tm_year, &when.tm_mon, &when.tm_mday,
                  &when.tm_hour, &when.tm_min, &second) == 6) {
    // struct tm counts years from 1900 and months from zero, so 2026-12 becomes 126 and 11.
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    // timegm takes the fields as UTC, where mktime would apply the local zone. The seconds are
    // added separately, as struct tm holds whole ones only.
    s.seconds = static_cast<double>(::timegm(&when)) + second - startedAt;
  }
  // stoll throws when the text in brackets is no number or is out of range; such a line then
  // counts as having no state.
  try {
    s.state = std::stoll(line.substr(open + 2, close - open - 2));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

// Follows a growing log: hands each complete new line on, from the start of the file.
class LogFollower {
 public:
  explicit LogFollower(std::string file) : file_(std::move(file)) {}
  // Opens the file afresh on each call and continues at the stored offset. A file that does not
  // exist yet is simply tried again at the next call.
  void readNew(const std::function<void(const std::string&)>& line) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The offset counts the bytes read, including those of an unfinished line, which wait in
    // partial_ for their newline. After reading "ab\ncd", the callback gets "ab" and "cd" is kept
    // for the next call.
    offset_ += chunk.size();
    partial_ += chunk;
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      line(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }

 private:
  std::string file_;
  std::size_t offset_ = 0;
  std::string partial_;
};

}  // namespace

RunResult Fixture::runInstaller(const InstallerStart& start, std::chrono::milliseconds safetyNet) {
  RunResult result;
  // Later entries win: shared values, then HOME, then the scenario's variables. DISPLAY is removed
  // before the caller's own variables are applied, so a caller can still set it.
  auto env = environment();
  env["HOME"] = "/Users/demo";
  for (const auto& [k, v] : scenario_.daemonEnvironment) env[k] = v;
  env.erase("DISPLAY");
  for (const auto& [k, v] : start.environment) env[k] = v;
  const std::string log = (logFolder() / "Orvane Installer.log").string();
  // Two clocks are needed. The steady one measures the duration and is not disturbed by clock
  // changes; the system one matches the wall-clock times in the log lines.
  const auto started = std::chrono::steady_clock::now();
  const double startedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Process installer("Orvane Installer",
                    (applicationPath() / "Contents" / "MacOS" / "Orvane Installer").string(),
                    start.arguments, log, env, root_.string());
  // The states as they arrive, while the installer runs.
  std::atomic<bool> ended{false};
  std::thread follower;
  if (start.onState) {
    // The thread uses locals by reference, so endFollower() joins it before the time-out exception
    // and before the normal return. The onState callback runs on this thread, not on the caller's.
    follower = std::thread([&] {
      LogFollower lines(log);
      auto handOn = [&](const std::string& line) {
        if (auto s = parseStateLine(line, startedAt)) start.onState(*s);
      };
      // Its limit is 20 seconds longer than the installer's, which leaves room for the 10 seconds
      // granted below for the end of the output.
      platform::testing::waitUntil(
          {logFolder().string(), log},
          [&] {
            lines.readNew(handOn);
            return ended.load();
          },
          safetyNet + std::chrono::seconds(20));
      // One more read after the wait picks up lines written since the last check.
      lines.readNew(handOn);
    });
  }
  // The flag has to be set before the join, or the thread would go on waiting up to its own limit.
  // Without a callback there is no thread, and joinable() is false.
  auto endFollower = [&] {
    ended = true;
    if (follower.joinable()) follower.join();
  };
  // Runs on the calling thread before the wait, so the time it takes is not part of the
  // installer's safety net.
  if (start.whileRunning) start.whileRunning(installer);
  auto status = installer.wait(safetyNet, &result.signal);
  if (!status) {
    // The installer is stopped first, so the follower's last read sees a log that no longer grows.
    installer.stop();
    endFollower();
    throw std::runtime_error("the installer did not end within its safety net");
  }
  result.exitCode = *status;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The log has to be complete before the follower reads it for the last time and before it is
  // parsed below.
  installer.waitForEndOfOutput(std::chrono::seconds(10));
  endFollower();
  // The result is built from the finished log and not from the follower, so the states are there
  // even when no callback was given. The text is also added to daemonOutput_, which allOutput()
  // returns later.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    daemonOutput_ += line + "\n";
    if (auto s = parseStateLine(line, startedAt)) result.states.push_back(*s);
  }
  return result;
}

bool Fixture::waitForInstallerLogLine(const std::string& text, const std::atomic<bool>& done,
                                      std::chrono::milliseconds safetyNet) const {
  const auto log = logFolder() / "Orvane Installer.log";
  return waitForLogLine(log.string(), text, done, safetyNet);
}

void Fixture::makeTree() {
  makeFolder(root_);
  // Parents stand before their children, so that makeFolder() gives each level its own mode and
  // owner.
  for (const char* folder :
       {"/Library", "/Library/Application Support", "/Library/Application Support/Orvane",
        "/Library/Caches", "/Library/Preferences", "/Library/Logs", "/Library/Logs/Orvane",
        "/System", "/System/Library", "/System/Library/CoreServices", "/etc", "/etc/samba"}) {
    makeFolder(path(folder));
  }
  makeFolder(logFolder(), 0700);
  // Closed to other users, as it will hold the private keys and the record of issued credentials.
  makeFolder(root_ / "srv", 0700);
  writePlist(
      path("/System/Library/CoreServices/SystemVersion.plist"),
      Dictionary{
          {"ProductName", "macOS"}, {"ProductVersion", "14.5"}, {"ProductBuildVersion", "23F79"}});
  // The workgroup is the computer status's domain.
  writeText(path("/etc/samba/smb.conf"), "[global]\n   workgroup = ORVANEDEMO\n");
  // The maker's signatures verify to the build's development root.
  const fs::path anchors = path("/Library/Orvane/CodeSigning/Anchors");
  makeFolder(path("/Library/Orvane"));
  makeFolder(path("/Library/Orvane/CodeSigning"));
  makeFolder(anchors);
  fs::copy_file(programs_.developmentRoot, anchors / "development-root.pem",
                fs::copy_options::overwrite_existing);
  if (scenario_.protectedWithPassword) {
    // An installed product whose anti-virus component guards the machine with a password: its
    // hash is the SHA-1 of the password in UTF-16LE, upper-case hexadecimal.
    const std::string& password = *scenario_.protectedWithPassword;
    std::vector<std::uint8_t> utf16;
    // Each byte is followed by a zero byte, which is UTF-16LE for ASCII text: "A" becomes 41 00.
    // The password is therefore expected to be plain ASCII.
    for (unsigned char c : password) {
      utf16.push_back(c);
      utf16.push_back(0);
    }
    std::string hash;
    static const char* digits = "0123456789ABCDEF";
    for (auto b : platform::crypto::digest(EVP_sha1(), utf16.data(), utf16.size())) {
      // The high half of the byte comes first, so the byte 0xA7 is written as "A7".
      hash += digits[b >> 4];
      hash += digits[b & 15];
    }
    makeFolder(path("/Library/Orvane Anti-Virus"));
    writePlist(path(kOVNProductInfoPath), Dictionary{{"Product", "Orvane Anti-Virus"}});
    writePlist(path(kOVNZelPreferencesPath),
               Dictionary{{"TamperProtectionEnabled", true}, {"TamperProtectionHash", hash}});
  }
  writePlist(path(standins::kestrun::kSettingsPath),
             Dictionary{{"ExitStatus", static_cast<std::int64_t>(scenario_.toolExitStatus)}});
}

void Fixture::makePKI() {
  const fs::path pki = root_ / "srv" / "pki";
  makeFolder(pki, 0700);
  const auto& tls = cst::TestTLS::shared();
  tls.writeFiles((pki / "tls").string());
  // The returned path becomes SSL_CERT_FILE in environment(), through which the children find
  // their trusted roots.
  sslCertFile_ = tls.installSystemAnchors(pki.string());

  // The update cache's own chain: a root, the intermediate the policy carries, a loopback leaf.
  cst::CertificateProfile rootProfile{
      .commonName = "Orvane Demo Update Cache Root", .organization = "Orvane Demo", .isCA = true};
  // This root is not written to a file here; only the leaf and the intermediate are. A client is
  // meant to reach the leaf through the intermediate that the policy delivers.
  auto ucRoot = cst::makeRoot(rootProfile);
  cst::CertificateProfile caProfile{
      .commonName = "Orvane Demo Update Cache CA", .organization = "Orvane Demo", .isCA = true};
  auto ucCA = cst::issue(ucRoot, caProfile);
  // The cache is addressed by its loopback address, so the alternative names include an IP entry;
  // a DNS entry alone does not match an address.
  cst::CertificateProfile leafProfile{.commonName = "127.0.0.1",
                                      .organization = "Orvane Demo",
                                      .extendedKeyUsage = "serverAuth",
                                      .subjectAltName = "IP:127.0.0.1,DNS:localhost"};
  auto ucLeaf = cst::issue(ucCA, leafProfile);
  // The leaf stands before its issuer, the order in which a TLS server presents its chain.
  cst::writePEM((pki / "update-cache.pem").string(), {ucLeaf.certificate, ucCA.certificate});
  cst::writePEM((pki / "update-cache-key.pem").string(), {}, ucLeaf.key);
  cst::writePEM((pki / "update-cache-ca.pem").string(), {ucCA.certificate});
  updateCacheIntermediatePem_ = readText(pki / "update-cache-ca.pem");
}

// The content server, the update cache and the copied root certificate take their folder from
// here, so they agree on the signed or the unsigned variant.
fs::path Fixture::repository() const {
  return fs::path(programs_.repository) / (scenario_.unsignedTool ? "unsigned" : "signed");
}

void Fixture::makeRepository() {
  // The braces build nested JSON: a pair starting with a string becomes a member of an object,
  // while a lone string in braces becomes a list of one.
  nlohmann::json table = {
      {"tovel", {{"RECOMMENDED", {{"suites", {kSuiteFile}}, {"release-groups", {"demo"}}}}}}};
  writeText(root_ / "srv" / "update-service-table.json", table.dump(2));
}

// Needs the host of the running update cache, so startServices() calls it after that server is up
// and before the management service is given the file. Without a cache the element is left out of
// the policy.
void Fixture::writePolicy() {
  std::string updateCache;
  if (scenario_.updateCache) {
    updateCache =
        "<update_cache><intermediate_certificates><intermediate_certificate id=\"demo-ca\">" +
        updateCacheIntermediatePem_ +
        "</intermediate_certificate></intermediate_certificates><locations>"
        "<location id=\"demo-cache\" hostname=\"" +
        updateCacheHost_ + "\" priority=\"1\"/></locations></update_cache>";
  }
  const std::string policy =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy><cloud_subscription "
      "Tag=\"RECOMMENDED\"/>"
      "<server_names><tarn3><rux>rux.orvane.com</rux><content_servers><server>cdn.orvane.com"
      "</server></content_servers></tarn3><telemetry>telemetry.orvane.com</telemetry>"
      "</server_names><Features><Feature id=\"CORE\"/></Features>" +
      updateCache + "</policy>\n";
  writeText(root_ / "srv" / "policy-ALC.xml", policy, 0600);
}

void Fixture::startServices() {
  const fs::path srv = root_ / "srv";
  const fs::path pki = srv / "pki";
  const std::string cert = (pki / "tls" / "server.pem").string();
  const std::string key = (pki / "tls" / "server-key.pem").string();

  if (!scenario_.wholeRoad) {
    // The broker first: the services register with it, the clients ask it. On the whole road the
    // helper installs it and `launchd` starts it; the services register once it announces its
    // start.
    struct Waiter {
      std::mutex m;
      std::condition_variable cv;
      bool started = false;
    } waiter;
    // The observer is registered before the broker starts, so its announcement cannot come too
    // early to be noticed.
    OVNDistributedNotificationCenter::addObserver(
        &waiter,
        [&waiter](const OVNDistributedNotificationCenter::Notification&) {
          // The flag is changed under the lock, so the announcement cannot slip in between the
          // waiter's check and its sleep.
          std::lock_guard lock(waiter.m);
          waiter.started = true;
          waiter.cv.notify_all();
        },
        kOVNXPCBrokerServerDidStartNotification);
    start("OrvaneCBR", programs_.broker, {});
    std::unique_lock lock(waiter.m);
    const bool started = waiter.cv.wait_for(lock, kStartLine, [&] { return waiter.started; });
    // Released before the observer is removed, so a callback that is waiting for the mutex can
    // finish. The removal also comes before the exception below, since the observer refers to a
    // local variable.
    lock.unlock();
    OVNDistributedNotificationCenter::removeObserver(&waiter);
    if (!started) throw std::runtime_error("the broker daemon did not announce its start");
  }
  start("OrvaneConfigD", programs_.configd, {});
  start("NotificationMapUpdater", programs_.notificationMapUpdater, {});

  // The content server.
  std::vector<std::string> content = {
      "--root",      repository().string(),
      "--base-path", "/repo",
      "--cert",      cert,
      "--key",       key,
      "--log",       (logFolder() / "content-server.jsonl").string()};
  if (scenario_.changedByte) {
    // The key joins the base path given to the server with the package name:
    // /repo/package/installer-1.zip.
    nlohmann::json faults = {{std::string("/repo/package/") + kPackageFile,
                              {{{"kind", "changed-byte"}, {"times", -1}}}}};
    writeText(srv / "content-faults.json", faults.dump());
    content.insert(content.end(), {"--faults", (srv / "content-faults.json").string()});
  }
  auto& contentServer = start("content-server", programs_.repositoryServer, content);
  // The server prints its two addresses in a fixed order, so they are read in that order. The
  // second is not kept, but waiting for it shows that start-up has got that far.
  contentURL_ = firstLine(contentServer, "its URL");
  firstLine(contentServer, "its control URL");

  // The update cache: the same repository under "/v3", with the chain of the policy's
  // intermediate; it insists on "X-Verification-Authority".
  if (scenario_.updateCache) {
    std::vector<std::string> cache = {"--root",
                                      repository().string(),
                                      "--base-path",
                                      "/v3",
                                      "--cert",
                                      (pki / "update-cache.pem").string(),
                                      "--key",
                                      (pki / "update-cache-key.pem").string(),
                                      "--log",
                                      (logFolder() / "update-cache.jsonl").string(),
                                      "--require-verification-authority"};
    if (scenario_.updateCacheFails) {
      nlohmann::json faults = nlohmann::json::object();
      // Both keys lie under /v3, the base path of the cache, and ask for status 500 on the suite
      // and on the package.
      for (const std::string& p :
           {std::string("/v3/suite/") + kSuiteFile, std::string("/v3/package/") + kPackageFile}) {
        faults[p] = {{{"kind", "status"}, {"status", 500}, {"times", -1}}};
      }
      writeText(srv / "cache-faults.json", faults.dump());
      cache.insert(cache.end(), {"--faults", (srv / "cache-faults.json").string()});
    }
    auto& updateCache = start("update-cache", programs_.repositoryServer, cache);
    const std::string url = firstLine(updateCache, "its URL");  // https://127.0.0.1:<port>/v3
    firstLine(updateCache, "its control URL");
    const auto hostStart = url.find("://") + 3;
    updateCacheHost_ = url.substr(hostStart, url.find('/', hostStart) - hostStart);
  }
  writePolicy();

  // The port is chosen here even if the service stays down, so the configuration can name its
  // address. A later startManagementService() then listens on that same port.
  managementPort_ = platform::sys::freeLoopbackPort();
  if (scenario_.managementServiceUp) {
    startManagementService();
  } else {
    managementURL_ =
        "https://127.0.0.1:" + std::to_string(managementPort_) + "/orvane/management/ep";
  }

  std::vector<std::string> update = {"--issued", (srv / "issued.json").string(),
                                     "--table",  (srv / "update-service-table.json").string(),
                                     "--cert",   cert,
                                     "--key",    key,
                                     "--log",    (logFolder() / "update-service.jsonl").string()};
  // The request log exists from the start, so that a wait for its lines can watch it (the first
  // request may come after the wait began).
  writeText(logFolder() / "update-service.jsonl", "", 0600);
  // The two conditions are independent; when both hold, the service receives two fault options.
  if (scenario_.holdUpdateService)
    update.insert(update.end(), {"--fault", R"({"kind": "hold", "times": 1})"});
  if (!scenario_.updateServiceFault.empty())
    update.insert(update.end(), {"--fault", scenario_.updateServiceFault});
  auto& updateService = start("UpdateService", programs_.updateService, update);
  updateServiceURL_ = firstLine(updateService, "its URL");
  updateServiceControlURL_ = firstLine(updateService, "its control URL");

  if (scenario_.wholeRoad) return;  // the installer itself follows the states
  std::vector<std::string> listener;
  // The test is for presence, so a state of 0 is passed on as well.
  if (scenario_.cancelOnState) listener = {"--cancel-on", std::to_string(*scenario_.cancelOnState)};
  auto& progress = start("ProgressListener", programs_.listener, listener);
  // Waiting for this line makes sure the listener is ready before runDaemon() starts the daemon,
  // whose first states could otherwise be missed.
  if (firstLine(progress, "that it listens") != "listening")
    throw std::runtime_error("the progress listener did not start");
}

void Fixture::startManagementService() {
  const fs::path srv = root_ / "srv";
  const fs::path tls = srv / "pki" / "tls";
  // The policy file must already be written. With exchangesWithoutPolicy at 2 the option becomes
  // 3, so two exchanges pass before the policy is offered.
  auto& management =
      start("ManagementService", programs_.managementService,
            {"--cert", (tls / "server.pem").string(), "--key", (tls / "server-key.pem").string(),
             "--port", std::to_string(managementPort_), "--base-path", "/orvane/management/ep",
             "--customer-token", std::string(kCustomerToken) + "=" + kRegistrationToken, "--policy",
             "ALC=" + (srv / "policy-ALC.xml").string(),
             // The policy is offered from this (1-based) command exchange on.
             "--policy-after", std::to_string(scenario_.exchangesWithoutPolicy + 1), "--issued",
             (srv / "issued.json").string(), "--journal",
             (logFolder() / "management-journal.jsonl").string()});
  managementURL_ = firstLine(management, "its URL");
  managementControlURL_ = firstLine(management, "its control URL");
}

void Fixture::writeBundle() {
  const fs::path bundle = bundlePath();
  makeFolder(path(kBundleFolder));
  writePlist(bundle / "Contents" / "Info.plist",
             Dictionary{{"CFBundleExecutable", "Orvane Installer"},
                        {"CFBundleIdentifier", "com.orvane.installer"},
                        {"CFBundleName", "Orvane Installer"},
                        {"CFBundlePackageType", "APPL"},
                        {"CFBundleShortVersionString", "1.0"}});
  // The daemon alone runs from this bundle (the whole road writes the application instead): a
  // placeholder main executable carries the signature.
  copyExecutable("/bin/true", bundle / "Contents" / "MacOS" / "Orvane Installer");
  // The daemon is large in a sanitizer build: a hard link where the file system allows one.
  const fs::path daemon = bundle / "Contents" / "MacOS" / "tools" / kDaemonName;
  fs::create_directories(daemon.parent_path());
  std::error_code linkError;
  // This overload reports failure through the error code instead of throwing. A link across file
  // systems is one such failure, and the daemon is then copied.
  fs::create_hard_link(programs_.daemon, daemon, linkError);
  if (linkError) copyExecutable(programs_.daemon, daemon);
  const fs::path resources = bundle / "Contents" / "Resources";
  // Trust material: the TLS test root (DER) for the management service, no revocations, and the
  // repository's root for the signed suites.
  const auto der =
      platform::codesign::certificateDER(cst::TestTLS::shared().root.certificate.get());
  writeText(resources / "certificates" / "orvane-demo-root.der",
            std::string(der.begin(), der.end()));
  writePlist(resources / "revocations.plist", Dictionary{});
  fs::copy_file(repository() / "certs" / "root.crt", resources / "repository-root.crt",
                fs::copy_options::overwrite_existing);
  writePlist(resources / "OrvaneBootstrap-Options.plist",
             Dictionary{{"Products", Dictionary{}}, {"ProductRemovals", Array{}}});
  // Owner and modes are put right before signing and once more after it, because the signature
  // adds files of its own.
  secureTree(path(kBundleFolder));

  platform::codesign::SigningOptions options;
  options.identifier = "com.orvane.installer";
  std::string error;
  auto identity = platform::codesign::Identity::load(programs_.identity, &error);
  if (!identity) throw std::runtime_error("development identity: " + error);
  options.identity = *identity;
  options.flags = platform::codesign::kCodeFlagRuntime;
  if (platform::codesign::sign(bundle.string(), options, &error) != 0)
    throw std::runtime_error("cannot sign the installer bundle: " + error);
  secureTree(path(kBundleFolder));
}

void Fixture::writeCloudConfiguration() {
  // On either road the components folder lies beside the installer: in /Applications for the built
  // application, in the bundle folder for the hand-made one.
  const fs::path file = (scenario_.wholeRoad ? path("/Applications") : path(kBundleFolder)) /
                        "Orvane Installer Components" / "OrvaneCloudConfig.plist";
  makeFolder(file.parent_path());
  writePlist(file, Dictionary{{"CustomerToken", kCustomerToken},
                              {"RegistrationServerURL", managementURL_},
                              {"Products", "antivirus"},
                              {"RUXUseHttps", true},
                              {"RUXLocation", updateServiceURL_},
                              {"CDNLocation", contentURL_},
                              {"DeviceGroup", "Demo Macs"},
                              {"OverridableComputerDetails",
                               Dictionary{{"ComputerDescriptionOverride", "Orvane demo Mac"}}}});
  secureTree(file.parent_path());
}

RunResult Fixture::runDaemon(std::chrono::milliseconds safetyNet) {
  RunResult result;
  // The listener is looked up by its name; if none has it, the process started last is used, and
  // with no processes there is no listener.
  auto* listener = processes_.empty() ? nullptr : processes_.back().get();
  for (auto& p : processes_) {
    if (p->name() == "ProgressListener") listener = p.get();
  }
  // Lines already present belong to earlier runs. Their number is the index at which this run's
  // lines begin.
  const std::size_t seen = listener ? listener->lines().size() : 0;
  std::vector<std::string> arguments = {"--install", "--ui", "--notificationId",
                                        platform::foundation::UUID().UUIDString()};
  arguments.insert(arguments.end(), scenario_.extraDaemonArguments.begin(),
                   scenario_.extraDaemonArguments.end());
  auto env = environment();
  for (const auto& [k, v] : scenario_.daemonEnvironment) env[k] = v;
  const std::string log = (logFolder() / (std::string(kDaemonName) + ".log")).string();
  const auto started = std::chrono::steady_clock::now();
  Process daemon(kDaemonName,
                 (bundlePath() / "Contents" / "MacOS" / "tools" / kDaemonName).string(), arguments,
                 log, env, root_.string());
  std::thread releaser;
  std::atomic<bool> done{false};
  if (scenario_.holdUpdateService && !scenario_.releaseUpdateServiceAfter.empty()) {
    // Waits first for the chosen text in the daemon's log and then for a request in the service's
    // log. If either wait ends without its text, nothing is released.
    releaser = std::thread([&] {
      // The service logs a request before it holds it, under the lock a release needs: once
      // the request is in its log, a release frees it (an earlier one would not).
      if (waitForLogLine(log, scenario_.releaseUpdateServiceAfter, done, safetyNet) &&
          waitForLogLine((logFolder() / "update-service.jsonl").string(), "/v3/", done, safetyNet))
        releaseUpdateService();
    });
  }
  auto status = daemon.wait(safetyNet, &result.signal);
  // Set before the join so that the thread can give up when the daemon has ended without writing
  // the expected text.
  done = true;
  if (releaser.joinable()) releaser.join();
  // Looked at only after the join, because destroying a thread that is still joinable would end
  // the whole program.
  if (!status) {
    daemon.stop();
    throw std::runtime_error("the bootstrap daemon did not end within its safety net");
  }
  result.exitCode = *status;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  daemon.waitForEndOfOutput(std::chrono::seconds(10));
  for (const auto& line : daemon.lines()) daemonOutput_ += line.text + "\n";
  if (listener) {
    // The last state is a one-way message: it may reach the listener just after the daemon
    // ended. It carries the exit code (on either channel); wait for it, with a safety net.
    const std::string code = " " + std::to_string(result.exitCode) + " ";
    // The code is searched for with a blank on each side, so an exit code of 1 matches "install 1
    // NAME" but not "install 12 NAME". The outcome is not checked: after a time-out the lines that
    // did arrive are still used.
    listener->waitForLine(
        seen,
        [&](const std::string& line) {
          return (line.rfind("download", 0) == 0 || line.rfind("install", 0) == 0) &&
                 line.find(code) != std::string::npos;
        },
        std::chrono::seconds(10));
    const auto lines = listener->lines();
    for (std::size_t i = seen; i < lines.size(); ++i) {
      const auto& l = lines[i];
      result.listenerLines.push_back(l.text);
      std::istringstream in(l.text);
      StateLine s;
      in >> s.channel >> s.state;
      // The line is already kept in listenerLines; only those of the two channels become states.
      // "install 3 Some name" gives the channel, the number 3 and the rest of the line as the
      // name.
      if (s.channel != "download" && s.channel != "install") continue;
      std::getline(in >> std::ws, s.name);
      s.seconds = std::chrono::duration<double>(l.at - started).count();
      result.states.push_back(s);
    }
  }
  return result;
}

void Fixture::releaseUpdateService() {
  // Everything after "://" is taken, and the release path is appended to it, so the control URL
  // must end with the port.
  const auto hostStart = updateServiceControlURL_.find("://") + 3;
  const std::string hostPort = updateServiceControlURL_.substr(hostStart);
  std::string output;
  // The empty -d argument makes curl send a POST request without a body.
  const int status = platform::testing::runProgram(
      {"curl", "-sS", "--max-time", "30", "-d", "", "http://" + hostPort + "/release"}, &output);
  // A failure is written to a log instead of thrown: runDaemon() calls this from its helper
  // thread, where an escaping exception would end the process.
  if (status != 0) {
    std::ofstream(logFolder() / "fixture.log", std::ios::app)
        << "releasing the update service's reply failed (" << status << "): " << output << "\n";
  }
}

void Fixture::stop() {
  // The newest process goes first, so the later ones stop before the services they were started
  // after. Each is removed once stopped, and a second call finds nothing to do.
  while (!processes_.empty()) {
    processes_.back()->stop();
    processes_.pop_back();
  }
}

// A missing report and one that cannot be parsed give the same empty result.
std::optional<nlohmann::json> Fixture::toolReport() const {
  std::ifstream in(toolReportPath());
  if (!in) return std::nullopt;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<FileFacts> Fixture::configurationFile() const {
  const fs::path file = path(kConfigurationFile);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file-type bits, so a regular file's 0100600 is reported as 0600. If the
  // file exists but is not a readable dictionary, the facts are returned without keys.
  FileFacts facts{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), {}};
  if (auto plist = platform::foundation::readPropertyListFile(file.string());
      plist && plist->asDictionary()) {
    facts.keys = plist->asDictionary()->keys();
  }
  return facts;
}

std::vector<nlohmann::json> Fixture::contentServerRequests() const {
  return jsonLines(logFolder() / "content-server.jsonl");
}

// Without an update cache there is no such log, and the list is empty.
std::vector<nlohmann::json> Fixture::updateCacheRequests() const {
  return jsonLines(logFolder() / "update-cache.jsonl");
}

std::string Fixture::daemonLogText() const {
  return readText(logFolder() / (std::string(kDaemonName) + ".log"));
}

// The same text can appear more than once here, from the logs and from the collected lines, which
// makes no difference to a search. The order of the log files is unspecified.
std::string Fixture::allOutput() const {
  std::string out = daemonOutput_;
  for (const auto& entry : fs::directory_iterator(logFolder())) out += readText(entry.path());
  for (const auto& p : processes_) {
    for (const auto& l : p->lines()) out += l.text + "\n";
  }
  if (auto report = toolReport()) out += report->dump();
  return out;
}

std::vector<std::string> Fixture::secretsFoundInOutput() const {
  std::vector<std::string> secrets = {kCustomerToken, kRegistrationToken};
  if (scenario_.protectedWithPassword) secrets.push_back(*scenario_.protectedWithPassword);
  // Writing the bound as i + 1 makes sure an option has a value after it, and it avoids the
  // wrap-around that size() - 1 would give for an empty list.
  for (std::size_t i = 0; i + 1 < scenario_.extraDaemonArguments.size(); ++i) {
    if (scenario_.extraDaemonArguments[i] == "--tamper_password")
      secrets.push_back(scenario_.extraDaemonArguments[i + 1]);
  }
  // What the management service issued: access tokens and endpoint passwords.
  std::ifstream issuedFile(root_ / "srv" / "issued.json");
  auto issued = nlohmann::json::parse(issuedFile, nullptr, false);
  // A missing or damaged file parses to a discarded value, which is no array, so the search goes
  // on with the secrets known so far.
  if (issued.is_array()) {
    for (const auto& e : issued) {
      secrets.push_back(e.value("access_token", ""));
      secrets.push_back(e.value("endpoint_password", ""));
    }
  }
  const std::string output = allOutput();
  std::vector<std::string> found;
  for (const auto& s : secrets) {
    // Secrets shorter than six characters are passed over, since they could turn up in the output
    // by chance. The result holds the secrets themselves, so take care where it is printed.
    if (s.size() >= 6 && output.find(s) != std::string::npos) found.push_back(s);
  }
  return found;
}

std::string enterFreshNamespaces() {
  platform::testing::IsolatedHost host;
  host.hostName = "demo-mac";
  host.domainName = "orvane-demo.test";
  host.address = "10.213.0.2/24";
  host.gateway = "10.213.0.1";
  // The address and names repeat the values set above, so the machine's own name resolves from
  // this file without a name server. Change them together.
  host.hostsFile = "127.0.0.1 localhost\n10.213.0.2 demo-mac.orvane-demo.test demo-mac\n";
  // A name server on loopback, which refuses at once: the host's are out of reach from the
  // namespace, and each look-up of the computer status would wait for their time-out.
  host.resolverFile = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  return platform::testing::enterIsolatedHost(host);
}

}  // namespace standins::demo
