#include "app.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>

#include "QVBuildSettings.h"
#include "QVCore.h"
#include "QVTools.h"
#include "app_config.h"
#include "console_io.h"
#include "stop_signals.h"
#include "tools/platform.h"

namespace fs = std::filesystem;
using console::Say;

namespace {

// Every platform call of the console waits at most this long; starting the
// network waits a little less, since the reconnect thread retries after it.
constexpr int kTimeoutSec = 10;
constexpr int kNetStartTimeoutSec = 8;
constexpr int kTestTradeLoginTimeoutSec = 8;

bool g_coreStarted = false;

const std::string& Rule() {
  static const std::string rule(52, '=');
  return rule;
}

// The facade's texts as strings; a NULL text is taken as empty.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

std::string LastErr() { return Text(core_getlasterr()); }

// ---- configuration file ----------------------------------------------------

// A write-back refused by its read-back check, told once per run; the log
// gets it once logging is up.
bool g_keptTold = false;
std::string g_keptLogPending;

void LogKept(const std::string& why) {
  LOG(WARNING) << "config.xml kept unchanged: " << why;
}

void SaveConfig() {
  std::string why;
  switch (appconfig::WriteAllConfig(&why)) {
    case appconfig::SaveResult::Saved:
      return;
    case appconfig::SaveResult::Failed:
      Say("配置文件保存失败！\n");
      return;
    case appconfig::SaveResult::Kept:
      if (g_keptTold) return;
      g_keptTold = true;
      Say(fmt::format("WARNING：配置文件 {} 未写回，原文件保持不变：{}\n", appconfig::config_xml, why));
      if (g_coreStarted) {
        LogKept(why);
      } else {
        g_keptLogPending = why;
      }
      return;
  }
}

// 0 to go on, else the exit code.
int LoadConfig() {
  switch (appconfig::ConfigPresence()) {
    case appconfig::Presence::Missing:
      // Written or not, the user is told where the template belongs.
      appconfig::WriteTemplate();
      Say(fmt::format("已新建配置文件，请填写配置：{}\n", appconfig::config_xml));
      return 1;
    case appconfig::Presence::Unknown:
      // The working directory cannot be searched: nothing can be read from
      // it nor written to it.
      Say(fmt::format("读取配置文件异常：{}\n", appconfig::config_xml));
      return 2;
    case appconfig::Presence::Present:
      break;
  }
  switch (appconfig::ReadAllConfig()) {
    case appconfig::ReadResult::BadFile:
      Say(fmt::format("读取配置文件异常：{}\n", appconfig::config_xml));
      return 2;
    case appconfig::ReadResult::NoRoot:
      Say(fmt::format("读取配置文件异常：{}\n", appconfig::config_xml));
      return 3;
    case appconfig::ReadResult::Ok:
      break;
  }
  SaveConfig();
  return 0;
}

// ---- log folder and flags --------------------------------------------------

bool UsableFolder(const std::string& dir) {
  std::error_code ec;
  const fs::path p(Platform::utf8_to_local(dir));
  if (fs::is_directory(p, ec)) return true;
  if (fs::exists(p, ec) || ec) return false;
  // One level only: the parent must exist.
  return fs::create_directory(p, ec) && !ec;
}

std::string CheckLogPath() {
  std::error_code ec;
  const std::string cwd = Platform::local_to_utf8(fs::current_path(ec).string());
  std::string chosen;
  if (!config::logPath.empty() && UsableFolder(config::logPath)) {
    chosen = config::logPath;
  } else if (!cwd.empty() && UsableFolder(cwd + "/log")) {
    chosen = cwd + "/log";
  } else {
    chosen = cwd;
  }
  const fs::path canonical = fs::canonical(fs::path(Platform::utf8_to_local(chosen)), ec);
  if (ec) return chosen;
  return Platform::local_to_utf8(canonical.string());
}

int LogLevelNumber(std::string& level) {
  for (char& c : level) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (level.size() == 1 && level[0] >= '0' && level[0] <= '3') return level[0] - '0';
  if (level == "WARNING") return 1;
  if (level == "ERROR") return 2;
  if (level == "FATAL") return 3;
  return 0;
}

std::vector<std::string> BuildFlags(int argc, char** argv, const std::string& logDir) {
  std::vector<std::string> flags(argv, argv + argc);
  flags.push_back("--qvAppType=1");
  flags.push_back("--log_dir=" + Platform::utf8_to_local(logDir));
  if (!config::logLevel.empty()) {
    flags.push_back("--minloglevel=" + std::to_string(LogLevelNumber(config::logLevel)));
  }
  // A value the flag parser would refuse (it would end the program) is
  // refused by the checks right after the core starts; until then no log is
  // deleted.
  if (!config::logCleaner.empty()) {
    flags.push_back("--logCleaner=" + (appconfig::LogCleanerUsable() ? config::logCleaner : std::string("0")));
  }
  if (config::logToConsole == "1") flags.push_back("--alsologtostderr");
  if (config::logToConsole == "2") flags.push_back("--logtostderr");
  return flags;
}

// `ip` has passed the configuration checks: a dotted IPv4 address.
bool IsLoopback(const std::string& ip) {
  in_addr v4{};
  return inet_pton(AF_INET, ip.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// ---- the numbered steps ------------------------------------------------------

int CheckApi(Context ctx) {
  const int result = !config::mockPermissionCheck.empty()
                         ? appconfig::ToInt(config::mockPermissionCheck)
                         : core_permission_check(ctx, config::mobile.c_str(), config::countryCode.c_str(), kTimeoutSec);
  switch (result) {
    case 2:
      Say("[1] API权限已开通！\n");
      return 0;
    case 0:
      Say(std::string("[1] API权限未开通：为满足监管要求，开通OpenAPI用需进行相关问卷评估及协议确认，请前往完成并等待审核通过\n") +
          "[1] 申请地址：" + QVBuildSettings::kApplyUrl + "\n");
      return 100;
    case 1:
      Say("[1] API权限审核中：审核中，请稍候\n");
      return 101;
    default:
      Say(fmt::format("[1] API权限请求异常：{}\n", LastErr()));
      return 102;
  }
}

int CheckBind(Context ctx) {
  const int result = !config::mockDeviceCheck.empty()
                         ? appconfig::ToInt(config::mockDeviceCheck)
                         : core_bind_check(ctx, config::mobile.c_str(), config::countryCode.c_str(), kTimeoutSec);
  if (result == 1) {
    Say("[2] 设备已绑定！\n");
    return 0;
  }
  if (result != 0) {
    Say(fmt::format("[2] 设备绑定请求异常：{}\n", LastErr()));
    return 200;
  }
  if (!core_bind_authcode(ctx, config::mobile.c_str(), config::countryCode.c_str(), kTimeoutSec)) {
    Say(fmt::format("[2] 设备绑定请求异常：{}\n", LastErr()));
    return 201;
  }
  Say(fmt::format("[2] 检测到您在新设备登录，需要验证您的手机号({})\n", config::mobile) +
      "[2] 短信验证码已发送，请输入短信验证码：\n");
  // An echoed line: the code is short-lived and the user checks what was typed.
  std::string code;
  console::ReadLine(code);
  stopsignals::HaltIfStopping();
  if (!core_bind(ctx, code.c_str(), kTimeoutSec)) {
    Say("[2] 设备绑定失败！\n");
    return 202;
  }
  Say("[2] 设备绑定成功！\n");
  return 0;
}

// Whether a failed login was refused by the platform itself ("请求异常 ("
// followed by the platform's answer code, four digits or more, and ":"), as
// opposed to a network or TLS failure, whose codes are the HTTP library's
// (below 100). Only a refusal says anything about the remembered password.
bool PlatformRefused(const std::string& err) {
  static const std::string stage = "请求异常 (";
  if (err.compare(0, stage.size(), stage) != 0) return false;
  size_t i = stage.size();
  size_t digits = 0;
  while (i < err.size() && err[i] >= '0' && err[i] <= '9') {
    ++i;
    ++digits;
  }
  return digits >= 4 && i < err.size() && err[i] == ':';
}

// Step [3]. `typed` is the password typed at the prompt (empty when the
// remembered form was used); it lives across attempts.
int Login(Context ctx, std::string& typed) {
  for (;;) {
    if (config::rememberPasswordCache.empty()) {
      Say("[3] 请输入密码：\n");
      typed = Platform::GetInputPassword();
      stopsignals::HaltIfStopping();
    }
    const std::string& password = !typed.empty() ? typed : config::rememberPasswordCache;
    if (core_login(ctx, config::mobile.c_str(), config::countryCode.c_str(), password.c_str(), kTimeoutSec)) break;
    const std::string err = LastErr();
    Say(fmt::format("[3] 登录失败：{}\n", err));
    // A network or TLS failure proves nothing against the remembered
    // password: it is kept for the next start.
    if (PlatformRefused(err)) config::rememberPasswordCache.clear();
    SaveConfig();
    if (err.find("20104") == std::string::npos) return 300;
    // The platform refused the password: ask for it (again).
    config::rememberPasswordCache.clear();
  }

  if (config::rememberPassword.empty()) {
    Say("[3] 登录成功！是否记住密码？（仅提醒一次）y/yes\n");
    std::string answer;
    console::ReadLine(answer);
    stopsignals::HaltIfStopping();
    answer = console::Lower(answer);
    if (answer == "y" || answer == "yes") {
      config::rememberPassword = "1";
      config::rememberPasswordCache = Text(core_get_password(ctx));
      Say("[3] 已记住密码，取消记住密码需要手动删除密码缓存！\n");
    } else {
      config::rememberPassword = "0";
      Say("[3] 不记住密码，记住密码可以手动修改配置文件！\n");
    }
    SaveConfig();
  } else if (config::rememberPassword == "1") {
    if (config::rememberPasswordCache.empty()) {
      config::rememberPasswordCache = Text(core_get_password(ctx));
      SaveConfig();
    }
    Say("[3] 登录成功！（已记住密码，取消记住密码需要手动删除密码缓存）\n");
  } else {
    Say("[3] 登录成功！（不记住密码）\n");
  }
  return 0;
}

int StartNetwork(Context ctx) {
  if (config::retryConnectTime.empty()) config::retryConnectTime = "300";
  if (!config::quoteSourceLock.empty()) {
    if (config::quoteReqSourceLock.empty()) config::quoteReqSourceLock = config::quoteSourceLock;
    if (config::quotePushSourceLock.empty()) config::quotePushSourceLock = config::quoteSourceLock;
  }
  if (!core_net_init(ctx, config::tradeSource.c_str(), config::tradeSourceLock.c_str(),
                     config::quoteReqSourceLock.c_str(), config::quotePushSourceLock.c_str(),
                     appconfig::ToInt(config::retryConnectTime), kTimeoutSec)) {
    Say(fmt::format("[4] 网络异常：{}\n", LastErr()));
    return 400;
  }
  const int netStart = core_net_start(ctx, kNetStartTimeoutSec);
  if (netStart == 0) {
    Say("[4] 网络正常！\n");
    return 0;
  }
  Say(fmt::format("[4] 网络异常：{}\n", LastErr()));
  if (netStart >= 100) {
    core_net_close(ctx, kTimeoutSec);
    return 401;
  }
  // A failed upstream link is left to the core's reconnect thread.
  return 0;
}

// ---- command loop ------------------------------------------------------------

std::string HelpBlock(const std::string& logDir) {
  std::string t;
  t += Rule() + "\n";
  t += "版本号          " + Text(core_version_str()) + "\n";
  t += "日志文件路径    " + logDir + "\n";
  t += "HTTP 请求地址   http://" + config::listenIp + ":" + config::listenHttpPort + "\n";
  t += "TCP 长连接地址  " + config::listenIp + ":" + config::listenTcpPort + "\n";
  t += std::string("OpenAPI在线文档 ") + QVBuildSettings::kDocUrl + "\n";
  t += "Q,q         - 终止\n";
  t += "help        - 帮助\n";
  t += "info        - 状态\n";
  t += "relogin     - 重新登录&连接\n";
  t += "tradelogin  - 交易登录\n";
  t += "tradelogout - 交易登出\n";
  t += Rule() + "\n";
  return t;
}

// Closes the network, logs out and in again (with the password typed at
// start, else the remembered form) and starts the network. Neither the
// server lists nor config.xml change.
bool Relogin(Context ctx, const std::string& typed) {
  core_net_close(ctx, kTimeoutSec);
  core_logout(ctx);
  const std::string& password = !typed.empty() ? typed : config::rememberPasswordCache;
  if (!core_login(ctx, config::mobile.c_str(), config::countryCode.c_str(), password.c_str(), kTimeoutSec)) {
    Say(fmt::format("relogin failed 请重试 {}\n", LastErr()));
    return false;
  }
  if (core_net_start(ctx, kNetStartTimeoutSec) != 0) {
    Say(fmt::format("relogin failed 请重试 {}\n", LastErr()));
    return false;
  }
  Say("relogin ok\n");
  return true;
}

[[noreturn]] void EndAtOnce(int code) {
  std::fflush(stdout);
  DEVezoROR::QVTools::QuickExit(code, 0);
  std::_Exit(code);  // not reached: QuickExit ends the process
}

void CommandLoop(Context ctx, const std::string& logDir, const std::string& typed) {
  const std::function<void()> relogin = [ctx, typed] { Relogin(ctx, typed); };
  const std::vector<std::pair<std::string, std::function<void()>>> commands{
      {"q", [] { Say("手动退出\n"); }},
      {"help", [logDir] { Say(HelpBlock(logDir)); }},
      {"info", [ctx] { Say(Rule() + "\n" + Text(core_get_info(ctx)) + "\n" + Rule() + "\n"); }},
      {"logcache", [] { Say(Rule() + "\n" + Text(core_get_logcache()) + "\n" + Rule() + "\n"); }},
      {"relogin", relogin},
      {"test_relogin_loop_until_failed",
       [ctx, typed] {
         Say("请输入交易密码：\n");
         const std::string tradePassword = Platform::GetInputPassword();
         // Each round also ends when a signal asks the loop to stop.
         while (stopsignals::Received() == 0) {
           if (!Relogin(ctx, typed)) {
             core_net_close(ctx, kTimeoutSec);
             EndAtOnce(888);
           }
           if (tradePassword.size() == 6 &&
               !core_trade_login(ctx, tradePassword.c_str(), kTestTradeLoginTimeoutSec)) {
             core_net_close(ctx, kTimeoutSec);
             EndAtOnce(8888);
           }
         }
       }},
      {"tradelogin",
       [ctx] {
         Say("请输入交易密码：\n");
         const std::string password = Platform::GetInputPassword();
         // An entry cut short by a stop signal is no password to try.
         if (stopsignals::Received() != 0) return;
         Say(core_trade_login(ctx, password.c_str(), kTimeoutSec) ? "交易登录成功！\n" : "交易登录失败！\n");
       }},
      {"tradelogout",
       [ctx] { Say(core_trade_logout(ctx, kTimeoutSec) ? "交易登出成功！\n" : "交易登出失败！\n"); }},
  };

  if (!stopsignals::EnterCommandLoop()) stopsignals::AwaitEnd();
  Say("\n" + HelpBlock(logDir));
  for (;;) {
    std::string line;
    if (!console::ReadLine(line)) {
      // A stop signal, or the end of input: the gateway then keeps serving
      // until it is ended from outside; one attempt a second keeps this loop
      // idle, and a stop signal ends the wait at once.
      if (stopsignals::WaitForStop(std::chrono::seconds(1))) {
        Say(stopsignals::StopLine(stopsignals::Received()));
        return;
      }
      continue;
    }
    line = console::Lower(line);
    for (const auto& [name, run] : commands) {
      if (line != name) continue;
      run();
      if (name == "q") return;
      break;
    }
  }
}

}  // namespace

bool AppCoreStarted() { return g_coreStarted; }

std::string App::Version() { return Text(core_version_str()); }

int App::Run(int argc, char** argv) {
  // Before the core starts: its threads then never see the default handlers,
  // and its failure handler leaves these two signals to us.
  stopsignals::Install();
  if (const int code = LoadConfig(); code != 0) return code;

  const std::string logDir = CheckLogPath();
  // The core keeps pointers into the flag list for the life of the process.
  static std::vector<std::string> flags;
  static std::vector<char*> flagPtrs;
  flags = BuildFlags(argc, argv, logDir);
  for (std::string& f : flags) flagPtrs.push_back(f.data());
  flagPtrs.push_back(nullptr);

  Context ctx = core_init(static_cast<int>(flags.size()), flagPtrs.data());
  g_coreStarted = true;
  if (!g_keptLogPending.empty()) LogKept(g_keptLogPending);

  // Values the core cannot work with are refused before anything listens or
  // connects.
  if (const std::string bad = appconfig::CheckValues(); !bad.empty()) {
    LOG(ERROR) << "config refused: " << bad;
    Say(fmt::format("配置异常：{}\n", bad));
    return 4;
  }
  if (!core_init_options(ctx, config::domain.c_str(), config::platPubKeyPath.c_str(),
                         config::privateKeyPath.c_str(), config::listenIp.c_str(),
                         appconfig::ToInt(config::listenHttpPort), appconfig::ToInt(config::listenTcpPort))) {
    Say(fmt::format("配置异常：{}\n", LastErr()));
    return 4;
  }
  if (!config::caFile.empty()) core_set_ssl_file(ctx, config::caFile.c_str());
  if (config::disableSSLVerify == "1") SetSSLVerify(ctx, false);
  if (!IsLoopback(config::listenIp)) {
    LOG(WARNING) << "listenIp=" << config::listenIp << " is not a loopback address: other machines can reach "
                 << "the local services";
    Say(fmt::format("WARNING：本地服务地址 {} 不是本机回环地址，其他机器也能访问本地HTTP与TCP推送端口，"
                    "请确认防火墙设置\n",
                    config::listenIp));
  }

  if (const int code = CheckApi(ctx); code != 0) return code;
  if (const int code = CheckBind(ctx); code != 0) return code;
  std::string typed;
  if (const int code = Login(ctx, typed); code != 0) return code;
  if (const int code = StartNetwork(ctx); code != 0) return code;

  CommandLoop(ctx, logDir, typed);

  core_net_close(ctx, kTimeoutSec);
  core_logout(ctx);
  core_cleanup(ctx);
  return 0;
}
