// The core facade driven as a host drives it, against the simulated broker
// over real TLS and TCP on loopback: the options and their error texts, the
// last-error rules, NULL texts, the platform steps and the network start with
// secrets never shown, the status report, and (in child processes) the
// logging set-up, the log cache switch, the crash reporter and the exit
// watchdog of core_cleanup.
//
// The simulated platform listens on the feature environment's interface
// address (a build setting with a fixed port), which serves the
// connection-point query; the program takes turns with others on that port.

#include "QVCore.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QVBuildSettings.h"
#include "QVRazozProxy.h"
#include "QVTools.h"
#include "common/response/CommonBoolResponse.pb.h"
#include "core/local_server_support.h"
#include "sim_broker.h"
#include "sim_keys.h"
#include "support/link_fixture.h"
#include "support/interface_address.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using DEVezoROR::QVRazozProxy;
using DEVezoROR::QVTools;
using Json = nlohmann::json;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed to every facade call that takes a timeout, and to core_net_close in both teardowns.
constexpr int kTimeoutSec = 10;
const char* const kMobile = "13800000000";
const char* const kCountryCode = "+86";
const char* const kPassword = "pass-1234";
const char* const kAuthCode = "731946";
const char* const kTradePassword = "t-pass-77";
// What the parent sees of the watchdog's exit status.
constexpr int kCleanupExitStatus = 10001 & 0xFF;

// One key set for the whole run: the platform public key and developer private key go into files
// for core_init_options, and the broker part goes to each simulated broker.
qvsim::SimKeySet& Keys() { return testsupport::SharedKeys(); }

// core_init with these arguments (the program name first).
Context InitCore(std::vector<std::string> args) {
  std::vector<char*> argv;
  // &a[0] gives a writable char* into each string; args is taken by value and lives until
  // core_init returns, so the pointers stay valid for the whole call.
  for (std::string& a : args) argv.push_back(&a[0]);
  return core_init(static_cast<int>(argv.size()), argv.data());
}

// The one core of this process (the logging library is set up once per
// process): made on first use, so that a death test's child, which runs only
// its own test, never makes it.
struct ProcessCore {
  // Holds both key files and the logs folder for the whole run, so they outlive every test that
  // uses the core.
  TempDir dir;
  std::string pubKeyPath;
  std::string privKeyPath;
  // Null until TheCore runs core_init, and null again if core_init fails; the fixture's SetUp
  // asserts it is set.
  Context ctx = nullptr;
};

// A function-local static pointer, so the environment teardown and the ThreadSanitizer skips can
// ask whether the core was made without making it.
ProcessCore*& CoreSlot() {
  static ProcessCore* core = nullptr;
  return core;
}

// The first call writes both key files and runs core_init with its logs under the core's folder
// and minloglevel 0; every later call returns the same core, which only CoreEnvironment deletes.
ProcessCore& TheCore() {
  ProcessCore*& core = CoreSlot();
  if (core == nullptr) {
    core = new ProcessCore();
    core->pubKeyPath = core->dir.File("plat_pub.pem");
    core->privKeyPath = core->dir.File("dev_priv.pem");
    WriteFile(core->pubKeyPath, Keys().platformPublicKey);
    WriteFile(core->privKeyPath, Keys().developerPrivateKey);
    core->ctx = InitCore({"core_facade_test", "--log_dir=" + core->dir.File("logs"), "--minloglevel=0",
                          "--logCleaner=0", "--qvAppType=1"});
  }
  return *core;
}

// Ends the process's core at the end of the run without core_cleanup, whose
// watchdog would end the test program.
class CoreEnvironment : public ::testing::Environment {
 public:
  // Runs after every test; with no core made, as in a death test's child, nothing is done. The
  // network is closed before the context is deleted.
  void TearDown() override {
    ProcessCore*& core = CoreSlot();
    if (core == nullptr) return;
    core_net_close(core->ctx, kTimeoutSec);
    // The context is a QVRazozProxy pointer, as Proxy() in the fixture also relies on.
    delete static_cast<QVRazozProxy*>(core->ctx);
    delete core;
    core = nullptr;
  }
};
::testing::Environment* const kCoreEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// A listening TCP socket on a free loopback port, to make a port busy.
class BusyPort {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
  // back. If bind or listen fails the port stays -1, which the caller asserts against.
  BusyPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) return;
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // The socket keeps listening, and the port stays taken, until the object is destroyed.
  ~BusyPort() { ::close(fd); }
  int Port() const { return port; }

 private:
  int fd = -1;
  int port = -1;
};

// Answers trade login and logout with success; everything else as usual.
bool AnswerTradeSession(const PBRequest& req, PBResponse* res) {
  // Only trade login and logout requests are given response code "0000" with a success payload;
  // for every other request res is left as it came.
  if (req.requestmsgtype() == TradeLoginRequestMsgType || req.requestmsgtype() == TradeLogoutRequestMsgType) {
    CommonBoolResponse answer;
    answer.set_success(true);
    res->set_responsecode("0000");
    res->mutable_payload()->PackFrom(answer);
  }
  return true;
}

// Parses the status text as JSON, so a text that is not JSON throws.
Json Info(Context ctx) { return Json::parse(core_get_info(ctx)); }

