#pragma once

// Shared helpers of the console tests: the simulated broker's keys written
// for the gateway, config.xml texts, the exit banner and the secret scan of
// a run's folder.

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "QVBuildSettings.h"
#include "sim_keys.h"
#include "support/dir_entries.h"
#include "support/temp_dir.h"
#include "tools/impl/cryptopp_impl.h"

namespace consoletest {

// Generous: sanitizer builds under parallel load pause whole processes.
constexpr std::chrono::seconds kRunTimeout{60};

// The account of the simulated platform.
constexpr const char* kMobile = "13800000000";
constexpr const char* kCountry = "CHN";
constexpr const char* kPassword = "pass-1234";

inline qvsim::SimKeySet& Keys() {
  static qvsim::SimKeySet keys = qvsim::GenerateKeySet();
  return keys;
}

using Config = std::map<std::string, std::string>;

// A config.xml whose root holds one element per entry, in map order.
inline std::string ConfigXml(const Config& values) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<qv_gateway>\n";
  for (const auto& [key, value] : values) xml += "    <" + key + ">" + value + "</" + key + ">\n";
  return xml + "</qv_gateway>\n";
}

// Writes the gateway's two key files into `dir` and returns the entries that
// name them.
inline Config KeyEntries(const testsupport::TempDir& dir) {
  testsupport::WriteFile(dir.File("plat_pub.pem"), Keys().platformPublicKey);
  testsupport::WriteFile(dir.File("dev_priv.pem"), Keys().developerPrivateKey);
  return {{"platPubKeyPath", "plat_pub.pem"}, {"privateKeyPath", "dev_priv.pem"}, {"logPath", "./log"}};
}

inline std::string Rule() { return std::string(52, '='); }

// What main prints after a non-zero result.
inline std::string ExitBanner() {
  return "\n" + Rule() + "\n" + "版本号          2.2.0\n" + "OpenAPI在线文档 " + QVBuildSettings::kDocUrl + "\n" +
         Rule() + "\n";
}

// The exit status a parent process sees.
inline int Seen(int code) { return code % 256; }

inline int FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Every secret of `secrets` that occurs in the run's standard output or in
// any file under the log folder (empty: none leaked).
inline std::vector<std::string> LeakedSecrets(const std::string& output, const std::string& logDir,
                                              const std::vector<std::string>& secrets) {
  std::vector<std::string> texts{output};
  // Listed while the simulated broker's loops run in this process.
  for (const std::string& file : testsupport::RegularFilesUnder(logDir)) texts.push_back(testsupport::ReadFile(file));
  std::vector<std::string> leaked;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (const std::string& text : texts) {
      if (text.find(secret) != std::string::npos) {
        leaked.push_back(secret);
        break;
      }
    }
  }
  return leaked;
}

// The value of one element in a config.xml text ("" when absent or empty).
inline std::string ElementText(const std::string& xml, const std::string& key) {
  const std::string open = "<" + key + ">";
  const size_t start = xml.find(open);
  if (start == std::string::npos) return "";
  const size_t end = xml.find("</" + key + ">", start);
  if (end == std::string::npos) return "";
  return xml.substr(start + open.size(), end - start - open.size());
}

// Temporary files of a save left in `folder` (empty: none).
inline std::vector<std::string> SaveLeftovers(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The canonical form of `path`, as the gateway names files in its texts.
inline std::string Canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// How often `part` stands in `text`.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The password in the form the gateway remembers it: encrypted under the
// platform's public key, Base64.
inline std::string Remembered(const std::string& password) {
  RSA_PKCS1v15_Impl rsa;
  std::string err;
  if (!rsa.SetPublicKey(Keys().platformPublicKey, &err)) return "";
  bool ok = false;
  return rsa.Encrypt(password, &ok, &err);
}

}  // namespace consoletest
