/*
 * Checks the QVTools helpers: pool sizing from usable CPUs, a device number built from adapter
 * addresses, the device type text, snappy inflation under a size limit, RSA and AES wrappers with
 * key loading, and QuickExit. Pure functions such as PoolSizeForCPUs and DeviceNoFromAddresses
 * take tables of cases, and the live variants on this machine are compared with them. The key
 * tests share the process-wide QVTools singleton, so keys loaded in one test stay for the next,
 * and the Keys fixture writes PEM files that LoadGoodKeys loads before use. Errors come back
 * through a string argument the tests expect to be cleared on success.
 */
#include "QVTools.h"

#include <sched.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include "support/log_capture.h"
#include "support/rsa_keys.h"
#include "support/temp_dir.h"
#include "tools/hardware.h"

namespace {

using DEVezoROR::QVTools;
using testsupport::LeaksKey;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The one text SnappyUncompress gives for any body it cannot decode.
const char kCorrupt[] = "message is corrupted and could not be decompressed";

// Repeatable text of exactly n bytes; resize cuts the last piece mid-word, and n = 0 gives an
// empty string.
std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "quote push " + std::to_string(s.size()) + "; ";
  s.resize(n);
  return s;
}

using testsupport::LogCapture;

// ---------------------------------------------------------------- pool size

TEST(PoolSize, TwoWorkersPerCpuBetweenTheBounds) {
  // Twice the CPUs, clamped: 1 CPU gives 2, raised to 4; 3 gives 6; 20 gives 40, cut to 32; with
  // minimum 8, 5 CPUs give 10.
  struct Case {
    int cpus, min, max, expected;
  } cases[] = {{1, 4, 32, 4}, {2, 4, 32, 4}, {3, 4, 32, 6}, {8, 4, 32, 16},
               {16, 4, 32, 32}, {20, 4, 32, 32}, {2, 8, 32, 8}, {5, 8, 32, 10}};
  for (const Case& c : cases)
    EXPECT_EQ(QVTools::PoolSizeForCPUs(c.cpus, c.min, c.max), c.expected) << c.cpus << " CPUs";
  EXPECT_EQ(QVTools::GetBestPoolSize(4, 32), QVTools::PoolSizeForCPUs(Hardware::GetUsableCPUs(), 4, 32));
  EXPECT_EQ(QVTools::GetBestPoolSize(8, 32), QVTools::PoolSizeForCPUs(Hardware::GetUsableCPUs(), 8, 32));
}

// A gateway started under taskset (or in a container limited to a few CPUs)
// must size its pools by the CPUs it may use, not by the machine's.
TEST(PoolSize, CountsOnlyTheCpusTheProcessMayUse) {
  cpu_set_t all;
  CPU_ZERO(&all);
  // The set bits of the calling thread's mask are the CPUs counted as usable.
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  EXPECT_EQ(Hardware::GetUsableCPUs(), static_cast<int>(allowed.size()));
  EXPECT_LE(Hardware::GetUsableCPUs(), Hardware::GetCPUs());

  for (const size_t want : {size_t{1}, size_t{3}}) {
    if (allowed.size() < want) continue;
    int seen = 0;
    // The mask is narrowed on a thread of its own, which the test's other
    // threads never share.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &some);
      // With pid 0 only this thread's mask changes on Linux, so GetUsableCPUs must read the
      // calling thread's mask; seen stays 0 if narrowing fails.
      if (sched_setaffinity(0, sizeof(some), &some) == 0) seen = Hardware::GetUsableCPUs();
    }).join();
    EXPECT_EQ(seen, static_cast<int>(want));
  }
}

// ---------------------------------------------------------------- device number

