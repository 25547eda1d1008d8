#pragma once

// Loads a simulated broker's matching keys into the gateway's tools
// singleton: the platform's public key and the developer's private key.
// Start-up only: call it before any connection exists (SetUpTestSuite).

#include <string>

#include "QVTools.h"
#include "sim_keys.h"
#include "support/temp_dir.h"

namespace testsupport {

// Empty on success, else the loader's error text.
inline std::string InstallGatewayKeys(const qvsim::SimKeySet& keys) {
  TempDir dir;
  WriteFile(dir.File("dev_priv.pem"), keys.developerPrivateKey);
  std::string err;
  DEVezoROR::QVTools* tools = DEVezoROR::QVTools::Singleton();
  if (!tools->SetPrivateKeyPath(dir.File("dev_priv.pem"), err)) return "developer key: " + err;
  if (!tools->SetPlatPubKey(keys.platformPublicKey, err)) return "platform key: " + err;
  tools->InitDeviceNo(err);
  return {};
}

}  // namespace testsupport
