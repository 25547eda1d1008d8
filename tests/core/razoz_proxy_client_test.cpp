// The trade/quote connection against the simulated broker over real loopback
// sockets.

#include "QVRazozProxyClient.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "QVTools.h"
#include "common/msg/Notify.pb.h"
#include "common/response/CommonStringResponse.pb.h"
#include "sim_keys.h"
#include "sim_trade_server.h"
#include "support/gateway_keys.h"
#include "support/link_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using DEVezoROR::QVRazozProxyClient;
using DEVezoROR::RazozStatus;
using DEVezoROR::original::MsgHead;
using qvsim::SimTradeServer;

using testsupport::Eventually;
using testsupport::LogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every test here shares one key set; the suite installs the gateway keys from it once, and each
// simulated broker is built from its broker part.
qvsim::SimKeySet& Keys() { return testsupport::SharedKeys(); }

using Events = testsupport::LinkEvents;

// A request's outcome as its callback saw it.
struct Reply {
  // How many times the callback ran for this key; the tests demand exactly one, whether the
  // request was answered, timed out, refused or ended by a lost link.
  int calls = 0;
  int code = 0;
  std::string text;
  std::string requestId;
  std::string responseCode;
  std::string data;  // CommonStringResponse.data of the answer's payload
  // Thread the callback ran on, so a refusal made synchronously on the caller's thread can be told
  // apart from a completion delivered by the connection's own threads.
  std::thread::id thread;
};

class Replies : public testsupport::ReplyBook<Reply> {
 public:
  // Builds a callback that files whatever it receives under key; a second completion of the same
  // request would raise calls above one on that entry, which is how duplicates show.
  DEVezoROR::TaskCbk For(const std::string& key) {
    return [this, key](Error err, MsgHead, PBResponse res) {
      CommonStringResponse payload;
      // The result of UnpackTo is ignored: on a refusal or timeout the response carries no
      // CommonStringResponse, the payload stays default and data is recorded as empty.
      res.payload().UnpackTo(&payload);
      Record(key, [&](Reply& r) {
        // err is read as a pair of code and text; the tests expect code 0 for any answer that
        // arrived and -1 for refusals, timeouts and lost links.
        r.code = err->first;
        r.text = err->second;
        r.requestId = res.requestid();
        r.responseCode = res.responsecode();
        r.data = payload.data();
        r.thread = std::this_thread::get_id();
      });
    };
  }
};

// Wraps s as a request body; the simulated broker echoes it back, so the data of the answer shows
// which request it belongs to.
CommonStringResponse Text(const std::string& s) {
  CommonStringResponse m;
  m.set_data(s);
  return m;
}

class RazozProxyClientTest : public ::testing::Test {
 protected:
  // An ASSERT in the static setup stops the whole suite when installing the keys fails; an empty
  // returned string means success.
  static void SetUpTestSuite() { ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), ""); }

  void SetUp() override {
    sim = std::make_unique<SimTradeServer>(Keys().broker);
    // Start returns a positive value once the server listens; otherwise the test stops here before
    // a client is built.
    ASSERT_GT(sim->Start(), 0);
    client = std::make_unique<QVRazozProxyClient>("TCP交易数据源");
    // The client's link reports are counted into events so each test can assert how many run,
    // network, init and heartbeat reports occurred.
    testsupport::RecordLinkEvents(*client, events);
  }

  void TearDown() override {
    // The client is destroyed first so its threads stop before the server they talk to goes away.
    client.reset();
    sim.reset();
  }

  // Run and wait for Inited.
  bool Open(const std::string& token = "token-0123456789") { return testsupport::OpenLink(*client, sim->Addr(), token); }
  // Close-then-open cycle on the same client object, used both to check reconnection and to pick
  // up a changed server setting.
  bool Reopen() { return testsupport::ReopenLink(*client, sim->Addr(), "token-0123456789"); }

  // Declared first: outlive the connection, whose handlers touch them.
  Events events;
  Replies replies;
  std::unique_ptr<SimTradeServer> sim;
  std::unique_ptr<QVRazozProxyClient> client;
};

