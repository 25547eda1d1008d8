#include "app_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <tinyxml2.h>

#include "QVBuildSettings.h"
#include "atomic_file.h"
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
// A key whose value in the file as read holds an entity reference this
// reader keeps unexpanded: writing it back would change what it means.
std::string g_unexpandedKey;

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

// config.xml replaced whole; a link named config.xml keeps pointing at it.
bool Save(const std::string& text) {
  return atomicfile::Replace(Platform::utf8_to_local(config_xml), text, 0600, nullptr);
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

// Puts every value into `doc` and prints it in the layout config.xml is
// written in.
std::string Render(tinyxml2::XMLDocument& doc) {
  tinyxml2::XMLElement* root = doc.FirstChildElement(kRoot);
  if (root == nullptr) return "";
  for (const auto& [key, value] : config_key()) WriteConfig(doc, root, key, *value);
  tinyxml2::XMLPrinter printer(nullptr, false);
  doc.Print(&printer);
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

bool Blank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  }
  return true;
}

void AppendUtf8(unsigned long cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The content of a text node as an XML reader without a DTD reads it: the
// five predefined entities and character references; false for any other
// reference (one a DTD would define, or a stray "&"), which this reader
// would keep as it stands and a standard one would expand or reject.
bool DecodeStrict(const char* raw, std::string& out) {
  out.clear();
  static const struct {
    const char* name;
    char c;
  } kPredefined[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  for (const char* p = raw; *p != '\0';) {
    if (*p != '&') {
      out += *p++;
      continue;
    }
    ++p;
    bool known = false;
    for (const auto& e : kPredefined) {
      const size_t n = std::char_traits<char>::length(e.name);
      if (std::strncmp(p, e.name, n) == 0) {
        out += e.c;
        p += n;
        known = true;
        break;
      }
    }
    if (known) continue;
    if (*p != '#') return false;
    ++p;
    const bool hex = *p == 'x';
    if (hex) ++p;
    // strtoul alone would also take blanks and a sign.
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p)))) {
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long cp = std::strtoul(p, &end, hex ? 16 : 10);
    if (end == p || *end != ';' || errno != 0 || cp == 0 || cp > 0x10FFFF) return false;
    AppendUtf8(cp, out);
    p = end + 1;
  }
  return true;
}

