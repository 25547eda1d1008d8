// The reconnect supervisor against the simulated broker: links dropped, login
// time-outs, a trade login that must be redone, the platform down for a
// while, and the process ending once recovery has lasted too long. A
// program's requests and pushes come back without it doing anything.
//
// The simulated platform listens on the feature environment's interface
// address (a build setting with a fixed port), which serves the
// connection-point query of every recovery of the quote links.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QVBuildSettings.h"
#include "QVProtocolDefine.h"
#include "QVRazozProxy.h"
#include "core/local_server_support.h"
#include "core/razoz_proxy_test_support.h"
#include "common/msg/Notify.pb.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "QVRazozProxyDqClient.h"
#include "plateform/request/PushsubscribeRequest.pb.h"
#include "plateform/request/PushunsubscribeRequest.pb.h"
#include "trade/request/TradeQueryHoldsListRequest.pb.h"
#include "sim_broker.h"
#include "support/interface_address.h"
#include "support/gateway_keys.h"
#include "support/link_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using DEVezoROR::QVRazozProxy;
using DEVezoROR::RazozProxyTestAccess;
using DEVezoROR::RazozStatus;
using DEVezoROR::RetryStatus;
using testsupport::Eventually;
using Json = nlohmann::json;

constexpr const char* kLoginPath = "/qv/v2/login";
constexpr const char* kTradeListPath = "/qv/config/queryServer";
constexpr const char* kConnPointPath = "/config/conn-point/query";
constexpr const char* kGateRefusal = "交易相关接口都必须交易登录成功后才可以调用";
constexpr const char* kTsla = R"({"securityCodes":[{"dataType":20000,"securityCode":"TSLA"}]})";

int CountPath(const std::vector<qvsim::PlatformRequest>& requests, const std::string& path) {
  int n = 0;
  for (const auto& r : requests) n += r.path == path ? 1 : 0;
  return n;
}

template <typename Request>
int CountType(const std::vector<Request>& requests, int type, size_t from = 0) {
  int n = 0;
  for (size_t i = from; i < requests.size(); ++i) n += static_cast<int>(requests[i].requestmsgtype()) == type ? 1 : 0;
  return n;
}

// The push link's heartbeats are requests too: a wait for a re-send counts
// the subscriptions themselves.
int PushSubscriptionsSince(qvsim::SimBroker& broker, size_t from) {
  return CountType(broker.Push().Requests(), qv::dq::PushsubscribeRequestMsgType, from);
}

// Holds the reconnect supervisor at the start of a pass while a test sets up
// what that pass is to find. Bounded: a hold nobody lets go of ends by itself.
struct PassHold {
  std::atomic<bool> hold{false};
  std::atomic<bool> parked{false};

  // On the reconnect thread, before the pass reads any status.
  void AtPass() {
    if (!hold.load()) return;
    parked = true;
    testsupport::WaitUntil([this] { return !hold.load(); }, std::chrono::seconds(30));
    parked = false;
  }
  // True once the supervisor waits here, between two passes.
  bool Hold() {
    hold = true;
    return Eventually([this] { return parked.load(); });
  }
  void Release() { hold = false; }
};

// A logged-in gateway with every link and both local services up, and its
// reconnect supervisor running.
struct Session {
  testsupport::TempDir dir;
  std::unique_ptr<qvsim::SimBroker> broker;
  testsupport::InterfaceHostOverride interfaceHost;
  // Outlives the proxy, whose reconnect thread calls into it.
  PassHold passHold;
  std::unique_ptr<QVRazozProxy> proxy;
  int httpPort = 0;
  int tcpPort = 0;
  // Heartbeats every second and silence noticed within seconds, instead of
  // the protocol's ten-second floor.
  bool fastHeartbeats = false;

  // Empty when everything is up, else what failed. A port picked free can
  // be taken by another process before the local services listen on it:
  // then everything is set up again from scratch on fresh ports, so that the
  // broker's counts still start from one session.
  std::string Open() {
    std::string err;
    for (int attempt = 0; attempt < 5; ++attempt) {
      bool portTaken = false;
      err = OpenOnce(portTaken);
      if (!portTaken) return err;
      Close();
    }
    return err;
  }

  void Close() {
    if (proxy) proxy->Cleanup();
    proxy.reset();
    if (broker) broker->Stop();
    broker.reset();
  }