// Sets the announced heartbeat to 45 s, which lies inside the accepted 10 to 120 s range, so the
// client keeps it unchanged and reports it as 45000 ms.
TEST_F(RazozProxyClientTest, InitHandshakeDeliversTheKeyWithoutLoggingIt) {
  LogCapture logs;
  sim->SetHeartbeatIntervalSec(45);
  ASSERT_TRUE(Open("token-abc"));
  // A 16-byte key arrived and was accepted, while no request has consumed an increment id yet.
  EXPECT_EQ(client->GetEncryptedkeyLength(), 16u);
  EXPECT_EQ(client->GetHeartbeatInterval(), 45000);
  EXPECT_EQ(client->GetIncrementId(), 0u);
  const SimTradeServer::Stats stats = sim->GetStats();
  EXPECT_EQ(stats.inits, 1);
  EXPECT_EQ(stats.badSignatures, 0);
  EXPECT_EQ(stats.lastToken, "token-abc");
  EXPECT_EQ(stats.lastDeviceNo, DEVezoROR::QVTools::Singleton()->GetDeviceNo());
  // Only the init frame has reached the server so far, and it carries serial 0.
  EXPECT_EQ(stats.serials, std::vector<int32_t>{0});
  EXPECT_EQ(events.runError + events.netError + events.initError, 0);

  // A request after the init travels with serial 1 under the new key.
  CommonStringResponse msg = Text("hello");
  ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, replies.For("r"), 5));
  ASSERT_TRUE(Eventually([&] { return replies.Get("r").calls == 1; }));
  EXPECT_EQ(replies.Get("r").data, "hello");
  EXPECT_EQ(sim->GetStats().serials, (std::vector<int32_t>{0, 1}));

  // Neither the key (raw or Base64) nor the token reaches the log.
  const std::string key = sim->LastKey();
  const std::string text = logs.Text();
  // The key is searched for in raw and in Base64 form, and the token as well; the size-only line
  // below proves the handshake was logged at all.
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find(DEVezoROR::QVTools::Singleton()->Base64Encode(key)), std::string::npos);
  EXPECT_EQ(text.find("token-abc"), std::string::npos);
  EXPECT_NE(text.find("encryptedkey.size=16"), std::string::npos);
}

TEST_F(RazozProxyClientTest, AnnouncedHeartbeatIntervalIsBroughtIntoTenToOneHundredTwentySeconds) {
  const struct {
    int announced;
    int expectedMs;
  } cases[] = {{0, 10000}, {5, 10000}, {300, 120000}, {45, 45000}, {-7, 10000}};
  for (const auto& c : cases) {
    sim->SetHeartbeatIntervalSec(c.announced);
    ASSERT_TRUE(Reopen()) << c.announced;
    EXPECT_EQ(client->GetHeartbeatInterval(), c.expectedMs) << c.announced;
  }
  EXPECT_EQ(events.netError, 0);
}

TEST_F(RazozProxyClientTest, MatchesConcurrentRequestsToTheirOwnAnswers) {
  ASSERT_TRUE(Open());
  // Six threads sending 25 each gives 150 concurrent requests; every key names its thread and
  // index, and the server echoes it, so a crossed answer shows as data differing from the key.
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        CommonStringResponse msg = Text(key);
        if (client->SendReq(HQBasicQotRequestMsgType, &msg, replies.For(key), 10)) ++sent;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sent, kThreads * kEach);
  ASSERT_TRUE(Eventually([&] { return replies.Total() == kThreads * kEach; }));
  for (const auto& entry : replies.All()) {
    EXPECT_EQ(entry.second.calls, 1) << entry.first;
    EXPECT_EQ(entry.second.code, 0) << entry.first;
    EXPECT_EQ(entry.second.data, entry.first);
    EXPECT_EQ(entry.second.responseCode, "0000");
  }
  // Serials 1..N, each once.
  std::vector<int32_t> serials = sim->GetStats().serials;
  std::sort(serials.begin(), serials.end());
  // 150 request serials plus the init's 0 make 151 entries; after sorting, entry i must equal i,
  // so no serial is repeated or skipped.
  ASSERT_EQ(serials.size(), static_cast<size_t>(kThreads * kEach + 1));
  for (size_t i = 0; i < serials.size(); ++i) EXPECT_EQ(serials[i], static_cast<int32_t>(i));
  EXPECT_EQ(sim->GetStats().badSignatures, 0);
}

