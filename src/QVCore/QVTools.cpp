#include "QVTools.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <glog/logging.h>
#include <snappy.h>

#include "tools/hardware.h"
#include "tools/impl/cryptopp_impl.h"
#include "tools/platform.h"

namespace DEVezoROR {

class QVToolsPrivat {
 public:
  int qvAppType = 0;
  std::string deviceNo;
  std::string platPubKeyPath;
  std::string privateKeyPath;
  std::unique_ptr<I_Base64> base64 = std::make_unique<Base64_Impl>();
  std::unique_ptr<I_RSA_PKCS1v15> plat_rsa = std::make_unique<RSA_PKCS1v15_Impl>();
  std::unique_ptr<I_RSA_PKCS1v15> priv_rsa = std::make_unique<RSA_PKCS1v15_Impl>();
  // The keys may be loaded again after the links were closed, while a closed
  // link's last task may still be signing: a load waits for it.
  std::shared_mutex keyMutex;
};

namespace {

const char kLoadKeyFailed[] = "Failed to load key!";
const char kOpenFailed[] = "Failed to open file: ";
const char kSnappyCorrupt[] = "message is corrupted and could not be decompressed";

enum class KeyFileRead { kOk, kOpenFailed, kTooLarge };

KeyFileRead ReadKeyFile(const std::string& path, std::string& content) {
  std::ifstream file(Platform::utf8_to_local(path), std::ios::in | std::ios::binary);
  if (!file.is_open()) return KeyFileRead::kOpenFailed;
  content.assign(QVTools::kMaxKeyFileBytes + 1, '\0');
  file.read(&content[0], static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  if (content.size() > QVTools::kMaxKeyFileBytes) return KeyFileRead::kTooLarge;
  return KeyFileRead::kOk;
}

// Shared by every key loader. The key text itself never reaches a log line
// or err: the crypto library's description is dropped.
bool LoadKey(const std::string& text, I_RSA_PKCS1v15& rsa, bool isPublic) {
  return isPublic ? rsa.SetPublicKey(text, nullptr) : rsa.SetPrivateKey(text, nullptr);
}

bool LoadKeyText(const char* tag, const std::string& text, I_RSA_PKCS1v15& rsa, bool isPublic,
                 std::string& err) {
  if (LoadKey(text, rsa, isPublic)) return true;
  err = kLoadKeyFailed;
  LOG(ERROR) << tag << err;
  return false;
}

// A file that opens but holds no key: the text says which of the two keys
// and which file, and the form the file must have.
std::string NoKeyInFile(bool isPublic, const std::string& path) {
  return std::string(kLoadKeyFailed) +
         (isPublic ? " 平台公钥文件中没有可用的密钥（应为X.509格式的RSA公钥）："
                   : " 开发者私钥文件中没有可用的密钥（应为PKCS#8格式的RSA私钥）：") +
         path;
}

// Shared by both path loaders.
bool LoadKeyFile(const char* tag, const std::string& path, I_RSA_PKCS1v15& rsa, bool isPublic,
                 std::string& err) {
  std::string content;
  switch (ReadKeyFile(path, content)) {
    case KeyFileRead::kOpenFailed:
      err = kOpenFailed + path;
      LOG(ERROR) << tag << err;
      return false;
    case KeyFileRead::kTooLarge:
      err = NoKeyInFile(isPublic, path);
      LOG(ERROR) << tag << err << " (file larger than " << QVTools::kMaxKeyFileBytes << " bytes)";
      return false;
    case KeyFileRead::kOk:
      break;
  }
  if (LoadKey(content, rsa, isPublic)) return true;
  err = NoKeyInFile(isPublic, path);
  LOG(ERROR) << tag << err;
  return false;
}

std::string FormatOctets(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '-';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

// Octet-wise sum (mod 256) of address texts; the first non-empty address
// decides how many octets there are, and octets beyond that are ignored.
std::string GenMac(const std::vector<std::string>& strList) {
  std::vector<unsigned char> sums;
  bool first = true;
  for (const std::string& addr : strList) {
    if (addr.empty()) continue;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t dash = addr.find('-', start);
      parts.push_back(addr.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    if (first) {
      sums.assign(parts.size(), 0);
      first = false;
    }
    for (size_t j = 0; j < std::min(parts.size(), sums.size()); ++j) {
      sums[j] = static_cast<unsigned char>(sums[j] + std::strtoul(parts[j].c_str(), nullptr, 16));
    }
  }
  return FormatOctets(sums.data(), sums.size());
}

// Closes the query socket on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Flushes what is still buffered for the console and the log files. Bounded:
// a console nobody drains must not keep the process from ending.
void FlushOutputsBounded() {
  auto flush = [] {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    google::FlushLogFiles(google::GLOG_INFO);
  };
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  try {
    std::thread([flush, done] {
      flush();
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    flush();
    return;
  }
  finished.wait_for(std::chrono::seconds(2));
}

}  // namespace

QVTools::QVTools() : priv(std::make_unique<QVToolsPrivat>()) {}
QVTools::~QVTools() = default;

QVTools* QVTools::Singleton() {
  static QVTools instance;
  return &instance;
}

void QVTools::SetAppType(int type) { priv->qvAppType = type; }
int QVTools::GetAppType() const { return priv->qvAppType; }
const std::string& QVTools::GetDeviceNo() const { return priv->deviceNo; }

bool QVTools::InitDeviceNo(std::string& /*err*/) {
  // Set again only when it changed: a thread may be reading it (the
  // options can be set again after the links were closed, and a closed
  // link's last task may still run).
  const std::string deviceNo = DeviceNoFromAddresses(ListAdapterAddresses());
  if (deviceNo != priv->deviceNo) priv->deviceNo = deviceNo;
  LOG(INFO) << "InitDeviceNo" << " deviceNo=" << priv->deviceNo;
  return !priv->deviceNo.empty();
}

std::vector<std::string> QVTools::ListAdapterAddresses() {
  // Room for 10 interface records of 40 bytes: the interfaces beyond the
  // tenth the system lists are not looked at.
  static_assert(sizeof(struct ifreq) == 40, "interface records are 40 bytes");
  constexpr int kMaxRecords = 10;

  std::vector<std::string> addresses;
  FdCloser sock{socket(AF_INET, SOCK_DGRAM, 0)};
  if (sock.fd < 0) return addresses;

  struct ifreq records[kMaxRecords];
  std::memset(records, 0, sizeof(records));
  struct ifconf conf;
  std::memset(&conf, 0, sizeof(conf));
  conf.ifc_len = sizeof(records);
  conf.ifc_req = records;
  if (ioctl(sock.fd, SIOCGIFCONF, &conf) != 0) return addresses;

  const int count = std::min<int>(conf.ifc_len / static_cast<int>(sizeof(struct ifreq)), kMaxRecords);
  for (int i = 0; i < count; ++i) {
    struct ifreq query;
    std::memset(&query, 0, sizeof(query));
    std::memcpy(query.ifr_name, records[i].ifr_name, IFNAMSIZ);
    query.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ioctl(sock.fd, SIOCGIFHWADDR, &query) != 0) continue;
    addresses.push_back(
        FormatOctets(reinterpret_cast<const unsigned char*>(query.ifr_hwaddr.sa_data), 6));
  }
  return addresses;
}

std::string QVTools::DeviceNoFromAddresses(const std::vector<std::string>& addresses) {
  // Vendor prefixes of virtual machine adapters: used only when the machine
  // has no other adapter.
  static const std::set<std::string> virtual_mac_prefix = {
      "00-05-69", "00-0C-29", "00-1C-14", "00-50-56", "00-16-3E", "00-1C-42",
      "00-0F-4B", "00-50-48", "00-50-FC", "08-00-27", "0A-00-27", "00-03-FF",
      "00-15-5D", "00-1D-D8", "00-1E-67", "00-23-7D"};
  std::vector<std::string> macList;
  std::vector<std::string> virtualList;
  for (const std::string& addr : addresses) {
    if (virtual_mac_prefix.count(addr.substr(0, 8)))
      virtualList.push_back(addr);
    else
      macList.push_back(addr);
  }
  if (!macList.empty()) return GenMac(macList);
  if (!virtualList.empty()) return GenMac(virtualList);
  return {};
}

bool QVTools::SetPlatPubKey(const std::string& key, std::string& err) {
  std::unique_lock<std::shared_mutex> lock(priv->keyMutex);
  priv->platPubKeyPath.clear();
  return LoadKeyText("SetPlatPubKey", key, *priv->plat_rsa, true, err);
}

bool QVTools::SetPlatPubKeyPath(const std::string& path, std::string& err) {
  std::unique_lock<std::shared_mutex> lock(priv->keyMutex);
  priv->platPubKeyPath = path;
  return LoadKeyFile("SetPlatPubKeyPath", path, *priv->plat_rsa, true, err);
}

bool QVTools::SetPrivateKeyPath(const std::string& path, std::string& err) {
  std::unique_lock<std::shared_mutex> lock(priv->keyMutex);
  priv->privateKeyPath = path;
  return LoadKeyFile("SetPrivateKeyPath", path, *priv->priv_rsa, false, err);
}

std::string QVTools::PlatRSAEncrypt(const std::string& msg, std::string& err) {
  std::shared_lock<std::shared_mutex> lock(priv->keyMutex);
  err.clear();
  return priv->plat_rsa->Encrypt(msg, nullptr, &err);
}

std::string QVTools::PlatRSAEncryptHex(const std::string& msg, std::string& err) {
  std::shared_lock<std::shared_mutex> lock(priv->keyMutex);
  err.clear();
  return priv->plat_rsa->EncryptHex(msg, nullptr, &err);
}

std::string QVTools::PrivRSADecrypt(const std::string& msg, std::string& err) {
  std::shared_lock<std::shared_mutex> lock(priv->keyMutex);
  err.clear();
  return priv->priv_rsa->Decrypt(msg, nullptr, &err);
}

std::string QVTools::PrivRSADecryptHex(const std::string& msg, std::string& err) {
  std::shared_lock<std::shared_mutex> lock(priv->keyMutex);
  err.clear();
  return priv->priv_rsa->DecryptHex(msg, nullptr, &err);
}

std::vector<char> QVTools::PrivRSASign(const std::string& msg, std::string& err) {
  std::shared_lock<std::shared_mutex> lock(priv->keyMutex);
  err.clear();
  return priv->priv_rsa->Sign(msg, nullptr, &err);
}

std::string QVTools::PrivRSASignHex(const std::string& msg, std::string& err) {
  std::shared_lock<std::shared_mutex> lock(priv->keyMutex);
  err.clear();
  return priv->priv_rsa->SignHex(msg, nullptr, &err);
}

bool QVTools::PlatRSAVerify(const std::string& msg, const std::vector<char>& sign,
                            std::string& err) {
  std::shared_lock<std::shared_mutex> lock(priv->keyMutex);
  err.clear();
  return priv->plat_rsa->Verify(msg, sign, nullptr, &err);
}

bool QVTools::PlatRSAVerifyHex(const std::string& msg, const std::string& sign,
                               std::string& err) {
  std::shared_lock<std::shared_mutex> lock(priv->keyMutex);
  err.clear();
  return priv->plat_rsa->VerifyHex(msg, sign, nullptr, &err);
}

std::string QVTools::Base64Encode(const std::string& msg) { return priv->base64->Encode(msg); }
std::string QVTools::Base64Decode(const std::string& msg) { return priv->base64->Decode(msg); }

std::string QVTools::AESEncrypt(const std::string& key, const std::string& msg,
                                std::string& err) {
  err.clear();
  AES_ECB_Impl aes;
  aes.SetKey(key);
  return aes.Encrypt(msg, nullptr, &err);
}

std::string QVTools::AESDecrypt(const std::string& key, const std::string& msg,
                                std::string& err) {
  err.clear();
  AES_ECB_Impl aes;
  aes.SetKey(key);
  return aes.Decrypt(msg, nullptr, &err);
}

std::string QVTools::SnappyUncompress(const std::string& msg, std::string& err) {
  err.clear();
  // The announced length and the whole body are checked before the output
  // is allocated: the length is whatever the sender chose to write.
  size_t length = 0;
  if (!snappy::GetUncompressedLength(msg.data(), msg.size(), &length)) {
    err = kSnappyCorrupt;
    return {};
  }
  if (length > kMaxSnappyUncompressedBytes) {
    err = fmt::format("message announces {} uncompressed bytes, more than the limit of {}", length,
                      kMaxSnappyUncompressedBytes);
    return {};
  }
  if (!snappy::IsValidCompressedBuffer(msg.data(), msg.size())) {
    err = kSnappyCorrupt;
    return {};
  }
  try {
    std::string out;
    if (!snappy::Uncompress(msg.data(), msg.size(), &out)) {
      err = kSnappyCorrupt;
      return {};
    }
    return out;
  } catch (const std::exception& e) {
    err = e.what();
    return {};
  }
}

int QVTools::PoolSizeForCPUs(int cpus, int min_size, int max_size) {
  return std::min(std::max(min_size, 2 * cpus), max_size);
}

int QVTools::GetBestPoolSize(int min_size, int max_size) {
  // Workers beyond the CPUs the process may use only add hand-offs and
  // context switches.
  static const int cpus = Hardware::GetUsableCPUs();
  return PoolSizeForCPUs(cpus, min_size, max_size);
}

std::string QVTools::GetDeviceType() {
  static const std::string deviceType =
      fmt::format("Linux {} ({}cores)", Platform::GetOSVersion(), Hardware::GetCPUs());
  return deviceType;
}

void QVTools::QuickExit(int ret, int wait_sec) {
  if (wait_sec <= 0) {
    LOG(WARNING) << fmt::format("{} ret={} wait_sec={}", "QuickExit", ret, wait_sec);
    // quick_exit flushes nothing; without this the last console lines and
    // buffered log records would be lost.
    FlushOutputsBounded();
    std::quick_exit(ret);
  }
  try {
    std::thread([ret, wait_sec] {
      std::this_thread::sleep_for(std::chrono::seconds(wait_sec));
      QuickExit(ret, 0);
    }).detach();
  } catch (const std::system_error& e) {
    LOG(ERROR) << "QuickExit cannot start its timer thread: " << e.what();
  }
}

}  // namespace DEVezoROR