  std::string OpenOnce(bool& portTaken) {
    broker = std::make_unique<qvsim::SimBroker>(razoztest::Keys().broker);
    if (!broker->Start(testsupport::InterfaceHost(), 0, 0, 0, 0)) return "simulated broker did not start";
    interfaceHost.PointAt(broker->Platform());
    broker->Trade().SetRequestHandler(razoztest::TradeLoginAnswer(true));
    broker->Quote().SetRequestHandler(qvsim::AnswerBasicQuotes);
    if (!broker->Platform().WriteCAFile(dir.File("ca.pem"))) return "CA file";
    proxy = std::make_unique<QVRazozProxy>();
    if (!proxy->SetDomain(broker->Platform().Domain())) return "domain";
    proxy->SetSSLFile(dir.File("ca.pem"));
    proxy->SetCountryCode("CHN");
    proxy->SetMobile("13800000000");
    proxy->SetPassword("pass-1234");
    std::string err;
    if (!proxy->Login(10, err) || !proxy->QryServerList(10, err) || !proxy->QryServerList2(10, err)) return err;
    httpPort = localtest::PickFreePort();
    tcpPort = localtest::PickFreePort();
    proxy->SetHttpSrvAddr("127.0.0.1:" + std::to_string(httpPort));
    proxy->SetTcpSrvAddr("127.0.0.1:" + std::to_string(tcpPort));
    proxy->SetRetryConnectTime(60);
    if (fastHeartbeats) {
      broker->Quote().SetHeartbeatIntervalSec(1);
      proxy->QuoteReqClient().SetHeartbeatTick(100);
      proxy->QuoteReqClient().SetHeartbeatIntervalBounds(1, 1);
    }
    RazozProxyTestAccess::SetRetryPassHook(*proxy, [this] { passHold.AtPass(); });
    proxy->StartRetryThread();
    const int started = proxy->StartAll(8, err);
    // 100 and more: a local service could not listen.
    portTaken = started >= 100;
    if (started != 0) return err;
    if (!Eventually([&] { return proxy->IsAllInited(); })) return "not all up";
    broker->Platform().ClearRecords();
    return {};
  }

  // A full outage: all three links dropped and their drops noticed before
  // the supervisor's next pass looks, however the threads are scheduled.
  // Empty when all three are marked for recovery, else what went wrong.
  std::string DropAllLinksTogether() {
    if (!passHold.Hold()) return "the reconnect thread was not held between two passes";
    broker->Trade().DropConnections();
    broker->Quote().DropConnections();
    broker->Push().DropConnections();
    const bool marked = Eventually([&] {
      return proxy->GetTradeRetryStatus() == RetryStatus::WaitForRetry &&
             proxy->GetQuoteReqRetryStatus() == RetryStatus::WaitForRetry &&
             proxy->GetQuotePushRetryStatus() == RetryStatus::WaitForRetry;
    });
    passHold.Release();
    return marked ? "" : "the drops were not all marked for recovery";
  }
};

class RetryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testsupport::InstallGatewayKeys(razoztest::Keys()), ""); }

  void SetUp() override {
    ASSERT_EQ(session.Open(), "");
    broker = session.broker.get();
    proxy = session.proxy.get();
    httpPort = session.httpPort;
    tcpPort = session.tcpPort;
  }

  void TearDown() override {
    if (session.proxy) session.proxy->Cleanup();
    session.proxy.reset();
    if (session.broker) {
      EXPECT_TRUE(session.broker->Platform().CheckFailures().empty())
          << ::testing::PrintToString(session.broker->Platform().CheckFailures());
      session.broker->Stop();
    }
  }

  bool AllNormal() {
    return proxy->GetLoginRetryStatus() == RetryStatus::Normal &&
           proxy->GetTradeRetryStatus() == RetryStatus::Normal &&
           proxy->GetQuoteReqRetryStatus() == RetryStatus::Normal &&
           proxy->GetQuotePushRetryStatus() == RetryStatus::Normal &&
           proxy->GetTradeLoginRetryStatus() == RetryStatus::Normal;
  }

  bool Recovered() { return proxy->IsAllInited() && AllNormal(); }

  bool TradeLoginNow() {
    proxy->SetTradePassword("654321");
    return proxy->TradeLogin(10);
  }

  int TradeLogins() { return CountType(broker->Trade().Requests(), TradeLoginRequestMsgType); }

  // True when the trade server sees a trade login beyond the first `seen`
  // within `limit`: long enough for more attempts if one were retrying.
  bool AnotherTradeLoginWithin(int seen, std::chrono::seconds limit) {
    return testsupport::WaitUntil([&] { return TradeLogins() > seen; }, limit);
  }

  // A program's trade request is answered by the closed gate, not sent.
  void ExpectTradeRequestRefusedByTheGate() {
    razoztest::Reply holds;
    TradeQueryHoldsListRequest holdsReq;
    RazozProxyTestAccess::ToTrade(*proxy, TradeQueryHoldsListRequestMsgType, &holdsReq, holds.Cbk(), 5);
    ASSERT_TRUE(holds.Wait());
    EXPECT_EQ(holds.Code(), -1);
    EXPECT_EQ(holds.Text(), kGateRefusal);
  }

  void Subscribe(const std::string& topic, const std::string& related) {
    PushsubscribeRequest req;
    req.set_topicid(topic);
    req.set_relatedparam(related);
    std::atomic<int> calls{0};
    RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushsubscribeRequestMsgType, &req,
                               [&calls](Error, DEVezoROR::dq::MsgHead, qv::dq::PBResponse) { ++calls; }, 5);
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  }

  Session session;
  qvsim::SimBroker* broker = nullptr;
  QVRazozProxy* proxy = nullptr;
  int httpPort = 0;
  int tcpPort = 0;
};

