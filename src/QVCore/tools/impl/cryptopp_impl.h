#pragma once

// The crypto tool-set over Crypto++. See tools/interface/crypto_interface.h
// for the result convention and the thread contracts.

#include <mutex>
#include <string>
#include <vector>

#include <cryptopp/cryptlib.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "tools/interface/crypto_interface.h"

class Base64_Impl : public I_Base64 {
 public:
  std::string Encode(const std::string& msg) override;
  std::string Decode(const std::string& msg) override;
};

// A generator seeded from the operating system's random source whose use is
// serialised, so that the RSA operations of one object may run on several
// threads at once (the pool itself is not thread-safe). Every other way of
// drawing from a Crypto++ generator ends in GenerateBlock.
class LockedRandomPool : public CryptoPP::RandomNumberGenerator {
 public:
  void GenerateBlock(CryptoPP::byte* output, size_t size) override;
  std::string AlgorithmName() const override { return "LockedRandomPool"; }

 private:
  std::mutex mutex;
  CryptoPP::AutoSeededRandomPool pool;
};

class RSA_PKCS1v15_Impl : public I_RSA_PKCS1v15 {
 public:
  // Start-up only, before the object is shared. A failed load leaves the
  // previously loaded key of that kind in place.
  bool SetPublicKey(const std::string& key, std::string* err) override;
  bool SetPrivateKey(const std::string& key, std::string* err) override;

  // Any threads, concurrently.
  std::string Encrypt(const std::string& msg, bool* ok, std::string* err) override;
  std::string EncryptHex(const std::string& msg, bool* ok, std::string* err) override;
  std::string Decrypt(const std::string& msg, bool* ok, std::string* err) override;
  std::string DecryptHex(const std::string& msg, bool* ok, std::string* err) override;
  std::vector<char> Sign(const std::string& msg, bool* ok, std::string* err) override;
  std::string SignHex(const std::string& msg, bool* ok, std::string* err) override;
  bool Verify(const std::string& msg, const std::vector<char>& sign, bool* ok,
              std::string* err) override;
  bool VerifyHex(const std::string& msg, const std::string& sign_hex, bool* ok,
                 std::string* err) override;

  // Replaces every occurrence of oldStr in input from left to right, resuming
  // after each inserted replacement; returns input. An empty oldStr changes
  // nothing.
  static std::string& strReplace(std::string& input, const std::string& oldStr,
                                 const std::string& newStr);
  // Strips the PEM markers of "PUBLIC KEY" and "PRIVATE KEY" and every CR, LF
  // and blank, leaving the Base64 of the DER on one line.
  static std::string crypto_PemToOneline(std::string pemKey);

 private:
  std::string decryptBlock(const CryptoPP::RSAES_PKCS1v15_Decryptor& dec,
                           const CryptoPP::byte* block, size_t len);
  bool verifyBytes(const std::string& msg, const CryptoPP::byte* sig, size_t len, bool* ok,
                   std::string* err);

  LockedRandomPool randPool;
  CryptoPP::RSA::PublicKey publicKey;
  CryptoPP::RSA::PrivateKey privateKey;
};

class AES_ECB_Impl : public I_AES_ECB {
 public:
  void SetKey(const std::string& key) override;
  std::string Encrypt(const std::string& msg, bool* ok, std::string* err) override;
  std::string Decrypt(const std::string& msg, bool* ok, std::string* err) override;

 private:
  std::string key;
};
