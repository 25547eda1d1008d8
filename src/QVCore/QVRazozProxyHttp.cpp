#include "QVRazozProxyHttp.h"

#include <fmt/format.h>
#include <glog/logging.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "QVTools.h"
#include "tools/common.h"

namespace DEVezoROR {

using Json = nlohmann::json;

namespace {

constexpr const char* kSSLHint77 =
    "本地SSL证书验证错误(77)，请在配置<caFile>中指定可信的CA证书文件后重试；"
    "仅当无法修复证书信任时，才可添加配置<disableSSLVerify>1</disableSSLVerify>禁用证书验证（不安全）。";
constexpr const char* kSSLHint35 =
    "本地SSL证书验证错误(35)，请在配置<caFile>中指定可信的CA证书文件后重试；"
    "仅当无法修复证书信任时，才可添加配置<disableSSLVerify>1</disableSSLVerify>禁用证书验证（不安全）。";
// The CA bundle itself could not be opened or read: its path and errno's
// text. Trusting another CA or switching verification off would not help.
constexpr const char* kCAFileUnreadable = "本地SSL CA证书文件无法读取(77)：{}（{}）";
constexpr const char* kUnknownResponse = "unknown response data";
constexpr const char* kHttpsScheme = "https://";

// Longest text of one field in a log line; error pages can be large.
constexpr size_t kMaxLogField = 512;

// A text fit for one log line: cut at `cap` bytes, then escaped like every
// outside text in a log line (a path or name could carry a line break).
std::string LogSafe(const std::string& s, size_t cap = kMaxLogField) {
  const size_t n = s.size() < cap ? s.size() : cap;
  std::string out = fmt::format("{}", LogText(std::string_view(s).substr(0, n)));
  if (n < s.size()) out += fmt::format("...({} bytes)", s.size());
  return out;
}

// The outcome of one exchange as it may be logged. It is err, except where err
// would quote answer bytes: a transport failure's partial body becomes its
// size, and the JSON library's "last read" excerpt (which can be the middle
// of a token) is left out.
std::string LogOutcome(const HttpResponse& res, bool ok, const Json& head, const std::string& err) {
  if (ok) {
    std::string code;
    std::string msg;
    if (head.is_object()) {
      code = head.value("respCode", "");
      msg = head.value("respMsg", "");
    }
    return LogSafe(code + ":" + msg);
  }
  const bool transportFailed = res.errCode != 0 || res.data.empty();
  if (transportFailed && res.errCode != 0 && !res.data.empty() && err == res.to_string()) {
    return LogSafe(std::to_string(res.errCode) + ":" + res.errMsg) +
           fmt::format(" data=[{} bytes]", res.data.size());
  }
  const size_t lastRead = err.find("; last read:");
  if (!transportFailed && lastRead != std::string::npos && err.rfind("[json.exception.", 0) == 0) {
    return LogSafe(err.substr(0, lastRead));
  }
  return LogSafe(err);
}

// The names of the form's fields, in body order, joined by "&"; names are
// given as they travel (percent-encoded), values never.
template <typename ClientT>
std::string FieldNames(ClientT& client, const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& entry : params) {
    if (!out.empty()) out += '&';
    out += client.URLEncode(entry.first);
  }
  return out;
}

// Reads a member that must be a JSON string; the library's type error when it
// is another type.
std::string TextMember(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  return it->get<std::string>();
}

Json MakeHead(const std::string& code, const std::string& msg) {
  Json head = Json::object();
  head["respCode"] = code;
  head["respMsg"] = msg;
  return head;
}

Json TakeData(Json& obj) {
  const auto it = obj.find("data");
  if (it == obj.end()) return Json(nullptr);
  return std::move(*it);
}

}  // namespace

