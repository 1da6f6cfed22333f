/*
 * Checks the command line, fetches registration values from the bootstrap daemon, writes a JSON
 * report of both and ends with a status taken from the settings. run() goes through these steps in
 * order and returns at the first that fails, so a refused command line or a wrong folder is seen
 * before the daemon is contacted. The daemon's reply arrives through a callback, which fills a
 * shared slot and signals the waiting run(). report() keeps secrets out of its text: the password
 * appears as a placeholder and a hash, and credentials only by the names of the filled ones.
 */
#include "standins/Kestrun/Kestrun.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Shared/BootstrapServiceProtocol.h"
#include "ipc/OVNXPCClientHelper.h"
#include "platform/crypto/OpenSSL.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"
#include "platform/sys/SystemInfo.h"

namespace standins::kestrun {

using platform::foundation::Value;

namespace {

constexpr auto kServiceWait = std::chrono::seconds(30);  // a safety net: the daemon answers at once

// Two lower-case digits for each byte, high half first: 0x5B gives "5b".
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A null pointer, a value that is not a string and an empty string all count as not filled.
bool filled(const Value* v) { return v && v->isString() && !v->asString()->empty(); }

void fail(const char* message) { std::fprintf(stderr, "Kestrun: %s\n", message); }

}  // namespace

std::optional<Arguments> parseArguments(const std::vector<std::string>& words) {
  Arguments a;
  std::size_t i = 0;
  // Takes a flag with its value and moves i past both. When the flag is not at i, or nothing
  // follows it, i stays, so the next check sees the same word. An empty value is returned as it
  // is.
  auto take = [&](const char* flag) -> std::optional<std::string> {
    if (i + 1 < words.size() && words[i] == flag) {
      i += 2;
      return words[i - 1];
    }
    return std::nullopt;
  };
  if (words.size() < 2 || words[0] != "--install" || words[1] != "--ui") return std::nullopt;
  i = 2;
  // The flag is looked at before take(), because take() answers nullopt both for an absent flag
  // and for one without a value. Absent is allowed here, a missing or empty value is not.
  if (i < words.size() && words[i] == "--tamper_password") {
    a.tamperPassword = take("--tamper_password");
    if (!a.tamperPassword || a.tamperPassword->empty()) return std::nullopt;
  }
  auto features = take("--features");
  if (!features || features->empty()) return std::nullopt;
  a.features = *features;
  if (i < words.size() && words[i] == "--notificationId") {
    a.notificationId = take("--notificationId");
    if (!a.notificationId || a.notificationId->empty()) return std::nullopt;
  }
  auto telemetry = take("--telemetryServer");
  // Every word must be used up. With "--install --ui --features F --telemetryServer T", i goes 2,
  // 4, 6 and equals the size, while a seventh word refuses the line. The server's value may be
  // empty, unlike the others.
  if (!telemetry || i != words.size()) return std::nullopt;
  a.telemetryServer = *telemetry;
  return a;
}

std::vector<std::string> maskedArguments(const std::vector<std::string>& words) {
  std::vector<std::string> out = words;
  // The bound leaves a last "--tamper_password" without a value as it is. The inner ++i steps over
  // the replaced value, so it is not read as a flag.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == "--tamper_password") out[++i] = "<password>";
  }
  return out;
}

std::string report(const std::vector<std::string>& words, const Arguments& arguments,
                   const Value& reply) {
  nlohmann::json out;
  out["arguments"] = maskedArguments(words);
  if (arguments.tamperPassword) {
    const auto& p = *arguments.tamperPassword;
    out["tamperPasswordSHA256"] =
        hex(platform::crypto::sha256(platform::crypto::Bytes(p.begin(), p.end())));
  } else {
    out["tamperPasswordSHA256"] = nullptr;
  }
  nlohmann::json keys = nlohmann::json::array();
  nlohmann::json credentials = nlohmann::json::array();
  if (const auto* dict = reply.asDictionary()) {
    // The names are sorted here so that the report does not depend on the dictionary's own order.
    std::vector<std::string> names;
    for (const auto& [key, value] : *dict) names.push_back(key);
    std::sort(names.begin(), names.end());
    for (const auto& k : names) keys.push_back(k);
    for (const char* key : {"CredentialsUserName", "CredentialsPassword"}) {
      if (filled(dict->find(key))) credentials.push_back(key);
    }
    if (const Value* proxy = dict->find("Primary Proxy"); proxy && proxy->asDictionary()) {
      for (const char* key : {"CredentialsUserName", "CredentialsPassword"}) {
        if (filled(proxy->asDictionary()->find(key)))
          credentials.push_back(std::string("Primary Proxy.") + key);
      }
    }
    // A value that is absent or not a string is written as "". When the reply is no dictionary,
    // "values" is left out altogether.
    for (const char* key : {"OVNYotServerUrl", "InstalledFixedVersionToken", "OVNYotDeviceGroup"}) {
      const Value* v = dict->find(key);
      out["values"][key] = v && v->isString() ? *v->asString() : "";
    }
  }
  out["replyKeys"] = keys;
  out["filledCredentials"] = credentials;
  return out.dump(2) + "\n";
}

