#include "tools/impl/cryptopp_impl.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/rsa_keys.h"
#include "support/temp_dir.h"

namespace {

using testsupport::GenerateRsaKeyPair;
using testsupport::LeaksKey;
using testsupport::RsaKeyPair;

const char kBadPadding[] = "StreamTransformationFilter: invalid PKCS #7 block padding found";
const char kBadLength[] = "StreamTransformationFilter: ciphertext length is not a multiple of block size";

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// ---------------------------------------------------------------- Base64

TEST(Base64, EncodesStandardVectorsOnOneLine) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"}};
  Base64_Impl b64;
  for (const Case& c : cases) {
    EXPECT_EQ(b64.Encode(c.plain), c.encoded);
    EXPECT_EQ(b64.Decode(c.encoded), c.plain);
  }
  std::string longText = b64.Encode(Pattern(600));
  EXPECT_EQ(longText.size(), 800u);
  EXPECT_EQ(longText.find_first_of("\r\n "), std::string::npos);
}

TEST(Base64, DecodeSkipsEveryCharacterOutsideTheAlphabet) {
  Base64_Impl b64;
  const std::string bytes = Pattern(200);
  const std::string clean = b64.Encode(bytes);
  const std::string foreign[] = {"\r\n", " ", "\t", "=", "中文", "-", "_", "*", "\xff", std::string(1, '\0')};
  for (const std::string& junk : foreign) {
    std::string dirty;
    for (size_t i = 0; i < clean.size(); ++i) {
      if (i % 7 == 0) dirty += junk;
      dirty += clean[i];
    }
    dirty += junk;
    EXPECT_EQ(b64.Decode(junk + dirty), bytes) << "junk of " << junk.size() << " bytes";
  }
  EXPECT_EQ(b64.Decode("中文 !@#$%^&*()"), "");
}

TEST(Base64, DecodeDropsTrailingBitsThatDoNotFillAByte) {
  Base64_Impl b64;
  EXPECT_EQ(b64.Decode("Z"), "");
  EXPECT_EQ(b64.Decode("Zg"), "f");
  EXPECT_EQ(b64.Decode("Zm9vY"), "foo");
  EXPECT_EQ(b64.Decode("Zm9vYmF"), "foob" "a");
}

// ---------------------------------------------------------------- RSA

class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys = new RsaKeyPair(GenerateRsaKeyPair(1024)); }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(rsa.SetPublicKey(keys->publicPem, &err)) << err;
    ASSERT_TRUE(rsa.SetPrivateKey(keys->privatePem, &err)) << err;
  }

  static RsaKeyPair* keys;
  RSA_PKCS1v15_Impl rsa;
};
RsaKeyPair* Rsa::keys = nullptr;

TEST_F(Rsa, EncryptsOneBlockAsBase64AndRefusesMoreThan117Bytes) {
  for (size_t n : {size_t(0), size_t(1), size_t(117)}) {
    bool ok = false;
    std::string err;
    std::string ct = rsa.Encrypt(Pattern(n), &ok, &err);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(ct.size(), 172u);
    EXPECT_EQ(rsa.Decrypt(ct, &ok, &err), Pattern(n));
    EXPECT_TRUE(ok) << err;
  }
  bool ok = true;
  std::string err;
  EXPECT_EQ(rsa.Encrypt(Pattern(118), &ok, &err), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err.empty());
}

TEST_F(Rsa, RandomPaddingMakesEachCiphertextDifferent) {
  bool ok1 = false, ok2 = false;
  std::string a = rsa.Encrypt("same message", &ok1, nullptr);
  std::string b = rsa.Encrypt("same message", &ok2, nullptr);
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_NE(a, b);
  EXPECT_EQ(rsa.Decrypt(a, nullptr, nullptr), "same message");
  EXPECT_EQ(rsa.Decrypt(b, nullptr, nullptr), "same message");
}

TEST_F(Rsa, BlockEncryptionCutsMessagesAt117Bytes) {
  struct Case {
    size_t plain, cipher;
  } cases[] = {{0, 0}, {1, 128}, {117, 128}, {118, 256}, {234, 256}, {235, 384}, {1000, 1152}};
  for (const Case& c : cases) {
    bool ok = false;
    std::string err;
    std::string ct = rsa.EncryptHex(Pattern(c.plain), &ok, &err);
    ASSERT_TRUE(ok) << c.plain << ": " << err;
    EXPECT_EQ(ct.size(), c.cipher) << c.plain;
    ok = false;
    EXPECT_EQ(rsa.DecryptHex(ct, &ok, &err), Pattern(c.plain)) << c.plain;
    EXPECT_TRUE(ok) << err;
  }
}

