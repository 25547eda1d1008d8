// The core facade: C functions over the one orchestrator. Each call empties
// the process-wide last-error text, turns NULL texts into empty ones, writes
// a record before and after the work (secrets only as "*" or "empty") and
// forwards to QVRazozProxy. No exception crosses the C boundary: one that
// escapes the orchestrator becomes the last error and the call's failure
// value.
//
// Thread contract: one host thread at a time (QVCore.h); nothing here is
// locked. app_exit is atomic because the failure writer reads it on whichever
// thread crashed.

#include "QVCore.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "CustomLogSink.h"
#include "QVBuildSettings.h"
#include "QVProtocolDefine.h"
#include "QVRazozProxy.h"
#include "QVRazozProxyDqClient.h"
#include "QVTools.h"
#include "tools/common.h"
#include "tools/platform.h"

DEFINE_int32(qvAppType, 0, "启动入口 1-命令行 2-GUI");
DEFINE_int32(logCleaner, 15, "自动删除旧日志");

namespace {

using DEVezoROR::QVRazozProxy;
using DEVezoROR::QVTools;

// The exit status of the watchdog core_cleanup arms, and its delay.
constexpr int kCleanupExitCode = 10001;
constexpr int kCleanupWatchdogSec = 3;

// Set once before logging starts when the environment has no TZ: without it
// the C library examines the time-zone file again for every log line.
constexpr const char* kDefaultTZ = ":/etc/localtime";

std::string coreLastErr;
std::atomic<bool> app_exit{false};
// Owns the argument texts the host's argv is re-pointed at; a deque so that
// growing it never moves a text already handed out. Never destroyed: the
// logging library keeps argv[0] until the process ends.
std::deque<std::string>& ArgvCopy() {
  static auto* copy = new std::deque<std::string>();
  return *copy;
}
std::string infoText;
// The stored password handed to the host by core_get_password; emptied when
// the password is forgotten.
std::string passwordText;

QVRazozProxy* Proxy(Context ctx) { return static_cast<QVRazozProxy*>(ctx); }

std::string Text(const char* c_text) { return c_text != nullptr ? std::string(c_text) : std::string(); }

// How a secret appears in a record.
const char* Mask(const std::string& secret) { return secret.empty() ? "empty" : "*"; }

int Bool01(bool value) { return value ? 1 : 0; }

// " coreLastErr=<text>" when the last-error text is not empty.
// The text may quote the platform's or a library's bytes: escaped.
std::string LastErrItem() {
  return coreLastErr.empty() ? std::string() : fmt::format(" coreLastErr={}", LogText(coreLastErr));
}

// A call made with no Context: the precondition is broken, but a host that
// breaks it gets a failure and a reason rather than a crash.
bool MissingContext(const char* function, Context ctx) {
  if (ctx != nullptr) return false;
  coreLastErr = "核心未初始化！（Context为空）";
  LOG(ERROR) << function << " coreLastErr=" << coreLastErr;
  return true;
}

// Runs `work`; an exception that escapes it becomes the last error and the
// result `onFailure`, so that none crosses the C boundary.
template <typename R, typename F>
R Boundary(const char* function, R onFailure, F&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    coreLastErr = fmt::format("未知错误（{}）", e.what());
  } catch (...) {
    coreLastErr = fmt::format("未知错误（{}）", "unknown exception");
  }
  try {
    LOG(ERROR) << function << " coreLastErr=" << LogText(coreLastErr);
  } catch (...) {
  }
  return onFailure;
}

template <typename F>
void BoundaryVoid(const char* function, F&& work) noexcept {
  Boundary(function, 0, [&] {
    work();
    return 0;
  });
}

// The failure signal handler's crash report, in pieces. Silent once
// core_cleanup has begun: the process is ending on purpose then.
void FailureWriter(const char* data, size_t size) {
  if (app_exit.load()) return;
  LOG(ERROR) << fmt::format("{} {}", "operator()", std::string_view(data, size));
}

