// The console program from config.xml to the end of the login step, driven
// through pipes: the template, the write-back, the refused configurations
// and the exit codes of steps [1] to [3] against a simulated platform on a
// free loopback port (runs that get past the login: console_session_test).
// The save of config.xml is also driven directly, from two processes.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "QVBuildSettings.h"
#include "QVMain/app_config.h"
#include "main/console_support.h"
#include "main/gateway_process.h"
#include "sim_platform_server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/impl/cryptopp_impl.h"

namespace {

using consoletest::Config;
using consoletest::Count;
using consoletest::Remembered;
using consoletest::ConfigXml;
using consoletest::ExitBanner;
using consoletest::kRunTimeout;
using consoletest::Seen;
using testsupport::GatewayProcess;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The template, line by line as the gateway must write it.
std::string ExpectedTemplate() {
  // The exact bytes a first start must write: the XML declaration, one comment naming the file,
  // one comment per key, then ten elements, of which only domain holds a real value. Both domains
  // come from the build settings, so the expectation follows whatever the build defines. The
  // single blank after the logToConsole comment is deliberate: the write-back test expects it to
  // be dropped.
  const std::string prod = QVBuildSettings::kProductDomain;
  const std::string test = QVBuildSettings::kTestDomain;
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<!--TarnvaleMarrowfen配置文件-->\n" +
         "<qv_gateway>\n" +
         "    <!--domain                【必填】平台域名（正式环境 " + prod + " 测试环境 " + test + " ）-->\n" +
         "    <!--privateKeyPath        【必填】开发者RSA私钥文件路径，参考开通指引：" + QVBuildSettings::kGuideUrl +
         "-->\n" +
         "    <!--mobile                【必填】登录手机号-->\n" +
         "    <!--countryCode           【必填】登录手机号区号：CHN、HKG、...（或者+86、+852、...会被自动识别）-->\n" +
         "    <!--rememberPassword       记住密码：1记住（默认不缓存）-->\n" +
         "    <!--rememberPasswordCache  记住密码缓存（自动生成，可以删除）-->\n" +
         "    <!--tradeSource            交易服务的香港源或内地源：CHN、HKG（默认内地源）-->\n" +
         "    <!--listenIp               本地服务地址（默认127.0.0.1）-->\n" +
         "    <!--listenHttpPort         HTTP请求端口（默认11111）-->\n" +
         "    <!--listenTcpPort          TCP推送端口（默认11112）-->\n" +
         "    <!--logPath                日志路径（默认软件根目录）-->\n" +
         "    <!--logLevel               日志级别：0:INFO、1:WARNING、2:ERROR、3:FATAL（默认INFO）-->\n" +
         "    <!--logCleaner             自动删除旧日志：单位天（默认15天）-->\n" +
         "    <!--logToConsole           日志输出：0:仅写入log文件、1:同时写入log文件和控制台、2:仅输出控制台（默认0）--> \n" +
         "    <!--retryConnectTime       网络心跳超时重连时间，超过则进程退出（单位秒，命令行模式默认300）-->\n" +
         "    <domain>" + prod + "</domain>\n" +
         "    <privateKeyPath>必填</privateKeyPath>\n" +
         "    <mobile>必填</mobile>\n" +
         "    <countryCode>必填</countryCode>\n" +
         "    <tradeSource></tradeSource>\n" +
         "    <listenIp></listenIp>\n" +
         "    <listenHttpPort></listenHttpPort>\n" +
         "    <listenTcpPort></listenTcpPort>\n" +
         "    <logPath></logPath>\n" +
         "    <logLevel></logLevel>\n" +
         "</qv_gateway>\n";
}

// Replaces only the first occurrence. ASSERT_NE inside a void helper returns from the helper
// alone, so the calling test goes on but is marked failed, with the missing text in the message.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// code keeps -1 unless WaitForExit overwrites it; output is the run's whole standard output.
struct RunResult {
  int code = -1;
  std::string output;
};

// Starts the gateway in `dir` with `input` fed to it and waits up to kRunTimeout. EXPECT_TRUE is
// used because ASSERT_* cannot be used in a function that returns a value.
RunResult RunGateway(const TempDir& dir, const std::string& input = "") {
  GatewayProcess gateway(QV_GATEWAY_EXE, dir.Path(), input);
  EXPECT_TRUE(gateway.Started());
  RunResult run;
  run.code = gateway.WaitForExit(kRunTimeout);
  run.output = gateway.Output();
  return run;
}

// ---- config.xml --------------------------------------------------------------

TEST(ConsoleConfig, FirstStartWritesTheCommentedTemplatePrivatelyAndEndsWithCode1) {
  // An empty folder: the template is created, the run ends with code 1, the file is private to its
  // owner (0600), and no ".tmp" file is left behind.
  TempDir dir;
  const RunResult run = RunGateway(dir);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.output, "已新建配置文件，请填写配置：config.xml\n" + ExitBanner());
  EXPECT_EQ(ReadFile(dir.File("config.xml")), ExpectedTemplate());
  EXPECT_EQ(consoletest::FileMode(dir.File("config.xml")), 0600);
  EXPECT_TRUE(consoletest::SaveLeftovers(dir.Path()).empty());
}

// Files the parser rejects end with 2, and parsed files without a qv_gateway root element end with
// 3. Both print the same message, so only the code tells them apart.
TEST(ConsoleConfig, AFileThatDoesNotParseEndsWith2AndOneWithoutItsRootWith3) {
  const struct {
    const char* name;
    std::string content;
    int code;
  } cases[] = {
      {"unclosed element", "<qv_gateway><mobile>1</qv_gateway>\n", 2},
      {"empty file", "", 2},
      {"not XML", "mobile=1\n", 2},
      {"other root", "<?xml version=\"1.0\"?>\n<gateway><mobile>1</mobile></gateway>\n", 3},
      {"comment only", "<?xml version=\"1.0\"?>\n<!--qv_gateway-->\n", 3},
  };
  // A fresh folder per case, so no file from an earlier case is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("config.xml"), c.content);
    const RunResult run = RunGateway(dir);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.output, "读取配置文件异常：config.xml\n" + ExitBanner());
    // Nothing is written back to a file that could not be read.
    EXPECT_EQ(ReadFile(dir.File("config.xml")), c.content);
  }
}

