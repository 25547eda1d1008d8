// The HTTP request service over real loopback connections: request checks,
// routing, the reply closures, push subscriptions, platform routes, who may
// call, and what reaches the log. The forwarding handlers are the test's own.

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVRazozProxyServer.h"
#include "common/heartbeat/HeartBeat.pb.h"
#include "common/response/CommonStringResponse.pb.h"
#include "core/local_server_support.h"
#include "plateform/request/PushsubscribeRequest.pb.h"
#include "support/wait_until.h"
#include "tools/common.h"
#include "trade/request/TradeEntrustRequest.pb.h"
#include "trade/response/TradeQueryRealEntrustListResponse.pb.h"

namespace {

using DEVezoROR::FuncJsonCbk;
using DEVezoROR::LocalRoute;
using DEVezoROR::LocalRoutes;
using DEVezoROR::QVRazozProxyServer;
using DEVezoROR::TaskCbk;
using DEVezoROR::TaskDqCbk;
using DEVezoROR::Upstream;
using Json = nlohmann::json;
using localtest::Conn;
using localtest::LogCapture;
using localtest::Post;
using testsupport::WaitUntil;

// What reached a forwarding handler.
struct Call {
  // Set by Install: "Q" comes from the quote handler, "T" from trade, "D" from the Dq handler and
  // "P" from the async post handler. Tests use it to check which handler a route reached.
  std::string upstream;  // "Q", "T", "D" or "P"
  // The request message type as an int. It stays 0 for "P" calls, which carry no type.
  int type = 0;
  // The full protobuf name of the request class, taken from its descriptor. It stays empty for "P"
  // calls.
  std::string cls;
  // Empty when every field holds its default, because proto3 serializes nothing for those. The
  // HeartBeat routes below depend on this.
  std::string bytes;  // the serialized request
  // The time-out in seconds, exactly as the server passed it. Tests compare it with == because no
  // rounding is expected.
  double timeout = 0;
  // Only "P" calls fill this: the whole request path, such as "/qv/x/y".
  std::string api;
  // The string pairs of a platform call. The map keeps them sorted by key, whatever order the JSON
  // body used.
  std::map<std::string, std::string> pairs;
};

// The test's stand-in for the orchestrator's forwarding handlers. Outlives
// the server.
class Upstreams {
 public:
  using PbReact = std::function<void(const Call&, TaskCbk)>;
  using DqReact = std::function<void(const Call&, TaskDqCbk)>;
  using PostReact = std::function<void(const Call&, FuncJsonCbk)>;

  // Each handler records a Call first and then hands the callback to a reaction hook, or to a
  // default answer if no hook is set. The hook is copied out under the mutex and run after the
  // lock is released, so a hook can block or call back into this object without deadlock.
  void Install(QVRazozProxyServer& s) {
    // Quote and trade share OnPb and differ only in the tag they record.
    s.SetHandleProxyToQuote([this](RequestMsgType t, const google::protobuf::Message* m, TaskCbk cbk, double to) {
      OnPb("Q", t, m, std::move(cbk), to);
    });
    s.SetHandleProxyToTrade([this](RequestMsgType t, const google::protobuf::Message* m, TaskCbk cbk, double to) {
      OnPb("T", t, m, std::move(cbk), to);
    });
    // When no hook is set, the Dq default answers success with request id "dq-rid". The
    // subscription test expects exactly that id in its head.
    s.SetHandleProxyToDq(
        [this](qv::dq::RequestMsgType t, const google::protobuf::Message* m, TaskDqCbk cbk, double to) {
          Call c = Record("D", t, m, to);
          DqReact react;
          {
            // Copied under the lock and called outside it, so SetDq from the test thread never
            // races with a worker.
            std::lock_guard<std::mutex> lock(mutex);
            react = dqReact;
          }
          if (react) {
            react(c, std::move(cbk));
          } else {
            qv::dq::PBResponse res;
            res.set_requestid("dq-rid");
            cbk(MakeSuccess(), DEVezoROR::dq::MsgHead(), res);
          }
        });
    // No protobuf message exists for this handler, so the Call is built by hand. The recording and
    // the read of the reaction hook happen under a single lock.
    s.SetHandleProxyPostAsync(
        [this](const std::string& api, std::map<std::string, std::string> pairs, FuncJsonCbk cbk, double to) {
          Call c;
          c.upstream = "P";
          c.api = api;
          c.pairs = pairs;
          c.timeout = to;
          PostReact react;
          {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(c);
            react = postReact;
          }
          if (react) {
            react(c, std::move(cbk));
          } else {
            // The default platform answer: success, head {"respCode":"0000"} and data {"v":1}.
            // These are the values the platform-route test compares the whole answer against.
            cbk(true, "", Json::parse(R"({"respCode":"0000"})"), Json::parse(R"({"v":1})"));
          }
        });
  }

  // The setters replace the hook for every later call. An empty function makes the `if (react)`
  // test fail, which brings the default answer back.
  void SetPb(PbReact r) {
    std::lock_guard<std::mutex> lock(mutex);
    pbReact = std::move(r);
  }
  void SetDq(DqReact r) {
    std::lock_guard<std::mutex> lock(mutex);
    dqReact = std::move(r);
  }
  void SetPost(PostReact r) {
    std::lock_guard<std::mutex> lock(mutex);
    postReact = std::move(r);
  }
  // Returns a copy, so a test can read it while workers keep appending.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  // Clears only the recorded calls. Hooks set earlier stay in force.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
  }