// The first key whose value in `text` holds a reference DecodeStrict
// refuses; "" when none.
std::string UnreadableKey(const std::string& text) {
  tinyxml2::XMLDocument raw(false, tinyxml2::PRESERVE_WHITESPACE);
  if (raw.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return "";
  const tinyxml2::XMLElement* root = raw.FirstChildElement(kRoot);
  if (root == nullptr) return "";
  for (const auto& entry : config_key()) {
    const tinyxml2::XMLElement* e = root->FirstChildElement(entry.first.c_str());
    const tinyxml2::XMLText* t = e != nullptr && e->FirstChild() != nullptr ? e->FirstChild()->ToText() : nullptr;
    std::string value;
    if (t != nullptr && !t->CData() && !DecodeStrict(t->Value(), value)) return entry.first;
  }
  return "";
}

// Why `text` would not give back every value at the next start, as this
// program and other XML readers read it; "" when it would.
std::string ReadBackProblem(const std::string& text) {
  tinyxml2::XMLDocument raw(false, tinyxml2::PRESERVE_WHITESPACE);
  if (raw.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return "写回的内容无法解析";
  for (const tinyxml2::XMLNode* n = raw.FirstChild(); n != nullptr; n = n->NextSibling()) {
    const tinyxml2::XMLText* t = n->ToText();
    if (t != nullptr && !Blank(t->Value())) {
      return "根元素之外有文本（例如带内部子集的DOCTYPE），写回后XML阅读器无法读取";
    }
  }
  const tinyxml2::XMLElement* root = raw.FirstChildElement(kRoot);
  if (root == nullptr) return "写回的内容没有根元素qv_gateway";
  for (const auto& [key, value] : config_key()) {
    const tinyxml2::XMLElement* e = root->FirstChildElement(key.c_str());
    const tinyxml2::XMLText* t = e != nullptr && e->FirstChild() != nullptr ? e->FirstChild()->ToText() : nullptr;
    std::string got;
    if (t != nullptr) {
      if (t->CData()) {
        got = t->Value();
      } else if (!DecodeStrict(t->Value(), got)) {
        return key + " 的值写回后无法读出";
      }
    }
    if (got != *value) return key + " 的值写回后读出不同";
  }
  // What the next start would write from this text must be this text, or
  // the file grows or changes at every start.
  tinyxml2::XMLDocument again(true, tinyxml2::PRESERVE_WHITESPACE);
  if (again.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return "写回的内容无法解析";
  if (Render(again) != text) return "写回的内容每次启动都会改变";
  return "";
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

bool WriteTemplate() { return Save(config_preset()); }

ReadResult ReadAllConfig() {
  // Read once: both readings below see the same bytes even when another
  // program replaces the file meanwhile.
  std::ifstream in(Platform::utf8_to_local(config_xml), std::ios::binary);
  if (!in) return ReadResult::BadFile;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ReadResult::BadFile;
  auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return ReadResult::BadFile;
  tinyxml2::XMLElement* root = doc->FirstChildElement(kRoot);
  if (root == nullptr) return ReadResult::NoRoot;
  for (const auto& [key, value] : config_key()) ReadConfig(root, key, *value);
  g_doc = std::move(doc);
  g_unexpandedKey = UnreadableKey(text);
  return ReadResult::Ok;
}

SaveResult WriteAllConfig(std::string* why) {
  if (!g_doc || g_doc->FirstChildElement(kRoot) == nullptr) return SaveResult::Failed;
  const std::string text = Render(*g_doc);
  // What does not read back to the same values is never written: the user's
  // file stays as it is.
  std::string problem = ReadBackProblem(text);
  if (problem.empty() && !g_unexpandedKey.empty()) {
    problem = g_unexpandedKey + " 的值含有实体引用，写回会改变它的含义";
  }
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return SaveResult::Kept;
  }
  return Save(text) ? SaveResult::Saved : SaveResult::Failed;
}

std::string CheckPort(const std::string& key, const std::string& value) {
  if (AllDigits(value) && value.size() <= 5) {
    const int port = std::atoi(value.c_str());
    if (port >= 1 && port <= 65535) return "";
  }
  return key + " 端口无效：\"" + value + "\"（应为1到65535之间的整数）";
}

bool LogCleanerUsable() {
  const std::string& v = config::logCleaner;
  const size_t sign = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  // Ten digits at most, so the value below cannot overflow before the range
  // test; leading zeros beyond that are refused, harmlessly.
  if (v.size() == sign || v.size() - sign > 10 || !AllDigits(v.substr(sign))) return false;
  const long long days = std::strtoll(v.c_str(), nullptr, 10);
  return days >= INT_MIN && days <= INT_MAX;
}

std::string CheckValues() {
  std::string err = CheckPort("listenHttpPort", config::listenHttpPort);
  if (err.empty()) err = CheckPort("listenTcpPort", config::listenTcpPort);
  if (!err.empty()) return err;
  if (std::atoi(config::listenHttpPort.c_str()) == std::atoi(config::listenTcpPort.c_str())) {
    return "listenHttpPort 与 listenTcpPort 相同：\"" + config::listenHttpPort + "\"（两个本地服务需要不同的端口）";
  }
  // Both local services listen on an IPv4 address given in dotted form; a
  // host name or an IPv6 address would only fail after the login.
  in_addr v4{};
  if (inet_pton(AF_INET, config::listenIp.c_str(), &v4) != 1) {
    return "listenIp 无效：\"" + config::listenIp + "\"（应为点分十进制的IPv4地址，如127.0.0.1）";
  }
  // Empty means the default of 300 seconds; anything else must be a whole
  // number of seconds above 0, or the core would give up reconnecting at once.
  const std::string& retry = config::retryConnectTime;
  if (!retry.empty()) {
    const bool ok = AllDigits(retry) && retry.size() <= 9 && std::atoi(retry.c_str()) > 0;
    if (!ok) return "retryConnectTime 无效：\"" + retry + "\"（应为大于0的整数，单位秒）";
  }
  if (!config::logCleaner.empty() && !LogCleanerUsable()) {
    return "logCleaner 无效：\"" + config::logCleaner + "\"（应为整数，单位天；0或负数不删除旧日志）";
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