TEST_F(RetryTest, OnlyThePushLinkDroppedIsReopenedWithoutALoginAndItsSubscriptionsResent) {
  Subscribe("105", R"({"securityCodes":[{"securityCode":"TSLA","dataType":20000},)"
                   R"({"securityCode":"01810.HK","dataType":10000}]})");
  Subscribe("107", R"({"securityCodes":[]})");
  const size_t before = broker->Push().Requests().size();
  broker->Push().DropConnections();
  ASSERT_TRUE(Eventually([&] { return PushSubscriptionsSince(*broker, before) >= 1 && Recovered(); }));

  const auto platform = broker->Platform().Requests();
  EXPECT_EQ(CountPath(platform, kLoginPath), 0);
  EXPECT_EQ(CountPath(platform, kTradeListPath), 0);
  EXPECT_GE(CountPath(platform, kConnPointPath), 1);
  // The one non-empty topic, with the exact bytes a program would expect.
  const auto pushRequests = broker->Push().Requests();
  std::vector<PushsubscribeRequest> resent;
  for (size_t i = before; i < pushRequests.size(); ++i) {
    if (pushRequests[i].requestmsgtype() != qv::dq::PushsubscribeRequestMsgType) continue;
    PushsubscribeRequest r;
    ASSERT_TRUE(pushRequests[i].payload().UnpackTo(&r));
    resent.push_back(r);
  }
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].topicid(), "105");
  EXPECT_EQ(resent[0].relatedparam(),
            R"({"securityCodes":[{"dataType":10000,"securityCode":"01810.HK"},)"
            R"({"dataType":20000,"securityCode":"TSLA"}]})");
  // The trade and quote links were left alone.
  EXPECT_EQ(broker->Trade().GetStats().connections, 1);
  EXPECT_EQ(broker->Quote().GetStats().connections, 1);
}

TEST_F(RetryTest, AllThreeDroppedAreReopenedAfterAFreshLogin) {
  ASSERT_EQ(session.DropAllLinksTogether(), "");
  ASSERT_TRUE(Eventually([&] {
    return Recovered() && broker->Trade().GetStats().inits >= 2 && broker->Quote().GetStats().inits >= 2 &&
           broker->Push().GetStats().inits >= 2;
  }));
  const auto platform = broker->Platform().Requests();
  EXPECT_GE(CountPath(platform, kLoginPath), 1);
  EXPECT_GE(CountPath(platform, kTradeListPath), 1);
  EXPECT_GE(CountPath(platform, kConnPointPath), 1);
  // Every link carries the token of the new login.
  EXPECT_EQ(proxy->GetLoginToken(), broker->Platform().CurrentToken());
  EXPECT_EQ(broker->Trade().GetStats().lastToken, broker->Platform().CurrentToken());
  EXPECT_EQ(broker->Quote().GetStats().lastToken, broker->Platform().CurrentToken());
}

// The links go down one after another while the first is still being
// rebuilt: the later ones join its next attempt, and once all three are down
// together the attempt logs in to the platform again before reopening them.
TEST_F(RetryTest, LinksDroppedWhileAnotherIsBeingRebuiltJoinItAndAFullOutageLogsInAgain) {
  // Every attempt fails at the trade server list until the test lifts it.
  broker->Platform().SetRefusal(qvsim::PlatformOp::QueryServer, "5000", "busy");
  broker->Trade().DropConnections();
  ASSERT_TRUE(Eventually([&] { return CountPath(broker->Platform().Requests(), kTradeListPath) >= 1; }));
  // The trade link alone is down: no platform login for it.
  EXPECT_EQ(CountPath(broker->Platform().Requests(), kLoginPath), 0);
  EXPECT_EQ(proxy->GetTradeRetryStatus(), RetryStatus::Retrying);

  broker->Quote().DropConnections();
  broker->Push().DropConnections();
  ASSERT_TRUE(Eventually([&] { return CountPath(broker->Platform().Requests(), kLoginPath) >= 1; }));
  EXPECT_FALSE(proxy->IsAllInited());
  broker->Platform().SetRefusal(qvsim::PlatformOp::QueryServer, "", "");
  ASSERT_TRUE(Eventually([&] {
    return Recovered() && broker->Trade().GetStats().inits >= 2 && broker->Quote().GetStats().inits >= 2 &&
           broker->Push().GetStats().inits >= 2;
  }));
  EXPECT_EQ(broker->Trade().GetStats().lastToken, broker->Platform().CurrentToken());
  EXPECT_EQ(broker->Quote().GetStats().lastToken, broker->Platform().CurrentToken());
}

