#pragma once

// The one object that owns every network part of the gateway and holds the
// user's login state: two platform REST clients, the trade, quote-request and
// push-platform links, the local HTTP request service and the local TCP push
// service. The constructor creates and wires them; nothing runs until
// StartAll.
//
// Where each concern lives:
// - QVRazozProxy.cpp: construction and wiring, setters and getters, clean-up;
// - QVRazozProxyGate.cpp: the trade-login gate, the trade-login rewrite and
//   the push-subscription cache (the three forwarding handlers);
// - QVRazozProxyPlatform.cpp: platform login, device binding, server lists;
// - QVRazozProxyStart.cpp: address choice, StartAll/StopAll, trade login and
//   logout, keep-alive requests, link getters;
// - QVRazozProxyRetry.cpp: the reconnect supervisor and its retry handlers.
//
// Threads:
// - the facade's thread (one at a time): construction, setters, platform
//   operations, StartAll/StopAll, TradeLogin/TradeLogout, Cleanup, destruction;
// - the local HTTP service's workers: the forwarding handlers;
// - the links' threads: reply callbacks, heartbeat-sent and retry handlers,
//   pushes;
// - the reconnect thread.
// Locks:
// - stateMutex guards hqSubscribeCache and tradePassword; never held while a
//   request is sent, a callback runs or a line is logged;
// - accountMutex guards the account and address texts (domain, password,
//   login token, nickName, qvNo, server addresses and lists); getters hand out
//   copies;
// - dqSubscribeMutex serialises a push (un)subscription's cache update with
//   its send, and the reconnect thread's copy of the cache with its re-send,
//   so the cache and the platform see them in the same order. Taken before
//   stateMutex, never after it.
// Trade login state: every trade login takes a new tradeLoginGeneration
// before it sends; every logout (gate, TradeLogout, the platform Logout)
// bumps tradeLoginGeneration first and clears isTradeLogin after it. A
// trade-login answer opens the gate only while its generation is current,
// and closes it again if the generation moved while it was storing, so a
// late answer never reopens a gate a logout has closed. A trade login reads
// the stored trade password and takes its generation in one stateMutex
// section, and a trade logout clears the password and bumps the generation
// in one too: a login either goes out before the logout (and its answer is
// stale) or finds no password and sends nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QVProtocolDefine.h"
#include "QVRazozProxyClient.h"
#include "QVRazozProxyDqClient.h"
#include "QVRazozProxyHttp.h"
#include "QVRazozProxyServer.h"

namespace DEVezoROR {

struct RazozProxyTestAccess;

class QVRazozProxy {
 public:
  enum class EnApiPermission : int { Unknown = -1, NotApply = 0, UnderReview = 1, Approved = 2 };

  // Topic number as the push platform knows it -> (securityCode, dataType).
  using SubscribeCache = std::map<int, std::set<std::pair<std::string, int>>>;

  QVRazozProxy();
  virtual ~QVRazozProxy();
  QVRazozProxy(const QVRazozProxy&) = delete;
  QVRazozProxy& operator=(const QVRazozProxy&) = delete;

  // Facade's thread. Aborts the platform calls under way (they are answered
  // as closing) and refuses new ones, stops the reconnect thread, every link
  // and both services, completes every pending request, then lets each part
  // release its workers. Never waits on the platform. Idempotent.
  void Cleanup();

