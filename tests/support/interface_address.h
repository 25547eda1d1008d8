#pragma once

// Where a test's simulated platform serves the gateway's connection-point
// query: on the host of the feature environment's interface address (a build
// setting, "https://127.0.0.1:18443" unless configured otherwise), but on a
// port the kernel picks, never the setting's own port, so two runs of the
// suite, or the suite beside the demo, never collide. The core is pointed at
// it through its test seam (QVRazozProxy::SetFeatureInterfaceAddrForTesting),
// and a console program a test starts through GatewayProcess is handed the
// same address.

#include <string>

#include "QVBuildSettings.h"
#include "QVRazozProxy.h"
#include "sim_platform_server.h"

namespace testsupport {

// The host of the feature environment's interface address ("" when the
// setting is not https://host[:port]). A simulated platform listens there on
// port 0.
inline std::string InterfaceHost() {
  const std::string addr = QVBuildSettings::kFeatureInterfaceAddr;
  const std::string scheme = "https://";
  if (addr.rfind(scheme, 0) != 0) return "";
  const std::string rest = addr.substr(scheme.size());
  return rest.substr(0, rest.rfind(':'));
}

// While it is pointed at a simulated platform, that platform is the feature
// environment's interface host for every orchestrator whose SetDomain runs
// in this process, and for the console programs this process starts; going
// restores the build setting. One at a time in a process; the test's thread
// only.
class InterfaceHostOverride {
 public:
  InterfaceHostOverride() = default;
  explicit InterfaceHostOverride(const qvsim::SimPlatformServer& platform) { PointAt(platform); }
  ~InterfaceHostOverride() {
    if (active) DEVezoROR::QVRazozProxy::SetFeatureInterfaceAddrForTesting("");
  }
  InterfaceHostOverride(const InterfaceHostOverride&) = delete;
  InterfaceHostOverride& operator=(const InterfaceHostOverride&) = delete;

  // `platform` must be listening (its address carries the port it got).
  void PointAt(const qvsim::SimPlatformServer& platform) {
    DEVezoROR::QVRazozProxy::SetFeatureInterfaceAddrForTesting(platform.Domain());
    active = true;
  }

 private:
  bool active = false;
};

}  // namespace testsupport
