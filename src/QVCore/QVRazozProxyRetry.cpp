// The reconnect supervisor: link events only mark what needs recovery (and
// only while the supervisor runs); one thread recovers it in phases: the
// platform re-login, the marked links with fresh server addresses and the
// cached subscriptions, then the trade re-login.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "QVRazozProxy.h"
#include "QVTools.h"
#include "common/constant/RequestMsgType.pb.h"
#include "plateform/request/PushsubscribeRequest.pb.h"
#include "tools/common.h"

namespace DEVezoROR {

namespace {

constexpr const char* kHead = "RetryThread_worker";

// Normal becomes WaitForRetry; WaitForRetry stays; Retrying belongs to the
// supervisor and is never overwritten. The value found is returned.
RetryStatus MarkForRetry(std::atomic<RetryStatus>& status) {
  RetryStatus expected = RetryStatus::Normal;
  status.compare_exchange_strong(expected, RetryStatus::WaitForRetry);
  return expected;
}

}  // namespace

void QVRazozProxy::handleRetryLogin() {
  if (!retryThreadRun.load()) return;
  MarkForRetry(loginRetryStatus);
  LOG(ERROR) << "handleRetryLogin" << " loginRetryStatus=" << EnumToStr(loginRetryStatus.load());
}

void QVRazozProxy::handleRetryQuoteReqConnect() {
  if (!retryThreadRun.load()) return;
  MarkForRetry(quoteReqRetryStatus);
  LOG(ERROR) << "handleRetryQuoteReqConnect" << " quoteReqRetryStatus=" << EnumToStr(quoteReqRetryStatus.load());
}

void QVRazozProxy::handleRetryQuotePushConnect() {
  if (!retryThreadRun.load()) return;
  MarkForRetry(quotePushRetryStatus);
  LOG(ERROR) << "handleRetryQuotePushConnect" << " quotePushRetryStatus=" << EnumToStr(quotePushRetryStatus.load());
}

namespace {

void MarkTrade(const char* name, std::atomic<RetryStatus>& link, std::atomic<RetryStatus>& login,
               const std::atomic<bool>& isTradeLogin) {
  if (MarkForRetry(link) != RetryStatus::Retrying && isTradeLogin.load()) MarkForRetry(login);
  LOG(ERROR) << name << " tradeRetryStatus=" << EnumToStr(link.load()) << " isTradeLogin=" << (isTradeLogin.load() ? 1 : 0)
             << " tradeLoginRetryStatus=" << EnumToStr(login.load());
}

}  // namespace

void QVRazozProxy::handleRetryTradeConnect() {
  if (!retryThreadRun.load()) return;
  MarkTrade("handleRetryTradeConnect", tradeRetryStatus, tradeLoginRetryStatus, isTradeLogin);
}

void QVRazozProxy::handleRetryTradeLogin() {
  if (!retryThreadRun.load()) return;
  MarkTrade("handleRetryTradeLogin", tradeRetryStatus, tradeLoginRetryStatus, isTradeLogin);
}

std::string QVRazozProxy::StatusTail() const {
  return fmt::format(
      " loginRetryStatus={} tradeRetryStatus={} quoteReqRetryStatus={} quotePushRetryStatus={} isTradeLogin={} "
      "tradeLoginRetryStatus={}",
      EnumToStr(loginRetryStatus.load()), EnumToStr(tradeRetryStatus.load()), EnumToStr(quoteReqRetryStatus.load()),
      EnumToStr(quotePushRetryStatus.load()), isTradeLogin.load() ? 1 : 0, EnumToStr(tradeLoginRetryStatus.load()));
}

// ---- thread control: start, stop and join are serialised -------------------

void QVRazozProxy::StartRetryThread() {
  std::lock_guard<std::mutex> lock(retryThreadMutex);
  if (retryThreadRun.load()) return;
  // A thread that was told to stop from its own side has ended or is ending:
  // joined before a new one takes the handle.
  if (retryThread.joinable()) retryThread.join();
  loginRetryStatus = RetryStatus::Normal;
  tradeRetryStatus = RetryStatus::Normal;
  quoteReqRetryStatus = RetryStatus::Normal;
  quotePushRetryStatus = RetryStatus::Normal;
  tradeLoginRetryStatus = RetryStatus::Normal;
  retryThreadRun = true;
  retryThread = std::thread([this] { RetryThread_worker(); });
  retryThreadId.store(retryThread.get_id());
}

void QVRazozProxy::StopRetryThread() {
  {
    std::lock_guard<std::mutex> wake(retryWakeMutex);
    retryThreadRun.store(false);
  }
  retryWake.notify_all();
  // On the supervisor itself: it ends after its current pass, and the next
  // stop from another thread (at the latest Cleanup) joins it.
  if (retryThreadId.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lock(retryThreadMutex);
  if (retryThread.joinable()) retryThread.join();
  retryThreadId.store(std::thread::id());
}

bool QVRazozProxy::RetryPause(int ms) {
  std::unique_lock<std::mutex> lock(retryWakeMutex);
  return !retryWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !retryThreadRun.load(); });
}

