// The push-platform connection against the simulated push platform over real
// loopback sockets.

#include "QVRazozProxyDqClient.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QVTools.h"
#include "common/Notify.pb.h"
#include "common/NotifyMsgHeader.pb.h"
#include "common/Request.pb.h"
#include "common/msg/Notify.pb.h"
#include "plateform/request/PushsubscribeRequest.pb.h"
#include "plateform/request/PushunsubscribeRequest.pb.h"
#include "sim_push_server.h"
#include "support/link_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using DEVezoROR::QVRazozProxyDqClient;
using DEVezoROR::RazozStatus;
using qvsim::SimPushServer;
using testsupport::LogCapture;
using std::chrono::seconds;
namespace dq = DEVezoROR::dq;

using testsupport::Eventually;
using Events = testsupport::LinkEvents;

// A request's outcome as its callback saw it.
struct Reply {
  // How many times the callback ran for this key; each test expects exactly one.
  int calls = 0;
  int code = 0;
  std::string text;
  std::string requestId;
  // Numeric in this protocol, passed through from the platform's answer.
  int32_t responseCode = 0;
  std::string responseMsg;
  // All ones until the callback writes it, so a head of all zero fields, as on a refusal, is
  // distinguishable from nothing recorded.
  uint32_t headWord = 0xFFFFFFFF;
  std::thread::id thread;
};

class Replies : public testsupport::ReplyBook<Reply> {
 public:
  DEVezoROR::TaskDqCbk For(const std::string& key) {
    return [this, key](Error err, dq::MsgHead head, qv::dq::PBResponse res) {
      Record(key, [&](Reply& r) {
        r.code = err->first;
        r.text = err->second;
        r.requestId = res.requestid();
        r.responseCode = res.responsecode();
        r.responseMsg = res.responsemsg();
        // Packs the head as bits: protoFmtType in bits 31 and 30, msgType in 29 to 26,
        // compressAlgorithm in 25 and bodyLen in the low 25; for format 1, msgType 2 and
        // compression 1, headWord shifted right by 25 gives 37.
        r.headWord = (head.protoFmtType << 30) | (head.msgType << 26) | (head.compressAlgorithm << 25) | head.bodyLen;
        r.thread = std::this_thread::get_id();
      });
    };
  }
};

// A subscription for topic with related parameters, used as the request body.
PushsubscribeRequest Subscribe(const std::string& topic, const std::string& related) {
  PushsubscribeRequest m;
  m.set_topicid(topic);
  m.set_relatedparam(related);
  return m;
}

// The line of `text` that contains `needle`, empty when none does.
std::string LineWith(const std::string& text, const std::string& needle) {
  // Splits on newlines and returns the first line containing needle.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return {};
}

// A frame of the local push port built by hand: "QV", msgType 3, every other
// head byte zero but the little-endian bodyLen at offset 10, then the body.
std::string LocalPushFrame(const std::string& body) {
  std::string head(151, '\0');
  head[0] = 'Q';
  head[1] = 'V';
  head[2] = 3;
  const uint32_t len = static_cast<uint32_t>(body.size());
  // Example: a 300-byte body, 0x012C, gives bytes 2C 01 00 00 at offsets 10 to 13.
  for (int i = 0; i < 4; ++i) head[10 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return head + body;
}

class RazozProxyDqClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // App type and device number are set before any opening request is built; InitDeviceNo's error
    // text is ignored.
    DEVezoROR::QVTools::Singleton()->SetAppType(1);
    std::string err;
    DEVezoROR::QVTools::Singleton()->InitDeviceNo(err);
  }

  void SetUp() override {
    sim = std::make_unique<SimPushServer>();
    ASSERT_GT(sim->Start(), 0);
    client = std::make_unique<QVRazozProxyDqClient>("TCP行情推送DQ数据源");
    testsupport::RecordLinkEvents(*client, events);
  }

  void TearDown() override {
    client.reset();
    sim.reset();
  }

  bool Open(const std::string& token = "token-0123456789") { return testsupport::OpenLink(*client, sim->Addr(), token); }
  bool Reopen() { return testsupport::ReopenLink(*client, sim->Addr(), "token-0123456789"); }

  // A subscription that the platform answers normally.
  bool RoundTrip(const std::string& key) {
    PushsubscribeRequest msg = Subscribe("101", "{}");
    if (!client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For(key), 30)) return false;
    // True only when the answer arrives within the wait and carries code 0; a refusal or timeout
    // makes it false.
    return Eventually([&] { return replies.Get(key).calls == 1; }) && replies.Get(key).code == 0;
  }

  // Declared first: outlive the connection, whose handlers touch them.
  Events events;
  Replies replies;
  std::unique_ptr<SimPushServer> sim;
  std::unique_ptr<QVRazozProxyDqClient> client;
};

