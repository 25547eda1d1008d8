// The forwarding handlers against the simulated trade server and push
// platform over real loopback links: the trade-login gate, the rewrite of a
// program's trade login, and the push-subscription cache.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QVRazozProxyDqClient.h"
#include "QVRazozProxyServer.h"
#include "core/razoz_proxy_test_support.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "plateform/request/PushsubscribeRequest.pb.h"
#include "plateform/request/PushunsubscribeRequest.pb.h"
#include "support/log_capture.h"

namespace {

using namespace razoztest;
using DEVezoROR::LocalRoute;
using DEVezoROR::Upstream;
using testsupport::LogCapture;

// Exact text the proxy returns for any trade request made while the trade-login flag is off;
// reply.Text() is compared with it byte for byte.
constexpr char kRefusal[] = "交易相关接口都必须交易登录成功后才可以调用";
// Start of the text returned when a program's trade-login password cannot be decrypted; the full
// text is this head, the decrypter's own error, then a closing parenthesis.
constexpr char kAesHead[] = "AES解密错误，请检查秘钥 (";

// Builds an empty request of the message type a route names, by asking protobuf's generated
// factory for that type's prototype and calling New on it; the caller owns the result.
std::unique_ptr<google::protobuf::Message> NewRequest(const LocalRoute& route) {
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(route.request());
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

// "QV" and 149 zero bytes.
bool IsMagicOnlyHead(const DEVezoROR::original::MsgHead& head) {
  // Serializes the head to its fixed wire length, so the check sees the bytes a program would
  // receive; a refused request must carry a head whose only nonzero bytes are the two magic
  // letters.
  char bytes[DEVezoROR::original::HEAD_LEN];
  DEVezoROR::original::WriteMsgHead(head, bytes);
  if (bytes[0] != 'Q' || bytes[1] != 'V') return false;
  for (size_t i = 2; i < sizeof(bytes); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Each test gets a fresh simulated trade server and a fresh proxy whose trade client is connected
// to it over loopback; the gateway keys are installed once, before any test of the suite runs.
class RazozProxyGate : public ::testing::Test {
 protected:
  // An empty string means the keys were installed; any other text is the error and fails the suite
  // setup.
  static void SetUpTestSuite() { ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), ""); }

  void SetUp() override {
    trade = std::make_unique<qvsim::SimTradeServer>(Keys().broker, "SimTrade");
    // Start reports success with a value above zero; the address used by Connect is only valid
    // after it.
    ASSERT_GT(trade->Start(), 0);
    // By default every trade login is answered with success, so Login opens the gate unless a test
    // swaps the handler.
    trade->SetRequestHandler(TradeLoginAnswer(true));
    proxy = std::make_unique<QVRazozProxy>();
    ASSERT_TRUE(Connect(proxy->TradeClient(), trade->Addr()));
  }

  void TearDown() override {
    // Torn down in reverse order of creation: the proxy, which holds the connected client, goes
    // first, so the server is still up while the proxy's links shut down.
    proxy.reset();
    trade.reset();
  }

  // A program's trade login through the gate; waits for its answer.
  void Login(const std::string& plain, Reply& reply) {
    TradeLoginRequest req;
    req.set_password(ProgramPassword(plain));
    // The assertion below sits in a helper, so a failure only returns from Login; callers that
    // depend on the login check IsTradeLogin themselves.
    RazozProxyTestAccess::ToTrade(*proxy, TradeLoginRequestMsgType, &req, reply.Cbk(), 5);
    ASSERT_TRUE(reply.Wait());
  }

  // Number of requests the simulated server has received; used to prove that one passed call makes
  // exactly one frame.
  int TradeRequests() { return trade->GetStats().requests; }

  std::unique_ptr<qvsim::SimTradeServer> trade;
  std::unique_ptr<QVRazozProxy> proxy;
};

// With the gate closed, walks every trade route except login. Each call must be refused before
// ToTrade returns: one callback, code -1, the refusal text, a magic-only head, an empty response,
// and no change to the subscription flag.
TEST_F(RazozProxyGate, EveryTradeRequestIsRefusedBeforeTradeLoginAndNothingIsSent) {
  int checked = 0;
  for (const LocalRoute& route : DEVezoROR::LocalRoutes()) {
    if (route.upstream != Upstream::Trade || route.type == TradeLoginRequestMsgType) continue;
    SCOPED_TRACE(route.name);
    auto msg = NewRequest(route);
    Reply reply;
    RazozProxyTestAccess::ToTrade(*proxy, static_cast<RequestMsgType>(route.type), msg.get(), reply.Cbk(), 5);
    // Refused synchronously, on the calling thread.
    ASSERT_EQ(reply.calls.load(), 1);
    EXPECT_EQ(reply.Code(), -1);
    EXPECT_EQ(reply.Text(), kRefusal);
    EXPECT_TRUE(IsMagicOnlyHead(reply.head));
    EXPECT_EQ(reply.res.ByteSizeLong(), 0u);
    // Even a refused subscribe must leave the subscription flag off.
    EXPECT_FALSE(proxy->IsTradeSubscribed());
    ++checked;
  }
  // Keeps the loop from passing vacuously if the route table or the filter ever leaves nothing to
  // check.
  EXPECT_GT(checked, 20);
  // Frames travel in order on the one connection: had a refused request gone
  // out, it would have arrived before this login.
  Reply login;
  Login("246810", login);
  const auto requests = trade->Requests();
  // A single request means the login was the first and only frame the server saw.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestmsgtype(), TradeLoginRequestMsgType);
}

// After a login, every trade route must reach the server once, with its own type, and its answer
// must be relayed with code 0. Logout is one of the routes and closes the gate, so the login is
// repeated whenever the flag is off before the next route.
TEST_F(RazozProxyGate, EveryTradeRequestPassesUnchangedAfterTradeLogin) {
  int checked = 0;
  for (const LocalRoute& route : DEVezoROR::LocalRoutes()) {
    if (route.upstream != Upstream::Trade || route.type == TradeLoginRequestMsgType) continue;
    SCOPED_TRACE(route.name);
    if (!proxy->IsTradeLogin()) {
      Reply login;
      Login("246810", login);
      ASSERT_TRUE(proxy->IsTradeLogin());
    }
    const int before = TradeRequests();
    auto msg = NewRequest(route);
    Reply reply;
    RazozProxyTestAccess::ToTrade(*proxy, static_cast<RequestMsgType>(route.type), msg.get(), reply.Cbk(), 5);
    // Flags of logout and (un)subscription change before the answer.
    if (route.type == TradeLogoutRequestMsgType) {
      EXPECT_FALSE(proxy->IsTradeLogin());
      EXPECT_EQ(proxy->GetTradePassword(), "");
    }
    if (route.type == TradeSubscribeRequestMsgType) {
      EXPECT_TRUE(proxy->IsTradeSubscribed());
    }
    if (route.type == TradeUnsubscribeRequestMsgType) {
      EXPECT_FALSE(proxy->IsTradeSubscribed());
    }
    // The flags above were checked before waiting, which shows they change when the request
    // passes, not when the answer comes.
    ASSERT_TRUE(reply.Wait());
    EXPECT_EQ(reply.Code(), 0) << reply.Text();
    EXPECT_EQ(reply.res.responsecode(), "0000");
    // Exactly one new frame per passed call, and the next line checks it is this route's type.
    ASSERT_EQ(TradeRequests(), before + 1);
    EXPECT_EQ(trade->Requests().back().requestmsgtype(), route.type);
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

// The subscription flag is kept apart from the login state: logout leaves it set, and the later
// unsubscribe is refused by the closed gate, so it cannot clear the flag. Requests without a
// message (nullptr) are accepted for subscribe, logout and unsubscribe.
TEST_F(RazozProxyGate, TradeSubscriptionFlagSurvivesRefusedRequestsAndLogout) {
  Reply login;
  Login("246810", login);
  Reply subscribe;
  RazozProxyTestAccess::ToTrade(*proxy, TradeSubscribeRequestMsgType, nullptr, subscribe.Cbk(), 5);
  ASSERT_TRUE(subscribe.Wait());
  Reply logout;
  RazozProxyTestAccess::ToTrade(*proxy, TradeLogoutRequestMsgType, nullptr, logout.Cbk(), 5);
  ASSERT_TRUE(logout.Wait());
  EXPECT_TRUE(proxy->IsTradeSubscribed());
  Reply unsubscribe;
  RazozProxyTestAccess::ToTrade(*proxy, TradeUnsubscribeRequestMsgType, nullptr, unsubscribe.Cbk(), 5);
  // No Wait is needed: a refusal calls back before ToTrade returns.
  EXPECT_EQ(unsubscribe.Text(), kRefusal);
  EXPECT_TRUE(proxy->IsTradeSubscribed());
}

// The proxy rewrites a program's trade login before sending it: the password is put into the
// platform's encrypted form, authtype becomes "0" and authparam becomes the device number. The
// stored password is that platform form, and the program still gets the server's answer untouched.
TEST_F(RazozProxyGate, TradeLoginIsRewrittenWithThePlatformEncryptedPassword) {
  TradeLoginRequest req;
  req.set_password(ProgramPassword("135790"));
  req.set_authtype("7");
  req.set_authparam("program-device");
  Reply reply;
  RazozProxyTestAccess::ToTrade(*proxy, TradeLoginRequestMsgType, &req, reply.Cbk(), 5);
  ASSERT_TRUE(reply.Wait());
  // The program's callback gets the answer exactly as it came.
  EXPECT_EQ(reply.Code(), 0);
  // The simulated server puts the plain password it recovered into responsemsg, so "135790" shows
  // the platform form decrypts back to the program's text.
  EXPECT_EQ(reply.res.responsemsg(), "135790");
  CommonBoolResponse answer;
  ASSERT_TRUE(reply.res.payload().UnpackTo(&answer));
  EXPECT_TRUE(answer.success());
  EXPECT_TRUE(proxy->IsTradeLogin());

  const auto requests = trade->Requests();
  ASSERT_EQ(requests.size(), 1u);
  TradeLoginRequest sent;
  ASSERT_TRUE(requests[0].payload().UnpackTo(&sent));
  // 172 characters is the Base64 length of 128 bytes: 43 groups of four characters, since 128 / 3
  // rounds up to 43.
  EXPECT_EQ(sent.password().size(), 172u);
  EXPECT_EQ(PlatformDecrypt(sent.password()), "135790");
  EXPECT_EQ(sent.authtype(), "0");
  EXPECT_EQ(sent.authparam(), QVTools::Singleton()->GetDeviceNo());
  EXPECT_EQ(PlatformDecrypt(proxy->GetTradePassword()), "135790");
}

// The rows show the stored form: a 172-character password is sent and stored as it is, an empty
// one stays empty, and any other length (here one character) is platform-encrypted before it is
// sent.
TEST_F(RazozProxyGate, TradeLoginPasswordOfOddLengthsIsStoredAsTheCredentialRuleSays) {
  const std::string encrypted(172, 'Z');
  struct Case {
    std::string plain;
    std::string sent;  // "" : expect platform encryption of plain
    bool platformEncrypted;
  };
  const std::vector<Case> cases = {{encrypted, encrypted, false}, {"", "", false}, {"1", "", true}};
  for (const Case& c : cases) {
    // The three sizes are 172, 0 and 1, so the trace alone tells which row failed.
    SCOPED_TRACE(c.plain.size());
    Reply reply;
    Login(c.plain, reply);
    TradeLoginRequest sent;
    ASSERT_TRUE(trade->Requests().back().payload().UnpackTo(&sent));
    if (c.platformEncrypted) {
      EXPECT_EQ(PlatformDecrypt(sent.password()), c.plain);
    } else {
      EXPECT_EQ(sent.password(), c.sent);
      EXPECT_EQ(proxy->GetTradePassword(), c.sent);
    }
  }
}

TEST_F(RazozProxyGate, UndecryptableTradeLoginIsRefusedWithNothingSentOrChanged) {
  QVTools* tools = QVTools::Singleton();
  // The program-side key; decrypting with it must give the same error text the proxy reports for a
  // wrong-key password.
  const std::string key = tools->Base64Decode(QVBuildSettings::kKeyBase64);
  std::string err;
  // One whole block whose last plain byte is 0: no valid PKCS#7 padding.
  const std::string twoBlocks = tools->AESEncrypt(key, std::string(15, 'a') + std::string(1, '\0'), err);
  // Fifteen letters and a zero byte make 16 bytes, one whole block; padding adds a second block,
  // giving 32 bytes. Keeping only the first 16 leaves a block that decrypts to a final byte of 0.
  const std::string badPadding = tools->Base64Encode(twoBlocks.substr(0, 16));
  // These 24 characters form an AES-192 key that differs from the program-side key.
  const std::string otherKey = tools->Base64Encode("another-24-byte-aes-key!");
  const std::string wrongKey = ProgramPassword("135790", otherKey);
  std::string wrongKeyErr;
  tools->AESDecrypt(key, tools->Base64Decode(wrongKey), wrongKeyErr);
  // A wrong key usually breaks the padding but not always; without this check that row would
  // expect an empty error and test nothing. The expected text comes from the library itself rather
  // than being written out.
  ASSERT_NE(wrongKeyErr, "") << "the chosen wrong key happens to give valid padding";

  struct Case {
    const char* name;
    std::string password;
    std::string error;
  };
  // The last four rows fail the Base64 check before any decryption: a stray character, a blank, a
  // length of seven, and padding followed by more text.
  const std::vector<Case> cases = {
      {"wrong key", wrongKey, wrongKeyErr},
      {"bad padding", badPadding, "StreamTransformationFilter: invalid PKCS #7 block padding found"},
      {"not whole blocks", tools->Base64Encode("12345"),
       "StreamTransformationFilter: ciphertext length is not a multiple of block size"},
      {"empty", "", "StreamTransformationFilter: ciphertext length is not a multiple of block size"},
      {"not Base64", "@@@@", "password is not Base64 text"},
      {"Base64 with a blank", "QUJD RA==", "password is not Base64 text"},
      {"cut Base64", "QUJDRA=", "password is not Base64 text"},
      {"padding inside", "QQ==QUJD", "password is not Base64 text"},
  };

  Reply login;
  Login("246810", login);
  ASSERT_TRUE(proxy->IsTradeLogin());
  // Snapshot of the stored platform password; no refused login may change it.
  const std::string stored = proxy->GetTradePassword();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TradeLoginRequest req;
    req.set_password(c.password);
    Reply reply;
    RazozProxyTestAccess::ToTrade(*proxy, TradeLoginRequestMsgType, &req, reply.Cbk(), 5);
    ASSERT_EQ(reply.calls.load(), 1);
    EXPECT_EQ(reply.Code(), -1);
    EXPECT_EQ(reply.Text(), kAesHead + c.error + ")");
    EXPECT_TRUE(IsMagicOnlyHead(reply.head));
    EXPECT_EQ(reply.res.ByteSizeLong(), 0u);
    EXPECT_TRUE(proxy->IsTradeLogin());
    EXPECT_EQ(proxy->GetTradePassword(), stored);
  }
  Reply last;
  Login("246810", last);
  // Two requests are the first and last logins; a refused login that had gone out would make the
  // count higher.
  EXPECT_EQ(trade->GetStats().requests, 2);
}

// Eight programs log in at once. Each answer must carry that program's own password, so no login
// is sent or answered with another program's password, and each makes exactly one request.
TEST_F(RazozProxyGate, ConcurrentTradeLoginsEachSendTheirOwnPassword) {
  constexpr int kPrograms = 8;
  std::vector<std::unique_ptr<Reply>> replies;
  std::vector<std::unique_ptr<TradeLoginRequest>> reqs;
  for (int i = 0; i < kPrograms; ++i) {
    replies.push_back(std::make_unique<Reply>());
    reqs.push_back(std::make_unique<TradeLoginRequest>());
    reqs.back()->set_password(ProgramPassword("pw-" + std::to_string(i)));
  }
  std::mutex mutex;
  std::condition_variable cv;
  // Every thread blocks on this flag until all are created, so the eight calls overlap as much as
  // possible.
  bool go = false;
  std::vector<std::thread> programs;
  for (int i = 0; i < kPrograms; ++i) {
    programs.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return go; });
      }
      RazozProxyTestAccess::ToTrade(*proxy, TradeLoginRequestMsgType, reqs[i].get(), replies[i]->Cbk(), 10);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  cv.notify_all();
  // Joining only ends the sending; the answers arrive through the callbacks and are awaited below.
  for (auto& t : programs) t.join();
  for (int i = 0; i < kPrograms; ++i) {
    ASSERT_TRUE(replies[i]->Wait());
    // The simulated platform answers with the password it received.
    EXPECT_EQ(replies[i]->res.responsemsg(), "pw-" + std::to_string(i));
  }
  EXPECT_EQ(trade->GetStats().requests, kPrograms);
}

TEST_F(RazozProxyGate, LateTradeLoginAnswerAfterLogoutDoesNotReopenTheGate) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> held{false};
  auto answer = TradeLoginAnswer(true);
  // Runs on the server's side: a login is held for up to 10 seconds until released. Other types
  // are answered at once, so the logout is not held behind it. The cap keeps a failing test from
  // hanging.
  trade->SetRequestHandler([&](const PBRequest& req, PBResponse* res) {
    if (req.requestmsgtype() == TradeLoginRequestMsgType) {
      held = true;
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    }
    return answer(req, res);
  });
  TradeLoginRequest req;
  req.set_password(ProgramPassword("135790"));
  Reply login;
  RazozProxyTestAccess::ToTrade(*proxy, TradeLoginRequestMsgType, &req, login.Cbk(), 15);
  // Makes sure the login has reached the server before the logout is sent, fixing the order: login
  // sent, logout, login answered.
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));

  // The gate is closed; a logout passes it anyway when the user was logged
  // in, so open it the way an earlier login would have.
  RazozProxyTestAccess::SetTradeLogin(*proxy, true);
  Reply logout;
  RazozProxyTestAccess::ToTrade(*proxy, TradeLogoutRequestMsgType, nullptr, logout.Cbk(), 15);
  // The flag drops when the logout passes, before any answer.
  EXPECT_FALSE(proxy->IsTradeLogin());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  // Both waits are longer than the handler's 10-second hold, so the held login can still be
  // answered.
  ASSERT_TRUE(login.Wait(std::chrono::seconds(15)));
  ASSERT_TRUE(logout.Wait(std::chrono::seconds(15)));
  CommonBoolResponse success;
  ASSERT_TRUE(login.res.payload().UnpackTo(&success));
  EXPECT_TRUE(success.success()) << "the program still sees the answer as it came";
  // The late success must not set the flag again after the logout.
  EXPECT_FALSE(proxy->IsTradeLogin());
}