TEST_F(Rsa, RefusesCiphertextsThatAreNotWholeValidBlocks) {
  std::string good = rsa.EncryptHex(Pattern(200), nullptr, nullptr);
  ASSERT_EQ(good.size(), 256u);
  const std::string bad[] = {
      good.substr(0, 255),                         // last block short
      good + "x",                                  // a stray byte after the blocks
      std::string(128, '\0'),                      // decrypts to no PKCS #1 padding
      std::string(128, '\xff'),                    // larger than the modulus
      good.substr(0, 128) + std::string(128, '\0'),
  };
  for (const std::string& ct : bad) {
    bool ok = true;
    std::string err;
    EXPECT_EQ(rsa.DecryptHex(ct, &ok, &err), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err.empty());
  }
  Base64_Impl b64;
  for (const std::string& ct : {b64.Encode(std::string(127, 'a')), b64.Encode(std::string(128, '\0')),
                                std::string("not base64 at all")}) {
    bool ok = true;
    std::string err;
    EXPECT_EQ(rsa.Decrypt(ct, &ok, &err), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err.empty());
  }
}

TEST_F(Rsa, SignsWithSha1AsRawBytesAndUpperCaseHex) {
  const std::string msg = Pattern(5000);
  bool ok = false;
  std::string err;
  std::vector<char> sig = rsa.Sign(msg, &ok, &err);
  ASSERT_TRUE(ok) << err;
  ASSERT_EQ(sig.size(), 128u);
  std::string hex = rsa.SignHex(msg, &ok, &err);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(hex.size(), 256u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
  EXPECT_EQ(hex, ToHex(std::string(sig.begin(), sig.end())));  // PKCS #1 v1.5 is deterministic

  EXPECT_TRUE(rsa.Verify(msg, sig, &ok, &err));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(rsa.VerifyHex(msg, hex, &ok, &err));
  std::string lower = hex;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_TRUE(rsa.VerifyHex(msg, lower, &ok, &err));
}

TEST_F(Rsa, AMismatchIsAnswerFalseWithOkTrue) {
  const std::string msg = "order 42";
  std::vector<char> sig = rsa.Sign(msg, nullptr, nullptr);
  std::string hex = rsa.SignHex(msg, nullptr, nullptr);
  std::string changed = msg;
  changed[0] ^= 1;
  std::vector<char> flipped = sig;
  flipped[60] ^= 0x10;
  struct Case {
    std::string msg;
    std::vector<char> sig;
  } raw[] = {{changed, sig}, {msg, flipped}, {msg, {sig.begin(), sig.end() - 1}}, {msg, {}},
             {msg, std::vector<char>(128, '\xff')}};
  for (const Case& c : raw) {
    bool ok = false;
    std::string err;
    EXPECT_FALSE(rsa.Verify(c.msg, c.sig, &ok, &err));
    EXPECT_TRUE(ok) << err;
    EXPECT_TRUE(err.empty());
  }
  for (const std::string& h : {hex.substr(0, 255), hex + "0", std::string(256, 'Z'), std::string("")}) {
    bool ok = false;
    EXPECT_FALSE(rsa.VerifyHex(msg, h, &ok, nullptr));
    EXPECT_TRUE(ok);
  }
  EXPECT_FALSE(rsa.VerifyHex(changed, hex, nullptr, nullptr));
}

TEST_F(Rsa, ThreadsShareOneObject) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string msg = Pattern(50 + t * 60 + i);
        bool ok = false;
        std::string ct = rsa.EncryptHex(msg, &ok, nullptr);
        if (!ok || rsa.DecryptHex(ct, &ok, nullptr) != msg || !ok) ++failures;
        std::vector<char> sig = rsa.Sign(msg, &ok, nullptr);
        if (!ok || !rsa.Verify(msg, sig, &ok, nullptr)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RsaWithoutKeys, EveryOperationFailsThroughOkAndErr) {
  RSA_PKCS1v15_Impl rsa;
  bool ok = true;
  std::string err;
  EXPECT_EQ(rsa.Encrypt("x", &ok, &err), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err.empty());
  ok = true;
  err.clear();
  EXPECT_EQ(rsa.EncryptHex("x", &ok, &err), "");
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(rsa.Decrypt("x", &ok, &err), "");
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(rsa.DecryptHex(std::string(128, 'x'), &ok, &err), "");
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_TRUE(rsa.Sign("x", &ok, &err).empty());
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(rsa.SignHex("x", &ok, &err), "");
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_FALSE(rsa.Verify("x", std::vector<char>(128, 'x'), &ok, &err));
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_FALSE(rsa.VerifyHex("x", "00", &ok, &err));
  EXPECT_FALSE(ok);
  // Null ok and err are allowed.
  EXPECT_EQ(rsa.Encrypt("x", nullptr, nullptr), "");
}

// ---------------------------------------------------------------- key loading

TEST_F(Rsa, LoadsKeysAsPemWithLfOrCrLfAndAsBareBase64) {
  auto crlf = [](std::string s) { return RSA_PKCS1v15_Impl::strReplace(s, "\n", "\r\n"); };
  auto multiLineBare = [](const std::string& oneLine) {
    std::string s;
    for (size_t i = 0; i < oneLine.size(); i += 64) s += oneLine.substr(i, 64) + "\n";
    return s;
  };
  struct Case {
    const char* form;
    std::string pub, priv;
  } cases[] = {
      {"PEM LF", keys->publicPem, keys->privatePem},
      {"PEM CRLF", crlf(keys->publicPem), crlf(keys->privatePem)},
      {"one-line Base64", keys->publicDerBase64, keys->privateDerBase64},
      {"bare Base64 lines", multiLineBare(keys->publicDerBase64), multiLineBare(keys->privateDerBase64)},
      {"blanks around", "  " + keys->publicDerBase64 + " \n", " \r\n" + keys->privatePem + "  "},
  };
  for (const Case& c : cases) {
    RSA_PKCS1v15_Impl loaded;
    std::string err;
    ASSERT_TRUE(loaded.SetPublicKey(c.pub, &err)) << c.form << ": " << err;
    ASSERT_TRUE(loaded.SetPrivateKey(c.priv, &err)) << c.form << ": " << err;
    // The loaded halves belong to the suite's pair.
    EXPECT_TRUE(rsa.Verify("m", loaded.Sign("m", nullptr, nullptr), nullptr, nullptr)) << c.form;
    EXPECT_EQ(rsa.Decrypt(loaded.Encrypt("m", nullptr, nullptr), nullptr, nullptr), "m") << c.form;
  }
}

TEST_F(Rsa, RefusesTextsThatAreNotKeysOfTheAskedKindWithoutEchoingThem) {
  std::string pkcs1Label = keys->privatePem;
  RSA_PKCS1v15_Impl::strReplace(pkcs1Label, "PRIVATE KEY", "RSA PRIVATE KEY");
  std::string truncated = keys->privateDerBase64.substr(0, keys->privateDerBase64.size() / 2);
  std::string damaged = keys->privateDerBase64;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    bool asPublic;
    std::string text;
  } cases[] = {
      {"private key as public", true, keys->privatePem},
      {"public key as private", false, keys->publicPem},
      {"PKCS#1 label", false, pkcs1Label},
      {"truncated", false, truncated},
      {"damaged", false, damaged},
      {"empty", true, ""},
      {"garbage", true, "this is not a key"},
  };
  for (const Case& c : cases) {
    RSA_PKCS1v15_Impl fresh;
    std::string err;
    bool loaded = c.asPublic ? fresh.SetPublicKey(c.text, &err) : fresh.SetPrivateKey(c.text, &err);
    EXPECT_FALSE(loaded) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
    EXPECT_FALSE(LeaksKey(err, keys->privateDerBase64)) << c.what << ": " << err;
    EXPECT_FALSE(LeaksKey(err, keys->publicDerBase64)) << c.what << ": " << err;
  }
  // A failed load keeps the key loaded before.
  EXPECT_FALSE(rsa.SetPrivateKey(truncated, nullptr));
  EXPECT_FALSE(rsa.SetPublicKey("garbage", nullptr));
  EXPECT_TRUE(rsa.Verify("m", rsa.Sign("m", nullptr, nullptr), nullptr, nullptr));
}