TEST_F(RazozProxyDqClientTest, OpensTheLinkWithTheOpeningRequestAndNeverLogsTheToken) {
  LogCapture logs;
  const std::string token = "secret-token-7f3a9c";
  ASSERT_TRUE(Open(token));
  const SimPushServer::Stats stats = sim->GetStats();
  // The opening request must carry exactly these field values, and no language or extra
  // attributes.
  EXPECT_EQ(stats.inits, 1);
  EXPECT_EQ(stats.badFrames, 0);
  EXPECT_EQ(stats.lastSid, token);  // in the clear on the wire: the platform reads it there
  EXPECT_EQ(stats.lastInit.sellclient(), "24");
  EXPECT_EQ(stats.lastInit.sellchannel(), "0");
  EXPECT_EQ(stats.lastInit.apptype(), 3001);
  EXPECT_EQ(stats.lastInit.deviceno(), DEVezoROR::QVTools::Singleton()->GetDeviceNo());
  EXPECT_EQ(stats.lastInit.version(), "2.2.0");
  EXPECT_EQ(stats.lastInit.requirecompress(), "NO");
  EXPECT_TRUE(stats.lastInit.lang().empty());
  EXPECT_EQ(stats.lastInit.extattr_size(), 0);
  // One head recorded so far, that of the opening request.
  ASSERT_EQ(stats.heads.size(), 1u);
  // Read with the headWord layout, 0x46 is 01 0001 1 0: format 1, msgType 1, compression bit 1,
  // length high bit 0.
  EXPECT_EQ(static_cast<unsigned char>(stats.heads[0][0]), 0x46);  // plain request
  // With no injected interval the client uses 30000 ms.
  EXPECT_EQ(client->GetHeartbeatInterval(), 30000);
  EXPECT_EQ(events.runError, 0);

  ASSERT_TRUE(RoundTrip("after open"));
  // Later requests carry the same token as their sid.
  EXPECT_EQ(sim->GetStats().lastSid, token);
  const std::string text = logs.Text();
  EXPECT_EQ(text.find(token), std::string::npos);
  // Only the token's length reaches the log.
  EXPECT_NE(text.find("token.size=" + std::to_string(token.size())), std::string::npos);
}

TEST_F(RazozProxyDqClientTest, AnOpeningAnswerWithACodeIsReportedAsARunErrorAndLeavesTheLinkWaiting) {
  LogCapture logs;
  // The platform answers the opening request with code 7 and message x.
  sim->SetInitResponse(7, "x");
  client->Run(sim->Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return events.runError == 1; }));
  // The coded answer does not close the link; it stays in WaitForInit.
  EXPECT_EQ(client->GetStatus(), RazozStatus::WaitForInit);
  const std::string line = LineWith(logs.Text(), "SendInit::cbk");
  // The matching log line must start with the ERROR severity and name the code and message.
  EXPECT_EQ(line.rfind("ERROR", 0), 0u) << line;
  EXPECT_NE(line.find("err=7:x"), std::string::npos) << line;

  // Not Inited: a subscription is refused at once, nothing is written.
  PushsubscribeRequest msg = Subscribe("101", "{}");
  EXPECT_FALSE(client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For("early"), 5));
  EXPECT_EQ(replies.Get("early").calls, 1);
  EXPECT_EQ(replies.Get("early").text, "网络连接断开（WaitForInit）");
  EXPECT_EQ(sim->GetStats().requests, 0);

  client->Close();
  ASSERT_TRUE(client->WaitFor(RazozStatus::Closed, 5, RazozStatus::WaitForClose));
  // Closing a link that is waiting for its opening answer is not a network error.
  EXPECT_EQ(events.netError, 0);
  sim->SetInitResponse(0, "");
  ASSERT_TRUE(Open());
  // The reopen succeeds without a second run error.
  EXPECT_EQ(events.runError, 1);
}