TEST_F(RetryTest, ALoginTimeOutRedoesThePlatformLoginAndReopensEveryLink) {
  broker->Quote().SetResponseCode("1014");
  BasicQotRequest ask;
  razoztest::Reply reply;
  RazozProxyTestAccess::ToQuote(*proxy, HQBasicQotRequestMsgType, &ask, reply.Cbk(), 5);
  ASSERT_TRUE(reply.Wait());
  broker->Quote().SetResponseCode("0000");
  ASSERT_TRUE(Eventually([&] {
    return Recovered() && broker->Trade().GetStats().inits >= 2 && broker->Quote().GetStats().inits >= 2 &&
           broker->Push().GetStats().inits >= 2;
  }));
  EXPECT_GE(CountPath(broker->Platform().Requests(), kLoginPath), 1);
}

TEST_F(RetryTest, ATradeLoginTimeOutBringsTheTradeLinkAndTheTradeSubscriptionBack) {
  ASSERT_TRUE(TradeLoginNow());
  razoztest::Reply sub;
  RazozProxyTestAccess::ToTrade(*proxy, TradeSubscribeRequestMsgType, nullptr, sub.Cbk(), 5);
  ASSERT_TRUE(sub.Wait());
  const int loginsBefore = CountType(broker->Trade().Requests(), TradeLoginRequestMsgType);
  const int subsBefore = CountType(broker->Trade().Requests(), TradeSubscribeRequestMsgType);

  // The next answer says the trade login has timed out.
  broker->Trade().SetResponseCode("112");
  razoztest::Reply probe;
  TradeQueryHoldsListRequest holds;
  RazozProxyTestAccess::ToTrade(*proxy, TradeQueryHoldsListRequestMsgType, &holds, probe.Cbk(), 5);
  ASSERT_TRUE(probe.Wait());
  broker->Trade().SetResponseCode("0000");

  ASSERT_TRUE(Eventually([&] {
    return Recovered() && proxy->IsTradeLogin() &&
           CountType(broker->Trade().Requests(), TradeSubscribeRequestMsgType) > subsBefore;
  }));
  EXPECT_GT(CountType(broker->Trade().Requests(), TradeLoginRequestMsgType), loginsBefore);
  EXPECT_GE(broker->Trade().GetStats().inits, 2);
  // Quote links and the platform login were not touched.
  EXPECT_EQ(broker->Quote().GetStats().inits, 1);
  EXPECT_EQ(CountPath(broker->Platform().Requests(), kLoginPath), 0);
}

TEST_F(RetryTest, AFailingPlatformIsRetriedUntilItIsBack) {
  broker->Platform().SetRefusal(qvsim::PlatformOp::Login, "5000", "busy");
  ASSERT_EQ(session.DropAllLinksTogether(), "");
  // Two refused logins, three seconds apart.
  ASSERT_TRUE(Eventually([&] { return CountPath(broker->Platform().Requests(), kLoginPath) >= 2; }));
  EXPECT_FALSE(proxy->IsAllInited());
  broker->Platform().SetRefusal(qvsim::PlatformOp::Login, "", "");
  ASSERT_TRUE(Eventually([&] { return Recovered(); }));
}

TEST_F(RetryTest, ARefusedTradeReloginIsNotRetriedAndLeavesTheGateClosed) {
  ASSERT_TRUE(TradeLoginNow());
  broker->Trade().SetRequestHandler(razoztest::TradeLoginAnswer(false));
  broker->Trade().DropConnections();
  // The link comes back; the trade login is refused once and left alone.
  ASSERT_TRUE(Eventually([&] {
    return proxy->IsAllInited() && proxy->GetTradeRetryStatus() == RetryStatus::Normal &&
           CountType(broker->Trade().Requests(), TradeLoginRequestMsgType) >= 2;
  }));
  // Long enough for two more attempts if it were retrying.
  EXPECT_FALSE(AnotherTradeLoginWithin(TradeLogins(), std::chrono::seconds(4)));
  EXPECT_FALSE(proxy->IsTradeLogin());
}

