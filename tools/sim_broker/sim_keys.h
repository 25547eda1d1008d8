#pragma once

// Key material of the simulated broker. Test keys only: made fresh for each
// run, never real ones.

#include <string>

namespace qvsim {

// What the broker's side holds: the platform's private key (it decrypts the
// init request and signs every body it sends) and the developer's public key
// (it verifies every body it receives and encrypts the init answer). PEM or
// one-line Base64, as the gateway's key files.
struct SimKeys {
  std::string platformPrivateKey;
  std::string developerPublicKey;
};

// A matching set for both sides.
struct SimKeySet {
  SimKeys broker;
  std::string platformPublicKey;    // the gateway's platform key (PEM)
  std::string developerPrivateKey;  // the gateway's developer key (PEM)
};

// Two fresh RSA pairs: the platform's of `platformBits`, the developer's of
// `developerBits` (the protocol's signature field fits 1024-bit keys).
SimKeySet GenerateKeySet(unsigned platformBits = 1024, unsigned developerBits = 1024);

}  // namespace qvsim