TEST_F(RazozProxyDqClientTest, RefusesARequestOnTheCallersThreadWhileClosed) {
  PushsubscribeRequest msg = Subscribe("101", "{}");
  EXPECT_FALSE(client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For("closed"), 5));
  const Reply r = replies.Get("closed");
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "网络连接断开（Closed）");
  EXPECT_EQ(r.thread, std::this_thread::get_id());
  // A refusal never sees a head, so every packed field is zero.
  EXPECT_EQ(r.headWord, 0u);
}

TEST_F(RazozProxyDqClientTest, AnswersSubscriptionsWhateverTheirCodeAndTheRequestsAreRecorded) {
  ASSERT_TRUE(Open("tok"));
  const struct {
    qv::dq::RequestMsgType type;
    int32_t code;
    const char* msg;
  } cases[] = {
      {qv::dq::PushsubscribeRequestMsgType, 0, ""},
      {qv::dq::PushunsubscribeRequestMsgType, 0, ""},
      {qv::dq::PushsubscribeRequestMsgType, 5, "bad topic"},
  };
  const std::string related = R"({"securityCodes":[{"dataType":1,"securityCode":"00700"}]})";
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const auto& c = cases[i];
    sim->SetResponse(c.code, c.msg);
    const std::string key = "case" + std::to_string(i);
    PushsubscribeRequest sub = Subscribe("10" + std::to_string(i), related);
    PushunsubscribeRequest unsub;
    unsub.set_topicid(sub.topicid());
    unsub.set_relatedparam(related);
    // Picks the body that matches the request type for this case.
    const google::protobuf::Message* msg =
        c.type == qv::dq::PushsubscribeRequestMsgType ? static_cast<const google::protobuf::Message*>(&sub) : &unsub;
    ASSERT_TRUE(client->SendReq(c.type, msg, replies.For(key), 30));
    ASSERT_TRUE(Eventually([&] { return replies.Get(key).calls == 1; })) << key;
    const Reply r = replies.Get(key);
    EXPECT_EQ(r.code, 0) << key;  // the answer's own code does not make it an error
    EXPECT_EQ(r.responseCode, c.code) << key;
    EXPECT_EQ(r.responseMsg, c.msg) << key;
    EXPECT_NE(r.thread, std::this_thread::get_id());
    EXPECT_EQ(r.headWord >> 25, (1u << 5) | (2u << 1) | 1u) << key;  // format 1, response, plain

    const std::vector<qv::dq::PBRequest> recorded = sim->Requests();
    // The server records one more request per case, so the last one belongs to this case.
    ASSERT_EQ(recorded.size(), i + 1);
    const qv::dq::PBRequest& req = recorded.back();
    EXPECT_EQ(req.requestmsgtype(), c.type);
    EXPECT_EQ(req.requestid(), r.requestId);
    // The generated request id is 36 characters long and is the same id the answer carried back.
    EXPECT_EQ(req.requestid().size(), 36u);
    EXPECT_EQ(req.sid(), "tok");
    EXPECT_TRUE(req.sign().empty());
    // Request time is a multiple of 1000 and the sign is left empty.
    EXPECT_EQ(req.requesttime() % 1000, 0);
    if (c.type == qv::dq::PushsubscribeRequestMsgType) {
      PushsubscribeRequest got;
      ASSERT_TRUE(req.payload().UnpackTo(&got));
      EXPECT_EQ(got.topicid(), sub.topicid());
      EXPECT_EQ(got.relatedparam(), related);
    } else {
      PushunsubscribeRequest got;
      ASSERT_TRUE(req.payload().UnpackTo(&got));
      // The unsubscribe payload is not of the subscribe type.
      EXPECT_FALSE(req.payload().Is<PushsubscribeRequest>());
      EXPECT_EQ(got.topicid(), sub.topicid());
    }
  }
}