// True when `path` names an existing regular file (links followed); the text
// then becomes its canonical absolute form. A path that cannot be examined
// counts as missing.
bool CheckKeyFile(std::string& path) {
  if (path.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path local(Platform::utf8_to_local(path));
  if (!fs::is_regular_file(local, ec) || ec) return false;
  const fs::path canonical = fs::canonical(local, ec);
  if (ec) return false;
  path = Platform::local_to_utf8(canonical.string());
  return true;
}

constexpr const char* kHttpsScheme = "https://";

// The library's failure handler also takes SIGTERM (and would take SIGINT)
// and reports it as a crash. A request to stop is no crash: whatever the
// host had for these two before stays in place (its own orderly stop, or
// the default end); the real crash signals keep the report.
void InstallCrashReport() {
  constexpr int kStopSignals[] = {SIGTERM, SIGINT};
  struct sigaction hostAction[2] {};
  bool saved[2] = {};
  for (int i = 0; i < 2; ++i) saved[i] = sigaction(kStopSignals[i], nullptr, &hostAction[i]) == 0;
  google::InstallFailureSignalHandler();
  for (int i = 0; i < 2; ++i) {
    if (saved[i]) sigaction(kStopSignals[i], &hostAction[i], nullptr);
  }
  google::InstallFailureWriter(&FailureWriter);
}

// Logging set-up of core_init, steps in the order the library needs them.
void SetUpLogging(char** argv) {
  if (getenv("TZ") == nullptr) {
    setenv("TZ", kDefaultTZ, 0);
    tzset();
  }

  std::string logDirError;
  if (!FLAGS_log_dir.empty()) {
    std::error_code ec;
    const std::filesystem::path dir(Platform::utf8_to_local(FLAGS_log_dir));
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directory(dir, ec);
      // Logging goes on without files (the library reports that on standard
      // error); the reason is recorded once logging stands.
      if (ec) logDirError = ec.message();
    }
  }

  const int minLevel = FLAGS_minloglevel;
  if (minLevel > 0) google::SetLogDestination(google::GLOG_INFO, "");
  if (minLevel > 1) google::SetLogDestination(google::GLOG_WARNING, "");
  if (minLevel > 2) google::SetLogDestination(google::GLOG_ERROR, "");

  if (FLAGS_logCleaner > 0) google::EnableLogCleaner(static_cast<unsigned int>(FLAGS_logCleaner));

  if (FLAGS_qvAppType == 2 && FLAGS_alsologtostderr) {
    // Registered once and never removed: it must outlive every thread that
    // may still log.
    static DEVezoROR::CustomLogSink* sink = nullptr;
    if (sink == nullptr) {
      sink = new DEVezoROR::CustomLogSink();
      google::AddLogSink(sink);
    }
  }

  QVTools::Singleton()->SetAppType(FLAGS_qvAppType);

  google::SetLogFilenameExtension(".log");
  FLAGS_colorlogtostderr = true;
  FLAGS_logbufsecs = 0;
  FLAGS_max_log_size = 200;

  // Records reach the console only when the host asks for it
  // (alsologtostderr, logtostderr); left at its default the library would
  // still copy every ERROR record there, beside the host's own texts. A
  // threshold given on the command line is kept.
  if (!FLAGS_alsologtostderr && !FLAGS_logtostderr) {
    gflags::CommandLineFlagInfo threshold;
    if (gflags::GetCommandLineFlagInfo("stderrthreshold", &threshold) && threshold.is_default) {
      FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    }
  }

  if (!google::IsGoogleLoggingInitialized()) {
    google::InitGoogleLogging(argv[0]);
    InstallCrashReport();
  }

  if (!logDirError.empty()) {
    LOG(ERROR) << "core_init log_dir=" << FLAGS_log_dir << " cannot be created: " << logDirError;
  }
}

}  // namespace

