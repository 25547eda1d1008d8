#include "tools/impl/cryptopp_impl.h"

#include <algorithm>
#include <exception>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

namespace {

using CryptoPP::byte;

const byte* Bytes(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }

// Carries a failure of our own checks to the common catch of each operation.
class CheckFailed : public std::exception {
 public:
  explicit CheckFailed(const char* text) : text(text) {}
  const char* what() const noexcept override { return text; }

 private:
  const char* text;
};

void Succeed(bool* ok) {
  if (ok) *ok = true;
}

void Fail(bool* ok, std::string* err, const char* text) {
  if (ok) *ok = false;
  if (err) *err = text;
}

bool HasKey(const CryptoPP::RSAFunction& key) { return !key.GetModulus().IsZero(); }

std::string Base64Decode(const std::string& msg) {
  std::string out;
  CryptoPP::StringSource src(msg, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters at a time (the last take may be one): a take that does not
// begin with a hex digit is 0, a digit followed by a non-digit is that digit.
// Bad digits raise nothing; the verification then simply fails.
std::string HexToBytes(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2 + 1);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]);
    int value = 0;
    if (hi >= 0) {
      int lo = i + 1 < hex.size() ? HexDigit(hex[i + 1]) : -1;
      value = lo >= 0 ? hi * 16 + lo : hi;
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// Loads a public or private RSA key (Key) from PEM or bare Base64 text into
// `target`, checked with the scheme (Scheme) it will serve. `target` is only
// replaced when the whole load succeeds. Failure descriptions name the step
// only: Crypto++'s decoding errors carry no key bytes, and nothing here adds
// any.
template <typename Key, typename Scheme>
bool LoadKey(const std::string& text, Key& target, CryptoPP::RandomNumberGenerator& rng, const char* invalid,
             const char* too_short, std::string* err) {
  try {
    std::string der = Base64Decode(RSA_PKCS1v15_Impl::crypto_PemToOneline(text));
    Key loaded;
    CryptoPP::StringSource src(der, true);
    loaded.BERDecode(src);
    // Level 1 checks that the parts of the key belong together, so a damaged
    // file fails here instead of producing wrong results later.
    if (!loaded.Validate(rng, 1)) throw CheckFailed(invalid);
    // A modulus too short to carry one padded byte would make the chunked
    // operations step by zero bytes.
    if (Scheme(loaded).FixedMaxPlaintextLength() == 0) throw CheckFailed(too_short);
    target = loaded;
    return true;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

const char kNoPublicKey[] = "RSA public key is not loaded";
const char kNoPrivateKey[] = "RSA private key is not loaded";

}  // namespace

// ---------------------------------------------------------------- Base64

std::string Base64_Impl::Encode(const std::string& msg) {
  std::string out;
  CryptoPP::StringSource src(
      msg, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false /*no line breaks*/));
  return out;
}

std::string Base64_Impl::Decode(const std::string& msg) { return Base64Decode(msg); }

// ---------------------------------------------------------------- random

void LockedRandomPool::GenerateBlock(CryptoPP::byte* output, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  pool.GenerateBlock(output, size);
}

// ---------------------------------------------------------------- RSA

std::string& RSA_PKCS1v15_Impl::strReplace(std::string& input, const std::string& oldStr,
                                           const std::string& newStr) {
  if (oldStr.empty()) return input;
  size_t pos = 0;
  while ((pos = input.find(oldStr, pos)) != std::string::npos) {
    input.replace(pos, oldStr.size(), newStr);
    pos += newStr.size();
  }
  return input;
}

std::string RSA_PKCS1v15_Impl::crypto_PemToOneline(std::string pemKey) {
  strReplace(pemKey, "-----BEGIN PUBLIC KEY-----", "");
  strReplace(pemKey, "-----END PUBLIC KEY-----", "");
  strReplace(pemKey, "-----BEGIN PRIVATE KEY-----", "");
  strReplace(pemKey, "-----END PRIVATE KEY-----", "");
  strReplace(pemKey, "\r", "");
  strReplace(pemKey, "\n", "");
  strReplace(pemKey, " ", "");
  return pemKey;
}

bool RSA_PKCS1v15_Impl::SetPublicKey(const std::string& key, std::string* err) {
  return LoadKey<CryptoPP::RSA::PublicKey, CryptoPP::RSAES_PKCS1v15_Encryptor>(
      key, publicKey, randPool, "RSA public key is not valid", "RSA public key is too short", err);
}

bool RSA_PKCS1v15_Impl::SetPrivateKey(const std::string& key, std::string* err) {
  return LoadKey<CryptoPP::RSA::PrivateKey, CryptoPP::RSAES_PKCS1v15_Decryptor>(
      key, privateKey, randPool, "RSA private key is not valid", "RSA private key is too short", err);
}

std::string RSA_PKCS1v15_Impl::Encrypt(const std::string& msg, bool* ok, std::string* err) {
  try {
    if (!HasKey(publicKey)) throw CheckFailed(kNoPublicKey);
    CryptoPP::RSAES_PKCS1v15_Encryptor enc(publicKey);
    // Crypto++ refuses a message above k-11 bytes with its own description.
    std::string block(enc.FixedCiphertextLength(), '\0');
    enc.Encrypt(randPool, Bytes(msg), msg.size(), reinterpret_cast<byte*>(&block[0]));
    Succeed(ok);
    return Base64_Impl().Encode(block);
  } catch (const std::exception& e) {
    Fail(ok, err, e.what());
    return {};
  }
}

std::string RSA_PKCS1v15_Impl::EncryptHex(const std::string& msg, bool* ok, std::string* err) {
  try {
    if (!HasKey(publicKey)) throw CheckFailed(kNoPublicKey);
    CryptoPP::RSAES_PKCS1v15_Encryptor enc(publicKey);
    const size_t m = enc.FixedMaxPlaintextLength();
    const size_t k = enc.FixedCiphertextLength();
    if (m == 0) throw CheckFailed("RSA public key is too short");
    std::string out;
    out.reserve((msg.size() + m - 1) / m * k);
    for (size_t i = 0; i < msg.size(); i += m) {
      const size_t len = std::min(m, msg.size() - i);
      std::string block(k, '\0');
      enc.Encrypt(randPool, Bytes(msg) + i, len, reinterpret_cast<byte*>(&block[0]));
      out += block;
    }
    Succeed(ok);
    return out;
  } catch (const std::exception& e) {
    Fail(ok, err, e.what());
    return {};
  }
}

std::string RSA_PKCS1v15_Impl::decryptBlock(const CryptoPP::RSAES_PKCS1v15_Decryptor& dec,
                                            const byte* block, size_t len) {
  // Crypto++ assumes exactly k bytes; anything else is not a ciphertext block.
  if (len != dec.FixedCiphertextLength())
    throw CheckFailed("RSA ciphertext length does not match the key size");
  std::string plain(dec.FixedMaxPlaintextLength(), '\0');
  CryptoPP::DecodingResult res =
      dec.Decrypt(randPool, block, len, reinterpret_cast<byte*>(&plain[0]));
  if (!res.isValidCoding) throw CheckFailed("RSA ciphertext has no valid PKCS #1 v1.5 padding");
  plain.resize(res.messageLength);
  return plain;
}

std::string RSA_PKCS1v15_Impl::Decrypt(const std::string& msg, bool* ok, std::string* err) {
  try {
    if (!HasKey(privateKey)) throw CheckFailed(kNoPrivateKey);
    CryptoPP::RSAES_PKCS1v15_Decryptor dec(privateKey);
    std::string block = Base64Decode(msg);
    std::string plain = decryptBlock(dec, Bytes(block), block.size());
    Succeed(ok);
    return plain;
  } catch (const std::exception& e) {
    Fail(ok, err, e.what());
    return {};
  }
}

std::string RSA_PKCS1v15_Impl::DecryptHex(const std::string& msg, bool* ok, std::string* err) {
  try {
    if (!HasKey(privateKey)) throw CheckFailed(kNoPrivateKey);
    CryptoPP::RSAES_PKCS1v15_Decryptor dec(privateKey);
    const size_t k = dec.FixedCiphertextLength();
    std::string out;
    for (size_t i = 0; i < msg.size(); i += k) {
      out += decryptBlock(dec, Bytes(msg) + i, std::min(k, msg.size() - i));
    }
    Succeed(ok);
    return out;
  } catch (const std::exception& e) {
    Fail(ok, err, e.what());
    return {};
  }
}

std::vector<char> RSA_PKCS1v15_Impl::Sign(const std::string& msg, bool* ok, std::string* err) {
  try {
    if (!HasKey(privateKey)) throw CheckFailed(kNoPrivateKey);
    CryptoPP::RSASSA_PKCS1v15_SHA_Signer signer(privateKey);
    std::vector<char> sig(signer.MaxSignatureLength());
    size_t n = signer.SignMessage(randPool, Bytes(msg), msg.size(),
                                  reinterpret_cast<byte*>(sig.data()));
    sig.resize(n);
    Succeed(ok);
    return sig;
  } catch (const std::exception& e) {
    Fail(ok, err, e.what());
    return {};
  }
}

std::string RSA_PKCS1v15_Impl::SignHex(const std::string& msg, bool* ok, std::string* err) {
  bool signedOk = false;
  std::vector<char> sig = Sign(msg, &signedOk, err);
  if (!signedOk) {
    if (ok) *ok = false;
    return {};
  }
  try {
    std::string hex;
    CryptoPP::StringSource src(reinterpret_cast<const byte*>(sig.data()), sig.size(), true,
                               new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
    Succeed(ok);
    return hex;
  } catch (const std::exception& e) {
    Fail(ok, err, e.what());
    return {};
  }
}

bool RSA_PKCS1v15_Impl::verifyBytes(const std::string& msg, const byte* sig, size_t len, bool* ok,
                                    std::string* err) {
  try {
    if (!HasKey(publicKey)) throw CheckFailed(kNoPublicKey);
    CryptoPP::RSASSA_PKCS1v15_SHA_Verifier verifier(publicKey);
    // A signature of another length cannot match; the check itself was made.
    bool valid = len == verifier.SignatureLength() &&
                 verifier.VerifyMessage(Bytes(msg), msg.size(), sig, len);
    Succeed(ok);
    return valid;
  } catch (const std::exception& e) {
    Fail(ok, err, e.what());
    return false;
  }
}

bool RSA_PKCS1v15_Impl::Verify(const std::string& msg, const std::vector<char>& sign, bool* ok,
                               std::string* err) {
  return verifyBytes(msg, reinterpret_cast<const byte*>(sign.data()), sign.size(), ok, err);
}

bool RSA_PKCS1v15_Impl::VerifyHex(const std::string& msg, const std::string& sign_hex, bool* ok,
                                  std::string* err) {
  std::string sig = HexToBytes(sign_hex);
  return verifyBytes(msg, Bytes(sig), sig.size(), ok, err);
}

// ---------------------------------------------------------------- AES

void AES_ECB_Impl::SetKey(const std::string& k) { key = k; }

namespace {

// AES in ECB mode with PKCS#7 padding, one direction (Mode: the mode's
// Encryption or Decryption), by the result convention. The filter's own
// descriptions of a bad key, a bad length and a bad padding are passed on:
// callers tell the decryption failures apart by them.
template <typename Mode>
std::string AesEcb(const std::string& key, const std::string& msg, bool* ok, std::string* err) {
  try {
    Mode cipher;
    cipher.SetKey(Bytes(key), key.size());
    std::string out;
    CryptoPP::StringSource src(msg, true,
                               new CryptoPP::StreamTransformationFilter(
                                   cipher, new CryptoPP::StringSink(out),
                                   CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
    Succeed(ok);
    return out;
  } catch (const std::exception& e) {
    Fail(ok, err, e.what());
    return {};
  }
}

}  // namespace

std::string AES_ECB_Impl::Encrypt(const std::string& msg, bool* ok, std::string* err) {
  return AesEcb<CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption>(key, msg, ok, err);
}

std::string AES_ECB_Impl::Decrypt(const std::string& msg, bool* ok, std::string* err) {
  return AesEcb<CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption>(key, msg, ok, err);
}