TEST_F(RazozProxyDqClientTest, MatchesSnappyAndPlainAnswersAlikeUnderConcurrentSenders) {
  ASSERT_TRUE(Open());
  // Each answer must reach its own sender, compressed or not.
  for (bool snappy : {false, true}) {
    // Switches whether the platform snappy-compresses its answers.
    sim->SetCompressAnswers(snappy);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const std::string id = (snappy ? "z-" : "p-") + std::to_string(t) + "-" + std::to_string(i);
          PushsubscribeRequest msg = Subscribe(id, "{}");
          // The request id is given explicitly as the key, so each answer's requestId can be
          // checked against the key it was filed under.
          client->SendReq(id, qv::dq::PushsubscribeRequestMsgType, &msg, replies.For(id), 30);
        }
      });
    }
    for (auto& s : senders) s.join();
    // The switch applies to what the platform answers next.
    ASSERT_TRUE(Eventually([&] { return replies.Total() == (snappy ? 80 : 40); }));
  }
  for (const auto& entry : replies.All()) {
    EXPECT_EQ(entry.second.calls, 1) << entry.first;
    EXPECT_EQ(entry.second.code, 0) << entry.first;
    EXPECT_EQ(entry.second.requestId, entry.first);
    const bool snappy = entry.first[0] == 'z';
    // The compression bit reads 0 for snappy answers and 1 for plain ones, the same convention as
    // the 0x46 and 0x42 heads.
    EXPECT_EQ((entry.second.headWord >> 25) & 1u, snappy ? 0u : 1u) << entry.first;
  }
}

TEST_F(RazozProxyDqClientTest, HandsNoticesOverByteExactInTheLocalPushPortFormatPlainSnappyOrSplit) {
  ASSERT_TRUE(Open());
  qv::dq::PBNotify notify;
  notify.set_notifymsgtype(qv::dq::BasicQotNotifyMsgType);
  notify.set_notifyid(42);
  notify.set_notifytime(1700000000123ULL);
  notify.mutable_payload()->set_type_url("type.googleapis.com/BasicQot");
  // The explicit length keeps the leading NUL byte, which the C-string constructor would stop at.
  notify.mutable_payload()->set_value(std::string("\x00\x01\xfe\xff quote", 10));
  notify.set_groupid("group-1");
  notify.mutable_notifymsgheader()->set_key("k");
  notify.mutable_notifymsgheader()->set_value("v");

  PBNotify expected;
  expected.set_notifymsgtype(BasicQotNotifyMsgType);
  // The local notice keeps type number, time and payload, writes the id as decimal text and
  // carries neither groupid nor the notice header.
  expected.set_notifyid("42");
  expected.set_notifytime(1700000000123ULL);
  *expected.mutable_payload() = notify.payload();
  const std::string want = LocalPushFrame(expected.SerializeAsString());

  // The same notice sent plain, snappy, plain one byte per write and snappy in small writes must
  // yield identical frames.
  ASSERT_EQ(sim->Push(notify, false), 1);
  ASSERT_EQ(sim->Push(notify, true), 1);
  ASSERT_EQ(sim->Push(notify, false, 1), 1);  // one byte per write
  ASSERT_EQ(sim->Push(notify, true, 3), 1);
  ASSERT_TRUE(Eventually([&] { return events.PushCount() == 4; }));
  for (size_t i = 0; i < 4; ++i) {
    const Buffer got = events.Push(i);
    EXPECT_EQ(std::string(got->begin(), got->end()), want) << "push " << i;
  }
  // No leftover bytes once all four frames were cut.
  EXPECT_EQ(client->GetBufferSize(), 0u);
}

