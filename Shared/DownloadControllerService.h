#pragma once

// The bootstrap daemon's own side of the installer progress link: the application asks it to
// stop before its next cancellation point. One-way, no reply.

#include "platform/xpc/XPC.h"

// Served by the bootstrap daemon while its run lasts.
inline constexpr const char* kOVNBootstrapDownloadControllerServiceName =
    "com.orvane.installer.downloaderControllerService";

class DownloadControllerService {
 public:
  static constexpr const char* kProtocolName = "DownloadControllerService";
  static void describeOperations(platform::xpc::ProtocolTable<DownloadControllerService>& t);

  virtual ~DownloadControllerService() = default;
  virtual void cancelInstall() = 0;
};

class DownloadControllerServiceProxy : public DownloadControllerService,
                                       public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void cancelInstall() override { invoke("cancelInstall"); }
};

inline void DownloadControllerService::describeOperations(
    platform::xpc::ProtocolTable<DownloadControllerService>& t) {
  t.add("cancelInstall", &DownloadControllerService::cancelInstall)
      .proxy<DownloadControllerServiceProxy>();
}
