#pragma once

// What the orchestrator's tests share: a door to its private handlers and
// fields, the simulated trade, quote and push servers with the gateway's
// keys installed, and small helpers for reply callbacks.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QVBuildSettings.h"
#include "QVRazozProxy.h"
#include "QVTools.h"
#include "common/response/CommonBoolResponse.pb.h"
#include "sim_keys.h"
#include "sim_push_server.h"
#include "sim_trade_server.h"
#include "support/link_fixture.h"
#include "support/gateway_keys.h"
#include "support/wait_until.h"
#include "tools/impl/cryptopp_impl.h"
#include "trade/request/TradeLoginRequest.pb.h"

namespace DEVezoROR {

// The orchestrator's private side, for tests only.
struct RazozProxyTestAccess {
  static void ToTrade(QVRazozProxy& p, RequestMsgType type, const google::protobuf::Message* msg, TaskCbk cbk,
                      double timeout_sec) {
    p.handleHttpToTrade(type, msg, std::move(cbk), timeout_sec);
  }
  static void ToQuote(QVRazozProxy& p, RequestMsgType type, const google::protobuf::Message* msg, TaskCbk cbk,
                      double timeout_sec) {
    p.handleHttpToQuote(type, msg, std::move(cbk), timeout_sec);
  }
  static void ToDq(QVRazozProxy& p, qv::dq::RequestMsgType type, const google::protobuf::Message* msg,
                   TaskDqCbk cbk, double timeout_sec) {
    p.handleHttpToDq(type, msg, std::move(cbk), timeout_sec);
  }
  static void SetRetryThreadRun(QVRazozProxy& p, bool on) { p.retryThreadRun.store(on); }
  // Only while the reconnect thread is stopped.
  static void SetResendCopiedHook(QVRazozProxy& p, std::function<void()> hook) {
    p.resendCopiedHook = std::move(hook);
  }
  // Only while the reconnect thread is stopped.
  static void SetRetryPassHook(QVRazozProxy& p, std::function<void()> hook) { p.retryPassHook = std::move(hook); }
  static void SetTradeLogin(QVRazozProxy& p, bool on) { p.isTradeLogin.store(on); }
  static void SetStatuses(QVRazozProxy& p, RetryStatus login, RetryStatus tradeLogin, RetryStatus trade,
                          RetryStatus quoteReq, RetryStatus quotePush) {
    p.loginRetryStatus.store(login);
    p.tradeLoginRetryStatus.store(tradeLogin);
    p.tradeRetryStatus.store(trade);
    p.quoteReqRetryStatus.store(quoteReq);
    p.quotePushRetryStatus.store(quotePush);
  }
  static void RetryLogin(QVRazozProxy& p) { p.handleRetryLogin(); }
  static void RetryTradeLogin(QVRazozProxy& p) { p.handleRetryTradeLogin(); }
  static void RetryTradeConnect(QVRazozProxy& p) { p.handleRetryTradeConnect(); }
  static void RetryQuoteReqConnect(QVRazozProxy& p) { p.handleRetryQuoteReqConnect(); }
  static void RetryQuotePushConnect(QVRazozProxy& p) { p.handleRetryQuotePushConnect(); }
  // What the platform login and server lists would have stored.
  static void SetServerLists(QVRazozProxy& p, const std::string& trade, const std::string& tradeHK,
                             const std::vector<std::string>& dq, const std::vector<std::string>& dqPush) {
    std::lock_guard<std::mutex> lock(p.accountMutex);
    p.tradeServerAddr = trade;
    p.tradeServerHKAddr = tradeHK;
    p.dqServerAddrs = dq;
    p.dqPushServerAddrs = dqPush;
  }
  static void SetLoginToken(QVRazozProxy& p, const std::string& token) {
    std::lock_guard<std::mutex> lock(p.accountMutex);
    p.loginToken = token;
  }
  static std::string CountryCode(QVRazozProxy& p) {
    std::lock_guard<std::mutex> lock(p.accountMutex);
    return p.countryCode;
  }
  static std::string Domain(QVRazozProxy& p) {
    std::lock_guard<std::mutex> lock(p.accountMutex);
    return p.domain;
  }
};

}  // namespace DEVezoROR

namespace razoztest {

using DEVezoROR::QVRazozProxy;
using DEVezoROR::QVTools;
using DEVezoROR::RazozProxyTestAccess;
using DEVezoROR::RazozStatus;
using testsupport::WaitUntil;

inline qvsim::SimKeySet& Keys() { return testsupport::SharedKeys(); }

// The plain text of a platform-encrypted credential, decrypted with the
// simulated platform's private key; "" when it does not decrypt.
inline std::string PlatformDecrypt(const std::string& base64) {
  RSA_PKCS1v15_Impl rsa;
  std::string err;
  if (!rsa.SetPrivateKey(Keys().broker.platformPrivateKey, &err)) return "";
  bool ok = false;
  const std::string plain = rsa.Decrypt(base64, &ok, &err);
  return ok ? plain : "";
}

// A trade password as a program sends it: AES-ECB/PKCS#7 under `keyBase64`,
// then Base64.
inline std::string ProgramPassword(const std::string& plain,
                                   const std::string& keyBase64 = QVBuildSettings::kKeyBase64) {
  QVTools* tools = QVTools::Singleton();
  std::string err;
  return tools->Base64Encode(tools->AESEncrypt(tools->Base64Decode(keyBase64), plain, err));
}

// One reply of a trade/quote request, filled once by its callback.
struct Reply {
  std::atomic<int> calls{0};
  std::mutex mutex;
  Error err;
  DEVezoROR::original::MsgHead head;
  PBResponse res;

  DEVezoROR::TaskCbk Cbk() {
    return [this](Error e, DEVezoROR::original::MsgHead h, PBResponse r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        err = std::move(e);
        head = h;
        res = std::move(r);
      }
      ++calls;
    };
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitUntil([this] { return calls.load() > 0; }, timeout);
  }
  int Code() {
    std::lock_guard<std::mutex> lock(mutex);
    return err ? err->first : -12345;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex);
    return err ? err->second : "";
  }
};

// Answers a trade login with CommonBoolResponse{success} (responseMsg: the
// platform-decrypted password it carried); every other request is echoed.
inline qvsim::SimTradeServer::RequestHandler TradeLoginAnswer(bool success) {
  return [success](const PBRequest& req, PBResponse* res) {
    if (req.requestmsgtype() == TradeLoginRequestMsgType || req.requestmsgtype() == TradeLogoutRequestMsgType) {
      TradeLoginRequest login;
      req.payload().UnpackTo(&login);
      CommonBoolResponse answer;
      answer.set_success(success);
      res->mutable_payload()->PackFrom(answer);
      res->set_responsemsg(PlatformDecrypt(login.password()));
    }
    return true;
  };
}

// A simulated trade or quote server plus a link of `proxy` that is Inited
// with it.
inline bool Connect(DEVezoROR::QVRazozProxyLink& link, const std::string& addr) {
  link.Run(addr, "token-test");
  return link.WaitFor(RazozStatus::Inited, 10, RazozStatus::WaitForInit);
}

}  // namespace razoztest
