#pragma once

// Counting this process's open file descriptors, to show that a component
// leaves none behind.

#include <string>
#include <vector>

#include "support/dir_entries.h"

namespace testsupport {

// The entries of /proc/self/fd (the directory's own descriptor included, so
// compare counts taken the same way), or -1 when it cannot be read. Listed
// as dir_entries.h lists, since a loop thread may be closing descriptors.
inline int CountOpenDescriptors() {
  std::vector<std::string> names;
  if (!ListFolder("/proc/self/fd", &names)) return -1;
  return static_cast<int>(names.size());
}

}  // namespace testsupport
