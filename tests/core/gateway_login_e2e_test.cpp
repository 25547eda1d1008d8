// The whole road of a session: the orchestrator logs in to the simulated
// platform over verified TLS, fetches both server lists, starts every link
// and both local services, and a user's program then gets a quote through
// the quote-request link and a platform answer through a "/qv/" route.
//
// The simulated platform listens on the feature environment's interface
// address (a build setting with a fixed port), which serves the
// connection-point query.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QVBuildSettings.h"
#include "QVRazozProxy.h"
#include "core/local_server_support.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "hq/response/BasicQotResponse.pb.h"
#include "sim_broker.h"
#include "sim_keys.h"
#include "support/link_fixture.h"
#include "support/interface_address.h"
#include "support/gateway_keys.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using DEVezoROR::QVRazozProxy;
using Json = nlohmann::json;
using testsupport::WaitUntil;

constexpr int kTimeoutSec = 10;

qvsim::SimKeySet& Keys() { return testsupport::SharedKeys(); }

class GatewayLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testsupport::InstallGatewayKeys(Keys()), ""); }

  void SetUp() override {
    broker = std::make_unique<qvsim::SimBroker>(Keys().broker);
    ASSERT_TRUE(broker->Start(testsupport::InterfaceHost(), 0, 0, 0, 0));
    interfaceHost.PointAt(broker->Platform());
    // The quote server answers BasicQot with one quote per security asked.
    broker->Quote().SetRequestHandler(qvsim::AnswerBasicQuotes);
    ASSERT_TRUE(broker->Platform().WriteCAFile(dir.File("ca.pem")));
  }

  void TearDown() override {
    // The gateway first: its links and services talk to the broker.
    if (proxy) proxy->Cleanup();
    proxy.reset();
    if (broker) {
      EXPECT_TRUE(broker->Platform().CheckFailures().empty())
          << ::testing::PrintToString(broker->Platform().CheckFailures());
      broker->Stop();
    }
  }

  testsupport::TempDir dir;
  std::unique_ptr<qvsim::SimBroker> broker;
  testsupport::InterfaceHostOverride interfaceHost;
  std::unique_ptr<QVRazozProxy> proxy;
};

TEST_F(GatewayLogin, LogsInStartsEverythingAndServesAProgram) {
  qvsim::SimPlatformServer& platform = broker->Platform();
  proxy = std::make_unique<QVRazozProxy>();
  ASSERT_TRUE(proxy->SetDomain(platform.Domain()));
  proxy->SetSSLFile(dir.File("ca.pem"));
  proxy->SetSSLVerify(true);
  proxy->SetCountryCode("+86");
  proxy->SetMobile("13800000000");
  proxy->SetPassword("pass-1234");

  // The console's steps [1] to [3].
  std::string err;
  ASSERT_TRUE(proxy->CheckApiPermission(kTimeoutSec, err)) << err;
  EXPECT_EQ(proxy->GetApiPermission(), QVRazozProxy::EnApiPermission::Approved);
  ASSERT_TRUE(proxy->CheckDeviceBind(kTimeoutSec, err)) << err;
  ASSERT_FALSE(proxy->IsDeviceBind());
  ASSERT_TRUE(proxy->DeviceBindAuthCode(kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->DeviceBind("123456", kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->CheckDeviceBind(kTimeoutSec, err)) << err;
  EXPECT_TRUE(proxy->IsDeviceBind());
  ASSERT_TRUE(proxy->Login(kTimeoutSec, err)) << err;
  const std::string token = platform.CurrentToken();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(proxy->GetLoginToken(), token);

  // Step [4]: the server lists name the broker's servers.
  ASSERT_TRUE(proxy->QryServerList(kTimeoutSec, err)) << err;
  ASSERT_TRUE(proxy->QryServerList2(kTimeoutSec, err)) << err;
  EXPECT_EQ(proxy->GetTradeServerAddr(), broker->Trade().Addr());
  EXPECT_EQ(proxy->GetQuoteReqServerAddr(), broker->Quote().Addr());
  EXPECT_EQ(proxy->GetDqPushServerAddrs(), broker->Push().Addr());

  // The local services on free loopback ports; a port taken in between by
  // another process makes StartAll report it, and the run is repeated.
  int httpPort = 0;
  int ret = -1;
  for (int attempt = 0; attempt < 3 && ret != 0; ++attempt) {
    if (attempt > 0) {
      std::string stopErr;
      proxy->StopAll(5, stopErr);
    }
    httpPort = localtest::PickFreePort();
    proxy->SetHttpSrvAddr("127.0.0.1:" + std::to_string(httpPort));
    proxy->SetTcpSrvAddr("127.0.0.1:" + std::to_string(localtest::PickFreePort()));
    err.clear();
    ret = proxy->StartAll(8, err);
  }
  ASSERT_EQ(ret, 0) << err;
  ASSERT_TRUE(WaitUntil([&] { return proxy->IsAllInited(); }, std::chrono::seconds(20)));
  EXPECT_EQ(broker->Quote().GetStats().lastToken, token);

  localtest::Conn program(httpPort);
  ASSERT_TRUE(program.Connected());

  // A quote through the quote-request link.
  const std::string quoteBody =
      program.Exchange(localtest::Post("/hq/BasicQot",
                                       R"({"timeout_sec":5,"params":{"security":[{"dataType":1,"code":"00700"}]}})",
                                       httpPort));
  ASSERT_FALSE(quoteBody.empty());
  const Json quote = Json::parse(quoteBody);
  EXPECT_EQ(quote["ok"], true) << quoteBody;
  EXPECT_EQ(quote["err"], "");
  EXPECT_EQ(quote["data"]["basicQot"][0]["security"]["code"], "00700") << quoteBody;
  EXPECT_EQ(quote["data"]["basicQot"][0]["lastPrice"], 388.2);
  EXPECT_EQ(quote["head"]["responseCode"], "0000");

  // A platform call through the "/qv/" pass-through, carrying the token.
  const size_t before = platform.Requests().size();
  const std::string qvBody = program.Exchange(
      localtest::Post("/qv/user/profile", R"({"timeout_sec":5,"params":{"lang":"zh-CN"}})", httpPort));
  ASSERT_FALSE(qvBody.empty());
  const Json qv = Json::parse(qvBody);
  EXPECT_EQ(qv["ok"], true) << qvBody;
  EXPECT_EQ(qv["err"], "");
  EXPECT_EQ(qv["data"], (Json{{"lang", "zh-CN"}})) << qvBody;
  EXPECT_EQ(qv["head"]["respCode"], "0000");
  const auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().path, "/qv/user/profile");
  EXPECT_EQ(requests.back().form.at("token"), token);

  EXPECT_EQ(broker->Quote().GetStats().badSignatures, 0);
  EXPECT_EQ(broker->Trade().GetStats().badSignatures, 0);

  std::string stopErr;
  EXPECT_TRUE(proxy->StopAll(10, stopErr)) << stopErr;
}

}  // namespace