TEST_F(RazozProxyClientTest, RefusesARequestAtOnceOnTheCallersThreadUnlessInited) {
  CommonStringResponse msg = Text("x");
  // Closed.
  const uint32_t before = client->GetIncrementId();
  // Without Run the client is Closed; SendReq returns false and runs the callback before
  // returning.
  EXPECT_FALSE(client->SendReq(TradeLoginRequestMsgType, &msg, replies.For("closed"), 5));
  Reply r = replies.Get("closed");
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "网络连接断开（Closed）");
  EXPECT_EQ(r.thread, std::this_thread::get_id());
  // A refused request still consumes one increment id.
  EXPECT_EQ(client->GetIncrementId(), before + 1);

  // Connected but waiting for an init answer that does not come.
  sim->SetAnswerInit(false);
  client->Run(sim->Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().inits == 1; }));
  EXPECT_EQ(client->GetStatus(), RazozStatus::WaitForInit);
  EXPECT_FALSE(client->SendReq(TradeLoginRequestMsgType, &msg, replies.For("waiting"), 5));
  r = replies.Get("waiting");
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.text, "网络连接断开（WaitForInit）");
  EXPECT_EQ(r.thread, std::this_thread::get_id());
  // Nothing was written to the server while the link waited for its init answer.
  EXPECT_EQ(sim->GetStats().requests, 0);
  EXPECT_EQ(events.runError, 0);
}

TEST_F(RazozProxyClientTest, TimesOutAnUnansweredRequestOnceAndDropsTheLateAnswer) {
  ASSERT_TRUE(Open());
  std::atomic<bool> answer{false};
  // The handler's result decides whether the server answers; the atomic lets this thread switch
  // answering on later while the server thread reads it.
  sim->SetRequestHandler([&](const PBRequest&, PBResponse*) { return answer.load(); });
  CommonStringResponse msg = Text("slow");
  // The last argument is the timeout in seconds, here 0.6, short enough for the test to see it
  // fire.
  ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, replies.For("slow"), 0.6));
  ASSERT_TRUE(Eventually([&] { return replies.Get("slow").calls == 1; }));
  const Reply r = replies.Get("slow");
  EXPECT_EQ(r.code, -1);
  // rfind with position 0 tests only the prefix; the text may carry more after it.
  EXPECT_EQ(r.text.rfind("timeout超时", 0), 0u) << r.text;
  // A timeout completion arrives on a connection thread, not on the caller's.
  EXPECT_NE(r.thread, std::this_thread::get_id());
  // The link is fine: the next request is answered.
  answer = true;
  ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, replies.For("next"), 5));
  ASSERT_TRUE(Eventually([&] { return replies.Get("next").calls == 1; }));
  EXPECT_EQ(replies.Get("next").code, 0);
  // Still one call for slow: the timeout was its only completion.
  EXPECT_EQ(replies.Get("slow").calls, 1);
  EXPECT_EQ(client->GetStatus(), RazozStatus::Inited);
}

TEST_F(RazozProxyClientTest, LossOfTheLinkCompletesEveryPendingRequestOnceAndReportsANetworkError) {
  ASSERT_TRUE(Open());
  // Requests are received and counted but never answered, so all 20 stay pending on the client
  // until the link drops.
  sim->SetRequestHandler([](const PBRequest&, PBResponse*) { return false; });
  constexpr int kPending = 20;
  CommonStringResponse msg = Text("p");
  for (int i = 0; i < kPending; ++i) {
    ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, replies.For("p" + std::to_string(i)), 30));
  }
  // Dropping only after the server counted all 20 ensures every one was pending on the client
  // rather than refused.
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().requests == kPending; }));
  sim->DropConnections();
  // One network error for the whole loss, not one per pending request.
  ASSERT_TRUE(Eventually([&] { return replies.Total() == kPending && events.netError == 1; }));
  for (const auto& entry : replies.All()) {
    EXPECT_EQ(entry.second.calls, 1);
    EXPECT_EQ(entry.second.code, -1);
    EXPECT_EQ(entry.second.text, "网络连接断开（Closed）");
  }
  EXPECT_EQ(client->GetStatus(), RazozStatus::Closed);
  EXPECT_EQ(events.runError, 0);
  // The owner's reconnect cycle works on the same object.
  ASSERT_TRUE(Reopen());
  // A requested close is no loss.
  client->Close();
  ASSERT_TRUE(client->WaitFor(RazozStatus::Closed, 5, RazozStatus::WaitForClose));
  // Still one network error after the requested close, and no new replies, since nothing was
  // pending.
  EXPECT_EQ(events.netError, 1);
  EXPECT_EQ(replies.Total(), kPending);
}