TEST(RsaKeySize, RefusesAKeyTooShortForAnyMessage) {
  // 88 bits: 11 bytes of modulus leave no room for PKCS #1 v1.5 padding, so
  // block encryption could never advance through a message.
  RsaKeyPair tiny = GenerateRsaKeyPair(88);
  RSA_PKCS1v15_Impl rsa;
  std::string err;
  EXPECT_FALSE(rsa.SetPublicKey(tiny.publicPem, &err));
  EXPECT_FALSE(err.empty());
  bool ok = true;
  EXPECT_EQ(rsa.EncryptHex("abc", &ok, nullptr), "");
  EXPECT_FALSE(ok);
}

TEST(PemToOneline, RemovesMarkersLineEndsAndBlanksOnly) {
  EXPECT_EQ(RSA_PKCS1v15_Impl::crypto_PemToOneline(
                "-----BEGIN PUBLIC KEY-----\r\nAB C\tD\n-----END PUBLIC KEY-----\n"),
            "ABC\tD");
  EXPECT_EQ(RSA_PKCS1v15_Impl::crypto_PemToOneline(
                "-----BEGIN PRIVATE KEY-----\nxy\n-----END PRIVATE KEY-----"),
            "xy");
  std::string s = "aaa";
  EXPECT_EQ(RSA_PKCS1v15_Impl::strReplace(s, "a", "aa"), "aaaaaa");
  EXPECT_EQ(RSA_PKCS1v15_Impl::strReplace(s, "", "x"), "aaaaaa");
}

