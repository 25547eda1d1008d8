// The orchestrator's platform calls (permission, device binding, login and
// logout, the two server lists) against the simulated platform over real TLS
// on loopback, its certificate authority trusted and verification on.
//
// The connection-point query goes to the feature environment's interface
// address, a build setting with a fixed port: the simulated platform listens
// there, serving the API host and the interface host alike.

#include "QVRazozProxy.h"

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QVBuildSettings.h"
#include "QVTools.h"
#include "sim_keys.h"
#include "sim_platform_server.h"
#include "support/link_fixture.h"
#include "support/interface_address.h"
#include "support/gateway_keys.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/impl/cryptopp_impl.h"

namespace {

using DEVezoROR::QVRazozProxy;
using DEVezoROR::QVTools;
using Permission = DEVezoROR::QVRazozProxy::EnApiPermission;
using qvsim::PlatformFault;
using qvsim::PlatformOp;
using qvsim::SimPlatformServer;

// Passed as the timeout argument of every platform call in this file, including those inside case
// tables and helpers.
constexpr int kTimeoutSec = 10;
// The account's mobile, set on each proxy in SetUp; the login check compares the answer's mobile
// with it, so a login answer carrying any other number is rejected.
const char* const kMobile = "13800000000";
// SetPassword does not keep this text as it is: afterwards GetPassword has 172 characters, and
// that stored form, not this one, is what the login request carries. Both forms are searched for
// in the logs.
const char* const kPassword = "pass-1234";
// Installed into the simulated platform in SetUp as the code it sends by SMS; a bind with it
// succeeds only after a code was requested, and any other code is refused with 9402.
const char* const kAuthCode = "654321";

// One key set shared by the gateway key install, the simulated platform and SealToken, so the
// token the platform seals is one the proxy can open.
qvsim::SimKeySet& Keys() { return testsupport::SharedKeys(); }

// A login token sealed for the developer's key, as the platform hands it out.
std::string SealToken(const std::string& plain) {
  // Seals with the developer's public key, so only the matching private key installed for the
  // proxy can recover the text. EXPECT is used instead of ASSERT because ASSERT cannot return from
  // a function with a non-void result.
  RSA_PKCS1v15_Impl rsa;
  std::string err;
  EXPECT_TRUE(rsa.SetPublicKey(Keys().broker.developerPublicKey, &err)) << err;
  bool ok = false;
  std::string sealed = rsa.Encrypt(plain, &ok, &err);
  EXPECT_TRUE(ok) << err;
  return sealed;
}

// The flat success envelope used by login and the trade server list: respCode "0000" with the
// payload under "data".
std::string LoginAnswer(const nlohmann::json& data) {
  return nlohmann::json{{"respCode", "0000"}, {"respMsg", "ok"}, {"data", data}}.dump();
}

// The connection-point answer in the nested envelope, its payload given as
// JSON text.
std::string ConnPointAnswer(const std::string& data) {
  // The payload is spliced in as raw text, not built through nlohmann, so cases can pass null,
  // wrong types or partial objects exactly as the platform would send them.
  return R"({"ro":{"respCode":"0000","respMsg":"ok"},"data":)" + data + "}";
}

// Only the keys are kept. As a set, the comparison with OpCase::fields ignores order but catches a
// field sent in excess or missing.
std::set<std::string> FieldNames(const qvsim::PlatformRequest& r) {
  std::set<std::string> names;
  for (const auto& f : r.form) names.insert(f.first);
  return names;
}

// rfind from position 0 can only match at index 0, so this is a prefix test that never scans the
// rest of the text.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// One simulated platform serves the whole suite; each test gets a new proxy and a platform reset
// to the same defaults.
class PlatformCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty string means the gateway keys were installed; this happens before the platform
    // starts so both sides use the same keys.
    ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), "");
    // The connection-point query is sent to this host, so the platform must listen here rather
    // than on a host of its own choosing.
    const std::string host = testsupport::InterfaceHost();
    sim = new SimPlatformServer(Keys().broker);
    ASSERT_TRUE(sim->Start(host, 0)) << "cannot listen on " << host;
    // Kept alive for the whole suite and deleted only in teardown, after the server has stopped.
    interfaceHost = new testsupport::InterfaceHostOverride(*sim);
    // The platform's CA certificate is written here once; every proxy trusts it through SetSSLFile
    // with verification on.
    dir = new testsupport::TempDir();
    ASSERT_TRUE(sim->WriteCAFile(dir->File("ca.pem")));
  }
  // Stop comes before delete so the server's threads end while the object still exists. Pointers
  // are reset so SetUp's null check catches use after teardown; deleting a null pointer does
  // nothing if set-up stopped early.
  static void TearDownTestSuite() {
    if (sim) sim->Stop();
    delete sim;
    sim = nullptr;
    delete interfaceHost;
    interfaceHost = nullptr;
    delete dir;
    dir = nullptr;
  }

  // Every operation is named here and reset to no set answer, no refusal and no fault; a new
  // PlatformOp must be added to this list or state from one test would leak into the next.
  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    // Back to the defaults: every test starts from the same platform.
    for (PlatformOp op : {PlatformOp::Permission, PlatformOp::BindCheck, PlatformOp::AuthCode, PlatformOp::Bind,
                          PlatformOp::Login, PlatformOp::QueryServer, PlatformOp::ConnPoint, PlatformOp::PassThrough}) {
      sim->SetAnswer(op, "");
      sim->SetRefusal(op, "", "");
      sim->SetFault(op, PlatformFault::None);
    }
    // A default account: its nickname "sim-user" and number "QV0001" are what the login checks
    // expect.
    sim->SetAccount(qvsim::PlatformAccount{});
    // 2 is read back as Approved, 1 as UnderReview and 0 as NotApply, as the cases below expect.
    sim->SetApiPermission(2);
    sim->SetDeviceBound(false);
    sim->SetAuthCode(kAuthCode);
    // Trade, Hong Kong trade, quote servers and push servers, in that order; the case expectations
    // 7001, 7002, 7101 and 7201 come from here.
    sim->SetServers("127.0.0.1:7001", "127.0.0.1:7002", {"127.0.0.1:7101", "127.0.0.1:7102"},
                    {"127.0.0.1:7201"});
    // Clears recorded requests and check failures, so each test counts requests from zero and
    // TearDown sees only its own failures.
    sim->ClearRecords();

    // A fresh proxy per test, so a login token, permission or server list stored by one test never
    // reaches another.
    proxy = std::make_unique<QVRazozProxy>();
    ASSERT_TRUE(proxy->SetDomain(sim->Domain()));
    proxy->SetSSLFile(dir->File("ca.pem"));
    proxy->SetSSLVerify(true);
    // "+86" is sent to the platform as countryCode "CHN"; a dialling code the proxy does not know
    // leaves the area code empty and fails the input check.
    proxy->SetCountryCode("+86");
    proxy->SetMobile(kMobile);
    proxy->SetPassword(kPassword);
  }

  // The proxy is destroyed first so no call is still running, then every check the platform
  // recorded and the test did not clear fails the test.
  void TearDown() override {
    proxy.reset();
    if (sim) {
      EXPECT_TRUE(sim->CheckFailures().empty()) << ::testing::PrintToString(sim->CheckFailures());
    }
  }

  // For TEST_F bodies: the ASSERT here ends only this helper, but the fatal failure still marks
  // the test.
  void LoginOk() {
    std::string err;
    ASSERT_TRUE(proxy->Login(kTimeoutSec, err)) << err;
  }

  // Suite-wide state created in SetUpTestSuite; static because gtest builds a new fixture object
  // for every test.
  static SimPlatformServer* sim;
  static testsupport::InterfaceHostOverride* interfaceHost;
  static testsupport::TempDir* dir;
  // The one object under test; owned per test and reset in TearDown.
  std::unique_ptr<QVRazozProxy> proxy;
};