// Once open, the gate follows the latest login answer. A failed second login closes it, and a
// success payload with response code "9999" also leaves it closed.
TEST_F(RazozProxyGate, FailedSecondLoginClosesTheGate) {
  Reply first;
  Login("246810", first);
  ASSERT_TRUE(proxy->IsTradeLogin());
  trade->SetRequestHandler(TradeLoginAnswer(false));
  Reply second;
  Login("246810", second);
  EXPECT_FALSE(proxy->IsTradeLogin());
  trade->SetResponseCode("9999");
  trade->SetRequestHandler(TradeLoginAnswer(true));
  Reply third;
  Login("246810", third);
  EXPECT_FALSE(proxy->IsTradeLogin()) << "a failure code is no login, whatever the payload says";
}

TEST_F(RazozProxyGate, TradeLoginOnALinkThatIsNotReadyFailsAtOnceAndClosesTheGate) {
  // Never connected, so its trade link is not ready; the flag is forced on to see it cleared.
  QVRazozProxy idle;
  RazozProxyTestAccess::SetTradeLogin(idle, true);
  LogCapture log;
  TradeLoginRequest req;
  req.set_password(ProgramPassword("135790"));
  Reply reply;
  RazozProxyTestAccess::ToTrade(idle, TradeLoginRequestMsgType, &req, reply.Cbk(), 5);
  ASSERT_EQ(reply.calls.load(), 1);
  EXPECT_EQ(reply.Code(), -1);
  EXPECT_FALSE(idle.IsTradeLogin());
  // The log must show the flag as 0 exactly once, proving the failure path cleared it.
  EXPECT_EQ(log.Count("QVRazozProxy::handleHttpToTrade::handleCbk 交易登录 isTradeLogin=0"), 1u) << log.Text();
}

