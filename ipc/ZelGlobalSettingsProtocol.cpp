/*
 * Builds the table that describes the settings protocol to distributed objects, one row per
 * operation, and registers it under kProtocolName on first use.
 */
#include "ipc/ZelGlobalSettingsProtocol.h"

using platform::xpc::DistantProtocol;

// The first call registers; threads that arrive meanwhile wait for it, and later calls reuse the
// result.
std::shared_ptr<const DistantProtocol> ZelGlobalSettingsProtocol::registerDistantProtocol() {
  // A row holds the selector, its argument count (one per colon) and whether it is one-way.
  // setBool:forKey:sender: takes 3 and returns nothing, so true; persistBlob:forKey:sender: also
  // takes 3 but answers a bool, so false. The holder is allocated with new and never deleted, so
  // it stays usable while other statics are destroyed at exit.
  static const auto& protocol = *new auto(DistantProtocol::registerProtocol(
      kProtocolName, {
                         {"registerDefaults:", 1, true},
                         {"restoreDefaultsForKeys:sender:", 2, true},
                         {"dictionaryRepresentation", 0, false},
                         {"versionDictionary", 0, false},
                         {"defaultSubscription", 0, false},
                         {"integerForKey:", 1, false},
                         {"unsignedIntForKey:", 1, false},
                         {"doubleForKey:", 1, false},
                         {"boolForKey:", 1, false},
                         {"setObject:forKey:sender:", 3, true},
                         {"setInteger:forKey:sender:", 3, true},
                         {"setDouble:forKey:sender:", 3, true},
                         {"setBool:forKey:sender:", 3, true},
                         {"removeObjectForKey:sender:", 2, true},
                         {"isDefault:", 1, false},
                         {"validateSettings", 0, false},
                         {"persistBlob:forKey:sender:", 3, false},
                         {"deletePersistedBlobForKey:", 1, true},
                         {"persistedBlobKeys", 0, false},
                         {"objectForKey:ofType:", 2, false},
                         {"objectForKey:", 1, false},
                         {"stringForKey:", 1, false},
                         {"arrayForKey:", 1, false},
                         {"dictionaryForKey:", 1, false},
                         {"dataForKey:", 1, false},
                         {"persistedBlobForKey:", 1, false},
                         {"executeCommand:", 1, false},
                     }));
  return protocol;
}