TEST_F(RazozProxyDqClientTest, ForwardsTypeNumbersAsSentButNeverTypeOne) {
  LogCapture logs;
  ASSERT_TRUE(Open());
  const struct {
    int type;
    int32_t id;
    bool forwarded;
    const char* severity;
  } cases[] = {
      {1, 11, false, "INFO"},    {2, -5, true, "ERROR"},   {0, 0, true, "ERROR"},
      {123456, 7, true, "ERROR"}, {20001, 8, true, "INFO"}, {1, 12, false, "INFO"},
  };
  std::vector<qv::dq::PBNotify> batch;
  for (const auto& c : cases) {
    qv::dq::PBNotify n;
    n.set_notifymsgtype(static_cast<qv::dq::NotifyMsgType>(c.type));
    n.set_notifyid(c.id);
    batch.push_back(n);
  }
  // Every frame in one write: cut one after the other, in order.
  ASSERT_EQ(sim->PushBatch(batch), 1);
  qv::dq::PBNotify last;
  last.set_notifymsgtype(qv::dq::TickerNotifyMsgType);
  last.set_notifyid(99);
  ASSERT_EQ(sim->Push(last), 1);
  // Four forwarded batch notices plus the ticker make five.
  ASSERT_TRUE(Eventually([&] { return events.PushCount() == 5; }));

  std::vector<std::pair<int, std::string>> got;
  for (size_t i = 0; i < events.PushCount(); ++i) {
    const Buffer frame = events.Push(i);
    ASSERT_GT(frame->size(), 151u);
    PBNotify n;
    ASSERT_TRUE(n.ParseFromArray(frame->data() + 151, static_cast<int>(frame->size() - 151)));
    got.emplace_back(static_cast<int>(n.notifymsgtype()), n.notifyid());
  }
  const std::vector<std::pair<int, std::string>> want = {
      {2, "-5"}, {0, "0"}, {123456, "7"}, {20001, "8"}, {20004, "99"}};
  EXPECT_EQ(got, want);

  const std::string text = logs.Text();
  for (const auto& c : cases) {
    // The trailing space keeps notifyid=1 from matching notifyid=11 and the like.
    const std::string line = LineWith(text, "推送 razozStatus=Inited msgType=push notifyid=" + std::to_string(c.id) + " ");
    EXPECT_EQ(line.rfind(c.severity, 0), 0u) << line;
  }
}

TEST_F(RazozProxyDqClientTest, ABadHeadClosesTheLinkReportsItAndEndsPendingRequests) {
  ASSERT_TRUE(Open());
  sim->SetRequestHandler([](const qv::dq::PBRequest& req, qv::dq::PBResponse*) {
    // Requests whose id starts with never are received but not answered.
    return req.requestid().rfind("never", 0) != 0;
  });
  const SimPushServer::Fault faults[] = {SimPushServer::Fault::BadHead, SimPushServer::Fault::OverlongBody};
  int round = 0;
  for (SimPushServer::Fault fault : faults) {
    ++round;
    const std::string tag = std::to_string(round);
    PushsubscribeRequest msg = Subscribe("101", "{}");
    ASSERT_TRUE(client->SendReq("never" + tag, qv::dq::PushsubscribeRequestMsgType, &msg,
                                replies.For("pending" + tag), 30));
    // Each round sends two requests and the pending one is the (2·round−1)th: 1 in round 1, 3 in
    // round 2.
    ASSERT_TRUE(Eventually([&] { return sim->GetStats().requests == 2 * round - 1; }));
    sim->InjectFault(fault);
    ASSERT_TRUE(client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For("bad" + tag), 30));
    // One more network error and two more completions per round.
    ASSERT_TRUE(Eventually([&] { return events.netError == round && replies.Total() == 2 * round; })) << tag;
    EXPECT_EQ(client->GetStatus(), RazozStatus::Closed);
    EXPECT_EQ(replies.Get("pending" + tag).calls, 1);
    EXPECT_EQ(replies.Get("pending" + tag).code, -1);
    EXPECT_EQ(replies.Get("bad" + tag).code, -1);
    EXPECT_EQ(client->GetBufferSize(), 0u);
    ASSERT_TRUE(Reopen()) << tag;
  }
  EXPECT_TRUE(RoundTrip("after"));
}

