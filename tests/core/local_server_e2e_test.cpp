// A user's program, played by standard clients (Python's http.client and the
// curl program), asks for a quote through the local HTTP port; the request
// travels over a real quote-request connection to the simulated broker and
// the answer comes back as the answer object.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "QVRazozProxyClient.h"
#include "QVRazozProxyServer.h"
#include "core/local_server_support.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "hq/response/BasicQotResponse.pb.h"
#include "sim_keys.h"
#include "sim_trade_server.h"
#include "support/gateway_keys.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using DEVezoROR::QVRazozProxyClient;
using DEVezoROR::QVRazozProxyServer;
using DEVezoROR::RazozStatus;
using Json = nlohmann::json;
using testsupport::WaitUntil;

// Generated on first call and kept in a static, so every test in this binary uses one key set, and
// the suite setup installs it once.
qvsim::SimKeySet& Keys() {
  static qvsim::SimKeySet keys = qvsim::GenerateKeySet();
  return keys;
}

// Runs a shell command, returning what it printed on standard output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  // Reads until end of stream; the command's exit status is not looked at. If popen fails, the
  // result is empty.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class LocalServerEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), ""); }

  void SetUp() override {
    sim = std::make_unique<qvsim::SimTradeServer>(Keys().broker, "SimQuoteServer");
    // Start reports the bound port; zero or less means it failed.
    ASSERT_GT(sim->Start(), 0);
    // The quote server answers BasicQot with one quote per security asked.
    sim->SetRequestHandler([](const PBRequest& req, PBResponse* res) {
      // Requests other than BasicQot return true with no payload filled in.
      if (req.requestmsgtype() != HQBasicQotRequestMsgType) return true;
      BasicQotRequest ask;
      req.payload().UnpackTo(&ask);
      BasicQotResponse answer;
      for (const Security& s : ask.security()) {
        BasicQot* q = answer.add_basicqot();
        *q->mutable_security() = s;
        // 388.2 is the price the tests later expect back.
        q->set_lastprice(388.2);
      }
      res->mutable_payload()->PackFrom(answer);
      return true;
    });
    quote = std::make_unique<QVRazozProxyClient>("TCP行情数据源");
    // The fixed token is checked later through the simulator's lastToken.
    quote->Run(sim->Addr(), "token-e2e");
    ASSERT_TRUE(quote->WaitFor(RazozStatus::Inited, 10, RazozStatus::WaitForInit));

    server = std::make_unique<QVRazozProxyServer>(1, "HTTP行情服务");
    QVRazozProxyClient* link = quote.get();
    // The server hands each quote request to the link, which must outlive it.
    server->SetHandleProxyToQuote(
        [link](RequestMsgType type, const google::protobuf::Message* msg, DEVezoROR::TaskCbk cbk, double timeout) {
          link->SendReq(type, msg, std::move(cbk), timeout);
        });
    // A port picked as free can be taken before Run binds it. Each attempt waits until the server
    // has either stopped or confirmed it is running, for up to five ports.
    for (int attempt = 0; attempt < 5 && !server->IsRunningSuccess(); ++attempt) {
      port = localtest::PickFreePort();
      server->Run("127.0.0.1:" + std::to_string(port));
      WaitUntil([&] { return !server->IsRunning() || server->IsRunningSuccess(); });
    }
    ASSERT_TRUE(server->IsRunningSuccess());
  }

  void TearDown() override {
    // The server's handler uses the link: the server goes first.
    server.reset();
    quote.reset();
    sim.reset();
  }

  std::unique_ptr<qvsim::SimTradeServer> sim;
  std::unique_ptr<QVRazozProxyClient> quote;
  std::unique_ptr<QVRazozProxyServer> server;
  int port = 0;
};

TEST_F(LocalServerEndToEnd, AProgramGetsAQuoteThroughTheQuoteConnection) {
  testsupport::TempDir dir;
  const std::string script = dir.File("program.py");
  testsupport::WriteFile(script, R"PY(
import http.client, json, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
body = json.dumps({"timeout_sec": 5, "params": {"security": [{"dataType": 1, "code": "00700"}]}})
for path in ("/hq/BasicQot", "/hq/HQBasicQotRequestMsgType"):
    conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    res = conn.getresponse()
    print(res.status, res.getheader("Content-Type"), res.read().decode("utf-8"))
)PY");
  // The script sends the same body to two paths over one kept-alive connection and prints one line
  // per answer: the status, the content type and the body.
  const std::string out = RunCommand("python3 " + script + " " + std::to_string(port));
  // Two answers on one kept-alive connection.
  size_t line = 0;
  for (int i = 0; i < 2; ++i) {
    const size_t end = out.find('\n', line);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string text = out.substr(line, end - line);
    line = end + 1;
    // The status and the exact content-type text, including its letter case, must match.
    const std::string prefix = "200 application/JSON;charset=UTF-8 ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const Json answer = Json::parse(text.substr(prefix.size()));
    EXPECT_EQ(answer["ok"], true) << text;
    EXPECT_EQ(answer["err"], "");
    EXPECT_EQ(answer["data"]["basicQot"][0]["security"]["code"], "00700");
    EXPECT_EQ(answer["data"]["basicQot"][0]["lastPrice"], 388.2);
    EXPECT_EQ(answer["head"]["responseCode"], "0000");
    EXPECT_GT(answer["head"]["serialNo"].get<int>(), 0);
    // The request id must be 36 characters long.
    EXPECT_EQ(answer["head"]["requestId"].get<std::string>().size(), 36u);
  }
  // Both paths reached the simulator, so "/hq/HQBasicQotRequestMsgType" resolves to the same route
  // as "/hq/BasicQot".
  EXPECT_EQ(sim->GetStats().requests, 2);
  EXPECT_EQ(sim->GetStats().lastToken, "token-e2e");
}

TEST_F(LocalServerEndToEnd, CurlSeesTheShortAnswersAndTheWebPageRefusal) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // A GET with no body gets the short answer, which has no head member.
  EXPECT_EQ(RunCommand("curl -s " + url + "/hq/BasicQot"), R"({"data":null,"err":"POST only","ok":false})");
  EXPECT_EQ(RunCommand("curl -s -H 'Origin: http://evil.example' -d '{\"timeout_sec\":5}' " + url + "/hq/BasicQot"),
            DEVezoROR::localapi::ShortAnswerText(DEVezoROR::localapi::kErrOriginRefused));
  // An unknown route gets the full answer with head set to null.
  EXPECT_EQ(RunCommand("curl -s -d '{\"timeout_sec\":5}' " + url + "/trade/Nothing"),
            R"({"data":null,"err":"unknown api","head":null,"ok":false})");
  // None of the refused requests reached the simulator.
  EXPECT_EQ(sim->GetStats().requests, 0);
}

}  // namespace