  // ---- setters and getters (QVRazozProxy.cpp) ----
  void SetSSLVerify(bool enable);
  // CA bundle file for both REST clients (the configuration's caFile).
  void SetSSLFile(const std::string& path);
  void SetMobile(const std::string& mobile);
  void SetCountryCode(const std::string& code);
  void SetPassword(const std::string& password);
  std::string GetPassword() const;
  void SetTradePassword(const std::string& password);
  std::string GetTradePassword() const;
  // False (ERROR logged) for a domain of no known environment or one that
  // is not https://.
  bool SetDomain(const std::string& domain);
  bool IsProductDomain() const;
  bool IsTestDomain() const;
  bool IsFeatureDomain() const;
  // Test seam, for tests only: from the next SetDomain on, every orchestrator
  // of this process takes `addr` as the feature environment's interface
  // address instead of the build setting, so that a test's simulated
  // platform can listen on a port the kernel picked; an empty text restores
  // the build setting. No config.xml key, command-line flag or environment
  // variable of the gateway program reaches it. Thread-safe.
  static void SetFeatureInterfaceAddrForTesting(const std::string& addr);
  // The feature environment's interface address in force: the test seam's
  // when set, else the build setting. Thread-safe.
  static std::string FeatureInterfaceAddr();
  void SetTradeSource(const std::string& tradeSource, const std::string& tradeSourceLock);
  void SetQuoteSource(const std::string& quoteReqSourceLock, const std::string& quotePushSourceLock);
  void SetHttpSrvAddr(const std::string& addr);
  void SetTcpSrvAddr(const std::string& addr);
  std::string GetHttpSrvAddr() const;
  std::string GetTcpSrvAddr() const;
  EnApiPermission GetApiPermission() const { return apiPermission.load(); }
  bool IsDeviceBind() const { return isDeviceBind.load(); }
  std::string GetQvNo() const;
  std::string GetNickName() const;
  std::string GetLoginToken() const;
  bool IsTradeLogin() const { return isTradeLogin.load(); }
  bool IsTradeSubscribed() const { return tradeSubscribeCache.load(); }
  SubscribeCache GetSubscribeCache() const;
  RetryStatus GetLoginRetryStatus() const { return loginRetryStatus.load(); }
  RetryStatus GetTradeLoginRetryStatus() const { return tradeLoginRetryStatus.load(); }
  RetryStatus GetTradeRetryStatus() const { return tradeRetryStatus.load(); }
  RetryStatus GetQuoteReqRetryStatus() const { return quoteReqRetryStatus.load(); }
  RetryStatus GetQuotePushRetryStatus() const { return quotePushRetryStatus.load(); }

  // ---- platform operations (QVRazozProxyPlatform.cpp) ----
  // Facade's or reconnect thread, never two at once. Callers pass an empty
  // err; on failure it holds the error text.
  bool CheckApiPermission(int timeout_sec, std::string& err);
  bool CheckDeviceBind(int timeout_sec, std::string& err);
  bool DeviceBindAuthCode(int timeout_sec, std::string& err);
  bool DeviceBind(const std::string& authCode, int timeout_sec, std::string& err);
  bool Login(int timeout_sec, std::string& err);
  void Logout();
  bool QryServerList(int timeout_sec, std::string& err);
  bool QryServerList2(int timeout_sec, std::string& err);

  // ---- start, stop, trade login (QVRazozProxyStart.cpp) ----
  std::string GetTradeServerAddr() const;
  std::string GetQuoteReqServerAddr() const;
  std::string GetDqPushServerAddrs() const;
  int StartAll(int timeout_sec, std::string& err);
  bool StopAll(int timeout_sec, std::string& err);
  bool IsAllInited() const;
  bool IsAllClosed() const;
  bool TradeLogin(int timeout_sec);
  // Closes the gate, clears the stored trade password and cancels a pending
  // trade re-login before it sends the logout.
  bool TradeLogout(int timeout_sec);
  // Heartbeat-timer threads of the links.
  void SendTradeHeartbeat();
  void SendQuoteReqHeartbeat();
  void SendQuotePushHeartbeat();
  std::string GetTradeStatus() const;
  std::string GetQuoteReqStatus() const;
  std::string GetQuotePushStatus() const;
  int GetTradeHeartbeatInterval() const;
  int GetQuoteReqHeartbeatInterval() const;
  int GetQuotePushHeartbeatInterval() const;
  uint32_t GetTradeIncrementId() const;
  uint32_t GetQuoteReqIncrementId() const;
  uint32_t GetTradeBufferSize() const;
  uint32_t GetQuoteReqBufferSize() const;
  uint32_t GetQuotePushBufferSize() const;
  void SetRetryConnectTime(int seconds) { retryConnectTime.store(seconds); }
  int GetRetryConnectTime() const { return retryConnectTime.load(); }

  // ---- reconnect supervisor (QVRazozProxyRetry.cpp) ----
  void StartRetryThread();
  void StopRetryThread();

  // For tests: the parts, to drive or inspect them directly.
  QVRazozProxyClient& TradeClient() { return *tradeClient; }
  QVRazozProxyClient& QuoteReqClient() { return *quoteReqClient; }
  QVRazozProxyDqClient& DqPushClient() { return *dqPushClient; }
  QVRazozProxyServer& HttpServer() { return *httpServer; }
  QVRazozProxyServer& TcpServer() { return *tcpServer; }
  QVRazozProxyHttp& HttpClient() { return *httpClient; }
  QVRazozProxyHttp& HttpQuoteClient() { return *httpQuoteClient; }