TEST_F(RazozProxyDqClientTest, ACorruptOrInflatingSnappyBodyIsDroppedWithOneLineAndTheLinkLivesOn) {
  ASSERT_TRUE(Open());
  const struct {
    SimPushServer::Fault fault;
    const char* detail;
  } cases[] = {
      {SimPushServer::Fault::CorruptSnappy, "corrupted"},
      {SimPushServer::Fault::SnappyBomb, "1073741824"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const std::string key = c.detail;
    sim->InjectFault(c.fault);
    PushsubscribeRequest msg = Subscribe("101", "{}");
    // The lost answer leaves this request to its 1.0 s timeout.
    ASSERT_TRUE(client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For(key), 1.0));
    // The answer was lost to decompression: the request ends by its time-out.
    ASSERT_TRUE(Eventually([&] { return replies.Get(key).calls == 1; }));
    EXPECT_EQ(replies.Get(key).text.rfind("timeout超时", 0), 0u) << replies.Get(key).text;
    // Under load the answer may even come after the time-out: wait for its line.
    ASSERT_TRUE(Eventually([&] { return logs.Count("解包失败") >= 1; }));
    // Exactly one failure line per dropped body, naming the expected detail.
    EXPECT_EQ(logs.Count("解包失败"), 1u);
    EXPECT_NE(LineWith(logs.Text(), "解包失败").find(c.detail), std::string::npos) << logs.Text();
    EXPECT_EQ(client->GetStatus(), RazozStatus::Inited);
    EXPECT_TRUE(RoundTrip(key + " after"));
  }
  EXPECT_EQ(events.netError, 0);
}

TEST_F(RazozProxyDqClientTest, AnAnswerForNoPendingRequestIsLoggedAndDropped) {
  LogCapture logs;
  ASSERT_TRUE(Open());
  // The next answer carries an id matching no request; the log expectation below shows it as
  // unmatched- followed by the request's id.
  sim->InjectFault(SimPushServer::Fault::UnmatchedId);
  PushsubscribeRequest msg = Subscribe("101", "{}");
  ASSERT_TRUE(client->SendReq("lost", qv::dq::PushsubscribeRequestMsgType, &msg, replies.For("lost"), 1.0));
  ASSERT_TRUE(Eventually([&] { return replies.Get("lost").calls == 1; }));
  EXPECT_EQ(replies.Get("lost").code, -1);
  EXPECT_TRUE(Eventually([&] { return logs.Text().find("未匹配 requestId=unmatched-lost") != std::string::npos; }));
  EXPECT_TRUE(RoundTrip("after"));
}

TEST_F(RazozProxyDqClientTest, AnErrorTypeAnswerStillCompletesItsRequest) {
  LogCapture logs;
  ASSERT_TRUE(Open());
  // Every answer is turned into an error-type response with code 9 and still sent.
  sim->SetRequestHandler([](const qv::dq::PBRequest&, qv::dq::PBResponse* res) {
    res->set_responsemsgtype(qv::dq::ErrorResponseMsgType);
    res->set_responsecode(9);
    return true;
  });
  PushsubscribeRequest msg = Subscribe("101", "{}");
  ASSERT_TRUE(client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For("e"), 30));
  ASSERT_TRUE(Eventually([&] { return replies.Get("e").calls == 1; }));
  // Still a success to the requester, with the code 9 passed on.
  EXPECT_EQ(replies.Get("e").code, 0);
  EXPECT_EQ(replies.Get("e").responseCode, 9);
  ASSERT_TRUE(Eventually([&] { return logs.Text().find("310001:系统异常") != std::string::npos; }));
  // No login-timeout or run-error report comes from the error-type answer.
  EXPECT_EQ(events.loginTimeout + events.runError, 0);
}

TEST_F(RazozProxyDqClientTest, SendsHeartbeatsAndReportsSilenceWithInjectedIntervals) {
  LogCapture logs;
  // Heartbeats are checked every 100 ms against an interval of 1000 ms set directly.
  client->SetHeartbeatTick(100);
  client->SetHeartbeatInterval(1000);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().heartbeats >= 1 && events.sendHeartbeat >= 1; }));
  // 0x42 is 01 0000 1 0 in the headWord layout: format 1, msgType 0, compression bit 1, empty
  // body; heads[0] is the opening request, heads[1] the first heartbeat.
  const std::vector<char> beat = {0x42, 0, 0, 0};
  EXPECT_EQ(sim->GetStats().heads.at(1), beat);
  ASSERT_TRUE(Eventually([&] { return logs.Text().find("心跳 razozStatus=Inited msgType=heartbeat") != std::string::npos; }));
  EXPECT_EQ(events.heartbeatTimeout, 0);

  sim->SetSilent(true);
  ASSERT_TRUE(Eventually([&] { return events.heartbeatTimeout >= 2; }));
  // Silence is reported, never acted on by the connection itself.
  EXPECT_EQ(client->GetStatus(), RazozStatus::Inited);
  EXPECT_EQ(events.netError, 0);

  sim->SetSilent(false);
  ASSERT_TRUE(Eventually([&] { return client->CheckHeartbeatTime(); }));
  const int reported = events.heartbeatTimeout;
  const int beats = sim->GetStats().heartbeats;
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().heartbeats >= beats + 1; }));
  // After recovery a further heartbeat goes out without any new timeout report.
  EXPECT_EQ(events.heartbeatTimeout, reported);
}