TEST_F(RazozProxyClientTest, SendsHeartbeatsAndReportsSilenceOnEveryFailingTick) {
  // Heartbeats are checked every 100 ms; lowering the interval floor to 1 s lets the announced 1 s
  // stand, where the default floor would raise it to 10 s.
  client->SetHeartbeatTick(100);
  client->SetHeartbeatIntervalBounds(1, 120);
  sim->SetHeartbeatIntervalSec(1);
  ASSERT_TRUE(Open());
  EXPECT_EQ(client->GetHeartbeatInterval(), 1000);
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().heartbeats >= 1 && events.sendHeartbeat >= 1; }));
  EXPECT_EQ(events.heartbeatTimeout, 0);

  sim->SetSilent(true);
  // Two or more reports show silence is reported on each failing tick, not only once.
  ASSERT_TRUE(Eventually([&] { return events.heartbeatTimeout >= 2; }));
  // Silence is reported, never acted on by the connection itself.
  EXPECT_EQ(client->GetStatus(), RazozStatus::Inited);
  EXPECT_EQ(events.netError, 0);

  // Once the server talks again, the link counts as alive again.
  sim->SetSilent(false);
  ASSERT_TRUE(Eventually([&] { return client->CheckHeartbeatTime(); }));
}

TEST_F(RazozProxyClientTest, ReportsLoginTimeOutCodesAfterTheRequesterHasItsAnswer) {
  ASSERT_TRUE(Open());
  const struct {
    const char* code;
    int login;
    int trade;
  } cases[] = {
      {"1014", 1, 0},  {"112", 0, 1},     {"0000", 0, 0}, {"112abc", 0, 1},
      {"00001014", 1, 0}, {"99999999999999999999999", 0, 0}, {"x1014", 0, 0}, {"1015", 0, 0},
  };
  CommonStringResponse msg = Text("code");
  for (const auto& c : cases) {
    const int loginBefore = events.loginTimeout;
    const int tradeBefore = events.tradeLoginTimeout;
    sim->SetResponseCode(c.code);
    // The wrapper below sets answered only after the recorded callback returns;
    // events.answeredFirst is then checked to show the timeout report came after the answer
    // reached its requester.
    events.answered = false;
    // A fresh reply book per case, so key r starts at zero calls each time.
    Replies local;
    auto cbk = local.For("r");
    ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg,
                                [&](Error e, MsgHead h, PBResponse r) {
                                  cbk(e, h, r);
                                  events.answered = true;
                                },
                                5));
    ASSERT_TRUE(Eventually([&] {
      return local.Get("r").calls == 1 && events.loginTimeout == loginBefore + c.login &&
             events.tradeLoginTimeout == tradeBefore + c.trade;
    })) << c.code;
    // The answer reaches its requester as a success whatever its code.
    EXPECT_EQ(local.Get("r").code, 0) << c.code;
    EXPECT_EQ(local.Get("r").responseCode, c.code);
    EXPECT_TRUE(events.answeredFirst) << c.code;
    // Wait for a second answer, so that a stray post of this case would have shown.
    ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, local.For("again"), 5));
    ASSERT_TRUE(Eventually([&] { return local.Get("again").calls == 1; }));
    // After the second answer the counts must be exactly twice the per-case values, which would
    // not hold if the first answer had been reported more or less than once.
    ASSERT_TRUE(Eventually([&] {
      return events.loginTimeout == loginBefore + 2 * c.login && events.tradeLoginTimeout == tradeBefore + 2 * c.trade;
    })) << c.code;
  }
}

