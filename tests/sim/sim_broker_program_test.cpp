// The simulated broker as a program: started with fresh keys, the gateway's
// connection logs in to it over loopback.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QVBuildSettings.h"
#include "QVRazozProxyClient.h"
#include "QVTools.h"
#include "common/response/CommonStringResponse.pb.h"
#include "net/http_client.h"
#include "net/impl/curl_http_client.h"
#include "tools/impl/cryptopp_impl.h"
#include "tools/impl/stl_threadpool_impl.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

// `environ` is the test process's own environment; posix_spawn hands it unchanged to the program,
// so the program sees the same variables as the test run.
extern char** environ;

namespace {

using DEVezoROR::QVRazozProxyClient;
using DEVezoROR::RazozStatus;
using testsupport::WaitUntil;

// Deadline of every wait: generous, since sanitizer builds under parallel
// load pause whole processes for seconds.
bool Eventually(const std::function<bool()>& cond) { return WaitUntil(cond, std::chrono::seconds(20)); }

// The program, started with its standard output on a pipe; stopped with
// SIGTERM (by its own pid) when the test ends.
class Program {
 public:
  // The constructor spawns `args[0]` as both the executable path and argv[0], with the child's
  // standard output on the pipe's write end. The child drops the read end. If `pipe` fails, the
  // constructor returns at once with `pid` and `out` still -1, and the test's
  // `ASSERT_GT(program.pid, 0)` stops there. A spawn failure leaves `pid` at -1 as well.
  explicit Program(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    // posix_spawn takes `char* const[]`, hence the const_cast. The pointers refer into `args`,
    // which the caller keeps alive for the whole constructor. The trailing nullptr ends argv as
    // exec requires.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own copy of the write end. Otherwise `read` on `out` would never
    // see end-of-file after the child exits, since a writer would still be open.
    close(fds[1]);
    out = fds[0];
  }
  // This covers a program that was never reaped by Stop, either because Stop was not called or
  // because it timed out. It is killed outright, and `waitpid` collects it so no zombie outlives
  // the test.
  ~Program() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // The next line it prints, waiting at most `timeout_ms`.
  std::string ReadLine(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline && pending.find('\n') == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      // Each poll waits at most 50 ms, so the deadline is rechecked at least that often. A timeout
      // or an interrupted poll simply loops again.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    const size_t end = pending.find('\n');
    const std::string line = pending.substr(0, end);
    // With no newline found, `end` is npos and the whole buffer was returned, so all of it is
    // erased. Otherwise the line and its newline are erased.
    pending.erase(0, end == std::string::npos ? pending.size() : end + 1);
    return line;
  }

  // SIGTERM, then its exit status (-1 when it had to be killed).
  int Stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // This is public so a test can assert that the spawn succeeded before reading from the program.
  pid_t pid = -1;

