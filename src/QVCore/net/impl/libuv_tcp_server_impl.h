#pragma once

// The libuv side of a TCP server: one listening socket and the connections it
// accepted, all living on the server's own loop thread.

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <map>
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
    uv_write_t writeReq{};
    uv_shutdown_t shutdownReq{};
    std::vector<Buffer> inflight;  // held until `writeReq` completes
    std::vector<Buffer> pending;   // waiting for the next write
    std::vector<uv_buf_t> iov;
    std::size_t inflightBytes = 0;
    std::size_t queuedBytes = 0;   // inflight + pending
  };

  // Loop thread only, all of them.
  void doListen(const std::string& ip, int port, int maxConn);
  void doClose();
  void doCloseConn(const ConnId& connId);
  void doWrite(const ConnId& connId, Buffer buf);
  void closeConnection(Connection* c);
  void flush(Connection* c);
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

  static void onConnection(uv_stream_t* listener, int status);
  static void onListenerClosed(uv_handle_t* handle);
  static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void onShutdown(uv_shutdown_t* req, int status);
  static void onWrite(uv_write_t* req, int status);
  static void onConnClosed(uv_handle_t* handle);

  // Declared first so it is destroyed last; the destructor stops it
  // explicitly before anything below is released.
  EventLoop eventLoop;

  // Everything below is touched on the loop thread only.
  uv_tcp_t socket{};
  sockaddr_in addr{};
  int listen_backlog = 0;
  bool listenerOpen = false;  // initialised and its close not yet completed
  // The live connections, by id. Lookups use find(): a lookup never adds.
  std::map<ConnId, Connection*> connections;
  // Connections whose take-over failed, closing but not in `connections`.
  int closingUnregistered = 0;
  // Every read is copied out of this block before the handler runs, so one
  // block serves all connections of the loop.
  std::vector<char> readBlock;
  bool quiet = false;  // set by the destructor: no handler runs any more

  // Set on the loop thread once everything is closed after `quiet`.
  std::atomic<bool> allClosed{false};
};