// ---------------------------------------------------------------- AES

TEST(AesEcb, MatchesPublishedVectorsForEachKeySize) {
  struct Case {
    const char* name;
    std::string key, plain, cipher;
  } cases[] = {
      // FIPS-197 appendix C.1 to C.3.
      {"AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      // NIST SP 800-38A F.1.1, ECB-AES128, four blocks.
      {"SP 800-38A", "2b7e151628aed2a6abf7158809cf4f3c",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
       "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
  };
  for (const Case& c : cases) {
    AES_ECB_Impl aes;
    aes.SetKey(FromHex(c.key));
    const std::string plain = FromHex(c.plain);
    bool ok = false;
    std::string err;
    std::string ct = aes.Encrypt(plain, &ok, &err);
    ASSERT_TRUE(ok) << c.name << ": " << err;
    // The vector's blocks, then one whole block of PKCS #7 padding.
    ASSERT_EQ(ct.size(), plain.size() + 16) << c.name;
    EXPECT_EQ(ToHex(ct.substr(0, plain.size())), ToHex(FromHex(c.cipher))) << c.name;
    AES_ECB_Impl padOnly;
    padOnly.SetKey(FromHex(c.key));
    // ECB: the padding block alone encrypts to the same 16 bytes.
    EXPECT_EQ(padOnly.Encrypt("", nullptr, nullptr), ct.substr(plain.size())) << c.name;
    EXPECT_EQ(aes.Decrypt(ct, &ok, &err), plain) << c.name;
    EXPECT_TRUE(ok) << err;
  }
}

TEST(AesEcb, PadsEveryLengthToWholeBlocks) {
  AES_ECB_Impl aes;
  aes.SetKey(std::string(16, 'k'));
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 100}) {
    bool ok = false;
    std::string ct = aes.Encrypt(Pattern(n), &ok, nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ct.size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(aes.Decrypt(ct, &ok, nullptr), Pattern(n)) << n;
    EXPECT_TRUE(ok);
  }
}

TEST(AesEcb, ReportsBadLengthBadPaddingAndWrongKeyByTheFixedTexts) {
  const std::string key = FromHex("000102030405060708090a0b0c0d0e0f");
  AES_ECB_Impl aes;
  aes.SetKey(key);
  const std::string good = aes.Encrypt("a trade notice body", nullptr, nullptr);
  ASSERT_EQ(good.size(), 32u);
  struct Case {
    const char* what;
    std::string key, cipher, err;
  } cases[] = {
      {"31 bytes", key, good.substr(0, 31), kBadLength},
      {"33 bytes", key, good + "x", kBadLength},
      {"empty", key, "", kBadLength},
      // FIPS-197 C.1 block alone: its plaintext ends in 0xff, no valid padding.
      {"bad padding", key, FromHex("69c4e0d86a7b0430d8cdb78070b4c55a"), kBadPadding},
      {"wrong key", FromHex("0f0e0d0c0b0a09080706050403020100"), good, kBadPadding},
  };
  for (const Case& c : cases) {
    AES_ECB_Impl dec;
    dec.SetKey(c.key);
    bool ok = true;
    std::string err;
    EXPECT_EQ(dec.Decrypt(c.cipher, &ok, &err), "") << c.what;
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
}

TEST(AesEcb, RefusesKeysOfOtherLengthsWithoutShowingThem) {
  for (size_t n : {0, 1, 15, 17, 20, 31, 33, 64}) {
    const std::string key(n, 'S');
    AES_ECB_Impl aes;
    aes.SetKey(key);
    bool ok = true;
    std::string err;
    EXPECT_EQ(aes.Encrypt("msg", &ok, &err), "") << n;
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err.empty());
    if (n >= 4) {
      EXPECT_EQ(err.find(key), std::string::npos) << err;
    }
    ok = true;
    err.clear();
    EXPECT_EQ(aes.Decrypt(std::string(32, 'c'), &ok, &err), "") << n;
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err.empty());
  }
}

