#pragma once

class Hardware {
 public:
  // Processors currently online (at least 1). Any thread.
  static int GetCPUs();
  // The CPUs this process may run on (its affinity mask, which taskset, a
  // container's cpuset or a service manager may narrow), at least 1; all
  // online CPUs when the mask cannot be read. Any thread; the calling
  // thread's mask is the one read.
  static int GetUsableCPUs();
};
