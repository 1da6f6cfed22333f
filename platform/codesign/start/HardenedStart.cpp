// Linked into every program of the build (cmake/Orvane.cmake): the hardened runtime's checks at
// start, before main.

#include "platform/codesign/HardenedRuntime.h"

namespace {

__attribute__((constructor)) void hardenedStart() {
  platform::codesign::enforceHardenedRuntimeAtStart();
}

}  // namespace
