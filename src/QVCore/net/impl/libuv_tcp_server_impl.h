#pragma once

// The libuv side of a TCP server: one listening socket and the connections it
// accepted, all living on the server's own loop thread.

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/impl/libuv_event_loop.h"
#include "net/interface/tcp_interface.h"

class ServerImpl : public IServer {
 public:
  // Bytes one connection may have waiting to be written: the batch the socket
  // has not finished taking plus the frames queued behind it. A program that
  // stops reading reaches it; its connection is then closed and its write
  // outcome is code -300 with "ENOBUFS". A single buffer larger than this is
  // still accepted when nothing else is waiting.
  static constexpr std::size_t kMaxQueuedBytesPerConn = 4 * 1024 * 1024;
  // How long the destructor waits for the sockets' close callbacks.
  static constexpr int kCloseWaitMs = 5000;

  // Broadcasts handed to the loop thread and not yet taken by it. A producer
  // that finds either bound reached waits; the loop takes frames only while
  // every connection has room below kMaxQueuedBytesPerConn, so the readers'
  // pace, not a burst, decides how fast producers may go.
  static constexpr std::size_t kMaxHandOffBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxHandOffFrames = 16384;
  // The longest a producer waits for room; past it the frame is dropped for
  // every connection and logged. Far longer than a slow reader takes to be
  // closed, so it only fires when the loop thread itself is stuck.
  static constexpr int kHandOffWaitMs = 10000;
  // A connection whose full queue holds the broadcasts back is a reader that
  // does not read when the kernel took less than kSlowReaderMinBytes of its
  // bytes within kSlowReaderMs; it is then closed like one whose queue is
  // full (-300 "ENOBUFS"). Checked every kSlowCheckMs while some queue is full.
  static constexpr int kSlowReaderMs = 2000;
  static constexpr std::size_t kSlowReaderMinBytes = 256 * 1024;
  static constexpr int kSlowCheckMs = 250;

  // Starts the loop thread.
  ServerImpl();
  // Any thread but the loop thread, not concurrently with any other call.
  // Shutdown sequence: on the loop thread, silence every handler, close the
  // listening socket and every accepted connection (writes still queued end
  // there); wait at most kCloseWaitMs for their close callbacks; stop the
  // loop; then free what is left. No handler runs once this has begun.
  ~ServerImpl() override;

  ServerImpl(const ServerImpl&) = delete;
  ServerImpl& operator=(const ServerImpl&) = delete;

  // All of these are thread-safe: on the loop thread they act at once,
  // elsewhere they are posted to it and return at once. They never block.

  // All six handlers must be installed first (a missing one aborts). Listening
  // on a socket that is still open (listening, failed, or closing) is refused
  // with -100 "EBUSY": close it first.
  void Listen(const std::string& ip, int port, int maxConn) override;
  // With no listening socket open, handleClose reports at once.
  void Close() override;
  void Close(const ConnId& connId) override;
  // A write to a connection that is closing or unknown reports -302. Frames
  // written while an earlier write to the same connection is still in flight
  // are queued and leave together, in order, in the next single write; the
  // outcome is reported once per such batch. Empty buffers are skipped.
  void Write(const ConnId& connId, Buffer buf) override;

  // Writes `buf` (shared, never copied) to every connection accepted before
  // this call and neither closing nor ended by its peer. Broadcasts keep one
  // and the same order on every connection; their order relative to
  // Write(connId) is not defined. Each frame is handed to the loop thread
  // once for all connections; each connection sends what it has queued with
  // one writev. Blocks while the hand-off is full (see kMaxHandOffBytes), at
  // most kHandOffWaitMs, never on the loop thread. False when the frame was
  // dropped (the wait ran out, or the server is being destroyed).
  bool Broadcast(Buffer buf);
  // Stop and restart taking bytes from one connection (the kernel then holds
  // them, and the peer's sends stall once its window is full).
  void PauseRead(const ConnId& connId);
  void ResumeRead(const ConnId& connId);
  // Stops reading, lets every write queued so far leave, ends the stream
  // (FIN), then closes the connection as Close(connId) does. Writes made
  // after it still leave before the end, as long as it has not come.
  void CloseWhenWritten(const ConnId& connId);
  // Runs `f` on the loop thread (at once when called there), unless the
  // destructor has begun; then `f` is dropped.
  void Post(std::function<void()> f);