TEST_F(RetryTest, ATradeReloginThatFailsForNowIsTriedAgain) {
  ASSERT_TRUE(TradeLoginNow());
  // The trade server stops answering trade logins for a while.
  std::atomic<bool> answerLogins{false};
  broker->Trade().SetRequestHandler([&answerLogins](const PBRequest& req, PBResponse* res) {
    if (req.requestmsgtype() == TradeLoginRequestMsgType && !answerLogins.load()) return false;
    return razoztest::TradeLoginAnswer(true)(req, res);
  });
  broker->Trade().DropConnections();
  ASSERT_TRUE(Eventually([&] { return CountType(broker->Trade().Requests(), TradeLoginRequestMsgType) >= 2; }));
  answerLogins = true;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Recovered() && proxy->IsTradeLogin(); }, std::chrono::seconds(60)));
}

// The trade link is healthy but trade logins go unanswered: the re-login is
// retried while retryConnectTime lasts and then given up like a refusal. The
// process lives on (an exit would end this test program) and keeps serving.
TEST_F(RetryTest, ATradeReloginThatKeepsGoingUnansweredEndsItsPhaseNotTheProcess) {
  ASSERT_TRUE(TradeLoginNow());
  testsupport::LogCapture logs;
  broker->Trade().SetRequestHandler([](const PBRequest& req, PBResponse* res) {
    if (req.requestmsgtype() == TradeLoginRequestMsgType) return false;
    return razoztest::TradeLoginAnswer(true)(req, res);
  });
  // Used up during the first ten-second attempt; ample for rebuilding the
  // link.
  proxy->SetRetryConnectTime(8);
  broker->Trade().DropConnections();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logs.Count("交易登录重连超时，不再重试，请重新交易登录") == 1; },
                                     std::chrono::seconds(60)))
      << logs.Text();
  EXPECT_EQ(logs.Count(" 交易登录重连失败 TradeLogin Failed times=1 retryConnectTime=8 交易登录重连超时"), 1u)
      << logs.Text();
  EXPECT_EQ(logs.Count("timeout重连超时"), 0u);
  EXPECT_TRUE(proxy->IsAllInited());
  EXPECT_FALSE(proxy->IsTradeLogin());
  EXPECT_EQ(proxy->GetTradeLoginRetryStatus(), RetryStatus::Retrying);
  EXPECT_EQ(proxy->GetTradeRetryStatus(), RetryStatus::Normal);

  BasicQotRequest ask;
  razoztest::Reply quote;
  RazozProxyTestAccess::ToQuote(*proxy, HQBasicQotRequestMsgType, &ask, quote.Cbk(), 5);
  ASSERT_TRUE(quote.Wait());
  EXPECT_EQ(quote.Code(), 0) << quote.Text();
  ExpectTradeRequestRefusedByTheGate();

  // Given up for good: no further attempt, and still no exit, past the
  // point where the old phase clock would have ended the process.
  EXPECT_FALSE(AnotherTradeLoginWithin(TradeLogins(), std::chrono::seconds(4)));
  EXPECT_TRUE(proxy->IsAllInited());
}

