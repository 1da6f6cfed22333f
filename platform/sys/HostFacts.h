#pragma once

// What the management client reports about this host: its names, its workgroup and whether a user
// is a local account. Files are read under the root prefix (platform/sys/Paths.h), so tests hand
// in their own.

#include <optional>
#include <string>
#include <vector>

namespace platform::sys {

// The user-facing name of the computer: PRETTY_HOSTNAME of <root>/etc/machine-info (as
// hostnamectl writes it, quotes and escapes removed), else the host name.
std::string computerName();
// The host's localized name: the same as the computer name on this system.
std::string localizedHostName();
// The SMB workgroup: "workgroup" of the [global] section of <root>/etc/samba/smb.conf; nothing
// when the file, the section or the entry is missing.
std::optional<std::string> smbWorkgroup();
// The names of this host in the order it reports them: the host name, then the canonical name the
// resolver gives for it when that differs.
std::vector<std::string> hostNames();
// Whether a user is an account of this machine: listed in <root>/etc/passwd. (Directory-domain
// mobile accounts do not exist here.)
bool isLocalUser(const std::string& userName);

}  // namespace platform::sys