class CoreFacade : public ::testing::Test {
 protected:
  // Each test gets its own broker and its own free ports. Options, the CA file and SSL
  // verification are reset every time, because earlier tests change them on the shared core.
  void SetUp() override {
    core = &TheCore();
    ASSERT_NE(core->ctx, nullptr) << core_getlasterr();
    broker = std::make_unique<qvsim::SimBroker>(Keys().broker);
    ASSERT_TRUE(broker->Start(testsupport::InterfaceHost(), 0, 0, 0, 0));
    // Makes the feature environment's interface address lead to this test's simulated platform,
    // which answers the connection-point query.
    interfaceHost.PointAt(platform());
    broker->Trade().SetRequestHandler(&AnswerTradeSession);
    platform().SetAuthCode(kAuthCode);
    caFile = dir.File("ca.pem");
    ASSERT_TRUE(platform().WriteCAFile(caFile));
    httpPort = localtest::PickFreePort();
    tcpPort = localtest::PickFreePort();
    ASSERT_TRUE(InitOptions()) << core_getlasterr();
    core_set_ssl_file(core->ctx, caFile.c_str());
    SetSSLVerify(core->ctx, true);
  }

  // Closing the network and logging out leaves the shared core logged out for the next test, as
  // the status test expects QvNo "" and LoginToken "empty". The platform's recorded failures are
  // checked before the broker stops.
  void TearDown() override {
    if (core != nullptr && core->ctx != nullptr) {
      core_net_close(core->ctx, kTimeoutSec);
      core_logout(core->ctx);
    }
    if (broker) {
      EXPECT_TRUE(platform().CheckFailures().empty()) << ::testing::PrintToString(platform().CheckFailures());
      broker->Stop();
    }
  }

  // Valid options: the core's key files, this test's ports and the local address 127.0.0.1.
  bool InitOptions() {
    return core_init_options(core->ctx, platform().Domain().c_str(), core->pubKeyPath.c_str(),
                             core->privKeyPath.c_str(), "127.0.0.1", httpPort, tcpPort);
  }

  bool Login() { return core_login(core->ctx, kMobile, kCountryCode, kPassword, kTimeoutSec); }

  // Lets tests read and set state past the facade, such as the local service addresses and the
  // trade login state.
  QVRazozProxy& Proxy() { return *static_cast<QVRazozProxy*>(core->ctx); }
  qvsim::SimPlatformServer& platform() { return broker->Platform(); }

  ProcessCore* core = nullptr;
  TempDir dir;
  std::unique_ptr<qvsim::SimBroker> broker;
  testsupport::InterfaceHostOverride interfaceHost;
  std::string caFile;
  int httpPort = 0;
  int tcpPort = 0;
};

TEST(CoreVersion, IsTheOneVersionOfTheCore) {
  EXPECT_STREQ(core_version_str(), "2.2.0");
  // Equal pointers on two calls show that the same static text is returned each time.
  EXPECT_EQ(core_version_str(), core_version_str()) << "a static text";
  EXPECT_STREQ(core_version_str(), DEVezoROR::QVRazozProxyDqClient::kVersion);
}

// The cases run in order on one context, and the last one is fully valid, so the addresses checked
// after the loop are the fixture's. As the expected texts show, a known domain with an empty or
// NULL public key path uses a built-in key, while an unknown domain is refused even with an
// existing key file.
TEST_F(CoreFacade, InitOptionsChecksDomainAndKeyFiles) {
  namespace fs = std::filesystem;
  const std::string domain = platform().Domain();
  const std::string pub = core->pubKeyPath;
  const std::string priv = core->privKeyPath;
  const std::string missing = dir.File("missing.pem");
  const std::string folder = dir.Path();
  const std::string garbage = dir.File("garbage.pem");
  WriteFile(garbage, "not a key at all");
  const std::string link = dir.File("pub_link.pem");
  fs::create_symlink(pub, link);
  // The public key path relative to the current folder, to show that such a path is accepted.
  const std::string relative = fs::relative(pub, fs::current_path()).string();
  const std::string testDomain = std::string("https://") + QVBuildSettings::kTestApiHost;
  const std::string productDomain = std::string("https://") + QVBuildSettings::kProductApiHost;
  const std::string unknownDomain = "https://unknown.example.invalid";
  // The same host with the http scheme, refused by the scheme check.
  const std::string plainDomain = "http://" + domain.substr(std::string("https://").size());

  struct Case {
    const char* what;
    const char* domain;
    const char* pub;
    const char* priv;
    bool ok;
    std::string err;
  };
  const Case cases[] = {
      {"neither key file: the later failure wins", domain.c_str(), missing.c_str(), missing.c_str(), false,
       "开发者私钥文件不存在！请检查路径：" + missing},
      {"unknown environment", unknownDomain.c_str(), pub.c_str(), priv.c_str(), false,
       "平台公钥文件不存在！请检查平台域名：" + unknownDomain},
      {"unknown environment, then no private key", unknownDomain.c_str(), pub.c_str(), missing.c_str(), false,
       "开发者私钥文件不存在！请检查路径：" + missing},
      {"plain http domain", plainDomain.c_str(), pub.c_str(), priv.c_str(), false,
       "平台域名必须以https://开头！请检查平台域名：" + plainDomain},
      {"empty private key path", domain.c_str(), pub.c_str(), "", false, "开发者私钥文件不存在！请检查路径："},
      {"NULL private key path", domain.c_str(), pub.c_str(), nullptr, false, "开发者私钥文件不存在！请检查路径："},
      {"folder as public key", domain.c_str(), folder.c_str(), priv.c_str(), false,
       "平台公钥文件不存在！请检查路径：" + folder},
      {"folder as private key", domain.c_str(), pub.c_str(), folder.c_str(), false,
       "开发者私钥文件不存在！请检查路径：" + folder},
      {"private key that does not parse", domain.c_str(), pub.c_str(), garbage.c_str(), false,
       "Failed to load key! 开发者私钥文件中没有可用的密钥（应为PKCS#8格式的RSA私钥）：" +
           std::filesystem::canonical(garbage).string()},
      {"relative public key path", domain.c_str(), relative.c_str(), priv.c_str(), true, ""},
      {"public key through a symbolic link", domain.c_str(), link.c_str(), priv.c_str(), true, ""},
      {"test domain: built-in test key", testDomain.c_str(), "", priv.c_str(), true, ""},
      {"production domain: built-in production key", productDomain.c_str(), nullptr, priv.c_str(), true, ""},
      {"feature domain: built-in test key", domain.c_str(), "", priv.c_str(), true, ""},
      {"everything given", domain.c_str(), pub.c_str(), priv.c_str(), true, ""},
  };
  for (const Case& c : cases) {
    // Every case also checks the last error, so a success must leave it empty.
    EXPECT_EQ(core_init_options(core->ctx, c.domain, c.pub, c.priv, "127.0.0.1", httpPort, tcpPort), c.ok)
        << c.what;
    EXPECT_EQ(core_getlasterr(), c.err) << c.what;
  }
  EXPECT_EQ(Proxy().GetHttpSrvAddr(), "127.0.0.1:" + std::to_string(httpPort));
  EXPECT_EQ(Proxy().GetTcpSrvAddr(), "127.0.0.1:" + std::to_string(tcpPort));
}