// A logout typed while the trade link is still being rebuilt: the re-login
// that would follow finds nothing to log in with and the gate stays closed.
TEST_F(RetryTest, ATradeLogoutWhileTheTradeLinkIsRebuiltIsNotUndoneByARelogin) {
  struct Case {
    const char* name;
    std::function<void()> logout;
  };
  const std::vector<Case> cases = {
      {"the console's trade logout", [&] { EXPECT_FALSE(proxy->TradeLogout(2)); }},
      {"a program's trade logout",
       [&] {
         razoztest::Reply reply;
         RazozProxyTestAccess::ToTrade(*proxy, TradeLogoutRequestMsgType, nullptr, reply.Cbk(), 2);
         ASSERT_TRUE(reply.Wait());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(TradeLoginNow());
    ASSERT_TRUE(proxy->IsTradeLogin());
    broker->Platform().ClearRecords();
    // Holds the rebuild at the trade server list, after the link has closed,
    // for as long as the test needs: each attempt fails there and the
    // re-login waits behind it.
    broker->Platform().SetRefusal(qvsim::PlatformOp::QueryServer, "5000", "busy");
    broker->Trade().DropConnections();
    ASSERT_TRUE(Eventually([&] { return CountPath(broker->Platform().Requests(), kTradeListPath) >= 1; }));
    ASSERT_EQ(proxy->GetTradeLoginRetryStatus(), RetryStatus::WaitForRetry);
    const int logins = TradeLogins();
    c.logout();
    broker->Platform().SetRefusal(qvsim::PlatformOp::QueryServer, "", "");

    ASSERT_TRUE(Eventually([&] { return Recovered() && broker->Trade().GetStats().open == 1; }));
    EXPECT_FALSE(AnotherTradeLoginWithin(logins, std::chrono::seconds(3)));
    EXPECT_FALSE(proxy->IsTradeLogin());
    EXPECT_TRUE(proxy->GetTradePassword().empty());
    ExpectTradeRequestRefusedByTheGate();
  }
}

// A program unsubscribes between the supervisor's copy of the cache and its
// re-send: the platform must end up with the pair unsubscribed.
TEST_F(RetryTest, AnUnsubscriptionRacingTheResendIsNotUndoneAtThePlatform) {
  Subscribe("105", kTsla);
  std::atomic<bool> copied{false};
  std::atomic<bool> unsubscribeReturned{false};
  std::atomic<int> unsubscribeAnswers{0};
  std::thread program([&] {
    if (!Eventually([&] { return copied.load(); })) return;
    PushunsubscribeRequest req;
    req.set_topicid("105");
    req.set_relatedparam(kTsla);
    RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushunsubscribeRequestMsgType, &req,
                               [&](Error, DEVezoROR::dq::MsgHead, qv::dq::PBResponse) { ++unsubscribeAnswers; }, 5);
    unsubscribeReturned = true;
  });
  proxy->StopRetryThread();
  RazozProxyTestAccess::SetResendCopiedHook(*proxy, [&] {
    if (copied.exchange(true)) return;
    // The unsubscription's chance to slip in between the copy and the send:
    // it takes it unless the re-send holds it back.
    testsupport::WaitUntil([&] { return unsubscribeReturned.load(); }, std::chrono::seconds(1));
  });
  proxy->StartRetryThread();
  const size_t before = broker->Push().Requests().size();
  broker->Push().DropConnections();
  const bool done = Eventually([&] { return copied.load() && unsubscribeAnswers.load() == 1 && Recovered(); });
  program.join();
  proxy->StopRetryThread();
  RazozProxyTestAccess::SetResendCopiedHook(*proxy, nullptr);
  ASSERT_TRUE(done);

  // What the platform heard last about TSLA.
  int lastType = 0;
  const auto requests = broker->Push().Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    std::string related;
    if (requests[i].requestmsgtype() == qv::dq::PushsubscribeRequestMsgType) {
      PushsubscribeRequest r;
      ASSERT_TRUE(requests[i].payload().UnpackTo(&r));
      related = r.relatedparam();
    } else if (requests[i].requestmsgtype() == qv::dq::PushunsubscribeRequestMsgType) {
      PushunsubscribeRequest r;
      ASSERT_TRUE(requests[i].payload().UnpackTo(&r));
      related = r.relatedparam();
    }
    if (related.find("TSLA") != std::string::npos) lastType = static_cast<int>(requests[i].requestmsgtype());
  }
  EXPECT_EQ(lastType, static_cast<int>(qv::dq::PushunsubscribeRequestMsgType));
  EXPECT_TRUE(proxy->GetSubscribeCache().empty());
}

