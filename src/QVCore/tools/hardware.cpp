#include "tools/hardware.h"

#include <sched.h>
#include <unistd.h>

int Hardware::GetCPUs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int Hardware::GetUsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return GetCPUs();
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}
