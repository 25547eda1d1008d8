// Start and stop of the five endpoints, the console's trade login and
// logout, the keep-alive requests that ride on the links' heartbeats, and the
// link getters of the status report.

#include <fmt/format.h>
#include <glog/logging.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "QVRazozProxy.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "trade/request/TradeQueryHoldsListRequest.pb.h"

namespace DEVezoROR {

namespace {

// Starts and stops the trade, quote-request and quote-push links and the HTTP and TCP servers,
// logs the console in and out of trade, sends the links' keep-alive requests and reports link
// state. StartAll and StopAll issue every Run or Close first. They then poll every 10 ms until all
// endpoints reach the target state, one reports a failure, or the time runs out. Login and logout
// share a promise with the reply callback and wait on its future, so a late reply still has a live
// promise to set.
constexpr char kLinkFailed[] = "{}连接失败，请检查网络连接后重试（{}）。";
// Each of these two messages takes the endpoint's Tips() text first and its address second;
// kLinkUpAgain takes Tips() only.
constexpr char kServerFailed[] = "{}启动失败，请检查本地端口是否被占用（{}）。";
constexpr char kLinkUpAgain[] = "{}异常！请重启软件后重试。";
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr double kTradeLogoutTimeoutSec = 10.0;

// During StartAll a link still in WaitForInit counts as starting, not failed; any other status
// than these two is a failure. IsStopping plays the same role for StopAll.
bool IsStarting(RazozStatus s) { return s == RazozStatus::WaitForInit || s == RazozStatus::Inited; }
bool IsStopping(RazozStatus s) { return s == RazozStatus::WaitForClose || s == RazozStatus::Closed; }

// Waits at most timeout_sec for a result that a reply callback delivers;
// false when none came in time (the callback then still finds the promise).
bool WaitResult(std::future<bool>& result, int timeout_sec) {
  // With no time to wait, only a result already delivered counts: timeout_sec 0 and no answer yet
  // gives false at once.
  if (timeout_sec <= 0) {
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready && result.get();
  }
  if (result.wait_for(std::chrono::seconds(timeout_sec)) != std::future_status::ready) return false;
  return result.get();
}

}  // namespace

// ---------------------------------------------------------------------------
// Address choice: computed afresh at every call, the first list entry only.

std::string QVRazozProxy::GetTradeServerAddr() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  // A non-empty locked address overrides the source choice; otherwise a trade source of "HKG"
  // picks the HK server, and any other value picks the default one.
  if (!tradeSourceLock.empty()) return tradeSourceLock;
  return tradeSource == "HKG" ? tradeServerHKAddr : tradeServerAddr;
}

std::string QVRazozProxy::GetQuoteReqServerAddr() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  if (!quoteReqSourceLock.empty()) return quoteReqSourceLock;
  return dqServerAddrs.empty() ? std::string() : dqServerAddrs.front();
}

std::string QVRazozProxy::GetDqPushServerAddrs() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  if (!quotePushSourceLock.empty()) return quotePushSourceLock;
  return dqPushServerAddrs.empty() ? std::string() : dqPushServerAddrs.front();
}

// ---------------------------------------------------------------------------
// StartAll / StopAll.