bool ParsePost(const HttpResponse& res, std::string& err, Json* head, Json* data) {
  if (res.errCode != 0 || res.data.empty()) {
    const bool ssl = res.errMsg.find("SSL") != std::string::npos;
    if (res.errCode == kHttpErrAborted) {
      // Only the gateway's own clean-up aborts an exchange.
      err = QVRazozProxyHttp::kErrClosing;
    } else if (res.errCode == 77 && !res.caFileError.empty()) {
      err = fmt::format(kCAFileUnreadable, res.caFilePath, res.caFileError);
    } else if (res.errCode == 77 && ssl) {
      err = kSSLHint77;
    } else if (res.errCode == 35 && ssl) {
      err = kSSLHint35;
    } else {
      err = res.to_string();
    }
    return false;
  }
  const std::string& body = res.data;
  if (body[0] == '<' && body.find("<html>") != std::string::npos) {
    err = body;
    return false;
  }
  try {
    Json answer = Json::parse(body);
    if (answer.is_object() && answer.contains("respCode")) {
      const std::string code = answer.at("respCode").get<std::string>();
      const std::string msg = TextMember(answer, "respMsg");
      if (head) *head = MakeHead(code, msg);
      if (code != "0000") {
        err = code + ":" + msg;
        return false;
      }
      if (data) *data = TakeData(answer);
      return true;
    }
    if (answer.is_object() && answer.contains("ro")) {
      const Json& ro = answer.at("ro");
      std::string code;
      std::string msg;
      if (ro.is_object()) {
        code = TextMember(ro, "respCode");
        msg = TextMember(ro, "respMsg");
      }
      if (head) *head = MakeHead(code, msg);
      if (code != "0000" && code != "10000000") {
        err = code + ":" + msg;
        return false;
      }
      if (data) *data = TakeData(answer);
      return true;
    }
    err = kUnknownResponse;
    return false;
  } catch (const std::exception& e) {
    // Syntax and type errors of the JSON library, with its own text.
    err = e.what();
    return false;
  }
}

// ---- one asynchronous post ----

struct QVRazozProxyHttp::AsyncPost {
  std::string url;
  std::string body;
  std::string names;  // for the log line only
  double timeout_sec = 0;
  FuncJsonCbk cbk;
  std::string logPrefix;  // "operator() <tips>"
  std::atomic<bool> replied{false};
  std::atomic<bool> slotReleased{false};

  // Any thread; only the first call has an effect. The reply's exception is
  // caught here: it must never reach a pool worker or a server's worker.
  void Reply(bool ok, std::string err, Json head, Json data) noexcept {
    if (replied.exchange(true)) return;
    try {
      if (cbk) cbk(ok, std::move(err), std::move(head), std::move(data));
    } catch (const std::exception& e) {
      LogCallbackFailure(e.what());
    } catch (...) {
      LogCallbackFailure("unknown exception");
    }
    cbk = nullptr;  // what the callback holds goes now, not with the last copy
  }

  void LogCallbackFailure(const char* what) const noexcept {
    try {
      LOG(ERROR) << fmt::format("{} req:{} reply callback threw: {}", logPrefix, LogSafe(url), LogSafe(what));
    } catch (...) {
      // Out of memory while logging: the reply itself has been made.
    }
  }

  // Refused or dropped before an exchange: logged like an exchange, then
  // answered.
  void Refuse(const std::string& why) noexcept {
    if (replied.load()) return;
    try {
      LOG(WARNING) << fmt::format("{} req:{} params:{} timeout_sec:{} res:{}", logPrefix, LogSafe(url),
                                  LogSafe(names), timeout_sec, why);
    } catch (...) {
      // Out of memory while logging: the reply still goes out.
    }
    Reply(false, why, Json(nullptr), Json(nullptr));
  }

  // The last safety net of "exactly once": a post that somehow lost every
  // path to its reply is answered as closed.
  ~AsyncPost() { Refuse(kErrClosed); }
};