TEST_F(CoreFacade, InitOptionsRecordsShowPathsAsPassedAndEachStepResult) {
  namespace fs = std::filesystem;
  const std::string relative = fs::relative(core->pubKeyPath, fs::current_path()).string();
  LogCapture capture;
  ASSERT_TRUE(core_init_options(core->ctx, platform().Domain().c_str(), relative.c_str(), core->privKeyPath.c_str(),
                                "127.0.0.1", httpPort, tcpPort));
  ASSERT_FALSE(core_init_options(core->ctx, platform().Domain().c_str(), relative.c_str(), "", "127.0.0.1", 1, 2));
  const std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("WARNING core_init_options domain=" + platform().Domain() + " platPubKeyPath=" +
                              relative + " privateKeyPath=" + core->privKeyPath +
                              " listenIp=127.0.0.1 listenHttpPort=" + std::to_string(httpPort) +
                              " listenTcpPort=" + std::to_string(tcpPort) + "\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_init_options InitDeviceNo=1 SetPlatPubKeyPath=1 SetPrivateKeyPath=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_init_options InitDeviceNo=1 SetPlatPubKeyPath=1 SetPrivateKeyPath=0 "
                              "coreLastErr=开发者私钥文件不存在！请检查路径：\n"));
  EXPECT_EQ(Proxy().GetHttpSrvAddr(), "127.0.0.1:1");
  EXPECT_EQ(Proxy().GetTcpSrvAddr(), "127.0.0.1:2");
}

// Each case first makes the last error non-empty, then runs one call. Only version, last error and
// log cache keep it; every other call empties it, even the two trade calls, which fail because no
// link exists.
TEST_F(CoreFacade, LastErrorIsEmptiedByEveryCallButThree) {
  Context ctx = core->ctx;
  const std::string domain = platform().Domain();
  // A failure that leaves the core as it was: a plain-text domain is
  // refused before anything is set, and the same keys load again.
  auto fail = [&] {
    core_init_options(ctx, "http://127.0.0.1:1", core->pubKeyPath.c_str(), core->privKeyPath.c_str(),
                      "127.0.0.1", httpPort, tcpPort);
    return std::string(core_getlasterr());
  };
  // keeps: the call must leave the earlier error text untouched; otherwise the last error must be
  // empty after it.
  struct Case {
    const char* name;
    std::function<void()> call;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"core_version_str", [] { core_version_str(); }, true},
      {"core_getlasterr", [] { core_getlasterr(); }, true},
      {"core_get_logcache", [] { core_get_logcache(); }, true},
      {"core_get_info", [&] { core_get_info(ctx); }, false},
      {"core_get_password", [&] { core_get_password(ctx); }, false},
      {"SetSSLVerify", [&] { SetSSLVerify(ctx, true); }, false},
      {"core_set_ssl_file", [&] { core_set_ssl_file(ctx, caFile.c_str()); }, false},
      {"core_trade_login (fails: no link)", [&] { EXPECT_FALSE(core_trade_login(ctx, kTradePassword, 1)); }, false},
      {"core_trade_logout (fails: no link)", [&] { EXPECT_FALSE(core_trade_logout(ctx, 1)); }, false},
      {"core_logout", [&] { core_logout(ctx); }, false},
  };
  for (const Case& c : cases) {
    const std::string before = fail();
    ASSERT_FALSE(before.empty());
    c.call();
    EXPECT_EQ(core_getlasterr(), c.keeps ? before : std::string()) << c.name;
  }
}

// NULL texts are read as empty texts: the records show "mobile= countryCode=" and
// "password=empty", and each platform call fails with a last error, not a crash.
TEST_F(CoreFacade, NullTextsAreEmptyTexts) {
  Context ctx = core->ctx;
  LogCapture capture;
  EXPECT_EQ(core_permission_check(ctx, nullptr, nullptr, 5), -1);
  EXPECT_STRNE(core_getlasterr(), "");
  EXPECT_EQ(core_bind_check(ctx, nullptr, nullptr, 5), -1);
  EXPECT_STRNE(core_getlasterr(), "");
  EXPECT_FALSE(core_bind_authcode(ctx, nullptr, nullptr, 5));
  EXPECT_STRNE(core_getlasterr(), "");
  EXPECT_FALSE(core_bind(ctx, nullptr, 5));
  EXPECT_STRNE(core_getlasterr(), "");
  EXPECT_FALSE(core_login(ctx, nullptr, nullptr, nullptr, 5));
  EXPECT_STRNE(core_getlasterr(), "");
  EXPECT_FALSE(core_trade_login(ctx, nullptr, 1));
  EXPECT_STREQ(core_get_password(ctx), "");
  // Must not crash; going by the SSL test, an empty path keeps the CA file in use.
  core_set_ssl_file(ctx, nullptr);
  const std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("WARNING core_permission_check mobile= countryCode= timeout_sec=5\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_permission_check ok=0 coreLastErr="));
  EXPECT_THAT(text, HasSubstr(" apiPermission=-1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_bind authCode=empty timeout_sec=5\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_login mobile= countryCode= password=empty timeout_sec=5\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_trade_login password=empty timeout_sec=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_trade_login ok=0\n"));
}