// ---------------------------------------------------------------- OpenSSL interop

// The same key pair used by this code and by the openssl command line: what
// one side signs or encrypts, the other verifies or decrypts.
class OpenSslInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testsupport::RunCommand("openssl version"), 0) << "the openssl command is required";
    ASSERT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir.File("priv.pem")), 0);
    ASSERT_EQ(Openssl("pkey -in " + dir.File("priv.pem") + " -pubout -out " + dir.File("pub.pem")), 0);
    privPem = testsupport::ReadFile(dir.File("priv.pem"));
    pubPem = testsupport::ReadFile(dir.File("pub.pem"));
    std::string err;
    ASSERT_TRUE(rsa.SetPrivateKey(privPem, &err)) << err;
    ASSERT_TRUE(rsa.SetPublicKey(pubPem, &err)) << err;
  }
  int Openssl(const std::string& args) { return testsupport::RunCommand("openssl " + args); }

  testsupport::TempDir dir;
  std::string privPem, pubPem;
  RSA_PKCS1v15_Impl rsa;
};

TEST_F(OpenSslInterop, SignaturesAreIdenticalAndCrossVerify) {
  const std::string msg = Pattern(3000);
  testsupport::WriteFile(dir.File("msg"), msg);

  ASSERT_EQ(Openssl("dgst -sha1 -sign " + dir.File("priv.pem") + " -out " + dir.File("ossl.sig") + " " +
                    dir.File("msg")),
            0);
  const std::string osslSig = testsupport::ReadFile(dir.File("ossl.sig"));
  bool ok = false;
  std::string err;
  EXPECT_EQ(rsa.SignHex(msg, &ok, &err), ToHex(osslSig)) << err;
  EXPECT_TRUE(rsa.Verify(msg, std::vector<char>(osslSig.begin(), osslSig.end()), &ok, &err));

  std::vector<char> ours = rsa.Sign(msg, &ok, &err);
  testsupport::WriteFile(dir.File("ours.sig"), std::string(ours.begin(), ours.end()));
  EXPECT_EQ(Openssl("dgst -sha1 -verify " + dir.File("pub.pem") + " -signature " + dir.File("ours.sig") +
                    " " + dir.File("msg")),
            0);
  testsupport::WriteFile(dir.File("other"), msg + "!");
  EXPECT_NE(Openssl("dgst -sha1 -verify " + dir.File("pub.pem") + " -signature " + dir.File("ours.sig") +
                    " " + dir.File("other")),
            0);
}