// ---- the supervisor thread --------------------------------------------------

// One recovery phase's clock: how long it has lasted and how many attempts
// it made. Check() ends the process once the phase has lasted
// retryConnectTime seconds.
struct QVRazozProxy::RetryPhase {
  QVRazozProxy* self;
  int times = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void Restart() {
    times = 0;
    start = std::chrono::steady_clock::now();
  }

  bool Check() {
    if (!self->retryThreadRun.load()) return false;
    const double use = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (use < self->retryConnectTime.load()) return true;
    self->ExitOnRetryExpiry(use, times);
    return false;  // not reached
  }
};

void QVRazozProxy::ExitOnRetryExpiry(double use, int times) {
  LOG(ERROR) << fmt::format("{} timeout重连超时{:.2f}sec，进程退出", "RetryThread_worker::check", use)
             << " retryConnectTime=" << retryConnectTime.load() << " times=" << times << StatusTail();
  // Straight to the exit: no detach of this thread (another thread may be
  // joining it), only the flag that stops every later step.
  QVTools::QuickExit(10003, 3);
  {
    std::lock_guard<std::mutex> wake(retryWakeMutex);
    retryThreadRun = false;
  }
  retryWake.notify_all();
  std::string err;
  if (!StopAll(3, err)) LOG(WARNING) << "operator() err=" << err;
  QVTools::QuickExit(10002, 0);
  std::quick_exit(10002);  // QuickExit with no delay does not return
}

void QVRazozProxy::RetryThread_worker() {
  LOG(INFO) << kHead << " 开启重连线程 retryConnectTime=" << retryConnectTime.load() << StatusTail();
  RetryPhase phase{this};
  TradeLoginRetry tradeLoginRetry;
  while (retryThreadRun.load()) {
    if (retryPassHook) retryPassHook();
    RetryLoginPhase(phase);
    RetryLinksPhase(phase);
    RetryTradeLoginPhase(tradeLoginRetry);
    RetryPause(100);
  }
  LOG(INFO) << kHead << " 关闭重连线程" << StatusTail();
}

void QVRazozProxy::RetryLoginPhase(RetryPhase& phase) {
  if (loginRetryStatus.load() != RetryStatus::WaitForRetry) return;
  LOG(ERROR) << kHead << " 开始重连登陆 Login retryConnectTime=" << retryConnectTime.load() << StatusTail();
  phase.Restart();
  if (!phase.Check()) return;
  loginRetryStatus = RetryStatus::Retrying;
  tradeRetryStatus = RetryStatus::WaitForRetry;
  quoteReqRetryStatus = RetryStatus::WaitForRetry;
  quotePushRetryStatus = RetryStatus::WaitForRetry;
}