// First run writes the template; this run then fills in the three required values. The 0644 set
// below checks that the save brings the mode back to 0600.
TEST(ConsoleConfig, AFilledTemplateIsRewrittenWithTheDefaultsAndEveryComment) {
  TempDir dir;
  ASSERT_EQ(RunGateway(dir).code, 1);
  std::string filled = ReadFile(dir.File("config.xml"));
  // The key file is missing, so the run stops at the core's key check, after
  // the write-back.
  ReplaceOnce(filled, "<privateKeyPath>必填</privateKeyPath>", "<privateKeyPath>no-key.pem</privateKeyPath>");
  ReplaceOnce(filled, "<mobile>必填</mobile>", "<mobile>13800000000</mobile>");
  ReplaceOnce(filled, "<countryCode>必填</countryCode>", "<countryCode>CHN</countryCode>");
  WriteFile(dir.File("config.xml"), filled);
  // Loosened on purpose; the assertion at the end expects 0600 again.
  chmod(dir.File("config.xml").c_str(), 0644);

  const RunResult run = RunGateway(dir);
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.output, "配置异常：开发者私钥文件不存在！请检查路径：no-key.pem\n" + ExitBanner());

  // Of the empty elements only the four with defaults are filled; tradeSource and logLevel stay
  // empty.
  std::string expected = filled;
  ReplaceOnce(expected, "<listenIp></listenIp>", "<listenIp>127.0.0.1</listenIp>");
  ReplaceOnce(expected, "<listenHttpPort></listenHttpPort>", "<listenHttpPort>11111</listenHttpPort>");
  ReplaceOnce(expected, "<listenTcpPort></listenTcpPort>", "<listenTcpPort>11112</listenTcpPort>");
  ReplaceOnce(expected, "<logPath></logPath>", "<logPath>./log</logPath>");
  // The one blank after a comment is not kept by the XML library's layout.
  ReplaceOnce(expected, "（默认0）--> \n", "（默认0）-->\n");
  EXPECT_EQ(ReadFile(dir.File("config.xml")), expected);
  EXPECT_EQ(consoletest::FileMode(dir.File("config.xml")), 0600);
}

// The defaults are appended after the existing element in alphabetical key order, which puts
// listenHttpPort before listenIp because 'H' sorts before 'I'. The output is re-indented by four
// spaces, and no XML declaration is added when none was present.
TEST(ConsoleConfig, ARootWithOnlyMobileGetsTheDefaultsAppendedInKeyOrder) {
  TempDir dir;
  WriteFile(dir.File("config.xml"), "<qv_gateway><mobile>1</mobile></qv_gateway>");
  const RunResult run = RunGateway(dir);
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(ReadFile(dir.File("config.xml")),
            "<qv_gateway>\n"
            "    <mobile>1</mobile>\n"
            "    <listenHttpPort>11111</listenHttpPort>\n"
            "    <listenIp>127.0.0.1</listenIp>\n"
            "    <listenTcpPort>11112</listenTcpPort>\n"
            "    <logPath>./log</logPath>\n"
            "</qv_gateway>\n");
}

// Expected refusal texts; each quotes the raw value, so a value such as " 80" shows its leading
// blank.
std::string BadPort(const std::string& key, const std::string& value) {
  return key + " 端口无效：\"" + value + "\"（应为1到65535之间的整数）";
}

std::string BadRetry(const std::string& value) {
  return "retryConnectTime 无效：\"" + value + "\"（应为大于0的整数，单位秒）";
}

// mockPermissionCheck is the only value in the file, so once the failed save is reported, the run
// goes on to the missing key file and code 4.
TEST(ConsoleConfig, AFailedSaveIsReportedLeavesTheFileWholeAndTheRunGoesOn) {
  TempDir dir;
  const std::string original = "<qv_gateway><mockPermissionCheck>1</mockPermissionCheck></qv_gateway>";
  // config.xml links to a file whose name leaves no room for a temporary
  // file's name beside it, so the save cannot even begin (root included).
  const std::string target(250, 'c');
  WriteFile(dir.File(target), original);
  // config.xml is only a link, which must still be a link afterwards, while the target's bytes
  // must be untouched.
  std::filesystem::create_symlink(target, dir.File("config.xml"));
  const RunResult run = RunGateway(dir);
  EXPECT_EQ(run.code, 4);  // the run went on to the key check
  // rfind(..., 0) == 0 means "starts with": the save failure line must be printed first, directly
  // followed by the configuration error.
  EXPECT_EQ(run.output.rfind("配置文件保存失败！\n配置异常：", 0), 0u) << run.output;
  EXPECT_EQ(ReadFile(dir.File(target)), original);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("config.xml")));
  EXPECT_TRUE(consoletest::SaveLeftovers(dir.Path()).empty());
}

std::string BadIp(const std::string& value) {
  return "listenIp 无效：\"" + value + "\"（应为点分十进制的IPv4地址，如127.0.0.1）";
}

std::string BadLogCleaner(const std::string& value) {
  return "logCleaner 无效：\"" + value + "\"（应为整数，单位天；0或负数不删除旧日志）";
}

