/*
 * Takes a snapshot of the process table in two steps, first the pids and then one record for each,
 * and copies the records into a malloc buffer for the caller.
 */
#include "trust/GetBSDProcessList.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

int GetBSDProcessList(kinfo_proc** procList, std::size_t* procCount) {
  assert(procList != nullptr);
  assert(*procList == nullptr);
  assert(procCount != nullptr);
  *procCount = 0;
  int failure = 0;
  const auto pids = platform::sys::processIdentifiers(&failure);
  if (!pids) {
    return failure;
  }
  std::vector<kinfo_proc> records;
  records.reserve(pids->size());
  for (const pid_t pid : *pids) {
    // A process that went away meanwhile is left out.
    if (const auto record = platform::sys::processRecord(pid)) {
      records.push_back(platform::sys::tableRecord(*record));
    }
  }
  // The extra byte keeps the size above zero: malloc(0) may return null, which the next test would
  // take for lack of memory.
  auto* buffer = static_cast<kinfo_proc*>(std::malloc(records.size() * sizeof(kinfo_proc) + 1));
  if (!buffer) {
    return ENOMEM;
  }
  std::memcpy(buffer, records.data(), records.size() * sizeof(kinfo_proc));
  *procList = buffer;
  *procCount = records.size();
  return 0;
}
