/*
 * Runs one request/answer link to the platform on top of QVRazozProxyLink: it frames, signs and
 * encrypts outgoing messages, and decrypts, verifies and dispatches incoming ones. After each
 * Connected state, ResetLink empties the session key and restarts the serial counter. SendInit
 * then sends the init request with serial 0, encrypted with the platform's RSA key, and its answer
 * supplies the AES session key and heartbeat interval through CompleteInit. From then on every
 * request takes the next serial number, is AES-encrypted, and is parked in taskManager under its
 * request id until OnResponse, a timeout or ResetLink ends it. The session key is a shared_ptr
 * read and replaced atomically, so the send threads and the receive worker never share a
 * half-written key.
 */
#include "QVRazozProxyClient.h"

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>

#include "QVTools.h"
#include "common/init/InitConnectReq.pb.h"
#include "common/init/InitConnectResp.pb.h"
#include "common/msg/HeartBeat.pb.h"
#include "common/msg/Notify.pb.h"
#include "common/msg/Request.pb.h"
#include "tools/common.h"

namespace DEVezoROR {

namespace {

using original::EN_MSGTYPE;
using original::MsgHead;

// The crypto library's text for a bad PKCS#7 padding: the one decryption
// failure that is tried once more with the key read afresh.
const char kPaddingError[] = "StreamTransformationFilter: invalid PKCS #7 block padding found";
// Error text handed to a request's callback when its body cannot be built or its frame is not
// written.
const char kSendFailed[] = "网络连接断开（详情查看日志）";

// Frames are written and read only in these two states; SendReq further restricts numbered
// requests to Inited.
bool IsOpen(RazozStatus s) { return s == RazozStatus::WaitForInit || s == RazozStatus::Inited; }

// AES-128, AES-192 and AES-256 key sizes in bytes; an init answer with any other length counts as
// an init failure.
bool IsAesKeyLength(size_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

// encryptedkey starts as an empty text rather than null, because Key() is dereferenced everywhere
// without a check.
QVRazozProxyClient::QVRazozProxyClient(const std::string& tips)
    : QVRazozProxyLink(tips),
      taskManager(std::make_unique<TaskManager>()),
      encryptedkey(std::make_shared<const std::string>()) {}

QVRazozProxyClient::~QVRazozProxyClient() { Cleanup(); }

// Each reader keeps its own reference, so a key replaced by SetKey meanwhile stays alive until
// that reader is done with it.
std::shared_ptr<const std::string> QVRazozProxyClient::Key() const { return std::atomic_load(&encryptedkey); }

void QVRazozProxyClient::SetKey(std::shared_ptr<const std::string> key) { std::atomic_store(&encryptedkey, std::move(key)); }

size_t QVRazozProxyClient::GetEncryptedkeyLength() const { return Key()->size(); }

// Reads only the leading decimal digits and saturates instead of overflowing: "1014" gives 1014,
// "112x" gives 112, "" or "-5" gives 0, and twenty nines give INT64_MAX.
int64_t QVRazozProxyClient::ParseResponseCode(const std::string& responseCode) {
  int64_t value = 0;
  for (char c : responseCode) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // value > (INT64_MAX - digit) / 10 is the same test as value * 10 + digit > INT64_MAX, done
    // without overflowing.
    if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// The forwarded frame carries the decrypted body, so its length is reset to the plain size, the
// signature is zeroed and compression is marked as none; msgType and serialNo stay as received.
Buffer QVRazozProxyClient::MakePushFrame(const MsgHead& received, const std::string& plainBody) {
  MsgHead head = received;
  head.bodyLen = static_cast<int32_t>(plainBody.size());
  std::memset(head.bodySHA1, 0, sizeof(head.bodySHA1));
  head.compressAlgorithm = 0;
  return original::MakeFrame(head, plainBody);
}

// ---------------------------------------------------------------------------
// Hooks of the link.

QVRazozProxyLink::FrameCut QVRazozProxyClient::CutFrame(const char* data, size_t size, size_t* frameLen) const {
  // A frame stays Incomplete until its whole head is in, then until HEAD_LEN + bodyLen bytes are;
  // e.g. a head announcing bodyLen 200 needs HEAD_LEN + 200 buffered bytes.
  if (size < original::HEAD_LEN) return FrameCut::Incomplete;
  const MsgHead head = original::ReadMsgHead(data);
  if (!CheckMsgHead(head)) return FrameCut::BadHead;
  const size_t len = original::HEAD_LEN + static_cast<size_t>(head.bodyLen);
  if (size < len) return FrameCut::Incomplete;
  *frameLen = len;
  return FrameCut::Complete;
}

// Every state change fails all pending requests with `err`, so no callback waits on a connection
// that is gone.
void QVRazozProxyClient::ResetLink(ConnectionState state, const Error& err) {
  taskManager->Clear(err);
  // A new connection begins with an empty key, so its init exchange (serial 0) is RSA-encrypted
  // and numbered requests are refused until the init answer stores a key.
  if (state == ConnectionState::Connected) {
    increment_id = 0;
    SetKey(std::make_shared<const std::string>());
  } else if (state == ConnectionState::Closed) {
    // The key stays until the next Connected (only its length is shown).
    increment_id = 0;
  }
}

void QVRazozProxyClient::CleanupPending() { taskManager->Cleanup(); }

// ---------------------------------------------------------------------------
// Init exchange and heartbeats.

void QVRazozProxyClient::SendInit() { StartInit(CurrentGeneration()); }

// `gen` ties the answer to this connection, so an init answer arriving after a reconnect is
// recognised as stale.
void QVRazozProxyClient::StartInit(uint64_t gen) {
  InitConnectReq req;
  req.set_deviceno(QVTools::Singleton()->GetDeviceNo());
  SendReq(InitConnectRequestMsgType, &req,
          [this, gen](Error err, MsgHead, PBResponse res) { OnInitAnswer(gen, err, res); }, kInitTimeoutSec);
}

void QVRazozProxyClient::OnInitAnswer(uint64_t gen, const Error& err, const PBResponse& res) {
  const std::string prefix = Prefix("SendInit::cbk");
  const bool current = gen == CurrentGeneration();
  // Errors of a replaced connection are only logged; only the current one's errors reach
  // handleRunError.
  if (err->first != 0) {
    LOG(ERROR) << fmt::format("{} razozStatus={} err={}", prefix, EnumToStr(razozStatus.load()), ToString(err))
               << (current ? "" : " (earlier connection)");
    // The init of a connection that has since been replaced or closed is no
    // news to the owner: that change has been reported on its own.
    if (current) Post(handleRunError, "handleRunError");
    return;
  }
  InitConnectResp resp;
  res.payload().UnpackTo(&resp);
  // The key arrives Base64-encoded; a decode to nothing or to a length other than 16, 24 or 32
  // bytes is handled like a failed init.
  std::string key = QVTools::Singleton()->Base64Decode(resp.encryptedkey());
  if (key.empty() || !IsAesKeyLength(key.size())) {
    LOG(ERROR) << fmt::format("{} razozStatus={} err={}", prefix, EnumToStr(razozStatus.load()),
                              key.empty() ? "encryptedkey.empty"
                                          : fmt::format("encryptedkey length {} is no AES key length", key.size()));
    if (current) Post(handleRunError, "handleRunError");
    return;
  }
  // heartbeatTime is held in milliseconds, as SendHeartbeat's division by 1000 shows.
  const int interval = HeartbeatMsFor(resp.heartbeatintervalsec());
  const size_t keyLen = key.size();
  auto newKey = std::make_shared<const std::string>(std::move(key));
  // Key and heartbeat interval are stored through CompleteInit for generation `gen`; a false
  // return means the answer belongs to an earlier connection and no success is logged.
  const bool inited = CompleteInit(gen, [&] {
    SetKey(newKey);
    heartbeatTime = interval;
  });
  if (!inited) {
    LOG(WARNING) << fmt::format("{} razozStatus={} init answer of an earlier connection ignored", prefix,
                                EnumToStr(razozStatus.load()));
    return;
  }
  LOG(WARNING) << fmt::format("{} razozStatus={} encryptedkey.size={} heartbeatIntervalSec={}", prefix,
                              EnumToStr(razozStatus.load()), keyLen, resp.heartbeatintervalsec());
}

// Serial 0 and an empty buffer make Send skip signing and encryption, so this writes a head-only
// heartbeat frame.
void QVRazozProxyClient::SendHeartbeat() {
  if (!Send(original::EN_MSGTYPE_HEARTBEAT, 0, "", "", "", "")) {
    LOG(WARNING) << fmt::format("{} razozStatus={} heartbeat not written", Prefix("SendHeartbeat"),
                                EnumToStr(razozStatus.load()));
  }
}

// Request-style heartbeat: its timeout equals the heartbeat interval (30000 ms gives 30.0 s), so a
// missing answer is logged by the next beat; success is silent.
void QVRazozProxyClient::SendHeartbeat(RequestMsgType payloadType, const google::protobuf::Message* msg) {
  const std::string requestId = "heartbeat-" + Common::GenUuid();
  const double timeout = heartbeatTime.load() / 1000.0;
  SendReq(requestId, payloadType, msg,
          [this, payloadType](Error err, MsgHead, PBResponse) {
            if (err->first == 0) return;
            LOG(WARNING) << fmt::format("{} razozStatus={} payloadType={} err=", Prefix("SendHeartbeat::cbk"),
                                        EnumToStr(razozStatus.load()), RequestMsgType_Name(payloadType))
                         << ToString(err);
          },
          timeout);
}

// ---------------------------------------------------------------------------
// Send path.

bool QVRazozProxyClient::SendReq(RequestMsgType payloadType, const google::protobuf::Message* msg, TaskCbk cbk,
                                 double timeout_sec) {
  return SendReq(Common::GenUuid(), payloadType, msg, std::move(cbk), timeout_sec);
}

bool QVRazozProxyClient::SendReq(const std::string& requestId, RequestMsgType payloadType,
                                 const google::protobuf::Message* msg, TaskCbk cbk, double timeout_sec) {
  const RazozStatus status = razozStatus.load();
  uint32_t serialNo = 0;
  // Only the init request, and only while WaitForInit, gets serial 0 and restarts the counter.
  // Every other request takes the next number, so the first request after init gets serial 1, even
  // one then refused here.
  if (status == RazozStatus::WaitForInit && payloadType == InitConnectRequestMsgType) {
    increment_id = 0;
  } else {
    serialNo = static_cast<uint32_t>(++increment_id);
  }
  // Numbered requests before Inited are answered at once with LinkLostError and never reach
  // taskManager.
  if (serialNo != 0 && status != RazozStatus::Inited) {
    if (cbk) cbk(LinkLostError(status), MsgHead(), PBResponse());
    return false;
  }

  std::string body;
  // The lambda lets MakeRequestBody put the token into the request it builds.
  if (!MakeRequestBody<PBRequest>(
          payloadType, requestId, msg, [](PBRequest& r, const std::string& t) { r.set_token(t); }, &body)) {
    if (cbk) cbk(MakeError(false, kSendFailed), MsgHead(), PBResponse());
    return false;
  }

  TaskCbk copy = cbk;  // kept for a refused Add, which leaves `cbk` with the caller
  if (!taskManager->Add(requestId, std::move(cbk), timeout_sec)) {
    if (copy) copy(MakeError(false, fmt::format("请求ID重复（{}）", requestId)), MsgHead(), PBResponse());
    return false;
  }
  // The request is registered before the write, so an answer that arrives right after the write
  // always finds its task.
  const bool ok =
      Send(original::EN_MSGTYPE_REQ, serialNo, body, RequestMsgType_Name(payloadType), requestId, LoginToken());
  // Take returns the task at most once, so the callback runs exactly once whether this path, an
  // answer or ResetLink ends it.
  if (!ok) {
    // Unless a socket state has ended it meanwhile, the request is still
    // pending: take it back and end it here.
    if (auto task = taskManager->Take(requestId, true)) task->Call(MakeError(false, kSendFailed), MsgHead(), PBResponse());
  }
  return ok;
}

// A non-empty buffer is signed with the private RSA key and then encrypted: with the AES session
// key for serial != 0, with the platform's RSA key (hex) for serial 0. An empty buffer yields a
// head-only frame.
bool QVRazozProxyClient::Send(EN_MSGTYPE msgType, uint32_t serialNo, const std::string& buffer,
                              const std::string& log_payloadType, const std::string& log_requestId,
                              const std::string& log_token) {
  const RazozStatus status = razozStatus.load();
  const std::string prefix = Prefix("Send");
  const std::string where = fmt::format("{} razozStatus={} serialNo={} msgType={}", prefix, EnumToStr(status),
                                        serialNo, EnumToStr(msgType));
  if (!IsOpen(status)) {
    LOG(WARNING) << where;
    return false;
  }
  MsgHead head;
  head.msgType = msgType;
  head.serialNo = static_cast<int32_t>(serialNo);
  std::string body;
  if (!buffer.empty()) {
    std::string err;
    const std::vector<char> sign = QVTools::Singleton()->PrivRSASign(buffer, err);
    if (!err.empty()) {
      LOG(ERROR) << where << " err=" << err;
      return false;
    }
    // SHA1_LEN is the head's fixed signature field, which a 1024-bit RSA key fills exactly.
    if (sign.size() != original::SHA1_LEN) {
      // The head has room for exactly 128 signature bytes: a signature cut
      // or padded to fit would fail every check on the server.
      LOG(ERROR) << where
                 << fmt::format(" err=开发者私钥不可用: 签名为{}字节, 协议要求{}字节 (1024位RSA私钥)", sign.size(),
                                original::SHA1_LEN);
      return false;
    }
    std::memcpy(head.bodySHA1, sign.data(), original::SHA1_LEN);
    const std::shared_ptr<const std::string> key = Key();
    // A key that does not fit the serial number is only logged; the encryption is still tried and
    // its own error decides.
    if (serialNo != 0) {
      if (key->empty()) LOG(ERROR) << where << " encryptedkey.empty";
      body = QVTools::Singleton()->AESEncrypt(*key, buffer, err);
    } else {
      if (!key->empty()) LOG(ERROR) << where << " !encryptedkey.empty";
      body = QVTools::Singleton()->PlatRSAEncryptHex(buffer, err);
    }
    if (!err.empty()) {
      LOG(ERROR) << where << " err=" << err;
      return false;
    }
    // Checked after encryption because the encrypted body is what the head's bodyLen announces and
    // the peer limits.
    if (body.size() > static_cast<size_t>(original::MAX_BODY_LEN)) {
      LOG(ERROR) << where << fmt::format(" err=bodyLen {} above the limit {}", body.size(), original::MAX_BODY_LEN);
      return false;
    }
  }
  head.bodyLen = static_cast<int32_t>(body.size());
  LogSent(where, body.size(), log_payloadType, log_requestId, log_token);

  NoteFrameSent();
  return WriteFrame(original::MakeFrame(head, body));
}

// ---------------------------------------------------------------------------
// Receive path (receive worker).

void QVRazozProxyClient::OnFrame(Buffer frame) {
  const RazozStatus status = razozStatus.load();
  if (!IsOpen(status)) {
    LOG(WARNING) << fmt::format("{} razozStatus={}", Prefix("OnHandleReadWorkerProxy"), EnumToStr(status));
    return;
  }
  // CutFrame has already checked this frame's head, so the body is exactly the bodyLen bytes after
  // HEAD_LEN.
  const MsgHead head = original::ReadMsgHead(frame->data());
  // Copies: the head is packed, and formatting binds references.
  const int32_t serialNo = head.serialNo;
  const int16_t msgType = head.msgType;
  const std::string body(frame->data() + original::HEAD_LEN, frame->size() - original::HEAD_LEN);
  const std::string prefix = Prefix("OnHandleReadWorkerProxy");
  const char* msgTypeName = EnumToStr(static_cast<EN_MSGTYPE>(msgType));
  std::string plain;
  std::string err;
  if (serialNo != 0) {
    std::shared_ptr<const std::string> key = Key();
    if (key->empty()) {
      std::string line = fmt::format("{} 丢弃任务 razozStatus={} encryptedkey=empty serialNo={}", prefix,
                                     EnumToStr(status), serialNo);
      // An encrypted frame before any key is stored during WaitForInit means the init went wrong,
      // so the owner is told through handleInitError; in other states the frame is only dropped.
      if (status == RazozStatus::WaitForInit) {
        LOG(ERROR) << line << " 异常初始化 bodyLen=" << body.size();
        Post(handleInitError, "handleInitError");
      } else {
        LOG(ERROR) << line;
      }
      return;
    }
    plain = QVTools::Singleton()->AESDecrypt(*key, body, err);
    if (!err.empty()) {
      const std::string line =
          fmt::format("{} 丢包 razozStatus={} AESDecrypt serialNo={} err={}", prefix, EnumToStr(status), serialNo, err);
      // Only the padding error is retried, once, with the key read again; any other decryption
      // error drops the frame.
      if (err != kPaddingError) {
        LOG(ERROR) << line;
        return;
      }
      // The key may have been replaced right under this frame: once more
      // with the key as it is now.
      key = Key();
      plain = QVTools::Singleton()->AESDecrypt(*key, body, err);
      if (!err.empty()) {
        LOG(ERROR) << line << " retry failed";
        return;
      }
    }
  } else if (!body.empty()) {
    plain = QVTools::Singleton()->PrivRSADecryptHex(body, err);
    if (!err.empty()) {
      LOG(ERROR) << fmt::format("{} 丢包 razozStatus={} PrivRSADecryptHex err={}", prefix, EnumToStr(status), err);
      return;
    }
  }

  if (!plain.empty()) {
    // The signature is checked on the decrypted body, using the 128 bytes carried in the head.
    const std::vector<char> sign(head.bodySHA1, head.bodySHA1 + original::SHA1_LEN);
    const bool verified = QVTools::Singleton()->PlatRSAVerify(plain, sign, err);
    if (!verified) {
      LOG(ERROR) << fmt::format("{} 验签错误 PlatRSAVerify razozStatus={} serialNo={} err={}", prefix,
                                EnumToStr(status), serialNo, err.empty() ? "signature mismatch" : err);
      return;
    }
  }

  // Heartbeat answers are only parsed and logged; answers and pushes go to their handlers; other
  // types are dropped.
  switch (msgType) {
    case original::EN_MSGTYPE_HEARTBEAT: {
      HeartBeat beat;
      if (beat.ParseFromString(plain)) {
        LOG(INFO) << fmt::format("{} 心跳 razozStatus={} msgType={}", prefix, EnumToStr(status), msgTypeName);
      } else {
        LOG(ERROR) << fmt::format("{} 心跳异常 ParseFromString razozStatus={} msgType={}", prefix, EnumToStr(status),
                                  msgTypeName);
      }
      break;
    }
    case original::EN_MSGTYPE_RESP:
      OnResponse(head, plain);
      break;
    case original::EN_MSGTYPE_PUSH:
      OnPush(head, plain);
      break;
    default:
      LOG(ERROR) << fmt::format("{} 未知异常 razozStatus={} msgType={}", prefix, EnumToStr(status), msgTypeName);
      break;
  }
}

// Runs on the receive worker. Hands the answer to the task waiting under its requestid, then posts
// the owner's handlers for the codes 112 and 1014.
void QVRazozProxyClient::OnResponse(const MsgHead& head, const std::string& plain) {
  const std::string prefix = Prefix("OnHandleReadWorkerProxy");
  const int32_t serialNo = head.serialNo;
  const char* msgTypeName = EnumToStr(static_cast<EN_MSGTYPE>(+head.msgType));
  PBResponse res;
  if (!res.ParseFromString(plain)) {
    LOG(ERROR) << fmt::format("{} 响应异常 ParseFromString razozStatus={} msgType={}", prefix,
                              EnumToStr(razozStatus.load()), msgTypeName);
    return;
  }
  const int64_t respCode = ParseResponseCode(res.responsecode());
  const std::string& typeName = ResponseMsgType_Name(res.responsemsgtype());
  // Answers with code 0 log at INFO, all others at WARNING; the line is formatted only when that
  // level is on.
  const google::LogSeverity severity = respCode == 0 ? google::GLOG_INFO : google::GLOG_WARNING;
  if (Common::LogOn(severity)) {
    LOG_AT_LEVEL(severity) << fmt::format(
        "{} 响应 razozStatus={} msgType={} serialNo={} requestId={} payloadType={} respCode={} respMsg={}", prefix,
        EnumToStr(razozStatus.load()), msgTypeName, serialNo, LogText(res.requestid()), typeName,
        LogText(res.responsecode()), LogText(res.responsemsg()));
  }

  // An answer whose task has already timed out or been cleared finds nothing and is only logged.
  if (auto task = taskManager->Take(res.requestid(), true)) {
    task->Call(MakeSuccess(), head, res);
  } else {
    LOG(WARNING) << fmt::format("{} 未匹配 requestId={} payloadType={}", prefix, LogText(res.requestid()), typeName);
  }

  // After the requester has its answer, whatever the answer's type and code.
  const RazozStatus status = razozStatus.load();
  if (res.responsemsgtype() == ErrorResponseMsgType) {
    LOG(ERROR) << fmt::format("{} {}:系统异常 razozStatus={}", prefix, static_cast<int>(ErrorResponseMsgType),
                              EnumToStr(status));
  }
  // 112 is acted on only while Inited, 1014 in either open state; both handlers run only after the
  // requester has its answer.
  if (respCode == 112 && status == RazozStatus::Inited) {
    LOG(ERROR) << fmt::format("{} {}:交易登录超时 razozStatus={}", prefix, 112, EnumToStr(status));
    Post(handleTradeLoginTimeout, "handleTradeLoginTimeout");
  } else if (respCode == 1014 && IsOpen(status)) {
    LOG(ERROR) << fmt::format("{} {}:登录超时 razozStatus={}", prefix, 1014, EnumToStr(status));
    Post(handleLoginTimeout, "handleLoginTimeout");
  }
}

// The notify is parsed only to check and log it; the frame forwarded is rebuilt from the plain
// bytes as received.
void QVRazozProxyClient::OnPush(const MsgHead& head, const std::string& plain) {
  const std::string prefix = Prefix("OnHandleReadWorkerProxy");
  const int32_t serialNo = head.serialNo;
  const char* msgTypeName = EnumToStr(static_cast<EN_MSGTYPE>(+head.msgType));
  PBNotify notify;
  if (!notify.ParseFromString(plain)) {
    LOG(ERROR) << fmt::format("{} 推送异常 ParseFromString razozStatus={} msgType={}", prefix,
                              EnumToStr(razozStatus.load()), msgTypeName);
    return;
  }
  if (Common::LogOn(google::GLOG_INFO)) {
    LOG(INFO) << fmt::format("{} 推送 razozStatus={} msgType={} serialNo={} notifyid={} payloadType={}", prefix,
                             EnumToStr(razozStatus.load()), msgTypeName, serialNo, LogText(notify.notifyid()),
                             NotifyMsgType_Name(notify.notifymsgtype()));
  }
  // With no handler installed, pushes are logged and dropped.
  if (handleProxyPush) handleProxyPush(MakePushFrame(head, plain));
}

}  // namespace DEVezoROR