// Out-of-class definitions of the static members, null until the suite starts.
SimPlatformServer* PlatformCalls::sim = nullptr;
testsupport::InterfaceHostOverride* PlatformCalls::interfaceHost = nullptr;
testsupport::TempDir* PlatformCalls::dir = nullptr;

// ---------------------------------------------------------------- the requests

// One operation as the platform must receive it: the path, the exact field
// set, and what the orchestrator stores from the answer.
struct OpCase {
  // Used as the instantiated test name, so it must be unique and made only of letters, digits and
  // underscores.
  const char* name;
  // Optional; may itself send requests (LoginFirst does), which is why the test counts requests
  // only after it runs.
  std::function<void(QVRazozProxy&, SimPlatformServer&)> arrange;
  std::function<bool(QVRazozProxy&, std::string&)> act;
  // The request path the platform must record for the one request the act sends.
  const char* path;
  // The exact set of form field names; a field sent in excess fails just like a missing one.
  std::set<std::string> fields;
  // Runs after the act with the recorded request, to check field values and what the proxy stored.
  std::function<void(QVRazozProxy&, SimPlatformServer&, const qvsim::PlatformRequest&)> check;
};

// Test names and failure messages show a row by its name.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// ASSERT inside a void helper only returns from the helper; the parameterized tests depend on
// gtest recording the fatal failure.
void LoginFirst(QVRazozProxy& p, SimPlatformServer&) {
  std::string err;
  ASSERT_TRUE(p.Login(kTimeoutSec, err)) << err;
}

// Built once, at the first call, which gtest makes while registering the instantiation; the
// lambdas run only later, inside tests.
const std::vector<OpCase>& OpCases() {
  static const std::vector<OpCase> cases = {
      {"PermissionQuery", [](QVRazozProxy&, SimPlatformServer& s) { s.SetApiPermission(1); },
       [](QVRazozProxy& p, std::string& e) { return p.CheckApiPermission(kTimeoutSec, e); },
       "/qv/developer/apply/status", {"countryCode", "mobile", "sign"},
       [](QVRazozProxy& p, SimPlatformServer&, const qvsim::PlatformRequest& r) {
         // The arrange set the platform's value to 1, which the proxy reads as UnderReview.
         EXPECT_EQ(p.GetApiPermission(), Permission::UnderReview);
         // The proxy turned the dialling code "+86" into "CHN" before sending.
         EXPECT_EQ(r.form.at("countryCode"), "CHN");
         EXPECT_EQ(r.form.at("mobile"), kMobile);
       }},
      {"BindingCheck", [](QVRazozProxy&, SimPlatformServer& s) { s.SetDeviceBound(true); },
       [](QVRazozProxy& p, std::string& e) { return p.CheckDeviceBind(kTimeoutSec, e); }, "/qv/devicebind/check",
       {"countryCode", "deviceNo", "mobile", "sign"},
       [](QVRazozProxy& p, SimPlatformServer&, const qvsim::PlatformRequest& r) {
         // The arrange marked the device bound, so the check reads true where the default is
         // false.
         EXPECT_TRUE(p.IsDeviceBind());
         // The device number comes from the QVTools singleton, the same source the proxy uses.
         EXPECT_EQ(r.form.at("deviceNo"), QVTools::Singleton()->GetDeviceNo());
       }},
      {"SmsCodeRequest", nullptr,
       [](QVRazozProxy& p, std::string& e) { return p.DeviceBindAuthCode(kTimeoutSec, e); },
       "/qv/devicebind/sendAuthCode", {"countryCode", "mobile", "sign"},
       [](QVRazozProxy& p, SimPlatformServer&, const qvsim::PlatformRequest&) { EXPECT_FALSE(p.IsDeviceBind()); }},
      {"DeviceBinding",
       [](QVRazozProxy& p, SimPlatformServer&) {
         std::string err;
         ASSERT_TRUE(p.DeviceBindAuthCode(kTimeoutSec, err)) << err;
       },
       [](QVRazozProxy& p, std::string& e) { return p.DeviceBind(kAuthCode, kTimeoutSec, e); }, "/qv/devicebind/bind",
       {"code", "countryCode", "deviceName", "deviceNo", "deviceType", "mobile", "sign"},
       [](QVRazozProxy& p, SimPlatformServer& s, const qvsim::PlatformRequest& r) {
         EXPECT_EQ(r.form.at("code"), kAuthCode);
         // The device name is the fixed text "open-api", not taken from the machine.
         EXPECT_EQ(r.form.at("deviceName"), "open-api");
         EXPECT_EQ(r.form.at("deviceNo"), QVTools::Singleton()->GetDeviceNo());
         EXPECT_EQ(r.form.at("deviceType"), QVTools::GetDeviceType());
         // The binding stores nothing; the next check reads it back.
         EXPECT_FALSE(p.IsDeviceBind());
         std::string err;
         EXPECT_TRUE(p.CheckDeviceBind(kTimeoutSec, err)) << err;
         EXPECT_TRUE(p.IsDeviceBind());
       }},
      {"Login", nullptr, [](QVRazozProxy& p, std::string& e) { return p.Login(kTimeoutSec, e); }, "/qv/v2/login",
       {"countryCode", "deviceNo", "mobile", "password"},
       [](QVRazozProxy& p, SimPlatformServer& s, const qvsim::PlatformRequest& r) {
         // The password field is the stored form, not kPassword itself, and has the same 172
         // characters asserted in the logout test.
         EXPECT_EQ(r.form.at("password"), p.GetPassword());
         EXPECT_EQ(r.form.at("password").size(), 172u);
         // A non-empty platform token rules out the comparisons below passing on two empty
         // strings.
         EXPECT_FALSE(s.CurrentToken().empty());
         EXPECT_EQ(p.GetLoginToken(), s.CurrentToken());
         // The token is installed into the request client, while the quote client is left without
         // one.
         EXPECT_EQ(p.HttpClient().GetLoginToken(), s.CurrentToken());
         EXPECT_TRUE(p.HttpQuoteClient().GetLoginToken().empty());
         // Name and number come from the default account set in SetUp.
         EXPECT_EQ(p.GetNickName(), "sim-user");
         EXPECT_EQ(p.GetQvNo(), "QV0001");
       }},
      {"PermissionQueryWhileLoggedInCarriesTheToken", LoginFirst,
       [](QVRazozProxy& p, std::string& e) { return p.CheckApiPermission(kTimeoutSec, e); },
       "/qv/developer/apply/status", {"countryCode", "mobile", "sign", "token"},
       [](QVRazozProxy& p, SimPlatformServer& s, const qvsim::PlatformRequest& r) {
         // Logged in, the permission query adds the current token as a fourth field; the default
         // value 2 reads as Approved.
         EXPECT_EQ(r.form.at("token"), s.CurrentToken());
         EXPECT_EQ(p.GetApiPermission(), Permission::Approved);
       }},
      {"TradeServerList", LoginFirst,
       [](QVRazozProxy& p, std::string& e) { return p.QryServerList(kTimeoutSec, e); }, "/qv/config/queryServer",
       {"token"},
       [](QVRazozProxy& p, SimPlatformServer& s, const qvsim::PlatformRequest& r) {
         // The list query sends the token as its only field.
         EXPECT_EQ(r.form.at("token"), s.CurrentToken());
         EXPECT_EQ(p.GetTradeServerAddr(), "127.0.0.1:7001");
         // Switching the trade source to HKG makes the getter return the Hong Kong address from
         // the same answer.
         p.SetTradeSource("HKG", "");
         EXPECT_EQ(p.GetTradeServerAddr(), "127.0.0.1:7002");
       }},
      {"ConnectionPointQuery", LoginFirst,
       [](QVRazozProxy& p, std::string& e) { return p.QryServerList2(kTimeoutSec, e); }, "/config/conn-point/query",
       {"base", "buzz", "format"},
       [](QVRazozProxy& p, SimPlatformServer& s, const qvsim::PlatformRequest& r) {
         // The base field is JSON text compared whole: clientType "24", the device number and the
         // login token under "sid", so key order and spacing matter.
         EXPECT_EQ(r.form.at("base"), R"({"clientType":"24","deviceNo":")" + QVTools::Singleton()->GetDeviceNo() +
                                          R"(","sid":")" + s.CurrentToken() + R"("})");
         EXPECT_EQ(r.form.at("buzz"), R"({"siteCode":"hk"})");
         EXPECT_EQ(r.form.at("format"), "json");
         // With two quote servers configured, the getter returns the first, 7101.
         EXPECT_EQ(p.GetQuoteReqServerAddr(), "127.0.0.1:7101");
         EXPECT_EQ(p.GetDqPushServerAddrs(), "127.0.0.1:7201");
       }},
  };
  return cases;
}

