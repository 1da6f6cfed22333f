#pragma once

// The installer application's side of the progress link, as a test peer (and the demo's
// listener): serves "com.orvane.installer.downloadlistenerservice", prints every state it is sent
// as "download|install <state> <name>", and asks the daemon to cancel ("cancelInstall" on
// "com.orvane.installer.downloaderControllerService") when a given state arrives.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/DownloadStatusListenerService.h"
#include "ipc/OVNXPCClientHelper.h"

namespace standins::listener {

// "download 25 <name of 25>".
std::string stateLine(const char* channel, std::int64_t state);

class ProgressListener : public DownloadStatusListenerService {
 public:
  using Printer = std::function<void(const std::string&)>;
  // `cancelOn`: the state (of either channel) on which to send one cancel request.
  ProgressListener(Printer printer, std::optional<std::int64_t> cancelOn);

  // Serves the listener and connects to the daemon's controller service (which comes and goes
  // with the daemon's run).
  static void start(const std::shared_ptr<ProgressListener>& listener);

  void downloadStatusUpdateWithNewStatus(std::int64_t newStatus) override;
  void installStatusUpdateWithNewStatus(std::int64_t newStatus) override;

 private:
  void received(const char* channel, std::int64_t state);

  Printer print_;
  std::optional<std::int64_t> cancelOn_;
  std::mutex mutex_;
  bool cancelSent_ = false;
  OVNXPCClientHelper controller_;
};

}  // namespace standins::listener