int QVRazozProxy::StartAll(int timeout_sec, std::string& err) {
  // Addresses and token are read once, so Run and the failure messages name the same address even
  // if the settings change meanwhile.
  const std::string tradeAddr = GetTradeServerAddr();
  const std::string quoteReqAddr = GetQuoteReqServerAddr();
  const std::string quotePushAddr = GetDqPushServerAddrs();
  const std::string httpAddr = GetHttpSrvAddr();
  const std::string tcpAddr = GetTcpSrvAddr();
  const std::string token = GetLoginToken();

  tradeClient->Run(tradeAddr, token);
  quoteReqClient->Run(quoteReqAddr, token);
  dqPushClient->Run(quotePushAddr, token);
  httpServer->Run(httpAddr);
  tcpServer->Run(tcpAddr);

  // The entries hold references to the locals above, which live for the whole call.
  const struct {
    QVRazozProxyLink* link;
    const std::string& addr;
  } links[] = {{tradeClient.get(), tradeAddr}, {quoteReqClient.get(), quoteReqAddr}, {dqPushClient.get(), quotePushAddr}};
  const struct {
    QVRazozProxyServer* server;
    const std::string& addr;
  } servers[] = {{httpServer.get(), httpAddr}, {tcpServer.get(), tcpAddr}};

  int ret = 0;
  const auto start = std::chrono::steady_clock::now();
  // Widened before multiplying so that a large timeout_sec cannot overflow int; 5 s gives a 5000
  // ms limit.
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout_sec) * 1000);
  while (std::chrono::steady_clock::now() - start < limit) {
    if (IsAllInited()) return 0;
    for (const auto& l : links) {
      if (!IsStarting(l.link->GetStatus())) {
        // Failures are summed by kind, 1 per link and 100 per server; one failed link plus one
        // failed server returns 101.
        ret += 1;
        err += fmt::format(kLinkFailed, l.link->Tips(), l.addr);
      }
    }
    for (const auto& s : servers) {
      if (!s.server->IsRunning()) {
        ret += 100;
        err += fmt::format(kServerFailed, s.server->Tips(), s.addr);
      }
    }
    // The first poll that finds any failure ends the wait, so err holds only that poll's messages.
    if (ret != 0) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return IsAllInited() ? 0 : ret;
}

bool QVRazozProxy::StopAll(int timeout_sec, std::string& err) {
  QVRazozProxyLink* const links[] = {tradeClient.get(), quoteReqClient.get(), dqPushClient.get()};
  // Close is skipped for a link already Closed and a server not running, so StopAll can run again
  // after a partial stop.
  for (QVRazozProxyLink* link : links) {
    if (link->GetStatus() != RazozStatus::Closed) link->Close();
  }
  if (httpServer->IsRunning()) httpServer->Close();
  if (tcpServer->IsRunning()) tcpServer->Close();

  int ret = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout_sec) * 1000);
  while (std::chrono::steady_clock::now() - start < limit) {
    if (IsAllClosed()) return true;
    for (QVRazozProxyLink* link : links) {
      if (!IsStopping(link->GetStatus())) {
        ret += 1;
        err += fmt::format(kLinkUpAgain, link->Tips());
      }
    }
    if (ret != 0) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return IsAllClosed();
}

bool QVRazozProxy::IsAllInited() const {
  // Servers must report IsRunningSuccess here, while StartAll's loop only checks IsRunning, so a
  // server still starting neither fails nor completes the start.
  return tradeClient->GetStatus() == RazozStatus::Inited && quoteReqClient->GetStatus() == RazozStatus::Inited &&
         dqPushClient->GetStatus() == RazozStatus::Inited && httpServer->IsRunningSuccess() &&
         tcpServer->IsRunningSuccess();
}

bool QVRazozProxy::IsAllClosed() const {
  return tradeClient->GetStatus() == RazozStatus::Closed && quoteReqClient->GetStatus() == RazozStatus::Closed &&
         dqPushClient->GetStatus() == RazozStatus::Closed && !httpServer->IsRunning() && !tcpServer->IsRunning();
}

// ---------------------------------------------------------------------------
// The console's trade login and logout.

bool QVRazozProxy::TradeLogin(int timeout_sec) { return TradeLoginOnce(timeout_sec) == TradeLoginResult::Accepted; }

QVRazozProxy::TradeLoginResult QVRazozProxy::TradeLoginOnce(int timeout_sec) {
  uint64_t generation = 0;
  // TakeTradeLoginTurn returns the stored password and fills generation, which the callback later
  // compares with tradeLoginGeneration; an empty password means there is nothing to log in with.
  const std::string stored = TakeTradeLoginTurn(generation);
  if (stored.empty()) {
    LOG(ERROR) << "TradeLogin" << "密码参数错误";
    return TradeLoginResult::Refused;
  }
  auto promise = std::make_shared<std::promise<TradeLoginResult>>();
  std::future<TradeLoginResult> result = promise->get_future();
  // The request times out when the wait does, so what the console is told
  // and what the gate shows come from the same answer (or its absence).
  // An answer that comes after a logout (or a newer login) is not this
  // login's to retry: the user has decided since.
  SendTradeLogin(stored, generation, timeout_sec > 0 ? timeout_sec : 0, "TradeLogin::cbk",
                 [this, promise, generation](bool isLogin, Error err, original::MsgHead, PBResponse) {
                   // Accepted when logged in. Failed only for a non-zero error while the
                   // generation is unchanged. Refused otherwise, including a rejection without an
                   // error code.
                   TradeLoginResult r = TradeLoginResult::Refused;
                   if (isLogin) {
                     r = TradeLoginResult::Accepted;
                   } else if (err && err->first != 0 && tradeLoginGeneration.load() == generation) {
                     r = TradeLoginResult::Failed;
                   }
                   promise->set_value(r);
                 });
  const auto wait = std::chrono::seconds(timeout_sec > 0 ? timeout_sec : 0);
  // No answer within the wait counts as Failed. With timeout_sec 0, only an answer already
  // delivered is seen.
  if (result.wait_for(wait) != std::future_status::ready) return TradeLoginResult::Failed;
  return result.get();
}