// Both the platform fixture and a row of OpCases per test.
class PlatformRequests : public PlatformCalls, public ::testing::WithParamInterface<OpCase> {};

TEST_P(PlatformRequests, SendsTheOperationsFieldsAndStoresTheAnswer) {
  const OpCase& c = GetParam();
  if (c.arrange) c.arrange(*proxy, *sim);
  // Counted after arrange, so requests made while arranging are not mistaken for the act's.
  const size_t before = sim->Requests().size();
  std::string err;
  ASSERT_TRUE(c.act(*proxy, err)) << err;
  EXPECT_EQ(err, "");
  const auto requests = sim->Requests();
  // Exactly one request per operation; a retry or an extra call fails here.
  ASSERT_EQ(requests.size(), before + 1);
  // The request sent by the act is the first one after the count taken before it.
  const qvsim::PlatformRequest& r = requests[before];
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(FieldNames(r), c.fields);
  if (c.check) c.check(*proxy, *sim, r);
}

// Each instance is named by its row's name rather than by its index.
INSTANTIATE_TEST_SUITE_P(EachOperation, PlatformRequests, ::testing::ValuesIn(OpCases()),
                         [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- failures and edge cases

// One failing or odd call: what the platform does, the call, the result, the
// error text (whole, or its beginning), whether a request left at all, and
// what must hold afterwards.
struct EdgeCase {
  // Also the instantiated test name.
  const char* name;
  std::function<void(QVRazozProxy&, SimPlatformServer&)> arrange;
  // Matched against the log line "ERROR QVRazozProxy::<op> err=<err>" when the call fails.
  const char* op;  // the operation's name, as its ERROR line gives it
  std::function<bool(QVRazozProxy&, std::string&)> act;
  bool ok;
  // Compared exactly, or as a prefix when errIsPrefix is set.
  std::string err;
  // For errors whose tail varies, the text must start with err and end with ')'.
  bool errIsPrefix;
  // True if one request reaches the platform; false when the proxy rejects the call before
  // sending.
  bool sends;
  std::function<void(QVRazozProxy&, SimPlatformServer&)> check;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// Plain functions matching EdgeCase::act, so rows can name the call without a lambda.
bool Permission_(QVRazozProxy& p, std::string& e) { return p.CheckApiPermission(kTimeoutSec, e); }
bool BindCheck_(QVRazozProxy& p, std::string& e) { return p.CheckDeviceBind(kTimeoutSec, e); }
bool AuthCode_(QVRazozProxy& p, std::string& e) { return p.DeviceBindAuthCode(kTimeoutSec, e); }
bool Login_(QVRazozProxy& p, std::string& e) { return p.Login(kTimeoutSec, e); }
bool TradeList_(QVRazozProxy& p, std::string& e) { return p.QryServerList(kTimeoutSec, e); }
bool ConnPoint_(QVRazozProxy& p, std::string& e) { return p.QryServerList2(kTimeoutSec, e); }

// With an empty mobile each operation fails its input check and nothing is sent.
void NoMobile(QVRazozProxy& p, SimPlatformServer&) { p.SetMobile(""); }

// A first login through the platform, then the next login answer replaced.
std::function<void(QVRazozProxy&, SimPlatformServer&)> LoggedInThenLoginAnswer(std::function<std::string()> body) {
  // The body runs only when a test arranges, not when the case table is built. The first login
  // gets the platform's default answer; only the login after it gets the replaced one.
  return [body](QVRazozProxy& p, SimPlatformServer& s) {
    LoginFirst(p, s);
    s.SetAnswer(PlatformOp::Login, body());
  };
}

// The login state of the first login is still in force.
void StillFirstLogin(QVRazozProxy& p, SimPlatformServer& s) {
  // The platform's token is still the first login's, so equality shows the failed second login
  // stored nothing over it.
  EXPECT_FALSE(s.CurrentToken().empty());
  EXPECT_EQ(p.GetLoginToken(), s.CurrentToken());
  EXPECT_EQ(p.HttpClient().GetLoginToken(), s.CurrentToken());
  EXPECT_EQ(p.GetNickName(), "sim-user");
  EXPECT_EQ(p.GetQvNo(), "QV0001");
}

// Every login value is empty, in the proxy and in its request client alike.
void NotLoggedIn(QVRazozProxy& p, SimPlatformServer&) {
  EXPECT_EQ(p.GetLoginToken(), "");
  EXPECT_EQ(p.HttpClient().GetLoginToken(), "");
  EXPECT_EQ(p.GetNickName(), "");
  EXPECT_EQ(p.GetQvNo(), "");
}

// A successful trade server list, then the next answer replaced.
std::function<void(QVRazozProxy&, SimPlatformServer&)> ListedThenTradeAnswer(const std::string& data) {
  // One successful listing first, so a case can tell whether a failing answer keeps or clears the
  // addresses it stored.
  return [data](QVRazozProxy& p, SimPlatformServer& s) {
    LoginFirst(p, s);
    std::string err;
    ASSERT_TRUE(p.QryServerList(kTimeoutSec, err)) << err;
    ASSERT_EQ(p.GetTradeServerAddr(), "127.0.0.1:7001");
    // The answer replaced for the next listing uses the flat envelope, with the payload spliced in
    // as raw text.
    s.SetAnswer(PlatformOp::QueryServer, R"({"respCode":"0000","respMsg":"ok","data":)" + data + "}");
  };
}

std::function<void(QVRazozProxy&, SimPlatformServer&)> LoggedInThenConnPoint(const std::string& data) {
  // The connection-point query needs a login token; without one nothing is sent.
  return [data](QVRazozProxy& p, SimPlatformServer& s) {
    LoginFirst(p, s);
    s.SetAnswer(PlatformOp::ConnPoint, ConnPointAnswer(data));
  };
}

// The platform refused the request on its own check, as intended here: the
// one recorded failure is read and cleared.
std::function<void(QVRazozProxy&, SimPlatformServer&)> ExpectOneRefusal(const std::string& failure) {
  // Refusals the platform records on its own checks would fail TearDown; reading and clearing them
  // here makes the one expected refusal part of the case.
  return [failure](QVRazozProxy&, SimPlatformServer& s) {
    EXPECT_EQ(s.CheckFailures(), std::vector<std::string>{failure});
    s.ClearRecords();
  };
}

// Both the default address and the Hong Kong one are checked, the latter by switching the source
// to HKG.
void TradeAddressesEmpty(QVRazozProxy& p, SimPlatformServer&) {
  EXPECT_EQ(p.GetTradeServerAddr(), "");
  p.SetTradeSource("HKG", "");
  EXPECT_EQ(p.GetTradeServerAddr(), "");
}

// Built once, like OpCases; the lambdas run only inside tests.
const std::vector<EdgeCase>& EdgeCases() {
  static const std::vector<EdgeCase> cases = {
      // Input checks: nothing is sent.
      {"PermissionWithoutMobile", NoMobile, "CheckApiPermission", Permission_, false, "手机号或区号参数错误", false,
       false, nullptr},
      {"PermissionWithoutCountryCode",
       [](QVRazozProxy&, SimPlatformServer&) {}, "CheckApiPermission",
       [](QVRazozProxy&, std::string& e) {
         // A fresh orchestrator: an unknown dialling code leaves the area
         // code empty.
         QVRazozProxy fresh;
         fresh.SetCountryCode("+999");
         fresh.SetMobile(kMobile);
         // An empty area code fails the same check as a missing mobile, with the same text.
         return fresh.CheckApiPermission(kTimeoutSec, e);
       },
       false, "手机号或区号参数错误", false, false, nullptr},
      {"BindingCheckWithoutMobile", NoMobile, "CheckDeviceBind", BindCheck_, false, "手机号或区号参数错误", false,
       false, nullptr},
      {"SmsCodeWithoutMobile", NoMobile, "DeviceBindAuthCode", AuthCode_, false, "手机号或区号参数错误", false, false,
       nullptr},
      {"BindingWithoutCodeNorMobileNamesTheCode", NoMobile, "DeviceBind",
       [](QVRazozProxy& p, std::string& e) { return p.DeviceBind("", kTimeoutSec, e); }, false, "验证码参数错误",
       false, false, nullptr},
      {"BindingWithCodeWithoutMobile", NoMobile, "DeviceBind",
       [](QVRazozProxy& p, std::string& e) { return p.DeviceBind(kAuthCode, kTimeoutSec, e); }, false,
       "手机号或区号参数错误", false, false, nullptr},
      {"LoginWithoutPasswordNorMobileNamesThePassword",
       [](QVRazozProxy& p, SimPlatformServer&) {
         // With both missing, the error names the password, so the password is checked before the
         // mobile; DeviceBind likewise names the code first.
         p.SetMobile("");
         p.SetPassword("");
       },
       "Login", Login_, false, "密码参数错误", false, false, NotLoggedIn},
      {"LoginWithPasswordWithoutMobile", NoMobile, "Login", Login_, false, "手机号或区号参数错误", false, false,
       NotLoggedIn},
      {"TradeListBeforeLogin", nullptr, "QryServerList", TradeList_, false, "登录token参数错误", false, false,
       TradeAddressesEmpty},
      {"ConnPointBeforeLogin", nullptr, "QryServerList2", ConnPoint_, false, "登录token参数错误", false, false,
       [](QVRazozProxy& p, SimPlatformServer&) { EXPECT_EQ(p.GetQuoteReqServerAddr(), ""); }},

      // Permission payloads.
      {"PermissionOutOfRangeKeepsTheLastValue",
       [](QVRazozProxy&, SimPlatformServer& s) { s.SetApiPermission(5); }, "CheckApiPermission", Permission_, true,
       "", false, true, [](QVRazozProxy& p, SimPlatformServer&) { EXPECT_EQ(p.GetApiPermission(), Permission::Unknown); }},
      {"PermissionOutOfRangeAfterAnAnswerKeepsIt",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         // 0 reads as NotApply; the later value -2 is out of range and leaves NotApply in place.
         s.SetApiPermission(0);
         std::string err;
         ASSERT_TRUE(p.CheckApiPermission(kTimeoutSec, err)) << err;
         ASSERT_EQ(p.GetApiPermission(), Permission::NotApply);
         s.SetApiPermission(-2);
       },
       "CheckApiPermission", Permission_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) { EXPECT_EQ(p.GetApiPermission(), Permission::NotApply); }},
      {"PermissionMinusOneIsUnknown",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         std::string err;
         ASSERT_TRUE(p.CheckApiPermission(kTimeoutSec, err)) << err;
         ASSERT_EQ(p.GetApiPermission(), Permission::Approved);
         // Unlike -2 and 5, -1 is accepted and overwrites Approved with Unknown.
         s.SetApiPermission(-1);
       },
       "CheckApiPermission", Permission_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) { EXPECT_EQ(p.GetApiPermission(), Permission::Unknown); }},
      {"PermissionAsTextIsAParseError",
       [](QVRazozProxy&, SimPlatformServer& s) {
         // A numeric text is not converted: the nlohmann type error is passed on in parentheses,
         // and the permission stays at its initial Unknown.
         s.SetAnswer(PlatformOp::Permission, R"({"respCode":"0000","respMsg":"ok","data":"2"})");
       },
       "CheckApiPermission", Permission_, false, "解析异常 ([json.exception.type_error.302] type must be number, but is string)",
       false, true,
       [](QVRazozProxy& p, SimPlatformServer&) { EXPECT_EQ(p.GetApiPermission(), Permission::Unknown); }},
      {"PermissionAsBooleanIsAParseError",
       [](QVRazozProxy&, SimPlatformServer& s) {
         s.SetAnswer(PlatformOp::Permission, R"({"respCode":"0000","respMsg":"ok","data":true})");
       },
       "CheckApiPermission", Permission_, false, "解析异常 ([json.exception.type_error.302] type must be number, but is boolean)",
       false, true, nullptr},
      {"PermissionMissingIsAParseError",
       [](QVRazozProxy&, SimPlatformServer& s) {
         // A missing "data" reads as null and gives the same type error as a wrong type.
         s.SetAnswer(PlatformOp::Permission, R"({"respCode":"0000","respMsg":"ok"})");
       },
       "CheckApiPermission", Permission_, false, "解析异常 ([json.exception.type_error.302] type must be number, but is null)",
       false, true, nullptr},

      // Binding check payloads.
      {"BindingCheckNumberIsAParseError",
       [](QVRazozProxy&, SimPlatformServer& s) {
         // The binding flag must be a boolean; a number is a parse error and the flag stays false.
         s.SetAnswer(PlatformOp::BindCheck, R"({"respCode":"0000","respMsg":"ok","data":1})");
       },
       "CheckDeviceBind", BindCheck_, false, "解析异常 (", true, true,
       [](QVRazozProxy& p, SimPlatformServer&) { EXPECT_FALSE(p.IsDeviceBind()); }},
      {"BindingCheckFailureKeepsTheLastValue",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         // A successful check first sets the flag to true; the refusal that follows must leave it
         // there, with the code and message joined as "5000:busy".
         s.SetDeviceBound(true);
         std::string err;
         ASSERT_TRUE(p.CheckDeviceBind(kTimeoutSec, err)) << err;
         s.SetRefusal(PlatformOp::BindCheck, "5000", "busy");
       },
       "CheckDeviceBind", BindCheck_, false, "请求异常 (5000:busy)", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) { EXPECT_TRUE(p.IsDeviceBind()); }},
      {"BindingWithAWrongCodeIsRefused",
       [](QVRazozProxy& p, SimPlatformServer&) {
         // A code is requested first, so the platform refuses "000000" because it is the wrong
         // code, not because none was sent.
         std::string err;
         ASSERT_TRUE(p.DeviceBindAuthCode(kTimeoutSec, err)) << err;
       },
       "DeviceBind", [](QVRazozProxy& p, std::string& e) { return p.DeviceBind("000000", kTimeoutSec, e); }, false,
       "请求异常 (9402:code wrong)", false, true, ExpectOneRefusal("/qv/devicebind/bind: code is not the code sent")},
      {"SmsCodeRefused",
       [](QVRazozProxy&, SimPlatformServer& s) { s.SetRefusal(PlatformOp::AuthCode, "7001", "发送过于频繁"); },
       "DeviceBindAuthCode", AuthCode_, false, "请求异常 (7001:发送过于频繁)", false, true, nullptr},

      // Login answers.
      {"LoginRefusedWithThePasswordCode",
       [](QVRazozProxy&, SimPlatformServer& s) { s.SetRefusal(PlatformOp::Login, "20104", "密码错误"); }, "Login",
       Login_, false, "请求异常 (20104:密码错误)", false, true, NotLoggedIn},
      {"LoginWithAWrongPassword",
       [](QVRazozProxy&, SimPlatformServer& s) {
         // An account with another password: the platform's own check refuses with 20104 and
         // records a failure, which the check below reads and clears.
         qvsim::PlatformAccount a;
         a.password = "another-password";
         s.SetAccount(a);
       },
       "Login", Login_, false, "请求异常 (20104:password wrong)", false, true,
       [](QVRazozProxy& p, SimPlatformServer& s) {
         NotLoggedIn(p, s);
         ExpectOneRefusal("/qv/v2/login: password is not the account's")(p, s);
       }},
      {"LoginWithoutQvNoKeepsTheLastOne",
       LoggedInThenLoginAnswer([] {
         // An answer without qvNo is accepted: the nickname and token are replaced and the old
         // number stays.
         return LoginAnswer({{"nickName", "renamed"}, {"mobile", kMobile}, {"token", SealToken("second-token")}});
       }),
       "Login", Login_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         EXPECT_EQ(p.GetNickName(), "renamed");
         EXPECT_EQ(p.GetQvNo(), "QV0001");
         EXPECT_EQ(p.GetLoginToken(), "second-token");
         EXPECT_EQ(p.HttpClient().GetLoginToken(), "second-token");
       }},
      {"LoginWithoutNickNameIsAParseError",
       LoggedInThenLoginAnswer([] {
         // A missing nickName fails the whole answer: none of the first login's token, name or
         // number change.
         return LoginAnswer({{"qvNo", "QV0002"}, {"mobile", kMobile}, {"token", SealToken("second-token")}});
       }),
       "Login", Login_, false, "解析异常 ([json.exception.out_of_range.403] key 'nickName' not found)", false, true,
       StillFirstLogin},
      {"LoginWithoutMobileIsAParseError",
       LoggedInThenLoginAnswer([] {
         return LoginAnswer({{"nickName", "renamed"}, {"qvNo", "QV0002"}, {"token", SealToken("second-token")}});
       }),
       "Login", Login_, false, "解析异常 ([json.exception.out_of_range.403] key 'mobile' not found)", false, true,
       StillFirstLogin},
      {"LoginWithANumericQvNoIsAParseError",
       LoggedInThenLoginAnswer([] {
         // A numeric qvNo is a type error even though the key is present.
         return LoginAnswer(
             {{"nickName", "renamed"}, {"qvNo", 2}, {"mobile", kMobile}, {"token", SealToken("second-token")}});
       }),
       "Login", Login_, false, "解析异常 ([json.exception.type_error.302] type must be string, but is number)", false,
       true, StillFirstLogin},
      {"LoginAnswerOfAnotherMobileChangesNothing",
       LoggedInThenLoginAnswer([] {
         // All fields valid but the mobile differs from the request, so nothing from this answer
         // is taken.
         return LoginAnswer({{"nickName", "somebody"},
                             {"qvNo", "QV0999"},
                             {"mobile", "13900000000"},
                             {"token", SealToken("second-token")}});
       }),
       "Login", Login_, false, "登录应答的手机号与请求不一致", false, true, StillFirstLogin},
      {"LoginWithAnEmptyToken",
       LoggedInThenLoginAnswer([] {
         // An empty token is refused with its own text before any decryption.
         return LoginAnswer({{"nickName", "renamed"}, {"qvNo", "QV0002"}, {"mobile", kMobile}, {"token", ""}});
       }),
       "Login", Login_, false, "invalid token", false, true, StillFirstLogin},
      {"LoginWithAnUndecryptableTokenChangesNothing",
       LoggedInThenLoginAnswer([] {
         // A token that does not open with the developer's key; the detail after the prefix
         // varies, hence errIsPrefix.
         return LoginAnswer(
             {{"nickName", "renamed"}, {"qvNo", "QV0002"}, {"mobile", kMobile}, {"token", "bm90IGEgc2VhbGVkIHRva2Vu"}});
       }),
       "Login", Login_, false, "解密异常，请检查开发者私钥文件是否正确！ (", true, true, StillFirstLogin},
      {"LoginUndecryptableTokenOnAFirstLoginLeavesItEmpty",
       [](QVRazozProxy&, SimPlatformServer& s) {
         // On a first login the same failure leaves every login value empty.
         s.SetAnswer(PlatformOp::Login, LoginAnswer({{"nickName", "renamed"},
                                                      {"qvNo", "QV0002"},
                                                      {"mobile", kMobile},
                                                      {"token", "bm90IGEgc2VhbGVkIHRva2Vu"}}));
       },
       "Login", Login_, false, "解密异常，请检查开发者私钥文件是否正确！ (", true, true, NotLoggedIn},
      {"LoginAnsweredByAnHtmlPage",
       [](QVRazozProxy&, SimPlatformServer& s) { s.SetFault(PlatformOp::Login, PlatformFault::HtmlPage); }, "Login",
       Login_, false,
       "请求异常 (<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>)",
       false, true, NotLoggedIn},
      {"LoginAnsweredWithBrokenJson",
       [](QVRazozProxy&, SimPlatformServer& s) { s.SetFault(PlatformOp::Login, PlatformFault::InvalidJson); }, "Login",
       Login_, false, "请求异常 ([json.exception.parse_error", true, true, NotLoggedIn},
      {"LoginEnvelopeOnAStatus500IsJudgedByTheEnvelope",
       [](QVRazozProxy&, SimPlatformServer& s) { s.SetFault(PlatformOp::Login, PlatformFault::Status500Envelope); },
       "Login", Login_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer& s) { EXPECT_EQ(p.GetLoginToken(), s.CurrentToken()); }},

      // Trade server list.
      {"TradeListWithTheHongKongServerNull", ListedThenTradeAnswer(R"({"tradeServer":"127.0.0.1:7301","tradeServerHk":null})"),
       "QryServerList", TradeList_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         // A null Hong Kong entry empties that address while the main one takes the new value.
         EXPECT_EQ(p.GetTradeServerAddr(), "127.0.0.1:7301");
         p.SetTradeSource("HKG", "");
         EXPECT_EQ(p.GetTradeServerAddr(), "");
       }},
      {"TradeListWithoutTheHongKongServer", ListedThenTradeAnswer(R"({"tradeServer":"127.0.0.1:7301"})"),
       "QryServerList", TradeList_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         // A missing Hong Kong key is not an error; the listing succeeds and only that address is
         // empty.
         p.SetTradeSource("HKG", "");
         EXPECT_EQ(p.GetTradeServerAddr(), "");
       }},
      {"TradeListWithAnEmptyServer", ListedThenTradeAnswer(R"({"tradeServer":"","tradeServerHk":"127.0.0.1:7302"})"),
       "QryServerList", TradeList_, false, "API异常 ()", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         // The call fails with an empty message after an empty main server, yet the Hong Kong
         // address from the same answer is stored.
         EXPECT_EQ(p.GetTradeServerAddr(), "");
         p.SetTradeSource("HKG", "");
         EXPECT_EQ(p.GetTradeServerAddr(), "127.0.0.1:7302");
       }},
      {"TradeListWithoutServerIsAParseError", ListedThenTradeAnswer(R"({"tradeServerHk":"127.0.0.1:7302"})"),
       "QryServerList", TradeList_, false, "解析异常 ([json.exception.out_of_range.403] key 'tradeServer' not found)",
       false, true, TradeAddressesEmpty},
      {"TradeListRefusedEmptiesBothAddresses",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         // The helper logs in and lists once; the expected error shows the refusal set next takes
         // effect over its replaced answer.
         ListedThenTradeAnswer("{}")(p, s);
         s.SetRefusal(PlatformOp::QueryServer, "9999", "busy");
       },
       "QryServerList", TradeList_, false, "请求异常 (9999:busy)", false, true, TradeAddressesEmpty},
      {"TradeListAfterLogoutEmptiesBothAddresses",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         ListedThenTradeAnswer("{}")(p, s);
         // Logout clears both addresses, and the next listing is stopped by the missing token
         // before sending.
         p.Logout();
       },
       "QryServerList", TradeList_, false, "登录token参数错误", false, false, TradeAddressesEmpty},

      // Connection points.
      {"ConnPointWithOnlyQuoteServers",
       LoggedInThenConnPoint(R"({"hqConfig":{"clientEndpointList":[{"serverList":[
           {"serverCode":"pc-quantify-socket","urls":[{"url":"127.0.0.1:7401"}]}]}]}})"),
       "QryServerList2", ConnPoint_, false, "API异常 ()", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         // Without a push server the query fails with an empty message, yet the quote address read
         // from the answer is kept.
         EXPECT_EQ(p.GetQuoteReqServerAddr(), "127.0.0.1:7401");
         EXPECT_EQ(p.GetDqPushServerAddrs(), "");
       }},
      {"ConnPointSkipsEmptyUrlsAndOtherServerCodes",
       LoggedInThenConnPoint(R"({"hqConfig":{"clientEndpointList":[{"serverList":[
           {"serverCode":"pc-other-socket","urls":[{"url":"127.0.0.1:7400"}]},
           {"serverCode":"pc-quantify-socket","urls":[{"url":""},{"url":"127.0.0.1:7401"},{"url":"127.0.0.1:7402"}]},
           {"serverCode":"pc-quantify-push-socket","urls":[{"url":""},{"url":"127.0.0.1:7501"}]}]}]}})"),
       "QryServerList2", ConnPoint_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         // Empty urls and unknown server codes are skipped, and only the first non-empty quote url
         // counts: 7401, not 7402.
         EXPECT_EQ(p.GetQuoteReqServerAddr(), "127.0.0.1:7401");
         EXPECT_EQ(p.GetDqPushServerAddrs(), "127.0.0.1:7501");
       }},
      {"ConnPointAcrossEndpointsKeepsTheAnswersOrder",
       LoggedInThenConnPoint(R"({"hqConfig":{"clientEndpointList":[
           {"serverList":[{"serverCode":"pc-quantify-push-socket","urls":[{"url":"127.0.0.1:7501"}]}]},
           {"other":1},
           {"serverList":null},
           {"serverList":[{"serverCode":"pc-quantify-socket"},
                          {"serverCode":"pc-quantify-socket","urls":[{"url":"127.0.0.1:7401"}]},
                          {"serverCode":"pc-quantify-push-socket","urls":[{"url":"127.0.0.1:7502"}]}]}]}})"),
       "QryServerList2", ConnPoint_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         // Endpoints without a serverList, or with null, and servers without urls are skipped;
         // 7501 from the first endpoint wins over 7502 from the last, so answer order decides.
         EXPECT_EQ(p.GetQuoteReqServerAddr(), "127.0.0.1:7401");
         EXPECT_EQ(p.GetDqPushServerAddrs(), "127.0.0.1:7501");
       }},
      {"ConnPointSecondQueryReplacesTheLists",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         // A first query stores 7101; the platform's lists then change so the second query can be
         // told apart.
         LoginFirst(p, s);
         std::string err;
         ASSERT_TRUE(p.QryServerList2(kTimeoutSec, err)) << err;
         ASSERT_EQ(p.GetQuoteReqServerAddr(), "127.0.0.1:7101");
         s.SetServers("127.0.0.1:7001", "", {"127.0.0.1:7601"}, {"127.0.0.1:7701"});
       },
       "QryServerList2", ConnPoint_, true, "", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         // Both lists come from the second answer alone, nothing kept from the first.
         EXPECT_EQ(p.GetQuoteReqServerAddr(), "127.0.0.1:7601");
         EXPECT_EQ(p.GetDqPushServerAddrs(), "127.0.0.1:7701");
       }},
      {"ConnPointWithoutHqConfig", LoggedInThenConnPoint(R"({"other":{}})"), "QryServerList2", ConnPoint_, false,
       "API异常 ()", false, true, nullptr},
      {"ConnPointWithNullData", LoggedInThenConnPoint("null"), "QryServerList2", ConnPoint_, false, "API异常 ()",
       false, true, nullptr},
      {"ConnPointWithoutServerCodeIsAParseError",
       LoggedInThenConnPoint(R"({"hqConfig":{"clientEndpointList":[{"serverList":[
           {"urls":[{"url":"127.0.0.1:7401"}]}]}]}})"),
       "QryServerList2", ConnPoint_, false,
       "解析异常 ([json.exception.out_of_range.403] key 'serverCode' not found)", false, true, nullptr},
      {"ConnPointWithANumericUrlIsAParseError",
       LoggedInThenConnPoint(R"({"hqConfig":{"clientEndpointList":[{"serverList":[
           {"serverCode":"pc-quantify-socket","urls":[{"url":"127.0.0.1:7401"},{"url":7402}]}]}]}})"),
       "QryServerList2", ConnPoint_, false,
       "解析异常 ([json.exception.type_error.302] type must be string, but is number)", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) {
         // What was read before the failure is kept; nobody opens a link on it.
         EXPECT_EQ(p.GetQuoteReqServerAddr(), "127.0.0.1:7401");
       }},
      {"ConnPointWithUrlsNotAListIsAParseError",
       LoggedInThenConnPoint(R"({"hqConfig":{"clientEndpointList":[{"serverList":[
           {"serverCode":"pc-quantify-socket","urls":"127.0.0.1:7401"}]}]}})"),
       "QryServerList2", ConnPoint_, false,
       "解析异常 ([json.exception.type_error.302] type must be array, but is string)", false, true, nullptr},
      {"ConnPointWithATokenThatIsNotUtf8",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         // Login succeeds with a token holding bytes that are not valid UTF-8; building the next
         // query's JSON base field then fails before anything is sent.
         LoggedInThenLoginAnswer([] {
           return LoginAnswer({{"nickName", "renamed"}, {"mobile", kMobile}, {"token", SealToken("\xff\xfe-token")}});
         })(p, s);
         std::string err;
         ASSERT_TRUE(p.Login(kTimeoutSec, err)) << err;
       },
       "QryServerList2", ConnPoint_, false,
       "解析异常 ([json.exception.type_error.316] invalid UTF-8 byte at index 0)", false, false, nullptr},
      {"ConnPointRefused",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         // A refused query leaves the quote address empty.
         LoginFirst(p, s);
         s.SetRefusal(PlatformOp::ConnPoint, "10000001", "系统繁忙");
       },
       "QryServerList2", ConnPoint_, false, "请求异常 (10000001:系统繁忙)", false, true,
       [](QVRazozProxy& p, SimPlatformServer&) { EXPECT_EQ(p.GetQuoteReqServerAddr(), ""); }},
      {"ConnPointAfterLogout",
       [](QVRazozProxy& p, SimPlatformServer& s) {
         // Logout after a successful query clears both lists; the next query fails on the missing
         // token before sending.
         LoginFirst(p, s);
         std::string err;
         ASSERT_TRUE(p.QryServerList2(kTimeoutSec, err)) << err;
         p.Logout();
       },
       "QryServerList2", ConnPoint_, false, "登录token参数错误", false, false,
       [](QVRazozProxy& p, SimPlatformServer&) {
         EXPECT_EQ(p.GetQuoteReqServerAddr(), "");
         EXPECT_EQ(p.GetDqPushServerAddrs(), "");
       }},
  };
  return cases;
}