TEST_F(RazozProxyDqClientTest, ADroppedLinkEndsPendingRequestsAndReportsANetworkError) {
  ASSERT_TRUE(Open());
  // Requests are counted but never answered, so all five stay pending until the drop.
  sim->SetRequestHandler([](const qv::dq::PBRequest&, qv::dq::PBResponse*) { return false; });
  PushsubscribeRequest msg = Subscribe("101", "{}");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For(std::to_string(i)), 30));
  }
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().requests == 5; }));
  sim->DropConnections();
  // One network error for the loss, with all five requests completed.
  ASSERT_TRUE(Eventually([&] { return events.netError == 1 && replies.Total() == 5; }));
  for (const auto& entry : replies.All()) {
    EXPECT_EQ(entry.second.calls, 1);
    EXPECT_EQ(entry.second.code, -1);
    EXPECT_EQ(entry.second.text, "网络连接断开（Closed）");
  }
  EXPECT_EQ(client->GetStatus(), RazozStatus::Closed);
  ASSERT_TRUE(Reopen());
  EXPECT_EQ(events.netError, 1);
}

TEST_F(RazozProxyDqClientTest, AReceiveBufferPastItsBoundClosesTheLinkAndReportsIt) {
  client->SetMaxRecvBufferBytes(256 * 1024);
  ASSERT_TRUE(Open());
  // Hold the receive worker in the push handler so that nothing is cut.
  events.holdPushes = true;
  qv::dq::PBNotify hold;
  hold.set_notifymsgtype(qv::dq::BasicQotNotifyMsgType);
  ASSERT_EQ(sim->Push(hold), 1);
  ASSERT_TRUE(Eventually([&] { return events.pushHeld.load(); }));
  // Well-formed 64 KiB push frames, more of them than the bound holds.
  Buffer frame;
  ASSERT_TRUE(dq::MakeFrame(dq::EN_MSGTYPE_PUSH, false, std::string(64 * 1024, 'z'), frame));
  std::string flood;
  // Six 64 KiB bodies are 384 KiB, past the 256 KiB bound.
  for (int i = 0; i < 6; ++i) flood.append(frame->begin(), frame->end());
  ASSERT_EQ(sim->SendRaw(flood), 1);
  ASSERT_TRUE(Eventually([&] { return events.netError == 1; }));
  EXPECT_EQ(client->GetStatus(), RazozStatus::Closed);
  EXPECT_LE(client->GetBufferSize(), 256u * 1024u);
  events.holdPushes = false;
  ASSERT_TRUE(Eventually([&] { return client->GetBufferSize() == 0u; }));
  // Only the held push was handed on.
  EXPECT_EQ(events.PushCount(), 1u);
  ASSERT_TRUE(Reopen());
}

TEST_F(RazozProxyDqClientTest, AnOpeningRequestEndedByItsOwnConnectionsEndIsNoRunError) {
  LogCapture logs;
  sim->SetAnswerInit(false);
  // Closed by the owner while the opening request waits.
  client->Run(sim->Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().inits == 1; }));
  client->Close();
  // The owner's Close ends the waiting opening request without a run error.
  ASSERT_TRUE(client->WaitFor(RazozStatus::Closed, 5, RazozStatus::WaitForClose));
  // Lost while the opening request waits: reported once, as a loss.
  client->Run(sim->Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return sim->GetStats().inits == 2; }));
  sim->DropConnections();
  ASSERT_TRUE(Eventually([&] { return events.netError == 1; }));
  // Both opening requests, ended by Close and by the drop, are logged with this marker.
  ASSERT_TRUE(Eventually([&] { return logs.Count("(earlier connection)") == 2; })) << logs.Text();
  EXPECT_EQ(events.runError, 0);
  // Only the drop counted as a network error.
  EXPECT_EQ(events.netError, 1);
  sim->SetAnswerInit(true);
  ASSERT_TRUE(Open());
  EXPECT_EQ(events.runError, 0);
}

