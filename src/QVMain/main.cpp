#include <cstdio>

// The console application (configuration, login steps, command loop) is not
// part of this build yet; until it is, the program only proves that the core
// library links and says so.
int main() {
  std::printf("qv_gateway: core library built; the console application is not available in this version yet.\n");
  return 0;
}