// Both the platform fixture and a row of EdgeCases per test.
class PlatformEdges : public PlatformCalls, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(PlatformEdges, GivesTheDocumentedResult) {
  const EdgeCase& c = GetParam();
  // An ASSERT inside arrange only leaves the lambda; checking for a fatal failure stops the test
  // before it acts on a half-built state.
  if (c.arrange) c.arrange(*proxy, *sim);
  if (HasFatalFailure()) return;
  // Started after arrange, so only the lines logged by the act are counted.
  testsupport::LogCapture logs;
  const size_t before = sim->Requests().size();
  std::string err;
  const bool ok = c.act(*proxy, err);
  EXPECT_EQ(ok, c.ok) << err;
  if (c.errIsPrefix) {
    EXPECT_TRUE(StartsWith(err, c.err)) << err;
    // The prefix alone would also accept a truncated text; the closing parenthesis shows the whole
    // error was kept.
    EXPECT_EQ(err.back(), ')') << err;
  } else {
    EXPECT_EQ(err, c.err);
  }
  // A case with sends false must have been rejected by the proxy before any request reached the
  // platform.
  EXPECT_EQ(sim->Requests().size(), before + (c.sends ? 1 : 0));
  // Only failures are logged as errors; for a successful case no ERROR line is looked for.
  if (!c.ok) {
    // One ERROR line with the operation's name and the error text.
    EXPECT_GE(logs.Count("ERROR QVRazozProxy::" + std::string(c.op) + " err=" + err), 1u) << logs.Text();
  }
  // Runs last, after request count and log, so it sees the state the act left.
  if (c.check) c.check(*proxy, *sim);
}