// Two programs subscribe the same pair; the platform refuses the first and
// accepts the second, in either order of answers. The pair stays cached and
// comes back after the push link is rebuilt.
TEST_F(RetryTest, APairRefusedForOneProgramButAcceptedForAnotherIsResentAfterAReconnect) {
  struct Held {
    std::mutex mutex;
    std::vector<std::string> ids;  // request ids of the subscriptions held, in arrival order
  };
  auto held = std::make_shared<Held>();
  // The platform holds its answers to subscriptions; the test sends them.
  broker->Push().SetRequestHandler([held](const qv::dq::PBRequest& req, qv::dq::PBResponse*) {
    if (req.requestmsgtype() != qv::dq::PushsubscribeRequestMsgType) return true;
    std::lock_guard<std::mutex> lock(held->mutex);
    held->ids.push_back(req.requestid());
    return false;
  });
  auto answer = [&](const std::string& id, int32_t code) {
    qv::dq::PBResponse res;
    res.set_requestid(id);
    res.set_responsecode(code);
    res.set_responsemsg(code == 0 ? "" : "refused");
    res.set_responsemsgtype(qv::dq::CommonResponseMsgType);
    res.set_requestmsgtype(qv::dq::PushsubscribeRequestMsgType);
    Buffer frame;
    ASSERT_TRUE(DEVezoROR::dq::MakeFrame(DEVezoROR::dq::EN_MSGTYPE_RESP, false, res.SerializeAsString(), frame));
    ASSERT_EQ(broker->Push().SendRaw(std::string(frame->begin(), frame->end())), 1);
  };
  struct Case {
    const char* name;
    const char* topic;
    bool refusalFirst;
  };
  const Case cases[] = {{"refusal answered first", "105", true}, {"acceptance answered first", "106", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(held->mutex);
      held->ids.clear();
    }
    std::atomic<int> codeA{-1}, codeB{-1};
    auto subscribe = [&](std::atomic<int>& code) {
      PushsubscribeRequest req;
      req.set_topicid(c.topic);
      req.set_relatedparam(kTsla);
      RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushsubscribeRequestMsgType, &req,
                                 [&code](Error err, DEVezoROR::dq::MsgHead, qv::dq::PBResponse res) {
                                   code = err && err->first == 0 ? res.responsecode() : -2;
                                 },
                                 10);
    };
    subscribe(codeA);  // program A: adds the pair
    subscribe(codeB);  // program B: finds it there already
    std::vector<std::string> ids;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(held->mutex);
      ids = held->ids;
      return ids.size() == 2;
    }));
    if (c.refusalFirst) {
      answer(ids[0], 17);
      ASSERT_TRUE(Eventually([&] { return codeA.load() == 17; }));
      answer(ids[1], 0);
      ASSERT_TRUE(Eventually([&] { return codeB.load() == 0; }));
    } else {
      answer(ids[1], 0);
      ASSERT_TRUE(Eventually([&] { return codeB.load() == 0; }));
      answer(ids[0], 17);
      ASSERT_TRUE(Eventually([&] { return codeA.load() == 17; }));
    }
    EXPECT_EQ(proxy->GetSubscribeCache().count(std::atoi(c.topic)), 1u);
  }
  broker->Push().SetRequestHandler(nullptr);

  const size_t before = broker->Push().Requests().size();
  broker->Push().DropConnections();
  ASSERT_TRUE(Eventually([&] { return PushSubscriptionsSince(*broker, before) >= 2 && Recovered(); }));
  std::vector<std::string> resent;
  const auto requests = broker->Push().Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    if (requests[i].requestmsgtype() != qv::dq::PushsubscribeRequestMsgType) continue;
    PushsubscribeRequest r;
    ASSERT_TRUE(requests[i].payload().UnpackTo(&r));
    resent.push_back(r.topicid() + " " + r.relatedparam());
  }
  EXPECT_EQ(resent, (std::vector<std::string>{std::string("105 ") + kTsla, std::string("106 ") + kTsla}));
}

TEST_F(RetryTest, StopDuringASlowLoginEndsTheSupervisor) {
  broker->Platform().SetDelayMs(qvsim::PlatformOp::Login, 2000);
  ASSERT_EQ(session.DropAllLinksTogether(), "");
  ASSERT_TRUE(Eventually([&] { return CountPath(broker->Platform().Requests(), kLoginPath) >= 1; }));
  proxy->StopRetryThread();
  // Stopped: a later event marks nothing, even on a status that could be
  // marked.
  RazozProxyTestAccess::SetStatuses(*proxy, RetryStatus::Normal, RetryStatus::Normal, RetryStatus::Normal,
                                    RetryStatus::Normal, RetryStatus::Normal);
  RazozProxyTestAccess::RetryQuotePushConnect(*proxy);
  RazozProxyTestAccess::RetryLogin(*proxy);
  EXPECT_TRUE(AllNormal());
  // And it starts again with every status reset.
  broker->Platform().SetDelayMs(qvsim::PlatformOp::Login, 0);
  proxy->StartRetryThread();
  EXPECT_TRUE(AllNormal());
}

