#pragma once

#include <memory>
#include <string>

#include "platform/foundation/KeyValueObserving.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXExport.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModels.h"

// A remote-scripting menu item. Every property is observable: each setter notifies the observers
// of its key; the initialiser stores its values without notifying.
class DX_EXPORT DXRemoteScriptingMenuItemViewModelImpl
    : public DXRemoteScriptingMenuItemViewModel,
      public platform::foundation::KeyValueObservable {
 public:
  // The five values are stored unchanged; `enabled` is not derived from `type`.
  static std::shared_ptr<DXRemoteScriptingMenuItemViewModelImpl> initWithType(
      DXScriptType type, std::string identifier, std::string title, std::string toolTip,
      bool enabled);
  DXRemoteScriptingMenuItemViewModelImpl(DXScriptType type, std::string identifier,
                                         std::string title, std::string toolTip, bool enabled);
  ~DXRemoteScriptingMenuItemViewModelImpl() override;

  DXScriptType type() const override;
  virtual void setType(DXScriptType type);
  std::string identifier() const override;
  virtual void setIdentifier(const std::string& identifier);
  std::string title() const override;
  virtual void setTitle(const std::string& title);
  std::string toolTip() const override;
  virtual void setToolTip(const std::string& toolTip);
  bool enabled() const override;
  virtual void setEnabled(bool enabled);

  // Only an item of the script type that runs as administrator (raw value 1) follows the
  // setting; the change goes through the accessors, so subclasses and observers see it.
  void updateStateWithRunAdAdminEnabled(bool enabled) override;

 private:
  DXScriptType type_;
  std::string identifier_;
  std::string title_;
  std::string toolTip_;
  bool enabled_;
};