TEST_F(OpenSslInterop, OpensslDecryptsOurBlocks) {
  const std::string msg = Pattern(300);  // three blocks: 117 + 117 + 66
  bool ok = false;
  std::string err;
  const std::string blocks = rsa.EncryptHex(msg, &ok, &err);
  ASSERT_TRUE(ok) << err;
  ASSERT_EQ(blocks.size(), 384u);
  std::string plain;
  for (int i = 0; i < 3; ++i) {
    const std::string in = dir.File("ct" + std::to_string(i));
    const std::string out = dir.File("pt" + std::to_string(i));
    testsupport::WriteFile(in, blocks.substr(i * 128, 128));
    ASSERT_EQ(Openssl("pkeyutl -decrypt -inkey " + dir.File("priv.pem") +
                      " -pkeyopt rsa_padding_mode:pkcs1 -in " + in + " -out " + out),
              0);
    plain += testsupport::ReadFile(out);
  }
  EXPECT_EQ(plain, msg);

  Base64_Impl b64;
  testsupport::WriteFile(dir.File("one"), b64.Decode(rsa.Encrypt("password", &ok, &err)));
  ASSERT_EQ(Openssl("pkeyutl -decrypt -inkey " + dir.File("priv.pem") + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                    dir.File("one") + " -out " + dir.File("one.pt")),
            0);
  EXPECT_EQ(testsupport::ReadFile(dir.File("one.pt")), "password");
}

TEST_F(OpenSslInterop, WeDecryptOpensslBlocks) {
  const std::string parts[] = {Pattern(117), std::string("tail of the message")};
  std::string blocks;
  for (int i = 0; i < 2; ++i) {
    testsupport::WriteFile(dir.File("in" + std::to_string(i)), parts[i]);
    ASSERT_EQ(Openssl("pkeyutl -encrypt -pubin -inkey " + dir.File("pub.pem") +
                      " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.File("in" + std::to_string(i)) +
                      " -out " + dir.File("out" + std::to_string(i))),
              0);
    blocks += testsupport::ReadFile(dir.File("out" + std::to_string(i)));
  }
  bool ok = false;
  std::string err;
  EXPECT_EQ(rsa.DecryptHex(blocks, &ok, &err), parts[0] + parts[1]) << err;
  Base64_Impl b64;
  EXPECT_EQ(rsa.Decrypt(b64.Encode(blocks.substr(128)), &ok, &err), parts[1]) << err;
}

TEST_F(OpenSslInterop, LoadsOpensslKeysAsOneLineBase64AndRefusesPkcs1Files) {
  ASSERT_EQ(Openssl("pkcs8 -topk8 -nocrypt -in " + dir.File("priv.pem") + " -outform DER -out " + dir.File("priv.der")), 0);
  ASSERT_EQ(Openssl("pkey -in " + dir.File("priv.pem") + " -pubout -outform DER -out " + dir.File("pub.der")), 0);
  const std::string privLine = testsupport::OneLineBase64(testsupport::ReadFile(dir.File("priv.der")));
  const std::string pubLine = testsupport::OneLineBase64(testsupport::ReadFile(dir.File("pub.der")));
  RSA_PKCS1v15_Impl oneLine;
  std::string err;
  ASSERT_TRUE(oneLine.SetPrivateKey(privLine, &err)) << err;
  ASSERT_TRUE(oneLine.SetPublicKey(pubLine, &err)) << err;
  EXPECT_EQ(oneLine.SignHex("m", nullptr, nullptr), rsa.SignHex("m", nullptr, nullptr));

  // PKCS#1 keys ("RSA PRIVATE KEY" / "RSA PUBLIC KEY" files, bare DER) are
  // not accepted.
  ASSERT_EQ(Openssl("rsa -in " + dir.File("priv.pem") + " -traditional -out " + dir.File("rsa1.pem")), 0);
  ASSERT_EQ(Openssl("rsa -in " + dir.File("priv.pem") + " -traditional -outform DER -out " + dir.File("rsa1.der")), 0);
  ASSERT_EQ(Openssl("rsa -in " + dir.File("priv.pem") + " -RSAPublicKey_out -out " + dir.File("rsa1pub.pem")), 0);
  RSA_PKCS1v15_Impl refused;
  err.clear();
  EXPECT_FALSE(refused.SetPrivateKey(testsupport::ReadFile(dir.File("rsa1.pem")), &err));
  EXPECT_FALSE(LeaksKey(err, privLine)) << err;
  err.clear();
  EXPECT_FALSE(refused.SetPublicKey(testsupport::ReadFile(dir.File("rsa1pub.pem")), &err));
  EXPECT_FALSE(LeaksKey(err, pubLine)) << err;
  err.clear();
  EXPECT_FALSE(refused.SetPrivateKey(testsupport::OneLineBase64(testsupport::ReadFile(dir.File("rsa1.der"))), &err));
  EXPECT_FALSE(LeaksKey(err, privLine)) << err;
}

}  // namespace
