// Developer keys the protocol cannot carry, and keys that do not match the
// broker's: in a program of their own, since they change the process-wide
// keys.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "QVRazozProxyClient.h"
#include "sim_keys.h"
#include "sim_trade_server.h"
#include "support/gateway_keys.h"
#include "support/link_fixture.h"
#include "support/log_capture.h"

namespace {

using DEVezoROR::QVRazozProxyClient;
using DEVezoROR::RazozStatus;

using testsupport::Eventually;
using testsupport::LogCapture;

TEST(DeveloperKey, ASignatureThatIsNot128BytesIsRefusedWithAClearErrorAndNothingIsSent) {
  const qvsim::SimKeySet keys = qvsim::GenerateKeySet(1024, 2048);
  ASSERT_EQ(testsupport::InstallGatewayKeys(keys), "");
  qvsim::SimTradeServer sim(keys.broker);
  ASSERT_GT(sim.Start(), 0);
  LogCapture logs;
  std::atomic<int> runErrors{0};
  {
    QVRazozProxyClient client("TCP交易数据源");
    client.SetHandleRunError([&] { ++runErrors; });
    client.Run(sim.Addr(), "t");
    ASSERT_TRUE(Eventually([&] { return runErrors == 1; }));
    EXPECT_EQ(client.GetStatus(), RazozStatus::WaitForInit);
  }
  EXPECT_NE(logs.Text().find("签名为256字节, 协议要求128字节"), std::string::npos);
  EXPECT_EQ(sim.GetStats().inits, 0);
  EXPECT_EQ(sim.GetStats().badSignatures, 0);
}

TEST(DeveloperKey, ABrokerWithAnotherDeveloperKeyRejectsTheInitRequest) {
  const qvsim::SimKeySet gateway = qvsim::GenerateKeySet();
  qvsim::SimKeySet broker = qvsim::GenerateKeySet();
  // The broker knows the platform key the gateway encrypts for, but another
  // developer's public key.
  broker.broker.platformPrivateKey = gateway.broker.platformPrivateKey;
  ASSERT_EQ(testsupport::InstallGatewayKeys(gateway), "");
  qvsim::SimTradeServer sim(broker.broker);
  ASSERT_GT(sim.Start(), 0);
  QVRazozProxyClient client("TCP行情数据源");
  client.Run(sim.Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return sim.GetStats().badSignatures == 1; }));
  EXPECT_EQ(sim.GetStats().inits, 0);
  EXPECT_EQ(client.GetStatus(), RazozStatus::WaitForInit);
}

}  // namespace