TEST(DeviceNo, PhysicalAdaptersWinAndAddressesAddUpOctetWise) {
  struct Case {
    const char* what;
    std::vector<std::string> adapters;
    std::string expected;
  } cases[] = {
      {"no adapter", {}, ""},
      {"one adapter", {"00-1A-2B-3C-4D-5E"}, "00-1A-2B-3C-4D-5E"},
      {"two physical", {"00-11-22-33-44-F0", "00-11-22-33-44-20"}, "00-22-44-66-88-10"},
      {"loopback counts as physical", {"00-00-00-00-00-00", "08-00-27-12-34-56"}, "00-00-00-00-00-00"},
      {"virtual only", {"08-00-27-01-02-03", "00-50-56-FF-00-01"}, "08-50-7D-00-02-04"},
      {"virtual ignored beside physical", {"00-0C-29-AA-BB-CC", "AA-BB-CC-DD-EE-FF", "00-15-5D-00-00-01"},
       "AA-BB-CC-DD-EE-FF"},
      {"sums wrap at 256", {"FF-FF-FF-FF-FF-FF", "01-01-01-01-01-02"}, "00-00-00-00-00-01"},
      {"empty entries skipped", {"", "12-34-56-78-9A-BC", ""}, "12-34-56-78-9A-BC"},
  };
  // Physical addresses add octet by octet modulo 256, virtual ones only when no physical one
  // exists: F0 + 20 = 0x110 keeps 10, and in the virtual-only case 27 + 56 = 7D while 01 + FF
  // wraps to 00.
  for (const Case& c : cases) EXPECT_EQ(QVTools::DeviceNoFromAddresses(c.adapters), c.expected) << c.what;

  // Each listed first three octets marks an address as virtual: ignored beside a physical one,
  // returned unchanged alone.
  const char* prefixes[] = {"00-05-69", "00-0C-29", "00-1C-14", "00-50-56", "00-16-3E", "00-1C-42",
                            "00-0F-4B", "00-50-48", "00-50-FC", "08-00-27", "0A-00-27", "00-03-FF",
                            "00-15-5D", "00-1D-D8", "00-1E-67", "00-23-7D"};
  for (const char* p : prefixes) {
    const std::string virt = std::string(p) + "-00-00-01";
    EXPECT_EQ(QVTools::DeviceNoFromAddresses({virt, "02-00-00-00-00-07"}), "02-00-00-00-00-07") << p;
    EXPECT_EQ(QVTools::DeviceNoFromAddresses({virt}), virt) << p;
  }
}

TEST(DeviceNo, ThisMachineGivesAtMostTenAddressesAndTheirDeviceNumber) {
  std::vector<std::string> addrs = QVTools::ListAdapterAddresses();
  EXPECT_LE(addrs.size(), 10u);
  for (const std::string& a : addrs) {
    EXPECT_EQ(a.size(), 17u) << a;
    // Each is six hex pairs and five dashes, 17 characters, and comes back unchanged only if
    // spelled in upper case.
    EXPECT_EQ(a, QVTools::DeviceNoFromAddresses({a})) << "not upper-case hex pairs: " << a;
  }

  std::string err;
  bool ok = QVTools::Singleton()->InitDeviceNo(err);
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(QVTools::Singleton()->GetDeviceNo(), QVTools::DeviceNoFromAddresses(addrs));
  // Success means a number was found, and err stays empty either way, so a machine without
  // adapters gives false with no text.
  EXPECT_EQ(ok, !QVTools::Singleton()->GetDeviceNo().empty());
}

// ---------------------------------------------------------------- device type

TEST(DeviceType, NamesKernelReleaseAndCpuCountTheSameOnEveryCall) {
  struct utsname info;
  ASSERT_EQ(uname(&info), 0);
  // No space before cores, and the count is all the machine's CPUs, not the usable ones.
  const std::string expected =
      std::string("Linux ") + info.release + " (" + std::to_string(Hardware::GetCPUs()) + "cores)";
  EXPECT_EQ(QVTools::GetDeviceType(), expected);
  EXPECT_EQ(QVTools::GetDeviceType(), expected);
}

// ---------------------------------------------------------------- snappy

TEST(Snappy, InflatesValidBodies) {
  // The stale text must be cleared on success, for bodies from empty to 300000 bytes.
  for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(300000)}) {
    std::string packed;
    snappy::Compress(Text(n).data(), n, &packed);
    std::string err = "stale";
    EXPECT_EQ(QVTools::SnappyUncompress(packed, err), Text(n)) << n;
    EXPECT_EQ(err, "") << n;
  }
}

