#pragma once

#include "platform/foundation/Value.h"
#include "platform/keychain/Certificate.h"
#include "platform/keychain/Status.h"

namespace platform::keychain {

// Trust settings of the administrator domain: for a certificate, the list of its usage
// constraints; an empty list means "trusted as a root for every use". Kept machine-wide, apart
// from any keychain, in the property list "/Library/Security/Trust Settings/Admin.plist" under
// the root prefix (nothing secret is in it), keyed by the SHA-1 of the certificate.
namespace TrustSettings {

// errSecItemNotFound when the certificate has no settings.
Status copyAdminTrustSettings(const Certificate& certificate, foundation::Value::Array* out);
Status setAdminTrustSettings(const Certificate& certificate,
                             const foundation::Value::Array& settings);
// errSecItemNotFound when there was nothing to remove.
Status removeAdminTrustSettings(const Certificate& certificate);

std::string adminStorePath();

}  // namespace TrustSettings
}  // namespace platform::keychain
