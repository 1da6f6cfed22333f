/*
 * Turns the asynchronous callbacks of a URL session into values that a test can wait for and
 * compare. Outcome serves tasks that have a completion handler, and RecordingDelegate keeps what a
 * session tells its delegate; in both, a mutex guards the results and a condition variable wakes
 * the waiting test. The usual order is to set up the delegate, start the task, wait, and only then
 * read the results. URLSessionTest supplies the trust anchors, a configuration without proxies and
 * a small HTTP server for the tests built on it.
 */
#pragma once

// Shared by the URL-session tests: a fixture in a temporary root whose system anchors are the
// test CA, waiting for completions, and a delegate that records what it is told.

#include "platform/codesign/testing/TestPKI.h"
#include "platform/net/URLSession.h"
#include "platform/testing/TempRootTest.h"
#include "standins/http/Server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace platform::net::testing {

using foundation::Data;
using foundation::Error;

// A literal passed here becomes a std::string first, so it ends at its first zero byte.
inline Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }
// Absent and empty data stay distinct: no value gives "<nil>", an empty value gives "".
inline std::string text(const std::optional<Data>& d) {
  return d ? std::string(d->begin(), d->end()) : std::string("<nil>");
}

// The outcome of one task, with the number of times its handler ran.
struct Outcome {
  // Guards the fields below, which the handler fills on another thread than the one that waits.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::optional<Data> data;
  std::optional<std::string> fileContents;
  // Taken while the handler runs, so it says nothing about whether the file is still there later.
  bool fileExistedInHandler = false;
  std::string filePath;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;

  // The handler keeps a plain pointer to this Outcome, which therefore has to outlive the task.
  // The count and the results change under one lock, so whoever sees calls above 0 sees the
  // results as well.
  DataTaskCompletion dataHandler() {
    return [this](std::optional<Data> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      data = std::move(d);
      response = std::move(r);
      error = std::move(e);
      changed.notify_all();
    };
  }
  DownloadTaskCompletion downloadHandler() {
    return [this](std::optional<std::string> path, std::optional<HTTPURLResponse> r,
                  std::optional<Error> e) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      // Without a path, filePath stays empty and fileContents stays unset. With a path that cannot
      // be opened, fileContents is set but empty and fileExistedInHandler is false.
      if (path) {
        filePath = *path;
        std::FILE* f = std::fopen(path->c_str(), "rb");
        fileExistedInHandler = f != nullptr;
        std::string content;
        char buffer[4096];
        size_t n;
        while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
          content.append(buffer, n);
        }
        if (f) {
          std::fclose(f);
        }
        fileContents = content;
      }
      response = std::move(r);
      error = std::move(e);
      changed.notify_all();
    };
  }
  // Waits for the first call (a safety bound only).
  bool wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping, so a handler that ran earlier is not missed. The
    // result is false when the bound passes without a call.
    return changed.wait_for(lock, bound, [&] { return calls > 0; });
  }
  // 0 stands for no error, but also for a handler that has not run yet, so wait() has to come
  // first.
  std::int64_t errorCode() {
    std::lock_guard<std::mutex> lock(mutex);
    return error ? error->code() : 0;
  }
  std::int64_t status() {
    std::lock_guard<std::mutex> lock(mutex);
    return response ? response->statusCode : 0;
  }
};

// Runs everything queued on the session's queue so far.
inline void drain(const std::shared_ptr<URLSession>& session) {
  // Blocks until the empty block has run. Don't hold the delegate's mutex here: a queued callback
  // that needs it could not finish.
  session->delegateQueue()->sync([] {});
}

class RecordingDelegate : public URLSessionDelegate {
 public:
  using ChallengeAnswer =
      std::function<std::pair<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>(
          const URLAuthenticationChallenge&)>;
  // Read without the lock when a challenge arrives, so it has to be set before the task is
  // resumed.
  ChallengeAnswer onChallenge;
  URLSessionResponseDisposition responseDisposition = URLSessionResponseDisposition::Allow;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<URLAuthenticationChallenge> challenges;
  std::string received;
  int completions = 0;
  int invalidations = 0;
  std::optional<Error> lastError;

  void didReceiveChallenge(const std::shared_ptr<URLSession>&,
                           const std::shared_ptr<URLSessionTask>&,
                           const URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    {
      // The lock covers the recording alone. It is released before onChallenge and completion run,
      // so that these may use the delegate without a deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      challenges.push_back(challenge);
      events.push_back("challenge");
    }
    if (onChallenge) {
      auto [d, c] = onChallenge(challenge);
      completion(d, c);
    } else {
      completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
  }
  void didReceiveResponse(const std::shared_ptr<URLSession>&,
                          const std::shared_ptr<URLSessionTask>&, const HTTPURLResponse& r,
                          std::function<void(URLSessionResponseDisposition)> completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("response " + std::to_string(r.statusCode));
    }
    completion(responseDisposition);
  }
  void didReceiveData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                      const Data& d) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The number of pieces a body arrives in is not fixed, so adjacent pieces count as one event.
    // "hel" and then "lo" give a single "data" and leave "hello" in received.
    if (events.empty() || events.back() != "data") {
      events.push_back("data");
    }
    received.append(d.begin(), d.end());
  }
  void didCompleteWithError(const std::shared_ptr<URLSession>&,
                            const std::shared_ptr<URLSessionTask>&,
                            const std::optional<Error>& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("complete");
    ++completions;
    // Each completion overwrites this, and a success clears it.
    lastError = e;
    changed.notify_all();
  }
  void didBecomeInvalidWithError(const std::shared_ptr<URLSession>&,
                                 const std::optional<Error>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("invalid");
    ++invalidations;
    changed.notify_all();
  }
  // The condition runs with the mutex held and must not lock it again. It is tested anew when a
  // task completes or the session becomes invalid; challenges, responses and data do not wake it.
  bool waitFor(std::function<bool()> condition,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, condition);
  }
};

class URLSessionTest : public platform::testing::TempRootTest {
 protected:
  // A derived fixture with a SetUp of its own has to call this one, or the test CA is not
  // installed as an anchor.
  void SetUp() override {
    platform::codesign::testing::TestTLS::shared().installSystemAnchors(
        tempRoot().path("/etc/ssl").string());
  }

  static URLSessionConfiguration direct() {
    auto c = URLSessionConfiguration::ephemeralSessionConfiguration();
    // An empty dictionary is set, rather than none, so that the configuration explicitly names no
    // proxy.
    c.connectionProxyDictionary = foundation::Value::Dictionary{};
    c.TLSMinimumSupportedProtocol = TLSProtocol::TLS1_2;
    return c;
  }

  // The server is returned without being started: the caller calls start(), and may add routes of
  // its own.
  static std::unique_ptr<standins::http::Server> server(bool tls = false) {
    standins::http::Server::Options options;
    options.tls = tls;
    auto s = std::make_unique<standins::http::Server>(options);
    s->route("GET", "/hello", [](const standins::http::Request&, standins::http::Response& r) {
      r.set_header("last-modified", "Wed, 21 Oct 2026 07:28:00 GMT");
      r.set_content("hello world", "text/plain");
    });
    // Answers with the number of body bytes that arrived, so an upload of 5 bytes gets "5".
    s->route("POST", "/upload", [](const standins::http::Request& q, standins::http::Response& r) {
      r.set_content(std::to_string(q.body.size()), "application/octet-stream");
    });
    s->route("GET", "/big", [](const standins::http::Request&, standins::http::Response& r) {
      r.set_content(std::string(64 * 1024, 'b'), "application/octet-stream");
    });
    return s;
  }
};

}  // namespace platform::net::testing
