/*
 * Makes two independent RSA pairs and splits them, so the broker holds the platform private and
 * developer public halves and the gateway the other two.
 */
#include "sim_keys.h"

#include "support/rsa_keys.h"

namespace qvsim {

SimKeySet GenerateKeySet(unsigned platformBits, unsigned developerBits) {
  const testsupport::RsaKeyPair platform = testsupport::GenerateRsaKeyPair(platformBits);
  const testsupport::RsaKeyPair developer = testsupport::GenerateRsaKeyPair(developerBits);
  SimKeySet set;
  set.broker.platformPrivateKey = platform.privatePem;
  set.broker.developerPublicKey = developer.publicPem;
  set.platformPublicKey = platform.publicPem;
  set.developerPrivateKey = developer.privatePem;
  return set;
}

}  // namespace qvsim
