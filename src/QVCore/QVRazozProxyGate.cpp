// The three forwarding handlers of the local HTTP service: quote requests
// pass unchanged, trade requests pass the trade-login gate (a trade login is
// rewritten), push (un)subscriptions keep the subscription cache that the
// reconnect thread re-sends after the push link is rebuilt.

#include <fmt/format.h>
#include <glog/logging.h>

#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "QVBuildSettings.h"
#include "QVRazozProxy.h"
#include "QVTools.h"
#include "common/response/CommonBoolResponse.pb.h"
#include "plateform/request/PushsubscribeRequest.pb.h"
#include "plateform/request/PushunsubscribeRequest.pb.h"
#include "tools/common.h"
#include "trade/request/TradeLoginRequest.pb.h"

namespace DEVezoROR {

namespace {

constexpr char kNotTradeLoggedIn[] = "交易相关接口都必须交易登录成功后才可以调用";
constexpr char kAesErrorHead[] = "AES解密错误，请检查秘钥 (";
constexpr char kNotBase64[] = "password is not Base64 text";

using Pairs = std::vector<std::pair<std::string, int>>;

// Standard Base64 with padding, nothing else: the crypto library's decoder
// skips characters it does not know, which would turn a garbled password
// into a different cipher text instead of an error.
bool IsStrictBase64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    if (!alphabet || padding > 0) return false;
  }
  return padding <= 2;
}

// The trade password a program sent, decrypted with the shared key; err is
// set when it cannot be.
std::string DecryptProgramPassword(const std::string& cipherBase64, std::string& err) {
  if (!IsStrictBase64(cipherBase64)) {
    err = kNotBase64;
    return {};
  }
  QVTools* tools = QVTools::Singleton();
  const std::string key = tools->Base64Decode(QVBuildSettings::kKeyBase64);
  return tools->AESDecrypt(key, tools->Base64Decode(cipherBase64), err);
}

// The topic number: leading decimal digits after optional blanks and sign,
// 0 without digits, held within int.
int TopicNumber(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Every (securityCode, dataType) of a relatedParam text. Throws before
// anything is applied when the text is not strict JSON or an element is not
// a text code with an integer data type.
Pairs ParseSecurityCodes(const std::string& relatedParam) {
  const nlohmann::json root = nlohmann::json::parse(relatedParam);
  if (!root.is_object()) throw std::invalid_argument("relatedParam is not a JSON object");
  Pairs pairs;
  const auto codes = root.find("securityCodes");
  if (codes == root.end() || codes->is_null()) return pairs;
  if (!codes->is_array()) throw std::invalid_argument("securityCodes is not an array");
  for (const nlohmann::json& element : *codes) {
    std::string code = element.at("securityCode").get<std::string>();
    const nlohmann::json& dataType = element.at("dataType");
    if (!dataType.is_number_integer()) throw std::invalid_argument("dataType is not an integer");
    if (dataType.is_number_unsigned() ? dataType.get<unsigned long long>() > INT_MAX
                                      : (dataType.get<long long>() > INT_MAX || dataType.get<long long>() < INT_MIN)) {
      throw std::out_of_range("dataType out of range");
    }
    pairs.emplace_back(std::move(code), dataType.get<int>());
  }
  return pairs;
}

}  // namespace

bool QVRazozProxy::AnswerSaysSuccess(const Error& err, const PBResponse& res) {
  if (!err || err->first != 0 || res.responsecode() != "0000") return false;
  CommonBoolResponse answer;
  return res.payload().UnpackTo(&answer) && answer.success();
}

void QVRazozProxy::handleHttpToQuote(RequestMsgType type, const google::protobuf::Message* msg, TaskCbk cbk,
                                     double timeout_sec) {
  quoteReqClient->SendReq(type, msg, std::move(cbk), timeout_sec);
}

// ---------------------------------------------------------------------------
// The trade-login gate.

bool QVRazozProxy::ApplyTradeLoginAnswer(uint64_t generation, bool success) {
  if (tradeLoginGeneration.load() != generation) return false;
  isTradeLogin.store(success);
  // A logout that moved the generation while the flag was being stored has
  // cleared it before or will after; clearing it here too covers the case
  // where its clear came first.
  if (success && tradeLoginGeneration.load() != generation) {
    isTradeLogin.store(false);
    return false;
  }
  return success;
}

