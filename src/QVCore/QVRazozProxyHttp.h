#pragma once

// The gateway's client of the broker platform's HTTPS API. One instance talks
// to one base address (its domain): form-encoded POSTs to paths below it, the
// user's login token added to every request once the user is logged in, every
// answer judged by the platform's JSON envelope (ParsePost).
//
// Threads:
// - Post runs entirely on the calling thread (console or reconnect thread);
//   it blocks for at most its time-out.
// - PostAsync is called from the local HTTP service's workers and returns at
//   once (it never throws); the exchange and the reply run on a thread of the
//   HTTPS client's pool, replies of different requests in any order. A post
//   refused before it is queued (closed client, bad domain or path, full
//   queue) is answered on the calling thread before PostAsync returns.
// - SetDomain, SetLoginToken, the getters: any thread; domain and token are
//   guarded by one mutex and handed out as copies.
// - SetSSLVerify, SetSSLFile: the owner's thread, before requests run.
// - Abort: any thread, never blocks.
// - Cleanup: the owner's thread, never from a reply callback. Post and
//   PostAsync may still be called during and after it (and after Abort):
//   they are refused with kErrClosed.
//
// Shutdown never waits for the platform: Abort (also the first step of
// Cleanup) refuses every new post, answers the waiting ones with kErrClosed
// and aborts those under way, which are answered with kErrClosing within
// about a second, however long their own time-outs.
//
// Requests only go to an https:// domain: the login token travels in the
// form, so a plain-text or empty address is refused before anything is sent.
//
// At most `poolSize` asynchronous exchanges are handed to the HTTPS client at
// once; the others wait here (at most kMaxWaitingPosts), so that Cleanup can
// answer the waiting ones with kErrClosed instead of running them.
//
// Form values and answer payloads are never logged: they carry the login
// token, the encrypted password, signs and SMS codes. Log lines name the
// form fields only.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/impl/curl_http_client.h"
#include "tools/impl/stl_threadpool_impl.h"

namespace DEVezoROR {

// Parses one platform answer. True when the envelope says success; then
// *data (when given) holds the payload. *head (when given) becomes
// {"respCode", "respMsg"} once the envelope's code could be read. On false,
// err is replaced (empty only for a completed exchange with an empty body;
// QVRazozProxyHttp::kErrClosing for an exchange the clean-up aborted).
// Thread-safe.
bool ParsePost(const HttpResponse& res, std::string& err, nlohmann::json* head, nlohmann::json* data);

class QVRazozProxyHttp {
 public:
  // Reply of an asynchronous post: ok, err, head, data. The same type as the
  // local server's reply callback.
  using FuncJsonCbk = std::function<void(bool, std::string, nlohmann::json, nlohmann::json)>;

  // Error texts of requests refused before anything was sent.
  static constexpr const char* kErrClosed = "平台接口已关闭，请求未发送";
  // Error text of a request aborted while under way because the gateway is
  // shutting down.
  static constexpr const char* kErrClosing = "网关正在关闭，平台请求已中止";
  static constexpr const char* kErrNeedHttps = "平台地址必须以https://开头";
  static constexpr const char* kErrBadApi = "接口路径必须以/开头";
  static constexpr const char* kErrQueueFull = "平台接口请求排队已满，请稍后再试";

  // Asynchronous posts waiting for a free exchange slot, at most.
  static constexpr size_t kMaxWaitingPosts = 10000;

  // The system's CA bundle files, examined in this order.
  static const std::vector<std::string>& DefaultCABundlePaths();
  // The newest existing file of `paths` (a later one wins a tie); empty when
  // none exists. Thread-safe.
  static std::string ChooseCABundle(const std::vector<std::string>& paths);

  explicit QVRazozProxyHttp(const std::string& tips);
  // For tests: the CA bundle is chosen from `caPaths` instead of the system's.
  QVRazozProxyHttp(const std::string& tips, const std::vector<std::string>& caPaths);
  ~QVRazozProxyHttp();

  QVRazozProxyHttp(const QVRazozProxyHttp&) = delete;
  QVRazozProxyHttp& operator=(const QVRazozProxyHttp&) = delete;

  // Any thread, never blocks, idempotent; cannot be undone. From now on no
  // post starts (kErrClosed); posts waiting for a slot are answered with
  // kErrClosed on this thread; posts under way, asynchronous or blocking,
  // are aborted and answered with kErrClosing on their own threads.
  void Abort();
  // Owner's thread. Abort, then waits until every post under way has been
  // answered (about a second at most) and frees the HTTPS client. Every
  // reply has run when it returns. Idempotent.
  void Cleanup();

  void SetSSLVerify(bool enable);
  void SetSSLFile(const std::string& path);
  void SetDomain(const std::string& domain);
  void SetLoginToken(const std::string& token);
  std::string GetDomain() const;
  std::string GetLoginToken() const;
  const std::string& Tips() const { return tips; }
  // Asynchronous exchanges run at once at most (the HTTPS client's pool).
  int PoolSize() const { return poolSize; }

  // Calling thread. One exchange with domain + api; true when ParsePost
  // accepts the answer, *data (when given) then holding the payload.
  bool Post(const std::string& api, std::map<std::string, std::string> params, double timeout_sec,
            std::string& err, nlohmann::json* data);
  // Queues one exchange and returns at once; cbk runs exactly once, also
  // when the post is refused (then with ok false and the reason), and an
  // exception it throws is caught and logged.
  void PostAsync(const std::string& api, std::map<std::string, std::string> params, FuncJsonCbk cbk,
                 double timeout_sec);

 private:
  using Client = HttpClient<HttpClientImpl, ThreadPoolImpl>;
  struct AsyncPost;
  class ClientUse;

  // Implemented in QVRazozProxyHttp.cpp.
  void Init(const std::vector<std::string>& caPaths);
  // URL and form of one request from the current domain and token; false
  // with the refusal text when the request must not be sent.
  bool PrepareRequest(const std::string& api, std::map<std::string, std::string>& params,
                      std::string& url, std::string& refusal) const;
  // Hands one post to the HTTPS client; the caller holds a ClientUse and has
  // counted the post in inFlight.
  void Dispatch(Client* client, const std::shared_ptr<AsyncPost>& post);
  // Pool thread: the end of one asynchronous exchange.
  void OnAsyncDone(const std::shared_ptr<AsyncPost>& post, const HttpResponse& res);
  // Any thread: a post leaves its exchange slot (once per post); the next
  // waiting one, if any, takes it.
  void ReleaseSlot(const std::shared_ptr<AsyncPost>& post);

  const std::string tips;
  const int poolSize;

  mutable std::mutex stateMutex;  // guards domain and loginToken
  std::string domain;
  std::string loginToken;

  // Guards everything below. Never held while an exchange runs, a reply is
  // called or a line is logged.
  std::mutex queueMutex;
  std::condition_variable usersDone;
  bool closing = false;
  // Threads using httpClient outside its own pool tasks (blocking posts,
  // dispatchers). Cleanup frees the client only once this is 0.
  int users = 0;
  // Posts handed to the HTTPS client and not yet replied, at most poolSize.
  int inFlight = 0;
  std::deque<std::shared_ptr<AsyncPost>> waiting;
  bool queueFullLogged = false;
  // Made by the constructor, freed by Cleanup (which drains its pool). Read
  // only under queueMutex while !closing, or through a ClientUse.
  std::unique_ptr<Client> httpClient;
};

}  // namespace DEVezoROR