// Counts one use of httpClient by a thread outside the client's own pool, so
// that Cleanup does not free the client under it.
class QVRazozProxyHttp::ClientUse {
 public:
  // Takes a use unless the client is closing.
  explicit ClientUse(QVRazozProxyHttp& owner) : owner(owner) {
    std::lock_guard<std::mutex> lock(owner.queueMutex);
    if (owner.closing || !owner.httpClient) return;
    ++owner.users;
    client = owner.httpClient.get();
  }
  // Adopts a use already counted under queueMutex.
  ClientUse(QVRazozProxyHttp& owner, Client* adopted) : owner(owner), client(adopted) {}
  ~ClientUse() {
    if (!client) return;
    std::lock_guard<std::mutex> lock(owner.queueMutex);
    if (--owner.users == 0) owner.usersDone.notify_all();
  }
  ClientUse(const ClientUse&) = delete;
  ClientUse& operator=(const ClientUse&) = delete;

  Client* get() const { return client; }

 private:
  QVRazozProxyHttp& owner;
  Client* client = nullptr;
};

// ---- construction and shutdown ----

const std::vector<std::string>& QVRazozProxyHttp::DefaultCABundlePaths() {
  static const std::vector<std::string> paths{
      "/etc/ssl/certs/ca-certificates.crt",     "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",                 "/etc/openssl/certs/ca-certificates.crt",
      "/etc/ssl/cert.pem",                      "/usr/local/share/certs/ca-root-nss.crt",
      "/etc/pki/tls/cacert.pem",                "/etc/certs/ca-certificates.crt",
  };
  return paths;
}

std::string QVRazozProxyHttp::ChooseCABundle(const std::vector<std::string>& paths) {
  std::string chosen;
  std::filesystem::file_time_type chosenTime{};
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) continue;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) continue;
    // "Not earlier": among files of the same time the later one in the list wins.
    if (chosen.empty() || time >= chosenTime) {
      chosen = path;
      chosenTime = time;
    }
  }
  return chosen;
}

QVRazozProxyHttp::QVRazozProxyHttp(const std::string& tips) : QVRazozProxyHttp(tips, DefaultCABundlePaths()) {}

QVRazozProxyHttp::QVRazozProxyHttp(const std::string& tips, const std::vector<std::string>& caPaths)
    : tips(tips), poolSize(QVTools::GetBestPoolSize(8, 32)) {
  Init(caPaths);
}

void QVRazozProxyHttp::Init(const std::vector<std::string>& caPaths) {
  httpClient = std::make_unique<Client>(poolSize);
  const std::string caFile = ChooseCABundle(caPaths);
  if (caFile.empty()) {
    // The HTTPS client keeps its own default CA setting.
    LOG(ERROR) << fmt::format("{} 找不到 SSL CA cert", "QVRazozProxyHttp " + tips);
    return;
  }
  httpClient->SetSSLFile(caFile);
  LOG(INFO) << fmt::format("QVRazozProxyHttp {} SSL CA cert={}", tips, LogSafe(caFile));
}

QVRazozProxyHttp::~QVRazozProxyHttp() { Cleanup(); }

void QVRazozProxyHttp::Abort() {
  std::deque<std::shared_ptr<AsyncPost>> notStarted;
  int underWay = 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (closing) return;
    // From here on nobody takes a use or a slot, and no waiting post starts.
    closing = true;
    notStarted.swap(waiting);
    underWay = inFlight;
    // An atomic store: exchanges under way end at their next progress call.
    if (httpClient) httpClient->Abort();
  }
  if (!notStarted.empty() || underWay > 0) {
    LOG(WARNING) << fmt::format("Abort {} {} posts under way aborted, {} queued posts answered as closed", tips,
                                underWay, notStarted.size());
  }
  for (const auto& post : notStarted) post->Refuse(kErrClosed);
}