 private:
  // Forwarding handlers installed in httpServer (QVRazozProxyGate.cpp).
  void handleHttpToQuote(RequestMsgType type, const google::protobuf::Message* msg, TaskCbk cbk,
                         double timeout_sec);
  void handleHttpToTrade(RequestMsgType type, const google::protobuf::Message* msg, TaskCbk cbk,
                         double timeout_sec);
  void handleHttpToDq(qv::dq::RequestMsgType type, const google::protobuf::Message* msg, TaskDqCbk cbk,
                      double timeout_sec);
  // The cache log line for one topic (any worker; takes stateMutex for the
  // copy, logs outside it).
  void hqSubscribeCacheLog(int changedTopic);
  // Any thread that completes a push subscription. Records the answer to
  // subscription `seq` for the pairs of `topic` it may still decide (those
  // it added or found unconfirmed): an acceptance, or an outcome that is not
  // a refusal, keeps them for good; a refusal takes out those that no other
  // subscription sent since they were added can still keep.
  void SettleSubscription(int topic, uint64_t seq, const std::vector<std::pair<std::string, int>>& pairs,
                          bool refused);

  // Trade login shared by the gate and TradeLogin: sends a TradeLoginRequest
  // carrying `storedPassword` (platform-encrypted form) under `generation`,
  // taken with it by TakeTradeLoginTurn or StoreTradePassword; `done` runs exactly once with the flag the answer left (false
  // when the answer came after a logout or a newer login) and the link's
  // outcome unchanged. `logHead` starts the WARNING line of the answer.
  using TradeLoginDone = std::function<void(bool isLogin, Error, original::MsgHead, PBResponse)>;
  void SendTradeLogin(const std::string& storedPassword, uint64_t generation, double timeout_sec,
                      const char* logHead, TradeLoginDone done);
  // Any thread. The stored trade password and, when there is one, a new
  // trade-login generation, taken under stateMutex together.
  std::string TakeTradeLoginTurn(uint64_t& generation);
  // A CommonBoolResponse answer's success: false for an error, a failure
  // code, or a payload that is missing or of another type.
  static bool AnswerSaysSuccess(const Error& err, const PBResponse& res);
  // Any thread. Applies a trade-login answer of `generation`; the flag as
  // left.
  bool ApplyTradeLoginAnswer(uint64_t generation, bool success);
  // Any thread. Closes the gate: bumps the generation, then clears the flag.
  void CloseTradeGate();
  // Any thread; every trade logout runs it before it sends. Clears the
  // stored trade password together with a generation bump, closes the gate
  // and cancels a trade re-login that waits for the reconnect thread, so
  // nothing after the logout can log in with the old password.
  void EndTradeSession();

  // The stored form of a credential: empty, the 172-character
  // platform-encrypted text unchanged, or the platform encryption of `input`
  // (empty with err set when that fails).
  static std::string StoredCredential(const std::string& input, std::string& err);
  // SetTradePassword's work; returns the value it stored. With
  // `generation`, a new trade-login generation is taken in the same
  // stateMutex section as the store.
  std::string StoreTradePassword(const std::string& input, uint64_t* generation = nullptr);

  // The outcome of one trade login: accepted; refused for good (no stored
  // password, an answer saying no, or a logout or newer login meanwhile);
  // failed for now (link error, no answer in time).
  enum class TradeLoginResult { Accepted, Refused, Failed };
  TradeLoginResult TradeLoginOnce(int timeout_sec);

  // The reconnect supervisor (QVRazozProxyRetry.cpp), on its own thread.
  struct RetryPhase;
  // The trade re-login phase's own clock: it lives across passes while a
  // failed-for-now attempt waits for the next one.
  struct TradeLoginRetry {
    bool pending = false;  // a failed-for-now trade re-login waits for a later pass
    int times = 0;
    std::chrono::steady_clock::time_point start;
  };
  void RetryThread_worker();
  void RetryLoginPhase(RetryPhase& phase);
  void RetryLinksPhase(RetryPhase& phase);
  void RetryTradeLoginPhase(TradeLoginRetry& state);
  // Ends the trade re-login phase for good: the gate stays as the last
  // answer left it, tradeLoginRetryStatus stays Retrying.
  void GiveUpTradeRelogin(TradeLoginRetry& state, const std::string& why);
  void ResendPushSubscriptions();
  [[noreturn]] void ExitOnRetryExpiry(double use, int times);
  // Sleeps `ms`, waking early when the supervisor is told to stop; false then.
  bool RetryPause(int ms);
  // The six statuses that end the supervisor's log lines.
  std::string StatusTail() const;