extern "C" {

const char* core_version_str(void) { return DEVezoROR::QVRazozProxyDqClient::kVersion; }

Context core_init(int argc, char** argv) {
  coreLastErr.clear();
  return Boundary("core_init", static_cast<Context>(nullptr), [&]() -> Context {
    if (argc < 1 || argv == nullptr) {
      coreLastErr = "core_init needs at least the program name in argv";
      return nullptr;
    }
    std::string argText = fmt::format(" argc={}", argc);
    for (int i = 0; i < argc; ++i) argText += fmt::format(" argv[{}]={}", i, Text(argv[i]));

    std::deque<std::string>& copy = ArgvCopy();
    if (copy.size() < static_cast<size_t>(argc)) copy.resize(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
      copy[static_cast<size_t>(i)] = Text(argv[i]);
      argv[i] = &copy[static_cast<size_t>(i)][0];
    }

    gflags::ParseCommandLineFlags(&argc, &argv, false);
    SetUpLogging(argv);

    const std::string record = fmt::format("core_init version={}{}", core_version_str(), argText);
    if (FLAGS_minloglevel <= 1) {
      LOG(WARNING) << record;
    } else {
      LOG(ERROR) << record;
    }
    return new QVRazozProxy();
  });
}

bool core_init_options(Context ctx, const char* c_domain, const char* c_platPubKeyPath,
                       const char* c_privateKeyPath, const char* c_listenIp, int listenHttpPort,
                       int listenTcpPort) {
  coreLastErr.clear();
  const std::string domain = Text(c_domain);
  const std::string platPubKeyPath = Text(c_platPubKeyPath);
  const std::string privateKeyPath = Text(c_privateKeyPath);
  const std::string listenIp = Text(c_listenIp);
  LOG(WARNING) << fmt::format(
      "core_init_options domain={} platPubKeyPath={} privateKeyPath={} listenIp={} listenHttpPort={} "
      "listenTcpPort={}",
      domain, platPubKeyPath, privateKeyPath, listenIp, listenHttpPort, listenTcpPort);
  if (MissingContext("core_init_options", ctx)) return false;

  return Boundary("core_init_options", false, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    QVTools* tools = QVTools::Singleton();
    const bool knownDomain = proxy->SetDomain(domain);
    proxy->SetHttpSrvAddr(fmt::format("{}:{}", listenIp, listenHttpPort));
    proxy->SetTcpSrvAddr(fmt::format("{}:{}", listenIp, listenTcpPort));

    const bool ok1 = tools->InitDeviceNo(coreLastErr);
    if (!ok1 && coreLastErr.empty()) coreLastErr = "设备号获取失败！请检查网卡（找不到可用的网络适配器）";

    bool ok2 = false;
    if (!knownDomain) {
      if (domain.compare(0, std::char_traits<char>::length(kHttpsScheme), kHttpsScheme) != 0) {
        // The platform is reached over https:// only; a plain-text domain
        // would send the password and token in clear.
        coreLastErr = "平台域名必须以https://开头！请检查平台域名：" + domain;
      } else {
        coreLastErr = "平台公钥文件不存在！请检查平台域名：" + domain;
      }
    } else if (!platPubKeyPath.empty()) {
      std::string path = platPubKeyPath;
      if (CheckKeyFile(path)) {
        ok2 = tools->SetPlatPubKeyPath(path, coreLastErr);
      } else {
        coreLastErr = "平台公钥文件不存在！请检查路径：" + platPubKeyPath;
      }
    } else if (proxy->IsProductDomain()) {
      ok2 = tools->SetPlatPubKey(QVBuildSettings::kPlatPubKeyOnline, coreLastErr);
    } else if (proxy->IsTestDomain() || proxy->IsFeatureDomain()) {
      ok2 = tools->SetPlatPubKey(QVBuildSettings::kPlatPubKeyTest, coreLastErr);
    }

    bool ok3 = false;
    std::string keyPath = privateKeyPath;
    if (CheckKeyFile(keyPath)) {
      ok3 = tools->SetPrivateKeyPath(keyPath, coreLastErr);
    } else {
      coreLastErr = "开发者私钥文件不存在！请检查路径：" + privateKeyPath;
    }

    const bool ok = ok1 && ok2 && ok3;
    LOG(WARNING) << fmt::format("core_init_options InitDeviceNo={} SetPlatPubKeyPath={} SetPrivateKeyPath={}{}",
                                Bool01(ok1), Bool01(ok2), Bool01(ok3), ok ? std::string() : LastErrItem());
    return ok;
  });
}

void SetSSLVerify(Context ctx, bool enable) {
  coreLastErr.clear();
  if (MissingContext("SetSSLVerify", ctx)) return;
  // Switching the check off is logged as a WARNING by the orchestrator, at
  // every start that asks for it.
  BoundaryVoid("SetSSLVerify", [&] { Proxy(ctx)->SetSSLVerify(enable); });
}

void core_set_ssl_file(Context ctx, const char* path) {
  coreLastErr.clear();
  const std::string file = Text(path);
  LOG(WARNING) << "core_set_ssl_file" << " path=" << file;
  if (MissingContext("core_set_ssl_file", ctx)) return;
  if (file.empty()) return;
  BoundaryVoid("core_set_ssl_file", [&] { Proxy(ctx)->SetSSLFile(file); });
}

