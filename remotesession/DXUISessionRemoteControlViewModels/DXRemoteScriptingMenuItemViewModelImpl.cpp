/*
 * Implements an observable menu item for a script, whose setters store a value and then announce
 * its key. Besides the plain setters, one method applies a run-as-administrator switch to the
 * enabled flag, depending on the item's type.
 */
#include "remotesession/DXUISessionRemoteControlViewModels/DXRemoteScriptingMenuItemViewModelImpl.h"

#include <utility>

// The strings are taken by value and moved on through make_shared into the fields, so a caller
// passing temporaries pays for no copy.
std::shared_ptr<DXRemoteScriptingMenuItemViewModelImpl>
DXRemoteScriptingMenuItemViewModelImpl::initWithType(DXScriptType type, std::string identifier,
                                                     std::string title, std::string toolTip,
                                                     bool enabled) {
  return std::make_shared<DXRemoteScriptingMenuItemViewModelImpl>(
      type, std::move(identifier), std::move(title), std::move(toolTip), enabled);
}

// Fills the fields directly instead of through the setters, so construction announces nothing.
DXRemoteScriptingMenuItemViewModelImpl::DXRemoteScriptingMenuItemViewModelImpl(
    DXScriptType type, std::string identifier, std::string title, std::string toolTip, bool enabled)
    : type_(type),
      identifier_(std::move(identifier)),
      title_(std::move(title)),
      toolTip_(std::move(toolTip)),
      enabled_(enabled) {}

DXRemoteScriptingMenuItemViewModelImpl::~DXRemoteScriptingMenuItemViewModelImpl() = default;

DXScriptType DXRemoteScriptingMenuItemViewModelImpl::type() const { return type_; }
void DXRemoteScriptingMenuItemViewModelImpl::setType(DXScriptType type) {
  type_ = type;
  didChangeValueForKey("type");
}

std::string DXRemoteScriptingMenuItemViewModelImpl::identifier() const { return identifier_; }
// Store first, then notify: an observer calling identifier() gets the new string. There is no
// equality check.
void DXRemoteScriptingMenuItemViewModelImpl::setIdentifier(const std::string& identifier) {
  identifier_ = identifier;
  didChangeValueForKey("identifier");
}

std::string DXRemoteScriptingMenuItemViewModelImpl::title() const { return title_; }
void DXRemoteScriptingMenuItemViewModelImpl::setTitle(const std::string& title) {
  title_ = title;
  didChangeValueForKey("title");
}

std::string DXRemoteScriptingMenuItemViewModelImpl::toolTip() const { return toolTip_; }
void DXRemoteScriptingMenuItemViewModelImpl::setToolTip(const std::string& toolTip) {
  toolTip_ = toolTip;
  didChangeValueForKey("toolTip");
}

bool DXRemoteScriptingMenuItemViewModelImpl::enabled() const { return enabled_; }
void DXRemoteScriptingMenuItemViewModelImpl::setEnabled(bool enabled) {
  enabled_ = enabled;
  didChangeValueForKey("enabled");
}

// Raw value 1 is RunAsAdministrator; for a Standard item (0) the call changes and announces
// nothing. The type is read at call time, so a later setType does not reapply the switch.
void DXRemoteScriptingMenuItemViewModelImpl::updateStateWithRunAdAdminEnabled(bool enabled) {
  if (DXEnumRawValue(type()) == 1) setEnabled(enabled);
}
