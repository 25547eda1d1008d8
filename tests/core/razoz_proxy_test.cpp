// The orchestrator on its own: construction and destruction, credentials,
// country code, domain and environment, address choice, and the retry
// handlers the links call.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/razoz_proxy_test_support.h"
#include "support/log_capture.h"

namespace {

using namespace razoztest;
using DEVezoROR::RetryStatus;
using testsupport::LogCapture;

// Each test builds its own proxy; only the gateway keys are shared, installed once for the suite.
class RazozProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), ""); }
};

TEST_F(RazozProxy, NeverStartedObjectIsDestroyedWithNothingRunning) {
  LogCapture log;
  {
    QVRazozProxy proxy;
    EXPECT_EQ(proxy.GetTradeStatus(), "Closed");
    EXPECT_EQ(proxy.GetQuoteReqStatus(), "Closed");
    EXPECT_EQ(proxy.GetQuotePushStatus(), "Closed");
    EXPECT_TRUE(proxy.IsAllClosed());
    EXPECT_FALSE(proxy.IsAllInited());
    EXPECT_FALSE(proxy.IsTradeLogin());
    EXPECT_EQ(proxy.GetApiPermission(), QVRazozProxy::EnApiPermission::Unknown);
    // GetRetryConnectTime starts at 604800 on a fresh object.
    EXPECT_EQ(proxy.GetRetryConnectTime(), 604800);
    // Cleanup is run twice, first by hand and then from the destructor; neither run may log
    // "Cleanup err=".
    proxy.Cleanup();  // explicit, then once more from the destructor
  }
  EXPECT_EQ(log.Count("Cleanup err="), 0u) << log.Text();
}

// Inputs starting with "+" are looked up as dialling codes. A known code stores the country (+1
// gives CAN, while +1268 gives ATG); an unknown code or a bare "+" keeps the previous value. Any
// other input, such as "CHN" or lower-case "usa", is stored exactly as given.
TEST_F(RazozProxy, CountryCodeFollowsTheDiallingTable) {
  struct Case {
    const char* input;
    const char* stored;
  };
  // Applied in order to one object: an unknown "+" code keeps what was there.
  const Case cases[] = {
      {"+86", "CHN"}, {"+1", "CAN"},   {"+1268", "ATG"}, {"+44", "GBR"},  {"+999", "GBR"},
      {"+", "GBR"},   {"CHN", "CHN"},  {"+852", "HKG"},  {"usa", "usa"},  {"+66", "THA"},
  };
  QVRazozProxy proxy;
  EXPECT_EQ(RazozProxyTestAccess::CountryCode(proxy), "");
  // On a fresh object an unknown code leaves the value empty.
  proxy.SetCountryCode("+777");
  EXPECT_EQ(RazozProxyTestAccess::CountryCode(proxy), "") << "unknown code on an empty value";
  for (const Case& c : cases) {
    proxy.SetCountryCode(c.input);
    EXPECT_EQ(RazozProxyTestAccess::CountryCode(proxy), c.stored) << c.input;
  }
}

TEST_F(RazozProxy, CredentialsAreStoredEncryptedAndNeverLogged) {
  // A 172-character input, the same length as an encrypted value, is taken as already encrypted
  // and stored unchanged.
  const std::string already(172, 'Q');
  // Encrypting 200 bytes fails, so nothing is stored and the log line ends "=empty" with an error.
  const std::string tooLong(200, 'x');  // more than one RSA block can carry
  struct Case {
    const char* name;
    std::string input;
    std::function<void(const std::string& stored)> check;
    // Expected end of the log line: "=*" masks a stored value, "=empty" marks that nothing is
    // stored.
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"plain", "s3cret-pw",
       [](const std::string& stored) {
         EXPECT_EQ(stored.size(), 172u);
         EXPECT_EQ(PlatformDecrypt(stored), "s3cret-pw");
       },
       "=*"},
      {"already encrypted", already, [&](const std::string& stored) { EXPECT_EQ(stored, already); }, "=*"},
      {"empty", "", [](const std::string& stored) { EXPECT_EQ(stored, ""); }, "=empty"},
      {"encryption fails", tooLong, [](const std::string& stored) { EXPECT_EQ(stored, ""); }, "=empty err="},
  };
  for (const Case& c : cases) {
    // Login and trade passwords follow the same rules and are checked on a fresh object each.
    for (bool trade : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trade ? " trade" : " login"));
      QVRazozProxy proxy;
      LogCapture log;
      if (trade) {
        proxy.SetTradePassword(c.input);
        c.check(proxy.GetTradePassword());
        EXPECT_EQ(log.Count(std::string("SetTradePassword tradePassword") + c.logged), 1u) << log.Text();
      } else {
        proxy.SetPassword(c.input);
        c.check(proxy.GetPassword());
        EXPECT_EQ(log.Count(std::string("SetPassword password") + c.logged), 1u) << log.Text();
      }
      // Whatever the case, the plain input must never appear in the log.
      if (!c.input.empty()) {
        EXPECT_EQ(log.Text().find(c.input), std::string::npos) << log.Text();
      }
    }
  }
}