 private:
  // Copies the class name and the serialized bytes at once, so a Call never keeps the borrowed
  // message pointer. m must not be null, because it is dereferenced without a check.
  Call Record(const char* upstream, int type, const google::protobuf::Message* m, double to) {
    Call c;
    c.upstream = upstream;
    c.type = type;
    c.cls = m->GetDescriptor()->full_name();
    c.bytes = m->SerializeAsString();
    c.timeout = to;
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(c);
    return c;
  }

  void OnPb(const char* upstream, RequestMsgType t, const google::protobuf::Message* m, TaskCbk cbk, double to) {
    Call c = Record(upstream, t, m, to);
    PbReact react;
    {
      std::lock_guard<std::mutex> lock(mutex);
      react = pbReact;
    }
    // PbReact returns void, so returning its call ends OnPb without the default answer.
    if (react) return react(c, std::move(cbk));
    // By default: success with an empty answer of the route's class.
    const google::protobuf::Descriptor* answer = nullptr;
    // Scans every route, and the last non-Dq route with this type gives the answer class. Dq
    // routes are skipped because their type comes from a separate enum whose values could equal a
    // quote or trade type. Each t handled here must match some listed route, since answer
    // otherwise stays null.
    for (const LocalRoute& r : LocalRoutes()) {
      if (r.type == t && r.upstream != Upstream::Dq) answer = r.answer();
    }
    // The prototype's New() gives an empty message of the answer class, owned by the unique_ptr.
    std::unique_ptr<google::protobuf::Message> msg(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(answer)->New());
    PBResponse res;
    res.set_requestid("rid");
    res.set_responsecode("0000");
    // Packing an empty message still sets a payload of the route's class, so the server can unpack
    // it and report "ok":true.
    res.mutable_payload()->PackFrom(*msg);
    cbk(MakeSuccess(), DEVezoROR::original::MsgHead(), res);
  }

  // One mutex guards the recorded calls and all three hooks.
  std::mutex mutex;
  std::vector<Call> calls;
  PbReact pbReact;
  DqReact dqReact;
  PostReact postReact;
};

// Each test gets a fresh server and a fresh Upstreams, so hooks and recorded calls never carry
// over between tests.
class LocalHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service name passed here appears in the log line checked at the end of
    // LeavesNoSecretInTheLog.
    server = std::make_unique<QVRazozProxyServer>(1, "HTTP行情服务");
    ups.Install(*server);
    // Up to five attempts. A port picked as free can be taken before Run binds it, so each failed
    // attempt picks a new one. WaitUntil returns once the server has either stopped or reports
    // success.
    for (int attempt = 0; attempt < 5 && !server->IsRunningSuccess(); ++attempt) {
      port = localtest::PickFreePort();
      server->Run("127.0.0.1:" + std::to_string(port));
      WaitUntil([&] { return !server->IsRunning() || server->IsRunningSuccess(); });
    }
    ASSERT_TRUE(server->IsRunningSuccess());
    // A single connection is kept and reused by Ask. Several tests count on it still serving after
    // a refused or malformed request.
    conn = std::make_unique<Conn>(port);
    ASSERT_TRUE(conn->Connected());
  }

  // The connection closes before the server. Because ups is declared first, members are destroyed
  // in reverse order and ups goes last.
  void TearDown() override {
    conn.reset();
    server.reset();
  }

  // Sends one POST on the shared connection and returns the body of the answer. Requests are
  // strictly sequential.
  std::string Ask(const std::string& path, const std::string& body, const std::string& headers = "") {
    return conn->Exchange(Post(path, body, port, headers));
  }

  // Declared first: outlives the server, whose handlers call it.
  Upstreams ups;
  std::unique_ptr<QVRazozProxyServer> server;
  std::unique_ptr<Conn> conn;
  // Set by SetUp to whichever port the server finally bound.
  int port = 0;
};

