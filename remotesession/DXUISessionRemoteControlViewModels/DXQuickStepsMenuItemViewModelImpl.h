#pragma once

#include <cstdint>
#include <memory>

#include "platform/foundation/KeyValueObserving.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXExport.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModels.h"

// A quick-steps menu item. Every property is observable; the initialiser does not notify.
class DX_EXPORT DXQuickStepsMenuItemViewModelImpl
    : public DXQuickStepsMenuItemViewModel,
      public platform::foundation::KeyValueObservable {
 public:
  // `enabled` is true only when `available` has raw value 1. The rule lives here alone: later
  // assignments of `available` or `enabled` do not touch each other.
  static std::shared_ptr<DXQuickStepsMenuItemViewModelImpl> initWithType(
      DXQuickStepType type, DXQuickStepAvailable available, std::int64_t tag);
  DXQuickStepsMenuItemViewModelImpl(DXQuickStepType type, DXQuickStepAvailable available,
                                    std::int64_t tag);
  ~DXQuickStepsMenuItemViewModelImpl() override;

  DXQuickStepType type() const override;
  virtual void setType(DXQuickStepType type);
  DXQuickStepAvailable available() const override;
  virtual void setAvailable(DXQuickStepAvailable available);
  bool enabled() const override;
  virtual void setEnabled(bool enabled);
  std::int64_t tag() const override;
  virtual void setTag(std::int64_t tag);

 private:
  DXQuickStepType type_;
  DXQuickStepAvailable available_;
  bool enabled_;
  std::int64_t tag_;
};