TEST_F(RazozProxyClientTest, HandsPushesOverByteExactInTheLocalPushPortFormat) {
  ASSERT_TRUE(Open());
  PBNotify notify;
  notify.set_notifymsgtype(TradeStockDeliverMsgType);
  notify.set_notifyid("n-1");
  notify.set_notifytime(1700000000123ULL);
  notify.mutable_payload()->PackFrom(Text("deal"));
  // Push returns how many connections the notice reached; 1 means the single client.
  ASSERT_EQ(sim->Push(notify), 1);
  ASSERT_TRUE(Eventually([&] { return events.PushCount() == 1; }));

  const std::string body = notify.SerializeAsString();
  Buffer frame = events.Push(0);
  // A local push frame is the 151-byte head followed by the serialized notice.
  ASSERT_EQ(frame->size(), 151 + body.size());
  const MsgHead head = DEVezoROR::original::ReadMsgHead(frame->data());
  EXPECT_EQ(head.szHeaderFlag[0], 'Q');
  EXPECT_EQ(head.szHeaderFlag[1], 'V');
  // Unary plus promotes char-sized head fields to int so failures print numbers; msgType 3 marks a
  // push.
  EXPECT_EQ(+head.msgType, 3);
  EXPECT_EQ(+head.serialNo, 1);
  EXPECT_EQ(+head.bodyLen, static_cast<int32_t>(body.size()));
  EXPECT_EQ(+head.compressAlgorithm, 0);
  // The body signature field is all zero in the handed-on frame.
  for (char c : head.bodySHA1) ASSERT_EQ(c, 0);
  EXPECT_EQ(std::string(frame->data() + 151, frame->size() - 151), body);

  // In many small reads, and several frames in one read: each once, in order.
  PBNotify other = notify;
  other.set_notifymsgtype(static_cast<NotifyMsgType>(200));  // undeclared: passed on as is
  other.set_notifyid("n-2");
  ASSERT_EQ(sim->Push(other, 7), 1);
  std::vector<PBNotify> batch;
  for (int i = 3; i <= 5; ++i) {
    PBNotify n = notify;
    n.set_notifyid("n-" + std::to_string(i));
    batch.push_back(n);
  }
  // PushBatch puts the three frames into a single write, so the reader must cut several frames out
  // of one receive.
  ASSERT_EQ(sim->PushBatch(batch), 1);
  ASSERT_TRUE(Eventually([&] { return events.PushCount() == 5; }));
  for (size_t i = 0; i < 5; ++i) {
    Buffer f = events.Push(i);
    PBNotify got;
    ASSERT_TRUE(got.ParseFromArray(f->data() + 151, static_cast<int>(f->size() - 151)));
    EXPECT_EQ(got.notifyid(), "n-" + std::to_string(i + 1));
    // Serials 1 to 5 in order show frames were neither reordered, dropped nor duplicated across
    // split and joined reads.
    EXPECT_EQ(+DEVezoROR::original::ReadMsgHead(f->data()).serialNo, static_cast<int32_t>(i + 1));
  }
  // An empty byte range parses as a default notice; the real check on frame 1 follows.
  EXPECT_EQ(PBNotify().ParseFromArray(events.Push(1)->data() + 151, 0), true);
  PBNotify second;
  ASSERT_TRUE(second.ParseFromArray(events.Push(1)->data() + 151, static_cast<int>(events.Push(1)->size() - 151)));
  EXPECT_EQ(static_cast<int>(second.notifymsgtype()), 200);
}

TEST_F(RazozProxyClientTest, DropsAnswersThatFailTheirChecksAndLetsThoseRequestsTimeOut) {
  ASSERT_TRUE(Open());
  const struct {
    const char* name;
    // Each fault spoils one answer; the good request after it must succeed, so only that frame was
    // affected.
    SimTradeServer::Fault fault;
  } cases[] = {
      {"bad signature", SimTradeServer::Fault::BadSignature},
      {"wrong AES key", SimTradeServer::Fault::WrongKey},
      {"unmatched request id", SimTradeServer::Fault::UnmatchedId},
  };
  CommonStringResponse msg = Text("f");
  for (const auto& c : cases) {
    sim->InjectFault(c.fault);
    const std::string bad = std::string("bad ") + c.name;
    // The spoiled answer is dropped, so the 0.7 s timeout is what completes this request.
    ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, replies.For(bad), 0.7));
    ASSERT_TRUE(Eventually([&] { return replies.Get(bad).calls == 1; })) << c.name;
    EXPECT_EQ(replies.Get(bad).text.rfind("timeout超时", 0), 0u) << c.name << ": " << replies.Get(bad).text;
    // The frame alone was dropped: the link goes on.
    const std::string good = std::string("good ") + c.name;
    ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, replies.For(good), 5));
    ASSERT_TRUE(Eventually([&] { return replies.Get(good).calls == 1; })) << c.name;
    EXPECT_EQ(replies.Get(good).code, 0) << c.name;
  }
  EXPECT_EQ(client->GetStatus(), RazozStatus::Inited);
  EXPECT_EQ(events.netError, 0);
}