// Produces the JSON library's own error text for a body. This lets the expected answers for
// unparsable bodies follow the library's wording instead of a copied literal. It is only used with
// bodies that fail to parse, so the "parsed:" branch never supplies an expected answer.
std::string ParserText(const std::string& body) {
  try {
    const Json parsed = Json::parse(body);
    return "parsed: " + parsed.dump();
  } catch (const Json::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(LocalHttpTest, AnswersEachMalformedRequestWithItsExactText) {
  const std::string shortPrefix = R"({"data":null,"err":")";
  const struct {
    std::string path;
    std::string body;
    std::string answer;
  } cases[] = {
      {"/hq/BasicQot", "", DEVezoROR::localapi::ShortAnswerText(ParserText(""))},
      {"/hq/BasicQot", "{", DEVezoROR::localapi::ShortAnswerText(ParserText("{"))},
      {"/hq/BasicQot", "{\"a\":\"\xC3\"}", DEVezoROR::localapi::ShortAnswerText(ParserText("{\"a\":\"\xC3\"}"))},
      {"/hq/BasicQot", "[1]", R"({"data":null,"err":"[timeout_sec] must be a number","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"params":{}})",
       R"({"data":null,"err":"[timeout_sec] must be a number","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"timeout_sec":"5"})",
       R"({"data":null,"err":"[timeout_sec] must be a number","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"timeout_sec":true})",
       R"({"data":null,"err":"[timeout_sec] must be a number","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"timeout_sec":null})",
       R"({"data":null,"err":"[timeout_sec] must be a number","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"timeout_sec":0})",
       R"({"data":null,"err":"[timeout_sec] must > 0","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"timeout_sec":-1})",
       R"({"data":null,"err":"[timeout_sec] must > 0","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"timeout_sec":0,"params":7})",
       R"({"data":null,"err":"[timeout_sec] must > 0","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"timeout_sec":5,"params":[]})",
       R"({"data":null,"err":"[params] must be an object","head":null,"ok":false})"},
      {"/hq/BasicQot", R"({"timeout_sec":5,"params":null})",
       R"({"data":null,"err":"[params] must be an object","head":null,"ok":false})"},
      {"/x/BasicQot", R"({"timeout_sec":5})", R"({"data":null,"err":"unknown api","head":null,"ok":false})"},
      {"/hq/basicqot", R"({"timeout_sec":5})", R"({"data":null,"err":"unknown api","head":null,"ok":false})"},
      {"/hq/", R"({"timeout_sec":5})", R"({"data":null,"err":"unknown api","head":null,"ok":false})"},
      {"/hq", R"({"timeout_sec":5})", R"({"data":null,"err":"unknown api","head":null,"ok":false})"},
      {"/HQ/BasicQot", R"({"timeout_sec":5})", R"({"data":null,"err":"unknown api","head":null,"ok":false})"},
      {"/trade/Subscribe", R"({"timeout_sec":5})", R"({"data":null,"err":"unknown api","head":null,"ok":false})"},
      {"/trade/HQTradeLogin", R"({"timeout_sec":5})",
       R"({"data":null,"err":"unknown api","head":null,"ok":false})"},
      {"/hq/TradeLogin", R"({"timeout_sec":5})", R"({"data":null,"err":"unknown api","head":null,"ok":false})"},
  };
  // Every case goes over the same connection in order, so a wrong answer can also show up as a
  // desynchronized reply to the next case.
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(c.path, c.body), c.answer) << c.path << " " << c.body;
  }
  // GET, with the whole response: status 200 and the three header fields.
  conn->Send("GET /hq/BasicQot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Unlike the other refusals, this answer has no "head" field. Content-Length is computed from
  // the body, so the whole response is compared byte for byte.
  const std::string body = R"({"data":null,"err":"POST only","ok":false})";
  EXPECT_EQ(conn->ReadResponse(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/JSON;charset=UTF-8\r\nCache-Control: no-cache\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  // No refusal above, and not the GET either, reached a forwarding handler.
  EXPECT_EQ(ups.Count(), 0u);
  // The connection still serves the next request.
  EXPECT_EQ(Ask("/hq/BasicQot", R"({"timeout_sec":0.5})").find(R"("ok":true)") != std::string::npos, true);
}

// Trade routes accept the bare name plus the "Request" and "RequestMsgType" suffixes. Quote routes
// also accept an "HQ" prefix, giving six forms. Dq routes accept their name or their alias; for
// instance, the alias "Pushsubscribe" also works as "/hq/PushsubscribeRequest".
TEST_F(LocalHttpTest, RoutesEverySpellingToItsTypeClassAndUpstream) {
  for (const LocalRoute& r : LocalRoutes()) {
    std::vector<std::string> paths;
    const std::string n = r.name;
    if (r.upstream == Upstream::Trade) {
      paths = {"/trade/" + n, "/trade/" + n + "Request", "/trade/" + n + "RequestMsgType"};
    } else if (r.upstream == Upstream::Quote) {
      paths = {"/hq/HQ" + n + "RequestMsgType", "/hq/HQ" + n + "Request", "/hq/HQ" + n, "/hq/" + n + "Request",
               "/hq/" + n, "/hq/" + n + "RequestMsgType"};
    } else {
      paths = {"/hq/" + n, "/hq/" + std::string(r.alias), "/hq/HQ" + n + "RequestMsgType",
               "/hq/" + std::string(r.alias) + "Request"};
    }
    for (const std::string& p : paths) {
      // Cleared for each path, so exactly one call must appear for each spelling.
      ups.Clear();
      // Dq routes refuse a request without topicId and security (see the subscription test), so
      // they get a minimal valid pair.
      const std::string answer = Ask(p, r.upstream == Upstream::Dq
                                            ? R"({"timeout_sec":3,"params":{"topicId":1,"security":[]}})"
                                            : R"({"timeout_sec":3,"params":{}})");
      // A success answer has an empty err followed by a head that starts with requestId.
      EXPECT_NE(answer.find(R"("err":"","head":{"requestId":)"), std::string::npos) << p << " " << answer;
      const auto calls = ups.Calls();
      ASSERT_EQ(calls.size(), 1u) << p;
      EXPECT_EQ(calls[0].type, r.type) << p;
      EXPECT_EQ(calls[0].cls, r.upstream == Upstream::Dq ? r.request()->full_name() : r.request()->full_name());
      EXPECT_EQ(calls[0].upstream, r.upstream == Upstream::Quote ? "Q" : r.upstream == Upstream::Trade ? "T" : "D");
      // A time-out of 3 must arrive unchanged, as 3.0 seconds.
      EXPECT_EQ(calls[0].timeout, 3.0);
    }
  }
}

// Params are matched to request fields by name. The number 100 fills the string field
// entrustAmount as "100", the string "3" fills the int field clientType as 3, and the unknown key
// "zz" is ignored without refusing the request.
TEST_F(LocalHttpTest, FillsRequestsByFieldNameAndRefusesParamsThatDoNotMap) {
  ASSERT_NE(Ask("/trade/TradeEntrust",
                R"({"timeout_sec":2,"params":{"stockCode":"00700","entrustAmount":100,"clientType":"3","zz":1}})")
                .find(R"("ok":true)"),
            std::string::npos);
  auto calls = ups.Calls();
  ASSERT_EQ(calls.size(), 1u);
  TradeEntrustRequest sent;
  ASSERT_TRUE(sent.ParseFromString(calls[0].bytes));
  EXPECT_EQ(sent.stockcode(), "00700");
  EXPECT_EQ(sent.entrustamount(), "100");
  EXPECT_EQ(sent.clienttype(), 3);

  // HeartBeat routes never read params; a route without params sends defaults.
  ups.Clear();
  // TradeLogout sends a HeartBeat and never reads params, so odd params cause no refusal. The
  // forwarded bytes are empty because every field holds its default.
  Ask("/trade/TradeLogout", R"({"timeout_sec":2,"params":{"x":1,"security":{}}})");
  Ask("/hq/BasicQot", R"({"timeout_sec":2})");
  calls = ups.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cls, "HeartBeat");
  EXPECT_EQ(calls[0].bytes, "");
  EXPECT_EQ(calls[1].bytes, "");

  // What would go out with silently defaulted fields is refused unsent.
  ups.Clear();
  // Params of the wrong shape would otherwise go out with fields left at their defaults.
  // 4294967296 is 2^32, past the int32 maximum of 2147483647, and "three" is no number at all.
  const struct {
    const char* path;
    const char* params;
    const char* err;
  } refused[] = {
      {"/hq/BasicQot", R"({"security":{"dataType":1,"code":"x"},"mktTmType":1})",
       "[params.security] must be an array"},
      {"/trade/TradeEntrust", R"({"clientType":4294967296})", "[params.clientType] must be a whole number within int32"},
      {"/trade/TradeEntrust", R"({"clientType":"three"})", "[params.clientType] must be a whole number within int32"},
      {"/trade/TradeBatchCancelEntrust", R"({"entrustId":"1"})", "[params.entrustId] must be an array"},
  };
  // Every refusal uses the same answer form, with the offending parameter named by its dotted
  // path.
  for (const auto& r : refused) {
    EXPECT_EQ(Ask(r.path, std::string(R"({"timeout_sec":2,"params":)") + r.params + "}"),
              std::string(R"({"data":null,"err":")") + r.err + R"(","head":null,"ok":false})")
        << r.path << r.params;
  }
  // None of the refused requests reached a handler.
  EXPECT_EQ(ups.Count(), 0u);

  // A time-out too large for milliseconds is passed on clamped.
  Ask("/hq/BasicQot", R"({"timeout_sec":1e300})");
  // 1e300 seconds does not fit in milliseconds, so the handler receives kMaxTimeoutSec.
  calls = ups.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].timeout, DEVezoROR::localapi::kMaxTimeoutSec);
}

