/*
 * Keeps a name per thread for diagnostics, falling back to the system's thread name, or to empty
 * text when that fails.
 */
#include "Installer/Installer/OVNThreadName.h"

#include <pthread.h>

namespace {
thread_local std::string currentName;
}  // namespace

void OVNSetCurrentThreadName(std::string name) { currentName = std::move(name); }

std::string OVNCurrentThreadName() {
  if (!currentName.empty()) return currentName;
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}
