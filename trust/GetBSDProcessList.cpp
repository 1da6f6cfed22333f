#include "trust/GetBSDProcessList.h"

#include "platform/codesign/AuditToken.h"

#include <dirent.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Fills a record from /proc/<pid>; false when the process went away meanwhile.
bool readProcess(pid_t pid, kinfo_proc& record) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) {
    return false;
  }
  auto token = platform::codesign::AuditToken::forPid(pid);
  if (!token) {
    return false;
  }
  std::memset(&record, 0, sizeof record);
  record.p_pid = pid;
  record.p_ppid = static_cast<std::int32_t>(ppid);
  record.p_uid = token->uid;
  record.p_gid = token->gid;
  record.p_starttime = token->startTime;
  std::string comm = stat.substr(open + 1, close - open - 1);
  std::strncpy(record.p_comm, comm.c_str(), sizeof record.p_comm - 1);
  return true;
}

}  // namespace

int GetBSDProcessList(kinfo_proc** procList, std::size_t* procCount) {
  assert(procList != nullptr);
  assert(*procList == nullptr);
  assert(procCount != nullptr);
  *procCount = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    return errno;
  }
  std::vector<kinfo_proc> records;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) {
      continue;
    }
    kinfo_proc record;
    if (readProcess(static_cast<pid_t>(pid), record)) {
      records.push_back(record);
    }
    errno = 0;
  }
  int status = errno;
  ::closedir(dir);
  if (status != 0) {
    return status;
  }
  auto* buffer = static_cast<kinfo_proc*>(std::malloc(records.size() * sizeof(kinfo_proc) + 1));
  if (!buffer) {
    return ENOMEM;
  }
  std::memcpy(buffer, records.data(), records.size() * sizeof(kinfo_proc));
  *procList = buffer;
  *procCount = records.size();
  return 0;
}