// The calls go in the console's order: permission, bind check, bind, login, connection points,
// links, trade session, close, logout, and then a second login with the remembered form.
TEST_F(CoreFacade, WalksTheConsoleRoadAndNeverShowsASecret) {
  Context ctx = core->ctx;
  LogCapture capture;

  // The simulated platform answers 2 until SetApiPermission changes it; a refusal makes the check
  // give -1 with an error text.
  EXPECT_EQ(core_permission_check(ctx, kMobile, kCountryCode, kTimeoutSec), 2) << core_getlasterr();
  platform().SetApiPermission(1);
  EXPECT_EQ(core_permission_check(ctx, kMobile, kCountryCode, kTimeoutSec), 1) << core_getlasterr();
  platform().SetRefusal(qvsim::PlatformOp::Permission, "9999", "refused on purpose");
  EXPECT_EQ(core_permission_check(ctx, kMobile, kCountryCode, kTimeoutSec), -1);
  EXPECT_STRNE(core_getlasterr(), "");
  platform().SetRefusal(qvsim::PlatformOp::Permission, "", "");

  // 0 before the bind and 1 after it, so the bind took effect.
  ASSERT_EQ(core_bind_check(ctx, kMobile, kCountryCode, kTimeoutSec), 0) << core_getlasterr();
  ASSERT_TRUE(core_bind_authcode(ctx, kMobile, kCountryCode, kTimeoutSec)) << core_getlasterr();
  ASSERT_TRUE(core_bind(ctx, kAuthCode, kTimeoutSec)) << core_getlasterr();
  EXPECT_STREQ(core_getlasterr(), "");
  ASSERT_EQ(core_bind_check(ctx, kMobile, kCountryCode, kTimeoutSec), 1) << core_getlasterr();

  ASSERT_TRUE(Login()) << core_getlasterr();
  const std::string token = platform().CurrentToken();
  ASSERT_FALSE(token.empty());
  const std::string remembered = core_get_password(ctx);
  EXPECT_FALSE(remembered.empty());
  EXPECT_NE(remembered, kPassword);

  const std::string infoText = core_get_info(ctx);
  EXPECT_THAT(infoText, Not(HasSubstr(token)));
  Json info = Json::parse(infoText);
  // When logged in the token is shown only as "*"; after logout it is shown as "empty".
  EXPECT_EQ(info["LoginToken"], "*");
  EXPECT_EQ(info["QvNo"], "QV0001");

  // Empty source locks and a retry time of 300 let the platform's connection points decide the
  // three server addresses checked below.
  ASSERT_TRUE(core_net_init(ctx, "", "", "", "", 300, kTimeoutSec)) << core_getlasterr();
  info = Info(ctx);
  EXPECT_EQ(info["TradeServerAddr"], broker->Trade().Addr());
  EXPECT_EQ(info["QuoteReqServerAddr"], broker->Quote().Addr());
  EXPECT_EQ(info["QuotePushServerAddr"], broker->Push().Addr());

  ASSERT_EQ(core_net_start(ctx, 8), 0) << core_getlasterr();
  // The links come up in the background after core_net_start returns, so the test polls for up to
  // twenty seconds for all three to reach "Inited".
  EXPECT_TRUE(WaitUntil(
      [&] {
        const Json now = Info(ctx);
        return now["TradeStatus"] == "Inited" && now["QuoteReqStatus"] == "Inited" &&
               now["QuotePushStatus"] == "Inited";
      },
      std::chrono::seconds(20)))
      << core_get_info(ctx);

  EXPECT_TRUE(core_trade_login(ctx, kTradePassword, kTimeoutSec));
  EXPECT_TRUE(Proxy().IsTradeLogin());
  EXPECT_TRUE(core_trade_logout(ctx, kTimeoutSec));
  EXPECT_FALSE(Proxy().IsTradeLogin());
  // Logging out of trading also clears the stored trade password.
  EXPECT_EQ(Proxy().GetTradePassword(), "") << "the trade password is forgotten";

  EXPECT_TRUE(core_net_close(ctx, kTimeoutSec)) << core_getlasterr();
  core_logout(ctx);
  EXPECT_STREQ(core_getlasterr(), "");
  info = Info(ctx);
  EXPECT_EQ(info["QvNo"], "");
  EXPECT_EQ(info["LoginToken"], "empty");
  EXPECT_STREQ(core_get_password(ctx), "");

  // A new login with the remembered form in place of the password.
  ASSERT_TRUE(core_login(ctx, kMobile, kCountryCode, remembered.c_str(), kTimeoutSec)) << core_getlasterr();
  const std::string token2 = platform().CurrentToken();
  core_logout(ctx);

  const std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("WARNING core_permission_check mobile=13800000000 countryCode=+86 timeout_sec=10\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_permission_check ok=1 apiPermission=2\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_bind_check ok=1 isDeviceBind=0\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_bind_authcode ok=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_bind authCode=* timeout_sec=10\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_bind ok=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_login mobile=13800000000 countryCode=+86 password=* timeout_sec=10\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_login ok=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_net_init tradeSource= tradeSourceLock= quoteReqSourceLock= "
                              "quotePushSourceLock= retryConnectTime=300 timeout_sec=10\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_net_init ok=1 ok2=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_net_start timeout_sec=8\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_net_start ret=0\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_trade_login password=* timeout_sec=10\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_trade_login ok=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_trade_logout ok=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_net_close ok=1\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_logout\n"));
  EXPECT_THAT(text, HasSubstr("WARNING core_logout ok\n"));
  // Six secrets, including both tokens and the remembered form; the records show "*" or "empty" in
  // their place.
  for (const std::string& secret : {std::string(kPassword), std::string(kAuthCode), std::string(kTradePassword), token,
                                    token2, remembered}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << "a secret reached the log";
  }
}

