#pragma once

// The installer progress link between the bootstrap daemon and the installer application. The
// application serves the listener; the daemon reports installer states (OVNInstallerState) to it
// on two channels, the download phase and the install phase. Both operations are one-way
// messages: no reply, nothing queued while the listener is not connected.

#include <cstdint>

#include "platform/xpc/XPC.h"

// Served by the installer application.
inline constexpr const char* kOVNBootstrapdownloadStatusListnerServiceName =
    "com.orvane.installer.downloadlistenerservice";

class DownloadStatusListenerService {
 public:
  static constexpr const char* kProtocolName = "DownloadStatusListenerService";
  static void describeOperations(platform::xpc::ProtocolTable<DownloadStatusListenerService>& t);

  virtual ~DownloadStatusListenerService() = default;
  // A state of the download phase, or a final state of the run.
  virtual void downloadStatusUpdateWithNewStatus(std::int64_t newStatus) = 0;
  // A state of the install phase: 15 while the install tool starts, then its exit status, or 1
  // or 6 when it could not be run.
  virtual void installStatusUpdateWithNewStatus(std::int64_t newStatus) = 0;
};

class DownloadStatusListenerServiceProxy : public DownloadStatusListenerService,
                                           public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void downloadStatusUpdateWithNewStatus(std::int64_t newStatus) override {
    invoke("downloadStatusUpdateWithNewStatus:", newStatus);
  }
  void installStatusUpdateWithNewStatus(std::int64_t newStatus) override {
    invoke("installStatusUpdateWithNewStatus:", newStatus);
  }
};

inline void DownloadStatusListenerService::describeOperations(
    platform::xpc::ProtocolTable<DownloadStatusListenerService>& t) {
  t.add("downloadStatusUpdateWithNewStatus:",
        &DownloadStatusListenerService::downloadStatusUpdateWithNewStatus)
      .add("installStatusUpdateWithNewStatus:",
           &DownloadStatusListenerService::installStatusUpdateWithNewStatus)
      .proxy<DownloadStatusListenerServiceProxy>();
}
