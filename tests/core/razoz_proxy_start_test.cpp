// The orchestrator brought up and down against the simulated broker: the
// start and stop reports, the console's trade login and logout, the
// keep-alive requests that ride on heartbeats, the wiring of the local
// services, and destruction while programs still wait for answers.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/razoz_proxy_test_support.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "trade/request/TradeQueryHoldsListRequest.pb.h"

namespace {

using namespace razoztest;
using testsupport::LogCapture;
using Clock = std::chrono::steady_clock;

std::string LocalAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

// A POST as a program sends it.
std::string PostText(const std::string& path, const std::string& body) {
  // Content-Length counts the bytes of body, not characters, so a body such as {"a":1} is
  // announced as 7; the proxy's HTTP service reads exactly that many bytes after the blank line.
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What a program sees on its connection within a deadline: a whole answer,
// the end of the connection, or nothing (a fault).
struct Outcome {
  // Defaults to Nothing, so an Outcome that was never filled in counts as a fault rather than as a
  // success.
  enum Kind { Answer, Ended, Nothing } kind = Nothing;
  // For Answer this is just the announced body; for Ended or Nothing it keeps whatever bytes
  // arrived, so failure messages can show them.
  std::string body;
};

// Collects bytes until the head is complete and the body announced by Content-Length has arrived.
// For example, with the head ending at offset 60 and a length of 12, it returns once 76 bytes are
// in. Content-Length only counts when it appears before the head ends, and the match is
// case-sensitive. A head without it never yields Answer; it ends at the close of the connection or
// at the deadline.
Outcome ReadOutcome(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  for (;;) {
    const auto headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd) {
        // Skips the 16 characters of "Content-Length: "; stoul stops at the following "\r".
        const size_t len = std::stoul(got.substr(cl + 16));
        if (got.size() >= headEnd + 4 + len) return {Outcome::Answer, got.substr(headEnd + 4, len)};
      }
    }
    // The deadline is shared by every wait, so the whole read is bounded by timeout, however many
    // chunks arrive.
    if (!testsupport::WaitReadable(fd, deadline)) return {Outcome::Nothing, got};
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    // An orderly close (0) and a receive error (negative) are both reported as Ended, which the
    // destruction test accepts as an ending.
    if (n <= 0) return {Outcome::Ended, got};
    got.append(chunk, static_cast<size_t>(n));
  }
}

// One program's exchange on a fresh connection.
std::string Exchange(int port, const std::string& path, const std::string& body) {
  // Returns "" both when the connection cannot be made and when no whole answer arrives within 10
  // s, so callers compare against "" to detect either case.
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return "";
  testsupport::SendAll(fd, PostText(path, body));
  const Outcome out = ReadOutcome(fd, std::chrono::seconds(10));
  ::close(fd);
  return out.kind == Outcome::Answer ? out.body : "";
}

class RazozProxyStart : public ::testing::Test {
 protected:
  // Installs the gateway keys once for the whole suite; an empty returned string means success,
  // and any text is the reason for the failure.
  static void SetUpTestSuite() { ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), ""); }

  // Brings up the three simulators first, so that their addresses exist before the proxy is
  // configured to use them. A second SimTradeServer plays the quote server. The login token set
  // here is what the trade simulator later records as lastToken and the push simulator as lastSid.
  void SetUp() override {
    trade = std::make_unique<qvsim::SimTradeServer>(Keys().broker, "SimTrade");
    quote = std::make_unique<qvsim::SimTradeServer>(Keys().broker, "SimQuote");
    push = std::make_unique<qvsim::SimPushServer>("SimPush");
    ASSERT_GT(trade->Start(), 0);
    ASSERT_GT(quote->Start(), 0);
    ASSERT_GT(push->Start(), 0);
    // By default every trade login succeeds; tests that need refusal or silence replace this
    // handler.
    trade->SetRequestHandler(TradeLoginAnswer(true));
    proxy = std::make_unique<QVRazozProxy>();
    RazozProxyTestAccess::SetLoginToken(*proxy, "token-start");
    // The empty source with the simulator as lock address forces the trade link onto the
    // simulator, because a lock address wins over the source (see the address-choice test).
    proxy->SetTradeSource("", trade->Addr());
    proxy->SetQuoteSource(quote->Addr(), push->Addr());
    // Fresh ports for each test, so that the local HTTP and TCP services of consecutive tests do
    // not collide.
    httpPort = testsupport::PickFreePort();
    tcpPort = testsupport::PickFreePort();
    proxy->SetHttpSrvAddr(LocalAddr(httpPort));
    proxy->SetTcpSrvAddr(LocalAddr(tcpPort));
  }

  // The proxy goes first, so that its links and services shut down while the simulators they talk
  // to still exist.
  void TearDown() override {
    proxy.reset();
    trade.reset();
    quote.reset();
    push.reset();
  }

  std::unique_ptr<qvsim::SimTradeServer> trade;
  std::unique_ptr<qvsim::SimTradeServer> quote;
  std::unique_ptr<qvsim::SimPushServer> push;
  std::unique_ptr<QVRazozProxy> proxy;
  int httpPort = 0;
  int tcpPort = 0;
};

