#pragma once

// The local end of the gateway, the class through which the user's own
// programs on this machine reach it. Two instances exist:
// - the HTTP request service: JSON requests arrive as POSTs, are checked,
//   routed by path ("/hq/", "/trade/", "/qv/") and forwarded through the
//   handlers its owner installs; every request gets exactly one answer object
//   {"data","err","head","ok"};
// - the TCP push service: every notice handed to OnProxyPush is written,
//   byte for byte, to every connected program.
//
// Threads entering the class:
// - the owner's start/stop thread: Run, Close, Cleanup (never concurrently
//   with each other, never from a handler of this class);
// - the server's event-loop thread: the state, connection and request
//   reactions (OnHandle*);
// - the worker pool: request workers and the run-error handler;
// - the receive workers of the upstream connections: OnProxyPush, possibly
//   two at once;
// - any thread that completes a forwarded request: the reply callbacks.
// The setters are called before the first Run and never while it runs.
//
// Shutdown sequence (destructor): Cleanup (Close, then release the pool, which
// runs every queued request worker to its end), then release the TCP server,
// whose destruction stops its loop thread, so no reaction reaches the object
// afterwards; then the push log renders the notices it still holds and its
// thread ends; only then are the table, handlers and texts destroyed. Reply
// callbacks still held by upstream connections hold their own copies of the
// texts and the responder, never the server.

#include <google/protobuf/message.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "QVLocalApi.h"
#include "QVProtocolDefine.h"
#include "QVRazozProxyClient.h"
#include "QVRazozProxyDqClient.h"
#include "QVRazozProxyPushLog.h"
#include "QVTaskManager.h"
#include "common/RequestMsgType.pb.h"
#include "common/Response.pb.h"
#include "common/constant/RequestMsgType.pb.h"
#include "common/msg/HeartBeat.pb.h"
#include "common/msg/Notify.pb.h"
#include "common/msg/Response.pb.h"
#include "net/http_server.h"
#include "net/impl/boost_http_parser.h"
#include "net/impl/libuv_tcp_server_impl.h"
#include "net/net_common.h"
#include "tools/interface/threadpool_interface.h"

namespace DEVezoROR {

class QVRazozProxyServer {
 public:
  // Event handler of the owner (the run error).
  using FuncVoid = std::function<void()>;
  // Forwards one request to the quote-request or trade connection. The
  // message is valid only during the call; the reply callback runs exactly
  // once, on whatever thread completes the request.
  using FuncSendPb = std::function<void(RequestMsgType, const google::protobuf::Message*, TaskCbk, double)>;
  // The same toward the push-platform connection.
  using FuncSendDq = std::function<void(qv::dq::RequestMsgType, const google::protobuf::Message*, TaskDqCbk, double)>;
  // The outcome of one local request: ok, err, head, data.
  using FuncJsonCbk = std::function<void(bool, std::string, nlohmann::json, nlohmann::json)>;
  // Forwards one "/qv/" request to the platform REST client: api path,
  // name/value pairs, reply callback, timeout in seconds.
  using FuncPost =
      std::function<void(const std::string&, std::map<std::string, std::string>, FuncJsonCbk, double)>;

  // What the server keeps per connected program (only which are connected).
  struct Connection {
    std::vector<char> recvBuffer;
    Mutex connMutex;
  };

  // flag_http 1: the HTTP request service; any other value: the push service.
  // The event-loop thread starts here.
  QVRazozProxyServer(int flag_http, const std::string& tips);
  // Owner's thread, not a thread of this class. See the shutdown sequence.
  ~QVRazozProxyServer();

  QVRazozProxyServer(const QVRazozProxyServer&) = delete;
  QVRazozProxyServer& operator=(const QVRazozProxyServer&) = delete;

  // Any thread.
  const std::string& Tips() const { return tips; }

  // Owner's thread: Close, then release the worker pool (waits for every
  // queued task). A second call only logs the not-running line of Close.
  void Cleanup();

  // Owner's thread, before the first Run.
  void SetHandleRunError(FuncVoid h) { handleRunError = std::move(h); }
  void SetHandleProxyToQuote(FuncSendPb h) { handleProxyToQuote = std::move(h); }
  void SetHandleProxyToTrade(FuncSendPb h) { handleProxyToTrade = std::move(h); }
  void SetHandleProxyToDq(FuncSendDq h) { handleProxyToDq = std::move(h); }
  void SetHandleProxyPostAsync(FuncPost h) { handleProxyPostAsync = std::move(h); }

  // Owner's thread (not the loop thread). Starts listening on "ip:port"
  // without waiting for the outcome. After a failed listen, or while a
  // close is still under way, it first lets the earlier listening socket
  // close (waiting at most kCloseWaitSec) so a fresh one can be opened.
  void Run(const std::string& addr);
  // Owner's thread. Stops listening; programs already connected stay
  // connected. Waits for nothing.
  void Close();
  // Any thread. Listen or Listening.
  bool IsRunning() const;
  // Any thread. Listening.
  bool IsRunningSuccess() const;