// Fixes the request id and response time, so expected head texts can be written literally. A null
// payload leaves the payload unset, which is the "no payload" case.
PBResponse Envelope(const std::string& code, const std::string& msg, const google::protobuf::Message* payload) {
  PBResponse res;
  res.set_requestid("rid-1");
  res.set_responsecode(code);
  res.set_responsemsg(msg);
  res.set_responsetime(1700000000123);
  if (payload) res.mutable_payload()->PackFrom(*payload);
  return res;
}

TEST_F(LocalHttpTest, TurnsEveryUpstreamOutcomeIntoOneAnswer) {
  DEVezoROR::original::MsgHead head;
  head.serialNo = 42;
  // %C and %M stand for the response code and message, and headText replaces the first occurrence
  // of each. serialNo 42 comes from the MsgHead passed alongside the envelope.
  const std::string kHead =
      R"({"requestId":"rid-1","responseCode":"%C","responseMsg":"%M","responseTime":1700000000123,"serialNo":42})";
  auto headText = [&](const std::string& code, const std::string& msg) {
    std::string h = kHead;
    h.replace(h.find("%C"), 2, code);
    h.replace(h.find("%M"), 2, msg);
    return h;
  };
  // CommonStringResponse is accepted as the answer of TradeEntrust in these cases, but is the
  // wrong class for TradeQueryRealEntrustList. That mismatch produces the unpack-failure case.
  CommonStringResponse text;
  text.set_data("abc");
  // An empty list answer is reported as data null with ok true.
  TradeQueryRealEntrustListResponse emptyList;

  const struct {
    const char* name;
    const char* path;
    std::function<void(TaskCbk)> reply;
    std::string answer;
  } cases[] = {
      {"link error", "/trade/TradeEntrust",
       [](TaskCbk cbk) { cbk(MakeError(-1, "timeout超时5.00sec"), {}, PBResponse()); },
       R"({"data":null,"err":"timeout超时5.00sec","head":null,"ok":false})"},
      {"coded link error", "/trade/TradeEntrust", [](TaskCbk cbk) { cbk(MakeError(-302, "gone"), {}, PBResponse()); },
       R"({"data":null,"err":"-302:gone","head":null,"ok":false})"},
      {"failure code", "/trade/TradeEntrust",
       [&](TaskCbk cbk) { cbk(MakeSuccess(), head, Envelope("0", "拒绝", nullptr)); },
       R"({"data":null,"err":"0:拒绝","head":)" + headText("0", "拒绝") + R"(,"ok":false})"},
      {"unpack failure", "/trade/TradeQueryRealEntrustList",
       [&](TaskCbk cbk) { cbk(MakeSuccess(), head, Envelope("0000", "ok", &text)); },
       R"({"data":null,"err":"pb payload unpack error","head":)" + headText("0000", "ok") + R"(,"ok":false})"},
      {"no payload", "/trade/TradeEntrust",
       [&](TaskCbk cbk) { cbk(MakeSuccess(), head, Envelope("0000", "ok", nullptr)); },
       R"({"data":null,"err":"pb payload unpack error","head":)" + headText("0000", "ok") + R"(,"ok":false})"},
      {"success with data", "/trade/TradeEntrust",
       [&](TaskCbk cbk) { cbk(MakeSuccess(), head, Envelope("0000", "ok", &text)); },
       R"({"data":{"data":"abc"},"err":"","head":)" + headText("0000", "ok") + R"(,"ok":true})"},
      {"success with null data", "/trade/TradeQueryRealEntrustList",
       [&](TaskCbk cbk) { cbk(MakeSuccess(), head, Envelope("0000", "ok", &emptyList)); },
       R"({"data":null,"err":"","head":)" + headText("0000", "ok") + R"(,"ok":true})"},
      {"answer not UTF-8", "/trade/TradeEntrust",
       [&](TaskCbk cbk) { cbk(MakeSuccess(), head, Envelope("0000", "a\xC3", &text)); },
       R"({"data":null,"err":"[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3","head":null,"ok":false})"},
      {"refused by raising", "/trade/TradeEntrust", [](TaskCbk) { throw std::runtime_error("gate closed"); },
       R"({"data":null,"err":"未知错误（gate closed）","head":null,"ok":false})"},
      {"callback dropped", "/trade/TradeEntrust", [](TaskCbk) {},
       R"({"data":null,"err":"未知错误（request ended without an answer）","head":null,"ok":false})"},
      {"answered twice", "/trade/TradeEntrust",
       [](TaskCbk cbk) {
         // Only the first answer reaches the program. The second is dropped without a second reply
         // on the connection.
         cbk(MakeError(-1, "first"), {}, PBResponse());
         cbk(MakeError(-1, "second"), {}, PBResponse());
       },
       R"({"data":null,"err":"first","head":null,"ok":false})"},
  };
  // Each case installs its own hook and then sends one request. reply is copied into the hook, so
  // the hook keeps no reference into the cases array.
  for (const auto& c : cases) {
    auto reply = c.reply;
    ups.SetPb([reply](const Call&, TaskCbk cbk) { reply(std::move(cbk)); });
    EXPECT_EQ(Ask(c.path, R"({"timeout_sec":5})"), c.answer) << c.name;
  }
}

// A server with no handlers installed must still answer every route family with the catch-all
// error instead of leaving the request hanging. It uses its own port, with no retry.
TEST_F(LocalHttpTest, AnswersWhenAForwardingHandlerWasNeverInstalled) {
  QVRazozProxyServer bare(1, "HTTP行情服务");
  const int p = localtest::PickFreePort();
  bare.Run("127.0.0.1:" + std::to_string(p));
  ASSERT_TRUE(WaitUntil([&] { return bare.IsRunningSuccess(); }));
  Conn c(p);
  for (const char* path : {"/hq/BasicQot", "/trade/TradeLogin", "/hq/Subscribe", "/qv/x"}) {
    const std::string answer = c.Exchange(Post(path, R"({"timeout_sec":1,"params":{"topicId":1,"security":[]}})", p));
    // rfind with position 0 checks only for a prefix, because the text inside the brackets is not
    // fixed here.
    EXPECT_EQ(answer.rfind(R"({"data":null,"err":"未知错误（)", 0), 0u) << path << answer;
    EXPECT_NE(answer.find(R"(）","head":null,"ok":false})"), std::string::npos) << answer;
  }
}

// The forwarded topic is topicId plus 100, as text: 1 gives "101", 0 gives "100", -100 gives "0"
// and 5 gives "105". Each "code" is renamed "securityCode", extra keys such as "x" are dropped,
// and a null or empty security list becomes securityCodes null. Subscribe sends type 9 and
// unsubscribe sends type 10.
TEST_F(LocalHttpTest, SubscriptionsSendTopicPlusOneHundredAndTheRelatedParamText) {
  const struct {
    const char* path;
    const char* params;
    int type;
    const char* topic;
    const char* related;
  } sent[] = {
      {"/hq/Subscribe", R"({"topicId":1,"security":[{"dataType":1,"code":"00700","x":1},{"dataType":2,"code":"AAPL"}]})",
       9, "101", R"({"securityCodes":[{"dataType":1,"securityCode":"00700"},{"dataType":2,"securityCode":"AAPL"}]})"},
      {"/hq/Pushsubscribe", R"({"topicId":0,"security":null})", 9, "100", R"({"securityCodes":null})"},
      {"/hq/Unsubscribe", R"({"topicId":-100,"security":[]})", 10, "0", R"({"securityCodes":null})"},
      {"/hq/PushunsubscribeRequest", R"({"topicId":5,"security":[{"dataType":3,"code":"中"}]})", 10, "105",
       R"({"securityCodes":[{"dataType":3,"securityCode":"中"}]})"},
  };
  for (const auto& s : sent) {
    // Cleared for each row, so calls[0] is that row's request.
    ups.Clear();
    EXPECT_EQ(Ask(s.path, std::string(R"({"timeout_sec":2,"params":)") + s.params + "}"),
              R"({"data":null,"err":"","head":{"requestId":"dq-rid","responseCode":0,"responseMsg":""},"ok":true})")
        << s.path;
    const auto calls = ups.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, s.type);
    PushsubscribeRequest req;  // both classes have the same two fields
    ASSERT_TRUE(req.ParseFromString(calls[0].bytes));
    EXPECT_EQ(req.topicid(), s.topic);
    EXPECT_EQ(req.relatedparam(), s.related);
  }

  // The platform's verdict, and its link errors.
  ups.SetDq([](const Call&, TaskDqCbk cbk) {
    // A non-zero platform code makes ok false and err "1001:M", while the head is still shown.
    qv::dq::PBResponse res;
    res.set_requestid("q1");
    res.set_responsecode(1001);
    res.set_responsemsg("M");
    cbk(MakeSuccess(), DEVezoROR::dq::MsgHead(), res);
  });
  EXPECT_EQ(Ask("/hq/Subscribe", R"({"timeout_sec":2,"params":{"topicId":1,"security":[]}})"),
            R"({"data":null,"err":"1001:M","head":{"requestId":"q1","responseCode":1001,"responseMsg":"M"},"ok":false})");
  // On a link error there is no head, and err carries the link's own text unchanged.
  ups.SetDq([](const Call&, TaskDqCbk cbk) {
    cbk(MakeError(-1, "网络连接断开（Closed）"), DEVezoROR::dq::MsgHead(), qv::dq::PBResponse());
  });
  EXPECT_EQ(Ask("/hq/Subscribe", R"({"timeout_sec":2,"params":{"topicId":1,"security":[]}})"),
            R"({"data":null,"err":"网络连接断开（Closed）","head":null,"ok":false})");

  // Malformed subscriptions fail with the catch-all and send nothing.
  ups.Clear();
  // Each body is missing a field, has a wrong type or is out of range. 2147483648 is past the
  // int32 maximum. 2147483600 fits in int32, but adding 100 gives 2147483700, which does not. 1.5
  // is not a whole number, and -2147483649 is below the int32 minimum.
  for (const char* body :
       {R"({"timeout_sec":2})", R"({"timeout_sec":2,"params":{"security":[]}})",
        R"({"timeout_sec":2,"params":{"topicId":1}})", R"({"timeout_sec":2,"params":{"topicId":"1","security":[]}})",
        R"({"timeout_sec":2,"params":{"topicId":1,"security":"x"}})",
        R"({"timeout_sec":2,"params":{"topicId":1,"security":[{"dataType":"1","code":"x"}]}})",
        R"({"timeout_sec":2,"params":{"topicId":1,"security":[{"dataType":1,"code":5}]}})",
        R"({"timeout_sec":2,"params":{"topicId":2147483648,"security":[]}})",
        R"({"timeout_sec":2,"params":{"topicId":2147483600,"security":[]}})",
        R"({"timeout_sec":2,"params":{"topicId":1.5,"security":[]}})",
        R"({"timeout_sec":2,"params":{"topicId":1,"security":[{"dataType":-2147483649,"code":"x"}]}})"}) {
    const std::string answer = Ask("/hq/Subscribe", body);
    EXPECT_EQ(answer.rfind(R"({"data":null,"err":"未知错误（)", 0), 0u) << body << answer;
    EXPECT_NE(answer.find(R"(","head":null,"ok":false})"), std::string::npos) << answer;
  }
  // None of the malformed subscriptions was forwarded.
  EXPECT_EQ(ups.Count(), 0u);
}

TEST_F(LocalHttpTest, PlatformRoutesPostStringPairsToPlainPathsOnly) {
  // Platform routes pass the whole path as the api name and the params as string pairs, with the
  // time-out unchanged.
  EXPECT_EQ(Ask("/qv/x/y", R"({"timeout_sec":4,"params":{"b":"x","a":"1"}})"),
            R"({"data":{"v":1},"err":"","head":{"respCode":"0000"},"ok":true})");
  auto calls = ups.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].api, "/qv/x/y");
  EXPECT_EQ(calls[0].pairs, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x"}}));
  EXPECT_EQ(calls[0].timeout, 4.0);

  // A failed platform call answers with its error text and null head, dropping the head the
  // handler passed.
  ups.SetPost([](const Call&, FuncJsonCbk cbk) { cbk(false, "20104:密码错误", Json::parse(R"({"h":1})"), 5); });
  EXPECT_EQ(Ask("/qv/login", R"({"timeout_sec":4})"),
            R"({"data":null,"err":"20104:密码错误","head":null,"ok":false})");

  ups.Clear();
  // A param value that is not a string fails with the catch-all, carrying the JSON library's
  // type_error.302 text, and nothing is forwarded.
  const std::string n = Ask("/qv/x", R"({"timeout_sec":4,"params":{"n":5}})");
  EXPECT_EQ(n.rfind(R"({"data":null,"err":"未知错误（[json.exception.type_error.302])", 0), 0u) << n;
  // Paths that are not plain segments are refused as unknown api before any call: an empty tail,
  // an empty segment, percent-encoded ?, #, %, NUL, newline, space or slash, and dot segments,
  // whether encoded or not.
  for (const char* path : {"/qv/", "/qv//x", "/qv/a%3Fb", "/qv/a%23b", "/qv/a%25b", "/qv/a%00b", "/qv/a%0Ab",
                           "/qv/%2E%2E/x", "/qv/a/./b", "/qv/a%20b", "/qv/a%2Fb/../c"}) {
    EXPECT_EQ(Ask(path, R"({"timeout_sec":4})"), R"({"data":null,"err":"unknown api","head":null,"ok":false})")
        << path;
  }
  EXPECT_EQ(ups.Count(), 0u);
}

TEST_F(LocalHttpTest, RefusesWebPagesAndForeignHostsBeforeForwarding) {
  const std::string originAnswer = DEVezoROR::localapi::ShortAnswerText(DEVezoROR::localapi::kErrOriginRefused);
  const std::string hostAnswer = DEVezoROR::localapi::ShortAnswerText(DEVezoROR::localapi::kErrHostRefused);
  EXPECT_EQ(Ask("/trade/TradeEntrust", R"({"timeout_sec":2})", "Origin: http://evil.example\r\n"), originAnswer);
  // A raw request is needed to set a non-loopback Host. Content-Length 17 is the length of
  // {"timeout_sec":2}.
  EXPECT_EQ(conn->Exchange("POST /trade/TradeEntrust HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
                           "\r\nContent-Length: 17\r\n\r\n{\"timeout_sec\":2}"),
            hostAnswer);
  // A web page's GET is refused as a web page, not as a wrong method.
  EXPECT_EQ(conn->Exchange("GET /qv/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n\r\n"), originAnswer);
  // None of the three refusals was forwarded.
  EXPECT_EQ(ups.Count(), 0u);
  // Programs: no Origin and a loopback Host (or none at all).
  EXPECT_NE(conn->Exchange("POST /trade/TradeEntrust HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                           "\r\nContent-Length: 17\r\n\r\n{\"timeout_sec\":2}")
                .find(R"("ok":true)"),
            std::string::npos);
  // An HTTP/1.0 request without a Host header counts as a program too.
  EXPECT_NE(conn->Exchange("POST /trade/TradeEntrust HTTP/1.0\r\nContent-Length: 17\r\n\r\n{\"timeout_sec\":2}")
                .find(R"("ok":true)"),
            std::string::npos);
  // Exactly the two program requests reached the handler.
  EXPECT_EQ(ups.Count(), 2u);
}

// Password values travel in params, in the query string, in a truncated body and in a body refused
// for its time-out. SMS code, phone and token travel in a platform request and its answer. None of
// the values may reach the log, while field names stay, with values shown as "*".
TEST_F(LocalHttpTest, LeavesNoSecretInTheLog) {
  LogCapture logs;
  ups.SetPost([](const Call&, FuncJsonCbk cbk) {
    cbk(true, "", Json::parse(R"({"respCode":"0000"})"), Json::parse(R"({"token":"TOKEN-SECRET-7"})"));
  });
  Ask("/trade/TradeLogin", R"({"timeout_sec":2,"params":{"password":"PW-SECRET-1","authType":"0"}})");
  Ask("/trade/TradeLoginRequest?password=PW-SECRET-2", R"({"timeout_sec":2,"params":{"x":{"password":"PW-SECRET-3"}}})");
  Ask("/trade/TradeLogin", R"({"timeout_sec":2,"params":{"password":"PW-SECRET-4",)");
  Ask("/trade/TradeLogin", R"({"timeout_sec":"x","params":{"password":"PW-SECRET-5"}})");
  EXPECT_EQ(Ask("/qv/sms", R"({"timeout_sec":2,"params":{"smsCode":"SMS-SECRET-6","phone":"PHONE-SECRET"}})"),
            R"({"data":{"token":"TOKEN-SECRET-7"},"err":"","head":{"respCode":"0000"},"ok":true})");
  const std::string text = logs.Text();
  for (const char* secret : {"PW-SECRET", "SMS-SECRET", "PHONE-SECRET", "TOKEN-SECRET"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
  // Names stay visible, so the log still helps.
  EXPECT_NE(text.find(R"("smsCode":"*")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("password":"*")"), std::string::npos) << text;
  // Each request's log line names the service and the client address.
  EXPECT_NE(text.find("OnHandleConnRequest HTTP行情服务 127.0.0.1:"), std::string::npos) << text;
}

// A log line that a reader's terminal or a line-based tool would take as
// more than one line, or as commands: any C0 control, DEL, a C1 control or a
// byte outside well-formed UTF-8.
bool HasRawControlBytes(const std::string& line) {
  // Any C0 control or DEL counts at once. Otherwise the check relies on EscapeForLog returning a
  // view into the input when nothing needs escaping; a view pointing elsewhere, into storage,
  // means a C1 control or ill-formed UTF-8 had to be escaped.
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  std::string storage;
  return Common::EscapeForLog(line, storage).data() != line.data();
}

TEST_F(LocalHttpTest, EscapesOutsideBytesInEveryLogLineAndForwardsThemUnchanged) {
  using namespace std::string_literals;
  LogCapture logs;
  // An upstream answer text with bytes that JSON leaves as they are (DEL, a
  // C1 control).
  const std::string answerMsg = "ok\x7F\xC2\x85";
  CommonStringResponse payload;
  payload.set_data("abc");
  // Every quote or trade call answers success, with answerMsg as its response text and a
  // CommonStringResponse payload.
  ups.SetPb([&](const Call&, TaskCbk cbk) {
    cbk(MakeSuccess(), DEVezoROR::original::MsgHead(), Envelope("0000", answerMsg, &payload));
  });

  // Path and query: percent-encoded control bytes and broken UTF-8, decoded
  // before they reach the log; a header with bytes outside ASCII.
  EXPECT_EQ(Ask("/hq/Basic%00Qot%0D%0AE1231%2000:00:00%20forged%1B%5B2J%FF?q=a%0Ab%00%1B%FE", R"({"timeout_sec":2})",
                "X-Note: a\xFF\xC2\x85z\r\n"),
            R"({"data":null,"err":"unknown api","head":null,"ok":false})");
  // Body strings: controls come back as JSON escapes, DEL and C1 as they are.
  const std::string entrust = "00700\r\nE forged\x1b\x7F\xC2\x85" "\0end"s;
  // The stock code holds CR, LF, ESC, DEL, a C1 control and an embedded NUL. The "s" literal keeps
  // the NUL and the bytes after it.
  const std::string entrustAnswer =
      Ask("/trade/TradeEntrust", Json{{"timeout_sec", 2}, {"params", {{"stockCode", entrust}}}}.dump());
  // The answer carries answerMsg byte for byte, because JSON escapes neither DEL nor C1 controls.
  EXPECT_NE(entrustAnswer.find(R"("responseMsg":")" + answerMsg + "\""), std::string::npos) << entrustAnswer;
  // A body that is no JSON, with broken UTF-8 and controls.
  EXPECT_EQ(Ask("/trade/TradeEntrust", "{\"timeout_sec\":2,\n\x1b\xFF}").rfind(R"({"data":null,"err":")", 0), 0u);
  // Platform pairs.
  const std::string pairValue = "v\r\n\x1b\x7F\xC2\x85" "\0"s;
  EXPECT_EQ(Ask("/qv/x", Json{{"timeout_sec", 2}, {"params", {{"a", pairValue}}}}.dump()),
            R"({"data":{"v":1},"err":"","head":{"respCode":"0000"},"ok":true})");
  // A header holding ESC: the parser refuses the request, which is still
  // logged.
  ASSERT_TRUE(conn->Send("POST /hq/Basic%0AQot HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\x1b[2Jb\r\n"
                         "Content-Length: 2\r\n\r\n{}"));

  // Forwarded unchanged.
  const auto calls = ups.Calls();
  // Only TradeEntrust with a JSON body and the /qv/x call were forwarded. The unknown path, the
  // non-JSON body and the request with the ESC header never were.
  ASSERT_EQ(calls.size(), 2u);
  TradeEntrustRequest forwarded;
  ASSERT_TRUE(forwarded.ParseFromString(calls[0].bytes));
  // The forwarded request keeps every byte of the stock code, including the NUL.
  EXPECT_EQ(forwarded.stockcode(), entrust);
  EXPECT_EQ(calls[1].pairs, (std::map<std::string, std::string>{{"a", pairValue}}));

  // Every request left its lines, escaped.
  ASSERT_TRUE(WaitUntil([&] { return !logs.Find("parseErr=").empty(); })) << logs.Text();
  // Find("") matches every captured line, and each line's text is in .second.
  const auto lines = logs.Find("");
  for (const auto& line : lines) EXPECT_FALSE(HasRawControlBytes(line.second)) << line.second;
  const std::string text = logs.Text();
  // Expected log forms: path and query bytes as \xNN escapes, with the query shown as "q:"
  // followed by its value. Body strings keep the JSON escapes and show DEL and C1 as \x escapes.
  // An unparsable body appears only as its size, and the body sent above is 21 bytes.
  for (const char* shown :
       {"req=POST /hq/Basic\\x00Qot\\x0D\\x0AE1231 00:00:00 forged\\x1B[2J\\xFF q:a\\x0Ab\\x00\\x1B\\xFE",
        R"("stockCode":"00700\r\nE forged\u001b\x7F\xC2\x85\u0000end")", R"("responseMsg":"ok\x7F\xC2\x85")",
        "req=POST /trade/TradeEntrust <21 bytes>"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
}

// After Close, a request on a connection accepted earlier is logged as refused and is not
// forwarded.
TEST_F(LocalHttpTest, ForwardsNothingOnceTheServiceStoppedListening) {
  LogCapture logs;
  ASSERT_NE(Ask("/hq/BasicQot", R"({"timeout_sec":2})").find(R"("ok":true)"), std::string::npos);
  ups.Clear();
  server->Close();
  // Close takes effect at once, before the next request is sent.
  EXPECT_FALSE(server->IsRunning());
  ASSERT_TRUE(conn->Send(Post("/trade/TradeEntrust", R"({"timeout_sec":2})", port)));
  // The log line shows the request was handled, so the count below cannot be checked too early.
  ASSERT_TRUE(WaitUntil([&] { return !logs.Find("refused=service not listening").empty(); }));
  EXPECT_EQ(ups.Count(), 0u);
}

}  // namespace