void QVRazozProxy::RetryLinksPhase(RetryPhase& phase) {
  auto waiting = [](const std::atomic<RetryStatus>& s) { return s.load() == RetryStatus::WaitForRetry; };
  if (!waiting(tradeRetryStatus) && !waiting(quoteReqRetryStatus) && !waiting(quotePushRetryStatus)) return;
  if (loginRetryStatus.load() != RetryStatus::Retrying) {
    LOG(ERROR) << kHead << " 开始网络重连 ConnectQuote / ConnectTrade retryConnectTime=" << retryConnectTime.load()
               << StatusTail();
    phase.Restart();
  }
  auto retrying = [](const std::atomic<RetryStatus>& s) { return s.load() == RetryStatus::Retrying; };
  struct Link {
    std::atomic<RetryStatus>& status;
    QVRazozProxyLink& link;
    const char* waitClose;
    const char* waitInit;
  };
  Link links[] = {
      {tradeRetryStatus, *tradeClient, " 网络重连失败 WaitTradeClose Failed", " 网络重连失败 WaitTradeInit Failed"},
      {quoteReqRetryStatus, *quoteReqClient, " 网络重连失败 WaitQuoteReqClose Failed",
       " 网络重连失败 WaitQuoteReqInit Failed"},
      {quotePushRetryStatus, *dqPushClient, " 网络重连失败 WaitQuotePushClose Failed",
       " 网络重连失败 WaitQuotePushInit Failed"},
  };

  // One attempt: true on success, false on a failure (after its pause) or a
  // failed check (`abandon` set).
  auto attempt = [&](bool& abandon) -> bool {
    auto fail = [&](const std::string& line) {
      LOG(ERROR) << kHead << line;
      RetryPause(3000);
      return false;
    };
    if (waiting(tradeRetryStatus)) {
      tradeRetryStatus = RetryStatus::Retrying;
      if (isTradeLogin.load()) tradeLoginRetryStatus = RetryStatus::WaitForRetry;
    }
    if (waiting(quoteReqRetryStatus)) quoteReqRetryStatus = RetryStatus::Retrying;
    if (waiting(quotePushRetryStatus)) quotePushRetryStatus = RetryStatus::Retrying;
    ++phase.times;
    std::string err;
    for (Link& l : links) {
      if (retrying(l.status)) l.link.Close();
    }
    if (retrying(tradeRetryStatus) && retrying(quoteReqRetryStatus) && retrying(quotePushRetryStatus)) {
      loginRetryStatus = RetryStatus::Retrying;
    }
    if (retrying(loginRetryStatus)) {
      Logout();
      if (!Login(10, err)) {
        return fail(fmt::format(" 重连登陆失败 Login Failed times={} err={}", phase.times, err));
      }
      loginRetryStatus = RetryStatus::Normal;
    }
    for (Link& l : links) {
      if (!retrying(l.status)) continue;
      if (!phase.Check()) return abandon = true, false;
      if (!l.link.WaitFor(RazozStatus::Closed, 5, RazozStatus::WaitForClose)) {
        return fail(fmt::format("{} times={}", l.waitClose, phase.times));
      }
    }
    if (retrying(tradeRetryStatus)) {
      if (!phase.Check()) return abandon = true, false;
      if (!QryServerList(10, err)) {
        return fail(fmt::format(" 重连获取tcp服务器列表 QryServerList Failed times={} err={}", phase.times, err));
      }
      tradeClient->Run(GetTradeServerAddr(), GetLoginToken());
    }
    if (retrying(quoteReqRetryStatus) || retrying(quotePushRetryStatus)) {
      if (!phase.Check()) return abandon = true, false;
      if (!QryServerList2(10, err)) {
        return fail(fmt::format(" 重连获取tcp服务器列表 QryServerList2 Failed times={} err={}", phase.times, err));
      }
      if (retrying(quoteReqRetryStatus)) quoteReqClient->Run(GetQuoteReqServerAddr(), GetLoginToken());
      if (retrying(quotePushRetryStatus)) dqPushClient->Run(GetDqPushServerAddrs(), GetLoginToken());
    }
    for (Link& l : links) {
      if (!retrying(l.status)) continue;
      if (!phase.Check()) return abandon = true, false;
      if (!l.link.WaitFor(RazozStatus::Inited, 10, RazozStatus::WaitForInit)) {
        return fail(fmt::format("{} times={}", l.waitInit, phase.times));
      }
    }
    return true;
  };

  while (phase.Check()) {
    bool abandon = false;
    if (attempt(abandon)) {
      const bool quotePushRetry = retrying(quotePushRetryStatus);
      for (Link& l : links) {
        if (retrying(l.status)) l.status = RetryStatus::Normal;
      }
      LOG(ERROR) << kHead << " 网络重连成功 ConnectQuote / ConnectTrade Success times=" << phase.times
                 << StatusTail();
      if (quotePushRetry) ResendPushSubscriptions();
      return;
    }
    if (abandon) return;
  }
}