// Each case writes one bad value on top of an otherwise usable configuration. Notable cases: a
// leading blank is not trimmed, "127.1" shorthand is refused, "99999999999" overflows the day
// count, and a TCP port of 11111 clashes with the HTTP port's default of 11111.
TEST(ConsoleConfig, ValuesTheCoreCannotUseAreRefusedWithCode4BeforeAnyRequest) {
  // "{dir}" stands for the run's folder in its canonical form.
  const struct {
    const char* key;
    const char* value;
    std::string text;
  } cases[] = {
      {"listenHttpPort", "0", BadPort("listenHttpPort", "0")},
      {"listenHttpPort", "65536", BadPort("listenHttpPort", "65536")},
      {"listenHttpPort", "80x", BadPort("listenHttpPort", "80x")},
      {"listenHttpPort", " 80", BadPort("listenHttpPort", " 80")},
      {"listenTcpPort", "abc", BadPort("listenTcpPort", "abc")},
      {"listenTcpPort", "-1", BadPort("listenTcpPort", "-1")},
      {"listenTcpPort", "11111", "listenHttpPort 与 listenTcpPort 相同：\"11111\"（两个本地服务需要不同的端口）"},
      {"listenIp", "localhost", BadIp("localhost")},
      {"listenIp", "::1", BadIp("::1")},
      {"listenIp", "not-an-ip", BadIp("not-an-ip")},
      {"listenIp", "127.1", BadIp("127.1")},
      {"retryConnectTime", "0", BadRetry("0")},
      {"retryConnectTime", "-300", BadRetry("-300")},
      {"retryConnectTime", "1.5", BadRetry("1.5")},
      {"retryConnectTime", "ten", BadRetry("ten")},
      {"logCleaner", "15天", BadLogCleaner("15天")},
      {"logCleaner", "abc", BadLogCleaner("abc")},
      {"logCleaner", "1.5", BadLogCleaner("1.5")},
      {"logCleaner", "0x10", BadLogCleaner("0x10")},
      {"logCleaner", "99999999999", BadLogCleaner("99999999999")},
      {"caFile", "no-ca.pem", "CA证书文件不存在或不可读！请检查路径：no-ca.pem"},
      {"privateKeyPath", "no-key.pem", "开发者私钥文件不存在！请检查路径：no-key.pem"},
      {"platPubKeyPath", "no-pub.pem", "平台公钥文件不存在！请检查路径：no-pub.pem"},
      {"privateKeyPath", "empty.pem",
       "Failed to load key! 开发者私钥文件中没有可用的密钥（应为PKCS#8格式的RSA私钥）：{dir}/empty.pem"},
      {"platPubKeyPath", "empty.pem",
       "Failed to load key! 平台公钥文件中没有可用的密钥（应为X.509格式的RSA公钥）：{dir}/empty.pem"},
      {"domain", "https://platform.example", "平台公钥文件不存在！请检查平台域名：https://platform.example"},
  };
  // A platform that would answer: the run must stop before asking it.
  qvsim::SimPlatformServer platform(consoletest::Keys().broker);
  // Port 0 lets the system pick a free port; Domain() then names the port that was actually bound.
  ASSERT_TRUE(platform.Start("127.0.0.1", 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TempDir dir;
    // Real key files are written first, so that in each case only the entry under test is wrong.
    Config config = consoletest::KeyEntries(dir);
    // An existing but empty key file, for the two "no usable key" cases.
    WriteFile(dir.File("empty.pem"), "");
    config["domain"] = platform.Domain();
    config["mobile"] = consoletest::kMobile;
    config["countryCode"] = consoletest::kCountry;
    // Overrides any entry set above, for example replacing a working key path with a missing one.
    config[c.key] = c.value;
    WriteFile(dir.File("config.xml"), ConfigXml(config));
    const RunResult run = RunGateway(dir);
    EXPECT_EQ(run.code, 4);
    std::string text = c.text;
    // The gateway reports key files by canonical path, which can differ from dir.Path() when the
    // temporary folder lies behind a link; 5 is the length of "{dir}".
    const size_t at = text.find("{dir}");
    if (at != std::string::npos) text.replace(at, 5, consoletest::Canonical(dir.Path()));
    EXPECT_EQ(run.output, "配置异常：" + text + "\n" + ExitBanner());
    // The file is written back with every value as the user wrote it.
    const std::string file = ReadFile(dir.File("config.xml"));
    // Every entry, the refused one included, must come back exactly as written.
    for (const auto& [key, value] : config) EXPECT_EQ(consoletest::ElementText(file, key), value) << key;
  }
  // Checked once after all cases: no run ever reached the platform.
  EXPECT_TRUE(platform.Requests().empty());
}

// ---- where and how config.xml is written ---------------------------------------

TEST(ConsoleConfig, ALinkedConfigStaysALinkAndItsTargetIsRewritten) {
  // Each case builds a chain of links; the gateway must write the file at the chain's end and
  // leave every link in place.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it names; the first is config.xml
    std::string target;                                        // the file written, relative to the folder
  } cases[] = {
      {"relative link into a folder", {{"config.xml", "sub/real.xml"}}, "sub/real.xml"},
      {"absolute link", {{"config.xml", "{dir}/abs.xml"}}, "abs.xml"},
      {"chain of two links", {{"config.xml", "hop.xml"}, {"hop.xml", "sub/chained.xml"}}, "sub/chained.xml"},
  };
  const std::string original = "<qv_gateway><mobile>1</mobile></qv_gateway>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.File("sub"));
    WriteFile(dir.File(c.target), original);
    for (auto [link, to] : c.links) {
      // Absolute targets use the folder's path as given, not its canonical form.
      if (to.rfind("{dir}", 0) == 0) to.replace(0, 5, dir.Path());
      std::filesystem::create_symlink(to, dir.File(link));
    }
    const RunResult run = RunGateway(dir);
    EXPECT_EQ(run.code, 4);  // no key file: after the write-back
    EXPECT_EQ(run.output.find("配置文件保存失败"), std::string::npos) << run.output;
    // Every link in the chain must still be a link, not a regular file the save put in its place.
    for (const auto& link : c.links) EXPECT_TRUE(std::filesystem::is_symlink(dir.File(link.first))) << link.first;
    EXPECT_EQ(ReadFile(dir.File(c.target)),
              "<qv_gateway>\n"
              "    <mobile>1</mobile>\n"
              "    <listenHttpPort>11111</listenHttpPort>\n"
              "    <listenIp>127.0.0.1</listenIp>\n"
              "    <listenTcpPort>11112</listenTcpPort>\n"
              "    <logPath>./log</logPath>\n"
              "</qv_gateway>\n");
    // The mode and the temporary files are checked where the real file is, and leftovers in both
    // folders, since the target may be inside sub.
    EXPECT_EQ(consoletest::FileMode(dir.File(c.target)), 0600);
    EXPECT_TRUE(consoletest::SaveLeftovers(dir.Path()).empty());
    EXPECT_TRUE(consoletest::SaveLeftovers(dir.File("sub")).empty());
  }
}