TEST_F(RazozProxyDqClientTest, ABodyTooLongForTheHeadIsRefusedNeverSentWithACutLength) {
  ASSERT_TRUE(Open());
  // 1 << 25 is 33,554,432 bytes, one more than the 25-bit length field holds, so the request
  // cannot fit.
  PushsubscribeRequest msg = Subscribe("101", std::string(size_t{1} << 25, 'x'));
  EXPECT_FALSE(client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For("huge"), 5));
  const Reply r = replies.Get("huge");
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.thread, std::this_thread::get_id());
  EXPECT_NE(r.text.find("请求过长"), std::string::npos) << r.text;
  // Send itself refuses such a body as well.
  EXPECT_FALSE(client->Send(dq::EN_MSGTYPE_REQ, 1, std::string(size_t{1} << 25, 'y'), "", "", ""));
  EXPECT_TRUE(RoundTrip("after"));
  // Only the round trip reached the server, with no bad frame.
  EXPECT_EQ(sim->GetStats().requests, 1);
  EXPECT_EQ(sim->GetStats().badFrames, 0);
  EXPECT_EQ(client->GetStatus(), RazozStatus::Inited);
}

TEST_F(RazozProxyDqClientTest, CleanupWhileBusyCompletesEveryRequestOnceAndStopsReporting) {
  ASSERT_TRUE(Open());
  // Only requests whose id ends in a character with an even code are answered, leaving others
  // pending at Cleanup.
  sim->SetRequestHandler(
      [](const qv::dq::PBRequest& req, qv::dq::PBResponse*) { return req.requestid().back() % 2 == 0; });
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    PushsubscribeRequest msg = Subscribe("101", "{}");
    for (int i = 0; i < 2000 && !stop; ++i) {
      client->SendReq(qv::dq::PushsubscribeRequestMsgType, &msg, replies.For("b" + std::to_string(i)), 30);
      ++sent;
    }
  });
  std::thread pusher([&] {
    qv::dq::PBNotify n;
    n.set_notifymsgtype(qv::dq::BasicQotNotifyMsgType);
    // Alternates plain and snappy pushes while requests are being sent.
    for (int i = 0; i < 2000 && !stop; ++i) sim->Push(n, i % 2 == 0);
  });
  ASSERT_TRUE(Eventually([&] { return sent > 50 && events.PushCount() > 10; }));
  client->Cleanup();
  stop = true;
  sender.join();
  pusher.join();
  // Every sent request completed exactly once, whether answered, ended by Cleanup or refused after
  // it.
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

TEST(RazozProxyDqClientStatic, ANoticeTooLongForALocalPushFrameIsNotHandedOn) {
  qv::dq::PBNotify notify;
  notify.set_notifymsgtype(qv::dq::BasicQotNotifyMsgType);
  // The payload alone is MAX_BODY_LEN bytes; with the notice's other fields the body exceeds the
  // limit, so no frame is made.
  notify.mutable_payload()->set_value(std::string(DEVezoROR::original::MAX_BODY_LEN, 'p'));
  EXPECT_EQ(QVRazozProxyDqClient::MakePushFrame(notify), nullptr);

  qv::dq::PBNotify small;
  // An id of -1 becomes the text -1 in the local notice.
  small.set_notifyid(-1);
  const Buffer frame = QVRazozProxyDqClient::MakePushFrame(small);
  ASSERT_NE(frame, nullptr);
  PBNotify expected;
  expected.set_notifyid("-1");
  EXPECT_EQ(std::string(frame->begin(), frame->end()), LocalPushFrame(expected.SerializeAsString()));
}

}  // namespace
