/*
 * Ties each service type number to its settings domain and start-up notification through one
 * static table, with look-ups by number and by name, and range-checks value type codes. Both
 * look-ups return pointers into that table, so a result stays valid for the life of the program
 * and is not the caller's to free.
 */
#include "ipc/OVNConfigXPCProtocol.h"

const std::array<OVNConfigServiceDomain, 23>& OVNConfigServiceDomains() {
  // Row n must sit at index n - 1, because the look-up by type indexes without comparing
  // serviceType. A list shorter than the declared size would still compile, leaving null domains
  // for the name look-up to compare.
  static constexpr std::array<OVNConfigServiceDomain, 23> rows{{
      {1, "com.orvane.YotPreferences", "com.orvane.YotPreferences.didStart"},
      {2, "com.orvane.UpdatePreferences", "com.orvane.UpdatePreferences.didStart"},
      {3, "com.orvane.NetworkThreatProtection", "com.orvane.NetworkThreatProtection.didStart"},
      {4, "com.orvane.SensorPreferences", "com.orvane.SensorPreferences.didStart"},
      {5, "com.orvane.CommonPreferences", "com.orvane.CommonPreferences.didStart"},
      {6, "com.orvane.ThrumlinePreferences", "com.orvane.ThrumlinePreferences.didStart"},
      {7, "com.orvane.WLKAPreferences", "com.orvane.WLKAPreferences.didStart"},
      {8, "com.orvane.KinfoldPreferences", "com.orvane.KinfoldPreferences.didStart"},
      {9, "com.orvane.RootCauseAnalysis", "com.orvane.RootCauseAnalysis.didStart"},
      {10, "com.orvane.ScansPreferences", "com.orvane.ScansPreferences.didStart"},
      {11, "com.orvane.CoreCustomer", "com.orvane.CoreCustomer.didStart"},
      {12, "com.orvane.CoreEndpoint", "com.orvane.CoreEndpoint.didStart"},
      {13, "com.orvane.Quillmere", "com.orvane.qv.didStart"},
      {14, "com.orvane.kdr.ztna.Preferences", "com.orvane.kdr.ztna.didStart"},
      {15, "com.orvane.WebControlPreferences", "com.orvane.WebControlPreferences.didStart"},
      {16, "com.orvane.AppControl", "com.orvane.AppPreferences.didStart"},
      {17, "com.orvane.LockwardenPreferences", "com.orvane.LockwardenPreferences.didStart"},
      {18, "com.orvane.DeviceControl", "com.orvane.DeviceControlPreferences.didStart"},
      {19, "com.orvane.ExploitDetectionPreferences",
       "com.orvane.ExploitDetectionPreferences.didStart"},
      {20, "com.orvane.VeriRidivPreferences", "com.orvane.VeriRidivPreferences.didStart"},
      {21, "com.orvane.VRXPreferences", "com.orvane.VRXPreferences.didStart"},
      {22, "com.orvane.OrvaneDunmarrowPreferences",
       "com.orvane.OrvaneDunmarrowPreferences.didStart"},
      {23, "com.orvane.QYL4Preferences", "com.orvane.QYL4Preferences.didStart"},
  }};
  return rows;
}

const OVNConfigServiceDomain* OVNConfigServiceDomainForType(std::uint64_t serviceType) {
  const auto& rows = OVNConfigServiceDomains();
  // Rejecting 0 keeps the subtraction below from wrapping. Type 14 reads index 13, the ztna row;
  // 24 gives nullptr.
  if (serviceType < 1 || serviceType > rows.size()) return nullptr;
  return &rows[serviceType - 1];
}

const OVNConfigServiceDomain* OVNConfigServiceDomainForName(const std::string& domain) {
  // The match is exact and on the domain alone: "com.orvane.Quillmere" finds row 13,
  // "com.orvane.qv.didStart" finds nothing.
  for (const auto& row : OVNConfigServiceDomains())
    if (domain == row.domain) return &row;
  return nullptr;
}

// Relies on the codes running from 1 to 9 without a gap, so 0 and 10 both fail.
bool OVNConfigValueTypeIsValid(std::uint64_t code) {
  return code >= OVNConfigValueTypeObject && code <= OVNConfigValueTypeData;
}
