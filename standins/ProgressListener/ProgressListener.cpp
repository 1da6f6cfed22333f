/*
 * Prints every download and install state it is sent and, at most once, asks the daemon to cancel
 * when a chosen state arrives. Both update methods funnel into received, which prints and decides
 * under mutex_, then leaves the waiting and the request itself to the global queue. start sets up
 * both directions: the connection to the controller and the service through which states come in.
 */
#include "standins/ProgressListener/ProgressListener.h"

#include "Shared/DownloadControllerService.h"
#include "Shared/OVNInstallerState.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "platform/dispatch/Queue.h"

namespace standins::listener {

std::string stateLine(const char* channel, std::int64_t state) {
  return std::string(channel) + " " + std::to_string(state) + " " + getNameForState(state);
}

ProgressListener::ProgressListener(Printer printer, std::optional<std::int64_t> cancelOn)
    : print_(std::move(printer)), cancelOn_(cancelOn) {}

void ProgressListener::start(const std::shared_ptr<ProgressListener>& listener) {
  listener->controller_.connectService(
      kOVNBootstrapDownloadControllerServiceName,
      platform::xpc::XPCInterface::interfaceWithProtocol<DownloadControllerService>());
  OVNXPCServiceHelper::sharedHelper()->startService<DownloadStatusListenerService>(
      kOVNBootstrapdownloadStatusListnerServiceName, listener);
}

void ProgressListener::downloadStatusUpdateWithNewStatus(std::int64_t newStatus) {
  received("download", newStatus);
}

void ProgressListener::installStatusUpdateWithNewStatus(std::int64_t newStatus) {
  received("install", newStatus);
}

void ProgressListener::received(const char* channel, std::int64_t state) {
  bool cancel = false;
  {
    std::lock_guard lock(mutex_);
    print_(stateLine(channel, state));
    // cancelSent_ is set under mutex_ before the request goes out, so a state that repeats, or
    // arrives on both channels, still leads to one attempt. A failed attempt is not repeated.
    if (cancelOn_ && *cancelOn_ == state && !cancelSent_) cancel = cancelSent_ = true;
  }
  if (!cancel) return;
  // The daemon's controller service may still be connecting (it comes with the daemon's run):
  // wait for it off the listener's queue, so later states are printed meanwhile.
  platform::dispatch::Queue::global()->async([this] {
    constexpr double kSafetyNet = 30;  // seconds; the daemon serves it from its run's start
    // Zero means connected; another result ends the attempt with a printed line.
    if (controller_.connectAndWaitForFirstConnectionForService(
            kOVNBootstrapDownloadControllerServiceName,
            platform::xpc::XPCInterface::interfaceWithProtocol<DownloadControllerService>(),
            kSafetyNet) != 0) {
      print_("cancel failed: the daemon's controller service did not connect");
      return;
    }
    auto proxy = std::dynamic_pointer_cast<DownloadControllerService>(
        controller_.remoteObjectProxyForService(
            kOVNBootstrapDownloadControllerServiceName,
            [this](const std::string& error) { print_("cancel failed " + error); }));
    // The cast gives null for a missing proxy and for one of another type alike, so both end here.
    if (!proxy) {
      print_("cancel failed: the daemon's controller service is not connected");
      return;
    }
    proxy->cancelInstall();
    print_("cancel sent");
  });
}

}  // namespace standins::listener
