#pragma once

// RSA key pairs made at test time, in the forms the gateway's key files use:
// PEM with the "PUBLIC KEY" (X.509 SubjectPublicKeyInfo) and "PRIVATE KEY"
// (PKCS#8) labels, and the bare one-line Base64 of the DER.

#include <string>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

namespace testsupport {

struct RsaKeyPair {
  std::string publicDerBase64;   // one line
  std::string privateDerBase64;  // one line
  std::string publicPem;         // LF line ends, 64 characters a line
  std::string privatePem;
};

inline std::string OneLineBase64(const std::string& der) {
  std::string out;
  CryptoPP::StringSource src(der, true,
                             new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

inline std::string ToPem(const std::string& label, const std::string& oneLine) {
  std::string pem = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < oneLine.size(); i += 64) pem += oneLine.substr(i, 64) + "\n";
  pem += "-----END " + label + "-----\n";
  return pem;
}

inline RsaKeyPair GenerateRsaKeyPair(unsigned bits) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey priv;
  priv.GenerateRandomWithKeySize(rng, bits);
  CryptoPP::RSA::PublicKey pub(priv);
  std::string privDer, pubDer;
  CryptoPP::StringSink privSink(privDer);
  priv.DEREncode(privSink);
  CryptoPP::StringSink pubSink(pubDer);
  pub.DEREncode(pubSink);
  RsaKeyPair pair;
  pair.publicDerBase64 = OneLineBase64(pubDer);
  pair.privateDerBase64 = OneLineBase64(privDer);
  pair.publicPem = ToPem("PUBLIC KEY", pair.publicDerBase64);
  pair.privatePem = ToPem("PRIVATE KEY", pair.privateDerBase64);
  return pair;
}

// Whether any run of 12 characters of a key's Base64 shows up in `text`: a
// check that an error text or a log line carries no key material.
inline bool LeaksKey(const std::string& text, const std::string& keyBase64) {
  for (size_t i = 0; i + 12 <= keyBase64.size(); i += 4)
    if (text.find(keyBase64.substr(i, 12)) != std::string::npos) return true;
  return false;
}

}  // namespace testsupport
