#pragma once

// The skeleton that every upstream connection shares: it drives the TCP
// client, keeps the connection state, runs the receive worker that cuts
// frames out of the received bytes, supervises the link with the heartbeat
// timer, posts the owner's handlers to a callback pool and shuts all of it
// down in one written sequence. What a frame looks like, how it is protected
// and what is done with it is the protocol's business: a connection class
// derives from this one and supplies the hooks below.
//
// Threads that enter:
// - the owner's threads: Run, Close, WaitFor, Cleanup, the getters, the
//   setters (before the first Run), and the derived class's send operations;
// - the TCP client's loop thread: OnHandleStates (Connected, ConnFailed,
//   Shutdown, Closed) and OnHandleRead;
// - the thread that calls Close (or that aborts the link): OnHandleStates
//   for Closing;
// - the receive worker: CutFrame and OnFrame, one frame at a time, in order;
// - the heartbeat timer thread: OnHeartbeatTimer, CheckHeartbeatTime,
//   SendHeartbeat and the heartbeat-sent and heartbeat-timeout handlers;
// - the callback pool: StartInit and every posted handler.
//
// Locks, and what each may wait for:
// - controlMutex serialises the heartbeat timer's Start and Stop and the
//   connection generation with the Inited transition. Stop joins the timer
//   thread, so nothing that runs on the timer thread takes controlMutex.
// - recvMutex guards recvBuffer; held only to append, test, cut or empty,
//   never while a frame is processed or a handler runs.
// - clientMutex guards the tcpClient pointer (shared for use, exclusive only
//   in Cleanup to take it out); no TcpClient report takes it exclusively.
// - poolMutex the same for the callback pool.
// Handlers are never called with any of these held.
//
// Rules for handlers: posted ones (run error, network error, init error,
// login time-out, trade-login time-out) run on the callback pool; the
// heartbeat-sent and heartbeat-timeout handlers run on the timer thread and
// must return at once without closing or cleaning up the connection; a
// handler on the receive worker (reply callbacks, push handler) must not wait
// for the receive worker. Cleanup is never called from any of these threads.
//
// A derived class calls Cleanup() first thing in its own destructor: the
// hooks are its members, and the threads that call them must be gone before
// its other members are destroyed.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "QVProtocolDefine.h"
#include "net/impl/libuv_tcp_client_impl.h"
#include "net/net_common.h"
#include "net/net_states.h"
#include "net/tcp_client.h"
#include "tools/impl/stl_threadpool_impl.h"
#include "tools/impl/stl_threadtimer_impl.h"
#include "tools/interface/threadpool_interface.h"

namespace DEVezoROR {

class QVRazozProxyLink {
 public:
  using FuncVoid = std::function<void()>;
  using FuncPushCbk = std::function<void(Buffer)>;
  using Timer = ThreadTimerImpl;

  static constexpr int kHeartbeatTickMs = 3000;
  static constexpr int kDefaultHeartbeatMs = 30000;
  static constexpr int kMinHeartbeatSec = 10;
  static constexpr int kMaxHeartbeatSec = 120;
  static constexpr size_t kRecvReserveBytes = 4u * 1024u * 1024u;
  // Bytes the receive buffer may hold: three largest frames. A peer that
  // sends more than the worker can cut is not a peer to wait for: the link
  // is closed and reported as lost.
  static constexpr size_t kMaxRecvBufferBytes = 32u * 1024u * 1024u;
  // Above these, rate-limited size warnings (once a second each, shared by
  // every connection of the process).
  static constexpr size_t kRecvWarnBytes = 1024000;
  static constexpr size_t kRecvErrorBytes = 5120000;
  // How long Cleanup waits for the socket to report Closed.
  static constexpr double kCloseWaitSec = 5.0;

  QVRazozProxyLink(const QVRazozProxyLink&) = delete;
  QVRazozProxyLink& operator=(const QVRazozProxyLink&) = delete;

  // Any thread.
  const std::string& Tips() const { return tips; }
  RazozStatus GetStatus() const { return razozStatus.load(); }
  // Heartbeat interval in milliseconds.
  int GetHeartbeatInterval() const { return heartbeatTime.load(); }
  // Bytes received and not yet cut into frames.
  uint32_t GetBufferSize();

  // Owner's thread, once, before the first Run; they take no lock.
  void SetHandleRunError(FuncVoid h) { handleRunError = std::move(h); }
  void SetHandleNetError(FuncVoid h) { handleNetError = std::move(h); }
  void SetHandleInitError(FuncVoid h) { handleInitError = std::move(h); }
  void SetHandleSendHeartbeat(FuncVoid h) { handleSendHeartbeat = std::move(h); }
  void SetHandleHeartbeatTimeout(FuncVoid h) { handleHeartbeatTimeout = std::move(h); }
  void SetHandleLoginTimeout(FuncVoid h) { handleLoginTimeout = std::move(h); }
  void SetHandleTradeLoginTimeout(FuncVoid h) { handleTradeLoginTimeout = std::move(h); }
  void SetHandleProxyPush(FuncPushCbk h) { handleProxyPush = std::move(h); }

