#pragma once

// A machine of its own for a test run or the demo: the calling process (and every program it
// starts afterwards) moves into fresh network, host-name (UTS) and mount namespaces, so that the
// host's name, addresses and name servers are out of reach and every packet stays inside. Only
// test support and the demo driver use it; it needs root.

#include <string>

namespace platform::testing {

struct IsolatedHost {
  std::string hostName;    // at most 64 bytes
  std::string domainName;  // the NIS domain name the host reports; at most 64 bytes
  // An address with its prefix ("10.213.0.2/24") on one end of a veth pair whose other end is
  // up too, and the default route through `gateway` on it (onlink: nothing answers there).
  std::string address;
  std::string gateway;
  // Bind-mounted over /etc/hosts and /etc/resolv.conf in the private mount table (a file the host
  // lacks is left out): this process and its children see these, the host keeps its own.
  std::string hostsFile;
  std::string resolverFile;
};

// Moves the calling process into the namespaces and sets them up: loopback up, the veth pair,
// the address and route (through `ip`), the host and domain names, the two files. Call before
// starting threads that open sockets: threads started earlier stay in the host's network
// namespace. Empty on success, else why not: not root, a name that is too long (both checked
// before anything changes), unshare refused, a failed `ip` command (its words and output), a
// failed mount. After a failure past unshare the process stays in the new namespaces with what
// was set up so far (loopback at least, when `ip` works).
std::string enterIsolatedHost(const IsolatedHost& host);

// Makes the calling process the first process (pid 1) of a new pid namespace: it forks; the
// parent waits for the child and ends with its status (without exit-time handlers: a sanitizer's
// leak check would start its helper in a namespace whose first process has ended); the child
// returns and goes on as process 1, ended with SIGKILL when the waiting parent ends (Ctrl-C).
// Programs it starts have parent 1. Empty on success (in the child), else why not, with nothing
// changed. Call before starting threads.
std::string becomeFirstProcessOfPidNamespace();

// A private mount table with a /proc of the calling process's own pid namespace, so that
// /proc/<pid> names the processes a peer's socket reports there. Empty on success, else the step
// that failed.
std::string mountPrivateProc();

}  // namespace platform::testing
