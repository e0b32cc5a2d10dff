// Test and benchmark support: what /proc tells of a running process.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace velmora::test {

// The field AName ("VmRSS", "Threads", ...) of /proc/APid/status as a number (kB for sizes);
// -1 when it cannot be read.
inline long ProcStatusField(pid_t APid, const std::string& AName) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(AName + ":", 0) == 0) return std::atol(line.c_str() + AName.size() + 1);
  return -1;
}

}  // namespace velmora::test
