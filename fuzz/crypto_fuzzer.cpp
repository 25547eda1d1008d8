// The crypto wrappers of the tools singleton fed garbage: Base64, AES-ECB
// under fixed keys, RSA decryption and signature checks under a key pair made
// once at start (the same pair serves as the platform's and the developer's
// key, so that what one side makes the other can take back).
//
// Input: byte 0 picks the operation, byte 1 a parameter (key choice, bit to
// flip), the rest is the data.
//
// Checks, besides the sanitizers: garbage gives an error text or a result,
// never a crash or a hang; every wrapper gives back what its counterpart made;
// a changed signature never verifies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QVTools.h"
#include "fuzz_check.h"
#include "support/rsa_keys.h"
#include "support/temp_dir.h"

namespace {

using DEVezoROR::QVTools;

constexpr size_t kKeyBytes = 128;  // 1024-bit keys: fast, and what the gateway's keys are
constexpr size_t kMaxPlainBlock = kKeyBytes - 11;

testsupport::RsaKeyPair* g_keys = nullptr;

QVTools* Tools() { return QVTools::Singleton(); }

void LoadGoodKeys() {
  std::string err;
  FUZZ_CHECK(Tools()->SetPlatPubKey(g_keys->publicDerBase64, err), "platform key loads");
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("priv.pem"), g_keys->privatePem);
  FUZZ_CHECK(Tools()->SetPrivateKeyPath(dir.File("priv.pem"), err), "developer key loads");
}

std::string AesKey(uint8_t pick) {
  static const std::string keys[] = {
      "0123456789abcdef",
      "0123456789abcdef01234567",
      "0123456789abcdef0123456789abcdef",
  };
  return keys[pick % 3];
}

void Base64(const std::string& data) {
  const std::string decoded = Tools()->Base64Decode(data);
  FUZZ_CHECK(decoded.size() <= data.size() * 3 / 4 + 3, "decoding never grows the data");
  const std::string encoded = Tools()->Base64Encode(data);
  FUZZ_CHECK(encoded.size() == (data.size() + 2) / 3 * 4, "padded encoding length");
  FUZZ_CHECK(Tools()->Base64Decode(encoded) == data, "Base64 round trip");
}

void Aes(uint8_t pick, const std::string& data) {
  const std::string key = AesKey(pick);
  std::string err = "stale";
  const std::string plain = Tools()->AESDecrypt(key, data, err);
  if (err.empty()) {
    FUZZ_CHECK(data.size() % 16 == 0 && !data.empty(), "only whole blocks decrypt");
    FUZZ_CHECK(plain.size() < data.size() && plain.size() + 16 >= data.size(), "padding of 1..16 bytes");
  }
  const std::string sealed = Tools()->AESEncrypt(key, data, err);
  FUZZ_CHECK(err.empty(), "encryption under a good key works");
  FUZZ_CHECK(sealed.size() % 16 == 0 && sealed.size() > data.size(), "PKCS#7 padded");
  const std::string opened = Tools()->AESDecrypt(key, sealed, err);
  FUZZ_CHECK(err.empty() && opened == data, "AES round trip");
}

void AesBadKey(uint8_t pick, const std::string& data) {
  const std::string key(pick % 40, 'k');
  std::string err;
  (void)Tools()->AESEncrypt(key, data, err);
  const bool goodLength = key.size() == 16 || key.size() == 24 || key.size() == 32;
  if (!goodLength) FUZZ_CHECK(!err.empty(), "a key of the wrong length fails");
  (void)Tools()->AESDecrypt(key, data, err);
  if (!goodLength) FUZZ_CHECK(!err.empty(), "a key of the wrong length fails");
}

void RsaDecrypt(const std::string& data) {
  std::string err;
  std::string plain = Tools()->PrivRSADecrypt(data, err);
  if (err.empty()) FUZZ_CHECK(plain.size() <= kMaxPlainBlock, "one block of plaintext at most");
  plain = Tools()->PrivRSADecrypt(Tools()->Base64Encode(data), err);
  if (err.empty()) FUZZ_CHECK(plain.size() <= kMaxPlainBlock, "one block of plaintext at most");
  plain = Tools()->PrivRSADecryptHex(data, err);
  if (err.empty()) {
    FUZZ_CHECK(data.size() % kKeyBytes == 0, "only whole blocks decrypt");
    FUZZ_CHECK(plain.size() <= data.size() / kKeyBytes * kMaxPlainBlock, "block-wise plaintext");
  }
}

void RsaRoundTrip(const std::string& data) {
  std::string err;
  const std::string block = data.substr(0, kMaxPlainBlock);
  const std::string sealed = Tools()->PlatRSAEncrypt(block, err);
  FUZZ_CHECK(err.empty(), "one block encrypts");
  const std::string opened = Tools()->PrivRSADecrypt(sealed, err);
  FUZZ_CHECK(err.empty() && opened == block, "RSA one-block round trip");

  const std::string chunk = data.substr(0, 3 * kMaxPlainBlock);
  const std::string blocks = Tools()->PlatRSAEncryptHex(chunk, err);
  FUZZ_CHECK(err.empty(), "any length encrypts block-wise");
  FUZZ_CHECK(blocks.size() % kKeyBytes == 0, "whole blocks");
  const std::string back = Tools()->PrivRSADecryptHex(blocks, err);
  FUZZ_CHECK(err.empty() && back == chunk, "RSA block-wise round trip");
}

void RsaVerify(uint8_t pick, const std::string& data) {
  std::string err;
  const std::string msg = "a message that was signed";
  const std::vector<char> garbage(data.begin(), data.end());
  FUZZ_CHECK(!Tools()->PlatRSAVerify(msg, garbage, err) || data.size() == kKeyBytes,
             "garbage of the wrong length never verifies");
  (void)Tools()->PlatRSAVerifyHex(msg, data, err);

  std::vector<char> sign = Tools()->PrivRSASign(data, err);
  FUZZ_CHECK(err.empty() && sign.size() == kKeyBytes, "signing works");
  FUZZ_CHECK(Tools()->PlatRSAVerify(data, sign, err) && err.empty(), "own signature verifies");
  const std::string hex = Tools()->PrivRSASignHex(data, err);
  FUZZ_CHECK(err.empty() && hex.size() == 2 * kKeyBytes, "hex signature");
  FUZZ_CHECK(Tools()->PlatRSAVerifyHex(data, hex, err) && err.empty(), "own hex signature verifies");
  sign[pick % kKeyBytes] ^= static_cast<char>(1u << (pick % 8));
  FUZZ_CHECK(!Tools()->PlatRSAVerify(data, sign, err), "a changed signature fails");
  FUZZ_CHECK(err.empty(), "a mismatch is not an error");
}

void KeyText(const std::string& data) {
  std::string err;
  if (Tools()->SetPlatPubKey(data, err)) {
    LoadGoodKeys();  // a mutated key that still loads: put the real one back
  } else {
    FUZZ_CHECK(err == "Failed to load key!", "fixed text, no key material");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdStreams();
  g_keys = new testsupport::RsaKeyPair(testsupport::GenerateRsaKeyPair(1024));
  LoadGoodKeys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t op = data[0];
  const uint8_t pick = data[1];
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (op % 7) {
    case 0: Base64(rest); break;
    case 1: Aes(pick, rest); break;
    case 2: AesBadKey(pick, rest); break;
    case 3: RsaDecrypt(rest); break;
    case 4: RsaRoundTrip(rest); break;
    case 5: RsaVerify(pick, rest); break;
    case 6: KeyText(rest); break;
  }
  return 0;
}
