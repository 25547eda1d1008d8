#pragma once

// The client side of one long-lived connection to a trade server or a
// quote-request server. The orchestrator owns two instances of this class
// (tagged "TCP交易数据源" and "TCP行情数据源"); only the tag and the installed
// handlers differ.
//
// Protocol: 151-byte frame heads (QVProtocolDefine.h). Every non-empty body
// is signed with the developer's RSA key (PKCS#1 v1.5, SHA-1) and encrypted:
// the init request (serial 0) with the platform's RSA key, every later frame
// with the AES key (ECB, PKCS#7) that the init answer hands out. Received
// bodies are decrypted the same way (serial 0: the developer's RSA key) and
// verified with the platform's RSA key. RSA-1024, SHA-1 and AES-ECB are
// weak; they are what the broker's servers speak, so they stay.
//
// The connection key is never written to a log or handed out: only its
// length is. Frame bodies appear in logs by length only.
//
// Life cycle, supervision and threads: see QVRazozProxyLink.h. The reply
// callback of a request is called exactly once:
// - on the receive worker, with success, the received head and the answer;
// - at once on the caller's thread, with code -1, when the request is
//   refused (not Inited, id already pending) or its frame cannot be written;
// - on the pending-request table's pool with a time-out error, or with code
//   -1 and the state's name when a socket state ends every pending request.
// With an error the head is a default MsgHead and the answer is empty.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "QVProtocolDefine.h"
#include "QVRazozProxyLink.h"
#include "QVTaskManager.h"
#include "common/constant/RequestMsgType.pb.h"
#include "common/msg/Response.pb.h"

namespace DEVezoROR {

// Reply callback of a trade/quote request.
using TaskCbk = std::function<void(Error, original::MsgHead, PBResponse)>;

class QVRazozProxyClient : public QVRazozProxyLink {
 public:
  // Time-out of the init request.
  static constexpr double kInitTimeoutSec = 10.0;

  // Owner's thread. Builds every part and starts the receive worker;
  // nothing is connected.
  explicit QVRazozProxyClient(const std::string& tips);
  // Owner's thread: Cleanup(), then the members go.
  ~QVRazozProxyClient() override;

  // Any thread. The length in bytes of the connection key held (0 before the
  // init answer); the key itself is not handed out.
  size_t GetEncryptedkeyLength() const;
  // Any thread. Serial number of the last request frame, cut to 32 bits.
  uint32_t GetIncrementId() const { return static_cast<uint32_t>(increment_id.load()); }

  // Any thread (the owner's, the callback pool, the timer thread). Wraps
  // `msg` (null: no payload) in a PBRequest with a fresh id, enters it in the
  // pending-request table and writes its frame. True when the frame was
  // handed to the socket. See the top of this file for the callback.
  bool SendReq(RequestMsgType payloadType, const google::protobuf::Message* msg, TaskCbk cbk,
               double timeout_sec);
  bool SendReq(const std::string& requestId, RequestMsgType payloadType, const google::protobuf::Message* msg,
               TaskCbk cbk, double timeout_sec);
  // Any thread. Signs, encrypts (serial 0: platform RSA key; else the
  // connection key) and writes one frame; an empty body is sent bare. The
  // log_ texts only feed the log line. False when not WaitForInit or Inited,
  // when signing or encryption fails, or when the socket refuses the write.
  bool Send(original::EN_MSGTYPE msgType, uint32_t serialNo, const std::string& buffer,
            const std::string& log_payloadType, const std::string& log_requestId, const std::string& log_token);

  // Callback pool (also any owner's thread): the init request of the current
  // connection, 10-second time-out.
  void SendInit();
  // Timer thread: a heartbeat frame (head only).
  void SendHeartbeat() override;
  // Any thread (the heartbeat-sent handler): a keep-alive request whose id
  // is "heartbeat-" and a UUID, timing out after the heartbeat interval; its
  // callback only logs failures.
  void SendHeartbeat(RequestMsgType payloadType, const google::protobuf::Message* msg);

  // The push frame handed to the push handler: the received head with
  // bodyLen = plain size, the signature zeroed and compressAlgorithm 0 (the
  // body is plain), then the plain PBNotify body as decrypted.
  static Buffer MakePushFrame(const original::MsgHead& received, const std::string& plainBody);
  // The number formed by the leading decimal digits of a response code, 0
  // when there are none, saturating at INT64_MAX; never throws.
  static int64_t ParseResponseCode(const std::string& responseCode);

 protected:
  FrameCut CutFrame(const char* data, size_t size, size_t* frameLen) const override;
  void OnFrame(Buffer frame) override;
  void ResetLink(ConnectionState state, const Error& err) override;
  void StartInit(uint64_t generation) override;
  void CleanupPending() override;

 private:
  using TaskManager = QVTaskManager<original::MsgHead, PBResponse>;

  void OnInitAnswer(uint64_t generation, const Error& err, const PBResponse& res);
  void OnResponse(const original::MsgHead& head, const std::string& plain);
  void OnPush(const original::MsgHead& head, const std::string& plain);
  std::shared_ptr<const std::string> Key() const;
  void SetKey(std::shared_ptr<const std::string> key);

  // Completes every pending request once; cleaned up before the members
  // below it go (CleanupPending, from Cleanup).
  std::unique_ptr<TaskManager> taskManager;
  // The AES connection key as raw bytes; empty: none held. Replaced as a
  // whole, read and swapped atomically.
  std::shared_ptr<const std::string> encryptedkey;
  std::atomic<int64_t> increment_id{0};
};

}  // namespace DEVezoROR