  // Owner's threads. Starts connecting to "host:port" when Closed; the
  // outcome arrives later (poll GetStatus or WaitFor). In any other state,
  // and after Cleanup, it only logs.
  void Run(const std::string& addr, const std::string& loginToken);
  // Owner's threads (not the timer thread). Starts closing unless Closed or
  // WaitForClose; Closed arrives later.
  void Close();
  // Owner's threads. Polls every 10 ms for at most timeout_sec seconds
  // (monotonic clock) until the state is `status`; the second form gives up
  // as soon as the state is neither `status` nor `middle_status`.
  bool WaitFor(RazozStatus status, int timeout_sec);
  bool WaitFor(RazozStatus status, int timeout_sec, RazozStatus middle_status);

  // Owner's thread, never a handler or callback of this connection.
  // Idempotent. The shutdown sequence:
  // 1. from now on nothing is posted and Run does nothing;
  // 2. Close, and wait at most kCloseWaitSec for the socket's Closed;
  // 3. stop the heartbeat timer for good;
  // 4. take the TCP client out and destroy it: its loop thread is joined,
  //    so no socket report or read arrives any more;
  // 5. stop and join the receive worker;
  // 6. the derived class's pending requests: no sweep any more, the ones
  //    left completed once, their completions run (CleanupPending);
  // 7. take the callback pool out and destroy it, which runs what was
  //    already posted to it.
  void Cleanup();

  // Timer thread: one heartbeat frame of the protocol.
  virtual void SendHeartbeat() = 0;
  // Timer thread (public for tests only).
  void OnHeartbeatTimer();
  bool CheckHeartbeatTime();

  // For tests, before Run: the supervision tick (default kHeartbeatTickMs)
  // and the bounds an announced heartbeat interval is brought into (default
  // kMinHeartbeatSec to kMaxHeartbeatSec), so that silence can be shown in
  // seconds. Production code never calls them.
  void SetHeartbeatTick(int ms);
  void SetHeartbeatIntervalBounds(int minSec, int maxSec);
  // For tests, before Run: the receive buffer's bound (kMaxRecvBufferBytes),
  // so that an overflow can be shown without sending tens of megabytes.
  void SetMaxRecvBufferBytes(size_t bytes) { maxRecvBufferBytes = bytes; }

  // The error that ends the pending requests of a connection that was lost
  // or closed in `status`: code -1, a text saying the link went down.
  static Error LinkLostError(RazozStatus status);

 protected:
  explicit QVRazozProxyLink(const std::string& tips);
  // Runs Cleanup without the hooks when the derived class has not (a bug,
  // logged): by now the derived part is gone.
  virtual ~QVRazozProxyLink();

  enum class FrameCut { Incomplete, Complete, BadHead };

  // Hooks of the protocol. ------------------------------------------------
  // Receive worker, under recvMutex: whether `data` (size bytes) starts with
  // a whole frame (its length in *frameLen), an incomplete one, or a head
  // that fails the protocol's check.
  virtual FrameCut CutFrame(const char* data, size_t size, size_t* frameLen) const = 0;
  // Receive worker: one whole frame as it travelled.
  virtual void OnFrame(Buffer frame) = 0;
  // Loop thread (Connected, Closed) or the closing thread (Closing), after
  // the generation has moved on: end every pending request with `err` and
  // reset the protocol's per-connection state. No lock of this class held.
  virtual void ResetLink(ConnectionState state, const Error& err) = 0;
  // Callback pool, after Connected: open the protocol (the init request) for
  // the connection of `generation`.
  virtual void StartInit(uint64_t generation) = 0;
  // Cleanup step 6.
  virtual void CleanupPending() = 0;

  // Services for the derived class. ---------------------------------------
  // "<op> <tips> <address>", the start of every log line.
  std::string Prefix(const char* op) const;
  std::string LoginToken() const;

