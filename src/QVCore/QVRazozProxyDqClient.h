#pragma once

// The connection to the quote-push platform, and that platform's frame head
// on the wire.
//
// Head conversions are pure functions: any thread. The wire word is put
// together and taken apart with shifts on its four bytes, whatever the host's
// byte order and however the compiler lays out dq::MsgHead's bit fields.
//
// The connection: frames of a 4-byte head and a protobuf body, no key, no
// encryption, no signature, no serial number. Bodies received may be
// snappy-compressed (compress bit 0); the gateway never compresses what it
// sends. Everything received is untrusted input from the internet:
// - a head that fails CheckMsgHead is a protocol error: the link is closed
//   and reported to the owner as lost (network error), as on the trade/quote
//   connection; the receive buffer is bounded (QVRazozProxyLink);
// - a compressed body that announces more than the tools singleton's snappy
//   limit, or is not valid snappy data, is dropped with one ERROR line;
// - a body that does not parse is dropped with one ERROR line.
// The login token travels in the clear as the envelope's `sid`, because the
// platform requires it there; it is never written to a log (only its length).
//
// Life cycle, supervision and threads: see QVRazozProxyLink.h. The heartbeat
// interval is 30 s for the whole life of the object (the platform announces
// none). The reply callback of a request is called exactly once:
// - on the receive worker, with success, the received head and the answer
//   (whatever its responseCode);
// - at once on the caller's thread, with code -1, when the request is
//   refused (not Inited, id already pending, body too long for the head) or
//   its frame cannot be written;
// - on the pending-request table's pool with a time-out error, or with code
//   -1 and the state's name when a socket state ends every pending request.
// With an error the head is all zero and the answer is empty.
//
// Notices (except type 1, ToQueryBasicMsgType) are handed to the push handler
// on the receive worker as frames of the local push port: a 151-byte
// original::MsgHead (msgType 3, zero signature) and a plain trade/quote
// PBNotify carrying the platform's type number unchanged, the notice id as
// decimal text, the notice time and the payload as received. Type numbers
// are forwarded as the platform sends them, although 0 and 2 name trade
// deliver notices in the trade/quote enum.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "QVProtocolDefine.h"
#include "QVRazozProxyLink.h"
#include "QVTaskManager.h"
#include "common/RequestMsgType.pb.h"
#include "common/Response.pb.h"
#include "net/net_common.h"

namespace qv {
namespace dq {
class PBNotify;
}  // namespace dq
}  // namespace qv

namespace DEVezoROR {

// The head's 32-bit word in big-endian order: stored in memory unchanged it
// gives the four wire bytes in order.
uint32_t MsgHeadToBytes(const dq::MsgHead& head);
// `val` is the four wire bytes read from a buffer as one value in memory
// order.
dq::MsgHead BytesToMsgHead(uint32_t val);

namespace dq {

// The four wire bytes of `head` at `out`.
void WriteMsgHead(const MsgHead& head, char* out);
// The head whose four wire bytes are at `bytes`.
MsgHead ReadMsgHead(const char* bytes);

// A head with format 1, `msgType`, the compress bit (0 when `snappy`, else 1)
// and `bodyLen`. False, and `head` untouched, when the kind does not fit its
// four bits or the length does not fit its 25 bits (more than
// MAX_WIRE_BODY_LEN): such a frame cannot be stated and is never sent.
bool MakeMsgHead(EN_MSGTYPE msgType, bool snappy, size_t bodyLen, MsgHead& head);
// One frame, head and body, in a buffer of HEAD_LEN + body size bytes; false
// (and `frame` untouched) where MakeMsgHead refuses.
bool MakeFrame(EN_MSGTYPE msgType, bool snappy, const std::string& body, Buffer& frame);

}  // namespace dq

// Reply callback of a push-platform request.
using TaskDqCbk = std::function<void(Error, dq::MsgHead, qv::dq::PBResponse)>;

class QVRazozProxyDqClient : public QVRazozProxyLink {
 public:
  // Time-out of the init request.
  static constexpr double kInitTimeoutSec = 10.0;
  // What the init request says about this client.
  static constexpr const char* kSellClient = "24";
  static constexpr const char* kSellChannel = "0";
  static constexpr int kAppTypeOffset = 3000;
  static constexpr const char* kVersion = "2.2.0";
  static constexpr const char* kRequireCompress = "NO";
  // Notice type that is logged and never handed on (ToQueryBasicMsgType).
  static constexpr int kNotifyNotForwarded = 1;

