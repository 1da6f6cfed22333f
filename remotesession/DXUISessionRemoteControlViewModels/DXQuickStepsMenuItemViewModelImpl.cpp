/*
 * Implements an observable menu item whose enabled flag is worked out once, at construction, and
 * is independent state afterwards. Setters store the value and then announce the property's key.
 */
#include "remotesession/DXUISessionRemoteControlViewModels/DXQuickStepsMenuItemViewModelImpl.h"

std::shared_ptr<DXQuickStepsMenuItemViewModelImpl> DXQuickStepsMenuItemViewModelImpl::initWithType(
    DXQuickStepType type, DXQuickStepAvailable available, std::int64_t tag) {
  return std::make_shared<DXQuickStepsMenuItemViewModelImpl>(type, available, tag);
}

// Available (1) starts the item enabled; PartnerTooOld (4) starts it disabled.
DXQuickStepsMenuItemViewModelImpl::DXQuickStepsMenuItemViewModelImpl(DXQuickStepType type,
                                                                     DXQuickStepAvailable available,
                                                                     std::int64_t tag)
    : type_(type), available_(available), enabled_(DXEnumRawValue(available) == 1), tag_(tag) {}

DXQuickStepsMenuItemViewModelImpl::~DXQuickStepsMenuItemViewModelImpl() = default;

DXQuickStepType DXQuickStepsMenuItemViewModelImpl::type() const { return type_; }
// The field is written before the notification, so an observer that reads type() in response sees
// the new value. Assigning an equal value notifies too.
void DXQuickStepsMenuItemViewModelImpl::setType(DXQuickStepType type) {
  type_ = type;
  didChangeValueForKey("type");
}

DXQuickStepAvailable DXQuickStepsMenuItemViewModelImpl::available() const { return available_; }
// An item built with NotPermitted stays disabled after setAvailable(Available) until
// setEnabled(true) is called.
void DXQuickStepsMenuItemViewModelImpl::setAvailable(DXQuickStepAvailable available) {
  available_ = available;
  didChangeValueForKey("available");
}

bool DXQuickStepsMenuItemViewModelImpl::enabled() const { return enabled_; }
void DXQuickStepsMenuItemViewModelImpl::setEnabled(bool enabled) {
  enabled_ = enabled;
  didChangeValueForKey("enabled");
}

std::int64_t DXQuickStepsMenuItemViewModelImpl::tag() const { return tag_; }
void DXQuickStepsMenuItemViewModelImpl::setTag(std::int64_t tag) {
  tag_ = tag;
  didChangeValueForKey("tag");
}