// A second simulated server stands in for the quote service. It echoes the request payload, so
// equal bytes show the proxy forwarded the message unchanged.
TEST_F(RazozProxyGate, QuoteRequestsPassUnchanged) {
  auto quote = std::make_unique<qvsim::SimTradeServer>(Keys().broker, "SimQuote");
  ASSERT_GT(quote->Start(), 0);
  ASSERT_TRUE(Connect(proxy->QuoteReqClient(), quote->Addr()));
  BasicQotRequest msg;
  Security* security = msg.add_security();
  security->set_code("00700");
  security->set_datatype(1);
  Reply reply;
  RazozProxyTestAccess::ToQuote(*proxy, HQBasicQotRequestMsgType, &msg, reply.Cbk(), 5);
  ASSERT_TRUE(reply.Wait());
  EXPECT_EQ(reply.Code(), 0);
  const auto requests = quote->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestmsgtype(), HQBasicQotRequestMsgType);
  EXPECT_EQ(requests[0].payload().SerializeAsString(), reply.res.payload().SerializeAsString());
  // The proxy goes first so its quote link closes while the local quote server is still alive.
  proxy.reset();
}

// ---------------------------------------------------------------------------
// The push-subscription cache.

struct DqReply {
  // Increased only after err and res are written under the mutex, so once Wait sees it above zero
  // those fields hold the answer.
  std::atomic<int> calls{0};
  std::mutex mutex;
  Error err;
  qv::dq::PBResponse res;
  DEVezoROR::TaskDqCbk Cbk() {
    return [this](Error e, DEVezoROR::dq::MsgHead, qv::dq::PBResponse r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        err = std::move(e);
        res = std::move(r);
      }
      ++calls;
    };
  }
  bool Wait() {
    // Polls for up to 10 seconds for the first callback.
    return WaitUntil([this] { return calls.load() > 0; }, std::chrono::seconds(10));
  }
};