 private:
  int out = -1;
  bool exited = false;
  std::string pending;  // read but not yet returned
};

TEST(SimBrokerProgram, StartsWithFreshKeysAndTheConnectionLogsInToBothServers) {
  testsupport::TempDir dir;
  Program program({QV_SIM_BROKER_EXE, "--write_keys=" + dir.Path(), "--max_seconds=60", "--heartbeat_sec=20",
                   "--platform_port=0"});
  ASSERT_GT(program.pid, 0);
  // Up to 30 s is allowed for the first line, since key generation and start-up come before it.
  const std::string line = program.ReadLine(30000);
  // "trade=127.0.0.1:<port> quote=127.0.0.1:<port>"
  std::istringstream words(line);
  std::string tradeWord, quoteWord;
  words >> tradeWord >> quoteWord;
  // `rfind(prefix, 0) == 0` is a starts-with test: it only looks for a match at position 0.
  ASSERT_EQ(tradeWord.rfind("trade=127.0.0.1:", 0), 0u) << line;
  ASSERT_EQ(quoteWord.rfind("quote=127.0.0.1:", 0), 0u) << line;
  const std::string trade = tradeWord.substr(6);
  const std::string quote = quoteWord.substr(6);

  std::string err;
  DEVezoROR::QVTools* tools = DEVezoROR::QVTools::Singleton();
  // The keys the program wrote into the temp dir are installed in the process-wide tools
  // singleton, which the clients below rely on when they log in.
  ASSERT_TRUE(tools->SetPlatPubKeyPath(dir.File("plat_pub.pem"), err)) << err;
  ASSERT_TRUE(tools->SetPrivateKeyPath(dir.File("dev_priv.pem"), err)) << err;

  // Each address gets a fresh client running the same sequence: log in, check the heartbeat, then
  // make one echoed request.
  for (const std::string& addr : {trade, quote}) {
    QVRazozProxyClient client("TCP交易数据源");
    client.Run(addr, "token");
    ASSERT_TRUE(client.WaitFor(RazozStatus::Inited, 10, RazozStatus::WaitForInit)) << addr;
    // This is the `--heartbeat_sec=20` given at start, reported back as 20000.
    EXPECT_EQ(client.GetHeartbeatInterval(), 20000);
    // `code` starts at 1 so that a callback which never runs cannot pass for success. The callback
    // stores `done` last, so once `done` reads true, `data` and `code` already hold its values.
    std::atomic<int> code{1};
    CommonStringResponse msg;
    msg.set_data("ping");
    std::string data;
    std::atomic<bool> done{false};
    ASSERT_TRUE(client.SendReq(HQBasicQotRequestMsgType, &msg,
                               [&](Error e, DEVezoROR::original::MsgHead, PBResponse res) {
                                 CommonStringResponse echo;
                                 res.payload().UnpackTo(&echo);
                                 data = echo.data();
                                 code = e->first;
                                 done = true;
                               },
                               5));
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, "ping");
  }
  // This is 0 only when the program exits normally with status 0 on SIGTERM within Stop's wait.
  // Death by the signal gives -1.
  EXPECT_EQ(program.Stop(), 0);
}

// Up to three lines are read, looking for the one that starts "platform=". `substr(9)` drops that
// nine-character prefix.
TEST(SimBrokerProgram, ServesThePlatformUnderTheAuthorityItWrites) {
  testsupport::TempDir dir;
  const std::string ca = dir.File("ca.pem");
  Program program({QV_SIM_BROKER_EXE, "--write_keys=" + dir.Path(), "--max_seconds=60", "--platform_port=0",
                   "--write_ca=" + ca});
  ASSERT_GT(program.pid, 0);
  std::string platform;
  for (int i = 0; i < 3 && platform.empty(); ++i) {
    const std::string line = program.ReadLine(30000);
    if (line.rfind("platform=127.0.0.1:", 0) == 0) platform = line.substr(9);
  }
  ASSERT_FALSE(platform.empty());
  // A port of 0 here would mean the requested port was echoed back instead of the port actually
  // bound.
  ASSERT_NE(platform, "127.0.0.1:0");
  ASSERT_NE(testsupport::ReadFile(ca).find("BEGIN CERTIFICATE"), std::string::npos);

  // The permission query, signed with the build's key and salt, over TLS
  // verified against the written authority.
  Base64_Impl base64;
  AES_ECB_Impl aes;
  aes.SetKey(base64.Decode(QVBuildSettings::kSignKeyBase64));
  const std::string sign =
      base64.Encode(aes.Encrypt(std::string("CHN&13800000000&") + QVBuildSettings::kSignSalt, nullptr, nullptr));
  // Proxies are turned off because the target is loopback. The written CA file is the only
  // authority the TLS check accepts.
  HttpClient<HttpClientImpl, ThreadPoolImpl> client(1);
  client.SetProxy(false);
  client.SetSSLFile(ca);
  const HttpResponse res =
      client.PostSync("https://" + platform + "/qv/developer/apply/status", {},
                      client.ParseParam({{"countryCode", "CHN"}, {"mobile", "13800000000"}, {"sign", sign}}), 10);
  ASSERT_EQ(res.errCode, 0) << res.to_string();
  const nlohmann::json answer = nlohmann::json::parse(res.data, nullptr, false);
  EXPECT_EQ(answer.value("respCode", ""), "0000") << res.data;
  // The permission query answers with the number 2 in `data`.
  EXPECT_EQ(answer.value("data", nlohmann::json()), nlohmann::json(2));
  EXPECT_EQ(program.Stop(), 0);
}

}  // namespace