// Requires the pretty-printed form: "{" alone, each member on its own line indented by four
// blanks, and "}" with no line feed after it. The keys must come in byte order; for example
// "QuotePushBufferSize" precedes "QuotePushRetryStatus" ('B' < 'R'), and "QvNo" follows
// "QuoteReqStatus" ('u' < 'v').
TEST_F(CoreFacade, ReportsStatusWithKeysInByteOrderAndNoToken) {
  const std::string text = core_get_info(core->ctx);
  std::vector<std::string> keys;
  size_t start = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    const std::string line = text.substr(start, at - start);
    start = at + 1;
    if (line == "{") continue;
    // rfind with position 0 is a starts-with test.
    ASSERT_EQ(line.rfind("    \"", 0), 0u) << "four blanks of indent: " << line;
    // For the line `    "DeviceNo": ...`, index 5 is just past the four blanks and the quote, and
    // the next quote ends the key.
    keys.push_back(line.substr(5, line.find('"', 5) - 5));
  }
  EXPECT_EQ(text.substr(start), "}");
  const std::vector<std::string> expected = {
      "DeviceNo",           "DeviceType",           "LoginRetryStatus",    "LoginToken",
      "QuotePushBufferSize", "QuotePushRetryStatus", "QuotePushServerAddr", "QuotePushStatus",
      "QuoteReqBufferSize",  "QuoteReqRetryStatus",  "QuoteReqServerAddr",  "QuoteReqStatus",
      "QvNo",               "TradeBufferSize",      "TradeHeartbeatInterval", "TradeLoginRetryStatus",
      "TradeRetryStatus",   "TradeServerAddr",      "TradeStatus"};
  EXPECT_EQ(keys, expected);

  const Json info = Json::parse(text);
  EXPECT_EQ(info["DeviceNo"], QVTools::Singleton()->GetDeviceNo());
  EXPECT_EQ(info["DeviceType"], QVTools::GetDeviceType());
  EXPECT_EQ(info["QvNo"], "");
  EXPECT_EQ(info["LoginToken"], "empty");
  for (const char* key : {"LoginRetryStatus", "TradeLoginRetryStatus", "TradeRetryStatus", "QuoteReqRetryStatus",
                          "QuotePushRetryStatus"}) {
    EXPECT_EQ(info[key], "Normal") << key;
  }
  for (const char* key : {"TradeStatus", "QuoteReqStatus", "QuotePushStatus"}) EXPECT_EQ(info[key], "Closed") << key;
  for (const char* key : {"TradeBufferSize", "QuoteReqBufferSize", "QuotePushBufferSize"}) {
    EXPECT_TRUE(info[key].is_number_unsigned()) << key;
  }
  EXPECT_TRUE(info["TradeHeartbeatInterval"].is_number_integer());
  for (const char* key : {"DeviceNo", "DeviceType", "QvNo", "LoginToken", "TradeServerAddr", "QuoteReqServerAddr",
                          "QuotePushServerAddr", "TradeStatus"}) {
    EXPECT_TRUE(info[key].is_string()) << key;
  }

  // Logged in, the token still appears only as "*".
  ASSERT_TRUE(Login()) << core_getlasterr();
  const std::string loggedIn = core_get_info(core->ctx);
  EXPECT_THAT(loggedIn, Not(HasSubstr(platform().CurrentToken())));
  EXPECT_EQ(Json::parse(loggedIn)["LoginToken"], "*");
}

// Each case starts from the good state (local addresses, platform servers and refusal all
// restored) and then breaks one thing. queriesPlatform tells whether the fault is found only after
// a platform request, counted by comparing the request count before and after.
TEST_F(CoreFacade, NetInitSaysWhichAddressIsMissing) {
  Context ctx = core->ctx;
  ASSERT_TRUE(Login()) << core_getlasterr();
  const std::string trade = broker->Trade().Addr();
  const std::string quote = broker->Quote().Addr();
  const std::string push = broker->Push().Addr();
  const std::string localHttp = Proxy().GetHttpSrvAddr();
  const std::string localTcp = Proxy().GetTcpSrvAddr();

  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* tradeSource;
    // err: the exact expected text; an empty one accepts any text that does not contain "解析错误".
    std::string err;  // empty: any text that is none of the facade's own
    bool queriesPlatform;
  };
  const std::vector<Case> cases = {
      {"no local HTTP address", [&] { Proxy().SetHttpSrvAddr(""); }, "", "HTTP请求服务地址解析错误！", false},
      {"no local TCP address", [&] { Proxy().SetTcpSrvAddr(""); }, "", "TCP推送服务地址解析错误！", false},
      {"no Hong Kong trade server", [&] { platform().SetServers(trade, "", {quote}, {push}); }, "HKG",
       "TCP交易接入点HKG解析错误！", true},
      // The connection-point query itself fails on a list without the
      // needed addresses; the facade passes its text on untouched.
      {"neither quote list", [&] { platform().SetServers(trade, trade, {}, {}); }, "", "API异常 ()", true},
      {"no quote-request server", [&] { platform().SetServers(trade, trade, {}, {push}); }, "", "API异常 ()",
       true},
      {"trade query refused, quote query fine",
       [&] { platform().SetRefusal(qvsim::PlatformOp::QueryServer, "9999", "refused on purpose"); }, "", "", true},
  };
  for (const Case& c : cases) {
    Proxy().SetHttpSrvAddr(localHttp);
    Proxy().SetTcpSrvAddr(localTcp);
    platform().SetServers(trade, trade, {quote}, {push});
    platform().SetRefusal(qvsim::PlatformOp::QueryServer, "", "");
    c.arrange();
    const size_t before = platform().Requests().size();
    EXPECT_FALSE(core_net_init(ctx, c.tradeSource, "", "", "", 300, kTimeoutSec)) << c.what;
    const std::string err = core_getlasterr();
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err) << c.what;
    } else {
      EXPECT_FALSE(err.empty()) << c.what;
      EXPECT_THAT(err, Not(HasSubstr("解析错误"))) << c.what;
    }
    EXPECT_EQ(platform().Requests().size() > before, c.queriesPlatform) << c.what;
  }
  // Clears the last case's refusal so that the teardown and later tests see a platform that
  // answers.
  platform().SetRefusal(qvsim::PlatformOp::QueryServer, "", "");
}

