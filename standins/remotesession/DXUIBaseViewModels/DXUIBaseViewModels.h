#pragma once

// Stand-in of the sibling base view-model framework: the interfaces the remote-control view
// models refine or return. Hosts implement them.

#include <cstdint>
#include <memory>
#include <string>

namespace platform::ui {
class Window;
}

#define DX_SIBLING_EXPORT __attribute__((visibility("default")))

// What a web view shows; the host's web view reads it.
class DX_SIBLING_EXPORT DXWebViewDataSource {
 public:
  virtual ~DXWebViewDataSource() = default;
  virtual std::string pageAddress() const = 0;
  // The window showing the page is about to close.
  virtual void windowWillClose(platform::ui::Window& /*window*/) {}
};

// The host's screen grabbing: windows on its exclude list are left out of what it captures.
class DX_SIBLING_EXPORT DXGrabbing {
 public:
  virtual ~DXGrabbing() = default;
  virtual void addWindowNumberToExcludeFromGrabList(std::int64_t windowNumber) = 0;
  virtual void removeWindowNumberFromExcludeFromGrabList(std::int64_t windowNumber) = 0;
};

class DX_SIBLING_EXPORT DXCustomQualityViewModel {
 public:
  virtual ~DXCustomQualityViewModel() = default;
};

class DX_SIBLING_EXPORT DXCustomQualityViewModelFactory {
 public:
  virtual ~DXCustomQualityViewModelFactory() = default;
  virtual std::unique_ptr<DXCustomQualityViewModel> newCustomQualityViewModel() = 0;
};

class DX_SIBLING_EXPORT DXAccountPictureImageDelegate {
 public:
  virtual ~DXAccountPictureImageDelegate() = default;
};

class DX_SIBLING_EXPORT DXAccountPictureImageViewModel {
 public:
  virtual ~DXAccountPictureImageViewModel() = default;
  virtual std::weak_ptr<DXAccountPictureImageDelegate> accountPictureImageDelegate() const = 0;
  virtual void setAccountPictureImageDelegate(std::weak_ptr<DXAccountPictureImageDelegate>) = 0;
  virtual std::string displayName() const = 0;
  virtual void loadInitialAccountPicture() = 0;
};