int run(const std::vector<std::string>& words) {
  const auto arguments = parseArguments(words);
  if (!arguments) {
    fail("the arguments are not the bootstrap daemon's");
    return kStatusBadArguments;
  }
  std::error_code ec;
  const auto own = std::filesystem::path(platform::sys::executablePath()).parent_path();
  // equivalent() compares the folders themselves, so another spelling or a symbolic link to the
  // same folder passes. On an error it answers false, which ends the run as well.
  if (!std::filesystem::equivalent(std::filesystem::current_path(ec), own, ec)) {
    fail("not started in its own folder");
    return kStatusNotInOwnFolder;
  }

  // The registration values, from the daemon that started this tool.
  OVNXPCClientHelper helper;
  const auto protocol =
      platform::xpc::XPCInterface::interfaceWithProtocol<BootstrapServiceProtocol>();
  if (helper.connectAndWaitForFirstConnectionForService(
          kBootstrapServiceName, protocol, std::chrono::duration<double>(kServiceWait).count()) !=
      0) {
    fail("the bootstrap daemon's service did not answer");
    return kStatusNoValues;
  }
  // The error handler does nothing: a call that fails without an answer shows up as the
  // semaphore's timeout below.
  auto proxy = std::dynamic_pointer_cast<BootstrapServiceProtocol>(
      helper.remoteObjectProxyForService(kBootstrapServiceName, [](const std::string&) {}));
  std::mutex m;
  std::optional<Value> reply;
  platform::dispatch::Semaphore answered;
  if (proxy) {
    proxy->requestRegistrationValues([&](Value values) {
      {
        std::lock_guard lock(m);
        reply = std::move(values);
      }
      answered.signal();
    });
  }
  // A wait that does not return 0 ran out of time. The check of proxy comes first, since without
  // one no request was sent and nothing would signal.
  if (!proxy || answered.wait(platform::dispatch::dispatchTime(
                    platform::dispatch::DISPATCH_TIME_NOW, kServiceWait)) != 0) {
    fail("no registration values");
    return kStatusNoValues;
  }
  helper.disconnectService(kBootstrapServiceName);

  std::string text;
  {
    std::lock_guard lock(m);
    text = report(words, *arguments, *reply);
  }
  const std::string reportPath = platform::sys::path(kReportPath);
  // An error is not looked at here; a folder that could not be made shows when the report is
  // written.
  std::filesystem::create_directories(std::filesystem::path(reportPath).parent_path(), ec);
  platform::foundation::AtomicWriteOptions options;
  options.mode = 0600;
  if (!platform::foundation::writeFileAtomically(
          reportPath,
          [&](int fd) {
            // A short write counts as a failure, so a cut report is not taken for a whole one.
            return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
          },
          options)) {
    fail("cannot write the report");
    return 1;
  }

  // The report is already written at this point, so a run told to fail still leaves one. Missing
  // settings, or an "ExitStatus" that is not a number, leave 0.
  int status = 0;
  if (auto settings =
          platform::foundation::readPropertyListFile(platform::sys::path(kSettingsPath));
      settings && settings->asDictionary()) {
    if (const Value* v = settings->asDictionary()->find("ExitStatus"); v && v->isNumber())
      status = static_cast<int>(v->integerValue());
  }
  return status;
}

}  // namespace standins::kestrun