  // Receive workers of the upstream connections, any number at once. Writes
  // the frame (151-byte head, plain PBNotify body) unchanged to every
  // connected program while Listening; decodes it for the log only at
  // minimum log level 0, and then on the push log's own thread (see
  // QVRazozProxyPushLog.h), never on the caller's. Waits while the push
  // hand-off is full, that is while the slowest program is a full queue
  // behind (at most until such a program is closed as one that does not
  // read). A frame handed over while not Listening is dropped; that is
  // logged at most once a second.
  void OnProxyPush(Buffer head_and_body);

  // How long Run waits for an earlier listening socket to close.
  static constexpr double kCloseWaitSec = 5.0;
  // Requests handed to the worker pool and not yet finished. Past it a
  // request is answered at once with localapi::kErrBusy: the loop thread
  // never waits for the pool (far below the pool's own queue bound).
  static constexpr size_t kMaxRequestsWaiting = 10000;

  // Owner's thread, before Run; for tests: the bound above.
  void SetMaxRequestsWaiting(size_t n) { maxRequestsWaiting = n; }

 private:
  using Server = HttpServer<HttpParserImpl, ServerImpl>;

  // Loop thread (Listen/Closing: the caller of Run/Close).
  void OnHandleStates(ServerState state, Error err);
  void OnHandleConnStates(const ConnId& connId, ConnectionState state, Error err);
  void OnHandleConnRead(const ConnId& connId, Buffer buffer);
  void OnHandleConnRequest(const ConnId& connId, Error err, std::shared_ptr<HttpRequest> req,
                           ServerResponseCbk cbk);
  // Pool thread.
  void OnHandleConnRequestWorker(const ConnId& connId, std::shared_ptr<HttpRequest> req, ServerResponseCbk cbk);

  // "<op> <tips> <listenAddr>". Any thread.
  std::string Prefix(const char* op) const;
  std::string ListenAddr() const;
  // The prefix of the answer lines, made once per listening address rather
  // than once per request. Any thread.
  std::shared_ptr<const std::string> AnswerPrefix() const;
  // Run's thread (and the constructor): the address and the prefix above.
  void SetListenAddr(const std::string& addr);
  // Queues a task on the pool; false once the pool is released.
  bool PostToPool(std::function<void()> task);
  // The log line of one notice (its frame already checked by OnProxyPush).
  // The push log's thread; any thread on the HTTP service, which has none.
  void LogPush(const Buffer& head_and_body, int64_t receivedMs) const;