TEST_F(RazozProxyClientTest, ABadFrameHeadClosesTheLinkAndReportsANetworkError) {
  ASSERT_TRUE(Open());
  // A request with id never is received but not answered, keeping one request pending across the
  // bad head.
  sim->SetRequestHandler([](const PBRequest& req, PBResponse*) { return req.requestid() != "never"; });
  CommonStringResponse msg = Text("h");
  // This overload takes the request id explicitly as its first argument.
  ASSERT_TRUE(client->SendReq("never", TradeQueryHoldsListRequestMsgType, &msg, replies.For("pending"), 30));
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().requests == 1; }));
  sim->InjectFault(SimTradeServer::Fault::BadHead);
  ASSERT_TRUE(client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, replies.For("answered badly"), 30));
  // Both requests end with code -1, the pending one and the one whose answer carried the bad head,
  // under a single network error.
  ASSERT_TRUE(Eventually([&] { return events.netError == 1 && replies.Total() == 2; }));
  EXPECT_EQ(client->GetStatus(), RazozStatus::Closed);
  EXPECT_EQ(replies.Get("pending").calls, 1);
  EXPECT_EQ(replies.Get("pending").code, -1);
  EXPECT_EQ(replies.Get("answered badly").code, -1);
  // The receive buffer is emptied when the link closes, and the same client reconnects afterwards.
  EXPECT_EQ(client->GetBufferSize(), 0u);
  ASSERT_TRUE(Reopen());
}

TEST_F(RazozProxyClientTest, AReceiveBufferPastItsBoundClosesTheLinkAndReportsIt) {
  // The receive buffer may hold at most 2 MiB before the link is closed.
  constexpr size_t kBound = 2 * 1024 * 1024;
  client->SetMaxRecvBufferBytes(kBound);
  ASSERT_TRUE(Open());
  // Hold the receive worker in the push handler so that nothing is cut.
  events.holdPushes = true;
  PBNotify notify;
  notify.set_notifyid("hold");
  ASSERT_EQ(sim->Push(notify), 1);
  // pushHeld turns true once the handler has entered and is blocking the receive worker.
  ASSERT_TRUE(Eventually([&] { return events.pushHeld.load(); }));
  // Well-formed heads of 256 KiB frames, more of them than the bound holds.
  MsgHead head;
  head.msgType = 3;
  head.serialNo = 99;
  // A well-formed push head announcing a 256 KiB body, so the client waits for whole frames rather
  // than rejecting the head.
  head.bodyLen = 256 * 1024;
  std::string frame(151, '\0');
  DEVezoROR::original::WriteMsgHead(head, &frame[0]);
  frame += std::string(head.bodyLen, 'z');
  std::string flood;
  // Each frame is 151 + 262144 = 262295 bytes; 2097152 / 262295 gives 7 whole frames, plus 2 makes
  // 9, about 2.36 MB, past the bound.
  const size_t frames = kBound / frame.size() + 2;
  for (size_t i = 0; i < frames; ++i) flood += frame;
  ASSERT_EQ(sim->SendRaw(flood), 1);
  ASSERT_TRUE(Eventually([&] { return events.netError == 1; }));
  EXPECT_EQ(client->GetStatus(), RazozStatus::Closed);
  // The buffer never grows past the bound, even while closing.
  EXPECT_LE(client->GetBufferSize(), kBound);
  events.holdPushes = false;
  // Once the hold is released the worker returns and the buffer empties; the push count stays at 1
  // because none of the flood frames is handed on after the close.
  ASSERT_TRUE(Eventually([&] { return client->GetBufferSize() == 0u; }));
  EXPECT_EQ(events.PushCount(), 1u);
  ASSERT_TRUE(Reopen());
}

