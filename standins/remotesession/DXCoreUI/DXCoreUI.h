#pragma once

// Stand-in of the sibling interface core framework: window controllers over platform/ui, and the
// window and view operations the family adds.
//
// A window controller's window comes from a window description: "<resources>/<name>.window" of
// the bundle the subclass names, a property-list dictionary with "Title" (a string, translated
// like every text of the window), "Width" and "Height" (content size, 480 x 360 when absent) and
// "MinWidth" / "MinHeight". The window holds an empty content view that fills it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#define DX_COREUI_EXPORT __attribute__((visibility("default")))

// Controls one window. `sender` arguments name the object asking (any pointer, or nullptr).
// The controller is its window's delegate: the window's key and close events reach the window...
// operations below for as long as the controller lives.
class DX_COREUI_EXPORT DXWindowController
    : public std::enable_shared_from_this<DXWindowController> {
 public:
  // The designated initialiser: with a window, or with none (then the description named by
  // windowNibName() is loaded on first use).
  explicit DXWindowController(std::shared_ptr<platform::ui::Window> window = nullptr);
  virtual ~DXWindowController();
  DXWindowController(const DXWindowController&) = delete;
  DXWindowController& operator=(const DXWindowController&) = delete;

  // The window description's name; empty: none.
  virtual std::string windowNibName() const { return {}; }
  // The bundle holding the description (the subclass's framework); none by default.
  virtual std::optional<platform::foundation::Bundle> windowNibBundle() const {
    return std::nullopt;
  }

  // The window, loaded on first use (windowDidLoad then runs once); nullptr when there is none.
  std::shared_ptr<platform::ui::Window> window();
  bool isWindowLoaded() const { return static_cast<bool>(window_); }

  // A reference the controller holds to keep someone (usually itself) alive; nullptr lets go.
  void setInstance(std::shared_ptr<DXWindowController> instance) {
    instance_ = std::move(instance);
  }
  const std::shared_ptr<DXWindowController>& instance() const { return instance_; }

  // Shows the window in front and makes it key.
  virtual void showWindow(const void* sender);
  // Closes the window (its delegate hears windowWillClose first).
  void close();

  virtual void windowDidLoad() {}
  // Window delegate operations.
  virtual void windowDidBecomeKey(platform::ui::Window& /*window*/) {}
  virtual void windowDidResignKey(platform::ui::Window& /*window*/) {}
  virtual void windowWillClose(platform::ui::Window& /*window*/) {}

 private:
  void attach();
  std::shared_ptr<platform::ui::Window> window_;
  int observer_ = 0;
  bool loadTried_ = false;
  std::shared_ptr<DXWindowController> instance_;
};

// A window around one view controller's view.
class DX_COREUI_EXPORT DXViewContainerWindowController : public DXWindowController {
 public:
  // nullptr when the controller has no view.
  static std::shared_ptr<DXViewContainerWindowController> initWithViewController(
      std::shared_ptr<platform::ui::ViewController> viewController);
  const std::shared_ptr<platform::ui::ViewController>& viewController() const { return vc_; }
  // Closing the window lets the controller go (its self-reference is cleared).
  void windowWillClose(platform::ui::Window& window) override;

  DXViewContainerWindowController(std::shared_ptr<platform::ui::Window> window,
                                  std::shared_ptr<platform::ui::ViewController> viewController);

 private:
  std::shared_ptr<platform::ui::ViewController> vc_;
};

// Every title and text of the window (its title, the labels' texts and the buttons' titles of its
// views) through `translate`, which is called during this operation only.
DX_COREUI_EXPORT void translateStringsWithTranslationCallback(
    platform::ui::Window& window, const std::function<std::string(const std::string&)>& translate);

// Adds `subview` to `container`, filling it.
DX_COREUI_EXPORT void embedSubview(platform::ui::View& container,
                                   std::shared_ptr<platform::ui::View> subview);