bool QVRazozProxy::TradeLogout(int timeout_sec) {
  // The stored password goes before the logout is sent, not after its
  // answer: a re-login starting in between would otherwise log in again.
  EndTradeSession();
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> result = promise->get_future();
  // The request keeps its own fixed 10 s limit, independent of timeout_sec, so WaitResult may give
  // up before the callback sets the promise.
  tradeClient->SendReq(
      TradeLogoutRequestMsgType, nullptr,
      [promise](Error err, original::MsgHead, PBResponse res) { promise->set_value(AnswerSaysSuccess(err, res)); },
      kTradeLogoutTimeoutSec);
  return WaitResult(result, timeout_sec);
}

// ---------------------------------------------------------------------------
// Keep-alive requests, on the links' heartbeat-timer threads.

void QVRazozProxy::SendTradeHeartbeat() {
  // No holdings query is sent as a keep-alive before trade login.
  if (!isTradeLogin.load()) return;
  TradeQueryHoldsListRequest req;
  req.set_exchangetype("K");
  tradeClient->SendHeartbeat(TradeQueryHoldsListRequestMsgType, &req);
}

void QVRazozProxy::SendQuoteReqHeartbeat() {
  // The request names two fixed securities, each with its own datatype value, and goes out through
  // SendHeartbeat like the trade one.
  BasicQotRequest req;
  Security* first = req.add_security();
  first->set_code("01810.HK");
  first->set_datatype(10000);
  Security* second = req.add_security();
  second->set_code("TSLA");
  second->set_datatype(20000);
  quoteReqClient->SendHeartbeat(HQBasicQotRequestMsgType, &req);
}

// The push platform's heartbeat frame is all it needs.
void QVRazozProxy::SendQuotePushHeartbeat() {}

// ---------------------------------------------------------------------------
// Link getters.

std::string QVRazozProxy::GetTradeStatus() const { return EnumToStr(tradeClient->GetStatus()); }
std::string QVRazozProxy::GetQuoteReqStatus() const { return EnumToStr(quoteReqClient->GetStatus()); }
std::string QVRazozProxy::GetQuotePushStatus() const { return EnumToStr(dqPushClient->GetStatus()); }
// Each getter reads the link's current value at call time; nothing is cached in the proxy.
int QVRazozProxy::GetTradeHeartbeatInterval() const { return tradeClient->GetHeartbeatInterval(); }
int QVRazozProxy::GetQuoteReqHeartbeatInterval() const { return quoteReqClient->GetHeartbeatInterval(); }
int QVRazozProxy::GetQuotePushHeartbeatInterval() const { return dqPushClient->GetHeartbeatInterval(); }
uint32_t QVRazozProxy::GetTradeIncrementId() const { return tradeClient->GetIncrementId(); }
uint32_t QVRazozProxy::GetQuoteReqIncrementId() const { return quoteReqClient->GetIncrementId(); }
uint32_t QVRazozProxy::GetTradeBufferSize() const { return tradeClient->GetBufferSize(); }
uint32_t QVRazozProxy::GetQuoteReqBufferSize() const { return quoteReqClient->GetBufferSize(); }
uint32_t QVRazozProxy::GetQuotePushBufferSize() const { return dqPushClient->GetBufferSize(); }

}  // namespace DEVezoROR