  // Guards the pointer only: taken shared to post, exclusively to release.
  mutable std::shared_mutex poolMutex;
  std::unique_ptr<IThreadPool> threadPool;
  std::unique_ptr<Server> tcpServer;
  // Written by Run, read by every log line; guarded by listenAddrMutex.
  std::string listenAddr;
  std::shared_ptr<const std::string> answerPrefix;
  mutable std::mutex listenAddrMutex;
  const std::string tips;
  FuncVoid handleRunError;
  FuncSendPb handleProxyToQuote;
  FuncSendPb handleProxyToTrade;
  FuncSendDq handleProxyToDq;
  FuncPost handleProxyPostAsync;
  std::map<ConnId, std::shared_ptr<Connection>> connections;
  Mutex connectionsMutex;
  // Request tasks in the pool, and their bound.
  std::shared_ptr<std::atomic<size_t>> requestsWaiting = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<size_t> maxRequestsWaiting{kMaxRequestsWaiting};
  // Rate limits of lines that a flood would repeat: monotonic milliseconds
  // of the last line, and what was left out since.
  std::atomic<int64_t> lastNotListeningLogMs{0};
  std::atomic<uint64_t> notListeningSkipped{0};
  std::atomic<int64_t> lastBusyLogMs{0};
  std::atomic<uint64_t> busySkipped{0};
  // The push service's log thread. Declared last: it renders with the texts
  // above, and goes (rendering what it still holds) before them.
  std::unique_ptr<PushLogQueue> pushLog;
};

// ---- request-handler family ----

using FuncSendPb = QVRazozProxyServer::FuncSendPb;
using FuncSendDq = QVRazozProxyServer::FuncSendDq;
using FuncJsonCbk = QVRazozProxyServer::FuncJsonCbk;
using FuncPost = QVRazozProxyServer::FuncPost;

// The answer head of a trade/quote answer: requestId, responseCode,
// responseMsg, responseTime of the envelope and serialNo of its frame head.
nlohmann::json MakeResHead(const original::MsgHead& head, const PBResponse& pb);
// The answer head of a push-platform answer: requestId, responseCode,
// responseMsg.
nlohmann::json MakeDqResHead(const qv::dq::PBResponse& pb);

// The JSON form of an answer message, null when nothing is written.
nlohmann::json MessageData(const google::protobuf::Message& message);

// The reply closure of a trade/quote request: turns (Error, frame head,
// envelope) into (ok, err, head, data) of `cbk`, unpacking the payload as
// PBRes. Called exactly once by the connection, on any thread.
template <typename PBRes>
TaskCbk MakePbReply(FuncJsonCbk cbk) {
  return [cbk = std::move(cbk)](Error err, original::MsgHead head, PBResponse pb) {
    if (err && err->first != 0) {
      cbk(false, ToString(err), nullptr, nullptr);
      return;
    }
    try {
      nlohmann::json jsonResHead = MakeResHead(head, pb);
      if (pb.responsecode() != "0000") {
        cbk(false, pb.responsecode() + ":" + pb.responsemsg(), jsonResHead, nullptr);
        return;
      }
      PBRes pbRes;
      if (!pb.payload().UnpackTo(&pbRes)) {
        cbk(false, "pb payload unpack error", jsonResHead, nullptr);
        return;
      }
      cbk(true, "", std::move(jsonResHead), MessageData(pbRes));
    } catch (const std::exception& e) {
      // The reply callback answers once; a later call is ignored.
      cbk(false, localapi::UnknownError(e.what()), nullptr, nullptr);
    }
  };
}

// The request check and hand-over shared by every trade/quote route: false
// with the error answered through `cbk` when "params" does not map onto
// `pbReq` completely (nothing is sent then).
bool FillRequest(const nlohmann::json& jsonReq, google::protobuf::Message& pbReq, const FuncJsonCbk& cbk);
// "timeout_sec" of a checked body, clamped.
double ReadTimeoutSec(const nlohmann::json& jsonReq);

// Serves one quote or trade route: fills a PBReq from "params" (HeartBeat
// routes take none), hands it to `proxy` with payloadType and the time-out,
// and answers through `cbk_json_str` exactly once. Worker-pool thread;
// returns once `proxy` has returned.
template <RequestMsgType payloadType, typename PBReq, typename PBRes>
void handleReq_tcp(FuncSendPb proxy, const nlohmann::json& jsonReq, FuncJsonCbk cbk_json_str) {
  try {
    TaskCbk pbCbk = MakePbReply<PBRes>(cbk_json_str);
    PBReq pbReq;
    if constexpr (!std::is_same_v<PBReq, HeartBeat>) {
      if (!FillRequest(jsonReq, pbReq, cbk_json_str)) return;
    }
    const double timeout_sec = ReadTimeoutSec(jsonReq);
    proxy(payloadType, &pbReq, pbCbk, timeout_sec);
  } catch (const std::exception& e) {
    cbk_json_str(false, localapi::UnknownError(e.what()), nullptr, nullptr);
  }
}

// The reply closure of a push-platform request (the answer's payload is not
// read; data is always null).
TaskDqCbk MakeDqReply(FuncJsonCbk cbk);

// Serves the push subscribe (9) and unsubscribe (10) routes: topicId + 100
// and the relatedParam text from "params", handed to `proxy`.
template <qv::dq::RequestMsgType payloadType, typename PBReq, typename PBRes>
void handleReq_dq(FuncSendDq proxy, const nlohmann::json& jsonReq, FuncJsonCbk cbk_json_str) {
  try {
    TaskDqCbk pbCbk = MakeDqReply(cbk_json_str);
    PBReq pbReq;
    const nlohmann::json& params = jsonReq.at("params");
    const std::string topic = localapi::MakeTopicText(params.at("topicId"));
    const std::string related = localapi::MakeRelatedParam(params.at("security"));
    pbReq.set_topicid(topic);
    pbReq.set_relatedparam(related);
    const double timeout_sec = ReadTimeoutSec(jsonReq);
    proxy(payloadType, &pbReq, pbCbk, timeout_sec);
  } catch (const std::exception& e) {
    cbk_json_str(false, localapi::UnknownError(e.what()), nullptr, nullptr);
  }
}

// Serves a "/qv/" route: the string members of "params" as name/value pairs,
// posted to the platform path `api`.
void handleReq_http(FuncPost proxy, const std::string& api, const nlohmann::json& jsonReq,
                    FuncJsonCbk cbk_json_str);

// ---- route table ----

// Which forwarding handler a route uses.
enum class Upstream { Quote, Trade, Dq };

struct LocalRoute {
  const char* name;   // route name after the prefix and suffix cuts
  const char* alias;  // a second name of the same route, or null
  int type;          // RequestMsgType, or qv::dq::RequestMsgType for Dq
  Upstream upstream;
  const google::protobuf::Descriptor* (*request)();
  const google::protobuf::Descriptor* (*answer)();
  // Exactly one of these is set, by `upstream`.
  void (*tcp)(FuncSendPb, const nlohmann::json&, FuncJsonCbk);
  void (*dq)(FuncSendDq, const nlohmann::json&, FuncJsonCbk);
};

// Every quote, push-subscription and trade route, in comparison order.
const std::vector<LocalRoute>& LocalRoutes();
// The route for a name under "/hq/" (quote) or "/trade/" (trade); null for
// none.
const LocalRoute* FindRoute(bool hq, const std::string& name);

// Renders a notice payload of class T for the log, or "pb解包失败，请更新协议".
std::string notify2json_payload(const PBNotify& notify, google::protobuf::Message& payload);
template <typename T>
std::string notify2json(const PBNotify& notify) {
  T payload;
  return notify2json_payload(notify, payload);
}

}  // namespace DEVezoROR