int core_permission_check(Context ctx, const char* c_mobile, const char* c_countryCode, int timeout_sec) {
  coreLastErr.clear();
  const std::string mobile = Text(c_mobile);
  const std::string countryCode = Text(c_countryCode);
  LOG(WARNING) << fmt::format("core_permission_check mobile={} countryCode={} timeout_sec={}", mobile,
                              countryCode, timeout_sec);
  if (MissingContext("core_permission_check", ctx)) return -1;
  return Boundary("core_permission_check", -1, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->SetMobile(mobile);
    proxy->SetCountryCode(countryCode);
    const bool ok = proxy->CheckApiPermission(timeout_sec, coreLastErr);
    const int result = ok ? static_cast<int>(proxy->GetApiPermission()) : -1;
    LOG(WARNING) << fmt::format("core_permission_check ok={}{} apiPermission={}", Bool01(ok),
                                ok ? std::string() : LastErrItem(), result);
    return result;
  });
}

int core_bind_check(Context ctx, const char* c_mobile, const char* c_countryCode, int timeout_sec) {
  coreLastErr.clear();
  const std::string mobile = Text(c_mobile);
  const std::string countryCode = Text(c_countryCode);
  LOG(WARNING) << fmt::format("core_bind_check mobile={} countryCode={} timeout_sec={}", mobile, countryCode,
                              timeout_sec);
  if (MissingContext("core_bind_check", ctx)) return -1;
  return Boundary("core_bind_check", -1, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->SetMobile(mobile);
    proxy->SetCountryCode(countryCode);
    const bool ok = proxy->CheckDeviceBind(timeout_sec, coreLastErr);
    const int result = ok ? (proxy->IsDeviceBind() ? 1 : 0) : -1;
    LOG(WARNING) << fmt::format("core_bind_check ok={}{} isDeviceBind={}", Bool01(ok),
                                ok ? std::string() : LastErrItem(), result);
    return result;
  });
}

bool core_bind_authcode(Context ctx, const char* mobile, const char* countryCode, int timeout_sec) {
  coreLastErr.clear();
  const std::string mobileText = Text(mobile);
  const std::string countryCodeText = Text(countryCode);
  LOG(WARNING) << fmt::format("core_bind_authcode mobile={} countryCode={} timeout_sec={}", mobileText,
                              countryCodeText, timeout_sec);
  if (MissingContext("core_bind_authcode", ctx)) return false;
  return Boundary("core_bind_authcode", false, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->SetMobile(mobileText);
    proxy->SetCountryCode(countryCodeText);
    const bool ok = proxy->DeviceBindAuthCode(timeout_sec, coreLastErr);
    LOG(WARNING) << fmt::format("core_bind_authcode ok={}{}", Bool01(ok), LastErrItem());
    return ok;
  });
}

bool core_bind(Context ctx, const char* c_authCode, int timeout_sec) {
  coreLastErr.clear();
  const std::string authCode = Text(c_authCode);
  LOG(WARNING) << fmt::format("core_bind authCode={} timeout_sec={}", Mask(authCode), timeout_sec);
  if (MissingContext("core_bind", ctx)) return false;
  return Boundary("core_bind", false, [&] {
    const bool ok = Proxy(ctx)->DeviceBind(authCode, timeout_sec, coreLastErr);
    LOG(WARNING) << fmt::format("core_bind ok={}{}", Bool01(ok), LastErrItem());
    return ok;
  });
}

bool core_login(Context ctx, const char* c_mobile, const char* c_countryCode, const char* c_password,
                int timeout_sec) {
  coreLastErr.clear();
  const std::string mobile = Text(c_mobile);
  const std::string countryCode = Text(c_countryCode);
  const std::string password = Text(c_password);
  LOG(WARNING) << fmt::format("core_login mobile={} countryCode={} password={} timeout_sec={}", mobile,
                              countryCode, Mask(password), timeout_sec);
  if (MissingContext("core_login", ctx)) return false;
  return Boundary("core_login", false, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->SetMobile(mobile);
    proxy->SetCountryCode(countryCode);
    proxy->SetPassword(password);
    const bool ok = proxy->Login(timeout_sec, coreLastErr);
    LOG(WARNING) << fmt::format("core_login ok={}{}", Bool01(ok), LastErrItem());
    return ok;
  });
}

