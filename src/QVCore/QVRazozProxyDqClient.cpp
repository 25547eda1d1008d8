/*
 * Frames the dq link with a four-byte head and runs its client side: requests, the init exchange,
 * heartbeats and received frames. A request goes SendReq, then taskManager (pending by request
 * id), then Send, dq::MakeFrame and WriteFrame. Received bytes are cut by CutFrame; OnFrame
 * unpacks snappy bodies and routes them to OnResponse, which completes the pending entry, or to
 * OnPush, which rebuilds the notice as an original-protocol push frame for handleProxyPush.
 * razozStatus gates both paths, and the generation captured by StartInit keeps an older
 * connection's init answer off the current one.
 */
#include "QVRazozProxyDqClient.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "QVTools.h"
#include "common/Notify.pb.h"
#include "common/NotifyMsgType.pb.h"
#include "common/Request.pb.h"
#include "common/ResponseMsgType.pb.h"
#include "common/heartbeat/HeartBeat.pb.h"
#include "common/msg/Notify.pb.h"
#include "plateform/request/SocketInitRequest.pb.h"
#include "tools/common.h"

namespace DEVezoROR {

namespace {

// Packs the head into one word: protoFmtType in the top two bits, msgType in bits 26 to 29,
// compressAlgorithm in bit 25 and bodyLen below. The fields are shifted without masking, so they
// must already be in range; MakeMsgHead checks msgType and bodyLen. Example: protoFmtType 1,
// msgType 2, no compression, bodyLen 5 gives 0x40000000 | 0x08000000 | 5 = 0x48000005.
uint32_t Word(const dq::MsgHead& head) {
  return (static_cast<uint32_t>(head.protoFmtType) << 30) | (static_cast<uint32_t>(head.msgType) << 26) |
         (static_cast<uint32_t>(head.compressAlgorithm) << 25) | static_cast<uint32_t>(head.bodyLen);
}

// Inverse of Word: each field is masked back out, so any word yields a head, and CheckMsgHead
// decides whether it is acceptable.
dq::MsgHead FromWord(uint32_t word) {
  dq::MsgHead head;
  head.protoFmtType = (word >> 30) & 0x3u;
  head.msgType = (word >> 26) & 0xFu;
  head.compressAlgorithm = (word >> 25) & 0x1u;
  head.bodyLen = word & dq::MAX_WIRE_BODY_LEN;
  return head;
}

}  // namespace

// Returns the wire bytes reinterpreted in host byte order, so the value's in-memory bytes equal
// the wire bytes. BytesToMsgHead undoes this, and the pair round-trips on any host.
uint32_t MsgHeadToBytes(const dq::MsgHead& head) {
  char bytes[dq::HEAD_LEN];
  dq::WriteMsgHead(head, bytes);
  uint32_t val = 0;
  std::memcpy(&val, bytes, sizeof(val));
  return val;
}

dq::MsgHead BytesToMsgHead(uint32_t val) {
  char bytes[dq::HEAD_LEN];
  std::memcpy(bytes, &val, sizeof(val));
  return dq::ReadMsgHead(bytes);
}

namespace dq {

// Writes the word big-endian; with the word 0x48000005 from the example the bytes are 48 00 00 05.
void WriteMsgHead(const MsgHead& head, char* out) {
  const uint32_t word = Word(head);
  out[0] = static_cast<char>((word >> 24) & 0xFFu);
  out[1] = static_cast<char>((word >> 16) & 0xFFu);
  out[2] = static_cast<char>((word >> 8) & 0xFFu);
  out[3] = static_cast<char>(word & 0xFFu);
}

// Reads through unsigned char so that bytes of 0x80 and above are not sign-extended when shifted.
MsgHead ReadMsgHead(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  const uint32_t word = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                        (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
  return FromWord(word);
}

// Fails on a msgType outside 0 to 15 or a bodyLen the head cannot hold. `head` is assigned only on
// success and is left untouched on failure.
bool MakeMsgHead(EN_MSGTYPE msgType, bool snappy, size_t bodyLen, MsgHead& head) {
  const auto type = static_cast<int32_t>(msgType);
  if (type < 0 || type > 0xF || bodyLen > MAX_WIRE_BODY_LEN) return false;
  MsgHead made;
  made.protoFmtType = PROTO_FMT;
  made.msgType = static_cast<uint32_t>(type);
  made.compressAlgorithm = snappy ? COMPRESS_SNAPPY : COMPRESS_NONE;
  made.bodyLen = static_cast<uint32_t>(bodyLen);
  head = made;
  return true;
}

// Lays out the head followed by the body. On failure `frame` keeps its old value. An empty body
// yields a head-only frame, which is how SendHeartbeat() sends.
bool MakeFrame(EN_MSGTYPE msgType, bool snappy, const std::string& body, Buffer& frame) {
  MsgHead head;
  if (!MakeMsgHead(msgType, snappy, body.size(), head)) return false;
  Buffer out = MakeBuffer();
  out->resize(HEAD_LEN + body.size());
  WriteMsgHead(head, out->data());
  if (!body.empty()) std::memcpy(out->data() + HEAD_LEN, body.data(), body.size());
  frame = std::move(out);
  return true;
}

}  // namespace dq

namespace {

// Error text handed to callbacks when a frame cannot be built or written; the details go to the
// log only.
const char kSendFailed[] = "网络连接断开（详情查看日志）";

// The two states in which frames are sent (Send) and received frames are processed (OnFrame).
bool IsOpen(RazozStatus s) { return s == RazozStatus::WaitForInit || s == RazozStatus::Inited; }

// The four quote notices, logged at INFO like type 1; every other type is
// logged at ERROR and still handed on.
bool IsQuoteNotice(int type) { return type >= 20001 && type <= 20004; }

}  // namespace

// taskManager exists from construction on, so SendReq and ResetLink never meet a null table.
QVRazozProxyDqClient::QVRazozProxyDqClient(const std::string& tips)
    : QVRazozProxyLink(tips), taskManager(std::make_unique<TaskManager>()) {}

// Cleanup() reaches CleanupPending, so pending requests are dealt with while taskManager and the
// other members still exist.
QVRazozProxyDqClient::~QVRazozProxyDqClient() { Cleanup(); }

// Clamps the interval to at least 10 ms; 5 becomes 10. The keep-alive request's time-out is
// derived from this value.
void QVRazozProxyDqClient::SetHeartbeatInterval(int ms) { heartbeatTime = std::max(ms, 10); }

// Takes `notify` by non-const reference because its payload is moved out, not copied; after this
// call `notify` has no payload.
Buffer QVRazozProxyDqClient::MakePushFrame(qv::dq::PBNotify& notify) {
  PBNotify out;
  // The platform's number as it is, declared in NotifyMsgType or not.
  out.set_notifymsgtype(static_cast<NotifyMsgType>(static_cast<int>(notify.notifymsgtype())));
  // The numeric notify id becomes its decimal text.
  out.set_notifyid(std::to_string(notify.notifyid()));
  out.set_notifytime(notify.notifytime());
  if (notify.has_payload()) out.set_allocated_payload(notify.release_payload());
  const std::string body = out.SerializeAsString();
  // A body longer than the original protocol allows returns null, and OnPush logs and drops the
  // notice.
  if (body.size() > static_cast<size_t>(original::MAX_BODY_LEN)) return nullptr;
  // Only msgType and bodyLen are set; every other head field keeps its default, and the body is
  // plain.
  original::MsgHead head;
  head.msgType = original::EN_MSGTYPE_PUSH;
  head.bodyLen = static_cast<int32_t>(body.size());
  return original::MakeFrame(head, body);
}

// ---------------------------------------------------------------------------
// Hooks of the link.

QVRazozProxyLink::FrameCut QVRazozProxyDqClient::CutFrame(const char* data, size_t size, size_t* frameLen) const {
  // Needs at least a whole head before it can tell anything, and the whole frame before it reports
  // Complete; `frameLen` is written only then.
  if (size < dq::HEAD_LEN) return FrameCut::Incomplete;
  const dq::MsgHead head = dq::ReadMsgHead(data);
  if (!CheckMsgHead(head)) return FrameCut::BadHead;
  const size_t len = dq::HEAD_LEN + static_cast<size_t>(head.bodyLen);
  if (size < len) return FrameCut::Incomplete;
  *frameLen = len;
  return FrameCut::Complete;
}

// The state is not used. Every pending request ends with `err`, and its callback runs once on the
// table's side.
void QVRazozProxyDqClient::ResetLink(ConnectionState, const Error& err) { taskManager->Clear(err); }

void QVRazozProxyDqClient::CleanupPending() { taskManager->Cleanup(); }

// ---------------------------------------------------------------------------
// Init exchange and heartbeats.

void QVRazozProxyDqClient::SendInit() { StartInit(CurrentGeneration()); }

// Fields are platform constants plus the tools singleton's device number and app type, the latter
// shifted by kAppTypeOffset.
void QVRazozProxyDqClient::StartInit(uint64_t gen) {
  SocketInitRequest req;
  req.set_sellclient(kSellClient);
  req.set_sellchannel(kSellChannel);
  req.set_apptype(QVTools::Singleton()->GetAppType() + kAppTypeOffset);
  req.set_deviceno(QVTools::Singleton()->GetDeviceNo());
  req.set_version(kVersion);
  req.set_requirecompress(kRequireCompress);
  // SendReq's result is ignored: a refusal calls the callback at once with an error, so
  // OnInitAnswer runs on this thread and reports it. The captured generation lets the answer be
  // matched to its own connection.
  SendReq(qv::dq::SocketInitRequestMsgType, &req,
          [this, gen](Error err, dq::MsgHead, qv::dq::PBResponse res) { OnInitAnswer(gen, err, res); },
          kInitTimeoutSec);
}

void QVRazozProxyDqClient::OnInitAnswer(uint64_t gen, const Error& err, const qv::dq::PBResponse& res) {
  const std::string prefix = Prefix("SendInit::cbk");
  // The init of a connection that has since been replaced or closed is no
  // news to the owner: that change has been reported on its own.
  const bool current = gen == CurrentGeneration();
  const char* earlier = current ? "" : " (earlier connection)";
  // A transport error or time-out. handleRunError is posted only for the current connection.
  if (err->first != 0) {
    LOG(ERROR) << fmt::format("{} razozStatus={} err={}", prefix, EnumToStr(razozStatus.load()), ToString(err))
               << earlier;
    if (current) Post(handleRunError, "handleRunError");
    return;
  }
  // The request was answered but refused by the server; this is treated like a transport failure.
  if (res.responsecode() != 0) {
    LOG(ERROR) << fmt::format("{} razozStatus={} err={}:{}", prefix, EnumToStr(razozStatus.load()),
                              res.responsecode(), LogText(res.responsemsg()))
               << earlier;
    if (current) Post(handleRunError, "handleRunError");
    return;
  }
  // Nothing to install: the answer's payload is not read and the interval
  // stays as it is.
  if (!CompleteInit(gen, [] {})) {
    LOG(WARNING) << fmt::format("{} razozStatus={} init answer of an earlier connection ignored", prefix,
                                EnumToStr(razozStatus.load()));
    return;
  }
  LOG(WARNING) << fmt::format("{} razozStatus={}", prefix, EnumToStr(razozStatus.load()));
}

// Head-only frame with serial 0 and no request entry, so no answer is awaited. Send lets it out in
// WaitForInit as well as Inited.
void QVRazozProxyDqClient::SendHeartbeat() { Send(dq::EN_MSGTYPE_HEARTBEAT, 0, "", "", "", ""); }

void QVRazozProxyDqClient::SendHeartbeat(qv::dq::RequestMsgType payloadType, const google::protobuf::Message* msg) {
  const std::string requestId = "heartbeat-" + Common::GenUuid();
  // Milliseconds to seconds: an interval of 3000 gives a 3.0-second time-out, so an unanswered
  // keep-alive fails by the next one.
  const double timeout = heartbeatTime.load() / 1000.0;
  SendReq(requestId, payloadType, msg,
          [this, payloadType](Error err, dq::MsgHead, qv::dq::PBResponse) {
            if (err->first == 0) return;
            LOG(WARNING) << fmt::format("{} razozStatus={} payloadType={} err=", Prefix("SendHeartbeat::cbk"),
                                        EnumToStr(razozStatus.load()), qv::dq::RequestMsgType_Name(payloadType))
                         << ToString(err);
          },
          timeout);
}

// ---------------------------------------------------------------------------
// Send path.

bool QVRazozProxyDqClient::SendReq(qv::dq::RequestMsgType payloadType, const google::protobuf::Message* msg,
                                   TaskDqCbk cbk, double timeout_sec) {
  // A fresh UUID as request id, so a collision in the pending table is not expected on this path.
  return SendReq(Common::GenUuid(), payloadType, msg, std::move(cbk), timeout_sec);
}

bool QVRazozProxyDqClient::SendReq(const std::string& requestId, qv::dq::RequestMsgType payloadType,
                                   const google::protobuf::Message* msg, TaskDqCbk cbk, double timeout_sec) {
  const RazozStatus status = razozStatus.load();
  // In WaitForInit only the init request passes; in Inited every type passes, init included, and
  // then with serial 1.
  const bool init = status == RazozStatus::WaitForInit && payloadType == qv::dq::SocketInitRequestMsgType;
  // Only the log line tells the init request from the others.
  const uint32_t serialNo = init ? 0 : 1;
  if (!init && status != RazozStatus::Inited) {
    // Refused before anything is built or pending; the callback runs on this thread.
    if (cbk) cbk(LinkLostError(status), dq::MsgHead(), qv::dq::PBResponse());
    return false;
  }

  // The lambda puts the login token into the request's sid field.
  std::string body;
  // The sid travels in the clear on the wire (the platform reads it there);
  // never logged.
  if (!MakeRequestBody<qv::dq::PBRequest>(
          payloadType, requestId, msg, [](qv::dq::PBRequest& r, const std::string& t) { r.set_sid(t); }, &body)) {
    if (cbk) cbk(MakeError(false, kSendFailed), dq::MsgHead(), qv::dq::PBResponse());
    return false;
  }
  // The same limit is checked again in Send, but here the caller's callback gets a readable
  // reason.
  if (body.size() > dq::MAX_WIRE_BODY_LEN) {
    // The head cannot state this length; cut down, it would desynchronise
    // the stream. Refused before it is pending.
    const std::string text = fmt::format("请求过长（bodyLen={}，上限{}）", body.size(), dq::MAX_WIRE_BODY_LEN);
    LOG(ERROR) << fmt::format("{} razozStatus={} requestId={} payloadType={} err={}", Prefix("SendReq"),
                              EnumToStr(status), requestId, qv::dq::RequestMsgType_Name(payloadType), text);
    if (cbk) cbk(MakeError(false, text), dq::MsgHead(), qv::dq::PBResponse());
    return false;
  }

  TaskDqCbk copy = cbk;  // kept for a refused Add, which leaves `cbk` with the caller
  if (!taskManager->Add(requestId, std::move(cbk), timeout_sec)) {
    if (copy) copy(MakeError(false, fmt::format("请求ID重复（{}）", requestId)), dq::MsgHead(), qv::dq::PBResponse());
    return false;
  }
  // Send re-reads the state, so a link that closed since the check above still makes it fail.
  const bool ok = Send(dq::EN_MSGTYPE_REQ, serialNo, body, qv::dq::RequestMsgType_Name(payloadType), requestId,
                       LoginToken());
  if (!ok) {
    // Unless a socket state has ended it meanwhile, the request is still
    // pending: take it back and end it here.
    if (auto task = taskManager->Take(requestId, true)) {
      task->Call(MakeError(false, kSendFailed), dq::MsgHead(), qv::dq::PBResponse());
    }
  }
  return ok;
}

bool QVRazozProxyDqClient::Send(dq::EN_MSGTYPE msgType, uint32_t serialNo, const std::string& body_buffer,
                                const std::string& log_payloadType, const std::string& log_requestId,
                                const std::string& log_token) {
  const RazozStatus status = razozStatus.load();
  const std::string where = fmt::format("{} razozStatus={} serialNo={} msgType={}", Prefix("Send"),
                                        EnumToStr(status), serialNo, EnumToStr(msgType));
  // Logged at WARNING only; every caller maps false to its own error.
  if (!IsOpen(status)) {
    LOG(WARNING) << where;
    return false;
  }
  Buffer frame;
  // Outgoing bodies are never compressed (the false argument); failure here means only a body too
  // long for the head.
  if (!dq::MakeFrame(msgType, false, body_buffer, frame)) {
    LOG(ERROR) << where
               << fmt::format(" err=bodyLen {} does not fit the head (at most {})", body_buffer.size(),
                              dq::MAX_WIRE_BODY_LEN);
    return false;
  }
  LogSent(where, body_buffer.size(), log_payloadType, log_requestId, log_token);

  // Noted before the write and whatever its result.
  NoteFrameSent();
  return WriteFrame(std::move(frame));
}

// ---------------------------------------------------------------------------
// Receive path (receive worker).

void QVRazozProxyDqClient::OnFrame(Buffer frame) {
  const RazozStatus status = razozStatus.load();
  const std::string prefix = Prefix("OnHandleReadWorkerProxy");
  // Frames that arrive after the link left WaitForInit and Inited are dropped unread.
  if (!IsOpen(status)) {
    LOG(WARNING) << fmt::format("{} razozStatus={}", prefix, EnumToStr(status));
    return;
  }
  const dq::MsgHead head = dq::ReadMsgHead(frame->data());
  // The body is copied out and the frame released at once, so the raw frame and the unpacked body
  // are not held together.
  std::string body(frame->data() + dq::HEAD_LEN, frame->size() - dq::HEAD_LEN);
  frame.reset();
  if (head.compressAlgorithm == dq::COMPRESS_SNAPPY) {
    // Bounded by the tools singleton: a body announcing more than its limit
    // is refused before anything is allocated.
    std::string err;
    std::string plain = QVTools::SnappyUncompress(body, err);
    // A non-empty `err` means failure; the frame is dropped, and a pending request waits for its
    // time-out.
    if (!err.empty()) {
      LOG(ERROR) << fmt::format("{} 解包失败 err={}", prefix, err);
      return;
    }
    body = std::move(plain);
  }
  const auto msgType = static_cast<dq::EN_MSGTYPE>(head.msgType);
  switch (msgType) {
    // Heartbeat bodies are only parsed and logged; nothing else is done with them.
    case dq::EN_MSGTYPE_HEARTBEAT: {
      qv::dq::HeartBeat beat;
      if (beat.ParseFromString(body)) {
        LOG(INFO) << fmt::format("{} 心跳 razozStatus={} msgType={}", prefix, EnumToStr(status), EnumToStr(msgType));
      } else {
        LOG(ERROR) << fmt::format("{} 心跳异常 ParseFromString razozStatus={} msgType={}", prefix,
                                  EnumToStr(status), EnumToStr(msgType));
      }
      break;
    }
    case dq::EN_MSGTYPE_RESP:
      OnResponse(head, body);
      break;
    case dq::EN_MSGTYPE_PUSH:
      OnPush(head, body);
      break;
    default:
      LOG(ERROR) << fmt::format("{} 未知异常 razozStatus={} msgType={}", prefix, EnumToStr(status),
                                EnumToStr(msgType));
      break;
  }
}

void QVRazozProxyDqClient::OnResponse(const dq::MsgHead& head, const std::string& body) {
  const std::string prefix = Prefix("OnHandleReadWorkerProxy");
  const char* msgTypeName = EnumToStr(static_cast<dq::EN_MSGTYPE>(head.msgType));
  qv::dq::PBResponse res;
  // An unparseable answer cannot be matched by request id, so its request stays pending until the
  // time-out.
  if (!res.ParseFromString(body)) {
    LOG(ERROR) << fmt::format("{} 响应异常 ParseFromString razozStatus={} msgType={}", prefix,
                              EnumToStr(razozStatus.load()), msgTypeName);
    return;
  }
  const std::string& typeName = qv::dq::ResponseMsgType_Name(res.responsemsgtype());
  const google::LogSeverity severity = res.responsecode() == 0 ? google::GLOG_INFO : google::GLOG_WARNING;
  // Formatting is skipped when the severity is not logged.
  if (Common::LogOn(severity)) {
    LOG_AT_LEVEL(severity) << fmt::format(
        "{} 响应 razozStatus={} msgType={} requestId={} payloadType={} respCode={} respMsg={}", prefix,
        EnumToStr(razozStatus.load()), msgTypeName, LogText(res.requestid()), typeName, res.responsecode(),
        LogText(res.responsemsg()));
  }
  // Completed with success even when responsecode is not zero; the caller checks the code, as
  // OnInitAnswer does. No entry means the id timed out, was ended, or was never sent here.
  if (auto task = taskManager->Take(res.requestid(), true)) {
    task->Call(MakeSuccess(), head, res);
  } else {
    LOG(WARNING) << fmt::format("{} 未匹配 requestId={} payloadType={}", prefix, LogText(res.requestid()), typeName);
  }
  // After the requester has its answer. No response code calls a handler on
  // this link.
  if (res.responsemsgtype() == qv::dq::ErrorResponseMsgType) {
    LOG(ERROR) << fmt::format("{} {}:系统异常 razozStatus={}", prefix, static_cast<int>(qv::dq::ErrorResponseMsgType),
                              EnumToStr(razozStatus.load()));
  }
}

void QVRazozProxyDqClient::OnPush(const dq::MsgHead& head, const std::string& body) {
  const std::string prefix = Prefix("OnHandleReadWorkerProxy");
  const char* msgTypeName = EnumToStr(static_cast<dq::EN_MSGTYPE>(head.msgType));
  qv::dq::PBNotify notify;
  if (!notify.ParseFromString(body)) {
    LOG(ERROR) << fmt::format("{} 推送异常 ParseFromString razozStatus={} msgType={}", prefix,
                              EnumToStr(razozStatus.load()), msgTypeName);
    return;
  }
  // The number as received, which may lie outside NotifyMsgType.
  const int type = static_cast<int>(notify.notifymsgtype());
  const google::LogSeverity severity =
      type == kNotifyNotForwarded || IsQuoteNotice(type) ? google::GLOG_INFO : google::GLOG_ERROR;
  if (Common::LogOn(severity)) {
    LOG_AT_LEVEL(severity) << fmt::format("{} 推送 razozStatus={} msgType={} notifyid={} payloadType={}", prefix,
                                          EnumToStr(razozStatus.load()), msgTypeName, notify.notifyid(),
                                          qv::dq::NotifyMsgType_Name(notify.notifymsgtype()));
  }
  // Logged above, never forwarded.
  if (type == kNotifyNotForwarded) return;
  // Moves the payload out of `notify`, which is why it comes after the log line.
  Buffer frame = MakePushFrame(notify);
  if (!frame) {
    LOG(ERROR) << fmt::format("{} 推送过长 razozStatus={} notifyid={} bodyLen above {}", prefix,
                              EnumToStr(razozStatus.load()), notify.notifyid(), original::MAX_BODY_LEN);
    return;
  }
  // With no push handler installed the frame is dropped.
  if (handleProxyPush) handleProxyPush(std::move(frame));
}

}  // namespace DEVezoROR