TEST_F(RazozProxy, DomainDecidesTheEnvironmentAndTheInterfaceAddress) {
  const std::string product = std::string("https://") + QVBuildSettings::kProductApiHost;
  const std::string test = std::string("https://") + QVBuildSettings::kTestApiHost + "/api";
  const std::string feature = std::string("https://") + QVBuildSettings::kFeatureApiHost + ":18443";
  struct Case {
    std::string domain;
    bool ok;
    int env;  // 0 none, 1 product, 2 test, 3 feature
    const char* interfaceAddr;
  };
  const std::vector<Case> cases = {
      {product, true, 1, QVBuildSettings::kProductInterfaceAddr},
      {test, true, 2, QVBuildSettings::kTestInterfaceAddr},
      {feature, true, 3, QVBuildSettings::kFeatureInterfaceAddr},
      {"https://unknown.example.invalid", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    QVRazozProxy proxy;
    LogCapture log;
    EXPECT_EQ(proxy.SetDomain(c.domain), c.ok);
    EXPECT_EQ(proxy.IsProductDomain(), c.env == 1);
    EXPECT_EQ(proxy.IsTestDomain(), c.env == 2);
    EXPECT_EQ(proxy.IsFeatureDomain(), c.env == 3);
    EXPECT_EQ(proxy.HttpClient().GetDomain(), c.domain);
    EXPECT_EQ(RazozProxyTestAccess::Domain(proxy), c.domain);
    EXPECT_EQ(proxy.HttpQuoteClient().GetDomain(), c.interfaceAddr);
    // Only a refused or unknown domain logs "ERROR SetDomain".
    EXPECT_EQ(log.Count("ERROR SetDomain"), c.ok ? 0u : 1u) << log.Text();
  }
}

// The seam is process-wide and is read only when SetDomain runs. Objects whose domain was set
// earlier keep the old interface address until their next SetDomain. Product and test domains
// ignore the seam. Setting "" restores the build default.
TEST_F(RazozProxy, TheTestSeamReplacesTheFeatureInterfaceAddressFromTheNextSetDomainUntilCleared) {
  const std::string product = std::string("https://") + QVBuildSettings::kProductApiHost;
  const std::string test = std::string("https://") + QVBuildSettings::kTestApiHost;
  const std::string feature = std::string("https://") + QVBuildSettings::kFeatureApiHost;
  const std::string seam = std::string("https://") + QVBuildSettings::kFeatureApiHost + ":4321";
  EXPECT_EQ(QVRazozProxy::FeatureInterfaceAddr(), QVBuildSettings::kFeatureInterfaceAddr);
  QVRazozProxy earlier;
  ASSERT_TRUE(earlier.SetDomain(feature));

  QVRazozProxy::SetFeatureInterfaceAddrForTesting(seam);
  EXPECT_EQ(QVRazozProxy::FeatureInterfaceAddr(), seam);
  struct Case {
    std::string domain;
    std::string interfaceAddr;
  };
  const Case cases[] = {
      {feature, seam},
      {product, QVBuildSettings::kProductInterfaceAddr},
      {test, QVBuildSettings::kTestInterfaceAddr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    QVRazozProxy proxy;
    ASSERT_TRUE(proxy.SetDomain(c.domain));
    EXPECT_EQ(proxy.HttpQuoteClient().GetDomain(), c.interfaceAddr);
  }
  // Set before the seam: kept until its next SetDomain.
  EXPECT_EQ(earlier.HttpQuoteClient().GetDomain(), QVBuildSettings::kFeatureInterfaceAddr);
  ASSERT_TRUE(earlier.SetDomain(feature));
  EXPECT_EQ(earlier.HttpQuoteClient().GetDomain(), seam);

  QVRazozProxy::SetFeatureInterfaceAddrForTesting("");
  EXPECT_EQ(QVRazozProxy::FeatureInterfaceAddr(), QVBuildSettings::kFeatureInterfaceAddr);
  ASSERT_TRUE(earlier.SetDomain(feature));
  EXPECT_EQ(earlier.HttpQuoteClient().GetDomain(), QVBuildSettings::kFeatureInterfaceAddr);
}

TEST_F(RazozProxy, DomainOfNoEnvironmentKeepsTheEarlierInterfaceAddress) {
  QVRazozProxy proxy;
  ASSERT_TRUE(proxy.SetDomain(std::string("https://") + QVBuildSettings::kTestApiHost));
  // A domain of no environment returns false but keeps the earlier interface address; only the
  // environment flag is lost.
  EXPECT_FALSE(proxy.SetDomain("https://elsewhere.invalid"));
  EXPECT_EQ(proxy.HttpQuoteClient().GetDomain(), QVBuildSettings::kTestInterfaceAddr);
  EXPECT_FALSE(proxy.IsTestDomain());
}

TEST_F(RazozProxy, DomainWithoutHttpsIsRefusedAndChangesNothing) {
  const std::string good = std::string("https://") + QVBuildSettings::kProductApiHost;
  for (const std::string& bad : {std::string("http://") + QVBuildSettings::kProductApiHost,
                                std::string(QVBuildSettings::kProductApiHost), std::string(""),
                                std::string("HTTPS://") + QVBuildSettings::kProductApiHost}) {
    SCOPED_TRACE(bad);
    QVRazozProxy proxy;
    ASSERT_TRUE(proxy.SetDomain(good));
    LogCapture log;
    EXPECT_FALSE(proxy.SetDomain(bad));
    EXPECT_EQ(log.Count("ERROR SetDomain"), 1u) << log.Text();
    // A refused domain changes nothing: the client, the stored domain, the interface address and
    // the environment all keep the earlier good value.
    EXPECT_EQ(proxy.HttpClient().GetDomain(), good);
    EXPECT_EQ(RazozProxyTestAccess::Domain(proxy), good);
    EXPECT_EQ(proxy.HttpQuoteClient().GetDomain(), QVBuildSettings::kProductInterfaceAddr);
    EXPECT_TRUE(proxy.IsProductDomain());
  }
}

TEST_F(RazozProxy, SSLVerifySwitchIsLoggedAsWarning) {
  QVRazozProxy proxy;
  LogCapture log;
  proxy.SetSSLVerify(false);
  proxy.SetSSLVerify(true);
  EXPECT_EQ(log.Count("WARNING SetSSLVerify enable=0"), 1u) << log.Text();
  EXPECT_EQ(log.Count("WARNING SetSSLVerify enable=1"), 1u) << log.Text();
}

TEST_F(RazozProxy, LocalAddressesAndSourcesAreStoredUnchanged) {
  QVRazozProxy proxy;
  proxy.SetHttpSrvAddr("127.0.0.1:11111");
  proxy.SetTcpSrvAddr("127.0.0.1:11112");
  EXPECT_EQ(proxy.GetHttpSrvAddr(), "127.0.0.1:11111");
  EXPECT_EQ(proxy.GetTcpSrvAddr(), "127.0.0.1:11112");
  // Values are stored without checks, so even a negative retry time comes back unchanged.
  proxy.SetRetryConnectTime(-5);
  EXPECT_EQ(proxy.GetRetryConnectTime(), -5);
}

// A lock address always wins. Otherwise, for trade, only an exact "HKG" source picks the hk
// address ("hkg" falls back to cn), while quote and push take the first list entry, or "" when the
// list is empty.
TEST_F(RazozProxy, AddressChoicePrefersLocksThenSourceThenFirstListEntry) {
  struct Case {
    const char* tradeSource;
    const char* tradeLock;
    const char* quoteLock;
    const char* pushLock;
    std::vector<std::string> dq;
    std::vector<std::string> dqPush;
    const char* trade;
    const char* quote;
    const char* push;
  };
  const std::vector<Case> cases = {
      {"HKG", "", "", "", {"q1:1", "q2:2"}, {"p1:1", "p2:2"}, "hk:2", "q1:1", "p1:1"},
      {"hkg", "", "", "", {}, {}, "cn:1", "", ""},
      {"CHN", "", "", "", {"q1:1"}, {}, "cn:1", "q1:1", ""},
      {"", "", "", "", {}, {"p1:1"}, "cn:1", "", "p1:1"},
      {"HKG", "lock:9", "ql:8", "pl:7", {"q1:1"}, {"p1:1"}, "lock:9", "ql:8", "pl:7"},
      {"", "lock:9", "", "", {}, {}, "lock:9", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tradeSource) + "/" + c.tradeLock);
    QVRazozProxy proxy;
    // Arguments are the cn trade address, the hk trade address, the quote list and the push list.
    RazozProxyTestAccess::SetServerLists(proxy, "cn:1", "hk:2", c.dq, c.dqPush);
    proxy.SetTradeSource(c.tradeSource, c.tradeLock);
    proxy.SetQuoteSource(c.quoteLock, c.pushLock);
    EXPECT_EQ(proxy.GetTradeServerAddr(), c.trade);
    EXPECT_EQ(proxy.GetQuoteReqServerAddr(), c.quote);
    EXPECT_EQ(proxy.GetDqPushServerAddrs(), c.push);
  }
}

// ---------------------------------------------------------------------------
// Retry handlers.

struct Statuses {
  // One retry status for each supervised activity, compared as a whole in each case.
  RetryStatus login, tradeLogin, trade, quoteReq, quotePush;
  bool operator==(const Statuses& o) const {
    return login == o.login && tradeLogin == o.tradeLogin && trade == o.trade && quoteReq == o.quoteReq &&
           quotePush == o.quotePush;
  }
};

// Joins the five status names with "/" in field order, for failure messages such as
// "WaitForRetry/Normal/Normal/Normal/Normal".
std::string Show(const Statuses& s) {
  return std::string(DEVezoROR::EnumToStr(s.login)) + "/" + DEVezoROR::EnumToStr(s.tradeLogin) + "/" +
         DEVezoROR::EnumToStr(s.trade) + "/" + DEVezoROR::EnumToStr(s.quoteReq) + "/" +
         DEVezoROR::EnumToStr(s.quotePush);
}

// The order of the getters must match the order of the Statuses fields.
Statuses Read(QVRazozProxy& p) {
  return {p.GetLoginRetryStatus(), p.GetTradeLoginRetryStatus(), p.GetTradeRetryStatus(), p.GetQuoteReqRetryStatus(),
          p.GetQuotePushRetryStatus()};
}

// A handler acts only while the supervisor runs. It moves its status from Normal to WaitForRetry
// and never overwrites Retrying. A failed trade connection also marks the trade login
// WaitForRetry, but only while logged in and only if that status is not Retrying. A stopped
// supervisor means no change and no log line.
TEST_F(RazozProxy, RetryHandlersMarkOnlyWhileTheSupervisorRunsAndNeverOverwriteRetrying) {
  constexpr RetryStatus N = RetryStatus::Normal;
  constexpr RetryStatus W = RetryStatus::WaitForRetry;
  constexpr RetryStatus R = RetryStatus::Retrying;
  using Handler = void (*)(QVRazozProxy&);
  struct Case {
    const char* name;
    Handler handler;
    bool running;
    bool tradeLogin;
    Statuses before;
    Statuses after;
    const char* logged;  // "" when nothing may be logged
  };
  const std::vector<Case> cases = {
      {"login stopped", RazozProxyTestAccess::RetryLogin, false, false, {N, N, N, N, N}, {N, N, N, N, N}, ""},
      {"login", RazozProxyTestAccess::RetryLogin, true, false, {N, N, N, N, N}, {W, N, N, N, N},
       "ERROR handleRetryLogin loginRetryStatus=WaitForRetry"},
      {"login again", RazozProxyTestAccess::RetryLogin, true, false, {W, N, N, N, N}, {W, N, N, N, N},
       "handleRetryLogin loginRetryStatus=WaitForRetry"},
      {"login retrying", RazozProxyTestAccess::RetryLogin, true, false, {R, N, N, N, N}, {R, N, N, N, N},
       "handleRetryLogin loginRetryStatus=Retrying"},
      {"quote stopped", RazozProxyTestAccess::RetryQuoteReqConnect, false, true, {N, N, N, N, N}, {N, N, N, N, N}, ""},
      {"quote", RazozProxyTestAccess::RetryQuoteReqConnect, true, true, {N, N, N, N, N}, {N, N, N, W, N},
       "ERROR handleRetryQuoteReqConnect quoteReqRetryStatus=WaitForRetry"},
      {"quote retrying", RazozProxyTestAccess::RetryQuoteReqConnect, true, true, {N, N, N, R, N}, {N, N, N, R, N},
       "handleRetryQuoteReqConnect quoteReqRetryStatus=Retrying"},
      {"push stopped", RazozProxyTestAccess::RetryQuotePushConnect, false, false, {N, N, N, N, N}, {N, N, N, N, N},
       ""},
      {"push", RazozProxyTestAccess::RetryQuotePushConnect, true, false, {N, N, N, N, N}, {N, N, N, N, W},
       "ERROR handleRetryQuotePushConnect quotePushRetryStatus=WaitForRetry"},
      {"push retrying", RazozProxyTestAccess::RetryQuotePushConnect, true, false, {N, N, N, N, R}, {N, N, N, N, R},
       "handleRetryQuotePushConnect quotePushRetryStatus=Retrying"},
      {"trade stopped", RazozProxyTestAccess::RetryTradeConnect, false, true, {N, N, N, N, N}, {N, N, N, N, N}, ""},
      {"trade logged in", RazozProxyTestAccess::RetryTradeConnect, true, true, {N, N, N, N, N}, {N, W, W, N, N},
       "ERROR handleRetryTradeConnect tradeRetryStatus=WaitForRetry isTradeLogin=1 tradeLoginRetryStatus=WaitForRetry"},
      {"trade not logged in", RazozProxyTestAccess::RetryTradeConnect, true, false, {N, N, N, N, N}, {N, N, W, N, N},
       "handleRetryTradeConnect tradeRetryStatus=WaitForRetry isTradeLogin=0 tradeLoginRetryStatus=Normal"},
      {"trade retrying", RazozProxyTestAccess::RetryTradeConnect, true, true, {N, N, R, N, N}, {N, N, R, N, N},
       "handleRetryTradeConnect tradeRetryStatus=Retrying isTradeLogin=1 tradeLoginRetryStatus=Normal"},
      {"trade login retrying", RazozProxyTestAccess::RetryTradeConnect, true, true, {N, R, W, N, N}, {N, R, W, N, N},
       "tradeRetryStatus=WaitForRetry isTradeLogin=1 tradeLoginRetryStatus=Retrying"},
      {"trade-login time-out stopped", RazozProxyTestAccess::RetryTradeLogin, false, true, {N, N, N, N, N},
       {N, N, N, N, N}, ""},
      {"trade-login time-out", RazozProxyTestAccess::RetryTradeLogin, true, true, {N, N, N, N, N}, {N, W, W, N, N},
       "ERROR handleRetryTradeLogin tradeRetryStatus=WaitForRetry isTradeLogin=1 tradeLoginRetryStatus=WaitForRetry"},
  };
  // One object is reused across all cases; every case first sets all five statuses, the login flag
  // and the running flag, so the cases do not depend on each other.
  QVRazozProxy proxy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RazozProxyTestAccess::SetStatuses(proxy, c.before.login, c.before.tradeLogin, c.before.trade, c.before.quoteReq,
                                      c.before.quotePush);
    RazozProxyTestAccess::SetTradeLogin(proxy, c.tradeLogin);
    RazozProxyTestAccess::SetRetryThreadRun(proxy, c.running);
    LogCapture log;
    c.handler(proxy);
    EXPECT_TRUE(Read(proxy) == c.after) << Show(Read(proxy));
    // An empty expectation means no "handleRetry" line at all, which the stopped cases require.
    if (*c.logged == '\0') {
      EXPECT_EQ(log.Count("handleRetry"), 0u) << log.Text();
    } else {
      EXPECT_EQ(log.Count(c.logged), 1u) << log.Text();
    }
  }
  // Returns the running and login flags to their never-started values before the object is
  // destroyed.
  RazozProxyTestAccess::SetRetryThreadRun(proxy, false);
  RazozProxyTestAccess::SetTradeLogin(proxy, false);
}

TEST_F(RazozProxy, StopRetryThreadWithoutSupervisorReturnsAtOnce) {
  QVRazozProxy proxy;
  // Stopping a supervisor that never started returns at once, even when called twice, and leaves
  // the statuses Normal.
  proxy.StopRetryThread();
  proxy.StopRetryThread();
  EXPECT_EQ(proxy.GetLoginRetryStatus(), RetryStatus::Normal);
}

}  // namespace