const char* core_get_password(Context ctx) {
  coreLastErr.clear();
  if (MissingContext("core_get_password", ctx)) return "";
  return Boundary("core_get_password", "", [&] {
    passwordText = Proxy(ctx)->GetPassword();
    return passwordText.c_str();
  });
}

void core_logout(Context ctx) {
  coreLastErr.clear();
  LOG(WARNING) << "core_logout";
  if (MissingContext("core_logout", ctx)) return;
  BoundaryVoid("core_logout", [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->Logout();
    proxy->SetPassword("");
    passwordText.clear();
    LOG(WARNING) << "core_logout" << " ok";
  });
}

bool core_net_init(Context ctx, const char* c_tradeSource, const char* c_tradeSourceLock,
                   const char* c_quoteReqSourceLock, const char* c_quotePushSourceLock, int retryConnectTime,
                   int timeout_sec) {
  coreLastErr.clear();
  const std::string tradeSource = Text(c_tradeSource);
  const std::string tradeSourceLock = Text(c_tradeSourceLock);
  const std::string quoteReqSourceLock = Text(c_quoteReqSourceLock);
  const std::string quotePushSourceLock = Text(c_quotePushSourceLock);
  LOG(WARNING) << fmt::format(
      "core_net_init tradeSource={} tradeSourceLock={} quoteReqSourceLock={} quotePushSourceLock={} "
      "retryConnectTime={} timeout_sec={}",
      tradeSource, tradeSourceLock, quoteReqSourceLock, quotePushSourceLock, retryConnectTime, timeout_sec);
  if (MissingContext("core_net_init", ctx)) return false;
  return Boundary("core_net_init", false, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->SetTradeSource(tradeSource, tradeSourceLock);
    proxy->SetQuoteSource(quoteReqSourceLock, quotePushSourceLock);
    proxy->SetRetryConnectTime(retryConnectTime);

    if (proxy->GetHttpSrvAddr().empty()) {
      coreLastErr = "HTTP请求服务地址解析错误！";
    } else if (proxy->GetTcpSrvAddr().empty()) {
      coreLastErr = "TCP推送服务地址解析错误！";
    }
    if (!coreLastErr.empty()) {
      LOG(WARNING) << "core_net_init" << " coreLastErr=" << LogText(coreLastErr);
      return false;
    }

    bool ok = proxy->QryServerList(timeout_sec, coreLastErr);
    if (ok && proxy->GetTradeServerAddr().empty()) {
      ok = false;
      coreLastErr = fmt::format("TCP交易接入点{}{}解析错误！", tradeSource, tradeSourceLock);
    }
    // Runs also when the trade list failed: the user sees every list that
    // could not be had, the last failure's text winning.
    bool ok2 = proxy->QryServerList2(timeout_sec, coreLastErr);
    if (ok2) {
      if (proxy->GetDqPushServerAddrs().empty()) {
        ok2 = false;
        coreLastErr = fmt::format("TCP行情推送接入点{}解析错误！", quotePushSourceLock);
      } else if (proxy->GetQuoteReqServerAddr().empty()) {
        ok2 = false;
        coreLastErr = fmt::format("TCP行情接入点{}解析错误！", quoteReqSourceLock);
      }
    }
    LOG(WARNING) << fmt::format("core_net_init ok={} ok2={}{}", Bool01(ok), Bool01(ok2), LastErrItem());
    return ok && ok2;
  });
}

int core_net_start(Context ctx, int timeout_sec) {
  coreLastErr.clear();
  LOG(WARNING) << "core_net_start" << " timeout_sec=" << timeout_sec;
  if (MissingContext("core_net_start", ctx)) return -1;
  return Boundary("core_net_start", -1, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->StartRetryThread();
    const int ret = proxy->StartAll(timeout_sec, coreLastErr);
    LOG(WARNING) << fmt::format("core_net_start ret={}{}", ret, LastErrItem());
    return ret;
  });
}

bool core_net_close(Context ctx, int timeout_sec) {
  coreLastErr.clear();
  LOG(WARNING) << "core_net_close" << " timeout_sec=" << timeout_sec;
  if (MissingContext("core_net_close", ctx)) return false;
  return Boundary("core_net_close", false, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->StopRetryThread();
    const bool ok = proxy->StopAll(timeout_sec, coreLastErr);
    LOG(WARNING) << fmt::format("core_net_close ok={}{}", Bool01(ok), LastErrItem());
    return ok;
  });
}

