#pragma once

// Where the simulated platform must listen for the gateway's connection-point
// query: the feature environment's interface address, a build setting
// ("https://127.0.0.1:18443" unless configured otherwise).

#include <cstdlib>
#include <string>

#include "QVBuildSettings.h"

namespace testsupport {

// Host and port of that address; false when it is not https://host:port.
inline bool InterfaceHostPort(std::string& host, int& port) {
  const std::string addr = QVBuildSettings::kFeatureInterfaceAddr;
  const std::string scheme = "https://";
  if (addr.rfind(scheme, 0) != 0) return false;
  const std::string rest = addr.substr(scheme.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  host = rest.substr(0, colon);
  port = std::atoi(rest.c_str() + colon + 1);
  return port > 0;
}

}  // namespace testsupport