void QVRazozProxyHttp::Cleanup() {
  Abort();
  std::unique_ptr<Client> client;
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    // Blocking posts and dispatchers; both end quickly once aborted.
    usersDone.wait(lock, [this] { return users == 0; });
    client = std::move(httpClient);
  }
  // Drains the pool: the aborted exchanges end and reply; they see `closing`
  // and start nothing more.
  client.reset();
}

// ---- configuration ----

void QVRazozProxyHttp::SetSSLVerify(bool enable) {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (httpClient) httpClient->SetSSLVerify(enable);
}

void QVRazozProxyHttp::SetSSLFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (httpClient) httpClient->SetSSLFile(path);
}

void QVRazozProxyHttp::SetDomain(const std::string& value) {
  std::lock_guard<std::mutex> lock(stateMutex);
  domain = value;
}

void QVRazozProxyHttp::SetLoginToken(const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    loginToken = token;
  }
  LOG(INFO) << fmt::format("SetLoginToken {} token={}", tips, token.empty() ? "empty" : "*");
}

std::string QVRazozProxyHttp::GetDomain() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return domain;
}

std::string QVRazozProxyHttp::GetLoginToken() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return loginToken;
}

// ---- requests ----

bool QVRazozProxyHttp::PrepareRequest(const std::string& api, std::map<std::string, std::string>& params,
                                      std::string& url, std::string& refusal) const {
  std::string base;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    base = domain;
    token = loginToken;
  }
  url = base + api;
  // The token travels in the form: never over plain text, never to a host
  // that a path could smuggle in ("https://a" + "@b/").
  if (base.compare(0, std::char_traits<char>::length(kHttpsScheme), kHttpsScheme) != 0 ||
      base.size() == std::char_traits<char>::length(kHttpsScheme)) {
    refusal = kErrNeedHttps;
    return false;
  }
  if (api.empty() || api[0] != '/') {
    refusal = kErrBadApi;
    return false;
  }
  if (!token.empty()) params["token"] = token;
  return true;
}

bool QVRazozProxyHttp::Post(const std::string& api, std::map<std::string, std::string> params,
                            double timeout_sec, std::string& err, Json* data) {
  const std::string prefix = "Post " + tips;
  std::string url;
  std::string names;
  try {
    std::string refusal;
    const bool prepared = PrepareRequest(api, params, url, refusal);
    ClientUse use(*this);
    if (!use.get()) refusal = kErrClosed;
    if (use.get()) names = FieldNames(*use.get(), params);
    if (!prepared || !use.get()) {
      LOG(WARNING) << fmt::format("{} req={} params={} timeout_sec={} res={}", prefix, LogSafe(url), LogSafe(names),
                                  timeout_sec, refusal);
      err = refusal;
      return false;
    }
    const std::string body = use.get()->ParseParam(params);
    const HttpResponse res = use.get()->PostSync(url, {}, body, timeout_sec);
    Json head;
    const bool ok = ParsePost(res, err, &head, data);
    const std::string line = fmt::format("{} req={} params={} timeout_sec={} res={}", prefix, LogSafe(url),
                                         LogSafe(names), timeout_sec, LogOutcome(res, ok, head, err));
    if (ok) {
      LOG(INFO) << line;
    } else {
      LOG(WARNING) << line;
    }
    return ok;
  } catch (const std::exception& e) {
    err = e.what();
    LOG(ERROR) << fmt::format("{} req={} failed: {}", prefix, LogSafe(url), LogSafe(err));
    return false;
  }
}