// A program on the local ports while every link is dropped in turn: its
// requests succeed again and its pushes flow again, and it never reconnects
// nor resubscribes.
TEST_F(RetryTest, AProgramKeepsBeingServedWhileEachLinkIsDroppedInTurn) {
  localtest::LogCapture logs;
  localtest::Conn http(httpPort);
  localtest::Conn push(tcpPort);
  ASSERT_TRUE(http.Connected());
  ASSERT_TRUE(push.Connected());
  // The kernel accepts before the push service does: a push in between
  // reaches no program.
  const std::string pushService = "TCP推送服务 127.0.0.1:" + std::to_string(tcpPort) + " ";
  ASSERT_TRUE(Eventually([&] {
    for (const auto& line : logs.Find(pushService)) {
      if (line.second.find("connState=Connected") != std::string::npos) return true;
    }
    return false;
  }));
  const std::string subscribe =
      R"({"timeout_sec":5,"params":{"topicId":5,"security":[{"code":"TSLA","dataType":20000}]}})";
  const std::string quote = R"({"timeout_sec":5,"params":{"security":[{"code":"TSLA","dataType":20000}]}})";

  auto ok = [](const std::string& body) {
    if (body.empty()) return false;
    const Json answer = Json::parse(body, nullptr, false);
    return answer.is_object() && answer.value("ok", false);
  };
  ASSERT_TRUE(ok(http.Exchange(localtest::Post("/hq/Subscribe", subscribe, httpPort))));
  auto pushArrives = [&](int32_t id) {
    qv::dq::PBNotify n;
    n.set_notifymsgtype(static_cast<qv::dq::NotifyMsgType>(5));
    n.set_notifyid(id);
    using DEVezoROR::original::HEAD_LEN;
    if (broker->Push().Push(n) != 1 || !push.ReadAtLeast(HEAD_LEN)) return false;
    const std::string head = push.Take(HEAD_LEN);
    const size_t bodyLen = static_cast<size_t>(DEVezoROR::original::ReadMsgHead(head.data()).bodyLen);
    if (!push.ReadAtLeast(bodyLen)) return false;
    // Programs get the notice in the local push format.
    PBNotify got;
    return got.ParseFromString(push.Take(bodyLen)) && got.notifyid() == std::to_string(id);
  };

  ASSERT_TRUE(pushArrives(76));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each link in turn; the round ends once the broker has seen it open anew.
    std::function<int()> inits;
    if (round == 0) inits = [&] { return broker->Quote().GetStats().inits; };
    if (round == 1) inits = [&] { return broker->Push().GetStats().inits; };
    if (round == 2) inits = [&] { return broker->Trade().GetStats().inits; };
    const int before = inits();
    if (round == 0) broker->Quote().DropConnections();
    if (round == 1) broker->Push().DropConnections();
    if (round == 2) broker->Trade().DropConnections();
    // The program keeps asking; some answers fail while the link is down.
    ASSERT_TRUE(Eventually([&] {
      return inits() > before && Recovered() && ok(http.Exchange(localtest::Post("/hq/BasicQot", quote, httpPort)));
    }));
  }
  // After the push link came back the subscription was resent for the
  // program, and pushes reach it on the connection it always had.
  ASSERT_TRUE(pushArrives(77));
  // Each link came back on its own with the token it had: one link down is
  // no outage that needs a platform login.
  EXPECT_EQ(CountPath(broker->Platform().Requests(), kLoginPath), 0);
}

TEST(RetrySilence, ASilentServerIsNoticedByItsHeartbeatsAndTheLinkRebuilt) {
  ASSERT_EQ(testsupport::InstallGatewayKeys(razoztest::Keys()), "");
  Session session;
  session.fastHeartbeats = true;
  ASSERT_EQ(session.Open(), "");
  qvsim::SimBroker& broker = *session.broker;
  QVRazozProxy& proxy = *session.proxy;
  broker.Quote().SetSilent(true);
  // The supervisor closes the silent link and opens a new connection.
  ASSERT_TRUE(Eventually([&] { return broker.Quote().GetStats().connections >= 2; }));
  broker.Quote().SetSilent(false);
  // An init sent while the server was still silent costs one attempt (ten
  // seconds, then a three-second pause).
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return proxy.IsAllInited() && proxy.GetQuoteReqRetryStatus() == RetryStatus::Normal &&
               broker.Quote().GetStats().inits >= 2;
      },
      std::chrono::seconds(45)));
  // Only the quote-request link was rebuilt, without a platform login.
  EXPECT_EQ(broker.Trade().GetStats().connections, 1);
  EXPECT_EQ(CountPath(broker.Platform().Requests(), kLoginPath), 0);
  proxy.Cleanup();
  EXPECT_TRUE(broker.Platform().CheckFailures().empty());
}

// In a child process of its own: the parent holds no port and no thread.
TEST(RetryDeathTest, RecoveryLastingLongerThanAllowedEndsTheProcessWith10002) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!testsupport::InstallGatewayKeys(razoztest::Keys()).empty()) std::exit(3);
        Session session;
        if (!session.Open().empty()) std::exit(4);
        session.proxy->SetRetryConnectTime(1);
        session.broker->Platform().SetRefusal(qvsim::PlatformOp::Login, "5000", "busy");
        if (!session.DropAllLinksTogether().empty()) std::exit(5);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::exit(0);
      },
      ::testing::ExitedWithCode(10002 % 256), "");
}

}  // namespace