 private:
  // One accepted connection. The handle is the first member and its user
  // data points back here. Freed only by its close callback (or, after the
  // loop has stopped, by the destructor).
  struct Connection {
    uv_tcp_t handle{};
    ServerImpl* server = nullptr;
    ConnId connId;
    bool registered = false;  // in `connections`: accepted and taken over
    bool closing = false;
    bool writing = false;     // `writeReq` is in flight
    bool readPaused = false;  // PauseRead: reading stopped on purpose
    bool ended = false;       // the peer ended its stream; our end is under way
    bool closeWhenWritten = false;
    // Broadcasts numbered from this one on are for this connection.
    std::uint64_t castFrom = 0;
    // Bytes the kernel took from completed writes, and the mark of the
    // slow-reader check (valid while `stalled`).
    std::uint64_t takenBytes = 0;
    bool stalled = false;
    std::uint64_t stallMark = 0;
    std::uint64_t stallSinceMs = 0;
    uv_write_t writeReq{};
    uv_shutdown_t shutdownReq{};
    std::vector<Buffer> inflight;  // held until `writeReq` completes
    std::vector<Buffer> pending;   // waiting for the next write
    std::vector<uv_buf_t> iov;
    std::size_t inflightBytes = 0;
    std::size_t queuedBytes = 0;   // inflight + pending
  };

  // The shortest time between two warnings about accepts that failed for
  // lack of descriptors.
  static constexpr std::int64_t kDescriptorWarnMs = 1000;

  // Loop thread only, all of them.
  void doListen(const std::string& ip, int port, int maxConn);
  void doClose();
  void doCloseConn(const ConnId& connId);
  void doWrite(const ConnId& connId, Buffer buf);
  void closeConnection(Connection* c);
  void flush(Connection* c);
  void doPauseRead(const ConnId& connId);
  void doResumeRead(const ConnId& connId);
  void doCloseWhenWritten(const ConnId& connId);
  void endAndClose(Connection* c);
  void discardUnreadAndClose(Connection* c);
  void drainBroadcasts();
  bool takesBroadcasts(const Connection* c) const;
  void armSlowCheck();
  void checkSlowReaders();
  void closeSlowReader(Connection* c);
  static std::uint64_t kernelTook(const Connection* c);
  void closeEverything();
  void noteHandleGone();
  Connection* findConnection(const ConnId& connId);
  static ConnId makeConnId(const uv_tcp_t* handle);

  // Report to the handlers unless the destructor has silenced them.
  void reportListen(Error err);
  void reportClose(Error err);
  void reportNewConn(const ConnId& connId, Error err);
  void reportCloseConn(const ConnId& connId, Error err);
  void reportConnWrite(const ConnId& connId, Error err);
  void reportConnRead(const ConnId& connId, Error err, Buffer buf);

  // Loop thread. An accept that failed for lack of descriptors (EMFILE,
  // ENFILE) is counted; a WARNING with the count since the last one is
  // written at most once per kDescriptorWarnMs: at a failure, or at the
  // first accept that works again when failures are still untold.
  void noteAcceptShortOfDescriptors(int status);
  void reportDescriptorFailures();

  static void onConnection(uv_stream_t* listener, int status);
  static void onListenerClosed(uv_handle_t* handle);
  static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void onShutdown(uv_shutdown_t* req, int status);
  static void onWrite(uv_write_t* req, int status);
  static void onConnClosed(uv_handle_t* handle);
  static void onEndedForClose(uv_shutdown_t* req, int status);
  static void onSlowCheck(uv_timer_t* timer);
  static void onTimerClosed(uv_handle_t* handle);

  // Declared first so it is destroyed last; the destructor stops it
  // explicitly before anything below is released.
  EventLoop eventLoop;

  // Everything below is touched on the loop thread only.
  uv_tcp_t socket{};
  sockaddr_in addr{};
  int listen_backlog = 0;
  std::string listenText;     // "ip:port" of the last Listen, for log lines
  bool listenerOpen = false;  // initialised and its close not yet completed
  // Accepts failed for lack of descriptors since the last warning, the
  // status of the latest, and when the last warning was written (0: never).
  std::uint64_t descriptorFailures = 0;
  int descriptorStatus = 0;
  std::int64_t lastDescriptorWarnMs = 0;
  // The live connections, by id. Lookups use find(): a lookup never adds.
  std::map<ConnId, Connection*> connections;
  // Connections whose take-over failed, closing but not in `connections`.
  int closingUnregistered = 0;
  // Every read is copied out of this block before the handler runs, so one
  // block serves all connections of the loop.
  std::vector<char> readBlock;
  bool quiet = false;  // set by the destructor: no handler runs any more
  // The slow-reader check; initialised when first needed.
  uv_timer_t slowTimer{};
  bool timerOpen = false;

  // The broadcast hand-off, guarded by castMutex (any thread).
  struct CastFrame {
    std::uint64_t seq;
    Buffer buf;
  };
  std::mutex castMutex;
  std::condition_variable castRoom;
  std::deque<CastFrame> castQueue;
  std::size_t castBytes = 0;
  std::uint64_t castNextSeq = 0;  // the number the next broadcast gets
  bool castDrainDue = false;      // the loop will take from castQueue
  bool castOpen = true;           // false once the destructor has begun
  std::atomic<std::int64_t> lastCastDropLogMs{0};

  // Set on the loop thread once everything is closed after `quiet`.
  std::atomic<bool> allClosed{false};
};
