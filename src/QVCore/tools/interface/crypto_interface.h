#pragma once

// The three crypto primitives the gateway speaks: RSA PKCS#1 v1.5 (encryption
// and SHA-1 signatures), AES in ECB mode with PKCS#7 padding, and Base64.
//
// All texts are byte strings: std::string is used as a byte container and raw
// results (ciphertexts, plaintexts) come back in it unchanged.
//
// Result convention of every operation with `ok` and `err`: both may be null.
// On success *ok is set to true and *err is left untouched; on failure *ok is
// set to false, *err receives a description of the failure and the result is
// empty (or false). Callers clear *err before the call. No description ever
// carries key material or message content.

#include <string>
#include <vector>

class I_Base64 {
 public:
  virtual ~I_Base64() = default;
  // Standard alphabet, "=" padding, no line breaks. Never fails.
  virtual std::string Encode(const std::string& msg) = 0;
  // Skips every character outside the standard alphabet ("=", blanks, line
  // breaks and anything else); leftover bits that do not fill a byte are
  // dropped. Never fails.
  virtual std::string Decode(const std::string& msg) = 0;
};

// Thread contract: the key setters run once before the object is shared; all
// other operations may then run concurrently on any threads.
class I_RSA_PKCS1v15 {
 public:
  virtual ~I_RSA_PKCS1v15() = default;
  // Load an X.509 SubjectPublicKeyInfo RSA key, as PEM ("PUBLIC KEY" label)
  // or as the bare Base64 of its DER on one or more lines.
  virtual bool SetPublicKey(const std::string& key, std::string* err) = 0;
  // Load an unencrypted PKCS#8 PrivateKeyInfo RSA key, as PEM ("PRIVATE KEY"
  // label) or as bare Base64 of its DER.
  virtual bool SetPrivateKey(const std::string& key, std::string* err) = 0;

  // Public key. One block: at most k-11 bytes in, Base64 of k bytes out.
  virtual std::string Encrypt(const std::string& msg, bool* ok, std::string* err) = 0;
  // Public key. Any length, cut into k-11 byte chunks; the raw k-byte
  // ciphertext blocks concatenated (raw bytes, not hexadecimal text).
  virtual std::string EncryptHex(const std::string& msg, bool* ok, std::string* err) = 0;
  // Private key. Base64 of exactly one k-byte block.
  virtual std::string Decrypt(const std::string& msg, bool* ok, std::string* err) = 0;
  // Private key. Raw concatenated k-byte blocks; the plaintexts concatenated.
  virtual std::string DecryptHex(const std::string& msg, bool* ok, std::string* err) = 0;
  // Private key. SHA-1 PKCS#1 v1.5 signature, k raw bytes.
  virtual std::vector<char> Sign(const std::string& msg, bool* ok, std::string* err) = 0;
  // Private key. The same signature as 2k upper-case hexadecimal digits.
  virtual std::string SignHex(const std::string& msg, bool* ok, std::string* err) = 0;
  // Public key. *ok is true whenever the check could be made, also when the
  // signature does not match (the result is then false).
  virtual bool Verify(const std::string& msg, const std::vector<char>& sign, bool* ok,
                      std::string* err) = 0;
  virtual bool VerifyHex(const std::string& msg, const std::string& sign_hex, bool* ok,
                         std::string* err) = 0;
};

// Made, used and released by one thread within one call.
class I_AES_ECB {
 public:
  virtual ~I_AES_ECB() = default;
  // The raw AES key: 16, 24 or 32 bytes (any other length fails on use).
  virtual void SetKey(const std::string& key) = 0;
  // PKCS#7 padded; the result is a multiple of 16 bytes.
  virtual std::string Encrypt(const std::string& msg, bool* ok, std::string* err) = 0;
  // Fixed failure texts callers rely on:
  //   "StreamTransformationFilter: invalid PKCS #7 block padding found"
  //   "StreamTransformationFilter: ciphertext length is not a multiple of block size"
  virtual std::string Decrypt(const std::string& msg, bool* ok, std::string* err) = 0;
};