bool core_trade_login(Context ctx, const char* c_password, int timeout_sec) {
  coreLastErr.clear();
  const std::string password = Text(c_password);
  LOG(WARNING) << fmt::format("core_trade_login password={} timeout_sec={}", Mask(password), timeout_sec);
  if (MissingContext("core_trade_login", ctx)) return false;
  const bool ok = Boundary("core_trade_login", false, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    proxy->SetTradePassword(password);
    return proxy->TradeLogin(timeout_sec);
  });
  // Reported through the result only.
  coreLastErr.clear();
  LOG(WARNING) << "core_trade_login" << " ok=" << Bool01(ok);
  return ok;
}

bool core_trade_logout(Context ctx, int timeout_sec) {
  coreLastErr.clear();
  LOG(WARNING) << "core_trade_logout" << " timeout_sec=" << timeout_sec;
  if (MissingContext("core_trade_logout", ctx)) return false;
  const bool ok = Boundary("core_trade_logout", false, [&] {
    QVRazozProxy* proxy = Proxy(ctx);
    const bool result = proxy->TradeLogout(timeout_sec);
    proxy->SetTradePassword("");
    return result;
  });
  coreLastErr.clear();
  LOG(WARNING) << "core_trade_logout" << " ok=" << Bool01(ok);
  return ok;
}

const char* core_get_info(Context ctx) {
  coreLastErr.clear();
  if (MissingContext("core_get_info", ctx)) return "";
  return Boundary("core_get_info", "", [&] {
    using DEVezoROR::EnumToStr;
    QVRazozProxy* proxy = Proxy(ctx);
    QVTools* tools = QVTools::Singleton();
    // nlohmann's default object is an ordered map: members come out in byte
    // order of their keys whatever the order they are made in, which here is
    // the order of reading.
    nlohmann::json info = nlohmann::json::object();
    info["DeviceNo"] = tools->GetDeviceNo();
    info["DeviceType"] = QVTools::GetDeviceType();
    info["QvNo"] = proxy->GetQvNo();
    info["LoginToken"] = proxy->GetLoginToken().empty() ? "empty" : "*";
    info["LoginRetryStatus"] = EnumToStr(proxy->GetLoginRetryStatus());
    info["TradeLoginRetryStatus"] = EnumToStr(proxy->GetTradeLoginRetryStatus());
    info["TradeRetryStatus"] = EnumToStr(proxy->GetTradeRetryStatus());
    info["QuoteReqRetryStatus"] = EnumToStr(proxy->GetQuoteReqRetryStatus());
    info["QuotePushRetryStatus"] = EnumToStr(proxy->GetQuotePushRetryStatus());
    info["TradeServerAddr"] = proxy->GetTradeServerAddr();
    info["TradeStatus"] = proxy->GetTradeStatus();
    info["TradeBufferSize"] = proxy->GetTradeBufferSize();
    info["TradeHeartbeatInterval"] = proxy->GetTradeHeartbeatInterval();
    info["QuoteReqServerAddr"] = proxy->GetQuoteReqServerAddr();
    info["QuoteReqStatus"] = proxy->GetQuoteReqStatus();
    info["QuoteReqBufferSize"] = proxy->GetQuoteReqBufferSize();
    info["QuotePushServerAddr"] = proxy->GetDqPushServerAddrs();
    info["QuotePushStatus"] = proxy->GetQuotePushStatus();
    info["QuotePushBufferSize"] = proxy->GetQuotePushBufferSize();
    // A text that is not UTF-8 (an adapter or host name) must not make the
    // report fail: such bytes are replaced.
    infoText = info.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    return infoText.c_str();
  });
}

const char* core_getlasterr(void) { return coreLastErr.c_str(); }

void core_cleanup(Context ctx) {
  coreLastErr.clear();
  LOG(WARNING) << "core_cleanup";
  app_exit.store(true);
  QVTools::QuickExit(kCleanupExitCode, kCleanupWatchdogSec);
  if (ctx != nullptr) {
    BoundaryVoid("core_cleanup", [&] { delete Proxy(ctx); });
  }
  passwordText.clear();
  LOG(WARNING) << "core_cleanup" << " ok";
  if (google::IsGoogleLoggingInitialized()) google::ShutdownGoogleLogging();
}

}  // extern "C"