void QVRazozProxyHttp::PostAsync(const std::string& api, std::map<std::string, std::string> params,
                                 FuncJsonCbk cbk, double timeout_sec) {
  std::shared_ptr<AsyncPost> post;
  try {
    post = std::make_shared<AsyncPost>();
  } catch (const std::exception& e) {
    // Nothing to hold the reply in: answer at once.
    try {
      if (cbk) cbk(false, e.what(), Json(nullptr), Json(nullptr));
    } catch (...) {
      LOG(ERROR) << fmt::format("PostAsync {} reply callback threw", tips);
    }
    return;
  }
  post->cbk = std::move(cbk);
  post->timeout_sec = timeout_sec;
  try {
    post->logPrefix = "operator() " + tips;
    std::string refusal;
    const bool prepared = PrepareRequest(api, params, post->url, refusal);
    ClientUse use(*this);
    if (!use.get()) {
      post->Refuse(kErrClosed);
      return;
    }
    post->names = FieldNames(*use.get(), params);
    if (!prepared) {
      post->Refuse(refusal);
      return;
    }
    post->body = use.get()->ParseParam(params);

    enum class Next { kStart, kQueued, kFull, kClosed } next = Next::kClosed;
    bool logFull = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (closing) {
        // Cleanup has already taken the waiting posts: this one is answered here.
        next = Next::kClosed;
      } else if (inFlight < poolSize) {
        ++inFlight;
        next = Next::kStart;
      } else if (waiting.size() >= kMaxWaitingPosts) {
        next = Next::kFull;
        logFull = !queueFullLogged;
        queueFullLogged = true;
      } else {
        waiting.push_back(post);
        next = Next::kQueued;
      }
    }
    switch (next) {
      case Next::kStart:
        Dispatch(use.get(), post);
        break;
      case Next::kFull:
        if (logFull) {
          LOG(ERROR) << fmt::format("PostAsync {} {} posts wait already; more are refused until the queue empties",
                                    tips, kMaxWaitingPosts);
        }
        post->Refuse(kErrQueueFull);
        break;
      case Next::kClosed:
        post->Refuse(kErrClosed);
        break;
      case Next::kQueued:
        // A finishing exchange starts it, or Cleanup answers it.
        break;
    }
  } catch (const std::exception& e) {
    post->Refuse(e.what());
  }
}

void QVRazozProxyHttp::Dispatch(Client* client, const std::shared_ptr<AsyncPost>& post) {
  try {
    // `this` outlives the reply: Cleanup drains the client's pool before it
    // returns, and the destructor runs Cleanup.
    client->Post(post->url, {}, post->body, post->timeout_sec,
                 [this, post](HttpResponse res) { OnAsyncDone(post, res); });
  } catch (const std::exception& e) {
    // The request never reached the pool (out of memory).
    post->Refuse(e.what());
    ReleaseSlot(post);
  }
}

void QVRazozProxyHttp::OnAsyncDone(const std::shared_ptr<AsyncPost>& post, const HttpResponse& res) {
  // The next waiting post goes first, so that a slow reply callback does not
  // hold up the queue.
  ReleaseSlot(post);
  Json head(nullptr);
  Json data(nullptr);
  std::string err;
  bool ok = false;
  try {
    ok = ParsePost(res, err, &head, &data);
    const std::string line =
        fmt::format("{} req:{} params:{} timeout_sec:{} res:{}", post->logPrefix, LogSafe(post->url),
                    LogSafe(post->names), post->timeout_sec, LogOutcome(res, ok, head, err));
    if (ok) {
      LOG(INFO) << line;
    } else {
      LOG(WARNING) << line;
    }
  } catch (const std::exception& e) {
    ok = false;
    err = e.what();
  }
  post->Reply(ok, std::move(err), std::move(head), std::move(data));
}

void QVRazozProxyHttp::ReleaseSlot(const std::shared_ptr<AsyncPost>& post) {
  if (post->slotReleased.exchange(true)) return;
  std::shared_ptr<AsyncPost> next;
  Client* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    --inFlight;
    if (!closing && !waiting.empty() && httpClient) {
      next = std::move(waiting.front());
      waiting.pop_front();
      if (waiting.empty()) queueFullLogged = false;
      ++inFlight;
      ++users;
      client = httpClient.get();
    }
  }
  if (!next) return;
  ClientUse use(*this, client);
  Dispatch(client, next);
}

}  // namespace DEVezoROR
