#pragma once

// The libuv socket behind a TcpClient. It owns one event-loop thread; the
// socket is created, used and closed only there, and every outcome handler is
// called only there.
//
// Connections are numbered: every Connect call takes the next generation
// number, and Write and Close remember the generation that was current when
// they were called. On the loop thread a write or close of an older
// generation than the socket's is dropped, so work accepted for one
// connection never reaches the next one. Handlers report only for the socket
// generation whose close has not been reported yet.
//
// Outcomes are never reported from inside Connect, Close or Write, even when
// they run at once on the loop thread: a failure found while the call runs is
// reported in a later wake-up. Callers may therefore hold their own locks
// around these calls.

#include <netinet/in.h>
#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "net/impl/libuv_event_loop.h"
#include "net/interface/tcp_interface.h"

class ClientImpl : public IClient {
 public:
  // Bytes the socket may have waiting to be written. A peer that stops
  // reading reaches it: the write that would pass it is dropped and reported
  // as -300 "ENOBUFS" (its owner then closes the connection, as after any
  // failed write). A single buffer larger than this is still accepted when
  // nothing else is waiting.
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

  // Starts the loop thread.
  ClientImpl();
  // Any thread except the loop thread (aborts there). Closes a socket that is
  // still open on the loop thread and lets its pending connect, write and
  // shutdown requests finish (cancelled) without calling any handler, frees
  // them, then stops the loop thread. No handler runs once this returns.
  ~ClientImpl() override;

  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  // Any thread; runs at once on the loop thread, otherwise it is posted
  // there. All four handlers must be installed (aborts otherwise). Starts a
  // new connection generation. A socket that is still open (its close not
  // completed) is never initialised again: such a Connect reports -100
  // (EBUSY). The outcome arrives once through handleConnect: success, -100,
  // -101 or -102.
  void Connect(const std::string& ip, int port) override;
  // Any thread, same dispatch. Closes the current generation's socket;
  // handleClose reports once when the close has completed. A close of an
  // older generation, or of a socket that is already closing, does nothing.
  void Close() override;
  // Any thread, same dispatch; never blocks. The Buffer is written as one
  // block, after every write called before it. handleWrite reports once per
  // write that reached the socket (success, -300 or -301; -300 "ENOBUFS" when
  // kMaxQueuedBytes would be passed); a write whose generation's socket is
  // gone or closing is dropped without a report and its Buffer released.
  void Write(Buffer buf) override;

 private:
  struct WriteReq {
    uv_write_t req;  // first member: the request pointer is the record's pointer
    ClientImpl* client;
    Buffer buffer;  // held until the write completes
  };

  // Loop thread only, below.
  void DoConnect(uint64_t gen, const std::string& ip, int port);
  void DoClose(uint64_t gen);
  void DoWrite(uint64_t gen, const Buffer& buf);
  void ShutdownSocket();
  // Reports `report` in a later wake-up, unless by then the connection of
  // `gen` has reported its close or the client is being destroyed.
  void ReportLater(uint64_t gen, std::function<void()> report);
  bool Reportable(uint64_t gen) const;
  void RunOnLoop(std::function<void()> f);

  static void OnConnected(uv_connect_t* req, int status);
  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void OnShutdown(uv_shutdown_t* req, int status);
  static void OnWritten(uv_write_t* req, int status);
  static void OnClosed(uv_handle_t* handle);

  // Declared first so that it outlives the socket state below; it is stopped
  // explicitly at the start of the destructor anyway.
  EventLoop eventLoop;
  uv_tcp_t socket{};
  sockaddr_in dest{};

  // Taken by Connect, Close and Write around reading the generation and
  // handing the work to the loop thread, so that the loop thread sees the
  // operations in the order their generations were taken.
  std::mutex dispatchMutex;
  uint64_t generation = 0;  // bumped by every Connect call; under dispatchMutex

  // Set when the destructor starts: from then on no handler is called.
  std::atomic<bool> destroying{false};

  // Loop thread only.
  uint64_t socketGen = 0;   // generation of the socket initialised last
  bool socketOpen = false;  // initialised and its close not completed
  bool closeOwed = false;   // that generation's close has not been reported yet
  uint64_t overflowGen = 0; // generation whose full queue was logged, once
};