// Each case sets the options with its ports, sets up the connection points and starts the network.
// Either busy port gives 100, a clean start gives 0, and the error text is non-empty exactly when
// ret is not 0.
TEST_F(CoreFacade, NetStartCountsWhatFailed) {
  Context ctx = core->ctx;
  ASSERT_TRUE(Login()) << core_getlasterr();
  BusyPort busy;
  ASSERT_GT(busy.Port(), 0);

  struct Case {
    const char* what;
    int httpPort;
    int tcpPort;
    int ret;
  };
  const Case cases[] = {
      {"the HTTP port is taken", busy.Port(), tcpPort, 100},
      {"the TCP port is taken", httpPort, busy.Port(), 100},
      {"everything starts", httpPort, tcpPort, 0},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    ASSERT_TRUE(core_init_options(ctx, platform().Domain().c_str(), core->pubKeyPath.c_str(),
                                  core->privKeyPath.c_str(), "127.0.0.1", c.httpPort, c.tcpPort))
        << core_getlasterr();
    ASSERT_TRUE(core_net_init(ctx, "", "", "", "", 300, kTimeoutSec)) << core_getlasterr();
    const int ret = core_net_start(ctx, 8);
    const std::string err = core_getlasterr();
    EXPECT_EQ(ret, c.ret) << c.what << ": " << err;
    EXPECT_EQ(err.empty(), c.ret == 0) << c.what;
    // The record has " coreLastErr=" only when the error text is non-empty; otherwise it ends
    // right after ret.
    EXPECT_THAT(capture.Text(), HasSubstr("WARNING core_net_start ret=" + std::to_string(ret) +
                                          (err.empty() ? std::string("\n") : " coreLastErr=" + err)))
        << c.what;
    // Closing after each case frees this test's ports for the next case.
    core_net_close(ctx, kTimeoutSec);
  }
}

// The order matters: a foreign CA makes the check fail with -1; verification off makes it work
// even with that file; verification back on with the proper CA works; and an empty path keeps that
// proper CA, which is the state the test leaves behind.
TEST_F(CoreFacade, SslSettingsReachThePlatformClients) {
  Context ctx = core->ctx;
  // A certificate authority the platform's certificate does not come from.
  qvsim::SimPlatformServer stranger(Keys().broker);
  const std::string strangerCA = dir.File("stranger.pem");
  ASSERT_TRUE(stranger.WriteCAFile(strangerCA));

  LogCapture capture;
  core_set_ssl_file(ctx, strangerCA.c_str());
  EXPECT_EQ(core_permission_check(ctx, kMobile, kCountryCode, kTimeoutSec), -1) << "an unknown issuer is refused";
  SetSSLVerify(ctx, false);
  EXPECT_THAT(capture.Text(), HasSubstr("WARNING SetSSLVerify enable=0"));
  EXPECT_EQ(core_permission_check(ctx, kMobile, kCountryCode, kTimeoutSec), 2) << core_getlasterr();
  SetSSLVerify(ctx, true);
  core_set_ssl_file(ctx, caFile.c_str());
  EXPECT_EQ(core_permission_check(ctx, kMobile, kCountryCode, kTimeoutSec), 2) << core_getlasterr();
  // An empty path keeps the file in use.
  core_set_ssl_file(ctx, "");
  EXPECT_EQ(core_permission_check(ctx, kMobile, kCountryCode, kTimeoutSec), 2) << core_getlasterr();
}

// ---------------------------------------------------------------------------
// In child processes: each sets the core up itself and ends through the
// core's own exit (flushed), its status telling the parent what it found.

class CoreFacadeDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program anew for each child and runs only that test, so
  // the child never makes the process's shared core.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Gives something else (a watchdog, another thread) a bounded time to end
// this process; returns if it did not.
void GiveTheProcessTimeToEnd(std::chrono::seconds limit) { std::this_thread::sleep_for(limit); }

// Waits, bounded, for the watchdog to end the process; status 0 if it never
// does, which the parent reports as a failure.
[[noreturn]] void AwaitWatchdog() {
  // Fifteen seconds is beyond the watchdog's three, and beyond the parent's upper bound of
  // fourteen.
  GiveTheProcessTimeToEnd(std::chrono::seconds(15));
  QVTools::QuickExit(0, 0);
  // Reached only if QuickExit returns.
  std::abort();
}

