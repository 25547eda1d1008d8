// The local HTTP service against programs that misbehave or flood it: a
// refusal reaches the program also after the service stopped listening, deep
// bodies are refused without building them, a full worker pool refuses at
// once instead of stalling everybody, and a slowly sent request is no error.

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "QVLocalApi.h"
#include "QVRazozProxyServer.h"
#include "core/local_server_support.h"
#include "support/rss.h"
#include "support/sanitizers.h"
#include "support/wait_until.h"

#if QV_TEST_ASAN
// Freed bodies would otherwise sit in the quarantine and count as resident.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
#endif

namespace {

using DEVezoROR::QVRazozProxyServer;
using DEVezoROR::TaskCbk;
using localtest::Conn;
using localtest::LogCapture;
using localtest::Post;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

using testsupport::RssBytes;

// Quote requests wait here until released (bounded by its own deadline).
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait_for(lock, 20s, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  int Inside() {
    std::lock_guard<std::mutex> lock(mutex);
    return inside;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
};

class LocalGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<QVRazozProxyServer>(1, "HTTP服务");
    server->SetHandleProxyToQuote([this](RequestMsgType, const google::protobuf::Message*, TaskCbk cbk, double) {
      if (blockQuotes) gate.Enter();
      cbk(MakeError(-1, "stand-in upstream"), DEVezoROR::original::MsgHead(), PBResponse());
    });
  }
  void Listen() {
    for (int attempt = 0; attempt < 5 && !server->IsRunningSuccess(); ++attempt) {
      port = localtest::PickFreePort();
      server->Run("127.0.0.1:" + std::to_string(port));
      WaitUntil([&] { return !server->IsRunning() || server->IsRunningSuccess(); });
    }
    ASSERT_TRUE(server->IsRunningSuccess());
  }
  void TearDown() override {
    gate.Open();
    server.reset();
  }

  // Declared before the server, whose workers use it.
  Gate gate;
  std::atomic<bool> blockQuotes{false};
  std::unique_ptr<QVRazozProxyServer> server;
  int port = 0;
};

TEST_F(LocalGuardTest, DeliversTheRefusalOfARequestMadeAfterTheServiceStoppedListening) {
  Listen();
  Conn program(port);
  ASSERT_TRUE(program.Connected());
  // An answered request proves the service took the connection in: one
  // still waiting in the kernel's backlog would be dropped with the listener.
  EXPECT_NE(program.Exchange(Post("/hq/BasicQot", R"({"timeout_sec":2})", port)), "");
  server->Close();
  EXPECT_EQ(program.Exchange(Post("/hq/BasicQot", R"({"timeout_sec":2})", port)),
            DEVezoROR::localapi::ShortAnswerText(DEVezoROR::localapi::kErrNotListening));
}

TEST_F(LocalGuardTest, RefusesDeeplyNestedBodiesWithoutBuildingThem) {
  Listen();
  Conn program(port);
  ASSERT_TRUE(program.Connected());
  const size_t half = (HttpLimits::kMaxBody - 2) / 2;
  const std::string deep = std::string(half, '[') + std::string(half, ']');
  const std::string refusal = DEVezoROR::localapi::ShortAnswerText(DEVezoROR::localapi::kErrBodyTooDeep);
  // A shallow body still parses as before.
  const std::string ok = program.Exchange(Post("/hq/BasicQot", R"({"timeout_sec":2,"params":{}})", port));
  EXPECT_NE(ok.find("stand-in upstream"), std::string::npos) << ok;

  const size_t before = RssBytes();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(program.Exchange(Post("/hq/BasicQot", deep, port)), refusal);
  const size_t after = RssBytes();
  EXPECT_LT(after, before + (64u << 20)) << "before " << before << " after " << after;
}

TEST_F(LocalGuardTest, RefusesAtOnceWhenTooManyRequestsWaitForWorkers) {
  server->SetMaxRequestsWaiting(2);
  blockQuotes = true;
  Listen();
  Conn busy(port);
  ASSERT_TRUE(busy.Connected());
  ASSERT_TRUE(busy.Send(Post("/hq/BasicQot", R"({"timeout_sec":2})", port) +
                        Post("/hq/BasicQot", R"({"timeout_sec":2})", port)));
  ASSERT_TRUE(WaitUntil([&] { return gate.Inside() == 2; }));

  // Another program is answered while both workers still wait.
  Conn other(port);
  ASSERT_TRUE(other.Connected());
  EXPECT_EQ(other.Exchange(Post("/hq/BasicQot", R"({"timeout_sec":2})", port)),
            DEVezoROR::localapi::ShortAnswerText(DEVezoROR::localapi::kErrBusy));
  EXPECT_EQ(gate.Inside(), 2);

  gate.Open();
  for (int i = 0; i < 2; ++i) EXPECT_NE(busy.ReadBody().find("stand-in upstream"), std::string::npos);
  // Room again once they are done.
  blockQuotes = false;
  EXPECT_NE(other.Exchange(Post("/hq/BasicQot", R"({"timeout_sec":2})", port)).find("stand-in upstream"),
            std::string::npos);
}

TEST_F(LocalGuardTest, ARequestSentByteByByteMakesNoWarning) {
  Listen();
  LogCapture logs;
  Conn program(port);
  ASSERT_TRUE(program.Connected());
  const std::string req = Post("/hq/BasicQot", R"({"timeout_sec":2,"params":{}})", port);
  for (char c : req) ASSERT_TRUE(program.Send(std::string(1, c)));
  EXPECT_NE(program.ReadBody().find("stand-in upstream"), std::string::npos);
  EXPECT_TRUE(logs.Find("parseErr=").empty());

  // Bytes that can never parse are logged once.
  Conn bad(port);
  ASSERT_TRUE(bad.Connected());
  ASSERT_TRUE(bad.Send("GE\x01T / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(bad.ReadsEndOfStream());
  ASSERT_TRUE(WaitUntil([&] { return !logs.Find("parseErr=").empty(); }));
  EXPECT_EQ(logs.Find("parseErr=").size(), 1u);
}

TEST(LocalApiCallerNul, RefusesAHostThatHidesANulBehindALoopbackAddress) {
  HttpRequest req;
  req.headers["host"] = std::string("127.0.0.1\0.evil.example", 23);
  EXPECT_EQ(DEVezoROR::localapi::CheckCaller(req, "127.0.0.1:8080"), DEVezoROR::localapi::kErrHostRefused);
  req.headers["host"] = std::string("127.0.0.1\0", 10) + ":8080";
  EXPECT_EQ(DEVezoROR::localapi::CheckCaller(req, "127.0.0.1:8080"), DEVezoROR::localapi::kErrHostRefused);
  req.headers["host"] = "127.0.0.1:8080";
  EXPECT_EQ(DEVezoROR::localapi::CheckCaller(req, "127.0.0.1:8080"), "");
}

}  // namespace