TEST(Snappy, RefusesCorruptBodies) {
  std::string packed;
  snappy::Compress(Text(5000).data(), 5000, &packed);
  std::string shortHello;
  snappy::Compress("hello world", 11, &shortHello);
  std::string longerClaim = shortHello;
  longerClaim[0] = 12;  // announces one byte more than the body makes
  // Empty, short junk, a body cut in half or by one byte, one claiming a byte more than it holds,
  // and six 0xff bytes: all give an empty result and kCorrupt.
  const std::string bodies[] = {"", "\x05" "abc", packed.substr(0, packed.size() / 2),
                                packed.substr(0, packed.size() - 1), longerClaim,
                                std::string("\xff\xff\xff\xff\xff\xff", 6)};
  for (const std::string& body : bodies) {
    std::string err;
    EXPECT_EQ(QVTools::SnappyUncompress(body, err), "");
    EXPECT_EQ(err, kCorrupt) << body.size() << " bytes";
  }
}

TEST(Snappy, RefusesBodiesAnnouncingMoreThanTheLimit) {
  // Five bytes announcing 4 GiB - 1 followed by junk: refused on the length
  // alone, without reserving the memory.
  std::string err;
  EXPECT_EQ(QVTools::SnappyUncompress(std::string("\xff\xff\xff\xff\x0f", 5) + "junk", err), "");
  EXPECT_FALSE(err.empty());
  EXPECT_NE(err.find("limit"), std::string::npos) << err;

  // A genuine body that would inflate one byte past the limit.
  const std::string big(QVTools::kMaxSnappyUncompressedBytes + 1, '\0');
  std::string packed;
  snappy::Compress(big.data(), big.size(), &packed);
  ASSERT_LT(packed.size(), big.size() / 10);
  err.clear();
  EXPECT_EQ(QVTools::SnappyUncompress(packed, err), "");
  EXPECT_FALSE(err.empty());
}

// ---------------------------------------------------------------- keys and wrappers

class Keys : public ::testing::Test {
 protected:
  // One key pair for the whole suite, freed when it ends.
  static void SetUpTestSuite() { pair = new testsupport::RsaKeyPair(testsupport::GenerateRsaKeyPair(1024)); }
  static void TearDownTestSuite() {
    delete pair;
    pair = nullptr;
  }
  void SetUp() override {
    WriteFile(dir.File("pub.pem"), pair->publicPem);
    WriteFile(dir.File("priv.pem"), pair->privatePem);
  }
  // An ASSERT here returns only from this helper, so the calling test goes on.
  void LoadGoodKeys() {
    std::string err;
    ASSERT_TRUE(tools->SetPlatPubKeyPath(dir.File("pub.pem"), err)) << err;
    ASSERT_TRUE(tools->SetPrivateKeyPath(dir.File("priv.pem"), err)) << err;
  }

  static testsupport::RsaKeyPair* pair;
  TempDir dir;
  QVTools* tools = QVTools::Singleton();
};
testsupport::RsaKeyPair* Keys::pair = nullptr;

