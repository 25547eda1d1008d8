#pragma once

// The process-wide tools: the gateway's identity (application type, device
// number), its two RSA keys (the platform's public key, the developer's
// private key), thin wrappers over the crypto tool-set, snappy decompression,
// pool sizing, the device-type text and a delayed process exit.
//
// Thread contract: the setters (SetAppType, InitDeviceNo, the key loaders) run
// on the main thread at start-up, before any connection, server or pool
// exists. Afterwards every thread may read the fields and call the wrappers
// concurrently. The options may be set again once the links are closed, while
// a closed link's last task may still be signing: the key loaders then wait
// for the key wrappers under a lock, and InitDeviceNo rewrites the device
// number only if it changed. The static operations may be called from any
// thread at any time.
//
// Wrappers with an `err` text clear it first (the key loaders do not: their
// caller passes a cleared text); a wrapper has failed exactly when `err` is
// not empty afterwards. No error text and no log line carries key material or
// message content; a key file's path may appear.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace DEVezoROR {

class QVToolsPrivat;

class QVTools {
 public:
  // The largest body SnappyUncompress inflates. A push notice is far below
  // this; a compressed body announcing more is refused before anything is
  // allocated, so a few hostile bytes cannot demand gigabytes.
  static constexpr size_t kMaxSnappyUncompressedBytes = 64u * 1024u * 1024u;
  // Key files are a few kilobytes; reading stops past this bound so that a
  // wrong path (a huge file, a device) cannot exhaust memory.
  static constexpr size_t kMaxKeyFileBytes = 64u * 1024u;

  // Built on the first call (thread-safe), destroyed at normal process exit.
  static QVTools* Singleton();

  QVTools(const QVTools&) = delete;
  QVTools& operator=(const QVTools&) = delete;

  // 1 command line, 2 graphical front end, 0 when never set.
  void SetAppType(int type);
  int GetAppType() const;

  // Six upper-case hex pairs joined by "-"; empty before InitDeviceNo and when
  // no adapter gave a hardware address.
  const std::string& GetDeviceNo() const;
  // Computes the device number from this machine's network adapters. True
  // when one could be formed; never writes err.
  bool InitDeviceNo(std::string& err);

  // Key loaders (start-up only). On failure err = "Failed to open file: "
  // + path, or "Failed to load key!" (the path loaders add which key, the
  // form it must have and the path), an ERROR log line, false. The path is
  // remembered even when the load fails; a failed load keeps the earlier key.
  bool SetPlatPubKey(const std::string& key, std::string& err);
  bool SetPlatPubKeyPath(const std::string& path, std::string& err);
  bool SetPrivateKeyPath(const std::string& path, std::string& err);

  // Platform public key: one block in, Base64 of the ciphertext out.
  std::string PlatRSAEncrypt(const std::string& msg, std::string& err);
  // Platform public key: any length, raw concatenated ciphertext blocks.
  std::string PlatRSAEncryptHex(const std::string& msg, std::string& err);
  // Developer private key: Base64 of one block in, plaintext out.
  std::string PrivRSADecrypt(const std::string& msg, std::string& err);
  // Developer private key: raw concatenated blocks in, plaintext out.
  std::string PrivRSADecryptHex(const std::string& msg, std::string& err);
  // Developer private key: raw SHA-1 PKCS#1 v1.5 signature.
  std::vector<char> PrivRSASign(const std::string& msg, std::string& err);
  // Developer private key: the same signature as upper-case hexadecimal.
  std::string PrivRSASignHex(const std::string& msg, std::string& err);
  // Platform public key. err stays empty when the check could be made, also
  // when the signature does not match.
  bool PlatRSAVerify(const std::string& msg, const std::vector<char>& sign, std::string& err);
  bool PlatRSAVerifyHex(const std::string& msg, const std::string& sign, std::string& err);
  std::string Base64Encode(const std::string& msg);
  std::string Base64Decode(const std::string& msg);
  // AES-ECB with PKCS#7 padding under the raw key (16, 24 or 32 bytes); a
  // fresh cipher object per call.
  std::string AESEncrypt(const std::string& key, const std::string& msg, std::string& err);
  std::string AESDecrypt(const std::string& key, const std::string& msg, std::string& err);

  // Snappy raw format. Fails (err set, result not to be used) on data that
  // is not valid snappy data, and on a body announcing more than
  // kMaxSnappyUncompressedBytes; both are checked before allocating.
  static std::string SnappyUncompress(const std::string& msg, std::string& err);

  // min(max(min_size, 2 x CPUs), max_size), the CPU count read once.
  static int GetBestPoolSize(int min_size, int max_size);
  // The rule of GetBestPoolSize for a given CPU count.
  static int PoolSizeForCPUs(int cpus, int min_size, int max_size);

  // "Linux <kernel release> (<CPUs>cores)", built once.
  static std::string GetDeviceType();

  // wait_sec <= 0: logs a WARNING, flushes standard output, standard error
  // and the log files, and ends the process with `ret` through quick_exit
  // (no static destructors). wait_sec > 0: arms a detached thread that does
  // so after wait_sec seconds and returns at once. Any thread.
  static void QuickExit(int ret, int wait_sec);

  // The two halves of InitDeviceNo, apart so that the rule can be checked
  // against chosen adapter lists.
  // Hardware addresses ("00-1A-2B-3C-4D-5E") of the first 10 configured
  // interfaces the system lists, in its order, skipping those whose address
  // cannot be read.
  static std::vector<std::string> ListAdapterAddresses();
  // The device number for such a list: the octet-wise sum (mod 256) of the
  // physical adapters' addresses, or of the virtual ones when there is no
  // physical one; empty for an empty list.
  static std::string DeviceNoFromAddresses(const std::vector<std::string>& addresses);

 private:
  QVTools();
  ~QVTools();

  std::unique_ptr<QVToolsPrivat> priv;
};

}  // namespace DEVezoROR