  // The serialised request envelope of either protocol: type, id, the time
  // in whole seconds (as milliseconds), the login token in the field
  // `setToken` names (the trade/quote envelope's token, the push platform's
  // sid) and `msg` packed as the payload (none when null). False, logged,
  // when it cannot be serialised.
  template <typename Envelope, typename MsgType, typename SetToken>
  bool MakeRequestBody(MsgType type, const std::string& requestId, const google::protobuf::Message* msg,
                       SetToken setToken, std::string* body) const {
    Envelope req;
    req.set_requestmsgtype(type);
    req.set_requestid(requestId);
    req.set_requesttime(RequestTimeMs());
    setToken(req, LoginToken());
    if (msg) req.mutable_payload()->PackFrom(*msg);
    if (req.SerializeToString(body)) return true;
    LogSerializeFailure(requestId);
    return false;
  }
  static int64_t RequestTimeMs();
  // The INFO line of a frame about to be written: "<where> bodyLen=N" and,
  // when given, the payload type, the request id and the token's length
  // (never the token). Built only when INFO is logged. Any thread.
  static void LogSent(const std::string& where, size_t bodyLen, const std::string& payloadType,
                      const std::string& requestId, const std::string& token);
  void LogSerializeFailure(const std::string& requestId) const;
  // Counts connections: moves on at every Connected, Closing and Closed.
  uint64_t CurrentGeneration() const { return generation.load(); }
  // Receive worker or any pool: completes the init exchange of the
  // connection of `generation`. When that connection is still the current
  // one and the state is WaitForInit, runs `install` (key, interval), moves
  // to Inited and starts the heartbeat timer, all under controlMutex; false
  // and nothing done otherwise.
  bool CompleteInit(uint64_t generation, const std::function<void()>& install);
  // Hands a copy of `handler` to the callback pool; nothing when it is empty
  // or after Cleanup has begun.
  void Post(const FuncVoid& handler, const char* name);
  // Any thread: hands a whole frame to the socket. False unless Connecting
  // or Connected.
  bool WriteFrame(Buffer frame);
  // Silence bookkeeping of a frame about to be written.
  void NoteFrameSent();
  // Receive worker or loop thread: the byte stream can no longer be trusted
  // (bad head, overflow). Logs `reason`, drops further bytes and closes the
  // link; its Closed is reported to the owner as a loss (network error), so
  // that the owner reconnects. No lock of this class may be held.
  void AbortLink(const std::string& reason);
  // Milliseconds for an announced interval in seconds, within the bounds.
  int HeartbeatMsFor(int announcedSec) const;

  // The owner's handlers; the derived class calls or posts them.
  FuncVoid handleRunError;
  FuncVoid handleNetError;
  FuncVoid handleInitError;
  FuncVoid handleSendHeartbeat;
  FuncVoid handleHeartbeatTimeout;
  FuncVoid handleLoginTimeout;
  FuncVoid handleTradeLoginTimeout;
  FuncPushCbk handleProxyPush;

  std::atomic<RazozStatus> razozStatus{RazozStatus::Closed};
  std::atomic<int> heartbeatTime{kDefaultHeartbeatMs};

 private:
  void OnHandleStates(ConnectionState state, Error err);
  void OnHandleRead(Buffer buffer);
  void OnHandleReadWorkerRecv();
  void ClearRecvBuffer();
  // Under recvMutex.
  size_t RecvPendingLocked() const { return recvBuffer.size() - recvOffset; }
  void CompactRecvLocked();
  void PostTask(std::function<void()> task, const char* name);
  void WarnBufferSize(size_t size);

  // Declared first, destroyed last; taken out and destroyed in Cleanup.
  std::unique_ptr<IThreadPool> threadPool;
  std::shared_mutex poolMutex;
  std::unique_ptr<TcpClient<ClientImpl>> tcpClient;
  std::shared_mutex clientMutex;

  const std::string tips;
  mutable std::mutex runMutex;  // razozAddr, loginToken
  // Serialises Run and Close: each one's state change and the socket's
  // connect or close are one step, so that a Close racing a Run can never
  // leave a socket connected under WaitForClose (no heartbeat, and every later
  // Run and Close refused).
  std::mutex lifecycleMutex;
  std::string razozAddr;
  std::string loginToken;

  std::atomic<size_t> maxRecvBufferBytes{kMaxRecvBufferBytes};
  std::atomic<int> heartbeatTickMs{kHeartbeatTickMs};
  std::atomic<int> minHeartbeatSec{kMinHeartbeatSec};
  std::atomic<int> maxHeartbeatSec{kMaxHeartbeatSec};

  std::mutex controlMutex;
  std::atomic<uint64_t> generation{0};  // written under controlMutex
  bool timerEnabled = true;             // under controlMutex; false from Cleanup on
  Timer heartbeatTimer;

  // Monotonic milliseconds (Common::SteadyNow_MS).
  std::atomic<int64_t> lastTimeHeartbeat{0};
  std::atomic<int64_t> lastTimeSend{0};
  std::atomic<int64_t> lastTimeRecv{0};

  // Set by AbortLink, cleared by the next Connected: bytes are dropped.
  std::atomic<bool> linkBroken{false};
  std::atomic<bool> cleanedUp{false};
  // False only when the base destructor has to clean up: no hook then.
  std::atomic<bool> hooksOn{true};

  bool recvWorkerRun = true;  // under recvMutex
  // Under recvMutex: the received bytes not yet cut are recvBuffer from
  // recvOffset on. Cut frames only move the offset; the consumed front is
  // dropped when it is at least half of the buffer (or all of it), so each
  // byte is moved a bounded number of times.
  std::vector<char> recvBuffer;
  size_t recvOffset = 0;
  std::mutex recvMutex;
  std::condition_variable recvMutexCV;
  // Started in the constructor once everything above exists.
  std::thread recvWorker;
};

}  // namespace DEVezoROR