TEST_F(Keys, WrappersRoundTripWithLoadedKeysAndClearStaleErrors) {
  LoadGoodKeys();
  std::string err = "stale";
  const std::string msg = Text(400);

  std::string one = tools->PlatRSAEncrypt("password", err);
  EXPECT_EQ(err, "");
  // A 1024-bit key gives 128 bytes of ciphertext; base64 turns them into 43 groups of four, 172
  // characters, and PrivRSASignHex below gives 256 hex characters.
  EXPECT_EQ(one.size(), 172u);
  err = "stale";
  EXPECT_EQ(tools->PrivRSADecrypt(one, err), "password");
  EXPECT_EQ(err, "");

  err = "stale";
  std::string blocks = tools->PlatRSAEncryptHex(msg, err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(blocks.size(), 4u * 128u);
  EXPECT_EQ(tools->PrivRSADecryptHex(blocks, err), msg);
  EXPECT_EQ(err, "");

  err = "stale";
  std::vector<char> sig = tools->PrivRSASign(msg, err);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(tools->PlatRSAVerify(msg, sig, err));
  err = "stale";
  EXPECT_FALSE(tools->PlatRSAVerify(msg + ".", sig, err));
  EXPECT_EQ(err, "");  // a mismatch is an answer, not an error
  std::string hex = tools->PrivRSASignHex(msg, err);
  EXPECT_EQ(hex.size(), 256u);
  EXPECT_TRUE(tools->PlatRSAVerifyHex(msg, hex, err));

  err = "stale";
  // One-block encryption refuses 118 bytes of text.
  EXPECT_EQ(tools->PlatRSAEncrypt(Text(118), err), "");
  EXPECT_FALSE(err.empty());

  // The platform key may also be given as the one-line text.
  ASSERT_TRUE(tools->SetPlatPubKey(pair->publicDerBase64, err)) << err;
  EXPECT_TRUE(tools->PlatRSAVerify(msg, sig, err));

  EXPECT_EQ(tools->Base64Decode(tools->Base64Encode(msg)), msg);
}

TEST_F(Keys, AesWrappersUseAFreshKeyEachCallAndPassTheFixedTexts) {
  const std::string key16(16, 'a'), key32(32, 'b');
  std::string err = "stale";
  std::string ct = tools->AESEncrypt(key16, "body", err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ct.size(), 16u);
  EXPECT_EQ(tools->AESDecrypt(key16, ct, err), "body");
  EXPECT_EQ(tools->AESDecrypt(key32, tools->AESEncrypt(key32, "x", err), err), "x");
  // 15 bytes is no whole 16-byte block and is refused with the cipher library's text; a 20-byte
  // key is refused as well.
  EXPECT_EQ(tools->AESDecrypt(key16, ct.substr(0, 15), err), "");
  EXPECT_EQ(err, "StreamTransformationFilter: ciphertext length is not a multiple of block size");
  EXPECT_EQ(tools->AESEncrypt(std::string(20, 'k'), "body", err), "");
  EXPECT_FALSE(err.empty());
}

// A key file that opens but holds no key names the key, its form and the file.
std::string NoPublicKey(const std::string& path) {
  return "Failed to load key! 平台公钥文件中没有可用的密钥（应为X.509格式的RSA公钥）：" + path;
}
std::string NoPrivateKey(const std::string& path) {
  return "Failed to load key! 开发者私钥文件中没有可用的密钥（应为PKCS#8格式的RSA私钥）：" + path;
}

TEST_F(Keys, LoadFailuresGiveTheFixedTextsAndNeverShowKeyMaterial) {
  WriteFile(dir.File("garbage.pem"), "not a key at all");
  WriteFile(dir.File("empty.pem"), "");
  std::string huge;
  while (huge.size() <= QVTools::kMaxKeyFileBytes) huge += pair->publicPem;
  WriteFile(dir.File("huge.pem"), huge);
  const std::string missing = dir.File("missing.pem");

  LogCapture logs;
  struct Case {
    const char* what;
    bool isPublic;
    std::string path, err;
  } cases[] = {
      {"missing file", false, missing, "Failed to open file: " + missing},
      {"missing public file", true, missing, "Failed to open file: " + missing},
      {"private key as public", true, dir.File("priv.pem"), NoPublicKey(dir.File("priv.pem"))},
      {"public key as private", false, dir.File("pub.pem"), NoPrivateKey(dir.File("pub.pem"))},
      {"garbage", false, dir.File("garbage.pem"), NoPrivateKey(dir.File("garbage.pem"))},
      {"empty", true, dir.File("empty.pem"), NoPublicKey(dir.File("empty.pem"))},
      {"larger than any key file", true, dir.File("huge.pem"), NoPublicKey(dir.File("huge.pem"))},
      {"endless device", false, "/dev/zero", NoPrivateKey("/dev/zero")},
  };
  // Each load must fail with its fixed text, even on /dev/zero, which never ends; a missing file
  // gives the open-failure text, public or private alike.
  for (const Case& c : cases) {
    std::string err;
    bool ok = c.isPublic ? tools->SetPlatPubKeyPath(c.path, err) : tools->SetPrivateKeyPath(c.path, err);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
  std::string err;
  // Private DER given as the public key fails with the bare text, no path.
  EXPECT_FALSE(tools->SetPlatPubKey(pair->privateDerBase64, err));
  EXPECT_EQ(err, "Failed to load key!");

  const std::string logged = logs.Text();
  // Log lines join method name and error with no separator; neither key's base64 may appear in the
  // capture.
  EXPECT_NE(logged.find("SetPrivateKeyPathFailed to open file: " + missing), std::string::npos) << logged;
  EXPECT_NE(logged.find("SetPlatPubKeyPathFailed to load key!"), std::string::npos) << logged;
  EXPECT_NE(logged.find("SetPlatPubKeyFailed to load key!"), std::string::npos) << logged;
  EXPECT_FALSE(LeaksKey(logged, pair->privateDerBase64));
  EXPECT_FALSE(LeaksKey(logged, pair->publicDerBase64));
}

// Both failed loads leave the keys from LoadGoodKeys, which still sign and verify without error.
TEST_F(Keys, AFailedLoadKeepsTheKeyLoadedBefore) {
  LoadGoodKeys();
  std::string err;
  EXPECT_FALSE(tools->SetPrivateKeyPath(dir.File("pub.pem"), err));
  EXPECT_FALSE(tools->SetPlatPubKey("junk", err));
  std::vector<char> sig = tools->PrivRSASign("m", err);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(tools->PlatRSAVerify("m", sig, err));
}

// The options may be set again after the links were closed while a closed
// link's last task still signs: every signature made meanwhile is whole.
TEST_F(Keys, KeysLoadedAgainWhileOtherThreadsSignGiveOnlyWholeSignatures) {
  const testsupport::RsaKeyPair other = testsupport::GenerateRsaKeyPair(1024);
  WriteFile(dir.File("other.pem"), other.privatePem);
  LoadGoodKeys();
  std::atomic<bool> loading{true};
  std::atomic<int> signatures{0}, broken{0};
  std::vector<std::thread> signers;
  for (int t = 0; t < 3; ++t) {
    // Each signer stops after 400 signatures or when loading ends, counting any with an error or
    // not 128 bytes long.
    signers.emplace_back([&] {
      std::string err;
      // Bounded: a few hundred signatures at most per thread.
      for (int i = 0; i < 400 && loading.load(); ++i) {
        const std::vector<char> sig = tools->PrivRSASign("m", err);
        ++signatures;
        if (!err.empty() || sig.size() != 128u) ++broken;
      }
    });
  }
  std::string err;
  for (int i = 0; i < 200; ++i) {
    // Alternates 200 times between the second key and the good one while the signers run.
    ASSERT_TRUE(tools->SetPrivateKeyPath(dir.File(i % 2 ? "priv.pem" : "other.pem"), err)) << err;
  }
  loading = false;
  for (std::thread& t : signers) t.join();
  EXPECT_GT(signatures.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  // Ends on the good pair, so a fresh signature verifies against the platform key.
  LoadGoodKeys();
  const std::vector<char> sig = tools->PrivRSASign("m", err);
  EXPECT_TRUE(tools->PlatRSAVerify("m", sig, err)) << err;
}

// ---------------------------------------------------------------- exit

TEST(QuickExitDeathTest, EndsAtOnceWithTheCodeAndLosesNoBufferedOutput) {
  TempDir dir;
  const std::string logDir = dir.Path();
  // In the child, dup2 sends standard output to standard error, which the death test matches, so
  // text written without a feed must still show after QuickExit(7, 0) ends the process with 7.
  EXPECT_EXIT(
      {
        FLAGS_log_dir = logDir;
        google::InitGoogleLogging("qvtools_test");
        LOG(INFO) << "record-before-exit";  // INFO records are buffered by the logger
        std::fflush(stdout);
        dup2(2, 1);  // let the death test see what reaches standard output
        std::printf("console-tail");
        std::cout << " without-newline";
        QVTools::QuickExit(7, 0);
      },
      ::testing::ExitedWithCode(7), "console-tail without-newline");
  // glog names this file after the program name given to InitGoogleLogging; the buffered INFO
  // record and QuickExit's own record must both be there.
  const std::string log = ReadFile(logDir + "/qvtools_test.INFO");
  EXPECT_NE(log.find("record-before-exit"), std::string::npos) << log;
  EXPECT_NE(log.find("QuickExit ret=7 wait_sec=0"), std::string::npos) << log;
}

TEST(QuickExitDeathTest, WithADelayReturnsAtOnceAndEndsTheProcessLater) {
  // QuickExit(9, 1) returns at once; the loop waits up to ten seconds, and _Exit(99) is reached
  // only if the delayed exit never came, which code 9 rules out.
  EXPECT_EXIT(
      {
        QVTools::QuickExit(9, 1);
        std::fprintf(stderr, "armed-and-returned\n");
        for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(9), "armed-and-returned");
}

}  // namespace
