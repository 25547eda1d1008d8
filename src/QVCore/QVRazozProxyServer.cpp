#include "QVRazozProxyServer.h"

#include <fmt/format.h>
#include <glog/logging.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <utility>

#include "QVTools.h"
#include "common/msg/Notify.pb.h"
#include "format/pb2json.h"
#include "hq/notify/BasicQotNotify.pb.h"
#include "hq/notify/BrokerNotify.pb.h"
#include "hq/notify/OrderBookFullNotify.pb.h"
#include "hq/notify/TickerNotify.pb.h"
#include "tools/common.h"
#include "tools/impl/stl_threadpool_impl.h"
#include "trade/notify/TradeStockDeliverNotify.pb.h"

namespace DEVezoROR {

namespace {

using Json = nlohmann::json;

constexpr char kNoAnswerText[] = "request ended without an answer";
constexpr char kUnpackFailedText[] = "pb解包失败，请更新协议";
constexpr char kUnknownPushText[] = "未知推送，请更新pb";

// The port the way the C library's atoi reads it (blanks, one sign, digits
// up to the first other character, 0 without digits), saturating instead of
// overflowing; an out-of-range port then fails the listen.
int PortOf(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The log text of one request, made at most once and only when a line needs
// it (at the default level every request's lines do; above it only a failed
// answer's). It keeps the request and the tree its body was parsed into
// once, so the body is never parsed again for the log.
class LazyRequestText {
 public:
  LazyRequestText(std::shared_ptr<HttpRequest> req, std::shared_ptr<const Json> body, bool platformRoute)
      : req(std::move(req)), body(std::move(body)), platformRoute(platformRoute) {}

  // Any thread.
  const std::string& Get() {
    std::call_once(made, [this] { text = localapi::RequestLogText(*req, body.get(), platformRoute); });
    return text;
  }

 private:
  const std::shared_ptr<HttpRequest> req;
  const std::shared_ptr<const Json> body;
  const bool platformRoute;
  std::once_flag made;
  std::string text;
};

// The reply context of one request, shared by every copy of its FuncJsonCbk.
// It answers exactly once: the first call counts, later calls are logged and
// ignored, and a context that was never called answers with an error when
// its last copy goes, so a program never waits for an answer that cannot
// come. It holds copies of the texts and the responder, never the server.
class ReplyContext {
 public:
  ReplyContext(std::shared_ptr<const std::string> prefix, ConnId connId, std::shared_ptr<LazyRequestText> reqText,
               bool platformRoute, ServerResponseCbk cbk)
      : prefix(std::move(prefix)),
        connId(std::move(connId)),
        reqText(std::move(reqText)),
        platformRoute(platformRoute),
        cbk(std::move(cbk)) {}

  ~ReplyContext() {
    if (!answered.load()) Answer(false, localapi::UnknownError(kNoAnswerText), nullptr, nullptr);
  }

  ReplyContext(const ReplyContext&) = delete;
  ReplyContext& operator=(const ReplyContext&) = delete;

  // Any thread.
  void Answer(bool ok, const std::string& err, const Json& head, const Json& data) {
    if (answered.exchange(true)) {
      LOG(WARNING) << fmt::format("{} connId={} req={} second answer ignored ok={} err={}", *prefix, connId,
                                  reqText->Get(), ok, LogText(err));
      return;
    }
    try {
      const std::string res = localapi::AnswerText(ok, err, head, data);
      const google::LogSeverity severity = ok ? google::GLOG_INFO : google::GLOG_WARNING;
      if (Common::LogOn(severity)) {
        // The platform's answer data is never logged.
        const std::string logged =
            platformRoute && !data.is_null() ? localapi::AnswerText(ok, err, head, localapi::kMask) : res;
        // Upstream texts in the answer are the peer's bytes: escaped in the
        // line, unchanged in the answer itself.
        LOG_AT_LEVEL(severity) << fmt::format("{} connId={} req={} res={}", *prefix, connId, reqText->Get(),
                                              LogText(logged));
      }
      cbk(res);
    } catch (const std::exception& e) {
      LOG(ERROR) << fmt::format("{} connId={} exception={}", *prefix, connId, LogText(e.what()));
      Json failure = Json::object();
      failure["data"] = nullptr;
      failure["err"] = e.what();
      failure["head"] = nullptr;
      failure["ok"] = false;
      cbk(failure.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }

 private:
  const std::shared_ptr<const std::string> prefix;
  const ConnId connId;
  const std::shared_ptr<LazyRequestText> reqText;
  const bool platformRoute;
  const ServerResponseCbk cbk;
  std::atomic<bool> answered{false};
};

FuncJsonCbk MakeJsonCbk(std::shared_ptr<ReplyContext> ctx) {
  return [ctx = std::move(ctx)](bool ok, std::string err, Json head, Json data) {
    ctx->Answer(ok, err, head, data);
  };
}

bool StartsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// True at most once a second per `last`; counts the refusals in `skipped`
// and hands their number over (then resets it) when true.
bool TakeOncePerSecond(std::atomic<int64_t>& last, std::atomic<uint64_t>& skipped, uint64_t& skippedOut) {
  const int64_t now = Common::SteadyNow_MS();
  int64_t seen = last.load();
  if ((seen != 0 && now - seen < 1000) || !last.compare_exchange_strong(seen, now)) {
    ++skipped;
    return false;
  }
  skippedOut = skipped.exchange(0);
  return true;
}

// Counts one request task in the pool for as long as it exists.
class WaitingRequest {
 public:
  explicit WaitingRequest(std::shared_ptr<std::atomic<size_t>> counter) : counter(std::move(counter)) { ++*this->counter; }
  ~WaitingRequest() { --*counter; }
  WaitingRequest(const WaitingRequest&) = delete;
  WaitingRequest& operator=(const WaitingRequest&) = delete;

 private:
  const std::shared_ptr<std::atomic<size_t>> counter;
};

}  // namespace

// ---- request-handler family ----

Json MakeResHead(const original::MsgHead& head, const PBResponse& pb) {
  Json out = Json::object();
  out["requestId"] = pb.requestid();
  out["responseCode"] = pb.responsecode();
  out["responseMsg"] = pb.responsemsg();
  out["responseTime"] = pb.responsetime();
  out["serialNo"] = +head.serialNo;  // a copy: the packed field cannot be bound by reference
  return out;
}

Json MakeDqResHead(const qv::dq::PBResponse& pb) {
  Json out = Json::object();
  out["requestId"] = pb.requestid();
  out["responseCode"] = pb.responsecode();
  out["responseMsg"] = pb.responsemsg();
  return out;
}

Json MessageData(const google::protobuf::Message& message) {
  Json data;
  pb2json::Message2Json(message, data, false);
  // The mapping makes an object of a null target even when it writes
  // nothing; an answer with nothing to show is null.
  if (data.is_object() && data.empty()) return nullptr;
  return data;
}

bool FillRequest(const Json& jsonReq, google::protobuf::Message& pbReq, const FuncJsonCbk& cbk) {
  const auto it = jsonReq.find("params");
  if (it == jsonReq.end()) return true;
  std::string err;
  // A request must never go out with fields silently left at their
  // defaults: what does not map completely is refused before anything is
  // sent.
  if (!localapi::CheckParams(*it, pbReq.GetDescriptor(), err)) {
    cbk(false, err, nullptr, nullptr);
    return false;
  }
  if (!pb2json::Json2Message(*it, pbReq, false)) {
    cbk(false, "[params] cannot be mapped onto " + pbReq.GetDescriptor()->name(), nullptr, nullptr);
    return false;
  }
  return true;
}

double ReadTimeoutSec(const Json& jsonReq) {
  return localapi::ClampTimeoutSec(jsonReq.at("timeout_sec").get<double>());
}

TaskDqCbk MakeDqReply(FuncJsonCbk cbk) {
  return [cbk = std::move(cbk)](Error err, dq::MsgHead head, qv::dq::PBResponse pb) {
    if (err && err->first != 0) {
      cbk(false, ToString(err), nullptr, nullptr);
      return;
    }
    try {
      Json jsonResHead = MakeDqResHead(pb);
      if (pb.responsecode() != 0) {
        cbk(false, std::to_string(pb.responsecode()) + ":" + pb.responsemsg(), jsonResHead, nullptr);
        return;
      }
      // The answer's payload (an empty HeartBeat) is not read: data is null.
      cbk(true, "", std::move(jsonResHead), nullptr);
    } catch (const std::exception& e) {
      cbk(false, localapi::UnknownError(e.what()), nullptr, nullptr);
    }
  };
}

void handleReq_http(FuncPost proxy, const std::string& api, const Json& jsonReq, FuncJsonCbk cbk_json_str) {
  try {
    FuncJsonCbk httpCbk = [cbk = cbk_json_str](bool ok, std::string err, Json head, Json data) {
      if (ok) {
        cbk(true, "", std::move(head), std::move(data));
      } else {
        cbk(false, std::move(err), nullptr, nullptr);
      }
    };
    std::map<std::string, std::string> pairs;
    const auto it = jsonReq.find("params");
    if (it != jsonReq.end()) {
      for (auto member = it->begin(); member != it->end(); ++member) {
        pairs[member.key()] = member.value().get<std::string>();
      }
    }
    const double timeout_sec = ReadTimeoutSec(jsonReq);
    proxy(api, std::move(pairs), httpCbk, timeout_sec);
  } catch (const std::exception& e) {
    cbk_json_str(false, localapi::UnknownError(e.what()), nullptr, nullptr);
  }
}

std::string notify2json_payload(const PBNotify& notify, google::protobuf::Message& payload) {
  if (!notify.payload().UnpackTo(&payload)) return kUnpackFailedText;
  return MessageData(payload).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- the server ----

QVRazozProxyServer::QVRazozProxyServer(int flag_http, const std::string& tips)
    : threadPool(std::make_unique<ThreadPoolImpl>(QVTools::GetBestPoolSize(4, 32))),
      tcpServer(std::make_unique<Server>("", 0, 512, tips)),
      tips(tips) {
  SetListenAddr("");
  if (flag_http != 1) {
    pushLog = std::make_unique<PushLogQueue>(
        [this](const Buffer& frame, int64_t receivedMs) { LogPush(frame, receivedMs); },
        [this](uint64_t dropped) {
          LOG(WARNING) << fmt::format("{} 推送日志队列已满 notLogged={}", Prefix("OnProxyPush"), dropped);
        });
  }
  tcpServer->SetHandleStates([this](ServerState state, Error err) { OnHandleStates(state, std::move(err)); });
  tcpServer->SetHandleConnStates(
      [this](std::string connId, ConnectionState state, Error err) { OnHandleConnStates(connId, state, err); });
  if (flag_http == 1) {
    tcpServer->SetHandleServerRequest(
        [this](std::string connId, Error err, std::shared_ptr<HttpRequest> req, ServerResponseCbk cbk) {
          OnHandleConnRequest(connId, std::move(err), std::move(req), std::move(cbk));
        });
  } else {
    tcpServer->SetHandleConnRead([this](std::string connId, Buffer buffer) { OnHandleConnRead(connId, buffer); });
  }
}

QVRazozProxyServer::~QVRazozProxyServer() {
  Cleanup();
  // Stops the loop thread: no reaction reaches this object afterwards. The
  // pointer stays set while the server is destroyed, because the close it
  // completes still reports states, whose handlers read it on the loop
  // thread (reset() would clear it first).
  delete tcpServer.get();
  tcpServer.release();
}

void QVRazozProxyServer::Cleanup() {
  Close();
  std::unique_ptr<IThreadPool> pool;
  {
    std::unique_lock<std::shared_mutex> lock(poolMutex);
    pool = std::move(threadPool);
  }
  // Outside the lock: runs every queued task to its end, then joins.
  pool.reset();
}

std::string QVRazozProxyServer::ListenAddr() const {
  std::lock_guard<std::mutex> lock(listenAddrMutex);
  return listenAddr;
}

std::shared_ptr<const std::string> QVRazozProxyServer::AnswerPrefix() const {
  std::lock_guard<std::mutex> lock(listenAddrMutex);
  return answerPrefix;
}

void QVRazozProxyServer::SetListenAddr(const std::string& addr) {
  auto prefix =
      std::make_shared<const std::string>(fmt::format("{} {} {}", "OnHandleConnRequestWorker::cbkJsonRes", tips, addr));
  std::lock_guard<std::mutex> lock(listenAddrMutex);
  listenAddr = addr;
  answerPrefix = std::move(prefix);
}

std::string QVRazozProxyServer::Prefix(const char* op) const {
  return fmt::format("{} {} {}", op, tips, ListenAddr());
}

bool QVRazozProxyServer::PostToPool(std::function<void()> task) {
  std::shared_lock<std::shared_mutex> lock(poolMutex);
  if (!threadPool) return false;
  return threadPool->MoveToThread(std::move(task));
}

bool QVRazozProxyServer::IsRunning() const { return tcpServer->IsRunning(); }

bool QVRazozProxyServer::IsRunningSuccess() const { return tcpServer->GetState() == ServerState::Listening; }

void QVRazozProxyServer::Run(const std::string& addr) {
  if (IsRunning()) {
    LOG(WARNING) << fmt::format("{} IsRunning={}", Prefix("Run"), true);
    return;
  }
  SetListenAddr(addr);
  const auto colon = addr.find(':');
  if (colon == std::string::npos) {
    LOG(ERROR) << fmt::format("{} InvalidAddress={}", Prefix("Run"), addr);
    return;
  }
  const std::string ip = addr.substr(0, colon);
  const int port = PortOf(addr.substr(colon + 1));
  LOG(WARNING) << Prefix("Run");

  // A listening socket is opened only once the earlier one has closed: after
  // a failed listen it is closed here, and a close under way is waited for.
  const ServerState state = tcpServer->GetState();
  if (state == ServerState::ListenFailed) tcpServer->Close();
  if (state != ServerState::Closed && !tcpServer->WaitForState(ServerState::Closed, kCloseWaitSec)) {
    LOG(ERROR) << fmt::format("{} earlier listening socket not closed after {}s", Prefix("Run"), kCloseWaitSec);
  }
  tcpServer->SetAddr(ip);
  tcpServer->SetPort(port);
  tcpServer->Listen();
}

void QVRazozProxyServer::Close() {
  if (!IsRunning()) {
    LOG(WARNING) << fmt::format("{} IsRunning={}", Prefix("Close"), false);
    return;
  }
  LOG(WARNING) << Prefix("Close");
  tcpServer->Close();
}

void QVRazozProxyServer::OnHandleStates(ServerState state, Error err) {
  std::string line = fmt::format("{} IsRunning={} IsRunningSuccess={} ConnectionState={}", Prefix("OnHandleStates"),
                                 IsRunning(), IsRunningSuccess(), ToString(state));
  if (err && err->first != 0) {
    LOG(ERROR) << line << " err=" << ToString(err);
  } else {
    LOG(WARNING) << line;
  }
  if (state == ServerState::ListenFailed) {
    if (handleRunError) PostToPool(handleRunError);
  } else if (state == ServerState::Closed) {
    WLock lock(connectionsMutex);
    connections.clear();
  }
}

void QVRazozProxyServer::OnHandleConnStates(const ConnId& connId, ConnectionState state, Error err) {
  if (Common::LogOn(google::GLOG_INFO)) {
    LOG(INFO) << fmt::format("{} connId={} connState={}", Prefix("OnHandleConnStates"), connId, ToString(state));
  }
  if (state == ConnectionState::Connected) {
    WLock lock(connectionsMutex);
    if (connections.find(connId) == connections.end()) connections[connId] = std::make_shared<Connection>();
  } else if (state == ConnectionState::Closed) {
    WLock lock(connectionsMutex);
    connections.erase(connId);
  }
}

void QVRazozProxyServer::OnHandleConnRead(const ConnId& connId, Buffer buffer) {
  // What a program sends to the push port means nothing; it is dropped.
}

void QVRazozProxyServer::OnHandleConnRequest(const ConnId& connId, Error err, std::shared_ptr<HttpRequest> req,
                                             ServerResponseCbk cbk) {
  // Loop thread: nothing here parses a body or waits; the request's log line
  // is written by its worker.
  if (err && err->first != 0) {
    const bool platformRoute = StartsWith(req->path, "/qv/");
    LOG(WARNING) << fmt::format("{} connId={} req={}", Prefix("OnHandleConnRequest"), connId,
                                localapi::RequestLogText(*req, nullptr, platformRoute))
                 << fmt::format(" parseErr={}:{}", err->first, LogText(err->second));
    return;
  }
  if (requestsWaiting->load() >= maxRequestsWaiting.load()) {
    uint64_t skipped = 0;
    if (TakeOncePerSecond(lastBusyLogMs, busySkipped, skipped)) {
      LOG(WARNING) << fmt::format("{} connId={} refused={} waiting={} skipped={}", Prefix("OnHandleConnRequest"),
                                  connId, localapi::kErrBusy, requestsWaiting->load(), skipped);
    }
    cbk(localapi::ShortAnswerText(localapi::kErrBusy));
    return;
  }
  auto waiting = std::make_shared<WaitingRequest>(requestsWaiting);
  auto task = [this, connId, req, cbk, waiting]() { OnHandleConnRequestWorker(connId, req, cbk); };
  // Refused once the pool is released: the request is dropped, and the HTTP
  // server closes a connection whose request went unanswered.
  PostToPool(std::move(task));
}

void QVRazozProxyServer::OnHandleConnRequestWorker(const ConnId& connId, std::shared_ptr<HttpRequest> req,
                                                   ServerResponseCbk cbk) {
  const std::string& path = req->path;
  const bool platformRoute = StartsWith(path, "/qv/");

  // The body is parsed once, here; the log texts are made from that tree.
  auto parsed = std::make_shared<Json>();
  std::string jsonErr;
  const bool isPost = req->method == "POST";
  const bool bodyParsed = isPost && localapi::ParseBody(req->post_body, *parsed, jsonErr);
  const Json& jsonReq = *parsed;
  auto reqText = std::make_shared<LazyRequestText>(req, bodyParsed ? parsed : nullptr, platformRoute);
  if (Common::LogOn(google::GLOG_INFO)) {
    LOG(INFO) << fmt::format("{} connId={} req={}", Prefix("OnHandleConnRequest"), connId, reqText->Get());
  }

  auto refuse = [&](const std::string& err) {
    LOG(WARNING) << fmt::format("{} connId={} refused={}", Prefix("OnHandleConnRequestWorker"), connId, err);
    cbk(localapi::ShortAnswerText(err));
  };
  // Requests that arrive once the service stopped listening (on connections
  // it accepted earlier) are not forwarded.
  if (!IsRunning()) return refuse(localapi::kErrNotListening);
  // Web pages must not reach the trade port through the user's browser.
  const std::string callerErr = localapi::CheckCaller(*req, ListenAddr());
  if (!callerErr.empty()) return refuse(callerErr);

  if (!isPost) {
    cbk(localapi::ShortAnswerText(localapi::kErrPostOnly));
    return;
  }

  if (!bodyParsed) {
    LOG(WARNING) << fmt::format("{} connId={} jsonError={}", Prefix("OnHandleConnRequestWorker"), connId,
                                LogText(localapi::LoggedJsonError(jsonErr)));
    cbk(localapi::ShortAnswerText(jsonErr));
    return;
  }

  auto ctx = std::make_shared<ReplyContext>(AnswerPrefix(), connId, std::move(reqText), platformRoute, cbk);
  FuncJsonCbk cbkJsonRes = MakeJsonCbk(std::move(ctx));

  const auto timeout = jsonReq.is_object() ? jsonReq.find("timeout_sec") : jsonReq.end();
  if (!jsonReq.is_object() || timeout == jsonReq.end() || !timeout->is_number()) {
    return cbkJsonRes(false, localapi::kErrTimeoutNotNumber, nullptr, nullptr);
  }
  if (!(timeout->get<double>() > 0)) return cbkJsonRes(false, localapi::kErrTimeoutNotPositive, nullptr, nullptr);
  const auto params = jsonReq.find("params");
  if (params != jsonReq.end() && !params->is_object()) {
    return cbkJsonRes(false, localapi::kErrParamsNotObject, nullptr, nullptr);
  }

  if (StartsWith(path, "/hq/") || StartsWith(path, "/trade/")) {
    const bool hq = StartsWith(path, "/hq/");
    const std::string name = localapi::CutRouteName(path.substr(hq ? 4 : 7), hq);
    const LocalRoute* route = FindRoute(hq, name);
    if (route == nullptr) return cbkJsonRes(false, localapi::kErrUnknownApi, nullptr, nullptr);
    switch (route->upstream) {
      case Upstream::Quote: return route->tcp(handleProxyToQuote, jsonReq, cbkJsonRes);
      case Upstream::Trade: return route->tcp(handleProxyToTrade, jsonReq, cbkJsonRes);
      case Upstream::Dq: return route->dq(handleProxyToDq, jsonReq, cbkJsonRes);
    }
  }
  if (platformRoute && localapi::IsValidQvPath(path)) {
    return handleReq_http(handleProxyPostAsync, path, jsonReq, cbkJsonRes);
  }
  cbkJsonRes(false, localapi::kErrUnknownApi, nullptr, nullptr);
}

void QVRazozProxyServer::OnProxyPush(Buffer head_and_body) {
  if (!IsRunningSuccess()) {
    uint64_t skipped = 0;
    if (TakeOncePerSecond(lastNotListeningLogMs, notListeningSkipped, skipped)) {
      LOG(WARNING) << fmt::format("{} IsRunningSuccess={}", Prefix("OnProxyPush"), false)
                   << (skipped > 0 ? fmt::format(" skipped={}", skipped) : std::string());
    }
    return;
  }
  // A frame whose head does not announce exactly the bytes behind it would
  // shift every later frame for every program: it is not written.
  if (!head_and_body || head_and_body->size() < original::HEAD_LEN ||
      static_cast<size_t>(original::ReadMsgHead(head_and_body->data()).bodyLen) !=
          head_and_body->size() - original::HEAD_LEN) {
    LOG(ERROR) << fmt::format("{} malformed frame dropped size={}", Prefix("OnProxyPush"),
                              head_and_body ? head_and_body->size() : 0);
    return;
  }
  tcpServer->Write(head_and_body);

  if (!Common::LogOn(google::GLOG_INFO)) return;
  const int64_t receivedMs = Common::NowSinceEpoch_MS();
  if (pushLog) {
    pushLog->Offer(std::move(head_and_body), receivedMs);
  } else {
    LogPush(head_and_body, receivedMs);
  }
}

void QVRazozProxyServer::LogPush(const Buffer& head_and_body, int64_t receivedMs) const {
  PBNotify notify;
  const char* body = head_and_body->data() + original::HEAD_LEN;
  const size_t bodyLen = head_and_body->size() - original::HEAD_LEN;
  if (bodyLen > static_cast<size_t>(INT_MAX) || !notify.ParseFromArray(body, static_cast<int>(bodyLen))) return;

  std::string payload;
  bool known = true;
  switch (static_cast<int>(notify.notifymsgtype())) {
    case 1:
    case 2: payload = notify2json<TradeStockDeliverNotify>(notify); break;
    case 20001: payload = notify2json<OrderBookFullNotify>(notify); break;
    case 20002: payload = notify2json<BrokerNotify>(notify); break;
    case 20003: payload = notify2json<BasicQotNotify>(notify); break;
    case 20004: payload = notify2json<TickerNotify>(notify); break;
    default:
      payload = kUnknownPushText;
      known = false;
      break;
  }
  // Wrapping arithmetic: a notifyTime beyond int64 cannot overflow.
  const int64_t delay = static_cast<int64_t>(static_cast<uint64_t>(receivedMs) - notify.notifytime());
  const std::string line =
      fmt::format("{} 推送pb2json notifyid={} notifytime={} delay={}(ms) payload={}", Prefix("OnProxyPush"),
                  LogText(notify.notifyid()), Common::TimeFormat(static_cast<int64_t>(notify.notifytime())), delay,
                  LogText(payload));
  if (known) {
    LOG(INFO) << line;
  } else {
    LOG(ERROR) << line;
  }
}

}  // namespace DEVezoROR