using Cache = QVRazozProxy::SubscribeCache;

// Fresh simulated push server and proxy for each test, with the proxy's push client connected.
// GetSubscribeCache returns the cache as a map from numeric topic to its set of security code and
// data type pairs.
class RazozProxyCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), ""); }

  void SetUp() override {
    push = std::make_unique<qvsim::SimPushServer>("SimPush");
    ASSERT_GT(push->Start(), 0);
    proxy = std::make_unique<QVRazozProxy>();
    ASSERT_TRUE(Connect(proxy->DqPushClient(), push->Addr()));
  }
  void TearDown() override {
    proxy.reset();
    push.reset();
  }

  // Sends a (un)subscription and waits for its answer.
  void Send(bool subscribe, const std::string& topic, const std::string& related, double timeout_sec = 5) {
    DqReply reply;
    if (subscribe) {
      PushsubscribeRequest req;
      req.set_topicid(topic);
      req.set_relatedparam(related);
      RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushsubscribeRequestMsgType, &req, reply.Cbk(), timeout_sec);
    } else {
      PushunsubscribeRequest req;
      req.set_topicid(topic);
      req.set_relatedparam(related);
      RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushunsubscribeRequestMsgType, &req, reply.Cbk(), timeout_sec);
    }
    ASSERT_TRUE(reply.Wait());
  }

  // The topic text of the last request the platform received.
  std::string LastTopic() {
    // Empty text when nothing was received; otherwise reads topicid from the newest request, taken
    // as a subscribe.
    const auto requests = push->Requests();
    if (requests.empty()) return "";
    PushsubscribeRequest req;
    requests.back().payload().UnpackTo(&req);
    return req.topicid();
  }

  std::unique_ptr<qvsim::SimPushServer> push;
  std::unique_ptr<QVRazozProxy> proxy;
};