  // Owner's thread. Builds every part and starts the receive worker;
  // nothing is connected.
  explicit QVRazozProxyDqClient(const std::string& tips);
  // Owner's thread: Cleanup(), then the members go.
  ~QVRazozProxyDqClient() override;

  // Any thread (the owner's, the local server's pool, the callback pool).
  // Wraps `msg` (null: no payload) in a qv::dq::PBRequest with a fresh id and
  // the login token as sid, enters it in the pending-request table and
  // writes its frame. True when the frame was handed to the socket. See the
  // top of this file for the callback. `msg` is only read during the call.
  bool SendReq(qv::dq::RequestMsgType payloadType, const google::protobuf::Message* msg, TaskDqCbk cbk,
               double timeout_sec);
  bool SendReq(const std::string& requestId, qv::dq::RequestMsgType payloadType,
               const google::protobuf::Message* msg, TaskDqCbk cbk, double timeout_sec);
  // Any thread. Writes one plain frame. serialNo and the log_ texts only
  // feed the log line (log_token by its length). False when not WaitForInit
  // or Inited, when the body is longer than the head can state
  // (dq::MAX_WIRE_BODY_LEN), or when the socket refuses the write.
  bool Send(dq::EN_MSGTYPE msgType, uint32_t serialNo, const std::string& body_buffer,
            const std::string& log_payloadType, const std::string& log_requestId, const std::string& log_token);

  // Callback pool (also any owner's thread): the init request of the current
  // connection, 10-second time-out.
  void SendInit();
  // Timer thread: a heartbeat frame, the four bytes 42 00 00 00.
  void SendHeartbeat() override;
  // Any thread: a keep-alive request whose id is "heartbeat-" and a UUID,
  // timing out after the heartbeat interval; its callback only logs failures.
  void SendHeartbeat(qv::dq::RequestMsgType payloadType, const google::protobuf::Message* msg);

  // For tests, before Run: the heartbeat interval in milliseconds (30000
  // otherwise), so that silence shows in seconds. Production never calls it.
  void SetHeartbeatInterval(int ms);

  // The frame handed to the push handler for `notify`, which gives up its
  // payload: 151-byte head (msgType 3, everything else zero but bodyLen),
  // then the serialized trade/quote PBNotify. Null when that body would be
  // longer than a local push frame may be (original::MAX_BODY_LEN).
  static Buffer MakePushFrame(qv::dq::PBNotify& notify);

 protected:
  FrameCut CutFrame(const char* data, size_t size, size_t* frameLen) const override;
  void OnFrame(Buffer frame) override;
  void ResetLink(ConnectionState state, const Error& err) override;
  void StartInit(uint64_t generation) override;
  void CleanupPending() override;

 private:
  using TaskManager = QVTaskManager<dq::MsgHead, qv::dq::PBResponse>;

  void OnInitAnswer(uint64_t generation, const Error& err, const qv::dq::PBResponse& res);
  void OnResponse(const dq::MsgHead& head, const std::string& body);
  void OnPush(const dq::MsgHead& head, const std::string& body);

  // Completes every pending request once; cleaned up (CleanupPending, from
  // Cleanup) while the link's threads are already gone.
  std::unique_ptr<TaskManager> taskManager;
};

}  // namespace DEVezoROR