TEST_F(RazozProxyClientTest, RefusesAnInitAnswerWithoutAUsableKey) {
  const struct {
    int keyBytes;
    const char* expect;
  } cases[] = {{0, "encryptedkey.empty"}, {5, "no AES key length"}};
  for (const auto& c : cases) {
    LogCapture logs;
    const int before = events.runError;
    sim->SetInitKeyBytes(c.keyBytes);
    // The first case closes a client that is already Closed, which changes nothing.
    client->Close();
    ASSERT_TRUE(client->WaitFor(RazozStatus::Closed, 5, RazozStatus::WaitForClose));
    client->Run(sim->Addr(), "t");
    ASSERT_TRUE(Eventually([&] { return events.runError == before + 1; })) << c.keyBytes;
    // A refused key leaves the link in WaitForInit with no key length.
    EXPECT_EQ(client->GetStatus(), RazozStatus::WaitForInit);
    EXPECT_EQ(client->GetEncryptedkeyLength(), 0u);
    EXPECT_NE(logs.Text().find(c.expect), std::string::npos) << c.keyBytes;
  }
  // An AES frame before any key during WaitForInit: init error, frame dropped.
  PBNotify notify;
  sim->SetInitKeyBytes(16);
  client->Close();
  ASSERT_TRUE(client->WaitFor(RazozStatus::Closed, 5, RazozStatus::WaitForClose));
  sim->SetAnswerInit(false);
  client->Run(sim->Addr(), "t");
  // Third init: one for each earlier case and one for this run.
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().inits == 3; }));
  // A pushed notice is an AES frame arriving before any key, so it raises an init error and is not
  // handed on.
  ASSERT_EQ(sim->Push(notify), 1);
  ASSERT_TRUE(Eventually([&] { return events.initError == 1; }));
  EXPECT_EQ(events.PushCount(), 0u);
}

TEST_F(RazozProxyClientTest, CleanupWhileBusyCompletesEveryRequestOnceAndStopsReporting) {
  ASSERT_TRUE(Open());
  // Only requests whose id ends in a character with an even code are answered, so at Cleanup some
  // requests are answered and others still pending.
  sim->SetRequestHandler([](const PBRequest& req, PBResponse*) { return req.requestid().back() % 2 == 0; });
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    CommonStringResponse msg = Text("busy");
    for (int i = 0; i < 2000 && !stop; ++i) {
      client->SendReq(TradeQueryHoldsListRequestMsgType, &msg, replies.For("b" + std::to_string(i)), 30);
      ++sent;
    }
  });
  std::thread pusher([&] {
    PBNotify n;
    n.set_notifyid("busy");
    for (int i = 0; i < 2000 && !stop; ++i) sim->Push(n);
  });
  // Cleanup is called only once both streams are busy, so it meets requests and pushes in flight.
  ASSERT_TRUE(Eventually([&] { return sent > 50 && events.PushCount() > 10; }));
  // The sender keeps going while the connection shuts down: its later
  // requests are refused at once.
  client->Cleanup();
  stop = true;
  sender.join();
  pusher.join();
  // Every SendReq call counted in sent got exactly one completion: answered, ended by Cleanup, or
  // refused after it.
  EXPECT_EQ(replies.Total(), sent.load());
  for (const auto& entry : replies.All()) EXPECT_EQ(entry.second.calls, 1) << entry.first;
  EXPECT_EQ(client->GetStatus(), RazozStatus::Closed);
  const size_t pushes = events.PushCount();
  const int net = events.netError;
  client->Run(sim->Addr(), "t");  // after Cleanup: nothing
  EXPECT_EQ(client->GetStatus(), RazozStatus::Closed);
  client.reset();
  // Destroying the client after Cleanup adds no push and no network error.
  EXPECT_EQ(events.PushCount(), pushes);
  EXPECT_EQ(events.netError, net);
}

