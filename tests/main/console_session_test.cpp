// Whole console sessions of the built program against the simulated broker:
// login with the remember flow, the network step, the commands, a local
// request through the gateway, quitting, and the network step's exit codes.
//
// The simulated platform also serves the connection-point query of the
// network step, as the feature environment's interface host, on a port the
// kernel picked (support/interface_address.h).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QVBuildSettings.h"
#include "common/constant/RequestMsgType.pb.h"
#include "common/response/CommonBoolResponse.pb.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "hq/response/BasicQotResponse.pb.h"
#include "main/console_support.h"
#include "main/gateway_process.h"
#include "common/Notify.pb.h"
#include "sim_broker.h"
#include "support/interface_address.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/impl/cryptopp_impl.h"

namespace {

using consoletest::Config;
using consoletest::Count;
using consoletest::Remembered;
using consoletest::kRunTimeout;
using consoletest::Seen;
using std::chrono::seconds;
using testsupport::GatewayProcess;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// One HTTP POST on a fresh loopback connection. By default reading stops
// once the first answer's body has arrived (the gateway closes nothing);
// `toEnd` reads on until the gateway closes the connection (or 20 s pass),
// so that a second answer to the one request would show.
std::string Post(int port, const std::string& path, const std::string& body, bool toEnd = false) {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return "";
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer;
  if (testsupport::SendAll(fd, request)) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (testsupport::WaitReadable(fd, deadline)) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      if (toEnd) continue;
      const size_t head = answer.find("\r\n\r\n");
      const size_t lengthAt = answer.find("Content-Length: ");
      if (head != std::string::npos && lengthAt != std::string::npos &&
          answer.size() >= head + 4 + std::strtoul(answer.c_str() + lengthAt + 16, nullptr, 10)) {
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

// A trade server that accepts the first `accepted` trade logins and refuses
// the later ones; logouts always succeed. Counts the trade logins it saw.
qvsim::SimTradeServer::RequestHandler TradeLogins(int accepted, std::shared_ptr<std::atomic<int>> seen) {
  return [accepted, seen](const PBRequest& req, PBResponse* res) {
    const int type = req.requestmsgtype();
    if (type != TradeLoginRequestMsgType && type != TradeLogoutRequestMsgType) return true;
    const bool ok = type == TradeLogoutRequestMsgType || ++*seen <= accepted;
    if (!ok) {
      res->set_responsecode("9999");
      res->set_responsemsg("locked");
      return true;
    }
    CommonBoolResponse answer;
    answer.set_success(true);
    res->mutable_payload()->PackFrom(answer);
    return true;
  };
}

class ConsoleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<qvsim::SimBroker>(consoletest::Keys().broker);
    ASSERT_TRUE(broker->Start(testsupport::InterfaceHost(), 0, 0, 0, 0));
    interfaceHost.PointAt(broker->Platform());
    broker->Platform().SetDeviceBound(true);
    ASSERT_TRUE(broker->Platform().WriteCAFile(dir.File("ca.pem")));
    httpPort = testsupport::PickFreePort();
    tcpPort = testsupport::PickFreePort();
    ASSERT_GT(httpPort, 0);
    ASSERT_GT(tcpPort, 0);
    config = consoletest::KeyEntries(dir);
    config["domain"] = broker->Platform().Domain();
    config["caFile"] = "ca.pem";
    config["mobile"] = consoletest::kMobile;
    config["countryCode"] = consoletest::kCountry;
    config["listenHttpPort"] = std::to_string(httpPort);
    config["listenTcpPort"] = std::to_string(tcpPort);
  }

  void TearDown() override { broker->Stop(); }

  std::unique_ptr<GatewayProcess> Start(const std::string& input, bool keepInputOpen,
                                        const std::string& exe = QV_GATEWAY_EXE) {
    WriteFile(dir.File("config.xml"), consoletest::ConfigXml(config));
    auto gateway = std::make_unique<GatewayProcess>(exe, dir.Path(), input, keepInputOpen);
    EXPECT_TRUE(gateway->Started());
    return gateway;
  }

  std::vector<std::string> Leaked(const std::string& output, std::vector<std::string> secrets) {
    secrets.push_back(consoletest::kPassword);
    secrets.push_back(broker->Platform().CurrentToken());
    return consoletest::LeakedSecrets(output, dir.File("log"), secrets);
  }

  TempDir dir;
  std::unique_ptr<qvsim::SimBroker> broker;
  testsupport::InterfaceHostOverride interfaceHost;
  Config config;
  int httpPort = -1;
  int tcpPort = -1;
};

TEST_F(ConsoleSession, LogsInRemembersThePasswordServesCommandsAndQuitsWithinSeconds) {
  broker->Quote().SetRequestHandler(qvsim::AnswerBasicQuotes);
  // Everything typed at once: a wrong password (asked again), the right one,
  // the remember answer, then commands; "q " and "quit" are no commands.
  auto gateway = Start("wrong-1\npass-1234\nYes\nHELP\nInfo\nq \nquit\nlogcache\n", true);
  ASSERT_TRUE(gateway->WaitForOutput("[4] 网络正常！\n", kRunTimeout)) << gateway->Output();
  ASSERT_TRUE(gateway->WaitForOutput("\"QvNo\": \"QV0001\"", kRunTimeout)) << gateway->Output();

  const std::string answer =
      Post(httpPort, "/hq/BasicQot", R"({"timeout_sec":5,"params":{"security":[{"dataType":1,"code":"00700"}]}})");
  EXPECT_NE(answer.find("\"lastPrice\":388.2"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;

  const auto quitAt = std::chrono::steady_clock::now();
  gateway->Write("Q\n");
  EXPECT_EQ(gateway->WaitForExit(seconds(8)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, seconds(8));

  const std::string out = gateway->Output();
  EXPECT_NE(out.find("[1] API权限已开通！\n"
                     "[2] 设备已绑定！\n"
                     "[3] 请输入密码：\n"
                     "*******\n"
                     "[3] 登录失败：请求异常 (20104:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[3] 请输入密码：\n"
                     "*********\n"
                     "[3] 登录成功！是否记住密码？（仅提醒一次）y/yes\n"
                     "[3] 已记住密码，取消记住密码需要手动删除密码缓存！\n"
                     "[4] 网络正常！\n"),
            std::string::npos)
      << out;
  // The help block when the loop starts and for "HELP"; "Info" between rules;
  // "logcache" prints an empty cache; nothing for "q " and "quit".
  EXPECT_EQ(Count(out, "Q,q         - 终止\n"), 2u);
  EXPECT_NE(out.find("\"LoginToken\": \"*\""), std::string::npos);
  EXPECT_NE(out.find("}\n" + consoletest::Rule() + "\n" + consoletest::Rule() + "\n\n" + consoletest::Rule() + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - std::string("手动退出\n\n").size()), "手动退出\n\n");

  const std::string file = ReadFile(dir.File("config.xml"));
  EXPECT_EQ(consoletest::ElementText(file, "rememberPassword"), "1");
  const std::string remembered = consoletest::ElementText(file, "rememberPasswordCache");
  EXPECT_EQ(remembered.size(), 172u);
  EXPECT_EQ(consoletest::FileMode(dir.File("config.xml")), 0600);
  EXPECT_EQ(Leaked(out, {"wrong-1", remembered}), std::vector<std::string>{});
}

TEST_F(ConsoleSession, ARememberedPasswordLogsInWithoutAPromptAndRelogsIn) {
  config["rememberPassword"] = "1";
  const std::string remembered = Remembered(consoletest::kPassword);
  config["rememberPasswordCache"] = remembered;
  auto gateway = Start("relogin\nq\n", false);
  EXPECT_EQ(gateway->WaitForExit(kRunTimeout), 0);
  const std::string out = gateway->Output();
  EXPECT_NE(out.find("[3] 登录成功！（已记住密码，取消记住密码需要手动删除密码缓存）\n[4] 网络正常！\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("请输入密码"), std::string::npos);
  EXPECT_NE(out.find("relogin ok\n"), std::string::npos) << out;
  int logins = 0;
  for (const auto& r : broker->Platform().Requests()) logins += r.path == "/qv/v2/login" ? 1 : 0;
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(consoletest::ElementText(ReadFile(dir.File("config.xml")), "rememberPasswordCache"), remembered);
  EXPECT_EQ(Leaked(out, {remembered}), std::vector<std::string>{});
}

TEST_F(ConsoleSession, AtTheEndOfInputTheGatewayKeepsServingUntilEndedFromOutside) {
  config["rememberPassword"] = "1";
  config["rememberPasswordCache"] = Remembered(consoletest::kPassword);
  auto gateway = Start("", false);  // input ends at once
  ASSERT_TRUE(gateway->WaitForOutput("tradelogout - 交易登出\n" + consoletest::Rule() + "\n", kRunTimeout))
      << gateway->Output();
  // Requests still reach the quote server (its default answer has a head
  // and no payload).
  const std::string answer =
      Post(httpPort, "/hq/BasicQot", R"({"timeout_sec":5,"params":{"security":[{"dataType":1,"code":"00700"}]}})");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"responseCode\":\"0000\""), std::string::npos) << answer;
  EXPECT_EQ(gateway->WaitForExit(std::chrono::milliseconds(0)), -1);
  gateway->Kill();
}

// Texts of the logging library's crash report.
std::vector<std::string> CrashTexts(const std::string& text) {
  std::vector<std::string> found;
  for (const char* mark : {"*** SIGTERM", "*** SIGINT", "stack trace", "received by PID"}) {
    if (text.find(mark) != std::string::npos) found.push_back(mark);
  }
  return found;
}

// Everything under the log folder, one text.
std::string AllLogs(const std::string& logDir) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(logDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) all += ReadFile(it->path().string());
  }
  return all;
}

TEST_F(ConsoleSession, SigtermAndSigintStopTheServingGatewayAsQuitDoesWithinThreeSeconds) {
  config["rememberPassword"] = "1";
  config["rememberPasswordCache"] = Remembered(consoletest::kPassword);
  const struct {
    const char* name;
    int sig;
    bool inputOpen;  // the loop waits for a line; else it waits a second between failed reads
    int signals;     // sent back to back
    std::string line;
  } cases[] = {
      {"SIGTERM while waiting for a line", SIGTERM, true, 1, "收到SIGTERM信号，退出\n"},
      {"SIGINT while waiting for a line", SIGINT, true, 1, "收到SIGINT信号，退出\n"},
      {"SIGTERM after the end of input", SIGTERM, false, 1, "收到SIGTERM信号，退出\n"},
      {"SIGTERM three times", SIGTERM, true, 3, "收到SIGTERM信号，退出\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.File("log"));
    // The quote server leaves a program's request unanswered: the stop must
    // answer it.
    auto held = std::make_shared<std::atomic<bool>>(false);
    broker->Quote().SetRequestHandler([held](const PBRequest& req, PBResponse*) {
      BasicQotRequest ask;
      if (req.requestmsgtype() != HQBasicQotRequestMsgType || !req.payload().UnpackTo(&ask)) return true;
      for (const Security& security : ask.security()) {
        if (security.code() == "09999") *held = true;
      }
      return !*held;
    });
    auto gateway = Start("", c.inputOpen);
    ASSERT_TRUE(gateway->WaitForOutput("tradelogout - 交易登出\n" + consoletest::Rule() + "\n", kRunTimeout))
        << gateway->Output();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return broker->Trade().GetStats().open == 1 && broker->Quote().GetStats().open == 1 &&
                 broker->Push().GetStats().open == 1;
        },
        kRunTimeout));
    auto pending = std::async(std::launch::async, [&] {
      return Post(httpPort, "/hq/BasicQot",
                  R"({"timeout_sec":30,"params":{"security":[{"dataType":1,"code":"09999"}]}})");
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return held->load(); }, kRunTimeout));