// Raises a crash signal and waits, bounded, for the process to end. The
// library's handler ends the process by sending the signal again to the
// whole process, and any other thread may be the one to take it: until that
// thread runs, raise() has returned here, and returning from the statement
// would read as "failed to die".
void RaiseAndAwaitDeath(int sig) {
  raise(sig);
  GiveTheProcessTimeToEnd(std::chrono::seconds(20));
}

// Runs once with a NULL context and once with a real one. The expected status is 10001 & 0xFF,
// which is 17 (10001 = 39 × 256 + 17), and the measured time includes the child's start.
TEST_F(CoreFacadeDeathTest, CleanupEndsTheProcessWithItsWatchdog) {
  for (bool withContext : {false, true}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          Context ctx = InitCore({"core_facade_test", "--logtostderr", "--minloglevel=0"});
          if (ctx == nullptr) QVTools::QuickExit(1, 0);
          core_cleanup(withContext ? ctx : nullptr);
          AwaitWatchdog();
        },
        ::testing::ExitedWithCode(kCleanupExitStatus),
        ::testing::AllOf(HasSubstr("] core_cleanup\n"), HasSubstr("] core_cleanup ok\n")))
        << (withContext ? "with" : "without") << " a context";
    const auto took = std::chrono::steady_clock::now() - started;
    // A lower bound of 2.9 s shows that the watchdog, not an early exit, ended the child.
    EXPECT_GE(took, std::chrono::milliseconds(2900)) << "the watchdog waits three seconds";
    EXPECT_LT(took, std::chrono::seconds(14));
  }
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer reports any call that is not async-signal-safe inside a
// signal handler, and with halt_on_error ends the process on it. The crash
// report is such a call by design (it formats and logs a record, the last
// thing a dying process does), so the children of the crash test run with
// that one check off; the sanitizer reads its options at start, and a death
// test's child starts this program anew with the parent's environment.
// Every other process keeps the check.
class TsanSignalUnsafeCheckOffInChildren {
 public:
  // Appends to options already given, joined by a colon; for example "halt_on_error=1" becomes
  // "halt_on_error=1:report_signal_unsafe=0". An empty or absent value gives the option alone.
  TsanSignalUnsafeCheckOffInChildren() {
    const char* given = getenv("TSAN_OPTIONS");
    had = given != nullptr;
    if (had) saved = given;
    const std::string options = (had && !saved.empty() ? saved + ":" : "") + "report_signal_unsafe=0";
    setenv("TSAN_OPTIONS", options.c_str(), 1);
  }
  // Restores the exact earlier state, including unsetting a variable that was not set before.
  ~TsanSignalUnsafeCheckOffInChildren() {
    if (had) {
      setenv("TSAN_OPTIONS", saved.c_str(), 1);
    } else {
      unsetenv("TSAN_OPTIONS");
    }
  }

 private:
  bool had = false;
  std::string saved;
};
#endif

// The first child crashes after core_init and its report appears; the second crashes after
// core_cleanup has begun and finished, and no report appears, even though its cleanup records are
// written.
TEST_F(CoreFacadeDeathTest, CrashIsReportedUntilCleanupBegins) {
#if defined(__SANITIZE_THREAD__)
  // The environment may change only while no other thread can read it: not
  // once an earlier test of this run has made the process's core.
  if (CoreSlot() != nullptr) GTEST_SKIP() << "under ThreadSanitizer this test runs in a process of its own";
  TsanSignalUnsafeCheckOffInChildren childOptions;
#endif
  EXPECT_EXIT(
      {
        InitCore({"core_facade_test", "--logtostderr"});
        RaiseAndAwaitDeath(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), ::testing::AllOf(HasSubstr("operator() *** "), HasSubstr("SIGSEGV")));
  EXPECT_EXIT(
      {
        InitCore({"core_facade_test", "--logtostderr"});
        core_cleanup(nullptr);
        RaiseAndAwaitDeath(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), ::testing::AllOf(HasSubstr("] core_cleanup ok"), Not(HasSubstr("operator()"))));
}

TEST_F(CoreFacadeDeathTest, EveryCrashSignalIsReported) {
#if defined(__SANITIZE_THREAD__)
  if (CoreSlot() != nullptr) GTEST_SKIP() << "under ThreadSanitizer this test runs in a process of its own";
  TsanSignalUnsafeCheckOffInChildren childOptions;
#endif
  // Each signal runs in a child of its own, and each report must name its signal.
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          InitCore({"core_facade_test", "--logtostderr"});
          RaiseAndAwaitDeath(c.sig);
        },
        ::testing::KilledBySignal(c.sig), ::testing::AllOf(HasSubstr("operator() *** "), HasSubstr(c.name)))
        << c.name;
  }
}

// A volatile sig_atomic_t, so the handler's count is read correctly after raise returns.
volatile sig_atomic_t g_hostStops = 0;
extern "C" void CountHostStop(int) { g_hostStops = g_hostStops + 1; }

// core_init must leave the stop signals alone: left at their default they still kill the process
// without a report, and a host's own handler stays installed, so two raises count 2 and give exit
// 0.
TEST_F(CoreFacadeDeathTest, StopSignalsStayTheHostsAndAreNoCrash) {
  // Left at their default, they end the process without a crash report.
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          signal(sig, SIG_DFL);
          InitCore({"core_facade_test", "--logtostderr"});
          raise(sig);
          QVTools::QuickExit(1, 0);
        },
        ::testing::KilledBySignal(sig), Not(HasSubstr("operator()")))
        << sig;
  }
  // A handler the host installed before core_init is kept and runs.
  EXPECT_EXIT(
      {
        struct sigaction host {};
        host.sa_handler = CountHostStop;
        sigemptyset(&host.sa_mask);
        sigaction(SIGTERM, &host, nullptr);
        sigaction(SIGINT, &host, nullptr);
        InitCore({"core_facade_test", "--logtostderr"});
        raise(SIGTERM);
        raise(SIGINT);
        QVTools::QuickExit(g_hostStops == 2 ? 0 : 1, 0);
      },
      ::testing::ExitedWithCode(0), Not(HasSubstr("operator()")));
}