TEST(RazozProxyClientStatic, ParsesResponseCodesWithoutExceptionsAndSaturates) {
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {{"0000", 0},    {"1014", 1014},       {"112abc", 112}, {"", 0},
               {"abc", 0},     {"-112", 0},          {" 112", 0},     {"00001014", 1014},
               {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MAX},
               {"99999999999999999999999999", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(QVRazozProxyClient::ParseResponseCode(c.text), c.value) << c.text;
}

TEST(RazozProxyClientStatic, RunWithoutAColonStaysClosedAndCloseWhileClosedChangesNothing) {
  ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), "");
  Events events;
  QVRazozProxyClient client("TCP行情数据源");
  client.SetHandleRunError([&] { ++events.runError; });
  client.SetHandleNetError([&] { ++events.netError; });
  // An address with no colon has no port; Run leaves the client Closed, and the final check shows
  // no run error was reported for it.
  client.Run("10.0.0.8", "t");
  EXPECT_EQ(client.GetStatus(), RazozStatus::Closed);
  client.Close();
  EXPECT_EQ(client.GetStatus(), RazozStatus::Closed);
  // A zero-second wait succeeds at once because the client is already Closed.
  EXPECT_TRUE(client.WaitFor(RazozStatus::Closed, 0));
  // Not passing through WaitForInit: gives up at once, not after 10 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.WaitFor(RazozStatus::Inited, 10, RazozStatus::WaitForInit));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  client.Cleanup();
  EXPECT_EQ(events.runError + events.netError, 0);
}

TEST(RazozProxyClientStatic, APushFrameCarriesThePlainBodyWithTheSignatureZeroedAndNoCompression) {
  MsgHead received;
  received.msgType = 3;
  received.protoVer = 2;
  received.serialNo = 77;
  received.bodyLen = 4096;
  received.compressAlgorithm = 1;
  received.reserved = 5;
  // The received head carries bodyLen 4096 unrelated to the body, compression 1 and a nonzero
  // signature; the frame must rewrite length, compression and signature while serial, protocol
  // version and reserved pass through.
  std::memset(received.bodySHA1, 0x33, sizeof(received.bodySHA1));
  const std::string body = "plain-notify-bytes";
  Buffer frame = QVRazozProxyClient::MakePushFrame(received, body);
  ASSERT_EQ(frame->size(), 151 + body.size());
  const MsgHead head = DEVezoROR::original::ReadMsgHead(frame->data());
  EXPECT_EQ(+head.bodyLen, static_cast<int32_t>(body.size()));
  EXPECT_EQ(+head.compressAlgorithm, 0);
  EXPECT_EQ(+head.serialNo, 77);
  EXPECT_EQ(+head.protoVer, 2);
  EXPECT_EQ(+head.reserved, 5);
  for (char c : head.bodySHA1) ASSERT_EQ(c, 0);
  EXPECT_EQ(std::string(frame->data() + 151, body.size()), body);
}

}  // namespace

namespace {

// Run and Close called at once from two threads (the reconnect thread and the
// console, say) must always leave a link that settles in Closed or Inited and
// still obeys the next Close and Run: never a socket connected under
// WaitForClose with no heartbeat, refusing every later call.
TEST_F(RazozProxyClientTest, ConcurrentRunAndCloseAlwaysSettleAndStayUsable) {
  // 200 rounds give the race between Run and Close many chances to interleave differently.
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // Both threads spin until go is set, so Run and Close start as close together as possible.
    std::atomic<bool> go{false};
    std::thread runner([&] {
      while (!go.load()) std::this_thread::yield();
      client->Run(sim->Addr(), "token-race");
    });
    std::thread closer([&] {
      while (!go.load()) std::this_thread::yield();
      client->Close();
    });
    go = true;
    runner.join();
    closer.join();
    ASSERT_TRUE(Eventually([&] {
      const RazozStatus s = client->GetStatus();
      return s == RazozStatus::Closed || s == RazozStatus::Inited;
    })) << "round " << round << " stuck in " << DEVezoROR::EnumToStr(client->GetStatus());
    // Whatever the race left, the link closes on request.
    client->Close();
    // Up to 20 s for the final Close of each round to reach Closed.
    ASSERT_TRUE(client->WaitFor(RazozStatus::Closed, 20)) << "round " << round;
  }
  // And opens again.
  ASSERT_TRUE(Open());
}

}  // namespace