void QVRazozProxy::CloseTradeGate() {
  ++tradeLoginGeneration;
  isTradeLogin.store(false);
}

void QVRazozProxy::EndTradeSession() {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    tradePassword.clear();
    ++tradeLoginGeneration;
  }
  isTradeLogin.store(false);
  // A re-login the reconnect thread has not started yet would find no
  // password anyway; cancelled here it does not even try. One it has started
  // moved the status on and ends on its own.
  RetryStatus waiting = RetryStatus::WaitForRetry;
  tradeLoginRetryStatus.compare_exchange_strong(waiting, RetryStatus::Normal);
  LOG(INFO) << "SetTradePassword" << " tradePassword=empty";
}

std::string QVRazozProxy::TakeTradeLoginTurn(uint64_t& generation) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (!tradePassword.empty()) generation = ++tradeLoginGeneration;
  return tradePassword;
}

void QVRazozProxy::SendTradeLogin(const std::string& storedPassword, uint64_t generation, double timeout_sec,
                                  const char* logHead, TradeLoginDone done) {
  TradeLoginRequest req;
  req.set_password(storedPassword);
  req.set_authtype("0");
  req.set_authparam(QVTools::Singleton()->GetDeviceNo());
  tradeClient->SendReq(
      TradeLoginRequestMsgType, &req,
      [this, generation, logHead, done = std::move(done)](Error err, original::MsgHead head, PBResponse res) {
        const bool isLogin = ApplyTradeLoginAnswer(generation, AnswerSaysSuccess(err, res));
        LOG(WARNING) << logHead << " 交易登录 isTradeLogin=" << (isTradeLogin.load() ? 1 : 0);
        done(isLogin, std::move(err), head, std::move(res));
      },
      timeout_sec);
}

void QVRazozProxy::handleHttpToTrade(RequestMsgType type, const google::protobuf::Message* msg, TaskCbk cbk,
                                     double timeout_sec) {
  if (type != TradeLoginRequestMsgType && !isTradeLogin.load()) {
    cbk(MakeError(false, kNotTradeLoggedIn), original::MsgHead(), PBResponse());
    return;
  }
  switch (type) {
    case TradeLoginRequestMsgType: {
      const auto* program = dynamic_cast<const TradeLoginRequest*>(msg);
      std::string err;
      const std::string plain = DecryptProgramPassword(program ? program->password() : std::string(), err);
      if (!err.empty()) {
        cbk(MakeError(false, kAesErrorHead + err + ")"), original::MsgHead(), PBResponse());
        return;
      }
      // The password sent is the one stored by this very call, so two
      // programs logging in at once each send their own.
      uint64_t generation = 0;
      const std::string stored = StoreTradePassword(plain, &generation);
      SendTradeLogin(stored, generation, timeout_sec, "QVRazozProxy::handleHttpToTrade::handleCbk",
                     [cbk = std::move(cbk)](bool, Error err, original::MsgHead head, PBResponse res) {
                       cbk(std::move(err), head, std::move(res));
                     });
      return;
    }
    case TradeLogoutRequestMsgType:
      EndTradeSession();
      LOG(WARNING) << "QVRazozProxy::handleHttpToTrade" << " 交易登出 isTradeLogin=" << 0;
      break;
    case TradeSubscribeRequestMsgType:
      tradeSubscribeCache.store(true);
      break;
    case TradeUnsubscribeRequestMsgType:
      tradeSubscribeCache.store(false);
      break;
    default:
      break;
  }
  tradeClient->SendReq(type, msg, std::move(cbk), timeout_sec);
}

// ---------------------------------------------------------------------------
// Push subscriptions and the subscription cache.