    const auto signalledAt = std::chrono::steady_clock::now();
    for (int i = 0; i < c.signals; ++i) gateway->Signal(c.sig);
    // Status 0, not the shutdown watchdog's 10001 (17) after three seconds.
    EXPECT_EQ(gateway->WaitForExit(seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalledAt, seconds(3));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          return broker->Trade().GetStats().open == 0 && broker->Quote().GetStats().open == 0 &&
                 broker->Push().GetStats().open == 0;
        },
        seconds(3)));
    const std::string answer = pending.get();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"ok\":false"), std::string::npos) << answer;
    // The local services are closed.
    const int fd = testsupport::ConnectLoopback(httpPort);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);

    const std::string out = gateway->Output();
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.line.size() + 1)), c.line + "\n") << out;
    EXPECT_EQ(Count(out, c.line), 1u) << out;
    EXPECT_EQ(out.find("手动退出"), std::string::npos);
    EXPECT_EQ(CrashTexts(out), std::vector<std::string>{});
    EXPECT_EQ(CrashTexts(ReadFile(dir.File("stderr.txt"))), std::vector<std::string>{});
    const std::string logs = AllLogs(dir.File("log"));
    EXPECT_EQ(CrashTexts(logs), std::vector<std::string>{});
    // The stop is logged, and reached the end of the shutdown.
    EXPECT_NE(logs.find(std::string("stop signal=") + (c.sig == SIGTERM ? "SIGTERM" : "SIGINT")), std::string::npos);
    EXPECT_NE(logs.find("] core_cleanup ok"), std::string::npos);
  }
}

