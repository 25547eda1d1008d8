#pragma once

// The resident memory of this process, for tests that bound what a burst
// may cost.

#include <cstddef>
#include <fstream>
#include <string>

namespace testsupport {

// VmRSS from /proc/self/status, in bytes; 0 when it cannot be read.
inline size_t RssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace testsupport