void QVRazozProxy::handleHttpToDq(qv::dq::RequestMsgType type, const google::protobuf::Message* msg, TaskDqCbk cbk,
                                  double timeout_sec) {
  const bool subscribe = type == qv::dq::PushsubscribeRequestMsgType;
  const bool unsubscribe = type == qv::dq::PushunsubscribeRequestMsgType;
  if (!subscribe && !unsubscribe) {
    dqPushClient->SendReq(type, msg, std::move(cbk), timeout_sec);
    return;
  }

  if (msg == nullptr) throw std::invalid_argument("push (un)subscription without a message");
  std::string topicText;
  std::string relatedParam;
  if (subscribe) {
    const auto& req = dynamic_cast<const PushsubscribeRequest&>(*msg);
    topicText = req.topicid();
    relatedParam = req.relatedparam();
  } else {
    const auto& req = dynamic_cast<const PushunsubscribeRequest&>(*msg);
    topicText = req.topicid();
    relatedParam = req.relatedparam();
  }
  const int topic = TopicNumber(topicText);
  // Parsed whole before anything changes: a bad element leaves the cache as
  // it was and nothing is sent.
  const Pairs pairs = ParseSecurityCodes(relatedParam);

  {
    std::lock_guard<std::mutex> order(dqSubscribeMutex);
    Pairs undecided;  // the pairs whose place in the cache this answer helps decide
    uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      if (subscribe) {
        seq = ++subscribeSeq;
        if (!pairs.empty()) {
          auto& set = hqSubscribeCache[topic];
          for (const auto& pair : pairs) {
            if (set.insert(pair).second) {
              unconfirmedPairs[{topic, pair}] = UnconfirmedPair{seq, 1};
              undecided.push_back(pair);
            } else if (auto it = unconfirmedPairs.find({topic, pair}); it != unconfirmedPairs.end()) {
              ++it->second.unanswered;
              undecided.push_back(pair);
            }
          }
        }
      } else {
        const auto entry = hqSubscribeCache.find(topic);
        if (entry != hqSubscribeCache.end()) {
          for (const auto& pair : pairs) {
            entry->second.erase(pair);
            unconfirmedPairs.erase({topic, pair});
          }
          if (entry->second.empty()) hqSubscribeCache.erase(entry);
        }
      }
    }
    if (!undecided.empty()) {
      // A subscription the platform answers with a refusal is taken out of
      // the cache again, so a reconnect does not send it once more, unless
      // another program's subscription of the same pair was accepted or is
      // still open. One that times out or is lost with the link stays: it
      // may well have been made.
      cbk = [this, topic, seq, undecided = std::move(undecided), cbk = std::move(cbk)](
                Error err, dq::MsgHead head, qv::dq::PBResponse res) {
        SettleSubscription(topic, seq, undecided, err && err->first == 0 && res.responsecode() != 0);
        cbk(std::move(err), head, std::move(res));
      };
    }
    dqPushClient->SendReq(type, msg, std::move(cbk), timeout_sec);
  }
  hqSubscribeCacheLog(topic);
}

void QVRazozProxy::SettleSubscription(int topic, uint64_t seq, const std::vector<std::pair<std::string, int>>& pairs,
                                      bool refused) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const auto& pair : pairs) {
      const auto it = unconfirmedPairs.find({topic, pair});
      // Gone (unsubscribed, or kept for good) or added again after this
      // subscription was sent: not this answer's to decide.
      if (it == unconfirmedPairs.end() || it->second.since > seq) continue;
      if (!refused) {
        unconfirmedPairs.erase(it);
        continue;
      }
      if (--it->second.unanswered > 0) continue;
      unconfirmedPairs.erase(it);
      const auto entry = hqSubscribeCache.find(topic);
      if (entry == hqSubscribeCache.end()) continue;
      dropped = entry->second.erase(pair) > 0 || dropped;
      if (entry->second.empty()) hqSubscribeCache.erase(entry);
    }
  }
  if (!dropped) return;
  LOG(WARNING) << "QVRazozProxy::DropRefusedSubscription" << " topicid=" << topic << " refused by the platform";
  hqSubscribeCacheLog(topic);
}

void QVRazozProxy::hqSubscribeCacheLog(int changedTopic) {
  std::set<std::pair<std::string, int>> copy;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto entry = hqSubscribeCache.find(changedTopic);
    if (entry != hqSubscribeCache.end()) copy = entry->second;
  }
  std::string text;
  if (!copy.empty()) {
    text = fmt::format(" topicid={}", changedTopic);
    // The codes are the programs' bytes.
    for (const auto& pair : copy) text += fmt::format(",{}({})", LogText(pair.first), pair.second);
    text += ";";
  }
  LOG(WARNING) << fmt::format("{} 当前行情订阅 HQSubscribe{}", "QVRazozProxy::hqSubscribeCacheLog", text);
}

}  // namespace DEVezoROR