TEST_F(RazozProxyStart, EverythingUpGivesZeroAndStopAllClosesEverything) {
  std::string err;
  // StartAll returns 0 only when every link and local service came up; messages are appended to
  // err.
  ASSERT_EQ(proxy->StartAll(10, err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_TRUE(proxy->IsAllInited());
  EXPECT_EQ(proxy->GetTradeStatus(), "Inited");
  EXPECT_EQ(proxy->GetQuoteReqStatus(), "Inited");
  EXPECT_EQ(proxy->GetQuotePushStatus(), "Inited");
  EXPECT_EQ(trade->GetStats().lastToken, "token-start");
  EXPECT_EQ(push->GetStats().lastSid, "token-start");
  // Already up: the Run calls only log, the first poll answers.
  const auto again = Clock::now();
  EXPECT_EQ(proxy->StartAll(10, err), 0);
  EXPECT_LT(Clock::now() - again, std::chrono::seconds(1));

  // StopAll returns true and leaves err untouched when everything closes within 5 s.
  EXPECT_TRUE(proxy->StopAll(5, err)) << err;
  EXPECT_EQ(err, "");
  EXPECT_TRUE(proxy->IsAllClosed());
  EXPECT_EQ(proxy->GetTradeStatus(), "Closed");
}

// The return code adds 1 for each failed upstream link and 100 for each failed local service. For
// example, "one link and both services" gives 1 + 100 + 100 = 201. The messages are appended in
// the order trade link, HTTP service, push service, each naming the address it used in
// parentheses, which is empty when no address was given.
TEST_F(RazozProxyStart, FailuresAreCountedAndReportedInOrder) {
  testsupport::LoopbackListener occupied;
  ASSERT_GT(occupied.port(), 0);
  struct Case {
    const char* name;
    std::function<void(QVRazozProxy&)> setup;
    int timeout;
    int ret;
    // Each expected text follows the earlier content of err, which proves that StartAll appends
    // and never clears.
    std::string err;  // appended to "earlier;"
  };
  // The listener keeps this port bound, so the HTTP service cannot take it.
  const std::string occupiedAddr = LocalAddr(occupied.port());
  const std::vector<Case> cases = {
      {"no quote address",
       [](QVRazozProxy& p) { p.SetQuoteSource("", "127.0.0.1:1"); },
       10, 1, "TCP行情数据源连接失败，请检查网络连接后重试（）。"},
      {"occupied HTTP port", [&](QVRazozProxy& p) { p.SetHttpSrvAddr(occupiedAddr); }, 10, 100,
       "HTTP行情服务启动失败，请检查本地端口是否被占用（" + occupiedAddr + "）。"},
      {"one link and both services",
       [](QVRazozProxy& p) {
         // An address without a port, as in these three setters, makes each component fail to
         // start.
         p.SetTradeSource("", "no-colon");
         p.SetHttpSrvAddr("127.0.0.1");
         p.SetTcpSrvAddr("");
       },
       10, 201,
       "TCP交易数据源连接失败，请检查网络连接后重试（no-colon）。"
       "HTTP行情服务启动失败，请检查本地端口是否被占用（127.0.0.1）。"
       "TCP推送服务启动失败，请检查本地端口是否被占用（）。"},
      {"time-out 0 reports nothing",
       [](QVRazozProxy& p) {
         // The same failures with a time-out of 0 produce neither a code nor a message, so a zero
         // time-out means that nothing is reported.
         p.SetTradeSource("", "no-colon");
         p.SetHttpSrvAddr("127.0.0.1");
       },
       0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier proxy is destroyed before the new one is built, so its ports and links are freed
    // before the next case starts.
    proxy.reset();
    // The fixture's login token is not set on these fresh objects; only the start reports are
    // checked here.
    proxy = std::make_unique<QVRazozProxy>();
    proxy->SetTradeSource("", trade->Addr());
    proxy->SetQuoteSource(quote->Addr(), push->Addr());
    proxy->SetHttpSrvAddr(LocalAddr(testsupport::PickFreePort()));
    proxy->SetTcpSrvAddr(LocalAddr(testsupport::PickFreePort()));
    c.setup(*proxy);
    std::string err = "earlier;";
    EXPECT_EQ(proxy->StartAll(c.timeout, err), c.ret);
    EXPECT_EQ(err, "earlier;" + c.err);
  }
}

// The trade simulator accepts the connection but never completes initialisation. StartAll waits
// out its whole 1 s (checked against 900 ms), yet still returns 0 and adds no message. The trade
// link stays in WaitForInit.
TEST_F(RazozProxyStart, SlowLinksWithinTheTimeOutAreNoFailure) {
  trade->SetAnswerInit(false);
  std::string err;
  const auto start = Clock::now();
  EXPECT_EQ(proxy->StartAll(1, err), 0);
  EXPECT_EQ(err, "");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(proxy->GetTradeStatus(), "WaitForInit");
}

TEST_F(RazozProxyStart, LocalServicesAreWiredToTheLinks) {
  std::string err;
  ASSERT_EQ(proxy->StartAll(10, err), 0) << err;
  // A program's trade login over HTTP opens the gate.
  const std::string login = Exchange(httpPort, "/trade/TradeLogin",
                                     R"({"timeout_sec":5,"params":{"password":")" + ProgramPassword("112233") + "\"}}");
  ASSERT_NE(login, "");
  EXPECT_EQ(nlohmann::json::parse(login)["ok"], true) << login;
  // The trade gate is opened by the program's HTTP login alone, with no console login.
  EXPECT_TRUE(proxy->IsTradeLogin());
  // Quote requests go to the quote server unchanged.
  const std::string basic = Exchange(
      httpPort, "/hq/BasicQot", R"({"timeout_sec":5,"params":{"security":[{"dataType":1,"code":"00700"}]}})");
  EXPECT_NE(basic, "");
  // Exactly one request reaches the quote simulator, so the HTTP service adds nothing of its own
  // for a basic-quote call.
  EXPECT_EQ(quote->GetStats().requests, 1);
  // Push subscriptions reach the push platform and the cache.
  const std::string sub = Exchange(
      httpPort, "/hq/Pushsubscribe",
      R"({"timeout_sec":5,"params":{"topicId":5,"security":[{"dataType":20000,"code":"TSLA"}]}})");
  EXPECT_EQ(nlohmann::json::parse(sub)["ok"], true) << sub;
  // The subscription to topicId 5 appears in the cache under key 105, with TSLA paired with
  // dataType 20000.
  EXPECT_EQ(proxy->GetSubscribeCache(), (QVRazozProxy::SubscribeCache{{105, {{"TSLA", 20000}}}}));
}

// Bytes of `n` frames (151-byte head and the body it announces) read within
// a deadline.
std::vector<std::string> ReadFrames(int fd, size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  std::vector<std::string> frames;
  while (frames.size() < n) {
    // The head is decoded only once all of it has arrived, because ReadMsgHead reads HEAD_LEN
    // bytes.
    if (got.size() >= DEVezoROR::original::HEAD_LEN) {
      const auto head = DEVezoROR::original::ReadMsgHead(got.data());
      const size_t len = DEVezoROR::original::HEAD_LEN + static_cast<size_t>(head.bodyLen);
      if (got.size() >= len) {
        frames.push_back(got.substr(0, len));
        got.erase(0, len);
        // Leftover bytes may already hold the next frame, so they are checked before waiting for
        // more.
        continue;
      }
    }
    if (!testsupport::WaitReadable(fd, deadline)) break;
    char chunk[4096];
    const ssize_t r = ::recv(fd, chunk, sizeof(chunk), 0);
    if (r <= 0) break;
    got.append(chunk, static_cast<size_t>(r));
  }
  return frames;
}

TEST_F(RazozProxyStart, TradeAndPushPlatformNoticesReachProgramsOnThePushPort) {
  std::string err;
  ASSERT_EQ(proxy->StartAll(10, err), 0) << err;
  // Programs connect to the TCP push service, not to the HTTP port.
  const int reader = testsupport::ConnectLoopback(tcpPort);
  ASSERT_GE(reader, 0);
  // The service learns of the new program on its loop thread: push until
  // a frame arrives (bounded), then check the first one.
  PBNotify tradeNotice;
  tradeNotice.set_notifyid("trade-1");
  std::vector<std::string> frames;
  // Bounded at 25 attempts of 200 ms each, about 5 s in all. Pushes sent before the service
  // registered the reader are simply not seen.
  for (int attempt = 0; attempt < 25 && frames.empty(); ++attempt) {
    ASSERT_EQ(trade->Push(tradeNotice), 1);
    frames = ReadFrames(reader, 1, std::chrono::milliseconds(200));
  }
  ASSERT_EQ(frames.size(), 1u);
  PBNotify first;
  // The body after the head parses as the trade-side PBNotify.
  ASSERT_TRUE(first.ParseFromString(frames[0].substr(DEVezoROR::original::HEAD_LEN)));
  EXPECT_EQ(first.notifyid(), "trade-1");

  qv::dq::PBNotify dqNotice;
  dqNotice.set_notifyid(42);
  dqNotice.set_notifymsgtype(static_cast<qv::dq::NotifyMsgType>(5));
  ASSERT_EQ(push->Push(dqNotice), 1);
  // Earlier attempts may still be in flight: skip trade frames.
  PBNotify second;
  // Up to 30 frames are read. Each repeated "trade-1" left over from the retry loop is skipped
  // until a different notice arrives.
  for (int i = 0; i < 30; ++i) {
    frames = ReadFrames(reader, 1, std::chrono::seconds(5));
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(second.ParseFromString(frames[0].substr(DEVezoROR::original::HEAD_LEN)));
    if (second.notifyid() != "trade-1") break;
  }
  ::close(reader);
  EXPECT_EQ(second.notifyid(), "42");
}

TEST_F(RazozProxyStart, ConsoleTradeLoginFollowsTheAnswer) {
  // Connect links only the trade client, without StartAll, so the console login runs on its own.
  ASSERT_TRUE(Connect(proxy->TradeClient(), trade->Addr()));
  {
    LogCapture log;
    // With no trade password stored, TradeLogin fails before sending anything: the simulator sees
    // 0 requests and one error line is logged.
    EXPECT_FALSE(proxy->TradeLogin(5));
    EXPECT_EQ(log.Count("ERROR TradeLogin密码参数错误"), 1u) << log.Text();
    EXPECT_EQ(trade->GetStats().requests, 0);
  }
  proxy->SetTradePassword("654321");
  EXPECT_TRUE(proxy->TradeLogin(5));
  EXPECT_TRUE(proxy->IsTradeLogin());
  TradeLoginRequest sent;
  ASSERT_TRUE(trade->Requests().back().payload().UnpackTo(&sent));
  EXPECT_EQ(sent.password(), proxy->GetTradePassword());
  EXPECT_EQ(PlatformDecrypt(sent.password()), "654321");
  EXPECT_EQ(sent.authtype(), "0");
  // authtype "0" is sent together with the device number as authparam.
  EXPECT_EQ(sent.authparam(), QVTools::Singleton()->GetDeviceNo());

  // A refusing answer makes TradeLogin return false and leaves the gate closed.
  trade->SetRequestHandler(TradeLoginAnswer(false));
  EXPECT_FALSE(proxy->TradeLogin(5));
  EXPECT_FALSE(proxy->IsTradeLogin());
}

TEST_F(RazozProxyStart, ConsoleTradeLoginTimesOutWithItsOwnWaitAndTheGateAgrees) {
  ASSERT_TRUE(Connect(proxy->TradeClient(), trade->Addr()));
  // A handler that returns false sends no answer, so the request can only end by time-out.
  trade->SetRequestHandler([](const PBRequest&, PBResponse*) { return false; });
  proxy->SetTradePassword("654321");
  // The gate is forced open, so that closing it can only come from the timed-out request.
  RazozProxyTestAccess::SetTradeLogin(*proxy, true);
  LogCapture log;
  const auto start = Clock::now();
  EXPECT_FALSE(proxy->TradeLogin(1));
  // TradeLogin(1) uses its own 1 s wait and returns well within 3 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // The request ended with the same time-out: its callback has closed the gate.
  EXPECT_TRUE(WaitUntil([&] { return log.Count("TradeLogin::cbk 交易登录 isTradeLogin=0") == 1; }))
      << log.Text();
  EXPECT_FALSE(proxy->IsTradeLogin());
}

TEST_F(RazozProxyStart, ConsoleTradeLogoutClosesTheGateAtOnce) {
  ASSERT_TRUE(Connect(proxy->TradeClient(), trade->Addr()));
  proxy->SetTradePassword("654321");
  ASSERT_TRUE(proxy->TradeLogin(5));
  ASSERT_FALSE(proxy->GetTradePassword().empty());
  EXPECT_TRUE(proxy->TradeLogout(5));
  EXPECT_FALSE(proxy->IsTradeLogin());
  // Cleared by the logout itself, before it is sent, so that no trade
  // re-login can use it afterwards.
  EXPECT_TRUE(proxy->GetTradePassword().empty());
  // The last request the simulator saw is the logout itself.
  EXPECT_EQ(trade->Requests().back().requestmsgtype(), TradeLogoutRequestMsgType);

  // An object that was never connected fails its logout at once, under 1 s, but still closes the
  // gate.
  QVRazozProxy idle;
  RazozProxyTestAccess::SetTradeLogin(idle, true);
  const auto start = Clock::now();
  EXPECT_FALSE(idle.TradeLogout(5));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(idle.IsTradeLogin());
}

TEST_F(RazozProxyStart, KeepAliveRequestsRideOnHeartbeats) {
  // The simulators expect a heartbeat every second, and the clients check every 50 ms.
  for (qvsim::SimTradeServer* sim : {trade.get(), quote.get()}) sim->SetHeartbeatIntervalSec(1);
  for (DEVezoROR::QVRazozProxyClient* link : {&proxy->TradeClient(), &proxy->QuoteReqClient()}) {
    link->SetHeartbeatTick(50);
    // Setting equal lower and upper bounds of 1 pins the heartbeat interval of these links.
    link->SetHeartbeatIntervalBounds(1, 1);
  }
  proxy->DqPushClient().SetHeartbeatTick(50);
  // The push client's interval is in milliseconds, unlike the bounds set above.
  proxy->DqPushClient().SetHeartbeatInterval(1000);
  ASSERT_TRUE(Connect(proxy->TradeClient(), trade->Addr()));
  ASSERT_TRUE(Connect(proxy->QuoteReqClient(), quote->Addr()));
  ASSERT_TRUE(Connect(proxy->DqPushClient(), push->Addr()));

  // Selects keep-alive requests of the given type by their requestid prefix; rfind(..., 0) == 0 is
  // a starts-with test.
  auto keepAlives = [](qvsim::SimTradeServer& sim, RequestMsgType type) {
    std::vector<PBRequest> found;
    for (const PBRequest& r : sim.Requests()) {
      if (r.requestmsgtype() == type && r.requestid().rfind("heartbeat-", 0) == 0) found.push_back(r);
    }
    return found;
  };
  // Quote link: always, two fixed securities.
  ASSERT_TRUE(WaitUntil([&] { return !keepAlives(*quote, HQBasicQotRequestMsgType).empty(); },
                        std::chrono::seconds(10)));
  BasicQotRequest basic;
  ASSERT_TRUE(keepAlives(*quote, HQBasicQotRequestMsgType)[0].payload().UnpackTo(&basic));
  ASSERT_EQ(basic.security_size(), 2);
  EXPECT_EQ(basic.security(0).code(), "01810.HK");
  EXPECT_EQ(basic.security(0).datatype(), 10000);
  EXPECT_EQ(basic.security(1).code(), "TSLA");
  EXPECT_EQ(basic.security(1).datatype(), 20000);
  // Both optional fields are left at their defaults.
  EXPECT_EQ(basic.needdelayflag(), "");
  EXPECT_EQ(basic.mkttmtype(), 0);

  // Trade link: heartbeats go, keep-alives only once trade-logged-in.
  ASSERT_TRUE(WaitUntil([&] { return trade->GetStats().heartbeats >= 2; }, std::chrono::seconds(10)));
  // At least two heartbeats have passed without any holds-list keep-alive, because the trade gate
  // is still closed.
  EXPECT_TRUE(keepAlives(*trade, TradeQueryHoldsListRequestMsgType).empty());
  proxy->SetTradePassword("654321");
  ASSERT_TRUE(proxy->TradeLogin(5));
  ASSERT_TRUE(WaitUntil([&] { return !keepAlives(*trade, TradeQueryHoldsListRequestMsgType).empty(); },
                        std::chrono::seconds(10)));
  TradeQueryHoldsListRequest holds;
  ASSERT_TRUE(keepAlives(*trade, TradeQueryHoldsListRequestMsgType)[0].payload().UnpackTo(&holds));
  // The holds-list keep-alive asks about exchangeType "K".
  EXPECT_EQ(holds.exchangetype(), "K");

  // Push platform: heartbeat frames only.
  ASSERT_TRUE(WaitUntil([&] { return push->GetStats().heartbeats >= 2; }, std::chrono::seconds(10)));
  // Heartbeats reach the push platform, but no requests do.
  EXPECT_EQ(push->GetStats().requests, 0);
}

// Run under AddressSanitizer too: nothing may touch a freed part.
TEST_F(RazozProxyStart, DestructionWithRequestsPendingAnswersOrEndsEveryProgram) {
  // Upstream servers that take requests and never answer (a trade login
  // excepted); a platform host that accepts and never speaks.
  auto answerLoginOnly = TradeLoginAnswer(true);
  // Only a trade login is answered. Every other trade request is taken and left pending, so the
  // program login can open the gate while later calls hang.
  trade->SetRequestHandler([answerLoginOnly](const PBRequest& req, PBResponse* res) {
    return req.requestmsgtype() == TradeLoginRequestMsgType && answerLoginOnly(req, res);
  });
  quote->SetRequestHandler([](const PBRequest&, PBResponse*) { return false; });
  push->SetRequestHandler([](const qv::dq::PBRequest&, qv::dq::PBResponse*) { return false; });
  testsupport::LoopbackListener platform;
  ASSERT_GT(platform.port(), 0);
  // Pointing the domain at the local listener sends the platform posts there; the listener accepts
  // them and never answers.
  ASSERT_TRUE(proxy->SetDomain("https://127.0.0.1:" + std::to_string(platform.port())));
  std::string err;
  ASSERT_EQ(proxy->StartAll(10, err), 0) << err;
  const std::string login = Exchange(httpPort, "/trade/TradeLogin",
                                     R"({"timeout_sec":5,"params":{"password":")" + ProgramPassword("112233") + "\"}}");
  ASSERT_TRUE(proxy->IsTradeLogin()) << login;

  // The 60 s time-outs outlast the 15 s bound on destruction, so those requests must be ended by
  // the destructor, not by their own time-out.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/trade/TradeQueryHoldsList", R"({"timeout_sec":60,"params":{"exchangeType":"K"}})"},
      {"/hq/BasicQot", R"({"timeout_sec":60,"params":{"security":[{"dataType":1,"code":"00700"}]}})"},
      {"/hq/Pushsubscribe", R"({"timeout_sec":60,"params":{"topicId":5,"security":[{"dataType":1,"code":"A"}]}})"},
      {"/qv/pending/one", R"({"timeout_sec":2,"params":{"a":"1"}})"},
      {"/qv/pending/two", R"({"timeout_sec":2,"params":{"b":"2"}})"},
  };
  std::vector<int> programs;
  for (const auto& r : requests) {
    const int fd = testsupport::ConnectLoopback(httpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::SendAll(fd, PostText(r.first, r.second)));
    programs.push_back(fd);
  }
  // Every request is under way before the orchestrator goes.
  ASSERT_TRUE(WaitUntil([&] { return trade->GetStats().requests >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return quote->GetStats().requests >= 1; }));
  ASSERT_TRUE(WaitUntil([&] { return push->GetStats().requests >= 1; }));
  std::vector<int> accepted;
  // Two connections are expected, one for each /qv/pending request, and both are held open and
  // unanswered.
  for (int i = 0; i < 2; ++i) {
    const int fd = platform.AcceptFd(std::chrono::seconds(5));
    ASSERT_GE(fd, 0) << "the platform post " << i << " never connected";
    accepted.push_back(fd);
  }

  const auto start = Clock::now();
  proxy.reset();
  // Destruction must finish within 15 s, even with all five requests pending.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  for (size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(requests[i].first);
    const Outcome out = ReadOutcome(programs[i], std::chrono::seconds(10));
    // Every program must either get an answer, which must have "ok" false, or see its connection
    // end.
    EXPECT_NE(out.kind, Outcome::Nothing) << "a program was left waiting: " << out.body;
    if (out.kind == Outcome::Answer) {
      EXPECT_EQ(nlohmann::json::parse(out.body)["ok"], false) << out.body;
    }
    ::close(programs[i]);
  }
  // The platform connections are closed only now, so the posts stay pending for the whole
  // destruction.
  for (int fd : accepted) ::close(fd);
}

}  // namespace