// Two pairs on different data types; kTsla repeats one of them and kAapl adds a new code.
const char kTwo[] = R"({"securityCodes":[{"dataType":20000,"securityCode":"TSLA"},{"dataType":10000,"securityCode":"01810.HK"}]})";
const char kTsla[] = R"({"securityCodes":[{"dataType":20000,"securityCode":"TSLA"}]})";
const char kAapl[] = R"({"securityCodes":[{"dataType":20000,"securityCode":"AAPL"}]})";

// Each step sends one request and checks the whole cache after it, plus exactly one log line
// listing the touched topic's pairs sorted by code. A request is sent even when the cache does not
// change. Topic text becomes a number as the rows show: " +106x" gives 106 and "abc" gives 0.
TEST_F(RazozProxyCache, SubscriptionsAndUnsubscriptionsFollowTheCacheRules) {
  struct Step {
    const char* name;
    bool subscribe;
    const char* topic;
    const char* related;
    Cache expected;
    // An empty value means the line ends right after HQSubscribe, which happens when the touched
    // topic has no pairs left or none were added.
    const char* logged;  // the text after "HQSubscribe"
  };
  const std::vector<Step> steps = {
      {"subscribe two", true, "105", kTwo, {{105, {{"01810.HK", 10000}, {"TSLA", 20000}}}},
       " topicid=105,01810.HK(10000),TSLA(20000);"},
      {"same pair again", true, "105", kTsla, {{105, {{"01810.HK", 10000}, {"TSLA", 20000}}}},
       " topicid=105,01810.HK(10000),TSLA(20000);"},
      {"other topic logs only itself", true, " +106x", kAapl,
       {{105, {{"01810.HK", 10000}, {"TSLA", 20000}}}, {106, {{"AAPL", 20000}}}}, " topicid=106,AAPL(20000);"},
      {"empty list creates nothing", true, "107", R"({"securityCodes":[]})",
       {{105, {{"01810.HK", 10000}, {"TSLA", 20000}}}, {106, {{"AAPL", 20000}}}}, ""},
      {"null list creates nothing", true, "108", R"({"securityCodes":null})",
       {{105, {{"01810.HK", 10000}, {"TSLA", 20000}}}, {106, {{"AAPL", 20000}}}}, ""},
      {"unsubscribe unknown topic", false, "109", kTsla,
       {{105, {{"01810.HK", 10000}, {"TSLA", 20000}}}, {106, {{"AAPL", 20000}}}}, ""},
      {"unsubscribe one", false, "105", kTsla, {{105, {{"01810.HK", 10000}}}, {106, {{"AAPL", 20000}}}},
       " topicid=105,01810.HK(10000);"},
      {"unsubscribe last erases the topic", false, "106", kAapl, {{105, {{"01810.HK", 10000}}}}, ""},
      {"no digits is topic 0", true, "abc", kAapl, {{0, {{"AAPL", 20000}}}, {105, {{"01810.HK", 10000}}}},
       " topicid=0,AAPL(20000);"},
      {"a program's code is logged escaped", true, "111",
       R"({"securityCodes":[{"dataType":20000,"securityCode":"X\nINFO forged\u001b"}]})",
       {{0, {{"AAPL", 20000}}}, {105, {{"01810.HK", 10000}}}, {111, {{"X\nINFO forged\x1b", 20000}}}},
       " topicid=111,X\\x0AINFO forged\\x1B(20000);"},
  };
  int sent = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    LogCapture log;
    Send(s.subscribe, s.topic, s.related);
    ++sent;
    // The running count proves each step, including ones that change nothing, made exactly one
    // request.
    EXPECT_EQ(push->GetStats().requests, sent);
    EXPECT_EQ(proxy->GetSubscribeCache(), s.expected);
    EXPECT_EQ(log.Count(std::string("QVRazozProxy::hqSubscribeCacheLog 当前行情订阅 HQSubscribe") + s.logged + "\n"), 1u)
        << log.Text();
  }
}