void QVRazozProxy::ResendPushSubscriptions() {
  std::string list;
  // Held from the copy to the last send: a program's (un)subscription goes
  // wholly before the copy or wholly after the re-send, so the platform never
  // gets back a pair a program has just unsubscribed.
  std::lock_guard<std::mutex> order(dqSubscribeMutex);
  const SubscribeCache cache = GetSubscribeCache();
  if (resendCopiedHook) resendCopiedHook();
  for (const auto& [topic, entries] : cache) {
    if (entries.empty()) continue;
    list += fmt::format(" topicid={}", topic);
    nlohmann::ordered_json codes = nlohmann::ordered_json::array();
    for (const auto& [code, dataType] : entries) {
      nlohmann::ordered_json e;
      e["dataType"] = dataType;
      e["securityCode"] = code;
      codes.push_back(std::move(e));
      list += fmt::format(",{}({})", LogText(code), dataType);
    }
    list += ";";
    nlohmann::ordered_json related;
    related["securityCodes"] = std::move(codes);
    PushsubscribeRequest req;
    req.set_topicid(std::to_string(topic));
    req.set_relatedparam(related.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    dqPushClient->SendReq(qv::dq::PushsubscribeRequestMsgType, &req, nullptr, 10);
  }
  // Logged while still holding dqSubscribeMutex (stateMutex is free): the
  // line is written once per recovery, never on a program's path.
  LOG(ERROR) << fmt::format("{} 网络重连行情订阅 HQSubscribe{}", kHead, list);
}

// Retries of a trade re-login that failed for now (no answer, link error)
// are bounded by retryConnectTime like every phase, but running out ends only
// this phase, as a refusal does: the links and the platform login are fine,
// and every program still needs its quotes.
void QVRazozProxy::RetryTradeLoginPhase(TradeLoginRetry& state) {
  const RetryStatus status = tradeLoginRetryStatus.load();
  if (status != RetryStatus::WaitForRetry) {
    // Normal while a retry was pending: a trade logout cancelled it.
    if (status == RetryStatus::Normal) state.pending = false;
    return;
  }
  if (!state.pending) {
    LOG(ERROR) << kHead << " 开始交易登录重连 TradeLogin retryConnectTime=" << retryConnectTime.load()
               << StatusTail();
    state.pending = true;
    state.start = std::chrono::steady_clock::now();
    state.times = 0;
  }
  // Compare-and-set: a logout's cancel that comes just now still wins.
  RetryStatus waiting = RetryStatus::WaitForRetry;
  if (!tradeLoginRetryStatus.compare_exchange_strong(waiting, RetryStatus::Retrying)) {
    if (waiting == RetryStatus::Normal) state.pending = false;
    return;
  }
  auto TimeUpText = [this] {
    return fmt::format(" retryConnectTime={} 交易登录重连超时，不再重试，请重新交易登录", retryConnectTime.load());
  };
  auto expired = [&] {
    const double use = std::chrono::duration<double>(std::chrono::steady_clock::now() - state.start).count();
    return use >= retryConnectTime.load();
  };
  if (!retryThreadRun.load()) return;
  if (expired()) {
    GiveUpTradeRelogin(state, TimeUpText());
    return;
  }
  ++state.times;
  switch (TradeLoginOnce(10)) {
    case TradeLoginResult::Accepted:
      state.pending = false;
      tradeLoginRetryStatus = RetryStatus::Normal;
      LOG(ERROR) << kHead << " 交易登录重连成功 TradeLogin Success times=" << state.times << StatusTail();
      if (tradeSubscribeCache.load()) {
        tradeClient->SendReq(TradeSubscribeRequestMsgType, nullptr, nullptr, 10);
        LOG(ERROR) << kHead << " 交易登录重连订阅 TradeSubscribe";
      }
      break;
    case TradeLoginResult::Refused:
      // A definite no (wrong or missing trade password, or a logout since):
      // retrying cannot help, and the gate stays closed until the user logs
      // in again.
      GiveUpTradeRelogin(state, " 交易登录被拒绝，不再重试，请重新交易登录");
      break;
    case TradeLoginResult::Failed:
      // Link error or no answer in time: wait and try again in a later pass,
      // after the links phase has had its chance, while time is left.
      LOG(ERROR) << kHead << " 交易登录重连失败 TradeLogin Failed times=" << state.times;
      RetryPause(3000);
      if (!retryThreadRun.load()) break;
      if (expired()) {
        GiveUpTradeRelogin(state, TimeUpText());
        break;
      }
      waiting = RetryStatus::Retrying;
      tradeLoginRetryStatus.compare_exchange_strong(waiting, RetryStatus::WaitForRetry);
      break;
  }
}

void QVRazozProxy::GiveUpTradeRelogin(TradeLoginRetry& state, const std::string& why) {
  state.pending = false;
  LOG(ERROR) << kHead << " 交易登录重连失败 TradeLogin Failed times=" << state.times << why;
}

}  // namespace DEVezoROR
