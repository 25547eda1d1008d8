#include "tools/hardware.h"

#include <unistd.h>

int Hardware::GetCPUs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}
