// Linked only into the tests' build of the console program
// (qv_gateway_for_tests), never into qv_gateway: before main runs, it takes
// the feature environment's interface address from the variable below, so a
// test's simulated platform can listen on a port the kernel picked and the
// program still finds it. Unset or empty: the build setting, as in the
// gateway program itself.

#include <cstdlib>

#include "QVRazozProxy.h"
#include "main/feature_interface_env.h"

namespace {

// Runs while the program is still single-threaded, so reading the
// environment races with nothing.
const bool kFeatureInterfaceTaken = [] {
  const char* addr = std::getenv(consoletest::kFeatureInterfaceEnv);
  if (addr != nullptr && *addr != '\0') DEVezoROR::QVRazozProxy::SetFeatureInterfaceAddrForTesting(addr);
  return true;
}();

}  // namespace