INSTANTIATE_TEST_SUITE_P(EachCase, PlatformEdges, ::testing::ValuesIn(EdgeCases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// "hqConfig", an end point, a server or a url entry that is there but no
// object is a malformed answer, never an empty list.
TEST_F(PlatformCalls, ConnectionPointsWithANonObjectPartAreParseErrors) {
  // One login for all combinations; the same proxy and token serve every query in the loop.
  LoginOk();
  // Each place wraps the value at one nesting level; for "end point" and "7" the payload is
  // {"hqConfig":{"clientEndpointList":[7]}}.
  const struct {
    const char* where;
    // A plain function pointer; the lambdas capture nothing, so they convert to it.
    std::string (*answer)(const std::string& value);
  } places[] = {
      {"payload", [](const std::string& v) { return v; }},
      {"hqConfig", [](const std::string& v) { return R"({"hqConfig":)" + v + "}"; }},
      {"end point", [](const std::string& v) { return R"({"hqConfig":{"clientEndpointList":[)" + v + "]}}"; }},
      {"server",
       [](const std::string& v) { return R"({"hqConfig":{"clientEndpointList":[{"serverList":[)" + v + "]}]}}"; }},
      {"url entry",
       [](const std::string& v) {
         return R"({"hqConfig":{"clientEndpointList":[{"serverList":[{"serverCode":"pc-quantify-socket","urls":[)" +
                v + "]}]}]}}";
       }},
  };
  const struct {
    const char* value;
    const char* type;
  } values[] = {{R"("pc-quantify-socket")", "string"}, {"7", "number"}, {"[]", "array"}, {"null", "null"}};
  for (const auto& place : places) {
    for (const auto& value : values) {
      // No payload at all is an empty list, not a malformed one.
      if (std::string(place.where) == "payload" && std::string(value.type) == "null") continue;
      const std::string what = std::string(place.where) + " as " + value.type;
      // The answer is replaced every round, so each query meets only the current malformed
      // payload.
      sim->SetAnswer(PlatformOp::ConnPoint, ConnPointAnswer(place.answer(value.value)));
      // A new capture per round, so exactly one ERROR line is expected for each.
      testsupport::LogCapture logs;
      std::string err;
      EXPECT_FALSE(proxy->QryServerList2(kTimeoutSec, err)) << what;
      EXPECT_EQ(err, std::string("解析异常 ([json.exception.type_error.302] type must be object, but is ") +
                         value.type + ")")
          << what;
      EXPECT_EQ(logs.Count("ERROR QVRazozProxy::QryServerList2 err=" + err), 1u) << what << "\n" << logs.Text();
      // None of the rounds stores an address, so both lists are still empty after every failure.
      EXPECT_EQ(proxy->GetQuoteReqServerAddr(), "") << what;
      EXPECT_EQ(proxy->GetDqPushServerAddrs(), "") << what;
    }
  }
}

// The platform's texts reach the caller as they are, and the log escaped.
TEST_F(PlatformCalls, EscapesThePlatformsBytesInLogLinesOnly) {
  LoginOk();
  // A message with CR and LF, text that looks like a log record, an escape sequence and DEL.
  const std::string message = "busy\r\nERROR forged\x1b[2J\x7F";
  sim->SetRefusal(PlatformOp::ConnPoint, "10000001", message);
  testsupport::LogCapture logs;
  std::string err;
  EXPECT_FALSE(proxy->QryServerList2(kTimeoutSec, err));
  // The caller gets the platform's bytes unchanged.
  EXPECT_EQ(err, "请求异常 (10000001:" + message + ")");
  const std::string text = logs.Text();
  // In the log the same bytes appear as upper-case \x escapes, so the forged ERROR stays inside
  // one line.
  EXPECT_GE(logs.Count("ERROR QVRazozProxy::QryServerList2 err=请求异常 (10000001:busy\\x0D\\x0AERROR "
                       "forged\\x1B[2J\\x7F)"),
            1u)
      << text;
  // Every captured line is a record of its own: no control byte inside, and
  // no line that does not begin with a severity.
  for (char c : text) {
    // Bytes of 0x80 and above pass this test, so UTF-8 text such as the error prefix is allowed
    // while ASCII control bytes are not.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << static_cast<int>(byte) << "\n" << text;
  }
  // Splits on '\n'; the last piece may lack a newline, and a text ending in '\n' stops once start
  // reaches the size.
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(StartsWith(line, "INFO ") || StartsWith(line, "WARNING ") || StartsWith(line, "ERROR ")) << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A non-empty capture means the checks above actually looked at logged text.
  EXPECT_FALSE(text.empty());
}

// ---------------------------------------------------------------- logout and logs

TEST_F(PlatformCalls, LogoutWithoutLoginOnlyClearsAndClosesTheTradeGate) {
  // Logout before any login must still be harmless and leave everything empty.
  proxy->Logout();
  EXPECT_EQ(proxy->GetLoginToken(), "");
  EXPECT_EQ(proxy->HttpClient().GetLoginToken(), "");
  EXPECT_EQ(proxy->GetNickName(), "");
  EXPECT_EQ(proxy->GetQvNo(), "");
  // The trade gate is closed as well, without a trade login having happened.
  EXPECT_FALSE(proxy->IsTradeLogin());
  // The stored password stays for the next login.
  EXPECT_EQ(proxy->GetPassword().size(), 172u);
  // Logout sends nothing to the platform.
  EXPECT_TRUE(sim->Requests().empty());
}

TEST_F(PlatformCalls, LogoutForgetsTheLoginAndALaterLoginRestoresIt) {
  LoginOk();
  // Kept so the next login can be shown to receive a new token.
  const std::string first = sim->CurrentToken();
  proxy->Logout();
  EXPECT_EQ(proxy->GetLoginToken(), "");
  EXPECT_EQ(proxy->HttpClient().GetLoginToken(), "");
  EXPECT_EQ(proxy->GetNickName(), "");
  EXPECT_EQ(proxy->GetQvNo(), "");
  EXPECT_FALSE(proxy->IsTradeLogin());

  // Logged out, the permission query goes without a token.
  std::string err;
  ASSERT_TRUE(proxy->CheckApiPermission(kTimeoutSec, err)) << err;
  // The request carries no token field at all, not an empty one.
  EXPECT_EQ(sim->Requests().back().form.count("token"), 0u);

  ASSERT_TRUE(proxy->Login(kTimeoutSec, err)) << err;
  // The platform issued a new token and the proxy stored that one, not the first.
  EXPECT_NE(sim->CurrentToken(), first);
  EXPECT_EQ(proxy->GetLoginToken(), sim->CurrentToken());
  // Both lists work again with the new token.
  ASSERT_TRUE(proxy->QryServerList(kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->QryServerList2(kTimeoutSec, err)) << err;
}

TEST_F(PlatformCalls, TheWholeStartUpLogsNoSecret) {
  testsupport::LogCapture logs;
  std::string err;
  ASSERT_TRUE(proxy->CheckApiPermission(kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->CheckDeviceBind(kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->DeviceBindAuthCode(kTimeoutSec, err)) << err;
  // The refused bind leaves text in err; it is cleared so it cannot show up in the next call's
  // failure message.
  EXPECT_FALSE(proxy->DeviceBind("999999", kTimeoutSec, err));
  err.clear();
  ASSERT_TRUE(proxy->DeviceBind(kAuthCode, kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->Login(kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->QryServerList(kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->QryServerList2(kTimeoutSec, err)) << err;
  proxy->Logout();
  // The wrong code was refused by the platform's own check.
  EXPECT_EQ(sim->CheckFailures(), std::vector<std::string>{"/qv/devicebind/bind: code is not the code sent"});

  // The plain and stored passwords, both codes, the current token and the signing key and salt
  // from the build settings.
  std::vector<std::string> secrets = {kPassword, proxy->GetPassword(), kAuthCode, "999999", sim->CurrentToken(),
                                      QVBuildSettings::kSignKeyBase64, QVBuildSettings::kSignSalt};
  // Every signature, password, token and base field actually sent is added, so anything derived
  // from a secret is searched for as well.
  for (const auto& r : sim->Requests()) {
    for (const char* name : {"sign", "password", "token", "base"}) {
      auto it = r.form.find(name);
      if (it != r.form.end()) secrets.push_back(it->second);
    }
  }
  const std::string text = logs.Text();
  for (const std::string& secret : secrets) {
    // An empty entry would match any text, so each one must be non-empty for the search to mean
    // anything.
    ASSERT_FALSE(secret.empty());
    // Only the size is printed, so a failure does not itself write the secret into the test
    // output.
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret of " << secret.size() << " bytes was logged";
  }
  // The bind refusal recorded by the platform was checked above; clearing it keeps TearDown from
  // failing on it.
  sim->ClearRecords();
  // Login is logged, but, as checked above, without any of its secrets.
  EXPECT_GE(logs.Count("QVRazozProxy::Login"), 1u);
  // The failed binding is logged with its platform code, not its SMS code.
  EXPECT_GE(logs.Count("ERROR QVRazozProxy::DeviceBind err=请求异常 (9402:"), 1u) << text;
}

}  // namespace
