#pragma once

// Counting this process's open file descriptors, to show that a component
// leaves none behind.

#include <dirent.h>

namespace testsupport {

// The entries of /proc/self/fd (the directory's own descriptor included, so
// compare counts taken the same way), or -1 when it cannot be read.
inline int CountOpenDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace testsupport