TEST_F(ConsoleSession, QuitWhileAPlatformPostIsUnderWayEndsWithZeroWithinThreeSecondsAndAnswersItOnce) {
  config["rememberPassword"] = "1";
  config["rememberPasswordCache"] = Remembered(consoletest::kPassword);
  // The platform holds every pass-through post far longer than the exit may take.
  broker->Platform().SetDelayMs(qvsim::PlatformOp::PassThrough, qvsim::SimPlatformServer::kMaxDelayMs);
  auto gateway = Start("", true);
  ASSERT_TRUE(gateway->WaitForOutput("tradelogout - 交易登出\n" + consoletest::Rule() + "\n", kRunTimeout))
      << gateway->Output();

  const std::string path = "/qv/stalled/op";
  auto program = std::async(std::launch::async, [&] {
    return Post(httpPort, path, R"({"timeout_sec":60,"params":{"a":"1"}})", true);
  });
  // The post is under way at the platform.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const auto& r : broker->Platform().Requests()) {
          if (r.path == path) return true;
        }
        return false;
      },
      seconds(20)));

  const auto quitAt = std::chrono::steady_clock::now();
  gateway->Write("q\n");
  EXPECT_EQ(gateway->WaitForExit(seconds(10)), 0) << gateway->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, seconds(3));

  ASSERT_EQ(program.wait_for(seconds(25)), std::future_status::ready);
  const std::string answer = program.get();
  EXPECT_EQ(Count(answer, "HTTP/1.1 200"), 1u) << answer;
  EXPECT_NE(answer.find(R"("err":"网关正在关闭，平台请求已中止")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << answer;
}

TEST_F(ConsoleSession, TradeLoginAndLogoutReportTheirOutcomeWithoutShowingThePassword) {
  config["rememberPassword"] = "0";
  auto tradeLogins = std::make_shared<std::atomic<int>>(0);
  broker->Trade().SetRequestHandler(TradeLogins(1, tradeLogins));
  // The second trade login is refused.
  auto gateway = Start("pass-1234\ntradelogin\nTr9!wq\ntradelogout\ntradelogin\nTr9!wq\nq\n", false);
  EXPECT_EQ(gateway->WaitForExit(kRunTimeout), 0);
  const std::string out = gateway->Output();
  EXPECT_NE(out.find("[3] 登录成功！（不记住密码）\n"), std::string::npos) << out;
  EXPECT_NE(out.find("请输入交易密码：\n******\n交易登录成功！\n交易登出成功！\n"
                     "请输入交易密码：\n******\n交易登录失败！\n手动退出\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(tradeLogins->load(), 2);
  EXPECT_EQ(Leaked(out, {"Tr9!wq"}), std::vector<std::string>{});
}

TEST_F(ConsoleSession, TheReloginLoopEndsWith888WhenReloginFailsAnd8888WhenTheTradeLoginFails) {
  config["rememberPassword"] = "1";
  config["rememberPasswordCache"] = Remembered(consoletest::kPassword);
  const struct {
    const char* name;
    const char* tradePassword;
    int code;
    std::string last;
  } cases[] = {
      // Five characters: no trade login; relogin repeats until refused.
      {"relogin refused", "Tq5!z", 888, "relogin failed 请重试 请求异常 (9410:stop)\n"},
      // Six characters: the trade login after each relogin; it is refused.
      {"trade login refused", "Tq6!zx", 8888, "relogin ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker->Platform().SetRefusal(qvsim::PlatformOp::Login, "", "");
    auto tradeLogins = std::make_shared<std::atomic<int>>(0);
    broker->Trade().SetRequestHandler(TradeLogins(2, tradeLogins));
    auto gateway = Start(std::string("test_relogin_loop_until_failed\n") + c.tradePassword + "\n", false);
    if (c.code == 888) {
      // Two rounds, then the platform refuses the next login.
      ASSERT_TRUE(gateway->WaitForOutput("relogin ok\nrelogin ok\n", kRunTimeout)) << gateway->Output();
      broker->Platform().SetRefusal(qvsim::PlatformOp::Login, "9410", "stop");
    }
    EXPECT_EQ(gateway->WaitForExit(kRunTimeout), Seen(c.code));
    // With six characters: two accepted trade logins, then the refused one.
    EXPECT_EQ(tradeLogins->load(), c.code == 8888 ? 3 : 0);
    const std::string out = gateway->Output();
    // Ended at once: no exit banner after the last text.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.last.size())), c.last) << out;
    EXPECT_EQ(Leaked(out, {c.tradePassword}), std::vector<std::string>{});
  }
}

// The trade link drops and trade logins then go unanswered: the re-login
// gives up once retryConnectTime is used up, and the gateway lives on,
// answering quotes and refusing trade requests, until it is quit.
TEST_F(ConsoleSession, ATradeReloginThatKeepsGoingUnansweredLeavesTheGatewayServing) {
  config["rememberPassword"] = "1";
  config["rememberPasswordCache"] = Remembered(consoletest::kPassword);
  config["retryConnectTime"] = "8";
  auto answerLogins = std::make_shared<std::atomic<bool>>(true);
  auto tradeLogins = std::make_shared<std::atomic<int>>(0);
  broker->Trade().SetRequestHandler([answerLogins, tradeLogins](const PBRequest& req, PBResponse* res) {
    if (req.requestmsgtype() != TradeLoginRequestMsgType) return true;
    ++*tradeLogins;
    if (!answerLogins->load()) return false;
    CommonBoolResponse answer;
    answer.set_success(true);
    res->mutable_payload()->PackFrom(answer);
    return true;
  });
  auto gateway = Start("tradelogin\nTr9!wq\n", true);
  ASSERT_TRUE(gateway->WaitForOutput("交易登录成功！\n", kRunTimeout)) << gateway->Output();
  answerLogins->store(false);
  broker->Trade().DropConnections();
  // Any log file of the run holds the give-up line.
  auto gaveUp = [&] {
    return !consoletest::LeakedSecrets("", dir.File("log"), {"交易登录重连超时，不再重试，请重新交易登录"}).empty();
  };
  ASSERT_TRUE(testsupport::WaitUntil(gaveUp, seconds(60))) << gateway->Output();
  EXPECT_GE(tradeLogins->load(), 2);

  const std::string quote =
      Post(httpPort, "/hq/BasicQot", R"({"timeout_sec":5,"params":{"security":[{"dataType":1,"code":"00700"}]}})");
  EXPECT_NE(quote.find("\"responseCode\":\"0000\""), std::string::npos) << quote;
  const std::string holds = Post(httpPort, "/trade/TradeQueryHoldsList", R"({"timeout_sec":5,"params":{}})");
  EXPECT_NE(holds.find("交易相关接口都必须交易登录成功后才可以调用"), std::string::npos) << holds;
  EXPECT_EQ(gateway->WaitForExit(std::chrono::milliseconds(0)), -1) << "the gateway ended";

  gateway->Write("q\n");
  EXPECT_EQ(gateway->WaitForExit(kRunTimeout), 0);
}

TEST_F(ConsoleSession, NetworkStepFailuresEndWith400And401) {
  config["rememberPassword"] = "1";
  config["rememberPasswordCache"] = Remembered(consoletest::kPassword);
  config["mockPermissionCheck"] = "2";
  config["mockDeviceCheck"] = "1";
  testsupport::LoopbackListener taken;  // a port some other program listens on
  ASSERT_GT(taken.port(), 0);

  {
    SCOPED_TRACE("server list refused");
    broker->Platform().SetRefusal(qvsim::PlatformOp::QueryServer, "9999", "no servers");
    auto gateway = Start("", false);
    EXPECT_EQ(gateway->WaitForExit(kRunTimeout), Seen(400));
    EXPECT_NE(gateway->Output().find("[4] 网络异常：请求异常 (9999:no servers)\n\n" + consoletest::Rule()),
              std::string::npos)
        << gateway->Output();
    broker->Platform().SetRefusal(qvsim::PlatformOp::QueryServer, "", "");
  }
  {
    SCOPED_TRACE("HTTP port taken");
    config["listenHttpPort"] = std::to_string(taken.port());
    auto gateway = Start("", false);
    EXPECT_EQ(gateway->WaitForExit(kRunTimeout), Seen(401));
    const std::string out = gateway->Output();
    EXPECT_NE(out.find("[4] 网络异常："), std::string::npos) << out;
    EXPECT_EQ(out.find("[4] 网络正常！"), std::string::npos) << out;
    EXPECT_EQ(out.find("Q,q"), std::string::npos) << out;
  }
}

TEST_F(ConsoleSession, TheGatewayProgramTakesNoInterfaceAddressFromItsEnvironment) {
  config["rememberPassword"] = "1";
  config["rememberPasswordCache"] = Remembered(consoletest::kPassword);
  // Handed this platform's address in its environment as the tests' build
  // is, the gateway program still asks the build's own interface address for
  // the connection point: whatever answers there (nothing, or a demo's
  // platform under another authority), it is not this platform.
  auto gateway = Start("", false, QV_GATEWAY_PROGRAM_EXE);
  EXPECT_EQ(gateway->WaitForExit(kRunTimeout), Seen(400));
  EXPECT_NE(gateway->Output().find("[4] 网络异常："), std::string::npos) << gateway->Output();
  int logins = 0;
  int connPointQueries = 0;
  for (const auto& r : broker->Platform().Requests()) {
    logins += r.path == "/qv/v2/login" ? 1 : 0;
    connPointQueries += r.path == "/config/conn-point/query" ? 1 : 0;
  }
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(connPointQueries, 0);
}

// A user's program as people write them: Python's http.client on the request
// port and the message classes generated for Python on the push port, against
// the gateway the console started.
constexpr const char* kPythonProgram = R"PY(
import http.client, json, os, socket, struct, sys
sys.path.insert(0, sys.argv[3])
from common.msg import Notify_pb2

push = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=30)
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
conn.request("POST", "/hq/BasicQot",
             json.dumps({"timeout_sec": 5, "params": {"security": [{"dataType": 1, "code": "00700"}]}}),
             {"Content-Type": "application/json"})
answer = conn.getresponse()
body = json.loads(answer.read())
assert answer.status == 200 and body["ok"] is True, body
print("quote", body["data"]["basicQot"][0]["lastPrice"], flush=True)
open(sys.argv[4], "w").close()

data = b""
while len(data) < 151:
    data += push.recv(65536)
assert data[:2] == b"QV", data[:2]
length = struct.unpack_from("<I", data, 10)[0]
while len(data) < 151 + length:
    data += push.recv(65536)
notice = Notify_pb2.PBNotify()
notice.ParseFromString(data[151:151 + length])
print("push", notice.notifyMsgType, notice.notifyId, flush=True)
)PY";

// The project's root, from this file's place in it.
std::string SourceRoot() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/"));
}

TEST_F(ConsoleSession, AProgramInPythonGetsAQuoteAndAPushFromTheConsoleStartedGateway) {
  const std::string python = "/usr/bin/python3";
  if (testsupport::RunCommand(python + " -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-protobuf is not installed (scripts/test.sh installs it)";
  }
  broker->Quote().SetRequestHandler(qvsim::AnswerBasicQuotes);
  // Message classes for Python, generated from the schemas as a program's
  // author would.
  const std::string gen = dir.File("py");
  ASSERT_EQ(testsupport::RunCommand("mkdir -p '" + gen + "' && protoc -I '" + SourceRoot() +
                                    "/src/QVPB/pb_cpp' --python_out='" + gen +
                                    "' common/msg/Notify.proto common/constant/NotifyMsgType.proto"),
            0);
  WriteFile(dir.File("program.py"), kPythonProgram);

  auto gateway = Start("pass-1234\nno\n", true);
  ASSERT_TRUE(gateway->WaitForOutput("[4] 网络正常！\n", kRunTimeout)) << gateway->Output();

  const std::string ready = dir.File("program.ready");
  auto program = std::async(std::launch::async, [&] {
    const std::string cmd = python + " '" + dir.File("program.py") + "' " + std::to_string(httpPort) + " " +
                            std::to_string(tcpPort) + " '" + gen + "' '" + ready + "' 2>&1";
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char chunk[512];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    return out + "exit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, seconds(40)));
  qv::dq::PBNotify notice;
  notice.set_notifymsgtype(static_cast<qv::dq::NotifyMsgType>(5));
  notice.set_notifyid(42);
  // The program's push connection may not be taken by the gateway yet when
  // the ready file appears (the kernel accepts first): the notice is sent
  // again until the program has read one.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return broker->Push().Push(notice) == 1 &&
               program.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
      },
      seconds(40)));
  EXPECT_EQ(program.get(), "quote 388.2\npush 5 42\nexit=0");

  gateway->Write("q\n");
  EXPECT_EQ(gateway->WaitForExit(seconds(8)), 0);
}

}  // namespace