// Log files of `dir` whose names hold ".<severity>." and end in ".log".
int CountLogFiles(const std::string& dir, const std::string& severity) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find("." + severity + ".") != std::string::npos &&
        name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
      ++n;
    }
  }
  return n;
}

struct LoggingCase {
  int minLevel;
  // info, warning, error: whether a log file of that severity must exist after core_init.
  bool info, warning, error;  // which files exist after core_init
};

// Child process: core_init with a fresh log folder; 0 when everything is as
// `c` says, else one bit per finding.
int CheckLoggingSetUp(const LoggingCase& c) {
  TempDir tmp;
  const std::string logDir = tmp.File("logs");  // made by core_init
  // With TZ unset, core_init is expected to set ":/etc/localtime" (bit 32).
  unsetenv("TZ");
  std::vector<std::string> args = {"core_facade_test", "--log_dir=" + logDir,
                                   "--minloglevel=" + std::to_string(c.minLevel), "--qvAppType=1"};
  const std::vector<std::string> original = args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  // A copy of the pointers as passed, to check afterwards that core_init replaced each one.
  const std::vector<char*> given = argv;
  Context ctx = core_init(static_cast<int>(argv.size()), argv.data());
  int status = 0;
  if (ctx == nullptr) status |= 1;
  if ((CountLogFiles(logDir, "INFO") > 0) != c.info) status |= 2;
  if ((CountLogFiles(logDir, "WARNING") > 0) != c.warning) status |= 4;
  if ((CountLogFiles(logDir, "ERROR") > 0) != c.error) status |= 8;
  // The arguments now live in the core's own storage.
  for (size_t i = 0; i < argv.size(); ++i) {
    // A pointer left as it was, or a text that changed, both set bit 16.
    if (argv[i] == given[i] || original[i] != argv[i]) status |= 16;
  }
  const char* tz = getenv("TZ");
  if (tz == nullptr || std::string(tz) != ":/etc/localtime") status |= 32;
  if (QVTools::Singleton()->GetAppType() != 1) status |= 64;
  // The start record, in the file of its severity.
  const std::string severity = c.minLevel <= 1 ? "WARNING" : "ERROR";
  const std::string record =
      "] core_init version=2.2.0 argc=4 argv[0]=core_facade_test argv[1]=--log_dir=" + logDir;
  bool recorded = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find("." + severity + ".") == std::string::npos) continue;
    recorded = recorded || testsupport::ReadFile(entry.path().string()).find(record) != std::string::npos;
  }
  if (!recorded) status |= 128;
  std::fprintf(stderr, "status %d\n", status);
  return status;
}

TEST_F(CoreFacadeDeathTest, InitSetsUpLoggingByTheMinimumLevel) {
  // Level 0 gives INFO and WARNING files, level 1 only WARNING, level 2 only ERROR, and no level
  // gives the other ERROR combinations.
  const LoggingCase cases[] = {{0, true, true, false}, {1, false, true, false}, {2, false, false, true}};
  for (const LoggingCase& c : cases) {
    // The child's exit status is the finding bits, so any status other than 0 fails in the parent.
    EXPECT_EXIT(QVTools::QuickExit(CheckLoggingSetUp(c), 0), ::testing::ExitedWithCode(0), "")
        << "minloglevel " << c.minLevel;
  }
}

// A TZ the host has already set stays as it is.
TEST_F(CoreFacadeDeathTest, KeepsATimeZoneThatIsSet) {
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        InitCore({"core_facade_test", "--logtostderr"});
        const char* tz = getenv("TZ");
        QVTools::QuickExit(tz != nullptr && std::string(tz) == "UTC" ? 0 : 1, 0);
      },
      ::testing::ExitedWithCode(0), "");
}

struct CacheCase {
  const char* what;
  std::vector<std::string> flags;
  bool cached;
};

// Child process: 0 when the log cache holds the records exactly when `c`
// says it should, and reading it empties it.
int CheckLogCache(const CacheCase& c) {
  TempDir tmp;
  std::vector<std::string> args = {"core_facade_test", "--log_dir=" + tmp.File("logs")};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  InitCore(args);
  LOG(WARNING) << "probe line";
  const std::string cache = core_get_logcache();
  const bool cached = cache.find("] core_init version=2.2.0") != std::string::npos &&
                      cache.find("QVCore.cpp:") != std::string::npos &&
                      cache.find("] probe line\n") != std::string::npos;
  const bool emptied = std::string(core_get_logcache()).find("probe line") == std::string::npos;
  return cached == c.cached && emptied ? 0 : 1;
}

TEST_F(CoreFacadeDeathTest, LogCacheFollowsTheApplicationType) {
  // Only a graphical host (qvAppType 2) that also mirrors to stderr caches records; a graphical
  // host without the mirror, and the command line with it, do not.
  const CacheCase cases[] = {
      {"graphical host mirroring to the console", {"--qvAppType=2", "--alsologtostderr"}, true},
      {"graphical host without the mirror", {"--qvAppType=2"}, false},
      {"command line", {"--qvAppType=1", "--alsologtostderr"}, false},
  };
  for (const CacheCase& c : cases) {
    EXPECT_EXIT(QVTools::QuickExit(CheckLogCache(c), 0), ::testing::ExitedWithCode(0), "") << c.what;
  }
}

}  // namespace