// A refusal (code 17) removes only the pairs its own subscription added: TSLA from the earlier
// success stays, 01810.HK goes, and topic 106, left with nothing, is erased. A subscription that
// gets no answer and times out keeps its pairs.
TEST_F(RazozProxyCache, RefusedSubscriptionLeavesTheCacheButATimedOutOneStays) {
  Send(true, "105", kTsla);
  push->SetResponse(17, "refused");
  Send(true, "105", kTwo);  // TSLA was already there; only 01810.HK is new
  // Polled, so the test does not depend on whether the cache changes before or after the callback.
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetSubscribeCache() == Cache{{105, {{"TSLA", 20000}}}}; }));
  Send(true, "106", kAapl);
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetSubscribeCache() == Cache{{105, {{"TSLA", 20000}}}}; }))
      << "a refused topic with nothing left is erased";

  push->SetResponse(0, "");
  // Returning false leaves the request unanswered, so the 0.3-second timeout below ends it.
  push->SetRequestHandler([](const qv::dq::PBRequest&, qv::dq::PBResponse*) { return false; });
  DqReply reply;
  PushsubscribeRequest req;
  req.set_topicid("110");
  req.set_relatedparam(kAapl);
  RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushsubscribeRequestMsgType, &req, reply.Cbk(), 0.3);
  ASSERT_TRUE(reply.Wait());
  // A timeout reaches the callback as a nonzero error code.
  EXPECT_NE(reply.err->first, 0);
  EXPECT_EQ(proxy->GetSubscribeCache(), (Cache{{105, {{"TSLA", 20000}}}, {110, {{"AAPL", 20000}}}}));
}