  // The area code and mobile number, copied under accountMutex.
  void CopyAccount(std::string& country, std::string& mob) const;

  // Retry handlers installed in the links (QVRazozProxyRetry.cpp).
  void handleRetryLogin();
  void handleRetryTradeLogin();
  void handleRetryTradeConnect();
  void handleRetryQuoteReqConnect();
  void handleRetryQuotePushConnect();

  // Declared first so that they outlive every part that might still call in.
  mutable std::mutex stateMutex;
  mutable std::mutex accountMutex;
  std::mutex dqSubscribeMutex;

  // Members 1-20: account, addresses, platform answers (accountMutex).
  std::string countryCode;
  std::string mobile;
  std::string password;
  std::string tradePassword;  // stateMutex
  std::string domain;
  std::string httpServerAddr;
  std::string tcpServerAddr;
  std::string tradeSource;
  std::string quoteReqSourceLock;
  std::string quotePushSourceLock;
  std::string tradeSourceLock;
  std::string nickName;
  std::string qvNo;
  std::string loginToken;
  std::string tradeServerAddr;
  std::string tradeServerHKAddr;
  std::vector<std::string> dqServerAddrs;
  std::vector<std::string> dqPushServerAddrs;
  std::atomic<bool> isDeviceBind{false};
  std::atomic<EnApiPermission> apiPermission{EnApiPermission::Unknown};

  // The seven parts, created in this order in the constructor.
  std::unique_ptr<QVRazozProxyHttp> httpClient;
  std::unique_ptr<QVRazozProxyClient> quoteReqClient;
  std::unique_ptr<QVRazozProxyDqClient> dqPushClient;
  std::unique_ptr<QVRazozProxyClient> tradeClient;
  std::unique_ptr<QVRazozProxyServer> httpServer;
  std::unique_ptr<QVRazozProxyServer> tcpServer;
  std::unique_ptr<QVRazozProxyHttp> httpQuoteClient;

  std::atomic<bool> isTradeLogin{false};
  // Bumped by every trade login and logout; a trade-login answer applies its
  // result only while the generation it was sent under is still current.
  std::atomic<uint64_t> tradeLoginGeneration{0};
  SubscribeCache hqSubscribeCache;  // stateMutex
  // Cache pairs whose subscription has had no answer but refusals yet:
  // (topic, pair) -> the subscription that added it and how many sent since
  // (that one included) are still unanswered. stateMutex.
  struct UnconfirmedPair {
    uint64_t since = 0;
    int unanswered = 0;
  };
  std::map<std::pair<int, std::pair<std::string, int>>, UnconfirmedPair> unconfirmedPairs;
  uint64_t subscribeSeq = 0;  // stateMutex; numbers the push subscriptions in send order
  // Tests only: runs on the reconnect thread between the copy of the cache
  // and its re-send. Set only while the reconnect thread is stopped.
  std::function<void()> resendCopiedHook;
  // Tests only: runs on the reconnect thread at the start of every pass,
  // before it reads any status, so a test can hold the supervisor between
  // two passes (for a bounded time) while it sets up what the next pass
  // finds. Set only while the reconnect thread is stopped.
  std::function<void()> retryPassHook;
  std::atomic<bool> tradeSubscribeCache{false};
  std::atomic<int> retryConnectTime{604800};
  std::thread retryThread;
  std::mutex retryThreadMutex;  // serialises start, stop and join of retryThread
  std::atomic<bool> retryThreadRun{false};
  std::atomic<RetryStatus> loginRetryStatus{RetryStatus::Normal};
  std::atomic<RetryStatus> tradeLoginRetryStatus{RetryStatus::Normal};
  std::atomic<RetryStatus> tradeRetryStatus{RetryStatus::Normal};
  std::atomic<RetryStatus> quoteReqRetryStatus{RetryStatus::Normal};
  std::atomic<RetryStatus> quotePushRetryStatus{RetryStatus::Normal};

  // Id of the running supervisor thread (empty when none): a stop asked for
  // on that thread itself neither waits for itself nor takes the mutex.
  std::atomic<std::thread::id> retryThreadId{};
  // Wakes the supervisor's pauses when it is told to stop.
  std::mutex retryWakeMutex;
  std::condition_variable retryWake;

  std::atomic<bool> cleanedUp{false};

  friend struct RazozProxyTestAccess;
};

}  // namespace DEVezoROR