// Two programs in one folder saving config.xml many times at once (as two
// gateways started there do): no save fails because of the other, and a
// reader finds a whole file with every value at every moment.
TEST(ConsoleConfigSave, TwoProcessesSavingInOneFolderNeitherFailNorLeaveAPartialFile) {
  // Only mobile and the long cache value are checked by the reader, so a torn or half-written file
  // is easy to detect.
  TempDir dir;
  const std::string cache(172, 'R');  // as long as a remembered password
  WriteFile(dir.File("config.xml"), ConfigXml({{"mobile", consoletest::kMobile}, {"rememberPasswordCache", cache}}));
  constexpr int kSaves = 200;
  pid_t savers[2];
  // Each child saves 200 times directly through the config API, without starting the gateway.
  for (int i = 0; i < 2; ++i) {
    savers[i] = fork();
    ASSERT_GE(savers[i], 0);
    if (savers[i] == 0) {
      // 255 marks a setup failure, distinct from any count of failed saves.
      if (chdir(dir.Path().c_str()) != 0 || appconfig::ReadAllConfig() != appconfig::ReadResult::Ok) _exit(255);
      // The children write different values, so their saves really differ from each other.
      config::tradeSource = i == 0 ? "CHN" : "HKG";
      int failed = 0;
      for (int n = 0; n < kSaves; ++n) {
        if (appconfig::WriteAllConfig() != appconfig::SaveResult::Saved) ++failed;
      }
      // _exit skips the atexit handlers and destructors the child inherited from the test process.
      // The status carries the number of failed saves, capped at 200 so it fits in a byte and
      // stays clear of 255.
      _exit(failed < 200 ? failed : 200);
    }
  }
  // The parent keeps reading until both children have exited or 30 seconds have passed. Any read
  // that does not parse, lacks the root or has either value changed counts as broken.
  int reads = 0;
  int broken = 0;
  int status[2] = {-1, -1};
  bool done[2] = {false, false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!done[0] || !done[1]) && std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadFile(dir.File("config.xml"));
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* root =
        doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS ? doc.FirstChildElement("qv_gateway") : nullptr;
    const bool whole = root != nullptr && consoletest::ElementText(text, "mobile") == consoletest::kMobile &&
                       consoletest::ElementText(text, "rememberPasswordCache") == cache;
    ++reads;
    if (!whole) ++broken;
    for (int i = 0; i < 2; ++i) {
      int st = 0;
      // WNOHANG reaps a finished child without blocking, so reading goes on meanwhile; a child
      // killed by a signal gets status -1.
      if (!done[i] && waitpid(savers[i], &st, WNOHANG) == savers[i]) {
        done[i] = true;
        status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
    }
  }
  // A child still running at the deadline is killed and reaped; its status stays -1, so the
  // expectation below fails.
  for (int i = 0; i < 2; ++i) {
    if (!done[i]) {
      kill(savers[i], SIGKILL);
      waitpid(savers[i], nullptr, 0);
    }
    EXPECT_EQ(status[i], 0) << "failed saves of saver " << i;
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  EXPECT_TRUE(consoletest::SaveLeftovers(dir.Path()).empty());
}

// ---- steps [1] to [3] against the simulated platform ---------------------------

class ConsoleSteps : public ::testing::Test {
 protected:
  // Each test gets a fresh platform that, by default, treats the device as already bound. A CA
  // file is written, along with a complete configuration that the test then adjusts. dir is
  // already constructed, because members are initialized before SetUp runs.
  void SetUp() override {
    platform = std::make_unique<qvsim::SimPlatformServer>(consoletest::Keys().broker);
    ASSERT_TRUE(platform->Start("127.0.0.1", 0));
    platform->SetDeviceBound(true);
    ASSERT_TRUE(platform->WriteCAFile(dir.File("ca.pem")));
    config = consoletest::KeyEntries(dir);
    config["domain"] = platform->Domain();
    config["caFile"] = "ca.pem";
    config["mobile"] = consoletest::kMobile;
    config["countryCode"] = consoletest::kCountry;
  }

  // Rewrites config.xml from `config` before every run, so changes made between cases take effect
  // and the previous run's write-back is replaced.
  RunResult Start(const std::string& input = "") {
    WriteFile(dir.File("config.xml"), ConfigXml(config));
    return RunGateway(dir, input);
  }

  // Secrets that must never reach the console or the logs.
  std::vector<std::string> Leaked(const std::string& output, std::vector<std::string> secrets) {
    // The account's password is always added to the caller's list.
    secrets.push_back(consoletest::kPassword);
    return consoletest::LeakedSecrets(output, dir.File("log"), secrets);
  }

  // Declared before platform, so it is destroyed after it: the folder outlives the server.
  TempDir dir;
  std::unique_ptr<qvsim::SimPlatformServer> platform;
  Config config;
};

// Platform answers 0, 1 and 2 map to codes 100, 101 and 102. A mocked value overrides the
// platform, which is set to 2 in the mocked cases to show that its answer is ignored. "abc" counts
// as 0, and "7" gives 102 with an empty reason.
TEST_F(ConsoleSteps, PermissionAnswersEndTheRunWithTheirCodesAndTexts) {
  const std::string apply = std::string("[1] 申请地址：") + QVBuildSettings::kApplyUrl + "\n";
  const struct {
    const char* name;
    const char* mock;  // mockPermissionCheck; nullptr: ask the platform
    int permission;
    const char* refusal;
    int code;
    std::string text;
  } cases[] = {
      {"not opened", nullptr, 0, "", 100, apply},
      {"under review", nullptr, 1, "", 101, "[1] API权限审核中：审核中，请稍候\n"},
      {"refused", nullptr, 2, "9888", 102, "[1] API权限请求异常：请求异常 (9888:closed today)\n"},
      {"mocked under review", "1", 2, "", 101, "[1] API权限审核中：审核中，请稍候\n"},
      {"mocked text counts as 0", "abc", 2, "", 100, apply},
      {"mocked other value", "7", 2, "", 102, "[1] API权限请求异常：\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the records, so Requests() below covers this case only.
    platform->ClearRecords();
    platform->SetApiPermission(c.permission);
    // Set in every case; an empty code, as used for resetting elsewhere in this file, is used
    // where a case has no refusal.
    platform->SetRefusal(qvsim::PlatformOp::Permission, c.refusal, "closed today");
    config.erase("mockPermissionCheck");
    if (c.mock != nullptr) config["mockPermissionCheck"] = c.mock;
    const RunResult run = Start();
    EXPECT_EQ(run.code, c.code);
    // The step's text must be followed by the banner, which begins with "\n" and the rule, so
    // nothing is printed between them.
    EXPECT_NE(run.output.find(c.text + "\n" + consoletest::Rule()), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[2]"), std::string::npos);
    // A mocked result makes no request.
    EXPECT_EQ(platform->Requests().empty(), c.mock != nullptr);
    EXPECT_TRUE(platform->CheckFailures().empty());
  }
}

TEST_F(ConsoleSteps, LogRecordsReachTheConsoleOnlyWhenLogToConsoleAsksForThem) {
  // A port where connections are refused, used as an unreachable domain.
  testsupport::LoopbackListener closed(false);  // connects are refused
  ASSERT_GT(closed.port(), 0);
  const struct {
    const char* name;
    const char* logToConsole;
    bool unreachable;  // else the platform refuses the query
    bool records;      // log records on standard error
  } cases[] = {
      {"refused, not asked for", "", false, false},
      {"unreachable, not asked for", "", true, false},
      {"refused, other value", "0", false, false},
      {"refused, files and console", "1", false, true},
  };
  platform->SetRefusal(qvsim::PlatformOp::Permission, "9888", "closed today");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config["logToConsole"] = c.logToConsole;
    // Both the unreachable domain and the refusing platform end step [1] with 102.
    config["domain"] = c.unreachable ? "https://127.0.0.1:" + std::to_string(closed.port()) : platform->Domain();
    const RunResult run = Start();
    EXPECT_EQ(run.code, 102);
    // Standard output: the step's one line and the exit banner, nothing else.
    EXPECT_EQ(run.output.rfind("[1] API权限请求异常：", 0), 0u) << run.output;
    // `banner` is the index where the banner should start; std::min keeps it at 0 instead of
    // wrapping around when the output is shorter than the banner.
    const size_t banner = run.output.size() - std::min(run.output.size(), ExitBanner().size());
    EXPECT_EQ(run.output.substr(banner), ExitBanner()) << run.output;
    // Exactly one newline before the banner means a single step line and no log records.
    EXPECT_EQ(Count(run.output.substr(0, banner), "\n"), 1u) << run.output;
    // The run's standard error, captured in stderr.txt in the run's folder, must hold the core's
    // records only when logToConsole is "1", and must otherwise be empty.
    const std::string err = ReadFile(dir.File("stderr.txt"));
    if (c.records) {
      EXPECT_NE(err.find("] core_init version="), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// A stop signal before the command loop: nothing serves yet and the main
// thread may wait on a prompt or a platform call, so the run ends at once.
TEST_F(ConsoleSteps, AStopSignalDuringTheStepsEndsTheRunAtOnceWithoutACrashReport) {
  // An unbound device stops at the SMS prompt and a bound one at the password prompt. The expected
  // exit codes are 128 plus the signal: 143 for SIGTERM and 130 for SIGINT.
  const struct {
    const char* name;
    bool bound;
    int sig;
    std::string prompt;
    int code;
    std::string line;
  } cases[] = {
      {"SIGTERM at the SMS code", false, SIGTERM, "[2] 短信验证码已发送，请输入短信验证码：\n", 128 + SIGTERM,
       "收到SIGTERM信号，退出\n"},
      {"SIGINT at the password", true, SIGINT, "[3] 请输入密码：\n", 128 + SIGINT, "收到SIGINT信号，退出\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old logs are removed, so the scan below sees this run only.
    std::filesystem::remove_all(dir.File("log"));
    platform->SetDeviceBound(c.bound);
    WriteFile(dir.File("config.xml"), ConfigXml(config));
    GatewayProcess gateway(QV_GATEWAY_EXE, dir.Path(), "", true);
    ASSERT_TRUE(gateway.WaitForOutput(c.prompt, kRunTimeout)) << gateway.Output();
    // The wait allows 10 seconds, but the run must end within 3 seconds of the signal.
    const auto signalledAt = std::chrono::steady_clock::now();
    gateway.Signal(c.sig);
    EXPECT_EQ(gateway.WaitForExit(std::chrono::seconds(10)), c.code);
    EXPECT_LT(std::chrono::steady_clock::now() - signalledAt, std::chrono::seconds(3));
    const std::string out = gateway.Output();
    // The output must end with the prompt directly followed by the signal line, with nothing
    // printed in between.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.prompt.size() + c.line.size())), c.prompt + c.line)
        << out;
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("log"))) {
      if (entry.is_regular_file() && !entry.is_symlink()) logs += ReadFile(entry.path().string());
    }
    // No crash-report text may appear in standard output, standard error or any log file.
    for (const std::string& text : {out, ReadFile(dir.File("stderr.txt")), logs}) {
      for (const char* mark : {"*** SIG", "stack trace", "received by PID"}) {
        EXPECT_EQ(text.find(mark), std::string::npos) << mark;
      }
    }
    // The logs must record the stop itself.
    EXPECT_NE(logs.find("stop signal="), std::string::npos);
  }
}

// What the program wrote to the terminal's master side, read until it holds
// `marker` or the deadline passes.
std::string ReadScreenUntil(int master, const std::string& marker, std::chrono::milliseconds timeout) {
  // Polls in 50 ms slices so the deadline is checked even when nothing arrives. Any read result of
  // zero or below ends the loop, and everything read so far is returned, including any output past
  // the marker.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string screen;
  while (screen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    const ssize_t n = read(master, buf, sizeof(buf));
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
  }
  return screen;
}

TEST_F(ConsoleSteps, CtrlCAtThePasswordPromptOfATerminalRestoresItAndEndsTheRun) {
  // Both mocks skip the platform checks of steps [1] and [2], so the run goes straight to the
  // password prompt.
  config["mockPermissionCheck"] = "2";
  config["mockDeviceCheck"] = "1";
  WriteFile(dir.File("config.xml"), ConfigXml(config));
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Flushes the test's buffered output, so the child does not write it a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The program on a terminal of its own, as a user starts it.
    close(master);
    // Ignored signals stay ignored across exec, so the default actions are restored for the
    // program to see.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // login_tty makes the slave the child's controlling terminal and its standard input, output
    // and error. Exit code 90 marks a setup failure and 91 a failed exec.
    if (chdir(dir.Path().c_str()) != 0 || login_tty(slave) != 0) _exit(90);
    execl(QV_GATEWAY_EXE, QV_GATEWAY_EXE, static_cast<char*>(nullptr));
    _exit(91);
  }
  const std::string prompt = ReadScreenUntil(master, "[3] 请输入密码：", kRunTimeout);
  EXPECT_NE(prompt.find("[3] 请输入密码："), std::string::npos) << prompt;
  // The parent keeps the slave open to read the terminal's settings; a failed read gives 0.
  const auto localFlags = [slave] {
    termios t{};
    return tcgetattr(slave, &t) == 0 ? t.c_lflag : tcflag_t{0};
  };
  // Ctrl-C is sent only once echo and canonical mode are off, which shows the password prompt has
  // taken over the terminal.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (localFlags() & (ECHO | ICANON)) == 0; }, kRunTimeout));
  const char ctrlC = '\x03';
  // While ISIG is set, the line discipline turns 0x03 into SIGINT for the terminal's foreground
  // process.
  EXPECT_EQ(write(master, &ctrlC, 1), 1);
  const std::string rest = ReadScreenUntil(master, "收到SIGINT信号，退出", std::chrono::seconds(3));
  int status = -1;
  // A run that does not end in 3 seconds is killed, so the test cannot hang.
  const bool ended =
      testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(3));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
  EXPECT_NE(rest.find("收到SIGINT信号，退出"), std::string::npos) << rest;
  // Both flags must be back on after the exit.
  EXPECT_EQ(localFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
  close(master);
  close(slave);
}

// A refused check gives 200 (as does mocked value "3"), a refused code request 201, and a wrong
// code or no code at all 202.
TEST_F(ConsoleSteps, BindingFailuresEndTheRunWithTheirCodes) {
  const struct {
    const char* name;
    const char* mock;  // mockDeviceCheck
    qvsim::PlatformOp refusedOp;
    const char* refusal;
    std::string input;
    int code;
    std::string text;
  } cases[] = {
      {"check refused", nullptr, qvsim::PlatformOp::BindCheck, "9501", "", 200, "[2] 设备绑定请求异常：请求异常 (9501:no)\n"},
      {"mocked other value", "3", qvsim::PlatformOp::BindCheck, "", "", 200, "[2] 设备绑定请求异常：\n"},
      {"code request refused", nullptr, qvsim::PlatformOp::AuthCode, "9502", "", 201,
       "[2] 设备绑定请求异常：请求异常 (9502:no)\n"},
      {"wrong code", nullptr, qvsim::PlatformOp::AuthCode, "", "111111\n", 202, "[2] 设备绑定失败！\n"},
      {"no code at end of input", nullptr, qvsim::PlatformOp::AuthCode, "", "", 202, "[2] 设备绑定失败！\n"},
  };
  config["mockPermissionCheck"] = "2";
  platform->SetDeviceBound(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform persists across cases, so both refusals are cleared before the case's own
    // refusal is set.
    platform->SetRefusal(qvsim::PlatformOp::BindCheck, "", "");
    platform->SetRefusal(qvsim::PlatformOp::AuthCode, "", "");
    platform->SetRefusal(c.refusedOp, c.refusal, "no");
    config.erase("mockDeviceCheck");
    if (c.mock != nullptr) config["mockDeviceCheck"] = c.mock;
    const RunResult run = Start(c.input);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE(run.output.find(c.text + "\n" + consoletest::Rule()), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[3]"), std::string::npos);
  }
}

TEST_F(ConsoleSteps, TheCodeLineAndThePasswordAfterItAreReadFromOneInputInOrder) {
  // Unbound, so step [2] asks for the SMS code before step [3] asks for the password.
  platform->SetDeviceBound(false);
  platform->SetAuthCode("864209");
  // The login passes every check (the right password) and is then refused,
  // which ends the run before the network step.
  platform->SetRefusal(qvsim::PlatformOp::Login, "9410", "no trading today");
  // Both entries come from one input; Seen(300) is 300 % 256 = 44, the exit status the parent
  // actually sees.
  const RunResult run = Start("864209\npass-1234\n");
  EXPECT_EQ(run.code, Seen(300));
  // The nine asterisks match the nine characters of "pass-1234".
  EXPECT_NE(run.output.find("[1] API权限已开通！\n"
                            "[2] 检测到您在新设备登录，需要验证您的手机号(13800000000)\n"
                            "[2] 短信验证码已发送，请输入短信验证码：\n"
                            "[2] 设备绑定成功！\n"
                            "[3] 请输入密码：\n"
                            "*********\n"
                            "[3] 登录失败：请求异常 (9410:no trading today)\n"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(platform->CheckFailures().empty()) << platform->CheckFailures().front();
  // Neither the SMS code nor the password may appear in the output or the logs.
  EXPECT_TRUE(Leaked(run.output, {"864209"}).empty());
}

TEST_F(ConsoleSteps, ARefusedPasswordIsAskedForAgainAndTheRememberedFormIsCleared) {
  config["mockPermissionCheck"] = "2";
  config["mockDeviceCheck"] = "1";
  config["rememberPassword"] = "1";
  // The remembered form of a wrong password, so the first attempt is refused with 20104.
  const std::string remembered = Remembered("wrong-password");
  ASSERT_FALSE(remembered.empty());
  config["rememberPasswordCache"] = remembered;
  // The remembered form is refused, then a typed wrong password; at the end
  // of input the entry is empty and the login fails for good.
  const RunResult run = Start("also-wrong\n");
  EXPECT_EQ(run.code, Seen(300));
  // Refused three times: the remembered form (no prompt), the typed "also-wrong", and the empty
  // entry at end of input. Only the first two get the 20104 text.
  EXPECT_EQ(Count(run.output, "[3] 登录失败：请求异常 (20104:"), 2u) << run.output;
  EXPECT_EQ(Count(run.output, "[3] 请输入密码：\n"), 2u) << run.output;
  EXPECT_EQ(Count(run.output, "[3] 登录失败："), 3u) << run.output;
  // The first attempt used the remembered form without a prompt.
  EXPECT_EQ(run.output.find("[3] 登录失败："), run.output.find("[3]"));
  const std::string file = ReadFile(dir.File("config.xml"));
  // The cache is cleared while rememberPassword stays on.
  EXPECT_EQ(consoletest::ElementText(file, "rememberPasswordCache"), "");
  EXPECT_EQ(consoletest::ElementText(file, "rememberPassword"), "1");
  EXPECT_TRUE(Leaked(run.output, {"also-wrong", "wrong-password", remembered}).empty());
}

TEST_F(ConsoleSteps, ALoginTheNetworkFailsKeepsTheRememberedPassword) {
  testsupport::LoopbackListener closed(false);  // connects are refused
  ASSERT_GT(closed.port(), 0);
  // With the domain unreachable, the login fails in the network, not through a refusal.
  config["domain"] = "https://127.0.0.1:" + std::to_string(closed.port());
  config["mockPermissionCheck"] = "2";
  config["mockDeviceCheck"] = "1";
  config["rememberPassword"] = "1";
  const std::string remembered = Remembered(consoletest::kPassword);
  config["rememberPasswordCache"] = remembered;
  const RunResult run = Start();
  EXPECT_EQ(run.code, Seen(300));
  EXPECT_NE(run.output.find("[3] 登录失败：请求异常 ("), std::string::npos) << run.output;
  // The remembered form is used without a prompt and is kept unchanged.
  EXPECT_EQ(run.output.find("[3] 请输入密码："), std::string::npos);
  EXPECT_EQ(consoletest::ElementText(ReadFile(dir.File("config.xml")), "rememberPasswordCache"), remembered);
}

TEST_F(ConsoleSteps, APlatformRefusalOtherThan20104EndsWith300AndClearsTheRememberedPassword) {
  config["mockPermissionCheck"] = "2";
  config["mockDeviceCheck"] = "1";
  config["rememberPassword"] = "1";
  config["rememberPasswordCache"] = Remembered(consoletest::kPassword);
  platform->SetRefusal(qvsim::PlatformOp::Login, "9410", "account closed");
  // The input is never read: the remembered form is tried, refused with 9410, and nothing is asked
  // again.
  const RunResult run = Start("pass-1234\n");
  EXPECT_EQ(run.code, Seen(300));
  EXPECT_EQ(Count(run.output, "[3] 登录失败：请求异常 (9410:account closed)\n"), 1u) << run.output;
  EXPECT_EQ(run.output.find("[3] 请输入密码："), std::string::npos);
  EXPECT_EQ(consoletest::ElementText(ReadFile(dir.File("config.xml")), "rememberPasswordCache"), "");
}

TEST_F(ConsoleSteps, UsableUnusualValuesReachTheFirstStepAndAReachableAddressIsWarnedAbout) {
  const struct {
    const char* key;
    const char* value;
    bool warned;
  } cases[] = {
      {"listenIp", "127.0.0.1", false}, {"listenIp", "127.0.0.2", false}, {"listenIp", "0.0.0.0", true},
      {"listenIp", "192.0.2.7", true},  {"logCleaner", "0", false},       {"logCleaner", "-1", false},
      {"logCleaner", "+7", false},      {"logCleaner", "30", false},
  };
  // Mocked "under review" ends every run at step [1] with code 101.
  config["mockPermissionCheck"] = "1";  // ends the run at step [1]
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Both keys are erased, so each run carries only its own unusual value.
    config.erase("listenIp");
    config.erase("logCleaner");
    config[c.key] = c.value;
    const RunResult run = Start();
    EXPECT_EQ(run.code, 101);
    EXPECT_EQ(run.output.find("配置异常"), std::string::npos) << run.output;
    const std::string warning = std::string("WARNING：本地服务地址 ") + c.value + " 不是本机回环地址";
    EXPECT_EQ(run.output.find(warning) != std::string::npos, c.warned) << run.output;
  }
}

TEST_F(ConsoleSteps, TheLogLevelIsHandedToTheCoreAndStoredUpperCasedByTheLoginStep) {
  const struct {
    const char* level;
    const char* stored;
    bool infoFile;
    bool warningFile;
  } cases[] = {
      {"warning", "WARNING", false, true},
      {"2", "2", false, false},
      {"debug", "DEBUG", true, true},
  };
  // Mocks skip steps [1] and [2]; the refused login below ends the run after the login step has
  // saved the file.
  config["mockPermissionCheck"] = "2";
  config["mockDeviceCheck"] = "1";
  // A refused login ends the run after the login step's write-back.
  platform->SetRefusal(qvsim::PlatformOp::Login, "9410", "closed");
  // "warning" is stored upper-cased and gives only a WARNING file, "2" is kept as written and
  // gives neither file, and "debug" gives both. Linked entries in the log folder are ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::filesystem::remove_all(dir.File("log"));
    config["logLevel"] = c.level;
    const RunResult run = Start("pass-1234\n");
    EXPECT_EQ(run.code, Seen(300));
    EXPECT_EQ(consoletest::ElementText(ReadFile(dir.File("config.xml")), "logLevel"), c.stored);
    bool info = false, warning = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("log"))) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_symlink() && name.find(".INFO.") != std::string::npos) info = true;
      if (!entry.is_symlink() && name.find(".WARNING.") != std::string::npos) warning = true;
    }
    EXPECT_EQ(info, c.infoFile);
    EXPECT_EQ(warning, c.warningFile);
  }
}

// A file the XML library cannot write back faithfully (a DOCTYPE with an
// internal subset, an entity only a DTD defines) is left exactly as it is,
// start after start, and the user is told once per run; a plain DOCTYPE is
// written back as usual.
TEST_F(ConsoleSteps, AFileThatWouldNotReadBackTheSameIsKeptUnchangedAndToldOncePerStart) {
  const struct {
    const char* name;
    const char* doctype;
    const char* value;  // of quoteSourceLock
    bool kept;
  } cases[] = {
      {"internal subset", "<!DOCTYPE qv_gateway [<!ENTITY x \"y\">]>", "&x;", true},
      {"internal subset, entity unused", "<!DOCTYPE qv_gateway [<!ENTITY x \"y\">]>", "plain", true},
      {"entity of an outside DTD", "<!DOCTYPE qv_gateway SYSTEM \"qv.dtd\">", "&x;", true},
      {"plain DOCTYPE", "<!DOCTYPE qv_gateway>", "plain", false},
  };
  // Mocks skip steps [1] and [2]; the refused login below saves the file once more in the same
  // run.
  config["mockPermissionCheck"] = "2";
  config["mockDeviceCheck"] = "1";
  // A refused login saves the file once more in the same run.
  platform->SetRefusal(qvsim::PlatformOp::Login, "9410", "closed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.File("log"));
    config["quoteSourceLock"] = c.value;
    std::string xml = ConfigXml(config);
    // The DOCTYPE goes directly after the XML declaration line.
    xml.insert(xml.find('\n') + 1, std::string(c.doctype) + "\n");
    WriteFile(dir.File("config.xml"), xml);
    // Three starts on the same file: when kept, each start warns exactly once, and no start may
    // report a failed save.
    for (int start = 0; start < 3; ++start) {
      const RunResult run = RunGateway(dir, "pass-1234\n");
      EXPECT_EQ(run.code, Seen(300));
      EXPECT_NE(run.output.find("[3] 登录失败："), std::string::npos) << run.output;
      EXPECT_EQ(Count(run.output, "WARNING：配置文件 config.xml 未写回，原文件保持不变："), c.kept ? 1u : 0u)
          << run.output;
      EXPECT_EQ(run.output.find("配置文件保存失败"), std::string::npos) << run.output;
    }
    const std::string file = ReadFile(dir.File("config.xml"));
    if (c.kept) {
      // A kept file must be byte-for-byte the file written above.
      EXPECT_EQ(file, xml);
      std::string logged;
      for (const auto& entry : std::filesystem::directory_iterator(dir.File("log"))) {
        if (!entry.is_symlink()) logged += ReadFile(entry.path().string());
      }
      EXPECT_NE(logged.find("config.xml kept unchanged: "), std::string::npos);
    } else {
      // A plain DOCTYPE stays directly after the first line, appears exactly once, and
      // quoteSourceLock keeps its value.
      EXPECT_EQ(file.find(c.doctype), file.find('\n') + 1) << file;
      EXPECT_EQ(consoletest::ElementText(file, "quoteSourceLock"), c.value);
      EXPECT_EQ(consoletest::ElementText(file, "rememberPasswordCache"), "");
      EXPECT_EQ(Count(file, "<!DOCTYPE"), 1u);
    }
    EXPECT_TRUE(consoletest::SaveLeftovers(dir.Path()).empty());
  }
}

}  // namespace