// An old subscription's refusal does not take out a pair that was
// unsubscribed and subscribed again since; the newer subscription decides.
TEST_F(RazozProxyCache, ARefusalDecidesOnlyForThePairsItsOwnSubscriptionAdded) {
  std::mutex idsMutex;
  std::vector<std::string> ids;  // held subscriptions, in arrival order
  // Subscriptions are held without an answer and their request ids are kept in order; other types,
  // such as the unsubscribe, are answered normally.
  push->SetRequestHandler([&](const qv::dq::PBRequest& req, qv::dq::PBResponse*) {
    if (req.requestmsgtype() != qv::dq::PushsubscribeRequestMsgType) return true;
    std::lock_guard<std::mutex> lock(idsMutex);
    ids.push_back(req.requestid());
    return false;
  });
  auto heldId = [&](size_t i) {
    std::string id;
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(idsMutex);
      if (ids.size() <= i) return false;
      id = ids[i];
      return true;
    }));
    return id;
  };
  // Sends a hand-made refusal frame (code 17) carrying a held request's id straight down the
  // connection, as if the platform had answered that subscription late.
  auto refuse = [&](const std::string& id) {
    qv::dq::PBResponse res;
    res.set_requestid(id);
    res.set_responsecode(17);
    res.set_responsemsg("refused");
    Buffer frame;
    ASSERT_TRUE(DEVezoROR::dq::MakeFrame(DEVezoROR::dq::EN_MSGTYPE_RESP, false, res.SerializeAsString(), frame));
    ASSERT_EQ(push->SendRaw(std::string(frame->begin(), frame->end())), 1);
  };
  auto subscribe = [&](DqReply& reply) {
    PushsubscribeRequest req;
    req.set_topicid("105");
    req.set_relatedparam(kTsla);
    RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushsubscribeRequestMsgType, &req, reply.Cbk(), 10);
  };
  const Cache tsla{{105, {{"TSLA", 20000}}}};

  DqReply first;
  subscribe(first);
  const std::string firstId = heldId(0);
  // Between the two subscriptions the pair is unsubscribed, which empties the cache.
  Send(false, "105", kTsla);
  EXPECT_TRUE(proxy->GetSubscribeCache().empty());
  DqReply second;
  subscribe(second);
  const std::string secondId = heldId(1);
  EXPECT_EQ(proxy->GetSubscribeCache(), tsla);

  refuse(firstId);
  ASSERT_TRUE(first.Wait());
  // The first subscription's pair was removed and added again by the second, so the first refusal
  // must leave it alone.
  EXPECT_EQ(proxy->GetSubscribeCache(), tsla) << "the first refusal is not the second subscription's answer";
  refuse(secondId);
  ASSERT_TRUE(second.Wait());
  EXPECT_TRUE(proxy->GetSubscribeCache().empty());
  // Removes the handler, which refers to this test's locals.
  push->SetRequestHandler(nullptr);
}

