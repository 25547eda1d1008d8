#include "app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <tinyxml2.h>

#include "QVBuildSettings.h"
#include "tools/platform.h"

namespace config {

std::string mobile;
std::string countryCode;
std::string rememberPassword;
std::string rememberPasswordCache;
std::string domain;
std::string tradeSource;
std::string listenIp = "127.0.0.1";
std::string listenHttpPort = "11111";
std::string listenTcpPort = "11112";
std::string platPubKeyPath;
std::string privateKeyPath;
std::string logPath = "./log";
std::string logLevel;
std::string logCleaner;
std::string logToConsole;
std::string disableSSLVerify;
std::string tradeSourceLock;
std::string quoteSourceLock;
std::string quoteReqSourceLock;
std::string quotePushSourceLock;
std::string retryConnectTime;
std::string mockPermissionCheck;
std::string mockDeviceCheck;
std::string caFile;

}  // namespace config

namespace appconfig {

namespace {

// The parsed file, kept so that every write-back keeps the user's comments
// and any element the gateway does not know.
std::unique_ptr<tinyxml2::XMLDocument> g_doc;

const char* const kRoot = "qv_gateway";

// A key comment: the key filled with blanks (22 columns for the required
// keys, 23 for the others), then its description.
std::string KeyComment(const std::string& key, size_t width, const std::string& text) {
  std::string line = "    <!--" + key;
  if (line.size() < 8 + width) line.append(8 + width - line.size(), ' ');
  return line + text + "-->";
}

std::string BuildPreset() {
  const std::string prod = QVBuildSettings::kProductDomain;
  const std::string test = QVBuildSettings::kTestDomain;
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!--TarnvaleMarrowfen配置文件-->\n";
  t += "<qv_gateway>\n";
  t += KeyComment("domain", 22, "【必填】平台域名（正式环境 " + prod + " 测试环境 " + test + " ）") + "\n";
  t += KeyComment("privateKeyPath", 22,
                  std::string("【必填】开发者RSA私钥文件路径，参考开通指引：") + QVBuildSettings::kGuideUrl) +
       "\n";
  t += KeyComment("mobile", 22, "【必填】登录手机号") + "\n";
  t += KeyComment("countryCode", 22, "【必填】登录手机号区号：CHN、HKG、...（或者+86、+852、...会被自动识别）") + "\n";
  t += KeyComment("rememberPassword", 23, "记住密码：1记住（默认不缓存）") + "\n";
  t += KeyComment("rememberPasswordCache", 23, "记住密码缓存（自动生成，可以删除）") + "\n";
  t += KeyComment("tradeSource", 23, "交易服务的香港源或内地源：CHN、HKG（默认内地源）") + "\n";
  t += KeyComment("listenIp", 23, "本地服务地址（默认127.0.0.1）") + "\n";
  t += KeyComment("listenHttpPort", 23, "HTTP请求端口（默认11111）") + "\n";
  t += KeyComment("listenTcpPort", 23, "TCP推送端口（默认11112）") + "\n";
  t += KeyComment("logPath", 23, "日志路径（默认软件根目录）") + "\n";
  t += KeyComment("logLevel", 23, "日志级别：0:INFO、1:WARNING、2:ERROR、3:FATAL（默认INFO）") + "\n";
  t += KeyComment("logCleaner", 23, "自动删除旧日志：单位天（默认15天）") + "\n";
  // This line ends with one blank after the comment, as the template always had.
  t += KeyComment("logToConsole", 23,
                  "日志输出：0:仅写入log文件、1:同时写入log文件和控制台、2:仅输出控制台（默认0）") +
       " \n";
  t += KeyComment("retryConnectTime", 23, "网络心跳超时重连时间，超过则进程退出（单位秒，命令行模式默认300）") + "\n";
  t += "    <domain>" + prod + "</domain>\n";
  t += "    <privateKeyPath>必填</privateKeyPath>\n";
  t += "    <mobile>必填</mobile>\n";
  t += "    <countryCode>必填</countryCode>\n";
  for (const char* key : {"tradeSource", "listenIp", "listenHttpPort", "listenTcpPort", "logPath", "logLevel"}) {
    t += std::string("    <") + key + "></" + key + ">\n";
  }
  t += "</qv_gateway>\n";
  return t;
}

// Writes `text` to config.xml through a temporary file beside it: written
// whole, flushed to disk, renamed over the old file, then the folder entry
// flushed. Any failure removes the temporary file and leaves config.xml as
// it was.
bool SaveAtomically(const std::string& text) {
  const std::string target = Platform::utf8_to_local(config_xml);
  const std::string temp = target + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;  // an old temporary file keeps its mode
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder's entry.
  const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void ReadConfig(tinyxml2::XMLElement* root, const std::string& key, std::string& value) {
  tinyxml2::XMLElement* e = root->FirstChildElement(key.c_str());
  if (e == nullptr) return;
  const tinyxml2::XMLNode* first = e->FirstChild();
  if (first == nullptr || first->ToText() == nullptr) return;
  value = first->Value();
}

void WriteConfig(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* root, const std::string& key,
                 const std::string& value) {
  tinyxml2::XMLElement* e = root->FirstChildElement(key.c_str());
  if (e == nullptr) {
    if (value.empty()) return;
    e = doc.NewElement(key.c_str());
    root->InsertEndChild(e);
  }
  e->SetText(value.c_str());
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const std::map<std::string, std::string*>& config_key() {
  static const std::map<std::string, std::string*> keys{
      {"caFile", &config::caFile},
      {"countryCode", &config::countryCode},
      {"disableSSLVerify", &config::disableSSLVerify},
      {"domain", &config::domain},
      {"listenHttpPort", &config::listenHttpPort},
      {"listenIp", &config::listenIp},
      {"listenTcpPort", &config::listenTcpPort},
      {"logCleaner", &config::logCleaner},
      {"logLevel", &config::logLevel},
      {"logPath", &config::logPath},
      {"logToConsole", &config::logToConsole},
      {"mobile", &config::mobile},
      {"mockDeviceCheck", &config::mockDeviceCheck},
      {"mockPermissionCheck", &config::mockPermissionCheck},
      {"platPubKeyPath", &config::platPubKeyPath},
      {"privateKeyPath", &config::privateKeyPath},
      {"quotePushSourceLock", &config::quotePushSourceLock},
      {"quoteReqSourceLock", &config::quoteReqSourceLock},
      {"quoteSourceLock", &config::quoteSourceLock},
      {"rememberPassword", &config::rememberPassword},
      {"rememberPasswordCache", &config::rememberPasswordCache},
      {"retryConnectTime", &config::retryConnectTime},
      {"tradeSource", &config::tradeSource},
      {"tradeSourceLock", &config::tradeSourceLock},
  };
  return keys;
}

const std::string& config_preset() {
  static const std::string preset = BuildPreset();
  return preset;
}

Presence ConfigPresence() {
  struct stat st{};
  if (::stat(Platform::utf8_to_local(config_xml).c_str(), &st) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Missing : Presence::Unknown;
}

bool WriteTemplate() { return SaveAtomically(config_preset()); }

ReadResult ReadAllConfig() {
  auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc->LoadFile(Platform::utf8_to_local(config_xml).c_str()) != tinyxml2::XML_SUCCESS) {
    return ReadResult::BadFile;
  }
  tinyxml2::XMLElement* root = doc->FirstChildElement(kRoot);
  if (root == nullptr) return ReadResult::NoRoot;
  for (const auto& [key, value] : config_key()) ReadConfig(root, key, *value);
  g_doc = std::move(doc);
  return ReadResult::Ok;
}

bool WriteAllConfig() {
  if (!g_doc) return false;
  tinyxml2::XMLElement* root = g_doc->FirstChildElement(kRoot);
  if (root == nullptr) return false;
  for (const auto& [key, value] : config_key()) WriteConfig(*g_doc, root, key, *value);
  tinyxml2::XMLPrinter printer(nullptr, false);
  g_doc->Print(&printer);
  return SaveAtomically(std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1)));
}

std::string CheckPort(const std::string& key, const std::string& value) {
  if (AllDigits(value) && value.size() <= 5) {
    const int port = std::atoi(value.c_str());
    if (port >= 1 && port <= 65535) return "";
  }
  return key + " 端口无效：\"" + value + "\"（应为1到65535之间的整数）";
}

std::string CheckValues() {
  std::string err = CheckPort("listenHttpPort", config::listenHttpPort);
  if (err.empty()) err = CheckPort("listenTcpPort", config::listenTcpPort);
  if (!err.empty()) return err;
  // Empty means the default of 300 seconds; anything else must be a whole
  // number of seconds above 0, or the core would give up reconnecting at once.
  const std::string& retry = config::retryConnectTime;
  if (!retry.empty()) {
    const bool ok = AllDigits(retry) && retry.size() <= 9 && std::atoi(retry.c_str()) > 0;
    if (!ok) return "retryConnectTime 无效：\"" + retry + "\"（应为大于0的整数，单位秒）";
  }
  if (!config::caFile.empty()) {
    struct stat st{};
    const std::string local = Platform::utf8_to_local(config::caFile);
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(local.c_str(), R_OK) != 0) {
      return "CA证书文件不存在或不可读！请检查路径：" + config::caFile;
    }
  }
  return "";
}

int ToInt(const std::string& text) {
  // strtol with clamping: atoi's rule without its undefined overflow.
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace appconfig