// Every malformed relatedparam must throw from ToDq, for subscribe and unsubscribe alike, with no
// callback and no change to the cache. A bad second element rejects a valid first one, so all
// pairs are checked before any is applied. Comments, a non-integer or out-of-range dataType
// (4294967296 is 2 to the 32nd), a missing field, and non-array or non-object shapes are all
// rejected.
TEST_F(RazozProxyCache, BadRelatedParamThrowsBeforeAnythingIsAppliedOrSent) {
  Send(true, "105", kTsla);
  const Cache before = proxy->GetSubscribeCache();
  const char* const bad[] = {
      "not json",
      R"({"securityCodes":[]} // comment)",
      R"(/* c */ {"securityCodes":[]})",
      R"({"securityCodes":[{"dataType":1,"securityCode":"A"},{"dataType":2,"securityCode":3}]})",
      R"({"securityCodes":[{"dataType":1,"securityCode":"A"},{"dataType":"2","securityCode":"B"}]})",
      R"({"securityCodes":[{"dataType":1.5,"securityCode":"A"}]})",
      R"({"securityCodes":[{"securityCode":"A"}]})",
      R"({"securityCodes":[{"dataType":4294967296,"securityCode":"A"}]})",
      R"({"securityCodes":{"dataType":1,"securityCode":"A"}})",
      R"({"securityCodes":["A"]})",
      R"([{"dataType":1,"securityCode":"A"}])",
  };
  for (bool subscribe : {true, false}) {
    for (const char* related : bad) {
      SCOPED_TRACE(related);
      DqReply reply;
      if (subscribe) {
        PushsubscribeRequest req;
        req.set_topicid("105");
        req.set_relatedparam(related);
        EXPECT_ANY_THROW(
            RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushsubscribeRequestMsgType, &req, reply.Cbk(), 5));
      } else {
        PushunsubscribeRequest req;
        req.set_topicid("105");
        req.set_relatedparam(related);
        EXPECT_ANY_THROW(
            RazozProxyTestAccess::ToDq(*proxy, qv::dq::PushunsubscribeRequestMsgType, &req, reply.Cbk(), 5));
      }
      EXPECT_EQ(reply.calls.load(), 0);
      EXPECT_EQ(proxy->GetSubscribeCache(), before);
    }
  }
  // In order on the one connection: a thrown request that had gone out
  // would have arrived before this one.
  Send(true, "999", kAapl);
  // Two requests: the first subscription and this one; none of the throwing calls was sent.
  EXPECT_EQ(push->GetStats().requests, 2);
  // Confirms the last frame the platform received is this subscribe.
  EXPECT_EQ(LastTopic(), "999");
}

// The general push-subscribe type is forwarded without being cached, and its relatedparam is not
// parsed, so text that is not JSON still passes.
TEST_F(RazozProxyCache, OtherPushPlatformRequestsPassWithoutTouchingTheCache) {
  PushsubscribeRequest req;
  req.set_topicid("105");
  req.set_relatedparam("not even json");
  DqReply reply;
  RazozProxyTestAccess::ToDq(*proxy, qv::dq::GeneralPushsubscribeRequestMsgType, &req, reply.Cbk(), 5);
  ASSERT_TRUE(reply.Wait());
  EXPECT_TRUE(proxy->GetSubscribeCache().empty());
  const auto requests = push->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestmsgtype(), qv::dq::GeneralPushsubscribeRequestMsgType);
}

}  // namespace
